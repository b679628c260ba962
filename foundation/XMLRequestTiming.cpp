#include <cmath>

#include "foundation/Stats.h"
#include "foundation/Threads.h"
#include "foundation/XMLRequestTimingPrivate.h"
#include "platform/win/Format.h"
#include "platform/win/Kernel.h"

TRequestTiming::TRequestTiming()
    : RequestNo(NewRequestNumber()),
      CreationTime(Now()),
      StartTicks(GetTicks()),
      // (The one reading of the tick clock.)
      StartTime(TicksPerSecond > 0 ? double(NowTicksAt(StartTicks)) / double(TicksPerSecond) / 3600 / 24 : Now()),
      Thread(uintptr_t(GetCurrentThreadId())) {}

WideString TRequestTiming::Elapsed() const {
  if (TicksPerSecond <= 0) return u"0ms";
  double nowDays = double(NowTicks()) / double(TicksPerSecond) / 86400;
  double elapsedDays = nowDays - StartTime;
  // Long times in the time format, after the whole days (the time of day
  // alone would drop them).
  if (elapsedDays > 10) {
    double days = std::floor(elapsedDays);
    return IntToStrW(int64_t(days)) + u"d " + TimeToStr(elapsedDays - days);
  }
  int64_t ms = int64_t(elapsedDays * double(MSecsPerDay));
  return IntToStrW(ms) + u"ms";
}
