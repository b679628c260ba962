/*
 * Measures durations in ticks of the performance counter, books them into shared statistics
 * records and turns the totals into text. A timer or caller takes a start tick, the update
 * functions subtract it from the present one, and one booking routine changes the record without a
 * lock. The formatters divide by the counter frequency, so the frequency and the start values must
 * be set before a nonzero duration is formatted.
 */
#include "foundation/Stats.h"

#include <unistd.h>

#include <cmath>

#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Kernel.h"

int64_t TicksPerSecond = 0;
// The counter reading and StartDateTime must be taken at the same moment: the clock functions add
// the ticks elapsed since the one to the other.
int64_t StartTicks = 0;
int32_t ProcessorCount = 0;
TDateTime StartDateTime = 0;
TGlobalPtr<TStats> FileStats;
TGlobalPtr<TStats> GZipStats;

namespace {

// Tick count over the counter frequency; the frequency is 0 only before
// start-up, where the division fails as a floating-point division would.
double TicksToSeconds(int64_t ticks) {
  if (TicksPerSecond == 0) throw EZeroDivide(u"Floating point division by zero");
  return double(ticks) / double(TicksPerSecond);
}

}  // namespace

int64_t GetTicks() { return QueryPerformanceCounter(); }

int64_t ElapsedTicks(int64_t start) { return GetTicks() - start; }

double ElapsedSeconds(int64_t start) { return TicksToSeconds(ElapsedTicks(start)); }

int64_t NowTicks() { return NowTicksAt(GetTicks()); }

// Moves a raw counter reading onto a scale whose zero is TDateTime zero, still in ticks. Only
// differences within one scale mean anything: UpdateStats takes a raw start, UpdateStatsTime one
// from this scale.
int64_t NowTicksAt(int64_t ticks) {
  long double origin = (long double)StartDateTime * 24 * 3600 * (long double)TicksPerSecond;
  return ticks - StartTicks + int64_t(std::trunc(origin));
}

TDateTime CounterDateTime() { return StartDateTime + ElapsedSeconds(StartTicks) / 3600 / 24; }

int32_t GetProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int32_t(n) : 1;
}

void TStats::Book(int64_t d) {
  Last.store(d, std::memory_order_relaxed);
  Count.fetch_add(1, std::memory_order_relaxed);
  Total.fetch_add(d, std::memory_order_relaxed);
  int64_t maximum = Maximum.load(std::memory_order_relaxed);
  // A failed exchange reloads maximum with the value another thread stored, so the loop ends once
  // d is stored or no longer the larger.
  while (d > maximum && !Maximum.compare_exchange_weak(maximum, d, std::memory_order_relaxed)) {}
  int64_t minimum = Minimum.load(std::memory_order_relaxed);
  while (d < minimum && !Minimum.compare_exchange_weak(minimum, d, std::memory_order_relaxed)) {}
}

void UpdateStats(TStats& stats, int64_t start) {
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, names::kStats, u"UpdateStats");
  stats.Book(ElapsedTicks(start));
}

void AddStats(TStats& stats, int64_t ticks) { stats.Book(ticks); }

void UpdateStatsTime(TStats& stats, int64_t startTime) {
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, names::kStats, u"UpdateStatsTime");
  stats.Book(NowTicks() - startTime);
}

WideString GetAverageTime(int64_t count, int64_t ticks) {
  auto work = [&]() -> WideString {
    WideString result;
    if (ticks == kStatsNoMinimum) ticks = 0;
    if (ticks == 0 || count == 0) return result;
    double m = TicksToSeconds(ticks) / double(count) * 1000;
    // From 1 ms up the fraction is dropped; below that, three decimals are built by hand: 0.0425
    // ms gives n = 42 and "0.042". Under a microsecond the text is empty.
    if (std::trunc(m) >= 1) return IntToStrW(int64_t(std::trunc(m)));
    int64_t n = int64_t(std::trunc(m * 1000));
    if (n <= 0) return result;
    if (n <= 9) return u"0.00" + IntToStrW(n);
    if (n <= 99) return u"0.0" + IntToStrW(n);
    return u"0." + IntToStrW(n);
  };
  return AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.GetAverageTime"); });
}

WideString GetCPUTime(int64_t ticks) {
  auto work = [&]() -> WideString {
    WideString result;
    if (ticks == kStatsNoMinimum) ticks = 0;
    // Unlike GetAverageTime, this divides even for zero ticks, so it throws while the frequency is
    // 0. 90061 s gives "1 01:01:01"; less than a second gives an empty text.
    double days = TicksToSeconds(ticks) / 3600 / 24;
    if (std::trunc(days) >= 1) result = IntToStrW(int64_t(std::trunc(days))) + u" ";
    if (std::trunc(days * 24 * 60 * 60) >= 1) result += FormatDateTime(u"hh:nn:ss", days);
    return result;
  };
  return AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.GetCPUTime"); });
}

// Hours run on past 24 instead of becoming days. 3725.0625 s gives "01:02:05 062.500", the last
// two groups being milliseconds and microseconds.
WideString FormatSeconds(double s) {
  int64_t whole = int64_t(std::trunc(s));
  int64_t h = whole / 3600;
  int64_t r = whole % 3600;
  double fracMs = (s - std::trunc(s)) * 1000;
  int64_t ms = int64_t(std::trunc(fracMs));
  int64_t us = int64_t(std::trunc((fracMs - std::trunc(fracMs)) * 1000));
  return Format(u"%.2d:%.2d:%.2d %.3d.%.3d", {h, r / 60, r % 60, ms, us});
}

std::vector<std::pair<WideString, WideString>> StatsValues(const TStats& stats, bool asMilliseconds) {
  const auto rd = std::memory_order_relaxed;
  // Each field is loaded by itself, so a booking under way may show in the total but not yet in
  // the count.
  int64_t total = stats.Total.load(rd);
  int32_t count = stats.Count.load(rd);
  std::vector<std::pair<WideString, WideString>> v;
  v.emplace_back(u"CPUTime", asMilliseconds ? GetAverageTime(1, total) : GetCPUTime(total));
  if (count > 0) v.emplace_back(u"RequestCount", IntToStrW(count));
  v.emplace_back(u"LastCPUTime", GetAverageTime(1, stats.Last.load(rd)));
  v.emplace_back(u"MinCPU", GetAverageTime(1, stats.Minimum.load(rd)));
  v.emplace_back(u"MaxCPU", GetAverageTime(1, stats.Maximum.load(rd)));
  v.emplace_back(u"AverageTime", GetAverageTime(count, total));
  return v;
}

TStatsTimer::~TStatsTimer() {
  // A destructor is noexcept by default, so an exception leaving it would end the process.
  try {
    if (StatsActive && FRecord) UpdateStats(*FRecord, FStart);
  } catch (...) {
    // Booking never turns a finished operation into a failure.
    TraceSwallowed(u"TStatsTimer", u"Destroy - UpdateStats");
  }
}
