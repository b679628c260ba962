// The diagnostic trace, its process-wide switches and the deferred file
// writer.
//
// Four levels (1 error, 2 warning, 3 info, 4 debug). A caller tests the
// level's switch (LogLevelDebug for TraceDebug, ...) before it builds the
// text of a line, and passes the global LogSettings. Trace itself tests the
// master switch LogActive and the per-source filter of the level, then
// writes one line
//   "hh:nn:ss zzz.uuu RequestNo Action User Source Level Text"
// to the callback and to the daily UTF-16LE file (or the deferred writer).
// The trace never raises. Secrets in the text are masked (foundation/Secrets.h),
// and a CR or LF in any part of the line is written as "\r" or "\n", so a
// line is always one line of the file.
//
// Request information comes through ITraceRequest, which the request object
// implements; filter maps and request contexts are read through
// ITraceValues: TContextTraceValues (foundation/XMLContext.h) reads a
// context map this way, TTraceValueMap is a plain one for hosts and tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

// ---- process-wide switches (read without a lock; set before threads start) --
extern bool LogActive;      // master switch of Trace
extern bool LogLevelError;  // callers form level-1 lines only when set
extern bool LogLevelWarning;
extern bool LogLevelInfo;
extern bool LogLevelDebug;
extern std::atomic<bool> StackTraceActive;  // the one switch changed at run time
extern bool StatsActive;                    // file operations and compression book their times
extern int32_t MaxServiceReentry;

// ---- lookups the trace reads -------------------------------------------------
// A name-to-value lookup; an unknown name gives the empty text.
class ITraceValues {
 public:
  virtual ~ITraceValues() = default;
  virtual WideString GetValue(std::u16string_view name) const = 0;
};

// Case-insensitive names to values.
class TTraceValueMap : public ITraceValues {
 public:
  WideString GetValue(std::u16string_view name) const override;
  void SetValue(std::u16string_view name, std::u16string_view value);

 private:
  std::map<WideString, WideString> FValues;  // keys upper-cased
};

// What a trace line needs from a request.
class ITraceRequest {
 public:
  virtual ~ITraceRequest() = default;
  virtual int32_t GetRequestNo() const = 0;
  // The request's context ("Action", Tavrik_UserID, USER_PSN, "Request.RemoteAddr").
  virtual const ITraceValues& GetTraceContext() const = 0;
};

// ---- settings ------------------------------------------------------------------
struct TLogSettings {
  bool Buffered = false;      // lines go to the deferred writer
  bool DefaultOn = false;     // state of a source a level's map does not list
  WideString FileDateFormat;  // empty: "yyyymmdd"
  // Per level 1..4 (index 0..3): source name to "0" (off) or "1" (on); may be null.
  std::array<std::shared_ptr<ITraceValues>, 4> LevelSources;
  std::function<void(const WideString& line)> OnLog;  // receives every line that passes
  WideString LogDir;
  // Names whose values are masked in trace lines (the host adds HiddenParams).
  std::vector<WideString> HiddenNames;
  TLogSettings();
};

// ---- deferred file writer ----------------------------------------------------------
class TFileWriteBuffer {
 public:
  struct NameLess {
    bool operator()(const WideString& a, const WideString& b) const { return CompareTextW(a, b) < 0; }
  };
  using TPendingMap = std::map<WideString, WideString, NameLess>;

  TPendingMap PendingAppends;   // file name to text still to append
  TPendingMap PendingContents;  // file name to whole new content
  TCriticalSection Lock;        // guards both maps

  // Writes every pending entry and removes it: appends with the trace file's
  // rules (UTF-16LE, byte-order mark on a new file), whole contents as UTF-8
  // with folders created (an XML declaration that names another encoding is
  // made to name UTF-8, so the file reads back as it was given). Entries added meanwhile wait for the next pass. A
  // text that cannot be written is kept for the next pass, at most three
  // passes in all. Passes never overlap, so a file's texts land in order.
  void Flush();

 private:
  std::mutex FFlushing;
  std::map<WideString, int, NameLess> FFailures;
};

void BufferAppendFile(TFileWriteBuffer& buffer, const WideString& fileName, const WideString& line);
void BufferWriteFile(TFileWriteBuffer& buffer, const WideString& fileName, const WideString& content);

// Flushes a buffer every PeriodMs and once more when stopped.
class TFileWriteFlusher : public TThread {
 public:
  TFileWriteFlusher(TFileWriteBuffer& buffer, uint32_t periodMs) : FBuffer(buffer), FPeriod(periodMs) {}
  ~TFileWriteFlusher() override;
  // Ends the loop, waits for it and makes the last pass.
  void Stop();

 protected:
  void Execute() override;

 private:
  TFileWriteBuffer& FBuffer;
  uint32_t FPeriod;
  TEvent FWake{true, false};
};

// Created by StartFoundation; nullptr when the host made none.
extern TGlobalPtr<TLogSettings> LogSettings;
extern TGlobalPtr<TFileWriteBuffer> FileWriteBuffer;

// The hidden names of the global LogSettings (read once), else DefaultHiddenNames.
const std::vector<WideString>& CurrentHiddenNames();

// ---- trace -----------------------------------------------------------------------------
bool IsTraceEnabled(const TLogSettings& settings, std::u16string_view source, int level);
// Today's file name, without folder: the wall clock in FileDateFormat plus ".log".
WideString GetTraceFileName(const TLogSettings& settings);
WideString GetTraceFileName();  // of the global LogSettings
// Tavrik_UserID, else USER_PSN, else "Request.RemoteAddr", else "0".
WideString GetRequestUserID(const ITraceValues& context);
// The line Trace writes, without line end (exposed for the callback's users and tests).
WideString FormatTraceLine(const TLogSettings* settings, const ITraceRequest* request, int level,
                           std::u16string_view source, std::u16string_view text);

void Trace(const TLogSettings* settings, const ITraceRequest* request, int level, std::u16string_view source,
           std::u16string_view text) noexcept;
inline void TraceError(const TLogSettings* s, const ITraceRequest* r, std::u16string_view source,
                       std::u16string_view text) noexcept {
  Trace(s, r, 1, source, text);
}
inline void TraceWarning(const TLogSettings* s, const ITraceRequest* r, std::u16string_view source,
                         std::u16string_view text) noexcept {
  Trace(s, r, 2, source, text);
}
inline void TraceInfo(const TLogSettings* s, const ITraceRequest* r, std::u16string_view source,
                      std::u16string_view text) noexcept {
  Trace(s, r, 3, source, text);
}
inline void TraceDebug(const TLogSettings* s, const ITraceRequest* r, std::u16string_view source,
                       std::u16string_view text) noexcept {
  Trace(s, r, 4, source, text);
}
