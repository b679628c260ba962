// Authentication, authorization and the security, bypass and profiles
// files (see XMLAppSecurity.h).
#include "app_server/XMLAppSecurity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <typeinfo>

#include "app_server/XMLAppText.h"
#include "app_server/XMLCollectionEvents.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLPasswords.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"

namespace {

// Decides who sends a request and whether it may run an action, from files that are read on demand
// and again when their age changes. CheckAuthentication removes security values a client sent,
// asks IsByPass, and otherwise lets Authenticate and CheckUser write the user's ID, group flags
// and authenticated mark into the request's context. CheckAuthorization relies on those values, so
// it must run afterwards; it reads them through ServerValue, which drops what a client supplied.
// Parsed files are shared between threads and replaced under locks, while the group and bypass
// lists are read through published views.
constexpr std::u16string_view kSource = u"TXMLApplication";
constexpr std::u16string_view kCheckAuthentication = u"TXMLApplication.CheckAuthentication";
constexpr std::u16string_view kCheckAuthorization = u"TXMLApplication.CheckAuthorization";
constexpr std::u16string_view kAuthenticationRequired = names::kAUTHENTICATION_REQUIRED;

// The names the checks read and write at every request, made once.
struct TSecurityNames {
  TContextKey Authenticated = TContextKey::Known(names::kAuthenticated), ByPass = TContextKey::Known(names::kByPass),
              ByPassAction = TContextKey::Known(names::kByPassAction), Internal = TContextKey::Known(names::kInternal),
              Action = TContextKey::Known(u"ACTION"), RemoteAddr = TContextKey::Known(u"Request.RemoteAddr"),
              RemoteHost = TContextKey::Known(u"Request.RemoteHost"), UserID = TContextKey::Known(names::kUserID),
              UserName = TContextKey::Known(names::kUserName), Session = TContextKey::Known(names::kSession),
              SecurityLevel = TContextKey::Known(names::kSecurityLevel), Password{names::kPassword};
};

// The names are built at the first call; the language makes that happen once even when several
// threads arrive together, and the reference stays valid for later requests.
const TSecurityNames& SecurityNames() {
  static const TSecurityNames names;
  return names;
}

// The request's context when it is one of ours: told by its exact type, as
// a cast across the interfaces costs more than the lookup it serves.
TXMLContext* ContextObjectOf(IXMLContext* context) {
  if (!context) return nullptr;
  // The cast to void* gives the address of the complete object, which the typeid test has just
  // shown to be a TXMLContext, so the static_cast fits. An interface pointer may point inside the
  // object and could not be reinterpreted this way.
  if (typeid(*context) == typeid(TXMLContext)) return static_cast<TXMLContext*>(dynamic_cast<void*>(context));
  // A class derived from TXMLContext fails the exact test and is found here. Another
  // implementation gives null, and the callers then go through the interface by name.
  return dynamic_cast<TXMLContext*>(context);
}

// The request context's own item (never the profile's or the global
// parameters' value of the name) and its client mark.
WideString OwnValue(IXMLContext* context, const TContextKey& key, bool& clientSupplied) {
  // Cleared first, so the caller reads a defined mark even when there is no context.
  clientSupplied = false;
  if (!context) return WideString();
  if (auto* own = ContextObjectOf(context)) return own->Own().Get(key, clientSupplied);
  return gram::ContextValueAndMark(context, WideString(key.Name()), clientSupplied);
}

WideString OwnValue(IXMLContext* context, const TContextKey& key) {
  bool clientSupplied = false;
  return OwnValue(context, key, clientSupplied);
}

// The own item's value unless a client supplied it.
WideString ServerValue(IXMLContext* context, const TContextKey& key) {
  bool clientSupplied = false;
  WideString value = OwnValue(context, key, clientSupplied);
  // A client's value reads like a missing one. If a client sends "1" as the authenticated mark,
  // this returns an empty text and a test against "1" fails, so callers need no separate look at
  // the mark.
  return clientSupplied ? WideString() : value;
}

void SetOwnValue(IXMLContext* context, const TContextKey& key, const WideString& value) {
  // The context must not be null here, unlike in the readers above: the second branch calls it
  // without a test.
  if (auto* own = ContextObjectOf(context)) own->Set(key, value);
  else context->SetValue(WideString(key.Name()), value);
}

void Warn(IXMLRequest2* request, const WideString& text) {
  gram::TraceAt(2, request, kSource, [&] { return text; });
}

// "127.0.0.1" and the rest of 127/8, "::1", "localhost".
bool IsLoopbackName(const WideString& name) {
  const WideString upper = UpperW(TrimW(name));
  if (upper == u"LOCALHOST" || upper == u"::1" || upper == u"[::1]") return true;
  std::u16string_view v = upper;
  if (v.substr(0, 7) == u"::FFFF:") v.remove_prefix(7);
  return v.substr(0, 4) == u"127.";
}

// The "host[:port]" of an origin or URL ("scheme://host:port/..."), in
// lower case and without the scheme's default port; empty when Url has no
// host.
WideString OriginHost(const WideString& url) {
  const size_t scheme = url.find(u"://");
  if (scheme == WideString::npos) return WideString();
  const WideString name = LowerW(url.substr(0, scheme));
  WideString host = url.substr(scheme + 3);
  // Cut before the search for "@", since a path or query may hold that character too and would
  // otherwise be taken for the host.
  host = host.substr(0, host.find_first_of(u"/?#"));
  if (const size_t at = host.rfind(u'@'); at != WideString::npos) host = host.substr(at + 1);
  host = LowerW(host);
  // A scheme other than https gets the http default.
  const WideString port = name == u"https" ? u":443" : u":80";
  if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0)
    host.resize(host.size() - port.size());
  return host;
}

// Whether a browser sent the request from a page of another site than the
// request's own host: its Origin, else its Sec-Fetch-Site, else the origin
// of its Referer tells. A request that tells nothing (a program's, or one
// made inside the server) is not.
bool IsCrossSiteRequest(IXMLContext* context) {
  const WideString host = LowerW(TrimW(OwnValue(context, TContextKey(u"Request.Host"))));
  const WideString own =
      OriginHost((OwnValue(context, TContextKey(names::kHTTPS)) == u"1" ? u"https://" : u"http://") + host);
  // Without a host of its own the request has nothing to compare with, and an origin that is
  // present then counts as foreign. The scheme itself is not compared, only host and port.
  auto foreign = [&](const WideString& url) { return own.empty() || OriginHost(url) != own; };
  const WideString origin = TrimW(OwnValue(context, TContextKey(u"Request.Origin")));
  if (!origin.empty()) return foreign(origin);  // "null" too: an opaque origin
  const WideString fetchSite = LowerW(TrimW(OwnValue(context, TContextKey(u"Request.SecFetchSite"))));
  // "none" stands for a request the user started, such as a typed address. Other values count as
  // foreign, "same-site" among them, so a page on a sister host is treated as another site.
  if (!fetchSite.empty()) return fetchSite != u"same-origin" && fetchSite != u"none";
  const WideString referer = TrimW(OwnValue(context, TContextKey(u"Request.Referer")));
  if (!referer.empty()) return foreign(referer);
  return false;
}

// Letters, digits and "_", "-", ".", "{", "}" (the identifiers the
// generator and GUIDs give), not empty.
bool IsPlainToken(const WideString& text) {
  // The limit of 64 characters and the narrow alphabet matter because the guest ID taken from a
  // cookie passes through here before it is kept.
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u'-' ||
           c == u'.' || c == u'{' || c == u'}';
  });
}

// A user id that can name a file in the profile folder.
bool IsPlainName(const WideString& name) {
  // The name becomes one part of a path, so the two folder names and an empty one are refused
  // here, and separators, the drive colon and control characters below.
  if (name.empty() || name == u"." || name == u"..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char16_t c) { return c < 0x20 || c == u'\\' || c == u'/' || c == u':'; });
}

bool ParseDayNumber(const WideString& text, double& value) {
  // The server's own number format is tried first, then one with a decimal point, so "45000.5" is
  // read even where the decimal separator is a comma. False means neither format fits.
  if (TryStrToFloatW(TrimW(text), value)) return true;
  TFormatSettings invariant = FormatSettings();
  invariant.DecimalSeparator = u'.';
  invariant.ThousandSeparator = u',';
  return TryStrToFloatW(TrimW(text), value, invariant);
}

// What CheckUser reads of one user entry, copied under the lock.
struct TUserEntry {
  WideString ID, FullName, Messenger, Password, Enabled, Session, SessionExpiration;
  std::vector<WideString> Groups;
};

// The Users/User entry whose Name_ is Key.
bool FindUser(IXMLCursor* document, const WideString& key, TUserEntry& entry) {
  if (!document) return false;
  for (TComPtr<IXMLCursor> user = document->Select(u"Users/User"); !user->GetEOF(); user->Next()) {
    if (user->GetValue(u"Name_") != key) continue;
    entry.ID = user->GetValue(u"ID");
    entry.FullName = user->GetValue(u"FullName");
    entry.Messenger = user->GetValue(u"Messenger");
    entry.Password = user->GetValue(u"Password");
    // Enabled and SessionExpiration are trimmed because CheckUser compares the one with "0" and
    // tests the other for being empty; the password stays exactly as stored.
    entry.Enabled = TrimW(user->GetValue(u"Enabled"));
    entry.Session = user->GetValue(u"Session");
    entry.SessionExpiration = TrimW(user->GetValue(u"SessionExpiration"));
    for (TComPtr<IXMLCursor> group = user->Select(u"Groups/Group"); !group->GetEOF(); group->Next())
      entry.Groups.push_back(group->GetValue(u"."));
    return true;
  }
  return false;
}

// A new guest or anonymous identifier: the generator GENERAL, else a GUID.
WideString NewGeneralID() {
  WideString id;
  // There may be no generator, or it may give an empty ID; both cases end in the GUID below, so
  // the result does not depend on it being set up.
  if (TComPtr<TTavrikGenerator> generator = GetTavrikGenerator()) id = generator->GetNewID(u"GENERAL");
  return id.empty() ? NewGUIDText() : id;
}

WideString WithBackslash(const WideString& folder) {
  // Either kind of slash at the end counts as a separator. An empty folder becomes a lone
  // backslash, so FileSetting tests RootDir for being empty before it calls this.
  if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) return folder;
  return folder + u"\\";
}

// A new document of the cursor's current element, for one request (the
// cached one stays as loaded).
TComPtr<IXMLCursor> CopyOfDocument(IXMLCursor* document) {
  TComPtr<IXMLCursor> copy(new TXMLCursor());
  // The result is never null: without a document, or with one that serializes to blank text, the
  // caller gets an empty cursor it can use at once.
  if (!document) return copy;
  const WideString xml = document->GetNodeXML();
  if (!TrimW(xml).empty()) copy->LoadXML(xml);
  return copy;
}

// The event host of the OnByPass chain: its debug-file lines around the
// scripts and hooks, and no hooks once a script let the request through.
class TByPassChainHost : public IEventChainHost {
 public:
  TByPassChainHost(IEventChainHost& inner, IXMLContext* context) : FInner(inner), FContext(context) {}
  IXMLRequest2* GetRequest() override { return FInner.GetRequest(); }
  void RunScript(const TScriptEvent& Event, const std::vector<Variant>& Args) override {
    TraceToFile(WideString(), [&] { return u"dans isBypass - avant ScriptInvike : " + Flag(); });
    FInner.RunScript(Event, Args);
    TraceToFile(WideString(), [&] { return u"dans isBypass - après ScriptInvike : " + Flag(); });
    // The flag only ever goes from false to true, so a later script of the chain that resets the
    // context value does not bring the hooks back.
    if (Flag() == u"1") FScriptByPassed = true;
  }
  void RunHooks(const WideString& Signature, IXMLCursor* Input, IXMLCursor* Output) override {
    if (FScriptByPassed) {
      // The flag is written again because it is the context value that carries the answer of
      // scripts and hooks; the skipped hooks must not leave it at anything but "1".
      if (FContext) FContext->SetValue(names::kByPass, u"1");
      return;
    }
    TraceToFile(WideString(), [&] { return u"dans isBypass - avant ExecuteHooks : " + Flag(); });
    FInner.RunHooks(Signature, Input, Output);
    TraceToFile(WideString(), [&] { return u"dans isBypass - après ExecuteHooks : " + Flag(); });
  }

 private:
  WideString Flag() const { return FContext ? FContext->GetValue(names::kByPass) : WideString(); }
  IEventChainHost& FInner;
  IXMLContext* FContext;
  bool FScriptByPassed = false;
};

// The addresses a bypass entry may match: the connection's address; for a
// request built inside the server also its host name. Loopback names count
// only for those.
std::vector<WideString> RequestAddresses(IXMLRequest2* request) {
  TComPtr<IXMLContext> context = request->GetContext();
  const bool internal = IsInternalRequest(request);
  std::vector<WideString> names;
  auto add = [&](const WideString& name) {
    if (name.empty() || (!internal && IsLoopbackName(name))) return;
    names.push_back(name);
  };
  // The address comes first, and both items are read as server values, so a client cannot name its
  // own address. IsByPass uses the position in this list to choose its trace text.
  add(ServerValue(context.get(), SecurityNames().RemoteAddr));
  // A host name counts only for a request built inside the server. For one from outside the list
  // holds at most the connection's address, and none at all when that is a loopback name.
  if (internal) add(ServerValue(context.get(), SecurityNames().RemoteHost));
  return names;
}

// Whether a file must be read (again): never read, or, while CheckFileAge
// is on, its age changed. Age receives the age it has now.
bool MustRead(const WideString& file, bool loaded, int64_t storedAge, int64_t* age = nullptr) {
  // Age stays untouched on this return. Callers use it only after a true result, where it has been
  // filled in.
  if (loaded && !CheckFileAge) return false;
  const int64_t now = GetCheckedFileAge(file);
  // The age is taken before the file is read and stored after. A write that comes during the read
  // then gives a different age at the next check and the file is read again.
  if (age) *age = now;
  return !loaded || now != storedAge;
}

// Adds Value to List unless it holds it already (empty values are ignored).
void AddToList(std::vector<WideString>& list, const WideString& value) {
  const WideString item = TrimW(value);
  if (item.empty() || std::find(list.begin(), list.end(), item) != list.end()) return;
  list.push_back(item);
}

}  // namespace

WideString ServerContextValue(IXMLContext* Context, const WideString& Name) {
  return ServerValue(Context, TContextKey(Name));
}

void AnswerLoginThrottled(IXMLRequest2* Request, TLoginThrottle::TClock::duration Wait) {
  // Rounded up, so that a client that waits as told does not come back too early: 1.2 seconds
  // become 2. The minimum of 1 keeps a wait of zero from being announced as an immediate retry.
  const auto seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(Wait).count());
  Request->SetStatusCode(429);
  Request->SetCustomHeader(u"Retry-After", IntToStrW(seconds));
}

void MarkInternalRequest(IXMLContext* Context, bool Internal) {
  // Both answers are written, so an item that was there before is replaced and not left standing
  // when the request is not internal.
  if (Context) SetOwnValue(Context, SecurityNames().Internal, Internal ? u"1" : u"0");
}

bool IsInternalRequest(IXMLRequest2* Request) {
  // Only a mark set by the server counts. Being internal widens the bypass addresses and skips the
  // cross-site test, so a client's own "1" must read as no.
  return Request && ServerValue(Request->GetContext().get(), SecurityNames().Internal) == u"1";
}

// ---- construction and start-up ----------------------------------------------------------------

TXMLApplicationSecurity::TXMLApplicationSecurity() : DefaultProfile(MakeCom<TXMLHashMap>().get()) {
  // An empty document, like the empty map above, stands for "no defaults": LoadProfile can attach
  // both even when CheckProfilesFile returned without reading anything.
  DefaultProfileDoc = TComPtr<IXMLCursor>(new TXMLCursor());
}

TXMLApplicationSecurity::~TXMLApplicationSecurity() = default;

WideString TXMLApplicationSecurity::FileSetting(const WideString& Param) {
  // Without init parameters the setting is simply empty, and an empty file name switches the
  // feature that uses it off.
  WideString name = TrimW(InitParams ? InitParams->GetValue(Param) : WideString());
  if (name.empty()) return name;
  const bool absolute = name[0] == u'\\' || name[0] == u'/' || (name.size() > 1 && name[1] == u':');
  return absolute || RootDir.empty() ? name : WithBackslash(RootDir) + name;
}

void TXMLApplicationSecurity::StartSecurity() {
  // EnsureStarted calls this while it holds the same lock, so the lock must allow its owner to
  // enter again.
  TLock lock(FStartLock);
  // A path that is already set is kept, here and in the next three lines, so the application can
  // give its own before start-up.
  if (SecurityFile.empty()) SecurityFile = FileSetting(names::kSecurityFile);
  if (ByPassFile.empty()) ByPassFile = FileSetting(names::kByPassFile);
  if (ProfilesFile.empty()) ProfilesFile = FileSetting(names::kProfilesFile);
  if (ProfileDefaultsFile.empty()) ProfileDefaultsFile = FileSetting(names::kProfileDefaultsFile);
  ConfigureLoginThrottle();
  if (const WideString source = TrimW(InitParams ? InitParams->GetValue(names::kSessionDataSource) : WideString());
      !source.empty() && !SharedStore) {
    SharedStore = std::make_shared<TSharedSecurityStore>(SecurityDataSources(), source);
    // The throttle and the session check use the same store object. It is made once; a second
    // start keeps the first.
    LoginThrottle.Shared = SharedStore;
  }
  if (SecurityFile.empty())
    TraceWarning(LogSettings, nullptr, kSource,
                 u"TXMLApplication.StartSecurity - no security file (Tavrik_SecurityFile): "
                 u"every request is allowed without authentication");
  // Set last, because EnsureStarted tests it without the lock: a thread that sees it true goes
  // straight on to the paths, the throttle and the store.
  FStarted = true;
}

void TXMLApplicationSecurity::ConfigureLoginThrottle() {
  // Those given replace the throttle's own; the settings table bounds them
  // (and gives a bad value its fallback).
  const TServerSettings& settings = ServerSettings();
  if (settings.LoginFreeFailures) LoginThrottle.FreeFailures = size_t(*settings.LoginFreeFailures);
  if (settings.LoginFirstDelaySeconds)
    LoginThrottle.FirstDelay = std::chrono::seconds(*settings.LoginFirstDelaySeconds);
  if (settings.LoginMaxDelaySeconds) LoginThrottle.MaxDelay = std::chrono::seconds(*settings.LoginMaxDelaySeconds);
  // Applied after both settings, as either may be missing. With a first delay of 30 seconds and a
  // maximum of 10, the maximum becomes 30, so the longest wait is never shorter than the first.
  LoginThrottle.MaxDelay = std::max(LoginThrottle.MaxDelay, LoginThrottle.FirstDelay);
}

void TXMLApplicationSecurity::EnsureStarted() {
  if (FStarted) return;
  TLock lock(FStartLock);
  // Tested again under the lock, since another thread may have finished the start while this one
  // waited.
  if (!FStarted) StartSecurity();
}

// ---- the security file ------------------------------------------------------------------------

void TXMLApplicationSecurity::CheckSecurityFile() {
  // Called at several points of one request; when nothing has changed it ends here without taking
  // the lock. With no security file configured it never loads anything, and GroupsView keeps its
  // initial state.
  if (SecurityFile.empty() || !MustRead(SecurityFile, FSecurityLoaded, SecurityAge)) return;
  TLock lock(SecurityLock);
  int64_t age = 0;
  if (!MustRead(SecurityFile, FSecurityLoaded, SecurityAge, &age)) return;  // another thread read it meanwhile
  // Loaded into a new cursor and not into SecurityDoc, so the document in use is not touched while
  // the new one is being parsed.
  TComPtr<IXMLCursor> document(new TXMLCursor());
  try {
    document->Load(SecurityFile);
  } catch (...) {
    // Every user is unknown until the file can be read; the age is not kept,
    // so the next check reads it again.
    SecurityDoc = TComPtr<IXMLCursor>(new TXMLCursor());
    SecurityGroups.clear();
    // Marked as loaded although the groups are empty: CheckAuthorization takes a view that is not
    // loaded for a server without a security file and allows nearly everything. An unreadable file
    // must not have that effect, so services with a security list go on asking for an
    // authenticated user.
    GroupsView.Write(TSecurityGroupsView{true, {}});
    FSecurityLoaded = false;
    if (age != FSecurityFailedAge)  // once for each version of the file
      TraceError(LogSettings, nullptr, kSource, u"CheckSecurityFile - " + CurrentExceptionMessage());
    FSecurityFailedAge = age;
    return;
  }
  AdoptSecurityDocument(document, age);
}

// SecurityLock must be held by the caller, as both callers do. The groups are collected before any
// field changes, so a failure while reading them leaves the previous document, groups and age
// together.
void TXMLApplicationSecurity::AdoptSecurityDocument(const TComPtr<IXMLCursor>& Document, int64_t Age) {
  std::vector<TSecurityGroup> groups;
  for (TComPtr<IXMLCursor> group = Document->Select(u"Groups/Group"); !group->GetEOF(); group->Next()) {
    // The flag is the name of the context item that says "1" for a member. FieldName gives it, and
    // Name stands in when FieldName is empty; if both are empty the group stays in the list but
    // the checks skip it.
    WideString flag = group->GetValue(u"FieldName");
    if (flag.empty()) flag = group->GetValue(u"Name");
    groups.push_back({group->GetValue(u"ID"), flag});
  }
  SecurityDoc = Document;
  SecurityGroups = std::move(groups);
  // The view is a second copy for the readers that do not take SecurityLock, such as
  // GetSecurityGroupNames and CheckXMLServiceSecurity. It must be written whenever SecurityGroups
  // changes.
  GroupsView.Write(TSecurityGroupsView{true, SecurityGroups});
  SecurityAge = Age;
  FSecurityLoaded = true;
}

void TXMLApplicationSecurity::WriteSecurityDocument(IXMLCursor* Document) {
  // The content goes to a temporary name that then takes the file's place, so a save that fails
  // halfway does not leave a truncated security file.
  gram::WriteFileReplacing(SecurityFile, [&](const WideString& temporary) {
    // Sessions and password digests: readable by the server's user only.
    const std::string path = win::MapPath(temporary);
    // The file is created empty with its narrow mode before Save is called, because Save has no
    // parameter for the mode. The descriptor serves only for that and is closed at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw EInOutError(u"Cannot create file " + temporary);
    ::close(fd);
    Document->Save(temporary);
  });
}

// Must run while an exception is being handled, since CurrentExceptionMessage supplies the cause
// for the log. It does not return normally: with a request RaiseError reports the failure, and the
// throw at the end covers the case without one.
void TXMLApplicationSecurity::FailSecurityFileSave(IXMLRequest2* Request, const WideString& Operation) {
  // The cause, with the file, goes to the log; the request fails as one the
  // server cannot serve now, naming no file.
  TraceError(LogSettings, Request ? Request->GetSelf() : nullptr, kSource,
             Operation + u" - " + CurrentExceptionMessage());
  const WideString text = u"TXMLApplication." + Operation + u" - the security file cannot be saved now";
  if (Request) Request->RaiseError(WideString(kServiceUnavailableCode), text);
  throw Exception(text);
}

// Change returns true when it altered the document and wants it saved. It gets null when the file
// is missing or empty, so it must test for that, and it runs with SecurityLock and the lock file
// held, so it should be short. SecurityLock orders the threads of this process, the lock file the
// processes.
void TXMLApplicationSecurity::ChangeSecurityFile(const std::function<bool(IXMLCursor*)>& Change,
                                                 IXMLRequest2* Request) {
  TLock lock(SecurityLock);
  if (SecurityFile.empty()) {
    // Without a file the change goes straight into the document in memory and its result is
    // ignored, as there is nothing to save. The group list is not rebuilt on this path.
    Change(SecurityDoc.get());
    return;
  }
  // The lock file stays: removing it would let two writers hold two files.
  struct TLockFile {
    int Fd = -1;
    ~TLockFile() {
      if (Fd >= 0) ::close(Fd);  // frees the flock
    }
  } file;
  TComPtr<IXMLCursor> document(new TXMLCursor());
  AddFailureContext(
      [&] {
        // The lock is on a separate file because the security file itself is replaced at each
        // save; a lock on the old file would not stop a writer that opens the new one.
        file.Fd = ::open(win::MapPath(SecurityFile + u".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file.Fd < 0) throw EInOutError(u"Cannot open the lock file " + SecurityFile + u".lock");
        // The wait has no time limit. A signal can interrupt it with EINTR, which is no failure,
        // so the call is repeated.
        while (::flock(file.Fd, LOCK_EX) != 0)
          if (errno != EINTR) throw EInOutError(u"Cannot lock " + SecurityFile + u".lock");
        // What another process wrote meanwhile is kept: the change applies to
        // the file as it is now, never to an older copy. A missing or empty
        // file holds nothing to change, and is never written.
        if (!win::FileExists(SecurityFile)) document = nullptr;
        else document->Load(SecurityFile);
        if (document && gram::IsEmptyDocument(document.get())) document = nullptr;
      },
      [&] { FailSecurityFileSave(Request, u"ChangeSecurityFile"); });
  // The change's own failures (a user that is gone) go on as they are.
  if (!Change(document.get()) || !document) return;
  AddFailureContext(
      [&] {
        WriteSecurityDocument(document.get());
        // The age is taken after the write and belongs to the new file, so the next
        // CheckSecurityFile does not read back what has just been saved. This happens before the
        // file lock goes, so another process cannot replace the file in between.
        AdoptSecurityDocument(document, GetFileAge(SecurityFile));
      },
      [&] { FailSecurityFileSave(Request, u"ChangeSecurityFile"); });
}

std::vector<WideString> TXMLApplicationSecurity::GetSecurityGroupNames() {
  const TSecurityGroupsView& view = GroupsView.Read();
  // Until a security file has been read, or found unreadable, the names come from the base class.
  // Afterwards only the file's groups count, even when there are none.
  if (!view.Loaded) return TXMLApplicationState::GetSecurityGroupNames();
  std::vector<WideString> names;
  for (const TSecurityGroup& group : view.Groups)
    if (!group.FlagName.empty()) names.push_back(group.FlagName);
  return names;
}

// Follows the same choice of source as GetSecurityGroupNames and ignores letter case. Groups
// without a flag are left out, or an empty Name would match them.
bool TXMLApplicationSecurity::IsSecurityGroupFlag(const WideString& Name) {
  const TSecurityGroupsView& view = GroupsView.Read();
  if (!view.Loaded) {
    for (const WideString& flag : SecurityGroupNames)
      if (SameTextW(flag, Name)) return true;
    return false;
  }
  for (const TSecurityGroup& group : view.Groups)
    if (!group.FlagName.empty() && SameTextW(group.FlagName, Name)) return true;
  return false;
}

void TXMLApplicationSecurity::UpgradeStoredPassword(const WideString& Key, const WideString& Clear,
                                                    const WideString& Password, IXMLRequest2* Request) {
  // Computed before the locks are taken, so other threads and processes do not wait for the
  // digest.
  const WideString salted = MakeStoredPassword(Password);
  ChangeSecurityFile(
      [&](IXMLCursor* document) {
        if (!document) return false;
        for (TComPtr<IXMLCursor> user = document->Select(u"Users/User"); !user->GetEOF(); user->Next()) {
          if (user->GetValue(u"Name_") != Key) continue;
          // The password was checked against a copy read earlier. If the stored one differs now,
          // someone has set a new password meanwhile, and writing the digest of the old one would
          // undo that; returning false leaves the file as it is.
          if (user->GetValue(u"Password") != Clear) return false;  // changed meanwhile
          user->SetValue(u"Password", salted);
          return true;
        }
        return false;
      },
      Request);
}

// ---- the bypass file --------------------------------------------------------------------------

void TXMLApplicationSecurity::CheckByPassFile() {
  if (ByPassFile.empty() || !MustRead(ByPassFile, FByPassLoaded, ByPassAge)) return;
  TLock lock(ByPassLock);
  int64_t age = 0;
  if (!MustRead(ByPassFile, FByPassLoaded, ByPassAge, &age)) return;
  AddFailureContext(
      [&] {
        TComPtr<IXMLCursor> document(new TXMLCursor());
        document->Load(ByPassFile);
        // Stored only after Load has succeeded: when it fails, the age, the flag and the published
        // lists stay as they were, and the next check tries the file again.
        ByPassAge = age;
        FByPassLoaded = true;
        // The lists are made anew: an entry taken out of the file stops bypassing.
        std::set<WideString> addresses;
        std::map<WideString, std::vector<WideString>> actions;
        for (TComPtr<IXMLCursor> action = document->Select(u"Actions/Action"); !action->GetEOF(); action->Next()) {
          TComPtr<IXMLCursor> name = action->Select(u"Name");
          // An action is written either with a Name element or as plain text inside Action. The
          // key is trimmed and in upper case, as ActionByPassed looks it up that way.
          const WideString key = UpperW(TrimW(name->GetEOF() ? action->GetValue(u"text()") : name->GetValue(u".")));
          if (key.empty()) continue;
          std::vector<WideString>& list = actions[key];
          // When an action is listed twice, the later entry replaces the addresses of the earlier
          // one and does not add to them.
          list.clear();
          for (TComPtr<IXMLCursor> ip = action->Select(u"IP"); !ip->GetEOF(); ip->Next())
            AddToList(list, ip->GetValue(u"."));
        }
        for (TComPtr<IXMLCursor> ip = document->Select(u"IPs/IP"); !ip->GetEOF(); ip->Next()) {
          const WideString key = UpperW(TrimW(ip->GetValue(u".")));
          if (!key.empty()) addresses.insert(key);
        }
        // Both lists are published in one step, so a reader never sees new addresses beside old
        // actions.
        ByPassLists.Write(TByPassLists{std::move(addresses), std::move(actions)});
      },
      [] { ReRaiseCurrentWithContext(u"TXMLApplication.CheckByPassFile"); });
}

bool TXMLApplicationSecurity::ActionByPassed(const WideString& Action, const std::vector<WideString>& Addresses,
                                             int* Test) {
  const TByPassLists& lists = ByPassLists.Read();
  auto entry = lists.Actions.find(UpperW(Action));
  if (entry == lists.Actions.end()) return false;
  // Test tells which rule applied for the trace lines: 3 for an action open to every address, 4
  // for one with addresses. It is set to 4 even when no address matches; for an unlisted action it
  // keeps the caller's value.
  if (Test) *Test = entry->second.empty() ? 3 : 4;
  // An action without addresses is bypassed for everyone. To restrict it, its entry in the file
  // must hold at least one IP.
  if (entry->second.empty()) return true;
  for (const WideString& address : Addresses)
    if (std::find(entry->second.begin(), entry->second.end(), address) != entry->second.end()) return true;
  return false;
}

// ---- the profiles files -----------------------------------------------------------------------

void TXMLApplicationSecurity::CheckProfilesFile() {
  if (ProfilesFile.empty()) {
    Warn(nullptr, u"CheckProfilesFile - blank Profiles Filename");
    return;
  }
  if (ProfileDefaultsFile.empty()) {
    gram::TraceAt(4, nullptr, kSource,
                  [] { return WideString(u"CheckProfilesFile - blank Profiles Defaults Filename"); });
    return;
  }
  // Only the age of the profiles file is watched. A change to the defaults file takes effect when
  // the profiles file changes too, or after a restart.
  if (!MustRead(ProfilesFile, FProfilesLoaded, ProfilesAge)) return;
  TLock lock(ProfilesLock);
  int64_t age = 0;
  if (!MustRead(ProfilesFile, FProfilesLoaded, ProfilesAge, &age)) return;
  const WideString name = Context ? Context->GetValue(names::kProfileName) : WideString();
  TComPtr<IXMLContext2> profile(MakeCom<TXMLHashMap>().get());
  TComPtr<IXMLCursor> merged;
  // The Tavrik_Profile named Name, else the first one.
  auto selectProfile = [&](IXMLCursor* document) {
    TComPtr<IXMLCursor> first;
    for (TComPtr<IXMLCursor> p = document->Select(names::kProfile); !p->GetEOF(); p->Next()) {
      // Selecting "." makes a second cursor that stays on this element while p moves on to the
      // next one.
      TComPtr<IXMLCursor> current = p->Select(u".");
      if (!first) first = current;
      if (p->GetValue(names::kProfileName) == name) return current;
    }
    return first;
  };
  auto load = [&](const WideString& file, const char16_t* what) -> TComPtr<IXMLCursor> {
    if (!win::FileExists(file)) {
      gram::TraceAt(4, nullptr, kSource, [&] { return u"CheckProfilesFile - File not found: " + file; });
      return nullptr;
    }
    gram::TraceAt(4, nullptr, kSource, [&] { return WideString(what) + file; });
    TComPtr<IXMLCursor> document(new TXMLCursor());
    document->Load(file);
    return selectProfile(document.get());
  };
  // Defaults are loaded first and the profile then overrides them item by item. Defaults Lang=en
  // and Size=10 with a profile of Lang=fr give Lang=fr and Size=10, both in the map and in the
  // merged document.
  if (TComPtr<IXMLCursor> defaults = load(ProfileDefaultsFile, u"CheckProfilesFile - loading Profiles Defaults: ")) {
    for (TComPtr<IXMLCursor> item = defaults->Select(u"*"); !item->GetEOF(); item->Next())
      profile->SetValue(item->GetName(), item->GetValue(u"."));
    merged = defaults;
  }
  if (TComPtr<IXMLCursor> profiles = load(ProfilesFile, u"CheckProfilesFile - loading Profiles: ")) {
    for (TComPtr<IXMLCursor> item = profiles->Select(u"*"); !item->GetEOF(); item->Next()) {
      profile->SetValue(item->GetName(), item->GetValue(u"."));
      if (merged) merged->SetValue(item->GetName(), item->GetValue(u"."));
    }
    // Without defaults the profile's own element serves as the document; if both are missing, the
    // map and the document end up empty and not null.
    if (!merged) merged = profiles;
  }
  DefaultProfile = profile;
  // The copy holds only the chosen profile element, not the whole file with the other profiles in
  // it.
  DefaultProfileDoc = merged ? CopyOfDocument(merged.get()) : TComPtr<IXMLCursor>(new TXMLCursor());
  ProfilesAge = age;
  FProfilesLoaded = true;
}

// ---- user profiles ----------------------------------------------------------------------------

WideString TXMLApplicationSecurity::ProfileFolder(IXMLContext* Context) {
  const WideString setting = InitParams ? InitParams->GetValue(names::kProfileDir) : WideString();
  if (TrimW(setting).empty()) return WideString();
  // A value a client sent never moves the folder: the init parameters'
  // expansion stands then.
  bool client = false;
  try {
    // The setting may contain variables that are filled in from the request, so each user can have
    // another folder. The client flag reports whether a value sent by the client took part in it.
    WideString folder = ExpandVariablesFor(setting, Context, TExpandSink::Path, &client);
    // An expansion that throws is handled like one with a client's value: both go on to the init
    // parameters alone, which do not depend on the request.
    if (!client) return folder;
  } catch (const Exception&) {}
  return ExpandVariables(setting, InitParams.get());
}

void TXMLApplicationSecurity::LoadProfile(IXMLRequest2* Request) {
  if (!Request) return;
  gram::TCallStackLine line(Request, u"TXMLApplication.LoadProfile");
  AddFailureContext(
      [&] {
        EnsureStarted();
        // Without a profile folder the feature is off: the request gets neither a profile nor the
        // defaults.
        if (!InitParams || TrimW(InitParams->GetValue(names::kProfileDir)).empty()) return;
        TComPtr<IXMLContext> context = Request->GetContext();
        TComPtr<IXMLContext3> parents = context.As<IXMLContext3>();
        auto attach = [&](IXMLContext2* map, IXMLCursor* document) {
          // The map is handed over as it is, so requests of the same user share it, while the
          // document is copied for each request.
          if (parents) parents->SetProfile(map);
          Request->SetProfileDoc(CopyOfDocument(document).get());
        };
        auto attachDefaults = [&] {
          CheckProfilesFile();
          // CheckProfilesFile replaces the map and the document under this lock; holding it here
          // makes the pair belong together and keeps another thread from serializing the document
          // at the same time.
          TLock lock(ProfilesLock);
          attach(DefaultProfile.get(), DefaultProfileDoc.get());
        };
        // Only a user id the server set names a profile file.
        WideString userID = ServerContextValue(context.get(), names::kUserID);
        // This test looks at the item whoever set it. If a client sent the ID "7", userID is empty
        // and the item is not, so USER_PSN is not consulted and the defaults are attached.
        // USER_PSN counts only when there is no user ID at all.
        if (OwnValue(context.get(), TContextKey(names::kUserID)).empty())
          userID = ServerContextValue(context.get(), u"USER_PSN");
        const WideString folder = ProfileFolder(context.get());
        const WideString file = WithBackslash(folder) + userID + u".xml";
        // Two separate tests: the ID must be a single name, and the finished path must still lie
        // inside the profile folder. An empty ID fails the first.
        if (!IsPlainName(userID) || !win::InsideFolder(file, folder)) {
          attachDefaults();
          return;
        }
        context->SetValue(names::kUSER_PROFILE_PATH, WithBackslash(folder) + userID + u"\\");
        const int64_t age = GetFileAge(file);
        // A negative age means the file does not exist, which is normal for a user without a
        // profile.
        if (age < 0) {
          gram::TraceAt(3, Request, kSource, [&] { return u"TXMLApplication.LoadProfile - File not found: " + file; });
          attachDefaults();
          return;
        }
        const WideString key = UpperW(userID);
        {
          TLock lock(ProfileCacheLock);
          auto cached = ProfileCache.find(key);
          // The same file: a folder may depend on the request.
          if (cached != ProfileCache.end() && cached->second.Age == age && SameTextW(cached->second.File, file)) {
            attach(cached->second.Map.get(), cached->second.Document.get());
            return;
          }
        }
        auto debug = [&](const WideString& text) { gram::TraceAt(4, Request, kSource, [&] { return text; }); };
        debug(u"TXMLApplication.LoadProfile - Loading profile: " + file);
        debug(u"begin LoadProfile.Load");
        TProfileCacheEntry entry;
        entry.Age = age;
        entry.File = file;
        // The file is parsed without holding the cache lock, so a slow file does not stop other
        // users. Two requests of one user may both read it, and the later one's entry stays.
        entry.Document = TComPtr<IXMLCursor>(new TXMLCursor());
        entry.Document->Load(file);
        debug(u"end LoadProfile.Load");
        debug(u"begin LoadProfile.Items");
        entry.Map = TComPtr<IXMLContext2>(MakeCom<TXMLHashMap>().get());
        for (TComPtr<IXMLCursor> item = entry.Document->Select(u"*"); !item->GetEOF(); item->Next())
          entry.Map->SetValue(item->GetName(), item->GetValue(u"."));
        debug(u"end LoadProfile.Items Count:" + IntToStrW(entry.Map->GetCount()));
        // Copied before it is shared: serializing a document writes to it for
        // a moment, so other threads copy the cached one under the lock only.
        attach(entry.Map.get(), entry.Document.get());
        TLock lock(ProfileCacheLock);
        ProfileCache[key] = entry;
      },
      [&] { gram::LogError(Request, u"TXMLApplication.LoadProfile"); });
}

// ---- the collection's event chains ------------------------------------------------------------

namespace {

// Fires one collection event of the checks and books its time in Stats.
// The event is made only when something may receive it.
template <class Args, class ListenerCall, class Tune>
void RunCheckEvent(TXMLApplicationState& app, TXMLCollection* collection, const WideString& name, int32_t index,
                   Args& args, ListenerCall listenerCall, bool* flag, TStats& stats, const Tune& tune) {
  // The time is booked on both ways out, in the failure handler and after the call, so the
  // statistics include events that failed and those that had no receiver.
  gram::TEventTimer timer;
  if (MayHaveReceivers(app, collection, name, index))
    AddFailureContext(
        [&] {
          // The reference to flag lets listeners, scripts and hooks answer through one variable,
          // which the Do... methods return once the chain has ended.
          RunCollectionEvent(app, collection, name, index, args, listenerCall, flag,
                             std::function<void(TGroupEvent&)>(tune));
        },
        [&] { timer.Book(stats); });
  timer.Book(stats);
}

// A member's call-stack line and error-trail line: Line + " - " + its name.
auto MemberLines(std::u16string_view line) {
  // The lambda keeps a view and not a copy of the text, so line must outlive the event. The
  // callers pass string literals, which do.
  return [line](TGroupEvent& event) {
    event.CallStackPrefix = WideString(line) + u" - ";
    event.ErrorContext = WideString(line);
  };
}

const WideString kOnAuthenticateEvent = u"OnAuthenticate", kOnAuthorizeEvent = u"OnAuthorize",
                 kOnByPassEvent = u"OnByPass";

}  // namespace

bool TXMLApplicationSecurity::DoAuthenticate(TXMLCollection* Collection, IXMLRequest2* /*Request*/, bool Handled) {
  if (!Collection) return Handled;
  TAuthenticateEventArgs args;
  // The caller's value is where the chain starts and what comes back when nobody answers. True
  // means a handler has authenticated the request itself, and Authenticate then stops.
  args.Handled = Handled;
  RunCheckEvent(
      *this, Collection, kOnAuthenticateEvent, ceOnAuthenticate, args,
      [Collection](TCustomXMLCollectionEvents* l, TAuthenticateEventArgs* a) { l->OnAuthenticate(Collection, a); },
      &args.Handled, Collection->OnAuthenticateStats,
      MemberLines(u"TXMLApplication.CheckAuthentication.DoAuthenticate"));
  return args.Handled;
}

bool TXMLApplicationSecurity::DoAuthorize(TXMLCollection* Collection, IXMLRequest2* /*Request*/,
                                          const WideString& Action, bool Handled) {
  if (!Collection) return Handled;
  TAuthorizeEventArgs args;
  args.Handled = Handled;
  args.Action = Action;
  RunCheckEvent(
      *this, Collection, kOnAuthorizeEvent, ceOnAuthorize, args,
      [Collection](TCustomXMLCollectionEvents* l, TAuthorizeEventArgs* a) { l->OnAuthorize(Collection, a); },
      &args.Handled, Collection->OnAuthorizeStats, MemberLines(u"TXMLApplication.CheckAuthorization.DoAuthorize"));
  return args.Handled;
}

// No call-stack and no error-trail lines; the flag of scripts and hooks is
// Tavrik_ByPass.
bool TXMLApplicationSecurity::DoByPass(TXMLCollection* Collection, IXMLRequest2* Request, bool ByPass) {
  if (!Collection) return ByPass;
  TByPassEventArgs args;
  args.ByPass = ByPass;
  TComPtr<IXMLContext> context = Request->GetContext();
  TraceToFile(WideString(), [&] { return u"dans isBypass - debut : " + context->GetValue(names::kByPass); });
  // Lives outside the lambda because the event keeps only a pointer to it. Were it local to the
  // lambda, the pointer would dangle as soon as the chain began.
  std::optional<TByPassChainHost> host;
  RunCheckEvent(
      *this, Collection, kOnByPassEvent, ceOnByPass, args,
      [Collection](TCustomXMLCollectionEvents* l, TByPassEventArgs* a) { l->OnByPass(Collection, a); }, &args.ByPass,
      Collection->OnByPassStats,
      [&](TGroupEvent& event) {
        event.ContextFlag = names::kByPass;
        // The host wraps the event's own one, so it must take the reference before the next line
        // replaces the pointer.
        host.emplace(*event.Host, context.get());
        event.Host = &*host;
      });
  return args.ByPass;
}

// ---- the checks -------------------------------------------------------------------------------

void TXMLApplicationSecurity::ClearClientSecurityValues(IXMLContext* Context) {
  const TSecurityNames& names = SecurityNames();
  // Only items marked as the client's are emptied; a mark the server set earlier, such as that of
  // an internal request, survives. Code that reads these names without looking at the mark then
  // finds nothing either.
  for (const TContextKey* name : {&names.Authenticated, &names.ByPass, &names.ByPassAction, &names.Internal}) {
    bool clientSupplied = false;
    OwnValue(Context, *name, clientSupplied);
    if (clientSupplied) SetOwnValue(Context, *name, WideString());
  }
  // The names depend on the security file, which is why CheckAuthentication reads it before it
  // calls this. A group added to the file is covered from the next request on.
  for (const WideString& name : GetSecurityGroupNames()) {
    bool clientSupplied = false;
    OwnValue(Context, TContextKey(name), clientSupplied);
    if (clientSupplied) Context->SetValue(name, WideString());
  }
}

bool TXMLApplicationSecurity::MayShowFullErrorReport(IXMLRequest2* Request) {
  // On a development server everyone gets the full report, even without a request or a login.
  if (ServerSettings().Development) return true;
  if (!Request) return false;
  TComPtr<IXMLContext> context = Request->GetContext();
  // The remaining answers depend on values the server set: first the authenticated mark, then the
  // supervisor's ID or the flag of the group with the ID ADM.
  if (ServerContextValue(context.get(), names::kAuthenticated) != u"1") return false;
  if (SameTextW(ServerContextValue(context.get(), names::kUserID), u"SUPERVISOR")) return true;
  for (const TSecurityGroup& group : GroupsView.Read().Groups)
    if (SameTextW(group.ID, u"ADM") && !group.FlagName.empty() &&
        ServerContextValue(context.get(), group.FlagName) == u"1")
      return true;
  return false;
}

bool TXMLApplicationSecurity::IsByPass(TXMLCollection* Collection, IXMLRequest2* Request) {
  gram::TCallStackLine line(Request, u"TXMLApplication.IsByPass");
  return AddFailureContext(
      [&] {
        TComPtr<IXMLContext> context = Request->GetContext();
        auto trace = [&](const WideString& text) {
          TraceToFile(WideString(), [&] { return text + context->GetValue(names::kByPass); });
        };
        // Emptied first because its content has a meaning later: CheckAuthorization reads an empty
        // item as a bypass of the whole request and a filled one as a bypass of that action only.
        SetOwnValue(context.get(), SecurityNames().ByPassAction, WideString());
        // The event is asked first, then the listed addresses, then the listed actions; the first
        // yes ends the search. The bypass file is not even checked when the event has answered
        // yes.
        bool result = DoByPass(Collection, Request, false);
        if (!result) {
          CheckByPassFile();
          const std::vector<WideString> addresses = RequestAddresses(Request);
          {
            const TByPassLists& lists = ByPassLists.Read();
            for (size_t i = 0; i < addresses.size() && !result; ++i)
              if (lists.Addresses.count(UpperW(addresses[i]))) {
                result = true;
                trace(i == 0 ? u"dans isBypass - dans test 1 : " : u"dans isBypass - dans test 2 : ");
              }
          }
          // The action is read whoever supplied it, since naming an action is what a request is
          // for. It opens only what the bypass file lists.
          const WideString action = UpperW(OwnValue(context.get(), SecurityNames().Action));
          int test = 0;
          if (!result && !action.empty() && ActionByPassed(action, addresses, &test)) {
            result = true;
            // The action is recorded so that the bypass stays tied to it if the same request goes
            // on to run another one.
            context->SetValue(names::kByPassAction, action);
            trace(u"dans isBypass - dans test " + IntToStrW(test) + u" : ");
            if (test == 3) {
              TraceToFile(WideString(), [&] { return u"dans isBypass - dans test 3 : " + action; });
              TraceToFile(WideString(),
                          [&] { return u"dans isBypass - dans test 3 : " + context->GetValue(names::kInnerRedirect); });
            }
          }
        }
        if (result) trace(u"dans isBypass - avant finally : ");
        // Written for both results, so the item holds this decision and not what a script or hook
        // left in it.
        SetOwnValue(context.get(), SecurityNames().ByPass, result ? u"1" : u"0");
        if (result) trace(u"dans isBypass - après finally : ");
        return result;
      },
      [&] { gram::LogError(Request, u"TXMLApplication.IsByPass"); });
}

void TXMLApplicationSecurity::CheckAuthentication(TXMLCollection* Collection, IXMLRequest2* Request) {
  gram::TCallStackLine line(Request, WideString(kCheckAuthentication));
  AddFailureContext(
      [&] {
        TraceToFile(WideString(), [&] {
          return u"dans CheckAuthentication -> " + (Collection ? Collection->PoolName : WideString());
        });
        // The order matters: the start supplies the file names, the security file supplies the
        // group names, and the client's values must be gone before an OnByPass handler or
        // CheckUser looks at the context.
        EnsureStarted();
        CheckSecurityFile();
        ClearClientSecurityValues(Request->GetContext().get());
        if (IsByPass(Collection, Request)) {
          TraceToFile(WideString(), u"dans CheckAuthentication -> ByPassed");
          return;
        }
        Authenticate(Collection, Request);
      },
      [&] { gram::LogError(Request, WideString(kCheckAuthentication)); });
}

// Runs from CheckAuthentication and again from CheckAuthorization when a bypass ends within the
// request. The security level decides the rest: GLOBAL demands a user for everything, GUEST gives
// visitors an identity, and other levels only note who is there.
void TXMLApplicationSecurity::Authenticate(TXMLCollection* Collection, IXMLRequest2* Request) {
  TComPtr<IXMLContext> context = Request->GetContext();
  TraceToFile(WideString(), u"dans CheckAuthentication -> avant DoAuthenticate");
  if (DoAuthenticate(Collection, Request, false)) {
    TraceToFile(WideString(), u"dans CheckAuthentication -> exit handled true");
    return;
  }
  const WideString level = UpperW(InitParams ? ContextValue(InitParams, SecurityNames().SecurityLevel) : WideString());
  TraceToFile(WideString(), u"dans CheckAuthentication -> appel de CheckSecurityFile");
  CheckSecurityFile();
  if (level == u"GLOBAL") {
    // The visitor gets an ID before the check, so there is one even if the check then refuses or,
    // in design mode, lets the request through. CheckUser replaces it with the registered user's
    // ID on success.
    if (OwnValue(context.get(), TContextKey(names::kUserID)).empty()) context->SetValue(names::kUserID, NewGeneralID());
    TraceToFile(WideString(), u"dans CheckAuthentication -> appel de CheckUser");
    CheckUser(Request, !InitParams || InitParams->GetValue(names::kDesign) != u"1");
    return;
  }
  // Not required: a failed check leaves the request unauthenticated, and CheckAuthorization
  // refuses it later if the service has a security list.
  CheckUser(Request, false);
  bool clientID = false;
  const WideString ownID = OwnValue(context.get(), SecurityNames().UserID, clientID);
  if (ServerValue(context.get(), SecurityNames().Authenticated) != u"1" && level == u"GUEST" &&
      (ownID.empty() || clientID)) {
    // A guest who comes back with the identity he was given keeps it (a
    // host may keep these cookies out of the context); it stays a client
    // value. A registered user's ID is never a guest's.
    WideString kept = Request->GetCookie(names::kUserID);
    if (kept.empty()) kept = ownID;
    WideString guest = Request->GetCookie(names::kGuest);
    if (guest.empty()) guest = OwnValue(context.get(), TContextKey(names::kGuest));
    // All three conditions guard the kept identity: the visitor says he is a guest, the text is a
    // plain token, and it is not the ID of a user in the security file. If one fails he gets a new
    // identity.
    if (guest == u"1" && IsPlainToken(kept) && !IsRegisteredUserID(kept)) {
      // The last argument marks the value as the client's, so ServerContextValue ignores it and
      // LoadProfile does not open a profile file for it.
      gram::SetContextValue(context.get(), names::kUserID, kept, true);
      gram::SetContextValue(context.get(), names::kGuest, u"1", true);
      return;
    }
    const WideString id = NewGeneralID();
    context->SetValue(names::kUserID, id);
    // The cookie brings the identity back at the next visit, where the branch above picks it up.
    // Both cookies are needed, as the ID is kept only together with the guest mark.
    Request->SetPersistentCookie(names::kUserID, id);
    context->SetValue(names::kGuest, u"1");
    Request->SetPersistentCookie(names::kGuest, u"1");
  }
}

bool TXMLApplicationSecurity::IsRegisteredUserID(const WideString& ID) {
  TLock lock(SecurityLock);
  if (!SecurityDoc) return false;
  // Letter case is ignored, so a guest cannot hold a registered ID in another spelling.
  for (TComPtr<IXMLCursor> user = SecurityDoc->Select(u"Users/User"); !user->GetEOF(); user->Next())
    if (SameTextW(user->GetValue(u"ID"), ID)) return true;
  return false;
}

void TXMLApplicationSecurity::CheckUser(IXMLRequest2* Request, bool Required) {
  TComPtr<IXMLContext> context = Request->GetContext();
  const TSecurityNames& names = SecurityNames();
  // Set before anything can fail, so each early return below leaves the request unauthenticated.
  SetOwnValue(context.get(), names.Authenticated, u"0");
  const WideString userName = OwnValue(context.get(), names.UserName);
  const WideString session = OwnValue(context.get(), names.Session);
  const WideString password = OwnValue(context.get(), names.Password);
  // Refuses when a user is required; otherwise the request goes on unauthenticated.
  auto refuse = [&](const WideString& code, const WideString& text, bool traced) {
    // The callers return after refuse in any case: when no user is required, nothing is raised and
    // control comes back to them.
    if (!Required) return;
    if (traced) Warn(Request, text);
    Request->RaiseError(code, text);
  };
  if (userName.empty()) {
    if (Required) Warn(Request, u"TXMLApplication.CheckAuthentication - Tavrik_UserName is blank");
    refuse(WideString(kAuthenticationRequired), WideString(kCheckAuthentication), false);
    return;
  }
  const WideString key = UpperW(userName);
  TUserEntry user;
  bool found = false;
  std::vector<TSecurityGroup> groups;
  {
    // User and groups are copied in one go, so both come from the same state of the file, and the
    // slow password check below runs without the lock.
    TLock lock(SecurityLock);
    found = FindUser(SecurityDoc.get(), key, user);
    groups = SecurityGroups;
  }
  // No flag of a group stands until the user is authenticated.
  for (const TSecurityGroup& group : groups)
    if (!group.FlagName.empty()) context->SetValue(group.FlagName, u"0");
  // Only "0" disables an account; a missing or empty value leaves it enabled. For an unknown user
  // this is true, and found decides.
  const bool enabled = user.Enabled != u"0";

  bool done = false;  // authenticated by password (automatic login)
  if (!password.empty()) {
    // An unknown, disabled or password-less account costs the same digest,
    // and a throttled pair of name and address costs none.
    const WideString stored = found && enabled && !TrimW(user.Password).empty() ? user.Password : WideString();
    const TLoginThrottle::TResult result =
        LoginThrottle.Verify(key, ServerContextValue(context.get(), u"Request.RemoteAddr"), password, stored);
    const TPasswordCheck check = result.Check;
    // The status 429 is set only when the request is going to fail. A request that needs no user
    // must not carry an error status on an answer it goes on to give.
    if (result.Throttled() && Required) {
      AnswerLoginThrottled(Request, result.Wait);
      refuse(WideString(kLoginThrottled),
             u"TXMLApplication.CheckAuthentication - AutoLogin throttled Tavrik_UserName[" + userName + u"]", true);
      return;
    }
    if (check == TPasswordCheck::Wrong) {
      refuse(WideString(kAuthenticationRequired),
             u"TXMLApplication.CheckAuthentication - AutoLogin failed Tavrik_UserName[" + userName + u"]", true);
      return;
    }
    // A password still stored as clear text is replaced by its salted form at the first successful
    // login, the only time the server has confirmed it.
    if (check == TPasswordCheck::RightInClear) UpgradeStoredPassword(key, user.Password, password, Request);
    // The stored session's digest: it names the user's session and opens none.
    context->SetValue(names::kSession, user.Session);
    // The password has proved who the user is, so the session, cross-site and expiration tests
    // below are skipped.
    done = true;
  }
  if (!found) {
    refuse(names::kUNKNOWN_USER,
           u"TXMLApplication.CheckAuthentication - Cannot find user Tavrik_UserName[" + userName + u"] in Security.xml",
           true);
    return;
  }
  if (!enabled) {
    refuse(WideString(kAuthenticationRequired),
           u"TXMLApplication.CheckAuthentication - Account disabled Tavrik_UserName[" + userName + u"]", true);
    return;
  }
  if (!done) {
    // A session sent from a page of another site opens nothing: that page
    // acts with the visitor's cookies, not on his behalf.
    if (!session.empty() && !IsInternalRequest(Request) && IsCrossSiteRequest(context.get())) {
      refuse(WideString(kAuthenticationRequired), u"TXMLApplication.CheckAuthentication - Cross-site request", true);
      return;
    }
    // A session must have been opened: an empty one never matches. The
    // file (or the shared store) keeps the session's digest only.
    if (SharedStore) {
      const std::optional<TSharedSecurityStore::TSession> shared =
          session.empty() ? std::nullopt : SharedStore->FindSession(SessionDigest(session), UnixSeconds());
      // Finding the session is not enough: it must belong to the name sent with the request and to
      // the ID that name has in the security file now. A user deleted and made again under another
      // ID does not inherit old sessions.
      if (!shared || shared->UserName != key || shared->UserID != user.ID) {
        refuse(WideString(kAuthenticationRequired), u"TXMLApplication.CheckAuthentication - Session mismatch", false);
        return;
      }
    } else if (!SessionMatches(session, user.Session)) {
      refuse(WideString(kAuthenticationRequired), u"TXMLApplication.CheckAuthentication - Session mismatch", false);
      return;
    }
    if (!SharedStore && !user.SessionExpiration.empty()) {
      double expiration = 0;
      const double now = Now();
      // Times are day numbers with a fraction: with an expiration of 45000.5, a request at
      // 45000.75 is refused and one at exactly 45000.5 still passes. A text that is no number
      // counts as expired. An empty one never gets here and means no limit.
      if (!ParseDayNumber(user.SessionExpiration, expiration) || now > expiration) {
        refuse(WideString(kAuthenticationRequired),
               u"TXMLApplication.CheckAuthentication - Session expired Now[" + FloatToStrW(now) +
                   u"] > SessionExpiration[" + user.SessionExpiration + u"]",
               false);
        return;
      }
    }
  }
  // From here on the values are the server's own, and the checks accept them. An empty full name
  // or messenger is replaced by the user name as it was typed.
  context->SetValue(names::kUserID, user.ID);
  context->SetValue(names::kUserFullName, user.FullName.empty() ? userName : user.FullName);
  context->SetValue(names::kUserMessenger, user.Messenger.empty() ? userName : user.Messenger);
  // The entry lists group IDs, the context holds flags: for a user in the group ADM whose flag is
  // IsAdmin, the item IsAdmin becomes "1". IDs are compared exactly, and one that matches no group
  // has no effect.
  for (const WideString& id : user.Groups)
    for (const TSecurityGroup& group : groups)
      if (group.ID == id && !group.FlagName.empty()) context->SetValue(group.FlagName, u"1");
  // Set last, when the ID and the group flags are in place, so the mark never stands beside an
  // incomplete user.
  context->SetValue(names::kAuthenticated, u"1");
  TraceToFile(WideString(), u"dans CheckUser");
}

void TXMLApplicationSecurity::CheckAuthorization(TXMLCollection* Collection, TCustomXMLComponent* Component,
                                                 const WideString& ActionName, IXMLRequest2* Request) {
  gram::TCallStackLine line(Request, WideString(kCheckAuthorization));
  AddFailureContext(
      [&] {
        TComPtr<IXMLContext> context = Request->GetContext();
        if (ServerValue(context.get(), SecurityNames().ByPass) == u"1") {
          const WideString listed = ServerValue(context.get(), SecurityNames().ByPassAction);
          // A bypass of the whole request (its address, an OnByPass handler), or
          // of this very action.
          if (listed.empty() || SameTextW(listed, ActionName) || ActionByPassed(ActionName, RequestAddresses(Request)))
            return;
          // The bypass of the first action ends here: this one is checked as usual.
          context->SetValue(names::kByPass, u"0");
          context->SetValue(names::kByPassAction, WideString());
          Authenticate(Collection, Request);
        }
        TXMLService* service = Component ? Component->GetXMLService() : nullptr;
        // A component without a service has no security list to check, so it is allowed.
        if (!service) return;
        // The event gets the component's name and not ActionName. A handler that says yes replaces
        // the whole check of the list.
        if (DoAuthorize(Collection, Request, Component->GetName(), false)) return;
        CheckSecurityFile();
        if (!GroupsView.Read().Loaded) {
          // No security file: everything is allowed but what is kept for
          // administrators, as nobody can log in.
          if (service->KeptForAdministrators && service->SecurityList.Count() > 0)
            Request->RaiseError(names::kACCESS_DENIED,
                                u"TXMLApplication.CheckAuthorization - " + Component->GetName() +
                                    u" is kept for administrators and there is no security file");
          return;
        }
        CheckXMLServiceSecurity(Request, service);
      },
      [&] { gram::LogError(Request, WideString(kCheckAuthorization)); });
}

void TXMLApplicationSecurity::CheckXMLServiceSecurity(IXMLRequest2* Request, TXMLService* Service) {
  const TWideStrings& list = Service->SecurityList;
  // A service without a list is open to everyone, logged in or not.
  if (list.Count() == 0) return;
  auto listed = [&](const WideString& name) {
    const WideString upper = UpperW(name);
    // Entries of the list must be in upper case, because only the name is converted before the
    // exact comparison.
    for (int32_t i = 0; i < list.Count(); ++i)
      if (list[i] == upper) return true;
    return false;
  };
  TComPtr<IXMLContext> context = Request->GetContext();
  // RaiseError is relied on to leave the method here; the tests below assume an authenticated
  // user.
  if (ServerValue(context.get(), SecurityNames().Authenticated) != u"1") {
    Warn(Request, u"TXMLApplication.CheckAuthorization.CheckXMLServiceSecurity - Tavrik_Authenticated <> 1");
    Request->RaiseError(WideString(kAuthenticationRequired),
                        u"TXMLApplication.CheckAuthorization.CheckXMLServiceSecurity");
  }
  const WideString userID = ServerValue(context.get(), SecurityNames().UserID);
  // The list mixes user IDs and group IDs, so one entry may admit a single user. An empty ID is
  // left out, as it could match an empty entry.
  if (!userID.empty() && listed(userID)) return;
  for (const TSecurityGroup& group : GroupsView.Read().Groups)
    if (!group.FlagName.empty() && ServerContextValue(context.get(), group.FlagName) == u"1" && listed(group.ID))
      return;
  Request->RaiseError(names::kACCESS_DENIED, WideString(kCheckAuthorization));
}
