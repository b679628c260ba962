// The security module (see XMLSecurityWM.h): its stored form, the logins
// and sessions, logout and passwords, the language of the login form and
// the inner redirect.
#include "modules/XMLSecurityWM.h"

#include <algorithm>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLPasswords.h"
#include "foundation/ClientNames.h"
#include "foundation/Errors.h"
#include "foundation/HostName.h"
#include "foundation/OwnOrigin.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLModuleValues.h"
#include "modules/XMLSecurityWM_Directory.h"
#include "platform/web/WebObjects.h"
#include "platform/win/DateTime.h"
#include "platform/win/Escape.h"
#include "platform/win/Format.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLFileAccess.h"

namespace {

// Prefix of the text Fail hands to RaiseError and of the exceptions SendCookie throws.
constexpr std::u16string_view kSource = u"TXMLSecurityWM";
// Stands in when there is no application to take LoginTimeOutMinutes from; 720 minutes are twelve
// hours.
constexpr int32_t kDefaultTimeOutMinutes = 720;
// Added to Now(), which counts in days. The user ID and user name cookies live this long, while
// the session cookie follows the login timeout.
constexpr double kPersistentDays = 1000;

// What a login reads of one user entry, copied under the lock.
struct TUserFacts {
  // Separates a missing entry from one that exists without a password; the callers treat these two
  // cases differently.
  bool Found = false;
  WideString ID, Password, Enabled;
  // An account is disabled by a "0" with or without blanks around it; an empty or any other text
  // leaves it enabled.
  bool Disabled() const { return TrimW(Enabled) == u"0"; }
  // A stored password of nothing but blanks counts as no password.
  bool HasPassword() const { return !TrimW(Password).empty(); }
};

// The Users/User entry whose Name_ is Key, or none.
TComPtr<IXMLCursor> FindUserEntry(IXMLCursor* document, const WideString& key) {
  // An empty key finds nothing, so an entry whose Name_ is empty cannot match a blank user name.
  if (!document || key.empty()) return nullptr;
  // The comparison is exact, so callers pass the upper-cased name. Comparing here, not in the
  // XPath, means the key needs no quoting. The first match wins, and Select(".") returns a cursor
  // of its own standing on that entry.
  for (TComPtr<IXMLCursor> user = document->Select(u"Users/User"); !user->GetEOF(); user->Next())
    if (user->GetValue(u"Name_") == key) return user->Select(u".");
  return nullptr;
}

TXMLApplication& Application() {
  // Throwing here lets callers use the reference without a null test. InitParam and Settings below
  // do the opposite and fall back to defaults.
  if (!XMLApplication) throw Exception(u"TXMLSecurityWM - no application");
  return *XMLApplication;
}

// What the security file holds for the user whose Name_ is Key.
TUserFacts ReadUser(const WideString& key) {
  // The result holds copies, so the caller can check a password after the lock is released; a
  // digest check would otherwise hold up others who need SecurityLock. The entry may change or
  // vanish in between, which is why OpenSession looks it up again.
  TUserFacts user;
  TXMLApplication& app = Application();
  app.CheckSecurityFile();
  TLock lock(app.SecurityLock);
  if (TComPtr<IXMLCursor> entry = FindUserEntry(app.SecurityDoc.get(), key)) {
    user.Found = true;
    user.ID = entry->GetValue(u"ID");
    user.Password = entry->GetValue(u"Password");
    user.Enabled = entry->GetValue(u"Enabled");
  }
  return user;
}

// Without an application a parameter reads as empty, the same as one that is not set.
WideString InitParam(const WideString& name) { return XMLApplication ? XMLApplication->InitParam(name) : WideString(); }
const TServerSettings& Settings() { return XMLApplication ? XMLApplication->ServerSettings() : CurrentSettings(); }

// A new user identifier: the generator GENERAL, else a GUID.
WideString NewGeneralID() {
  // Both a missing generator and an empty answer from it lead to the GUID, so the caller does not
  // get an empty identifier from a failed generator.
  WideString id;
  if (TComPtr<TTavrikGenerator> generator = GetTavrikGenerator()) id = generator->GetNewID(u"GENERAL");
  return id.empty() ? NewGUIDText() : id;
}

// "{$name}" references replaced by the context's values (else the init
// parameters'), each through Escape.
WideString ExpandEscaped(const WideString& text, IXMLContext* context, WideString (*escape)(const WideString&)) {
  // With "CN={$UserName},O=x", open is 3 and close is 13: "CN=" is copied, the name is the 8
  // characters from 5, and at moves to 14. The next round finds no reference and copies ",O=x".
  // Inserted values are not scanned again, so a "{$" inside a value stays plain text.
  WideString out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find(u"{$", at);
    const size_t close = open == WideString::npos ? WideString::npos : text.find(u'}', open + 2);
    // A "{$" without a closing brace is no reference; the rest of the text is copied as it stands.
    if (close == WideString::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, open - at);
    const WideString name = text.substr(open + 2, close - open - 2);
    // A name present in the context wins even when its value is empty; the init parameter counts
    // when the name is absent from the context.
    WideString value = context && context->IndexOf(name) >= 0 ? context->GetValue(name) : InitParam(name);
    out += escape(value);
    at = close + 1;
  }
  return out;
}

// Names the redirect's parameters may not set.
bool IsRedirectParamAllowed(const WideString& name) {
  // The inner redirect sets Action and NextAction before it reads the parameters, so a parameter
  // of that name would replace the chosen action. The test ignores case: "request.remotehost" is
  // refused by its prefix.
  if (name.empty() || !IsClientSettableName(name)) return false;
  const WideString upper = UpperW(name);
  return upper != u"ACTION" && upper != u"NEXTACTION" && upper != u"EXCEPTIONACTION" && upper != u"INPUTDOC" &&
         upper.rfind(u"REQUEST.", 0) != 0;
}

// For the cookies: no separators, blanks or control characters.
bool IsCookieValue(const WideString& value) {
  // These characters would end or split the value inside a cookie header. An empty value passes,
  // and so do characters above 0x7F.
  return std::none_of(value.begin(), value.end(), [](char16_t c) {
    return c <= 0x20 || c == 0x7F || c == u'"' || c == u',' || c == u';' || c == u'\\';
  });
}

// Makes the user's directory-mapped groups those of Directory (upper-cased
// distinguished names or group names); the other groups stay.
void ReplaceDirectoryGroups(IXMLCursor* document, IXMLCursor* user, const std::vector<WideString>& directory) {
  TComPtr<IXMLCursor> groups = user->Select(u"Groups");
  // A user without a Groups element gets one first, so that the loop has a place to append to.
  if (groups->GetEOF()) groups = user->AppendChild(u"Groups", WideString());
  for (TComPtr<IXMLCursor> group = document->Select(u"Groups/Group"); !group->GetEOF(); group->Next()) {
    const WideString mapped = UpperW(TrimW(group->GetValue(u"DirectoryGroupName")));
    const WideString id = group->GetValue(u"ID");
    // A group without DirectoryGroupName is not governed by the directory, so its membership is
    // left alone.
    if (mapped.empty() || id.empty()) continue;
    const bool member = std::find(directory.begin(), directory.end(), mapped) != directory.end();
    // The identifier is quoted as an XPath literal, so a quote mark inside it cannot end the
    // expression early.
    const WideString path = u"Group[.=" + XPathStringLiteral(id) + u"]";
    bool present = !groups->Select(path)->GetEOF();
    if (member && !present) groups->AppendChild(u"Group", id);
    // The loop also removes duplicates: if the user lists the same identifier twice, it runs
    // twice. The path is selected anew after each Delete, as the old cursor stood on the removed
    // element.
    while (!member && present) {
      groups->Select(path)->Delete();
      present = !groups->Select(path)->GetEOF();
    }
  }
}

// A directory group's name as DirectoryGroupName holds it: the
// distinguished name of an LDAP path, upper-cased.
WideString MapDirectoryGroup(const WideString& name) {
  WideString dn = name;
  if (dn.size() >= 7 && SameTextW(std::u16string_view(dn).substr(0, 7), u"LDAP://")) {
    const size_t slash = dn.rfind(u'/');
    dn = dn.substr(slash + 1);
  }
  return UpperW(TrimW(dn));
}

}  // namespace

// ---- the stored form ------------------------------------------------------------------------

TXMLSecurityWM::TXMLSecurityWM(TComponent* Owner) : TXMLModule(Owner) {
  // The same eight handlers are attached directly to their actions in ReadStoredForm; here they
  // are registered under their names.
  PublishMethod(names::kFormLoginBeforeXMLGram, &TXMLSecurityWM::Tavrik_FormLoginBeforeXMLGram);
  PublishMethod(names::kLoginAfterXMLGram, &TXMLSecurityWM::Tavrik_LoginAfterXMLGram);
  PublishMethod(names::kLoginException, &TXMLSecurityWM::Tavrik_LoginException);
  PublishMethod(names::kLogoutAfterXMLGram, &TXMLSecurityWM::Tavrik_LogoutAfterXMLGram);
  PublishMethod(names::kCheckChangePwdAfterXMLGram, &TXMLSecurityWM::Tavrik_CheckChangePwdAfterXMLGram);
  PublishMethod(names::kChangePwdAfterXMLGram, &TXMLSecurityWM::Tavrik_ChangePwdAfterXMLGram);
  PublishMethod(names::kChangePwdException, &TXMLSecurityWM::Tavrik_ChangePwdException);
  PublishMethod(names::kInnerRedirectBeforeXMLService, &TXMLSecurityWM::Tavrik_InnerRedirectBeforeXMLService);
}

// Builds the module's actions in code and ties them to the handlers. Apart from logout, the path
// between actions is chosen at run time through the context's NextAction: a good login goes to the
// inner redirect, a failed one back to the login form, and an account without a password to the
// change form.
bool TXMLSecurityWM::ReadStoredForm() {
  // The component is given this module as its owner; no code here keeps or deletes the pointer
  // afterwards.
  auto action = [this](const WideString& name) {
    auto* component = new TXMLComponent(this);
    component->SetName(name);
    component->SetScope(scPublic);
    return component;
  };
  // Turns a member function into the callback the component expects. The callback holds a plain
  // this, so it must not be called after the module is gone.
  auto afterGram = [this](auto method) {
    return [this, method](TObject* s, IXMLGram* g, IXMLCursor* i, IXMLCursor* o) { (this->*method)(s, g, i, o); };
  };
  auto onException = [this](auto method) {
    return [this, method](TObject* s, IXMLService* x, const WideString& c, const WideString& m, bool& h) {
      (this->*method)(s, x, c, m, h);
    };
  };
  TXMLComponent* formLogin = action(names::kFormLogin);
  formLogin->SetXSL(names::kFormLoginXsl);
  formLogin->SetXMLGram(names::kFormLoginXmlgram);
  formLogin->BeforeXMLGram = [this](TObject* s, IXMLGram* g, IXMLCursor* i, IXMLCursor* o, bool& skip) {
    Tavrik_FormLoginBeforeXMLGram(s, g, i, o, skip);
  };
  TXMLComponent* login = action(names::kLogin);
  login->AfterXMLGram = afterGram(&TXMLSecurityWM::Tavrik_LoginAfterXMLGram);
  login->OnException = onException(&TXMLSecurityWM::Tavrik_LoginException);
  TXMLComponent* logout = action(names::kLogout);
  // Fixed here because the logout handler does not set a NextAction itself.
  logout->SetNextAction(names::kFormLogin);
  logout->AfterXMLGram = afterGram(&TXMLSecurityWM::Tavrik_LogoutAfterXMLGram);
  TXMLComponent* check = action(names::kCheckChangePwd);
  check->AfterXMLGram = afterGram(&TXMLSecurityWM::Tavrik_CheckChangePwdAfterXMLGram);
  // A failure while checking the user name returns to the login form, so it shares the handler of
  // the login. A failed change returns to the change form and has its own.
  check->OnException = onException(&TXMLSecurityWM::Tavrik_LoginException);
  TXMLComponent* formChange = action(names::kFormChangePwd);
  formChange->SetXSL(names::kFormChangePwdXsl);
  formChange->SetXMLGram(names::kFormChangePwdXmlgram);
  TXMLComponent* change = action(names::kChangePwd);
  change->AfterXMLGram = afterGram(&TXMLSecurityWM::Tavrik_ChangePwdAfterXMLGram);
  change->OnException = onException(&TXMLSecurityWM::Tavrik_ChangePwdException);
  TXMLComponent* redirect = action(names::kInnerRedirect);
  redirect->BeforeXMLService = [this](TObject* s, IXMLService* x, bool& handled) {
    Tavrik_InnerRedirectBeforeXMLService(s, x, handled);
  };
  return true;
}

// ---- helpers --------------------------------------------------------------------------------

TComPtr<IXMLRequest2> TXMLSecurityWM::Request() {
  // Throws instead of returning null, so the callers chain calls on the result without a test.
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!request) throw Exception(u"TXMLSecurityWM - no current request");
  return request.As<IXMLRequest2>();
}

TComPtr<IXMLContext> TXMLSecurityWM::Context() {
  TComPtr<IXMLContext> context = GetContext();
  if (!context) throw Exception(u"TXMLSecurityWM - no current request");
  return context;
}

// Does not return, and callers depend on it: they go on to use an entry or a name that the failed
// test has just ruled out. Code becomes the exception's text when there is no request, and
// otherwise goes to the request together with Text.
void TXMLSecurityWM::Fail(const WideString& Code, const WideString& Text) {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!request) throw Exception(Code);
  request->RaiseError(Code, WideString(kSource) + u" - " + Text);
  throw Exception(Code);  // not reached
}

// The lock is held while the pointer is copied, not while the caller works with the document.
TComPtr<IXMLCursor> TXMLSecurityWM::GetSecurityDocument() {
  TXMLApplication& app = Application();
  app.CheckSecurityFile();
  TLock lock(app.SecurityLock);
  return app.SecurityDoc;
}

int64_t TXMLSecurityWM::SessionTimeOutMinutes() {
  return XMLApplication ? XMLApplication->ServerSettings().LoginTimeOutMinutes : kDefaultTimeOutMinutes;
}

// Dates count in days and a day has 1440 minutes, so a timeout of 720 gives Now() + 0.5.
double TXMLSecurityWM::GetSessionExpiration() { return Now() + double(SessionTimeOutMinutes()) / 1440.0; }

void TXMLSecurityWM::SendCookie(const WideString& Name, const WideString& Value, double Expires, int32_t MaxAge) {
  TComPtr<IXMLRequest2> request = Request();
  TWebResponse* response = request->GetWebResponse();
  // Without a response object there is nothing to carry a cookie, and the call quietly does
  // nothing.
  if (!response) return;
  // A value that does not fit is refused with an exception rather than altered, as a shortened
  // session or name would no longer match what is stored.
  if (!IsCookieValue(Value))
    throw Exception(WideString(kSource) + u" - the cookie " + Name + u" cannot carry this value");
  const WideString path = InitParam(names::kCookiesPath);
  if (!IsCookieValue(path)) throw Exception(WideString(kSource) + u" - Tavrik_CookiesPath cannot be a cookie path");
  TWebCookie cookie;
  cookie.Name = WideToAnsi(Name);
  cookie.Value = WideToAnsi(Value);
  cookie.Path = WideToAnsi(path);
  cookie.Expires = Expires;
  cookie.MaxAge = MaxAge;
  cookie.HttpOnly = true;
  cookie.SameSite = "Strict";
  // Browsers do not return a Secure cookie over plain HTTP, so the mark follows the connection.
  // ServerContextValue is used because a client must not decide this.
  cookie.Secure = ServerContextValue(request->GetContext().get(), names::kHTTPS) == u"1";
  // One header per cookie: a later value of the same cookie replaces the earlier one.
  auto& cookies = response->Cookies;
  cookies.erase(std::remove_if(cookies.begin(), cookies.end(),
                               [&](const TWebCookie& c) { return c.Name == cookie.Name && c.Path == cookie.Path; }),
                cookies.end());
  cookies.push_back(std::move(cookie));
}

// Takes the values from the context, so the session, the user ID and the user name must be there
// before the call. The session cookie ends with the login timeout; the other two remain for later
// visits.
void TXMLSecurityWM::SetSessionCookie() {
  TComPtr<IXMLContext> context = Context();
  SendCookie(names::kSession, context->GetValue(names::kSession), GetSessionExpiration());
  SendCookie(names::kUserID, context->GetValue(names::kUserID), Now() + kPersistentDays);
  SendCookie(names::kUserName, context->GetValue(names::kUserName), Now() + kPersistentDays);
}

void TXMLSecurityWM::ClearSessionCookie() {
  // A zero Expires and a zero MaxAge make the browser drop the cookie. Logout puts the same "*"
  // into the context for a session that has ended.
  SendCookie(names::kSession, u"*", 0, 0);
  // Tells caches not to reuse the Set-Cookie header of this answer for another request.
  Request()->SetCustomHeader(u"Cache-control", u"no-cache=\"set-cookie\"");
}

int32_t TXMLSecurityWM::GetADSFlags() {
  static const std::pair<const char16_t*, int32_t> kFlags[] = {{u"LDAP_SecureAuthentication", kADSSecureAuthentication},
                                                               {u"LDAP_UseEncryption", kADSUseSSL},
                                                               {u"LDAP_UseSSL", kADSUseSSL},
                                                               {u"LDAP_ReadOnlyServer", kADSReadOnlyServer},
                                                               {u"LDAP_NoAuthentication", kADSNoAuthentication},
                                                               {u"LDAP_FastBind", kADSFastBind},
                                                               {u"LDAP_UseSigning", kADSUseSigning},
                                                               {u"LDAP_UseSealing", kADSUseSealing},
                                                               {u"LDAP_UseDelegation", kADSUseDelegation},
                                                               {u"LDAP_ServerBind", kADSServerBind}};
  int32_t flags = 0;
  for (const auto& [name, value] : kFlags)
    if (InitParam(name) == u"1") flags += value;
  return flags;
}

// ---- sessions -------------------------------------------------------------------------------

void TXMLSecurityWM::OpenSession(const WideString& Key, bool ChangePassword) {
  TXMLApplication& app = Application();
  TComPtr<IXMLContext> context = Context();
  // Made before the file is opened for changing, so the callback has no more to do than write the
  // finished text.
  const WideString stored = ChangePassword ? MakeStoredPassword(context->GetValue(u"Password")) : WideString();
  const WideString session = NewSessionID();
  const WideString remoteHost = ServerContextValue(context.get(), u"Request.RemoteHost");
  // The copied pointer keeps the store alive to the end of this call, whatever the application
  // does with its own.
  const std::shared_ptr<TSharedSecurityStore> shared = app.SharedStore;
  WideString id;
  // Runs on the security document in either branch below. Its result says whether the document was
  // changed.
  auto change = [&](IXMLCursor* document) {
    TComPtr<IXMLCursor> user = FindUserEntry(document, Key);
    // The caller's ReadUser released the lock, so the entry may have been removed since.
    if (!user) Fail(u"ERR_LOGIN_FAILED", u"OpenSession - the user is gone");
    id = user->GetValue(u"ID");
    if (ChangePassword) user->SetValue(u"Password", stored);
    // With a shared store the entry keeps just the password, so the document has changed exactly
    // when the password was written. This must stay below the SetValue of the password.
    if (shared) return ChangePassword;  // the session is the store's
    // The file holds a digest, while the cookie carries the session itself, so the file's content
    // cannot serve as a cookie. An entry has room for one session: a new login replaces the former
    // one.
    user->SetValue(u"Session", SessionDigest(session));
    user->SetValue(u"RemoteHost", remoteHost);
    user->SetValue(u"SessionExpiration", FloatToStrW(GetSessionExpiration()));
    return true;
  };
  // Here the callback merely reads the ID, so the file need not be rewritten; the lock that
  // ChangeSecurityFile would otherwise see to is taken by hand. Its result is false in this case
  // and is dropped.
  if (shared && !ChangePassword) {
    app.CheckSecurityFile();
    TLock lock(app.SecurityLock);
    change(app.SecurityDoc.get());
  } else {
    app.ChangeSecurityFile(change, Request().get());
  }
  if (shared)
    shared->OpenSession(SessionDigest(session), Key, id, UnixSeconds() + SessionTimeOutMinutes() * 60, remoteHost,
                        HostName());
  context->SetValue(names::kUserID, id);
  // The name goes out as the user typed it; the upper-cased Key serves for lookups.
  context->SetValue(names::kUserName, context->GetValue(u"UserName"));
  context->SetValue(names::kSession, session);
  SetSessionCookie();
}

// Unlike OpenSession, this creates the user's entry on a first login and rewrites the file even
// with a shared store, since the groups are kept there. It sends no cookies:
// Tavrik_LoginAfterXMLGram does that from the context values set at the end.
void TXMLSecurityWM::OpenDirectorySession(const WideString& UserName, const std::vector<WideString>& DirectoryGroups) {
  TXMLApplication& app = Application();
  TComPtr<IXMLContext> context = Context();
  const WideString session = NewSessionID();
  const WideString remoteHost = ServerContextValue(context.get(), u"Request.RemoteHost");
  const std::shared_ptr<TSharedSecurityStore> shared = app.SharedStore;
  WideString id;
  app.ChangeSecurityFile(
      [&](IXMLCursor* document) {
        if (!document || gram::IsEmptyDocument(document))
          Fail(u"ERR_LOGIN_FAILED", u"OpenDirectorySession - there is no security file to keep the session in");
        TComPtr<IXMLCursor> user = FindUserEntry(document, UserName);
        if (!user) {
          TComPtr<IXMLCursor> users = document->Select(u"Users");
          if (users->GetEOF()) users = document->AppendChild(u"Users", WideString());
          user = users->AppendChild(u"User", WideString());
          user->AppendChild(u"Name", UserName);
          // FindUserEntry compares Name_, so without this value the next login would add a second
          // entry for the same user.
          user->AppendChild(u"Name_", UserName);
        }
        id = user->GetValue(u"ID");
        // An entry made above or one stored without an ID gets one now. Logout skips its work for
        // an empty ID, so the session could not be ended without it.
        if (id.empty()) {
          id = NewGeneralID();
          user->SetValue(u"ID", id);
        }
        if (!shared) {
          user->SetValue(u"Session", SessionDigest(session));
          user->SetValue(u"RemoteHost", remoteHost);
          user->SetValue(u"SessionExpiration", FloatToStrW(GetSessionExpiration()));
        }
        // Done at each directory login, so a membership withdrawn in the directory is gone from
        // the entry after the user's next login.
        ReplaceDirectoryGroups(document, user.get(), DirectoryGroups);
        return true;
      },
      Request().get());
  if (shared)
    shared->OpenSession(SessionDigest(session), UserName, id, UnixSeconds() + SessionTimeOutMinutes() * 60, remoteHost,
                        HostName());
  context->SetValue(names::kUserID, id);
  context->SetValue(names::kSession, session);
}

void TXMLSecurityWM::AuthenticateRequest() {
  // CheckAuthentication is an optional hook: without an application, or with none installed, there
  // is nothing to run.
  if (!XMLApplication || !XMLApplication->Security.CheckAuthentication) return;
  TComPtr<IXMLRequest2> request = Request();
  // The cast yields null when the current collection is of another type, and the hook then
  // receives that null.
  XMLApplication->Security.CheckAuthentication(dynamic_cast<TXMLCollection*>(GetXMLCollection()), request.get());
}

// ---- logins ---------------------------------------------------------------------------------

WideString TXMLSecurityWM::ClientAddress() { return ServerContextValue(Context().get(), u"Request.RemoteAddr"); }

// The answer is prepared first because Refuse leaves by an exception. Refuse must not return:
// VerifyLogin would go on to hand out the result of a check that was held back.
void TXMLSecurityWM::HoldBack(TLoginThrottle::TClock::duration Wait,
                              const std::function<void(const WideString&)>& Refuse) {
  AnswerLoginThrottled(Request().get(), Wait);
  Refuse(u"ERR_LOGIN_THROTTLED");
}

// A throttled try leaves through Refuse, so a returned value is a real verdict. Tries are kept per
// name and client address, and callers pass the upper-cased name so that different spellings share
// one count.
TPasswordCheck TXMLSecurityWM::VerifyLogin(const WideString& Key, const WideString& Password, const WideString& Stored,
                                           const std::function<void(const WideString&)>& Refuse) {
  const TLoginThrottle::TResult result = Application().LoginThrottle.Verify(Key, ClientAddress(), Password, Stored);
  if (result.Throttled()) HoldBack(result.Wait, Refuse);
  return result.Check;
}

// Returns true with the session open and its cookies sent. False means an account without a
// password: no session, and NextAction leads to the change form. A refusal leaves by an exception.
bool TXMLSecurityWM::LoginXML(const WideString& UserName, const WideString& Password) {
  if (UserName.empty()) Fail(u"ERR_EMAIL_NULL", u"LoginXML - no user name");
  const TUserFacts user = ReadUser(UserName);
  // An unknown name and a wrong password are one answer.
  auto refuse = [&](const WideString& code) {
    // Comes before Fail, which throws, so a refused login also drops the browser's old session
    // cookie.
    ClearSessionCookie();
    Fail(code, u"LoginXML - UserName[" + UserName + u"]");
  };
  // An unknown name costs the digest a wrong password costs; a name with
  // too many failures from this address waits (429), known or not.
  if (!user.Found) {
    // The verdict is ignored, since an unknown name is refused in either case; the call is there
    // for its cost and for the throttle.
    VerifyLogin(UpperW(UserName), Password, WideString(), refuse);
    refuse(u"ERR_LOGIN_FAILED");
  }
  if (user.HasPassword()) {
    // An empty password is wrong without asking the throttle or computing a digest.
    const TPasswordCheck check =
        Password.empty() ? TPasswordCheck::Wrong : VerifyLogin(UpperW(UserName), Password, user.Password, refuse);
    if (check == TPasswordCheck::Wrong) refuse(u"ERR_LOGIN_FAILED");
    // Tested after the password, so that somebody with a wrong password is told ERR_LOGIN_FAILED
    // and does not learn that the account is disabled.
    if (user.Disabled()) refuse(u"ERR_DISABLED_ACCOUNT");
    // A clear-text password of an older file is stored salted now.
    OpenSession(UserName, check == TPasswordCheck::RightInClear);
    return true;
  }
  if (user.Disabled()) refuse(u"ERR_DISABLED_ACCOUNT");
  TComPtr<IXMLContext> context = Context();
  context->SetValue(u"COMMENT", u"CMT_NO_PASSWORD");
  context->SetValue(u"HasCurrentPwd", u"False");
  // The change form does not let the user simply choose a password: for an entry without one,
  // Tavrik_ChangePwdAfterXMLGram asks for the supervisor.
  context->SetValue(u"NextAction", names::kFormChangePwd);
  ClearSessionCookie();
  return false;
}

// The directory decides about the password by accepting a bind in the user's name. Afterwards the
// user's groups are read, and the session is opened on a local entry that is created if needed.
bool TXMLSecurityWM::LoginLDAP(const WideString& UserName, const WideString& Password) {
  if (UserName.empty()) Fail(u"ERR_USERNAME_NULL", u"LoginLDAP - no user name");
  // In LDAP a simple bind with a name and an empty password is an unauthenticated bind, which a
  // server may answer with success. It is therefore refused before any connection is made.
  if (Password.empty()) {
    ClearSessionCookie();
    Fail(u"ERR_LOGIN_FAILED", u"LoginLDAP - an empty password is refused");
  }
  TComPtr<IXMLContext> context = Context();
  // Set before the expansions below, which read the context, so that a template can refer to the
  // user's name.
  context->SetValue(names::kUserName, UserName);
  const TServerSettings& settings = Settings();
  const WideString bindName = ExpandEscaped(settings.LDAPUserName, context.get(), &EscapeDNValue);
  // The templates expanded after this line can refer to the bind name as {$LDAP_UserName}.
  context->SetValue(u"LDAP_UserName", bindName);
  const WideString path = ExpandEscaped(settings.LDAPUserURL, context.get(), &EscapeDNValue);
  const int32_t flags = GetADSFlags();
  // The certificates a TLS connection's server may show.
  const WideString caFile = TrimW(settings.LDAPCACertFile);
  // Guessing against the directory is held back as against the security
  // file: a bind is a try of the name from this address.
  TLoginThrottle& throttle = Application().LoginThrottle;
  const WideString key = UpperW(UserName), address = ClientAddress();
  // A zero wait admits the try. This has to come before the connection, or a held-back name would
  // still reach the directory.
  const TLoginThrottle::TClock::duration wait = throttle.Admit(key, address);
  if (wait > TLoginThrottle::TClock::duration::zero())
    HoldBack(wait, [&](const WideString& code) {
      ClearSessionCookie();
      Fail(code, u"LoginLDAP - UserName[" + UserName + u"]");
    });
  try {
    // The constructor does the bind, so reaching the end of the block means the password was
    // accepted. The connection itself is not needed and closes at once.
    TDirectoryConnection user(path, bindName, Password, flags, caFile);
  } catch (const EDirectoryError& e) {
    ClearSessionCookie();
    Fail(e.Message(), u"LoginLDAP - " + path);
  }
  // Not reached after a failed bind, so the throttle hears of successes alone.
  throttle.Succeeded(key, address);
  std::vector<WideString> groups;
  const WideString searchPath = ExpandEscaped(settings.LDAPSearchURL, context.get(), &EscapeDNValue);
  // Without a search address the group list stays empty, and ReplaceDirectoryGroups then removes
  // the user from the groups that carry a DirectoryGroupName.
  if (!TrimW(searchPath).empty()) {
    // A filter has other special characters than a distinguished name, such as "*" and
    // parentheses, hence the other escape.
    const WideString filter = ExpandEscaped(settings.LDAPMembershipFilter, context.get(), &EscapeFilterValue);
    // The search binds as the login did, over the same kind of connection.
    auto findGroups = [&] {
      TDirectoryConnection search(searchPath, bindName, Password, flags, caFile);
      for (const WideString& name : search.SearchNames(filter)) groups.push_back(MapDirectoryGroup(name));
    };
    // An error in the search ends the login before OpenDirectorySession, so nobody gets a session
    // with groups that were not read. The exception keeps its text behind the prefix.
    AddFailureContext(findGroups, [] {
      RaiseCurrentAs<Exception, EDirectoryError>(u"TXMLSecurityWM.Tavrik_LoginAfterXMLGram.GetLDAPGroups - ");
    });
  }
  OpenDirectorySession(UserName, groups);
  return true;
}

// Each path ends in Fail, so no value is returned; the settings are read to name the account in
// the message.
bool TXMLSecurityWM::LoginWinNT(const WideString& UserName, const WideString& Password) {
  if (UserName.empty()) Fail(u"ERR_USERNAME_NULL", u"LoginWinNT - no user name");
  if (Password.empty()) Fail(u"NT Password cannot be blank", u"LoginWinNT");
  WideString domain = InitParam(u"WinNT_Domain"), bindName = UserName;
  const size_t backslash = UserName.find(u'\\');
  // With several domains allowed, "CORP\BOB" has its backslash at 4 and gives the domain "CORP"
  // and the name "BOB". Otherwise the configured domain is used and the name stays whole.
  if (InitParam(u"WinNT_AllowMultiDomain") == u"1" && backslash != WideString::npos) {
    domain = UserName.substr(0, backslash);
    bindName = UserName.substr(backslash + 1);
  }
  Context()->SetValue(names::kUserName, UserName);
  const WideString path = u"WinNT://" + domain + u"/" + bindName;
  ClearSessionCookie();
  const WideString message = path +
                             u" Exception: Windows NT domain logins are not available on this system; "
                             u"set Tavrik_SecurityDirectory to XML or LDAP";
  Fail(message, u"LoginWinNT");
}

// ---- handlers -------------------------------------------------------------------------------

void TXMLSecurityWM::Tavrik_LoginAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLContext> context = Context();
  // The switches count only when the server set them.
  if (ServerContextValue(context.get(), names::kSkipLogin) == u"1") return;
  // With this switch the password is not checked and no session is opened, but the cookies, the
  // profile and the redirect still follow, from values already in the context.
  const bool opened = ServerContextValue(context.get(), names::kSkipLoginAuthentication) != u"1";
  if (opened) {
    // Name_ is compared exactly, so the name is brought to the stored upper case here, once for
    // the three kinds of login.
    const WideString userName = UpperW(context->GetValue(u"UserName"));
    const WideString password = context->GetValue(u"Password");
    const WideString directory = UpperW(TrimW(InitParam(names::kSecurityDirectory)));
    // Stays false for a directory kind that is not known, and then nobody is logged in and no
    // NextAction is set. An unset parameter means XML.
    bool done = false;
    if (directory.empty() || directory == u"XML") done = LoginXML(userName, password);
    else if (directory == u"LDAP") done = LoginLDAP(userName, password);
    else if (directory == u"WINNT") done = LoginWinNT(userName, password);
    if (!done) return;
  }
  // LoginXML has already sent these cookies through OpenSession, and SendCookie replaces cookies
  // of the same name and path, so none goes out twice. A directory login gets its cookies here.
  SetSessionCookie();
  TComPtr<IXMLRequest2> request = Request();
  Application().LoadProfile(request.get());
  // Left out when the login check was skipped, as no new session was opened then.
  if (opened) AuthenticateRequest();
  context->SetValue(u"NextAction", names::kInnerRedirect);
}

void TXMLSecurityWM::Tavrik_LoginException(TObject*, IXMLService*, const WideString&,
                                           const WideString& ExceptionMessage, bool& Handled) {
  TComPtr<IXMLContext> context = Context();
  context->SetValue(names::kException, ExceptionMessage);
  context->SetValue(u"NextAction", names::kFormLogin);
  // Marks the exception as dealt with; the message travels in the context to the form that
  // NextAction names.
  Handled = true;
}

void TXMLSecurityWM::Tavrik_ChangePwdException(TObject*, IXMLService*, const WideString&,
                                               const WideString& ExceptionMessage, bool& Handled) {
  TComPtr<IXMLContext> context = Context();
  context->SetValue(names::kException, ExceptionMessage);
  context->SetValue(u"NextAction", names::kFormChangePwd);
  Handled = true;
}

void TXMLSecurityWM::Tavrik_LogoutAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLContext> context = Context();
  ClearSessionCookie();
  // The session stored on the entry ends too, so the old cookie opens nothing.
  const WideString id = ServerContextValue(context.get(), names::kUserID);
  // Both values must come from the server: a user ID sent by the client ends nobody's session.
  if (ServerContextValue(context.get(), names::kAuthenticated) == u"1" && !id.empty()) {
    TXMLApplication& app = Application();
    const WideString key = UpperW(ServerContextValue(context.get(), names::kUserName));
    if (const std::shared_ptr<TSharedSecurityStore> shared = app.SharedStore) {
      // This device's session ends; the user's others stay.
      shared->EndSession(SessionDigest(context->GetValue(names::kSession)));
    } else {
      app.ChangeSecurityFile(
          [&](IXMLCursor* document) {
            if (!document) return false;
            for (TComPtr<IXMLCursor> user = document->Select(u"Users/User"); !user->GetEOF(); user->Next()) {
              if (user->GetValue(u"ID") != id) continue;
              // When the name is known, the entry must match it as well as the ID, so a second
              // entry with the same ID keeps its session.
              if (!key.empty() && user->GetValue(u"Name_") != key) continue;
              user->SetValue(u"Session", WideString());
              return true;
            }
            // No entry matched, so the file is reported as unchanged.
            return false;
          },
          Request().get());
    }
  }
  // The login form follows in the same request, and UpdateLanguageProfile tests this value: with
  // "0" it no longer writes to the profile of the user who left.
  context->SetValue(names::kAuthenticated, u"0");
  context->SetValue(names::kSession, u"*");
}

void TXMLSecurityWM::Tavrik_CheckChangePwdAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLContext> context = Context();
  const WideString typed = context->GetValue(u"UserName");
  const WideString userName = UpperW(typed);
  if (userName.empty()) Fail(u"UserName cannot be blank", names::kCheckChangePwdAfterXMLGram);
  // A name that does not fit a cookie is just not remembered; calling SendCookie with it would
  // throw and break the form.
  if (IsCookieValue(typed)) SendCookie(names::kUserName, typed, Now() + kPersistentDays);
  // An unknown name is told what a user with a password is.
  const TUserFacts user = ReadUser(userName);
  const bool hasPassword = !user.Found || user.HasPassword();
  context->SetValue(u"HasCurrentPwd", hasPassword ? u"True" : u"False");
  context->SetValue(u"NextAction", names::kFormChangePwd);
}

void TXMLSecurityWM::Tavrik_ChangePwdAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  TComPtr<IXMLContext> context = Context();
  const WideString userName = UpperW(context->GetValue(u"UserName"));
  if (userName.empty()) Fail(u"ERR_EMAIL_NULL", WideString(names::kChangePwdAfterXMLGram) + u" - no user name");
  const TUserFacts user = ReadUser(userName);
  // Throws through Fail, so the code after each use may rely on the condition that was tested.
  auto refuse = [&](const WideString& code) {
    ClearSessionCookie();
    Fail(code, WideString(names::kChangePwdAfterXMLGram) + u" - UserName[" + userName + u"]");
  };
  if (!user.Found) refuse(u"ERR_LOGIN_FAILED");
  // Whether a current password is asked for is the security file's to say.
  const bool hasCurrent = user.HasPassword();
  if (hasCurrent) {
    const WideString current = context->GetValue(u"CurrentPassword");
    // The current password is checked through the same throttle as a login, so tries made here and
    // there count together. A right one that was stored in clear is accepted too, as the new
    // password replaces it anyway.
    if (current.empty() || VerifyLogin(userName, current, user.Password, refuse) == TPasswordCheck::Wrong)
      refuse(u"ERR_LOGIN_FAILED");
  } else {
    // A first password is given by the supervisor only.
    ClearSessionCookie();
    Request()->CheckSupervisor();
  }
  if (user.Disabled()) refuse(u"ERR_DISABLED_ACCOUNT");
  // IndexOf tells a field that was not sent from one sent empty, and each has its own code. Two
  // empty fields are equal and so reach ERR_EMPTY_PASSWORD; an empty Password with a filled
  // Confirm stops at ERR_CHANGE_DISCREPANCIES.
  if (context->IndexOf(u"Password") < 0) refuse(u"ERR_MISSING_CHANGE_PASSWORD");
  if (context->IndexOf(u"Confirm") < 0) refuse(u"ERR_MISSING_CHANGE_CONFIRM");
  if (context->GetValue(u"Password") != context->GetValue(u"Confirm")) refuse(u"ERR_CHANGE_DISCREPANCIES");
  if (context->GetValue(u"Password").empty()) refuse(u"ERR_EMPTY_PASSWORD");
  // Stores the context's Password, which the tests above have found to be confirmed and not empty,
  // and opens a session with it.
  OpenSession(userName, true);
  if (hasCurrent) {
    context->SetValue(u"NextAction", names::kFormLogin);
  } else {
    context->SetValue(u"HasCurrentPwd", WideString());
    context->SetValue(u"NextAction", names::kInnerRedirect);
  }
}

void TXMLSecurityWM::Tavrik_FormLoginBeforeXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  UpdateLanguageProfile();
}

void TXMLSecurityWM::UpdateLanguageProfile() {
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLCursor> profile = request->GetProfileDoc();
  // Without a profile there is nothing to compare or update.
  if (!profile || gram::IsEmptyDocument(profile.get())) return;
  if (UpperW(InitParam(names::kSecurityLevel)) == u"NONE") return;
  TComPtr<IXMLContext> context = request->GetContext();
  // Only a user's own profile is written.
  if (ServerContextValue(context.get(), names::kAuthenticated) != u"1") return;
  const WideString language = context->GetValue(names::kLanguage);
  // The language is written when it differs from the stored one, so showing the form again does
  // not cause another update.
  if (language.empty() || language == profile->GetValue(names::kLanguage)) return;
  // The update action takes its name and value from the context, so both must be set before
  // Execute.
  context->SetValue(u"ProfileName", names::kLanguage);
  context->SetValue(u"ProfileValue", language);
  if (IXMLCollection* collection = GetXMLCollection()) collection->Execute(names::kUpdateProfileValue);
}

void TXMLSecurityWM::Tavrik_InnerRedirectBeforeXMLService(TObject*, IXMLService*, bool& Handled) {
  // Set before anything else, so that the early returns below also count as handled.
  Handled = true;
  TComPtr<IXMLRequest2> request = Request();
  TComPtr<IXMLContext> context = request->GetContext();
  const WideString script = context->GetValue(names::kScriptName);
  const WideString mode = UpperW(TrimW(InitParam(names::kRedirect)));
  // Only a page of this server, as the browser reads the address: anything
  // else goes to the default action.
  const WideString base =
      OwnOriginTarget(FormDecode(TrimW(context->GetValue(names::kBaseHREF))), OwnOrigins(context.get()))
          .value_or(WideString());
  // Searching for an empty script name would match at 0, so that case is ruled out first. npos
  // means that the address does not lead through this script and cannot be run in-process.
  const size_t at = script.empty() ? WideString::npos : base.find(script);
  if (!base.empty() && (mode == u"CLIENT" || at == WideString::npos)) {
    request->SetContentType(u"text/html");
    // The address stands inside a quoted script string, so it is escaped for that place.
    request->SetContent(u"<html><head><script language=\"javascript\">location.href = \"" +
                        EscapeScriptStringTextAndControls(base) + u"\";</script></head><body></body></html>");
    return;
  }
  if (!base.empty() && mode == u"SERVER") {
    request->Redirect(base);
    return;
  }
  // In-process: the action and parameters that follow the script name.
  WideString rest = base.empty() ? WideString() : base.substr(std::min(base.size(), at + script.size() + 1));
  WideString action, params;
  // The setting selects where the action stands: as a parameter among the others, or directly
  // behind the script name.
  if (XMLApplication && XMLApplication->ServerSettings().UseTavrikAction) {
    if (const size_t q = rest.find(u'?'); q != WideString::npos) rest = rest.substr(q + 1);
    TWideStrings kept;
    for (size_t start = 0; start <= rest.size();) {
      size_t end = rest.find(u'&', start);
      if (end == WideString::npos) end = rest.size();
      const WideString item = rest.substr(start, end - start);
      // 14 is the length of the action parameter's name with its "=", so the two must change
      // together. Of several such items the last one counts. Empty items are dropped, so
      // "A=1&&B=2" is kept as "A=1&B=2".
      if (item.size() >= 14 && SameTextW(std::u16string_view(item).substr(0, 14), WideString(names::kAction) + u"="))
        action = item.substr(14);
      else if (!item.empty()) params += (params.empty() ? u"" : u"&") + item;
      start = end + 1;
    }
  } else {
    const size_t q = rest.find(u'?');
    // "Home?A=1" gives the action "Home" and the parameters "A=1". Without a "?" the whole rest is
    // the action.
    action = rest.substr(0, q);
    if (q != WideString::npos) params = rest.substr(q + 1);
  }
  // An address without an action falls back to the context's default, then to the init parameter,
  // then to the fixed name, so the action is not empty below.
  if (action.empty()) action = context->GetValue(names::kDefaultAction);
  if (action.empty()) action = InitParam(names::kDefaultAction);
  if (action.empty()) action = u"Default";
  context->SetValue(u"Action", action);
  context->SetValue(u"NextAction", action);
  // The parameters come from the client's address: they keep its mark.
  for (size_t start = 0; start < params.size();) {
    size_t end = params.find(u'&', start);
    if (end == WideString::npos) end = params.size();
    const WideString item = params.substr(start, end - start);
    // The first "=" separates name and value: "a=b=c" sets a to "b=c". An item without one sets an
    // empty value, and an empty item has an empty name, which IsRedirectParamAllowed refuses.
    const size_t eq = item.find(u'=');
    const WideString name = item.substr(0, eq);
    if (IsRedirectParamAllowed(name))
      gram::SetContextValue(context.get(), name, eq == WideString::npos ? WideString() : item.substr(eq + 1), true);
    start = end + 1;
  }
}
