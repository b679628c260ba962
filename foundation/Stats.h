// Timing and statistics.
//
// Durations are measured in performance-counter ticks (GetTicks) and booked
// into TStats records. The three start-up values below are written once by
// StartFoundation (foundation/Process.h) before any request or framework
// thread runs, and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/DateTime.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

// ---- process-wide start-up values ------------------------------------------
extern int64_t TicksPerSecond;   // counts per second of the performance counter
extern int64_t StartTicks;       // counter value taken at start-up
extern TDateTime StartDateTime;  // local date-time taken at the same moment
extern int32_t ProcessorCount;   // GetProcessorCount() at start-up (0 before)

// ---- ticks -----------------------------------------------------------------
int64_t GetTicks();
int64_t ElapsedTicks(int64_t start);
// Raises EZeroDivide while TicksPerSecond is 0 (host not started).
double ElapsedSeconds(int64_t start);
// Ticks since the date-time origin: ElapsedTicks(StartTicks) plus
// StartDateTime expressed in ticks; NowTicksAt the same of a reading of
// GetTicks taken before.
int64_t NowTicks();
int64_t NowTicksAt(int64_t ticks);
// The current local date-time as the performance counter tells it since
// start-up: StartDateTime + ElapsedSeconds(StartTicks) / 3600 / 24.
TDateTime CounterDateTime();
int32_t GetProcessorCount();

// ---- statistics record ------------------------------------------------------
constexpr int64_t kStatsNoMinimum = std::numeric_limits<int64_t>::max();

// A statistics record. Bookings change each field with one atomic step
// (count and total added to, minimum and maximum only ever moved past), so
// several threads booking into one record lose nothing and wait for no
// lock; readers on other threads read the fields with relaxed atomic loads
// (each field is consistent on its own). `Start`
// and `Fetches` belong to the owner, which sets them directly.
class TStats {
 public:
  TStats() = default;
  TStats(const TStats&) = delete;
  TStats& operator=(const TStats&) = delete;

  std::atomic<int64_t> Start{0};
  std::atomic<int64_t> Total{0};
  std::atomic<int64_t> Last{0};
  std::atomic<int64_t> Minimum{kStatsNoMinimum};  // kStatsNoMinimum: nothing booked yet
  std::atomic<int64_t> Maximum{0};
  std::atomic<int32_t> Count{0};
  std::atomic<int32_t> Fetches{0};

  // Books one duration (no trace line). Allocates nothing.
  void Book(int64_t ticks);
};

// Book ElapsedTicks(start), the given ticks, or NowTicks() - start. The
// first and last write a debug trace line (source "Tavrik_Stats") when the
// debug level is switched on.
void UpdateStats(TStats& stats, int64_t start);
void AddStats(TStats& stats, int64_t ticks);
void UpdateStatsTime(TStats& stats, int64_t startTime);

// ---- text forms --------------------------------------------------------------
// Average of ticks over count in milliseconds: "2500", "0.333", or empty.
WideString GetAverageTime(int64_t count, int64_t ticks);
// Ticks as days and clock: "1 01:01:01", "00:00:05", or empty under a second.
WideString GetCPUTime(int64_t ticks);
// "%.2d:%.2d:%.2d %.3d.%.3d" of hours, minutes, seconds, milliseconds, microseconds.
WideString FormatSeconds(double seconds);

// ---- statistics into XML -------------------------------------------------------
// The (name, value) pairs StatsToXML writes, in order. RequestCount only
// when something was booked.
std::vector<std::pair<WideString, WideString>> StatsValues(const TStats& stats, bool asMilliseconds);

// Writes the statistics into an XML node. Cursor is any pointer-like cursor
// type with AppendChild(name, text) returning a cursor of the same type and
// SetValue(name, value) (the XML cursor's interface). With an empty name the
// values go into the given node itself; otherwise into a new child element
// of that name. Cursor errors pass to the caller.
template <class Cursor>
void StatsToXML(const Cursor& cursor, const WideString& name, const TStats& stats, bool asMilliseconds, Cursor& node) {
  node = name.empty() ? cursor : cursor->AppendChild(name, WideString());
  for (const auto& [key, value] : StatsValues(stats, asMilliseconds)) node->SetValue(key, value);
}
template <class Cursor>
void StatsToXML(const Cursor& cursor, const WideString& name, const TStats& stats, bool asMilliseconds) {
  Cursor node;
  StatsToXML(cursor, name, stats, asMilliseconds, node);
}

// ---- process-wide records -------------------------------------------------------
// Created by StartFoundation; nullptr when the host made none (then nothing
// is booked). Booking happens only while StatsActive is set.
extern TGlobalPtr<TStats> FileStats;
extern TGlobalPtr<TStats> GZipStats;

// Takes the start tick at construction and books the elapsed time into the
// record (when StatsActive is set and the record exists) at destruction, so
// an operation is booked also when it fails.
class TStatsTimer {
 public:
  explicit TStatsTimer(TStats* record) : FRecord(record), FStart(GetTicks()) {}
  ~TStatsTimer();
  TStatsTimer(const TStatsTimer&) = delete;
  TStatsTimer& operator=(const TStatsTimer&) = delete;

 private:
  TStats* FRecord;
  int64_t FStart;
};
