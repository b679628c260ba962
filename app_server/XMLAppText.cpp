// The text services around a request: variables for the sinks that paste
// them, the message catalogue, the request log line and the trace files.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app_server/XMLApp.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGramSupport.h"

namespace {

std::u16string_view SinkName(TExpandSink Sink) {
  switch (Sink) {
    case TExpandSink::SQL:
      return u"an SQL statement";
    case TExpandSink::XPath:
      return u"an XPath";
    case TExpandSink::Condition:
      return u"a condition";
    case TExpandSink::Path:
      return u"a file path";
    case TExpandSink::URL:
      return u"a URL";
    case TExpandSink::Text:
      break;
  }
  return u"a text";
}

// The longest request parameter a log line shows in full.
constexpr size_t kLoggedValueLength = 128;
// Parameters after this index are not logged.
constexpr int kLastLoggedParam = 20;

}  // namespace

// ---- variables ----------------------------------------------------------------------------

WideString ExpandVariablesFor(const WideString& Text, IXMLContext* Context, TExpandSink Sink, bool* ClientSupplied) {
  if (ClientSupplied) *ClientSupplied = false;
  if (Text.find(u"{$") == WideString::npos) return Text;
  if (Sink != TExpandSink::Text) CheckClientVariables(Text, Context, SinkName(Sink));
  return ExpandVariables(Text, Context, [ClientSupplied](const WideString& Value) {
    if (ClientSupplied) *ClientSupplied = true;
    return Value;
  });
}

bool IsMessageCode(const WideString& Code) {
  if (Code.empty()) return false;
  for (char16_t c : Code) {
    const bool ok =
        (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u'-';
    if (!ok) return false;
  }
  return true;
}

// ---- the message catalogue ---------------------------------------------------------------------

WideString TXMLApplication::GetMessage(const WideString& Code, IXMLRequest* Request, IXMLContext* Context) {
  if (Code.empty() || !IsMessageCode(Code) || MessagesFile.empty()) return Code;
  gram::TCallStackLine line(Request, u"TXMLApplication.GetMessage");
  auto work = [&]() -> WideString {
    TComPtr<IXMLCursor> catalogue;
    {
      TLock lock(FMessagesLock);
      if (CheckFileAge.load() || !MessagesDoc) {
        const int64_t age = GetCheckedFileAge(MessagesFile);
        if (!MessagesDoc || age != MessagesAge) {
          TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
          doc->Load(MessagesFile);
          MessagesDoc = doc;
          MessagesAge = age;
        }
      }
      catalogue = MessagesDoc;
    }
    if (!catalogue || catalogue->GetEOF()) return Code;
    WideString language = Context ? UpperW(Context->GetValue(u"Tavrik_Language")) : WideString();
    // The language names an element: anything else than a plain name reads as the default.
    if (language.empty() || !IsMessageCode(language)) language = u"ENGLISH";
    TComPtr<IXMLCursor> root = catalogue->Select(u"/*");
    if (root->GetEOF()) return Code;
    TComPtr<IXMLCursor> node = root->Select(language + u"/" + Code);
    if (node->GetEOF() && language != u"ENGLISH") node = root->Select(u"ENGLISH/" + Code);
    if (node->GetEOF()) return Code;
    return ExpandVariables(node->GetValue(u"."), Context);
  };
  return AddFailureContext(work, [&] { gram::LogError(Request, u"TXMLApplication.GetMessage"); });
}

// ---- the request log line ---------------------------------------------------------------------------

void TXMLApplication::LogRequest(IXMLRequest2* Request, const WideString& Category) {
  if (!InitParamOn(u"Tavrik_LogRequest") || !LogLevelInfo) return;
  WideString line = Request->GetRemoteHost();
  if (line.empty()) line = Request->GetContext()->GetValue(u"Request.RemoteHost");
  if (Request->GetAsync()) line += u" Async";
  if (InitParamOn(u"Tavrik_LogRequestParams")) {
    std::vector<WideString> hidden;
    for (int i = 0; i < HiddenParams.Count(); ++i) hidden.push_back(HiddenParams[i]);
    TWideStrings* fields = Request->GetHTTPFields();
    for (int i = 0; fields && i < fields->Count(); ++i) {
      if (i > kLastLoggedParam) {
        line += u" Params[20+] not logged.";
        break;
      }
      const WideString name = fields->GetName(i);
      WideString value = fields->GetValueFromIndex(i);
      if (SameTextW(name, u"InputDoc") || SameTextW(name, u"Tavrik_InputDoc")) value = u"...";
      else if (IsSecretName(name, hidden)) value = WideString(kSecretMask);
      else if (value.size() > kLoggedValueLength) value = value.substr(0, kLoggedValueLength) + u"...";
      line += u" " + name + u"=" + value;
    }
  }
  TraceInfo(LogSettings, Request->GetSelf(), Category, line);
}

// ---- trace files ---------------------------------------------------------------------------------------

namespace {

// What one thread knows of the trace switch files: the folder they are
// looked for in (from $TEMP, made again when $TEMP changes), and per name
// its file and the absence last seen. A name that is not there is looked
// for in the whole folder (names match in any case), which costs a scan of
// a large temporary folder on every request; so an absence is remembered
// while the folder is unchanged since: its modification time is the same
// and was already old (by more than the file system's clock step) when the
// absence was seen, so a file added since would have changed it. In a
// folder that keeps changing, the name in its own case is still one stat,
// but another case is looked for at most once a second. Each
// thread keeps its own, and reads the folder's time through a descriptor
// of its own (a folder removed has no links left and is opened again), so
// that the requests of many threads share no lock, in this process or in
// the kernel's path look-up.
//
// The reading for another case is shared by the threads: one of them reads
// the folder at most once a second for each file, and while it is found
// every check reads it again.
struct TSwitchScan {
  std::atomic<int64_t> ScannedAt{0};   // when the folder was last read for another case of the name
  std::atomic<bool> FoundLast{false};  // that reading found it
};

TSwitchScan& SharedScan(const WideString& File) {
  static std::mutex lock;
  static std::map<WideString, TSwitchScan> scans;  // kept for the process's life
  std::lock_guard<std::mutex> guard(lock);
  return scans[File];
}

struct TSwitchFiles {
  struct TSwitch {
    WideString File;
    bool Absent = false;
    int64_t FolderTime = 0;  // the folder's modification time when the absence was seen
    TSwitchScan* Scan = nullptr;
  };
  std::string Temp;  // $TEMP when Folder was made
  bool Made = false;
  WideString Folder;
  int FolderFd = -1;
  std::unordered_map<WideString, TSwitch> Names;

  TSwitchFiles() = default;
  TSwitchFiles(const TSwitchFiles&) = delete;
  TSwitchFiles& operator=(const TSwitchFiles&) = delete;
  ~TSwitchFiles() { Close(); }

  void Close() {
    if (FolderFd >= 0) ::close(FolderFd);
    FolderFd = -1;
  }

  // The switch of Name, the folder made again first if $TEMP changed.
  TSwitch& Of(const WideString& Name) {
    const char* temp = std::getenv("TEMP");
    const char* now = temp ? temp : "";
    if (!Made || Temp != now) {
      Temp = now;
      if (!*now) Folder = win::UnmapPath("/tmp");
      else if (now[0] == '/') Folder = win::UnmapPath(now);
      else Folder = Utf8ToWide(now);
      Close();
      Names.clear();
      Made = true;
    }
    auto it = Names.find(Name);
    if (it == Names.end()) {
      TSwitch entry{PathCombine(Folder, u"Trace" + Name + u".log")};
      entry.Scan = &SharedScan(entry.File);
      it = Names.emplace(Name, std::move(entry)).first;
    }
    return it->second;
  }

  // The folder's modification time; false when the folder is not there.
  bool FolderTime(int64_t& time) {
    struct stat st;
    bool statted = FolderFd >= 0 && ::fstat(FolderFd, &st) == 0 && st.st_nlink > 0;
    if (!statted) {
      Close();
      FolderFd = ::open(win::MapPath(Folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      statted = FolderFd >= 0 && ::fstat(FolderFd, &st) == 0;
    }
    time = statted ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
    return statted;
  }
};

// The switch file of Name when it exists, else ''.
WideString SwitchFile(const WideString& Name) {
  thread_local TSwitchFiles switches;
  TSwitchFiles::TSwitch& entry = switches.Of(Name);
  int64_t folderTime = 0;
  const bool statted = switches.FolderTime(folderTime);
  if (statted && entry.Absent && entry.FolderTime == folderTime) return WideString();
  struct stat st;
  if (::stat(win::MapPathAsWritten(entry.File).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    entry.Absent = false;
    return entry.File;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNs = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  constexpr int64_t kClockStep = 100000000;  // 100 ms
  constexpr int64_t kScanStep = 1000000000;  // 1 s
  TSwitchScan& scan = *entry.Scan;
  int64_t scannedAt = scan.ScannedAt.load();
  const bool foundLast = scan.FoundLast.load();
  if ((foundLast || scannedAt == 0 || nowNs - scannedAt >= kScanStep) &&
      (foundLast || scan.ScannedAt.compare_exchange_strong(scannedAt, nowNs))) {
    const bool found = win::FileExists(entry.File);
    scan.FoundLast.store(found);
    scan.ScannedAt.store(nowNs);
    if (found) {
      entry.Absent = false;
      return entry.File;
    }
  }
  entry.Absent = statted && folderTime < nowNs - kClockStep;
  entry.FolderTime = folderTime;
  return WideString();
}

}  // namespace

bool TraceFileOn(const WideString& Name) { return !SwitchFile(Name).empty(); }

void TraceToFile(const WideString& Name, const WideString& Text) {
  const WideString file = SwitchFile(Name);
  if (file.empty()) return;
  const AnsiString line = WideToAnsi(FormatDateTime(u"ddddd t", Now()) + u" - " + MaskSecrets(Text) + u"\r\n");
  int fd = ::open(win::MapPath(file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void AddToCommaList(IXMLContext* Map, const WideString& Key, const WideString& Value, bool Reset) {
  const WideString key = TrimW(Key);
  if (key.empty() || !Map) return;
  WideString current = Reset ? WideString() : Map->GetValue(key);
  if (!Value.empty()) {
    bool listed = false;
    size_t start = 0;
    while (start <= current.size() && !current.empty()) {
      size_t comma = current.find(u',', start);
      if (current.substr(start, comma == WideString::npos ? WideString::npos : comma - start) == Value) {
        listed = true;
        break;
      }
      if (comma == WideString::npos) break;
      start = comma + 1;
    }
    if (!listed) current += (current.empty() ? WideString() : WideString(u",")) + Value;
  }
  Map->SetValue(key, current);
}
