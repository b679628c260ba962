#include "foundation/Trace.h"

#include <cmath>

#include "foundation/Files.h"
#include "foundation/HostName.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/Stats.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"

bool LogActive = false;
bool LogLevelError = false;
bool LogLevelWarning = false;
bool LogLevelInfo = false;
bool LogLevelDebug = false;
std::atomic<bool> StackTraceActive{true};
bool StatsActive = true;
int32_t MaxServiceReentry = 1;

TGlobalPtr<TLogSettings> LogSettings;
TGlobalPtr<TFileWriteBuffer> FileWriteBuffer;

// ---- value map -------------------------------------------------------------
WideString TTraceValueMap::GetValue(std::u16string_view name) const {
  auto it = FValues.find(UpperW(name));
  return it == FValues.end() ? WideString() : it->second;
}

void TTraceValueMap::SetValue(std::u16string_view name, std::u16string_view value) {
  FValues[UpperW(name)] = WideString(value);
}

TLogSettings::TLogSettings() : HiddenNames(DefaultHiddenNames()) {}

namespace {
// Set while this thread writes a trace line or flushes the deferred writer:
// lines that the writing itself would produce (the statistics of the file
// operations) are dropped, so the trace never feeds itself.
thread_local bool tracing = false;

struct TracingScope {
  bool saved = tracing;
  TracingScope() { tracing = true; }
  ~TracingScope() { tracing = saved; }
};
}  // namespace

// ---- deferred writer ---------------------------------------------------------
void BufferAppendFile(TFileWriteBuffer& buffer, const WideString& fileName, const WideString& line) {
  TLock lock(buffer.Lock);
  WideString& pending = buffer.PendingAppends[fileName];
  pending += line;
  pending += u"\r\n";
}

void BufferWriteFile(TFileWriteBuffer& buffer, const WideString& fileName, const WideString& content) {
  TLock lock(buffer.Lock);
  buffer.PendingContents[fileName] = content;
}

namespace {

// Whole contents are written as UTF-8. An XML text whose declaration names
// another encoding (the text of a document loaded from such a file) would
// then read back wrongly, so its declaration names UTF-8 instead.
WideString AsUtf8Content(const WideString& text) {
  static constexpr std::u16string_view kDecl = u"<?xml", kEncoding = u"encoding";
  if (text.compare(0, kDecl.size(), kDecl) != 0 || text.size() <= kDecl.size() || text[kDecl.size()] > u' ')
    return text;
  size_t end = text.find(u"?>");
  if (end == WideString::npos) return text;
  size_t e = text.find(kEncoding, kDecl.size());
  if (e == WideString::npos || e > end) return text;
  size_t p = e + kEncoding.size();
  while (p < end && text[p] <= u' ') ++p;
  if (p >= end || text[p] != u'=') return text;
  ++p;
  while (p < end && text[p] <= u' ') ++p;
  if (p >= end || (text[p] != u'"' && text[p] != u'\'')) return text;
  size_t close = text.find(text[p], p + 1);
  if (close == WideString::npos || close > end) return text;
  if (SameTextW(std::u16string_view(text).substr(p + 1, close - p - 1), u"UTF-8")) return text;
  WideString r(text);
  r.replace(p + 1, close - p - 1, u"UTF-8");
  return r;
}

}  // namespace

void TFileWriteBuffer::Flush() {
  constexpr int kMaxPasses = 3;
  std::lock_guard<std::mutex> one(FFlushing);
  TracingScope quiet;
  TPendingMap appends, contents;
  {
    TLock lock(Lock);
    appends.swap(PendingAppends);
    contents.swap(PendingContents);
  }
  auto failed = [&](const WideString& name) { return ++FFailures[name] < kMaxPasses; };
  for (auto& [name, text] : appends) {
    try {
      WriteUnicodeStringToFile(text, name, false, true);
      FFailures.erase(name);
    } catch (...) {
      if (!failed(name)) {
        FFailures.erase(name);
        continue;
      }
      TLock lock(Lock);
      WideString& pending = PendingAppends[name];
      pending.insert(0, text);  // before what was appended meanwhile
    }
  }
  for (auto& [name, text] : contents) {
    try {
      WriteAnsiStringToFile(WideToUtf8(AsUtf8Content(text)), name);
      FFailures.erase(name);
    } catch (...) {
      if (!failed(name)) {
        FFailures.erase(name);
        continue;
      }
      TLock lock(Lock);
      PendingContents.emplace(name, text);  // a newer content, when there is one, wins
    }
  }
}

TFileWriteFlusher::~TFileWriteFlusher() {
  if (Started() && !Finished()) Stop();
  else WaitFor();
}

void TFileWriteFlusher::Stop() {
  Terminate();
  FWake.SetEvent();
  WaitFor();
  FBuffer.Flush();
}

void TFileWriteFlusher::Execute() {
  while (!Terminated()) {
    FWake.WaitFor(FPeriod);
    if (Terminated()) break;
    FBuffer.Flush();
  }
}

// ---- trace -------------------------------------------------------------------------
bool IsTraceEnabled(const TLogSettings& settings, std::u16string_view source, int level) {
  if (level < 1 || level > 4) return settings.DefaultOn;
  const auto& map = settings.LevelSources[size_t(level - 1)];
  WideString v = map ? map->GetValue(source) : WideString();
  if (v == u"0") return false;
  if (v == u"1") return true;
  return settings.DefaultOn;
}

WideString GetTraceFileName(const TLogSettings& settings) {
  const WideString& f = settings.FileDateFormat;
  return FormatDateTime(f.empty() ? u"yyyymmdd" : std::u16string_view(f), Now()) + u".log";
}

WideString GetTraceFileName() {
  const TLogSettings* settings = LogSettings;
  return settings ? GetTraceFileName(*settings) : GetTraceFileName(TLogSettings());
}

const std::vector<WideString>& CurrentHiddenNames() {
  const TLogSettings* settings = LogSettings;
  return settings ? settings->HiddenNames : DefaultHiddenNames();
}

WideString GetRequestUserID(const ITraceValues& context) {
  for (std::u16string_view name : {names::kUserID, u"USER_PSN", u"Request.RemoteAddr"}) {
    WideString v = context.GetValue(name);
    if (!v.empty()) return v;
  }
  return u"0";
}

WideString FormatTraceLine(const TLogSettings* settings, const ITraceRequest* request, int level,
                           std::u16string_view source, std::u16string_view text) {
  TDateTime t = CounterDateTime();
  int64_t requestNo = 0;
  WideString action = u"-", user = u"0";
  if (request) {
    const ITraceValues& context = request->GetTraceContext();
    requestNo = request->GetRequestNo();
    action = context.GetValue(u"Action");
    if (action.empty()) action = u"-";
    user = GetRequestUserID(context);
  }
  auto frac = [](double v) { return v - std::trunc(v); };
  double x = frac(t) * 24;
  int64_t hours = int64_t(std::trunc(x));
  x = frac(x) * 60;
  int64_t minutes = int64_t(std::trunc(x));
  x = frac(x) * 60;
  int64_t seconds = int64_t(std::trunc(x));
  x = frac(x) * 1000;
  int64_t millis = int64_t(std::trunc(x));
  x = frac(x) * 1000;
  int64_t micros = int64_t(std::trunc(x));
  WideString masked = MaskSecrets(text, settings ? settings->HiddenNames : DefaultHiddenNames());
  // A host that is one of several names itself after the time.
  const WideString host = HostNameSuffix();
  WideString line =
      Format(u"%.2d:%.2d:%.2d %.3d.%.3d%s %d %s %s %s %d %s",
             {hours, minutes, seconds, millis, micros, host.empty() ? host : u" " + host.substr(1), requestNo, action,
              user, source.empty() ? std::u16string_view(u"-") : source, level, masked});
  // The line is formed in the system code page, and stays one line: a CR or
  // LF in any of its parts (text that came from a client) is written as
  // "\r" or "\n", so no one can forge lines of the trace file.
  WideString one = AnsiToWide(WideToAnsi(line));
  WideString out;
  out.reserve(one.size());
  for (char16_t c : one) {
    if (c == u'\r') out += u"\\r";
    else if (c == u'\n') out += u"\\n";
    else out += c;
  }
  return out;
}

void Trace(const TLogSettings* settings, const ITraceRequest* request, int level, std::u16string_view source,
           std::u16string_view text) noexcept {
  if (tracing) return;
  TracingScope inside;
  try {
    if (LogActive && settings && IsTraceEnabled(*settings, source, level)) {
      WideString fileName = PathCombine(settings->LogDir, GetTraceFileName(*settings), false);
      WideString line = FormatTraceLine(settings, request, level, source, text);
      if (settings->OnLog) settings->OnLog(line);
      TFileWriteBuffer* buffer = FileWriteBuffer;
      if (settings->Buffered && buffer) {
        BufferAppendFile(*buffer, fileName, line);
      } else {
        WriteUnicodeStringToFile(line + u"\r\n", fileName, false, true);
      }
    }
  } catch (...) {
    // The caller never sees a trace failure; the line is lost.
  }
}
