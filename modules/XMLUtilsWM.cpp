#include "modules/XMLUtilsWM.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "foundation/Calendar.h"
#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/MD5.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "platform/win/Paths.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLExpr.h"

namespace {

constexpr char16_t kSource[] = u"TXMLUtilsWM";

// ---- small helpers ----------------------------------------------------------------------

WideString InitParam(const WideString& Name) { return XMLApplication ? XMLApplication->InitParam(Name) : WideString(); }
// The settings of the table, typed.
const TServerSettings& Settings() { return XMLApplication ? XMLApplication->ServerSettings() : CurrentSettings(); }

// The data folder: Tavrik_DefaultDataDir, against the root folder when relative.
WideString DataFolder() {
  WideString folder = InitParam(names::kDefaultDataDir);
  if (folder.empty()) return folder;
  if (IsRelativePath(folder) && XMLApplication) folder = ExpandPath(folder, XMLApplication->RootDir);
  return folder;
}

WideString SessionsFolder() { return PathCombine(DataFolder(), u"ReplaySessions"); }

const ITraceRequest* TraceOf(IXMLRequest* Request) {
  TComPtr<IXMLRequest2> request2 = Request ? TComPtr<IXMLRequest>(Request).As<IXMLRequest2>() : nullptr;
  return request2 ? static_cast<const ITraceRequest*>(request2->GetSelf()) : nullptr;
}

void TraceInfoLine(IXMLRequest* Request, const WideString& Text) {
  if (LogLevelInfo) TraceInfo(LogSettings, TraceOf(Request), kSource, Text);
}

// A single folder or file name: no separators, no drive, not "." or "..".
bool IsPlainName(const WideString& Name) {
  if (Name.empty() || Name == u"." || Name == u"..") return false;
  return Name.find_first_of(u"\\/:") == WideString::npos;
}

// A file name with a ".." segment ("..\\" or "../" anywhere, or ".." at its end).
bool ClimbsUp(const WideString& Name) {
  size_t start = 0;
  for (;;) {
    size_t end = Name.find_first_of(u"\\/", start);
    if (Name.substr(start, end == WideString::npos ? WideString::npos : end - start) == u"..") return true;
    if (end == WideString::npos) return false;
    start = end + 1;
  }
}

// A name meant to leave the folder it is joined to: a ".." segment or a drive.
bool LeavesFolder(const WideString& Name) { return ClimbsUp(Name) || Name.find(u':') != WideString::npos; }

// Whether A lies in B or B in A.
bool Overlap(const WideString& A, const WideString& B) {
  return !A.empty() && !B.empty() && (win::InsideFolder(A, B) || win::InsideFolder(B, A));
}

// The directory part of a file name (empty without one).
WideString DirectoryOf(const WideString& FileName) {
  size_t at = FileName.find_last_of(u"\\/");
  return at == WideString::npos ? WideString() : FileName.substr(0, at + 1);
}

// Whether the request carries the supervisor mark set on the server's side.
bool ServerSideSupervisor(IXMLContext* Context) { return ServerContextValue(Context, names::kSupervisor) == u"1"; }

// ---- upload progress ---------------------------------------------------------------------

// One lock for the attached progress objects: the uploading side books
// its figures under it, and a page detaches its object under it.
std::mutex& UploadLock() {
  static std::mutex lock;
  return lock;
}

// The progress object a page attaches to the registry.
class TUtilsUploadProgress : public TXMLUploadProgress {
 public:
  using TXMLUploadProgress::TXMLUploadProgress;
};

// The figures of the uploads under way and of the last ones that ended, by
// request id (under UploadLock), so a page that attaches late still shows
// where its upload stands, or that it is over.
struct TUploadFigures {
  int64_t Received = 0;
  int64_t Total = 0;
  bool Finished = false;
};
constexpr size_t kKeptUploads = 1024;

std::map<WideString, TUploadFigures>& UploadFigures() {
  static std::map<WideString, TUploadFigures> figures;
  return figures;
}

// Keeps the table within its size: ended uploads go first.
void TrimUploadFigures() {
  auto& figures = UploadFigures();
  for (auto it = figures.begin(); figures.size() > kKeptUploads && it != figures.end();)
    it = it->second.Finished ? figures.erase(it) : std::next(it);
  while (figures.size() > kKeptUploads) figures.erase(figures.begin());
}

// Creates the file only when no file of that name exists (symbolic links
// included); false when one does or the file cannot be made.
bool CreateNewFile(const WideString& Path) {
  int fd = ::open(win::MapPath(Path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool IsUploadID(const WideString& RequestID) {
  return !RequestID.empty() && RequestID.size() <= 64 && IsPlainToken(RequestID);
}

// ---- recorded sessions ---------------------------------------------------------------------

std::mutex& RecordLock() {
  static std::mutex lock;
  return lock;
}

// The session a recording belongs to: the one the request carries (the
// logged-in user's Tavrik_Session), else the guest's ID; empty when it
// carries neither. A recording takes only the requests of its own session.
WideString RecordingOwner(IXMLContext* Context) {
  const WideString session = Context->GetValue(names::kSession);
  if (!session.empty() && session != u"*") return u"Session:" + session;
  const WideString guest = Context->GetValue(names::kUserID);
  if (!guest.empty() && Context->GetValue(names::kGuest) == u"1") return u"Guest:" + guest;
  return WideString();
}

// The actions that start, stop and replay a recording are never recorded.
bool IsRecordingAction(const WideString& Action) {
  return SameTextW(Action, names::kStartReplaySession) || SameTextW(Action, names::kStopReplaySession) ||
         SameTextW(Action, names::kReplaySession);
}

// The lines "ACTION=FILE" of a session log, blank lines left out.
std::vector<std::pair<WideString, WideString>> ReadSessionLog(const WideString& FileName) {
  WideString text;
  ReadStringFromFile(text, FileName);
  std::vector<std::pair<WideString, WideString>> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == WideString::npos) end = text.size();
    WideString line = TrimW(text.substr(start, end - start));
    if (!line.empty()) {
      size_t eq = line.find(u'=');
      if (eq == WideString::npos) lines.emplace_back(line, WideString());
      else lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace

// ---- the stored form -------------------------------------------------------------------------

TXMLUtilsWM::TXMLUtilsWM(TComponent* Owner) : TXMLModule(Owner) {
  PublishMethod(names::kCalendarBeforeXMLGram, &TXMLUtilsWM::Tavrik_CalendarBeforeXMLGram);
  PublishMethod(names::kPopupCalendarBeforeXMLGram, &TXMLUtilsWM::Tavrik_PopupCalendarBeforeXMLGram);
  PublishMethod(names::kHashStringBeforeXMLGram, &TXMLUtilsWM::Tavrik_HashStringBeforeXMLGram);
  PublishMethod(names::kGetNewIDBeforeXMLService, &TXMLUtilsWM::Tavrik_GetNewIDBeforeXMLService);
  PublishMethod(names::kSendFileBeforeXMLService, &TXMLUtilsWM::Tavrik_SendFileBeforeXMLService);
  PublishMethod(names::kUploadProgressBeforeXMLGram, &TXMLUtilsWM::Tavrik_UploadProgressBeforeXMLGram);
  PublishMethod(names::kUploadFileBeforeXMLService, &TXMLUtilsWM::Tavrik_UploadFileBeforeXMLService);
  PublishMethod(names::kGetUserAgentBeforeXMLService, &TXMLUtilsWM::Tavrik_GetUserAgentBeforeXMLService);
  PublishMethod(names::kStartReplaySessionBeforeXMLService, &TXMLUtilsWM::Tavrik_StartReplaySessionBeforeXMLService);
  PublishMethod(names::kStopReplaySessionBeforeXMLService, &TXMLUtilsWM::Tavrik_StopReplaySessionBeforeXMLService);
  PublishMethod(names::kReplaySessionBeforeXMLGram, &TXMLUtilsWM::Tavrik_ReplaySessionBeforeXMLGram);
  PublishMethod(names::kResetSessionBeforeXMLGram, &TXMLUtilsWM::Tavrik_ResetSessionBeforeXMLGram);
  PublishMethod(names::kSetNeedToInitializeBeforeXMLGram, &TXMLUtilsWM::Tavrik_SetNeedToInitializeBeforeXMLGram);
}

namespace {

struct TActionRow {
  const char16_t* Name;
  enum { Component, Business, Form } Class;
  std::initializer_list<const char16_t*> InputParams;
  const char16_t* XSL;
  const char16_t* XMLGram;
  const char16_t* NextAction;
  const char16_t* Event;      // "BeforeXMLGram" or "BeforeXMLService"
  bool ChangesState = false;  // kept for administrators
};

const TActionRow kActions[] = {
    {names::kCalendar, TActionRow::Component, {names::kDateValue}, names::kCalendar, u"", u"", u"BeforeXMLGram"},
    {names::kPopupCalendar,
     TActionRow::Component,
     {names::kDateValue, names::kHTMLForm, names::kCallbackFunction, names::kFieldName, names::kEndFieldName,
      names::kPopID},
     names::kPopupCalendarXsl,
     u"",
     u"",
     u"BeforeXMLGram"},
    {names::kHashString, TActionRow::Component, {names::kString, names::kChallenge}, u"", u"", u"", u"BeforeXMLGram"},
    {names::kGetNewID, TActionRow::Component, {}, u"", u"", u"", u"BeforeXMLService", true},
    {names::kSendFile, TActionRow::Component, {names::kFileName}, u"", u"", u"", u"BeforeXMLService"},
    {names::kUploadProgress, TActionRow::Component, {}, u"", names::kUploadProgressXmlgram, u"", u"BeforeXMLGram"},
    {names::kUploadFile, TActionRow::Business, {}, u"", u"", u"", u"BeforeXMLService"},
    {names::kGetUserAgent, TActionRow::Form, {}, u"", u"", u"", u"BeforeXMLService"},
    {names::kStartReplaySession, TActionRow::Business, {}, u"", u"", u"", u"BeforeXMLService", true},
    {names::kStopReplaySession, TActionRow::Business, {}, u"", u"", u"", u"BeforeXMLService", true},
    {names::kReplaySession,
     TActionRow::Business,
     {names::kReplaySessionID},
     u"",
     names::kReplaySessionXmlgram,
     u"",
     u"BeforeXMLGram",
     true},
    {names::kResetSession, TActionRow::Business, {}, u"", u"", u"", u"BeforeXMLGram"},
    {names::kSetNeedToInitialize, TActionRow::Component, {}, u"", u"", names::kDashboard, u"BeforeXMLGram", true},
};

}  // namespace

bool TXMLUtilsWM::ReadStoredForm() {
  for (const WideString& line : std::initializer_list<WideString>{
           u"ActionPath=/PubsBin/Pubs.dll/", u"DEPT_NO=600", u"EMP_NO=109", u"SQLACTION=UPDATE", u"HTMLVPath=/Pubs/",
           u"HTMLPath=XML\\", WideString(names::kInstanceName) + u"=Pubs", u"SchemaHTMLPath=XML\\", u"XMLPath=XML\\"})
    GetParams().Add(line);
  for (const TActionRow& row : kActions) {
    const WideString handler = WideString(row.Name) + row.Event;
    const bool gramEvent = WideString(row.Event) == u"BeforeXMLGram";
    TCustomXMLComponent* component = nullptr;
    if (row.Class == TActionRow::Component) {
      auto* c = new TXMLComponent(this);
      TMethod method = MethodAddress(handler);
      if (gramEvent) c->BeforeXMLGram = method.As<void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&)>();
      else c->BeforeXMLService = method.As<void(TObject*, IXMLService*, bool&)>();
      component = c;
    } else {
      BusinessService* c = row.Class == TActionRow::Form ? new WebForm(this) : new BusinessService(this);
      TMethod method = MethodAddress(handler);
      if (gramEvent) c->BeforeXMLGram = method.As<void(IXMLGram*, TBeforeXMLGramEventArgs*)>();
      else c->BeforeXMLService = method.As<void(IXMLService*, TBeforeXMLServiceEventArgs*)>();
      component = c;
    }
    component->SetName(row.Name);
    component->SetScope(scPublic);
    if (row.ChangesState) component->GetXMLService()->KeepForAdministrators();
    TWideStrings params;
    for (const char16_t* p : row.InputParams) params.Add(p);
    component->SetInputParams(params);
    component->SetXSL(row.XSL);
    component->SetXMLGram(row.XMLGram);
    component->SetNextAction(row.NextAction);
  }
  return true;
}

// ---- refusals ----------------------------------------------------------------------------------

namespace {

[[noreturn]] void Refuse(IXMLRequest* Request, const WideString& Code, const WideString& LogText) {
  if (Request) Request->RaiseError(Code, LogText);
  throw Exception(Code);
}

}  // namespace

// ---- calendars -----------------------------------------------------------------------------------

namespace {

TDateTime DateValue(IXMLContext* Context) {
  const WideString text = Context ? Context->GetValue(names::kDateValue) : WideString();
  return text.empty() ? Now() : WideStrToTimeDef(text, Now());
}

}  // namespace

void TXMLUtilsWM::Tavrik_CalendarBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  TDateTime date = DateValue(GetContext().get());
  int year, month, day;
  DecodeDate(date, year, month, day);
  TComPtr<IXMLCursor> calendars = OutputDoc->AppendChild(u"Calendars", u"");
  AddDateSteps(calendars.get(), -12, -1, EncodeDate(year, 1, 1), 1, 12);
  for (int m = 1; m <= 12; ++m) BuildCalendar(IntToStrW(m), calendars.get(), EncodeDate(year, m, 1));
  AddDayNames(calendars.get());
}

void TXMLUtilsWM::Tavrik_PopupCalendarBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  TComPtr<IXMLContext> context = GetContext();
  TDateTime date = DateValue(context.get());
  TComPtr<IXMLCursor> params = OutputDoc->AppendChild(u"PARAMS", u"");
  for (const char16_t* name : {names::kHTMLForm, names::kCallbackFunction, names::kFieldName, names::kEndFieldName,
                               names::kPopID, names::kAutoResize})
    params->AppendChild(name, context->GetValue(name));
  BuildCalendar(WideString(), OutputDoc, date);
  AddDateSteps(OutputDoc, -12, -1, date, 1, 12);
  AddDayNames(OutputDoc);
}

// ---- hash and identifiers ------------------------------------------------------------------------

void TXMLUtilsWM::Tavrik_HashStringBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  TComPtr<IXMLContext> context = GetContext();
  WideString hash;
  const WideString challenge = context->GetValue(names::kChallenge);
  if (!challenge.empty()) hash = UpperW(MD5Hex(challenge));
  hash = UpperW(MD5Hex(hash + context->GetValue(names::kString)));
  context->SetValue(names::kHashedString, hash);
  OutputDoc->AppendChild(names::kHashedString, hash);
}

void TXMLUtilsWM::Tavrik_GetNewIDBeforeXMLService(TObject*, IXMLService*, bool& Handled) {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLContext> context = request->GetContext();
  WideString step = context->GetValue(names::kGeneratorStep);
  if (step.empty()) step = context->GetValue(u"Step");
  if (step.empty()) step = u"1";
  // A step below 1 would hand out a value again, or one already given.
  int64_t increment = 0;
  if (!TryStrToInt64W(TrimW(step), increment) || increment < 1)
    Refuse(request.get(), u"ERR_INVALID_GENERATOR_STEP", u"TXMLUtilsWM.Tavrik_GetNewID - Step[" + step + u"]");
  TComPtr<TTavrikGenerator> generator =
      XMLApplication && XMLApplication->Generator ? XMLApplication->Generator : GetTavrikGenerator();
  if (!generator) throw Exception(u"TXMLUtilsWM.Tavrik_GetNewID - no ID generator");
  // A step takes that many values at once: a large one would use up a
  // counter's range.
  if (increment > generator->MaxStep)
    Refuse(request.get(), u"ERR_GENERATOR_STEP_TOO_LARGE",
           u"TXMLUtilsWM.Tavrik_GetNewID - Step[" + step + u"] is above the largest step " +
               IntToStrW(generator->MaxStep) + u" (Generator/MaxStep)");
  WideString name = context->GetValue(names::kGeneratorName);
  if (name.empty()) name = context->GetValue(u"GeneratorName");
  if (name.empty()) name = context->GetValue(u"Name");
  if (name.empty()) name = u"GENERAL";
  context->SetValue(names::kGeneratorStep, step);
  context->SetValue(names::kGeneratorName, name);
  const WideString value = generator->IncValue(name, IntToStrW(increment));
  request->SetContentType(u"text/html");
  request->SetContent(value);
  request->SendResponse();
  Handled = true;
}

// ---- files -------------------------------------------------------------------------------------

namespace {

// The folders this collection reads scripts, stylesheets and configuration
// from: the root and its "XML" folder, each module's folder and the
// folders of its services and queries files; and the recorded sessions,
// whose requests a replay runs.
std::vector<WideString> ReadFolders(IXMLCollection* Collection) {
  std::vector<WideString> folders{SessionsFolder()};
  if (XMLApplication) {
    folders.push_back(XMLApplication->RootDir);
    folders.push_back(PathCombine(XMLApplication->RootDir, u"XML"));
  }
  TComPtr<IXMLCollection2> collection =
      Collection ? TComPtr<IXMLCollection>(Collection).As<IXMLCollection2>() : nullptr;
  for (int32_t i = 0, n = collection ? collection->GetModuleCount() : 0; i < n; ++i) {
    TXMLModule* module = collection->GetModuleNo(i);
    folders.push_back(module->BaseFolder);
    folders.push_back(DirectoryOf(module->ServicesFileName));
    folders.push_back(DirectoryOf(module->QueriesFileName));
  }
  return folders;
}

WideString UploadFolder() {
  WideString uploadDir = InitParam(names::kFileUploadDir);
  if (uploadDir.empty()) uploadDir = u"Upload";
  return PathCombine(DataFolder(), uploadDir);
}

// A setting's path against the root folder when it is relative.
WideString RootPath(const WideString& Path) {
  if (Path.empty() || !IsRelativePath(Path) || !XMLApplication) return Path;
  return ExpandPath(Path, XMLApplication->RootDir);
}

// The server's own files and folders, which the file-sending action never
// hands out: the security, bypass and profile files, the configuration
// files, the generator file, the queue, error records, traces and the
// access log, users' profiles, statistics, uploads and recorded sessions,
// and the folders scripts and configuration are read from.
struct TServerPaths {
  std::vector<WideString> Files, Folders;
};

TServerPaths ServerPaths(IXMLCollection* Collection, IXMLContext* Context) {
  TServerPaths paths;
  paths.Folders = ReadFolders(Collection);
  paths.Folders.push_back(UploadFolder());
  if (const TLogSettings* log = LogSettings.get()) paths.Folders.push_back(log->LogDir);
  if (!XMLApplication) return paths;
  TXMLApplication& app = *XMLApplication;
  paths.Files = {app.SecurityFile,   app.ByPassFile,   app.ProfilesFile, app.ProfileDefaultsFile,
                 app.ModuleFileName, app.MessagesFile, app.DatabasesFile};
  paths.Files.insert(paths.Files.end(), app.HostFiles.begin(), app.HostFiles.end());
  if (app.Generator) paths.Files.push_back(app.Generator->FileName);
  if (TXMLRequestQueue* queue = app.GetRequestQueue(); queue && queue->Persistent()) {
    paths.Files.push_back(queue->ListFileName());
    paths.Folders.push_back(queue->Directory());
  }
  // Error records go to the root folder without a folder of their own.
  const WideString records = InitParam(names::kLogDir);
  paths.Folders.push_back(records.empty() ? app.RootDir : RootPath(records));
  paths.Folders.push_back(RootPath(InitParam(names::kStatsDir)));
  // A profile folder named per user counts from the folder above the part
  // of its name that varies.
  WideString profiles = InitParam(names::kProfileDir);
  if (const size_t brace = profiles.find(u'{'); brace != WideString::npos)
    profiles = DirectoryOf(profiles.substr(0, brace));
  if (profiles.empty()) profiles = app.ProfileFolder(Context);
  paths.Folders.push_back(RootPath(profiles));
  return paths;
}

// The first of the server's own files or folders that Folder (a folder of
// the data folder Data) holds or lies in; empty when none. A folder that
// holds the data folder (the root, the data folder itself) keeps its own
// files outside Folder, which is one of its subfolders.
WideString ServerPathIn(const WideString& Folder, const WideString& Data, const TServerPaths& Paths) {
  for (const WideString& file : Paths.Files)
    if (!file.empty() && win::InsideFolder(file, Folder)) return file;
  for (const WideString& folder : Paths.Folders) {
    if (folder.empty()) continue;
    if (win::InsideFolder(folder, Folder)) return folder;
    if (win::InsideFolder(Folder, folder) && !win::InsideFolder(Data, folder)) return folder;
  }
  return WideString();
}

}  // namespace

// The file-sending action sends from a folder of its own in the data
// folder (Tavrik_SendFileFolder, "Files" by default), which holds none of
// the server's own files.
void TXMLUtilsWM::Tavrik_SendFileBeforeXMLService(TObject*, IXMLService*, bool& Handled) {
  static const WideString kLog = u"TXMLUtilsWM.Tavrik_SendFile";
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!Settings().AllowSendFile) Refuse(request.get(), u"ERR_SEND_FILE_NOT_ALLOWED", kLog);
  TComPtr<IXMLContext> context = request->GetContext();
  const WideString data = DataFolder();
  WideString sendDir = InitParam(names::kSendFileFolder);
  if (sendDir.empty()) sendDir = u"Files";
  const WideString folder = PathCombine(data, sendDir);
  if (data.empty() || LeavesFolder(sendDir) || !win::InsideFolder(folder, data) || win::InsideFolder(data, folder))
    Refuse(request.get(), u"ERR_SEND_FOLDER_NOT_ALLOWED", kLog + u" - Folder[" + folder + u"]");
  const WideString own = ServerPathIn(folder, data, ServerPaths(GetXMLCollection(), context.get()));
  if (!own.empty())
    Refuse(request.get(), u"ERR_SEND_FOLDER_NOT_ALLOWED", kLog + u" - Folder[" + folder + u"] holds [" + own + u"]");
  const WideString name = context->GetValue(names::kFileName);
  const WideString path = PathCombine(folder, name);
  if (name.empty() || LeavesFolder(name) || !win::InsideFolder(path, folder) || win::InsideFolder(folder, path))
    Refuse(request.get(), u"ERR_RELATIVE_PATH_NOT_ALLOWED", kLog);
  if (!win::FileExists(path)) Refuse(request.get(), WideString(kNoFileToSend), kLog);
  if (LogLevelDebug)
    TraceDebug(LogSettings, TraceOf(request.get()), kSource, WideString(names::kSendFile) + u" - FileName: " + path);
  request->SendFile(path, Settings().SendFilePreload);
  Handled = true;
}

void TXMLUtilsWM::Tavrik_UploadFileBeforeXMLService(IXMLService*, TBeforeXMLServiceEventArgs* e) {
  static const WideString kLog = u"TXMLUtilsWM.Tavrik_UploadFile";
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!Settings().AllowFileUpload) Refuse(request.get(), u"ERR_FILE_UPLOAD_NOT_ALLOWED", kLog);
  const int32_t count = request->GetFileCount();
  if (count == 0) {
    TraceInfoLine(request.get(), WideString(names::kUploadFile) + u" - No file uploaded");
    return;
  }
  TComPtr<IXMLContext> context = request->GetContext();
  const WideString data = DataFolder();
  WideString uploadDir = InitParam(names::kFileUploadDir);
  if (uploadDir.empty()) uploadDir = u"Upload";
  WideString folder = UploadFolder();
  // The upload folder stays in the data folder, away from every folder
  // that scripts, stylesheets or configuration are read from.
  if (data.empty() || LeavesFolder(uploadDir) || !win::InsideFolder(folder, data))
    Refuse(request.get(), u"ERR_RELATIVE_PATH_NOT_ALLOWED", kLog);
  const WideString root = XMLApplication ? XMLApplication->RootDir : WideString();
  for (const WideString& read : ReadFolders(GetXMLCollection())) {
    if (read.empty()) continue;
    // The root (where modules without a folder of their own read too)
    // holds the configuration itself, not its subfolders.
    const bool isRoot = !root.empty() && win::InsideFolder(read, root) && win::InsideFolder(root, read);
    const bool clash = isRoot ? win::InsideFolder(root, folder) : Overlap(read, folder);
    if (clash) Refuse(request.get(), u"ERR_UPLOAD_FOLDER_NOT_ALLOWED", kLog + u" - Folder[" + folder + u"]");
  }
  if (Settings().FileUploadCreateUserDir) {
    // The user is the one the server signed in, never a client's value.
    const WideString user = ServerContextValue(context.get(), names::kUserID);
    if (user.empty()) Refuse(request.get(), u"ERR_NOT_LOGGED_IN", kLog);
    const WideString userFolder = PathCombine(folder, user);
    if (!IsPlainName(user) || !win::InsideFolder(userFolder, folder) || userFolder == folder)
      Refuse(request.get(), u"ERR_RELATIVE_PATH_NOT_ALLOWED", kLog);
    folder = userFolder;
  }
  for (int32_t i = 0; i < count; ++i) {
    // The name the client gave the file (the host keeps it as the field's
    // value), else the field's own name.
    const WideString field = request->GetFileName(i);
    WideString name = context->GetValue(field);
    if (name.empty()) name = field;
    const WideString path = PathCombine(folder, name);
    if (name.empty() || LeavesFolder(name) || !win::InsideFolder(path, folder) || path == folder)
      Refuse(request.get(), u"ERR_RELATIVE_PATH_NOT_ALLOWED", kLog);
    WideString uploaded = context->GetValue(names::kUploadedFileName);
    if (!uploaded.empty()) uploaded += u", ";
    context->SetValue(names::kUploadedFileName, uploaded + path);
    // The name is taken with an exclusive create, so an existing file, or
    // one another request creates meanwhile, is never replaced.
    EnsureDirectory(DirectoryOf(path));
    if (!CreateNewFile(path))
      Refuse(request.get(), u"ERR_UPLOADED_FILE_ALREADY_EXISTS", kLog + u" - FileName[" + path + u"]");
    try {
      request->SaveFile(i, path);
    } catch (...) {
      win::DeleteFile(path);
      throw;
    }
    TraceInfoLine(request.get(), WideString(names::kUploadFile) + u" - File uploaded [" + path + u"]");
  }
  e->Handled = true;
}

// ---- upload progress ---------------------------------------------------------------------------

void UploadBegins(const WideString& RequestID) {
  if (!XMLApplication || !IsUploadID(RequestID)) return;
  std::lock_guard<std::mutex> hold(UploadLock());
  UploadFigures()[RequestID] = TUploadFigures();
  TrimUploadFigures();
  // An id already registered keeps the page that may be attached.
  if (XMLApplication->FindUpload(RequestID)) return;
  XMLApplication->UploadRegister(RequestID, nullptr);
}

void UploadReceived(const WideString& RequestID, int64_t Received, int64_t Total, bool Finished) {
  if (!XMLApplication || !IsUploadID(RequestID)) return;
  std::lock_guard<std::mutex> hold(UploadLock());
  auto found = UploadFigures().find(RequestID);
  if (found == UploadFigures().end()) return;
  found->second.Received = Received;
  found->second.Total = Total;
  found->second.Finished = found->second.Finished || Finished;
  if (auto* progress = dynamic_cast<TUtilsUploadProgress*>(XMLApplication->FindUpload(RequestID)))
    progress->Event.SetEvent();
}

bool TXMLUtilsWM::WaitForUploadProgress(const WideString& RequestID, IXMLInstruction* Progress) {
  static const WideString kLog = u"TXMLUtilsWM.Tavrik_UploadProgressBeforeXMLGram";
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLContext> context = request->GetContext();
  if (!XMLApplication) return false;
  auto progress = std::make_unique<TUtilsUploadProgress>(RequestID);
  progress->Request = request;
  // Detached before it is freed, under the lock the uploading side holds.
  struct TDetach {
    const WideString& ID;
    TUtilsUploadProgress* Object;
    bool Attached = false;
    ~TDetach() {
      if (!Attached) return;
      std::lock_guard<std::mutex> hold(UploadLock());
      if (XMLApplication->FindUpload(ID) == Object) XMLApplication->UploadRegister(ID, nullptr);
    }
  } detach{RequestID, progress.get()};

  const int64_t wait = Settings().UploadWaitMs;
  for (int64_t i = 0, tries = wait / 100; i < tries; ++i) {
    {
      std::lock_guard<std::mutex> hold(UploadLock());
      detach.Attached = XMLApplication->UploadRegister(RequestID, progress.get());
    }
    if (detach.Attached) break;
    if (request->IsKilled()) Refuse(request.get(), u"REQUEST_KILLED", kLog);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!detach.Attached) {
    context->SetValue(u"ContentLength", u"1");
    context->SetValue(u"ContentLengthKB", u"1");
    context->SetValue(u"BytesSentKB", u"1");
    context->SetValue(names::kProgressCurrent, u"0");
    return false;
  }

  // The page follows the upload for a bounded time: an upload whose end
  // never comes does not hold this request and its collection for ever.
  const int64_t limit = Settings().UploadProgressTimeoutMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  int64_t shownKB = -1;
  // The first look needs no wake: the upload may be well under way, or over.
  for (bool first = true;; first = false) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      TraceInfoLine(request.get(),
                    WideString(names::kUploadProgress) + u" - time limit reached for [" + RequestID + u"]");
      break;
    }
    if (!first) {
      const TWaitResult result = progress->Event.WaitFor(uint32_t(std::min<int64_t>(1000, left.count())));
      if (request->IsKilled()) Refuse(request.get(), u"REQUEST_KILLED", kLog);
      if (result == TWaitResult::wrAbandoned || result == TWaitResult::wrError)
        Refuse(request.get(), u"XMLUploadProgress.FinishEvent.WaitFor", kLog);
    }
    TUploadFigures figures;
    {
      std::lock_guard<std::mutex> hold(UploadLock());
      auto found = UploadFigures().find(RequestID);
      if (found != UploadFigures().end()) figures = found->second;
    }
    int64_t received = figures.Received, total = figures.Total;
    const bool finished = figures.Finished;
    if (total < received) total = received;
    const int64_t totalKB = std::max<int64_t>(1, (total + 1023) / 1024);
    const int64_t sentKB = finished ? totalKB : std::min(totalKB, received / 1024);
    if (sentKB != shownKB && Progress && (received > 0 || finished)) {
      shownKB = sentKB;
      context->SetValue(u"ContentLength", IntToStrW(total));
      context->SetValue(u"ContentLengthKB", IntToStrW(totalKB));
      context->SetValue(u"BytesSentKB", IntToStrW(sentKB));
      // The step adds one: the bar then stands at the kilobytes received.
      context->SetValue(names::kProgressCurrent, IntToStrW(std::max<int64_t>(0, sentKB - 1)));
      Progress->Process(context.get(), nullptr, nullptr);
    }
    if (finished) break;
  }
  return true;
}

void TXMLUtilsWM::Tavrik_UploadProgressBeforeXMLGram(TObject*, IXMLGram* XMLGram, IXMLCursor*, IXMLCursor*,
                                                     bool& Skip) {
  static const WideString kLog = u"TXMLUtilsWM.Tavrik_UploadProgressBeforeXMLGram";
  TComPtr<IXMLRequest> request = GetXMLRequest();
  const WideString id = request->GetContext()->GetValue(names::kRequestID);
  if (id.empty()) Refuse(request.get(), u"Blank Tavrik_RequestID", kLog);
  TComPtr<IXMLInstruction> progress = XMLGram ? XMLGram->FindInstruction(u"ProgressUpload") : nullptr;
  if (!progress) Refuse(request.get(), u"Cannot find XMLInstruction Progress named Progress", kLog);
  WaitForUploadProgress(id, progress.get());
  Skip = true;
}

// ---- user agent and session ----------------------------------------------------------------------

void TXMLUtilsWM::Tavrik_GetUserAgentBeforeXMLService(IXMLService*, TBeforeXMLServiceEventArgs* e) {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  const WideString agent = request->GetContext()->GetValue(names::kUserAgent);
  TraceInfoLine(request.get(), u"UserAgent: " + agent);
  // Plain text: the client's own header must never be read as a page.
  request->SetContentType(u"text/plain");
  request->SetContent(agent);
  request->SendResponse();
  e->Handled = true;
}

void TXMLUtilsWM::Tavrik_ResetSessionBeforeXMLGram(IXMLGram*, TBeforeXMLGramEventArgs*) {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (TComPtr<IXMLCursor> session = request->GetSessionDoc()) session->LoadXML(u"<Tavrik_RequestSession/>");
}

// ---- recorded sessions ---------------------------------------------------------------------------

void TXMLUtilsWM::Tavrik_StartReplaySessionBeforeXMLService(IXMLService*, TBeforeXMLServiceEventArgs* e) {
  static const WideString kLog = u"TXMLUtilsWM.Tavrik_StartRecordHTTPSessionBeforeXMLService";
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!Settings().AllowReplaySession)
    Refuse(request.get(), u"ERR_CANNNOT_RECORD_REPLAY_SESSION_WITHOUT_Tavrik_DEBUG", kLog);
  TComPtr<IXMLContext> context = request->GetContext();
  const WideString sessions = SessionsFolder();
  if (DataFolder().empty()) Refuse(request.get(), u"ERR_RELATIVE_PATH_NOT_ALLOWED", kLog);
  const WideString name = context->GetValue(names::kReplaySessionName);
  WideString id;
  if (!name.empty()) {
    const WideString folder = PathCombine(sessions, name);
    if (!IsPlainName(name) || !win::InsideFolder(folder, sessions))
      Refuse(request.get(), u"ERR_RELATIVE_PATH_NOT_ALLOWED", kLog);
    EnsureDirectory(sessions);
    if (win::DirectoryExists(folder)) DeleteTree(folder, true);
    EnsureDirectory(folder);
    id = name;
  } else {
    EnsureDirectory(sessions);
    for (int n = 1;; ++n) {
      id = IntToStrW(n);
      if (!win::DirectoryExists(PathCombine(sessions, id))) break;
    }
    EnsureDirectory(PathCombine(sessions, id));
  }
  if (XMLApplication) XMLApplication->LinkReplaySession(RecordingOwner(context.get()), id);
  context->SetValue(names::kReplaySessionID, id);
  request->SetPersistentCookie(names::kReplaySessionID, id);
  e->Handled = true;
}

void TXMLUtilsWM::Tavrik_StopReplaySessionBeforeXMLService(IXMLService*, TBeforeXMLServiceEventArgs* e) {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!Settings().AllowReplaySession)
    Refuse(request.get(), u"ERR_CANNNOT_RECORD_REPLAY_SESSION_WITHOUT_Tavrik_DEBUG",
           u"TXMLUtilsWM.Tavrik_StopRecordHTTPSessionBeforeXMLService");
  TComPtr<IXMLContext> context = request->GetContext();
  if (XMLApplication) XMLApplication->LinkReplaySession(RecordingOwner(context.get()), WideString());
  context->SetValue(names::kReplaySessionID, WideString());
  request->SetPersistentCookie(names::kReplaySessionID, WideString());
  e->Handled = true;
}

void TXMLUtilsWM::Tavrik_ReplaySessionBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs* e) {
  static const WideString kLog = u"TXMLUtilsWM.Tavrik_ReplaySessionBeforeXMLGram";
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLContext> context = request->GetContext();
  if (!Settings().AllowReplaySession)
    Refuse(request.get(), u"ERR_CANNNOT_REPLAY_REPLAY_SESSION_WITHOUT_Tavrik_DEBUG",
           u"TXMLUtilsWM.Tavrik_ReplayHTTPSessionBeforeXMLGram");
  // A replay runs other people's recorded requests: a supervisor's action.
  if (!ServerSideSupervisor(context.get())) Refuse(request.get(), names::kACCESS_DENIED, kLog);
  if (!context->GetValue(names::kReplaySessionID).empty())
    Refuse(request.get(), u"ERR_MUST_STOP_REPLAY_SESSION_BEFORE_REPLAYING", kLog);
  const WideString sessions = SessionsFolder();
  WideString folder = context->GetValue(u"ReplaySessionPath");
  if (folder.empty()) {
    const WideString id = context->GetValue(u"ReplaySessionID");
    folder = IsPlainName(id) ? PathCombine(sessions, id) : WideString();
  }
  const WideString log = PathCombine(folder, u"Session.log");
  if (DataFolder().empty() || folder.empty() || !win::InsideFolder(folder, sessions) ||
      !win::InsideFolder(log, folder) || !win::FileExists(log))
    Refuse(request.get(), u"ERR_NO_REPLAY_SESSION", kLog);
  TComPtr<IXMLInstruction> progress = Sender ? Sender->FindInstruction(u"ProgressReplay") : nullptr;
  const auto lines = ReadSessionLog(log);
  context->SetValue(u"HTTPSessionRequestCount", IntToStrW(int64_t(lines.size())));
  for (const auto& [action, file] : lines) {
    context->SetValue(u"HTTPSessionAction", action);
    const WideString path = PathCombine(folder, file);
    if (file.empty() || LeavesFolder(file) || !win::InsideFolder(path, folder) || path == folder) continue;
    ReplayRequest(action, path);
    if (progress) progress->Process(context.get(), nullptr, nullptr);
  }
  e->Skip = true;
}

void TXMLUtilsWM::ReplayRequest(const WideString& Action, const WideString& FileName) {
  if (!XMLApplication) throw Exception(u"TXMLUtilsWM.ReplayRequest - no application");
  TComPtr<TXMLRequest> replayed = MakeCom<TXMLRequest>(nullptr, nullptr);
  IXMLRequest2* request = static_cast<IXMLRequest2*>(replayed.get());
  request->LoadFromFile(FileName);
  TComPtr<IXMLContext> context = request->GetContext();
  context->SetValue(names::kReplaySessionID, WideString());
  // A failure stays the replayed request's: it is read from it afterwards.
  context->SetValue(names::kRaiseException, u"1");
  XMLApplication->DispatchLocalRequest(request, Action);
  TWideStrings* log = request->GetLogErrors();
  const WideString code = request->GetErrorCode();
  if (!code.empty() || (log && log->GetCount() > 0)) {
    TComPtr<IXMLRequest> own = GetXMLRequest();
    const WideString text = u"TXMLUtilsWM.ReplayRequest - Action[" + Action + u"] FileName[" + FileName + u"]" +
                            (log && log->GetCount() > 0 ? u" - " + log->Get(0) : WideString());
    Refuse(own.get(), code.empty() ? WideString(u"ERR_REPLAYED_REQUEST_FAILED") : code, text);
  }
}

void RecordSessionRequest(IXMLRequest2* Request, const WideString& Action) {
  try {
    if (!Request || !Settings().AllowReplaySession || IsRecordingAction(Action)) return;
    TComPtr<IXMLContext> context = Request->GetContext();
    const WideString id = context->GetValue(names::kReplaySessionID);
    if (id.empty() || DataFolder().empty() || !XMLApplication) return;
    // The cookie only names the recording; it takes the request when the
    // request's own session started it.
    if (XMLApplication->ReplaySessionOf(RecordingOwner(context.get())) != id) return;
    const WideString sessions = SessionsFolder();
    const WideString folder = PathCombine(sessions, id);
    // And only into a folder of the sessions folder that still exists.
    if (!IsPlainName(id) || !win::InsideFolder(folder, sessions) || !win::DirectoryExists(folder)) return;
    std::lock_guard<std::mutex> hold(RecordLock());
    const WideString log = PathCombine(folder, u"Session.log");
    const size_t count = win::FileExists(log) ? ReadSessionLog(log).size() : 0;
    const WideString file = IntToStrW(int64_t(count + 1)) + u".xml";
    // With its secrets masked, as an error report shows a request: a
    // recording is for replaying a path through the pages, not logins.
    TComPtr<TXMLCursor> recorded = MakeCom<TXMLCursor>();
    Request->InternalSaveToXML(recorded.get());
    SavePrivateXMLToFile(recorded->GetXML(), PathCombine(folder, file));
    WriteUnicodeStringToFile(Action + u"=" + file + u"\r\n", log, false, true);
    // The service pipeline adds the context and output of the request beside it.
    context->SetValue(names::kReplaySessionFileName, file);
  } catch (const Exception& e) {
    if (LogLevelError)
      TraceError(LogSettings, Request ? static_cast<const ITraceRequest*>(Request->GetSelf()) : nullptr, kSource,
                 u"RecordSessionRequest - " + e.Message());
  }
}

// ---- re-initialisation ------------------------------------------------------------------------

void TXMLUtilsWM::Tavrik_SetNeedToInitializeBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLContext> context = request->GetContext();
  if (!Settings().Design && !ServerSideSupervisor(context.get()))
    Refuse(request.get(), names::kACCESS_DENIED, u"TdmdXMLAdm.Tavrik_SetNeedToInitializeBeforeXMLGram");
  if (!XMLApplication) return;
  const WideString moduleName = context->GetValue(u"XMLModule");
  // Every pool that holds the module reads its files again, not only the
  // first. The module flags are set first, so that the asynchronous queue
  // waits for that reading too.
  if (!moduleName.empty()) {
    for (int32_t p = 0, pools = XMLApplication->GetPoolCount(); p < pools; ++p) {
      TXMLCollectionPool* pool = XMLApplication->GetPool(p);
      TLock lock(pool->Lock);
      for (TXMLCollection* collection : pool->Collections) {
        TXMLModule* module = collection->FindModule(moduleName);
        if (!module) continue;
        module->ServicesFileAge = 0;
        module->QueriesFileAge = 0;
        collection->SetNeedToInitializeModules(true);
      }
    }
  }
  XMLApplication->SetNeedToInitialize(true);
  if (moduleName.empty()) return;
  if (context->GetValue(names::kNextAction) == u"NONE") context->SetValue(u"NextAction", WideString());
}
