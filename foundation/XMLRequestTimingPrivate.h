// TRequestTiming: the marks of a request's life — its number, when it was
// made, when it started (in ticks and as a time of the tick clock), since
// when it waits in a pool's queue and how long it may wait there, and the
// thread that made it. A plain record: the request's fields are set and
// read as they are; a copy of a request takes its number, start time and
// wait limit (TXMLRequest::Assign).
//
// Lifetime: a part of its request (TXMLRequest), made and freed with it.
// Threads: the thread that has the request in hand; the trace lines of any
// thread read the number.
#pragma once

#include <cstdint>

#include "platform/win/DateTime.h"
#include "platform/win/Text.h"

struct TRequestTiming {
  // Numbers the request and stamps it now, on the calling thread.
  TRequestTiming();

  // The time since StartTime: "<n>ms", or "<days>d <time>" beyond ten days.
  WideString Elapsed() const;

  int32_t RequestNo = 0;
  TDateTime CreationTime = 0;
  int64_t StartTicks = 0;
  TDateTime StartTime = 0;  // in days of the tick clock
  int64_t WaitStart = 0;
  int32_t MaxWaitingTime = 2000;
  uintptr_t Thread = 0;
};
