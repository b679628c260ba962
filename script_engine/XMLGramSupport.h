// Small helpers the gram and the instructions share: the request's call
// stack, debugger items, the request log, trace lines and timing, each
// costing nothing while its switch is off.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "platform/com/StdXML.h"

namespace gram {

// The message of the exception being handled (inside a catch block).
WideString CurrentMessage();

// After the code handler of a Before... event: true when the chain ends
// here, because the handler asked to skip or the owner's Skip flag is set
// (Skip is then set too).
inline bool SkipDecided(bool& skip, bool ownerFlag) {
  if (ownerFlag) skip = true;
  return skip;
}

// The request's plain interface (none when it has none).
TComPtr<IXMLRequest2> Request2(IXMLRequest* request);
// The trace's view of a request (none when it is not the framework's request).
const ITraceRequest* TraceRequest(IXMLRequest* request);
// The step debugger of the request is on.
bool Debugging(IXMLRequest* request);

// Appends a line to the request log; never raises.
void LogError(IXMLRequest* request, const WideString& text) noexcept;
// A trace line at a level when that level is on (the text is built only then).
template <class F>
void TraceAt(int level, IXMLRequest* request, std::u16string_view source, F&& text) {
  bool on = level == 1 ? LogLevelError : level == 2 ? LogLevelWarning : level == 3 ? LogLevelInfo : LogLevelDebug;
  if (on) Trace(LogSettings, TraceRequest(request), level, source, text());
}

// Pushes a call-stack line while call-stack recording is on; pops it at
// the end of the scope, also on failure.
class TCallStackLine {
 public:
  TCallStackLine(IXMLRequest* request, const WideString& line);
  ~TCallStackLine();
  TCallStackLine(const TCallStackLine&) = delete;
  TCallStackLine& operator=(const TCallStackLine&) = delete;

 private:
  IXMLRequest* request_ = nullptr;
};

// Enters a debugger item while the request's step debugger is on; leaves
// it at the end of the scope, also on failure.
class TDebugItem {
 public:
  TDebugItem(IXMLRequest* request, const WideString& kind, const WideString& operation, const WideString& name);
  ~TDebugItem();
  TDebugItem(const TDebugItem&) = delete;
  TDebugItem& operator=(const TDebugItem&) = delete;
  bool Active() const { return bool(request_); }
  void Dump(IXMLInstruction* instruction, const WideString& event, IXMLCursor* outputDoc) const;

 private:
  TComPtr<IXMLRequest2> request_;
};

// The start tick while statistics are on; Book books the elapsed ticks.
class TEventTimer {
 public:
  TEventTimer() : start_(StatsActive ? GetTicks() : 0), on_(StatsActive) {}
  void Book(TStats& stats) const noexcept {
    if (on_) UpdateStats(stats, start_);
  }

 private:
  int64_t start_;
  bool on_;
};

}  // namespace gram
