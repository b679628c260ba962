// Authentication, authorization and the security and bypass files, through
// requests built here as a host would hand them in (client values marked).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLPasswords.h"
#include "foundation/XSLProc.h"
#include "platform/web/MemoryWeb.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"
#include "script_engine/TavrikGenID.h"
#include "tests/app_server/AppFixture.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

using TValues = std::vector<std::pair<WideString, WideString>>;

WideString DayNumber(double value) { return FloatToStrW(value); }

// One user entry of the security file; Session is the id a client
// presents (the file keeps its digest).
struct TUser {
  WideString Name, ID, Password, Enabled = u"1", Session, Expiration, Groups, FullName;
};

WideString UserXML(const TUser& u) {
  WideString groups;
  for (size_t start = 0; start < u.Groups.size();) {
    size_t end = u.Groups.find(u',', start);
    if (end == WideString::npos) end = u.Groups.size();
    groups += u"<Group>" + u.Groups.substr(start, end - start) + u"</Group>";
    start = end + 1;
  }
  return u"<User><Name>" + u.Name + u"</Name><Name_>" + UpperW(u.Name) + u"</Name_><ID>" + u.ID + u"</ID><FullName>" +
         u.FullName + u"</FullName><Password>" + u.Password + u"</Password><Enabled>" + u.Enabled +
         u"</Enabled><Session>" + SessionDigest(u.Session) + u"</Session><SessionExpiration>" + u.Expiration +
         u"</SessionExpiration><Groups>" + groups + u"</Groups></User>";
}

WideString SecurityXML(const std::vector<TUser>& users) {
  WideString xml =
      u"<?xml version=\"1.0\"?><Security><Groups>"
      u"<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
      u"<Group><ID>SALES</ID><FieldName></FieldName><Name>IsSales</Name></Group>"
      u"</Groups><Users>";
  for (const TUser& u : users) xml += UserXML(u);
  return xml + u"</Users></Security>";
}

WideString LogOf(const TComPtr<TXMLRequest>& r) {
  return r->GetLogErrors() ? r->GetLogErrors()->GetText() : WideString();
}

// An OnAuthenticate (or OnByPass, OnAuthorize) listener with a test's behaviour.
class TSecurityListener : public TQuietCollectionListener {
 public:
  using TQuietCollectionListener::TQuietCollectionListener;
  std::function<void(TAuthenticateEventArgs*)> Authenticate;
  std::function<void(TAuthorizeEventArgs*)> Authorize;
  std::function<void(TByPassEventArgs*)> ByPass;
  void OnAuthenticate(IXMLCollection*, TAuthenticateEventArgs* Args) override {
    if (Authenticate) Authenticate(Args);
  }
  void OnAuthorize(IXMLCollection*, TAuthorizeEventArgs* Args) override {
    if (Authorize) Authorize(Args);
  }
  void OnByPass(IXMLCollection*, TByPassEventArgs* Args) override {
    if (ByPass) ByPass(Args);
  }
};

class XMLAppSecurityTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    savedCheckFileAge_ = CheckFileAge.load();
    CheckFileAge = true;
    generator_ = MakeCom<TTavrikGenerator>();
    generator_->FileName = dir(u"generators.xml");
    generator_->InMemory = true;
    generator_->Counters.AddWithValue(u"GENERAL", 41);
    SetTavrikGenerator(generator_.get());
    alicePassword_ = MakeStoredPassword(u"wonder", 1000);
    const WideString tomorrow = DayNumber(Now() + 1);
    users_ = {
        {u"Alice", u"u-alice", alicePassword_, u"1", u"A11CE5E5510N", tomorrow, u"ADM", u"Alice Liddell"},
        {u"Bob", u"u-bob", u"", u"1", u"", u"", u"SALES"},  // never logged in, no password
        {u"Carol", u"u-carol", MakeStoredPassword(u"carol-pw", 1000), u"0", u"CA201", tomorrow, u"ADM"},
        {u"Dave", u"u-dave", u"", u"1", u"DA5E", DayNumber(Now() - 1), u"ADM"},
        {u"Erin", u"u-erin", u"legacy", u"1", u"E414", u"", u""},  // a clear-text password of an older file
        {u"Frank", u"u-frank", u"", u"1", u"F4A4", u"soon", u"ADM"},
        {u"Gina", u"u-gina", u"", u"1", u"G14A", tomorrow, u"SALES"},
    };
    WriteText(dir(u"Security.xml"), WideToUtf8(SecurityXML(users_)));
    app.SecurityFile = dir(u"Security.xml");
    pool_ = Pool(u"User", 1);
    collection_ = pool_->GetXMLCollection(0);
  }
  void TearDown() override {
    if (collection_) collection_->GetCollectionEvents()->Clear();
    CheckFileAge = savedCheckFileAge_;
    SetTavrikGenerator(nullptr);
    AppFixture::TearDown();
  }

  // A request from a client at Address: Values as the client sent them.
  TComPtr<TXMLRequest> ClientRequest(const TValues& values, const WideString& address = u"198.51.100.7") {
    TComPtr<TXMLRequest> r = MakeRequest();
    TXMLContext& context = r->ContextObject();
    for (const auto& [name, value] : values) context.SetClientValue(name, value);
    context.SetValue(u"Request.RemoteAddr", address);
    context.SetValue(u"Request.RemoteHost", address);
    MarkInternalRequest(&context, false);
    return r;
  }
  // Authenticates; answers the refusal's code, or "" when the request may go on.
  WideString Authenticate(const TComPtr<TXMLRequest>& r) {
    collection_->SetXMLRequest(R2(r));
    WideString message = MessageOf([&] { app.CheckAuthentication(collection_, R2(r)); });
    return message == u"<no exception>" ? WideString() : message;
  }
  // Authorizes the action Action of the Shop module, whose service allows Allowed
  // (upper-cased group and user ids; none: everyone).
  WideString Authorize(const TComPtr<TXMLRequest>& r, const WideString& action, std::vector<WideString> allowed) {
    auto* component = dynamic_cast<TCustomXMLComponent*>(collection_->LookupComponent(action));
    EXPECT_NE(component, nullptr);
    TWideStrings& list = component->GetXMLService()->SecurityList;
    list.Clear();
    for (const WideString& item : allowed) list.Add(item);
    collection_->SetXMLRequest(R2(r));
    WideString message = MessageOf([&] { app.CheckAuthorization(collection_, component, action, R2(r)); });
    return message == u"<no exception>" ? WideString() : message;
  }
  TSecurityListener* Listener() {
    auto* listener = new TSecurityListener(&owner_);
    listener->SetName(u"Guard");
    collection_->GetCollectionEvents()->AddObject(u"Shop.Guard", listener);
    return listener;
  }
  void Level(const WideString& level) { app.InitParams->SetValue(u"Tavrik_SecurityLevel", level); }

  bool savedCheckFileAge_ = true;
  TComPtr<TTavrikGenerator> generator_;
  WideString alicePassword_;
  std::vector<TUser> users_;
  TXMLCollectionPool* pool_ = nullptr;
  TXMLCollection* collection_ = nullptr;
  TComponent owner_{nullptr};
};

// ---- authentication -------------------------------------------------------------------------

struct TAuthCase {
  const char* Name;
  const char16_t* Level;
  bool Design;
  TValues Client;
  const char16_t* Refusal;  // the error code; nullptr: the request goes on
  const char16_t* Logged;   // part of the request log (nullptr: not checked)
  const char16_t* Authenticated;
  const char16_t* UserID;   // nullptr: not checked; "*": any fresh one
  const char16_t* IsAdmin;  // the group flag; nullptr: not checked
};

const TAuthCase kAuthCases[] = {
    // What the checks do.
    {"a user is required on every request",
     u"GLOBAL",
     false,
     {},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"TXMLApplication.CheckAuthentication",
     nullptr,
     nullptr,
     nullptr},
    {"a design installation runs anonymously with a fresh id",
     u"GLOBAL",
     true,
     {},
     nullptr,
     nullptr,
     u"0",
     u"*",
     nullptr},
    {"a wrong password fails a required user",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Password", u"nope"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"TXMLApplication.CheckAuthentication - AutoLogin failed Tavrik_UserName[alice]",
     nullptr,
     nullptr,
     nullptr},
    {"a wrong password leaves an optional user unauthenticated",
     u"",
     false,
     {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Password", u"nope"}},
     nullptr,
     nullptr,
     u"0",
     u"",
     u"0"},
    {"the right password logs in",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Password", u"wonder"}},
     nullptr,
     nullptr,
     u"1",
     u"u-alice",
     u"1"},
    {"the stored session logs in, whatever the name's case",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"aLiCe"}, {u"Tavrik_Session", u"A11CE5E5510N"}},
     nullptr,
     nullptr,
     u"1",
     u"u-alice",
     u"1"},
    {"another session fails",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Session", u"A11CE5E5510X"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"TXMLApplication.CheckAuthentication - Session mismatch",
     nullptr,
     nullptr,
     nullptr},
    {"a user without a stored password cannot log in by password",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"gina"}, {u"Tavrik_Password", u"anything"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"AutoLogin failed Tavrik_UserName[gina]",
     nullptr,
     nullptr,
     nullptr},
    {"an unknown user",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"zoe"}, {u"Tavrik_Session", u"Z"}},
     u"Tavrik_UNKNOWN_USER",
     u"Cannot find user Tavrik_UserName[zoe] in Security.xml",
     nullptr,
     nullptr,
     nullptr},
    {"an expired session",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"dave"}, {u"Tavrik_Session", u"DA5E"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"TXMLApplication.CheckAuthentication - Session expired Now[",
     nullptr,
     nullptr,
     nullptr},
    {"an unknown user without a required login runs anonymously",
     u"NONE",
     false,
     {{u"Tavrik_UserName", u"zoe"}},
     nullptr,
     nullptr,
     u"0",
     u"",
     nullptr},

    // Mended: refused cases that a looser check lets through.
    {"a name alone is never enough (no session was ever opened)",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"bob"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"Session mismatch",
     nullptr,
     nullptr,
     nullptr},
    {"a name alone gives no identity and no group",
     u"",
     false,
     {{u"Tavrik_UserName", u"gina"}},
     nullptr,
     nullptr,
     u"0",
     u"",
     u"0"},
    {"a name with the wrong session gives no identity and no group",
     u"",
     false,
     {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Session", u"A11CE5E5510X"}},
     nullptr,
     nullptr,
     u"0",
     u"",
     u"0"},
    {"a disabled account with its session",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"carol"}, {u"Tavrik_Session", u"CA201"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"TXMLApplication.CheckAuthentication - Account disabled Tavrik_UserName[carol]",
     nullptr,
     nullptr,
     nullptr},
    {"a disabled account with its password",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"carol"}, {u"Tavrik_Password", u"carol-pw"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"AutoLogin failed Tavrik_UserName[carol]",
     nullptr,
     nullptr,
     nullptr},
    {"a disabled account is not authenticated even when optional",
     u"",
     false,
     {{u"Tavrik_UserName", u"carol"}, {u"Tavrik_Session", u"CA201"}},
     nullptr,
     nullptr,
     u"0",
     u"",
     u"0"},
    {"an expiry that is not a day number counts as passed",
     u"GLOBAL",
     false,
     {{u"Tavrik_UserName", u"frank"}, {u"Tavrik_Session", u"F4A4"}},
     u"Tavrik_AUTHENTICATION_REQUIRED",
     u"Session expired",
     nullptr,
     nullptr,
     nullptr},
    {"a client's Tavrik_Authenticated and group flag do not survive",
     u"",
     false,
     {{u"Tavrik_Authenticated", u"1"}, {u"IsAdmin", u"1"}},
     nullptr,
     nullptr,
     u"0",
     nullptr,
     u""},
};

TEST_F(XMLAppSecurityTest, AuthenticationCases) {
  for (const TAuthCase& c : kAuthCases) {
    SCOPED_TRACE(c.Name);
    Level(c.Level);
    app.InitParams->SetValue(u"Tavrik_Design", c.Design ? u"1" : u"0");
    TComPtr<TXMLRequest> r = ClientRequest(c.Client);
    const WideString refusal = Authenticate(r);
    EXPECT_EQ(WideToUtf8(refusal), WideToUtf8(c.Refusal ? c.Refusal : u""));
    const WideString log = LogOf(r);
    if (c.Logged) EXPECT_TRUE(Contains(log, c.Logged)) << WideToUtf8(log);
    if (c.Refusal) {
      EXPECT_NE(Value(r, u"Tavrik_Authenticated"), u"1");
      // Neither the password nor a session value is shown.
      for (const auto& [name, value] : c.Client)
        if (name == u"Tavrik_Password" || name == u"Tavrik_Session") EXPECT_FALSE(Contains(log, value));
      EXPECT_FALSE(Contains(log, u"A11CE5E5510N"));
      continue;
    }
    EXPECT_EQ(Value(r, u"Tavrik_Authenticated"), c.Authenticated);
    if (c.UserID && WideString(c.UserID) == u"*") EXPECT_FALSE(Value(r, u"Tavrik_UserID").empty());
    else if (c.UserID) EXPECT_EQ(WideToUtf8(Value(r, u"Tavrik_UserID")), WideToUtf8(c.UserID));
    if (c.IsAdmin) EXPECT_EQ(WideToUtf8(Value(r, u"IsAdmin")), WideToUtf8(c.IsAdmin));
  }
}

// Where the browser says the request comes from, against the request's own
// host, decides whether Alice's session opens it.
TEST_F(XMLAppSecurityTest, ASessionSentFromAnotherSiteOpensNothing) {
  struct TSiteCase {
    const char* Name;
    TValues Headers;
    bool Authenticated;
  };
  const TSiteCase cases[] = {
      {"no header (a program)", {}, true},
      {"same origin", {{u"Request.Origin", u"http://shop.example:8080"}}, true},
      {"same origin, other case", {{u"Request.Origin", u"HTTP://Shop.Example:8080"}}, true},
      {"another port", {{u"Request.Origin", u"http://shop.example:9000"}}, false},
      {"another host", {{u"Request.Origin", u"http://evil.example:8080"}}, false},
      {"an opaque origin", {{u"Request.Origin", u"null"}}, false},
      {"the origin wins over the fetch site",
       {{u"Request.Origin", u"http://evil.example"}, {u"Request.SecFetchSite", u"same-origin"}},
       false},
      {"fetch site same-origin", {{u"Request.SecFetchSite", u"same-origin"}}, true},
      {"fetch site none (typed in)", {{u"Request.SecFetchSite", u"none"}}, true},
      {"fetch site same-site", {{u"Request.SecFetchSite", u"same-site"}}, false},
      {"fetch site cross-site", {{u"Request.SecFetchSite", u"cross-site"}}, false},
      {"the fetch site wins over the referer",
       {{u"Request.SecFetchSite", u"cross-site"}, {u"Request.Referer", u"http://shop.example:8080/List"}},
       false},
      {"referer of this host", {{u"Request.Referer", u"http://shop.example:8080/List?a=b"}}, true},
      {"referer of another host", {{u"Request.Referer", u"http://evil.example/shop.example:8080/"}}, false},
      {"referer with a user part", {{u"Request.Referer", u"http://shop.example:8080@evil.example/"}}, false},
  };
  for (const TSiteCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TValues values = {
        {u"Tavrik_UserName", u"Alice"}, {u"Tavrik_Session", u"A11CE5E5510N"}, {u"Request.Host", u"shop.example:8080"}};
    for (const auto& header : c.Headers) values.push_back(header);
    TComPtr<TXMLRequest> r = ClientRequest(values);
    EXPECT_EQ(Authenticate(r), u"");
    EXPECT_EQ(Value(r, u"Tavrik_Authenticated"), c.Authenticated ? u"1" : u"0");
    EXPECT_EQ(Value(r, u"IsAdmin"), c.Authenticated ? u"1" : u"0");
    // A service for administrators refuses it.
    if (!c.Authenticated) EXPECT_EQ(Authorize(r, u"A", {u"ADM"}), u"Tavrik_AUTHENTICATION_REQUIRED");
  }
  // The default port of the scheme may be left out on either side.
  TComPtr<TXMLRequest> r = ClientRequest({{u"Tavrik_UserName", u"Alice"},
                                          {u"Tavrik_Session", u"A11CE5E5510N"},
                                          {u"Request.Host", u"shop.example:80"},
                                          {u"Request.Origin", u"http://shop.example"}});
  EXPECT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Value(r, u"Tavrik_Authenticated"), u"1");
  // A user required: the refusal says why.
  Level(u"GLOBAL");
  r = ClientRequest({{u"Tavrik_UserName", u"Alice"},
                     {u"Tavrik_Session", u"A11CE5E5510N"},
                     {u"Request.Host", u"shop.example:8080"},
                     {u"Request.SecFetchSite", u"cross-site"}});
  EXPECT_EQ(Authenticate(r), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_TRUE(Contains(LogOf(r), u"Cross-site request")) << WideToUtf8(LogOf(r));
}

// Guessing a password by automatic logins: after the free failures from one
// address the right password from there is held back (Tavrik_LOGIN_THROTTLED),
// without a digest, until the wait is over; from another address the user
// still logs in.
TEST_F(XMLAppSecurityTest, AutomaticLoginsAreThrottledPerUserNameAndAddress) {
  Level(u"GLOBAL");
  app.LoginThrottle.FreeFailures = 3;
  app.LoginThrottle.FirstDelay = app.LoginThrottle.MaxDelay = std::chrono::hours(1);
  auto login = [&](const WideString& name, const WideString& password, const WideString& address) {
    return ClientRequest({{u"Tavrik_UserName", name}, {u"Tavrik_Password", password}}, address);
  };
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Authenticate(login(u"alice", u"guess" + IntToStrW(i), u"203.0.113.9")),
              u"Tavrik_AUTHENTICATION_REQUIRED");
  const uint64_t digests = PasswordDigestsComputed();
  TComPtr<TXMLRequest> r = login(u"Alice", u"wonder", u"203.0.113.9");
  EXPECT_EQ(Authenticate(r), u"Tavrik_LOGIN_THROTTLED");
  EXPECT_TRUE(Contains(LogOf(r), u"AutoLogin throttled Tavrik_UserName[Alice]")) << WideToUtf8(LogOf(r));
  EXPECT_EQ(PasswordDigestsComputed(), digests);
  // The same user from another address, and another user from there, are
  // not held back.
  EXPECT_EQ(Authenticate(login(u"alice", u"wonder", u"198.51.100.20")), u"");
  EXPECT_EQ(Authenticate(login(u"erin", u"legacy", u"203.0.113.9")), u"");
}

TEST_F(XMLAppSecurityTest, ALoginByPasswordCopiesTheStoredSessionAndTheUsersValues) {
  Level(u"GLOBAL");
  TComPtr<TXMLRequest> r = ClientRequest({{u"Tavrik_UserName", u"Alice"}, {u"Tavrik_Password", u"wonder"}});
  ASSERT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Value(r, u"Tavrik_Session"), SessionDigest(u"A11CE5E5510N"));
  EXPECT_EQ(Value(r, u"Tavrik_UserFullName"), u"Alice Liddell");
  EXPECT_EQ(Value(r, u"Tavrik_UserMessenger"), u"Alice");  // none stored: the name
  EXPECT_EQ(Value(r, u"IsAdmin"), u"1");
  EXPECT_EQ(Value(r, u"IsSales"), u"0");  // the group's Name stands for an empty FieldName
  EXPECT_EQ(ServerContextValue(r->GetContext().get(), u"Tavrik_Authenticated"), u"1");
  // The flags of the file's groups are the ones the service output shows.
  EXPECT_EQ(app.GetSecurityGroupNames(), (std::vector<WideString>{u"IsAdmin", u"IsSales"}));
}

TEST_F(XMLAppSecurityTest, AClearTextPasswordIsStoredSaltedAtItsFirstUse) {
  Level(u"GLOBAL");
  TComPtr<TXMLRequest> first = ClientRequest({{u"Tavrik_UserName", u"erin"}, {u"Tavrik_Password", u"legacy"}});
  ASSERT_EQ(Authenticate(first), u"");
  const std::string file = ReadText(dir(u"Security.xml"));
  EXPECT_FALSE(Contains(file, "<Password>legacy</Password>"));
  EXPECT_TRUE(Contains(file, "<Password>$pbkdf2-sha256$i=")) << file;
  EXPECT_EQ(ModeOf(dir(u"Security.xml")), 0600u);
  // The saved age is the file's: no reload, the document in memory stays.
  TComPtr<IXMLCursor> document = app.SecurityDoc;
  app.CheckSecurityFile();
  EXPECT_EQ(app.SecurityDoc.get(), document.get());
  // The salted form verifies the same password, and only it.
  EXPECT_EQ(Authenticate(ClientRequest({{u"Tavrik_UserName", u"erin"}, {u"Tavrik_Password", u"legacy"}})), u"");
  EXPECT_EQ(Authenticate(ClientRequest({{u"Tavrik_UserName", u"erin"}, {u"Tavrik_Password", u"$pbkdf2"}})),
            u"Tavrik_AUTHENTICATION_REQUIRED");
}

TEST_F(XMLAppSecurityTest, AGuestGetsALastingIdentityOnce) {
  Level(u"GUEST");
  TMemoryWebRequest web;
  TMemoryWebResponse response(&web);
  TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(&web, &response);
  ASSERT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Value(r, u"Tavrik_UserID"), u"42");
  EXPECT_EQ(Value(r, u"Tavrik_Guest"), u"1");
  std::vector<std::string> cookies;
  for (const TWebCookie& cookie : response.Cookies) {
    cookies.push_back(cookie.Name + "=" + cookie.Value);
    EXPECT_GT(cookie.Expires, Now() + 100);  // persistent
    EXPECT_TRUE(cookie.HttpOnly) << cookie.Name;
    EXPECT_EQ(cookie.SameSite, "Strict") << cookie.Name;
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"Tavrik_UserID=42", "Tavrik_Guest=1"}));

  // The guest comes back with his cookies: the same identity, still a guest.
  TComPtr<TXMLRequest> back = ClientRequest({{u"Tavrik_UserID", u"42"}, {u"Tavrik_Guest", u"1"}});
  ASSERT_EQ(Authenticate(back), u"");
  EXPECT_EQ(Value(back, u"Tavrik_UserID"), u"42");
  EXPECT_EQ(Value(back, u"Tavrik_Authenticated"), u"0");
  EXPECT_EQ(generator_->Counters.GetItemValue(0), 42);  // no second identifier

  // A host that keeps these cookies out of the context: the request's cookies give it.
  TComPtr<TXMLRequest> kept = ClientRequest({});
  kept->GetCookies()->Add(u"Tavrik_UserID=42");
  kept->GetCookies()->Add(u"Tavrik_Guest=1");
  ASSERT_EQ(Authenticate(kept), u"");
  EXPECT_EQ(Value(kept, u"Tavrik_UserID"), u"42");
  EXPECT_EQ(Value(kept, u"Tavrik_Guest"), u"1");
  EXPECT_EQ(ServerContextValue(kept->GetContext().get(), u"Tavrik_UserID"), u"");  // still the client's
  EXPECT_EQ(generator_->Counters.GetItemValue(0), 42);

  // Only a guest's own identity is taken back, and only a plain one.
  for (const WideString& cookie : {WideString(u"Tavrik_UserID=u-alice"), WideString(u"Tavrik_UserID=a b")}) {
    TComPtr<TXMLRequest> other = ClientRequest({});
    other->GetCookies()->Add(cookie);
    if (cookie == u"Tavrik_UserID=a b") other->GetCookies()->Add(u"Tavrik_Guest=1");
    ASSERT_EQ(Authenticate(other), u"");
    EXPECT_NE(Value(other, u"Tavrik_UserID"), cookie.substr(14));
  }
  EXPECT_EQ(generator_->Counters.GetItemValue(0), 44);

  // A guest's cookie that names a registered user (Alice's ID), sent as the
  // host sends cookies: a guest ID of his own instead, never Alice's.
  for (const bool inContext : {true, false}) {
    TComPtr<TXMLRequest> forged =
        inContext ? ClientRequest({{u"Tavrik_UserID", u"u-alice"}, {u"Tavrik_Guest", u"1"}}) : ClientRequest({});
    if (!inContext) {
      forged->GetCookies()->Add(u"Tavrik_UserID=u-alice");
      forged->GetCookies()->Add(u"Tavrik_Guest=1");
    }
    ASSERT_EQ(Authenticate(forged), u"");
    EXPECT_NE(Value(forged, u"Tavrik_UserID"), u"u-alice");
    EXPECT_FALSE(Value(forged, u"Tavrik_UserID").empty());
    EXPECT_EQ(Value(forged, u"Tavrik_Guest"), u"1");
    EXPECT_EQ(Value(forged, u"Tavrik_Authenticated"), u"0");
  }
}

// ---- authorization --------------------------------------------------------------------------

TEST_F(XMLAppSecurityTest, AuthorizationComparesGroupsAndUsers) {
  struct TCase {
    const char* Name;
    TValues Client;
    std::vector<WideString> Allowed;
    const char16_t* Refusal;
  } cases[] = {
      {"a member of the group", {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Session", u"A11CE5E5510N"}}, {u"ADM"}, u""},
      {"an authenticated non-member",
       {{u"Tavrik_UserName", u"gina"}, {u"Tavrik_Session", u"G14A"}},
       {u"ADM"},
       u"Tavrik_ACCESS_DENIED"},
      {"an unauthenticated caller", {}, {u"ADM"}, u"Tavrik_AUTHENTICATION_REQUIRED"},
      {"a listed user without the group",
       {{u"Tavrik_UserName", u"gina"}, {u"Tavrik_Session", u"G14A"}},
       {u"ADM", u"U-GINA"},
       u""},
      {"a service without a list", {}, {}, u""},
      // Mended: a listed user id counts only once the user is authenticated.
      {"a listed user named with the wrong session",
       {{u"Tavrik_UserName", u"gina"}, {u"Tavrik_Session", u"NOPE"}},
       {u"U-GINA"},
       u"Tavrik_AUTHENTICATION_REQUIRED"},
      {"a client's own Tavrik_UserID", {{u"Tavrik_UserID", u"u-gina"}}, {u"U-GINA"}, u"Tavrik_AUTHENTICATION_REQUIRED"},
      {"a client's group flag",
       {{u"Tavrik_UserName", u"gina"}, {u"Tavrik_Session", u"G14A"}, {u"IsAdmin", u"1"}},
       {u"ADM"},
       u"Tavrik_ACCESS_DENIED"},
  };
  Level(u"");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TComPtr<TXMLRequest> r = ClientRequest(c.Client);
    ASSERT_EQ(Authenticate(r), u"");
    EXPECT_EQ(WideToUtf8(Authorize(r, u"A", c.Allowed)), WideToUtf8(c.Refusal));
  }
}

TEST_F(XMLAppSecurityTest, ARefusedAuthorizationTellsWhy) {
  TComPtr<TXMLRequest> r = ClientRequest({{u"Tavrik_UserName", u"gina"}, {u"Tavrik_Session", u"G14A"}});
  ASSERT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Authorize(r, u"A", {u"ADM"}), u"Tavrik_ACCESS_DENIED");
  EXPECT_TRUE(Contains(LogOf(r), u"TXMLApplication.CheckAuthorization")) << WideToUtf8(LogOf(r));
  TComPtr<TXMLRequest> anonymous = ClientRequest({});
  ASSERT_EQ(Authenticate(anonymous), u"");
  EXPECT_EQ(Authorize(anonymous, u"A", {u"ADM"}), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_TRUE(Contains(LogOf(anonymous), u"TXMLApplication.CheckAuthorization.CheckXMLServiceSecurity"));
}

// An OnAuthenticate handler that decides alone never makes the client's own
// Tavrik_Authenticated, user id or group flags count.
TEST_F(XMLAppSecurityTest, ClientValuesDoNotSurviveAHandledAuthentication) {
  TSecurityListener* listener = Listener();
  bool serverAuthenticates = false;
  listener->Authenticate = [&](TAuthenticateEventArgs* args) {
    args->Handled = true;
    if (serverAuthenticates) collection_->GetXMLRequest()->GetContext()->SetValue(u"Tavrik_Authenticated", u"1");
  };
  const TValues forged = {{u"Tavrik_Authenticated", u"1"},
                          {u"IsAdmin", u"1"},
                          {u"Tavrik_UserID", u"u-alice"},
                          {u"Tavrik_ByPass", u"1"},
                          {u"Tavrik_Internal", u"1"}};
  TComPtr<TXMLRequest> r = ClientRequest(forged);
  ASSERT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Value(r, u"Tavrik_Authenticated"), u"");
  EXPECT_EQ(Value(r, u"Tavrik_ByPass"), u"0");
  EXPECT_EQ(Authorize(r, u"A", {u"ADM"}), u"Tavrik_AUTHENTICATION_REQUIRED");

  serverAuthenticates = true;
  for (const std::vector<WideString>& allowed : {std::vector<WideString>{u"ADM"}, {u"U-ALICE"}}) {
    TComPtr<TXMLRequest> handled = ClientRequest(forged);
    ASSERT_EQ(Authenticate(handled), u"");
    EXPECT_EQ(Authorize(handled, u"A", allowed), u"Tavrik_ACCESS_DENIED");
  }
  // The handler's own values count.
  listener->Authenticate = [&](TAuthenticateEventArgs* args) {
    args->Handled = true;
    TComPtr<IXMLContext> context = collection_->GetXMLRequest()->GetContext();
    context->SetValue(u"Tavrik_Authenticated", u"1");
    context->SetValue(u"IsAdmin", u"1");
  };
  TComPtr<TXMLRequest> trusted = ClientRequest({});
  ASSERT_EQ(Authenticate(trusted), u"");
  EXPECT_EQ(Authorize(trusted, u"A", {u"ADM"}), u"");
}

TEST_F(XMLAppSecurityTest, OnAuthorizeHandlersCanDecide) {
  TSecurityListener* listener = Listener();
  WideString seen;
  listener->Authorize = [&](TAuthorizeEventArgs* args) {
    seen = args->Action;
    args->Handled = true;
  };
  TComPtr<TXMLRequest> r = ClientRequest({});
  ASSERT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Authorize(r, u"A", {u"ADM"}), u"");
  EXPECT_EQ(seen, u"A");
}

TEST_F(XMLAppSecurityTest, WithoutASecurityFileEverythingIsAllowedAndStartUpWarns) {
  app.SecurityFile.clear();
  Level(u"");
  TraceCapture trace;
  // The host did not start the security: the first check does, once.
  for (int i = 0; i < 2; ++i) {
    TComPtr<TXMLRequest> r = ClientRequest({});
    ASSERT_EQ(Authenticate(r), u"");
    EXPECT_EQ(Authorize(r, u"A", {u"ADM"}), u"");
  }
  EXPECT_EQ(trace.Count(u"no security file"), 1);

  // A file named by the init parameter, under the root folder: no warning.
  app.InitParams->SetValue(u"Tavrik_SecurityFile", u"Security.xml");
  TraceCapture quiet;
  app.StartSecurity();
  EXPECT_EQ(quiet.Count(u"no security file"), 0);
  EXPECT_TRUE(SameTextW(app.SecurityFile, dir(u"Security.xml"))) << WideToUtf8(app.SecurityFile);
  EXPECT_EQ(Authorize(ClientRequest({}), u"A", {u"ADM"}), u"Tavrik_AUTHENTICATION_REQUIRED");
}

// A named file that cannot be read leaves every user unknown and lets no
// one through; it is read again once it can be.
TEST_F(XMLAppSecurityTest, AnUnreadableSecurityFileOpensNoDoor) {
  const std::string good = ReadText(dir(u"Security.xml"));
  WriteText(dir(u"Security.xml"), "<Security><Users>");
  SetFileTime(dir(u"Security.xml"), 1700000000);
  Level(u"");
  TraceCapture trace;
  TComPtr<TXMLRequest> r = ClientRequest({{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Session", u"A11CE5E5510N"}});
  ASSERT_EQ(Authenticate(r), u"");
  EXPECT_EQ(Value(r, u"Tavrik_Authenticated"), u"0");
  EXPECT_EQ(Authorize(r, u"A", {u"ADM"}), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(trace.Count(u"CheckSecurityFile - "), 1);  // once for this version of the file
  // A change (a login's new session) fails as the file cannot be read, and
  // writes nothing over it.
  bool changed = false;
  EXPECT_THROW(app.ChangeSecurityFile([&](IXMLCursor*) { return changed = true; }), Exception);
  EXPECT_FALSE(changed);
  EXPECT_EQ(ReadText(dir(u"Security.xml")), "<Security><Users>");
  WriteText(dir(u"Security.xml"), good);
  SetFileTime(dir(u"Security.xml"), 1700000100);
  TComPtr<TXMLRequest> again = ClientRequest({{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Session", u"A11CE5E5510N"}});
  ASSERT_EQ(Authenticate(again), u"");
  EXPECT_EQ(Value(again, u"Tavrik_Authenticated"), u"1");
}

// ---- bypass ---------------------------------------------------------------------------------

class XMLAppByPassTest : public XMLAppSecurityTest {
 protected:
  void SetUp() override {
    XMLAppSecurityTest::SetUp();
    app.ByPassFile = dir(u"ByPass.xml");
    WriteByPass(
        u"<ByPass><Actions>"
        u"<Action><Name>A</Name></Action>"
        u"<Action>B<IP>203.0.113.5</IP></Action>"
        u"</Actions><IPs><IP>192.0.2.10</IP><IP>10.9.8.7</IP><IP>trusted.example.org</IP><IP>127.0.0.1</IP>"
        u"<IP>localhost</IP></IPs></ByPass>",
        1700000000);
    Level(u"GLOBAL");
  }
  void WriteByPass(const WideString& xml, time_t seconds) { ReplaceFile(dir(u"ByPass.xml"), WideToUtf8(xml), seconds); }
  // The request's authentication with ACTION and the client address: "" when bypassed.
  WideString Check(const WideString& action, const WideString& address, TValues client = {}) {
    client.emplace_back(u"ACTION", action);
    last = ClientRequest(client, address);
    return Authenticate(last);
  }
  TComPtr<TXMLRequest> last;
};

TEST_F(XMLAppByPassTest, BypassCases) {
  struct TCase {
    const char* Name;
    WideString Action, Address;
    bool ByPassed;
  } cases[] = {
      {"a listed address", u"C", u"192.0.2.10", true},
      {"an action listed without addresses", u"a", u"198.51.100.7", true},
      {"an action listed for an address", u"B", u"203.0.113.5", true},
      {"an action listed for another address", u"B", u"198.51.100.7", false},
      {"an address that only begins with the listed one", u"B", u"203.0.113.50", false},
      {"nothing listed", u"C", u"198.51.100.7", false},
      // Mended: an action name is not an address.
      {"an action named like a listed address", u"10.9.8.7", u"198.51.100.7", false},
      // Mended: a client on the loopback is not a request of the server's own.
      {"a client from the loopback", u"C", u"127.0.0.1", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const WideString refusal = Check(c.Action, c.Address);
    EXPECT_EQ(Value(last, u"Tavrik_ByPass"), c.ByPassed ? u"1" : u"0");
    EXPECT_EQ(WideToUtf8(refusal), c.ByPassed ? "" : "Tavrik_AUTHENTICATION_REQUIRED");
  }
}

// Mended: the host name of a reverse lookup is never trusted.
TEST_F(XMLAppByPassTest, AHostNameFromAReverseLookupNeverBypasses) {
  TComPtr<TXMLRequest> r = ClientRequest({{u"ACTION", u"C"}}, u"198.51.100.7");
  r->GetContext()->SetValue(u"Request.RemoteHost", u"trusted.example.org");
  EXPECT_EQ(Authenticate(r), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(Value(r, u"Tavrik_ByPass"), u"0");
}

// Mended: requests built inside the server are recognised by their mark,
// which a client cannot send.
TEST_F(XMLAppByPassTest, OnlyRequestsMarkedInternalGetTheLoopbackEntries) {
  TComPtr<TXMLRequest> internal = ClientRequest({{u"ACTION", u"C"}}, u"127.0.0.1");
  internal->GetContext()->SetValue(u"Request.RemoteHost", u"localhost");
  MarkInternalRequest(internal->GetContext().get(), true);
  EXPECT_EQ(Authenticate(internal), u"");
  EXPECT_EQ(Value(internal, u"Tavrik_ByPass"), u"1");

  EXPECT_EQ(Check(u"C", u"127.0.0.1", {{u"Tavrik_Internal", u"1"}}), u"Tavrik_AUTHENTICATION_REQUIRED");

  // Through the dispatch: a local request is marked, a host's is not.
  WriteByPass(u"<ByPass><IPs><IP>127.0.0.1</IP></IPs></ByPass>", 1700000100);
  recorded.Each([](IXMLContext* context) { return context->GetValue(u"Tavrik_ByPass"); });
  TComPtr<TXMLRequest> local = Request(u"Record");
  app.DispatchLocalRequest(R2(local), WideString());
  TComPtr<TXMLRequest> web = Request(u"Record");
  web->GetContext()->SetValue(u"Request.RemoteAddr", u"127.0.0.1");
  web->ContextObject().SetClientValue(u"Tavrik_Internal", u"1");
  app.DispatchRequest(R2(web));
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"1"}));
  EXPECT_EQ(Value(web, u"Trail"), u"");
}

// Mended: an entry taken out of the file stops bypassing at the next reload.
TEST_F(XMLAppByPassTest, ARemovedEntryStopsBypassing) {
  ASSERT_EQ(Check(u"C", u"192.0.2.10"), u"");
  WriteByPass(u"<ByPass><IPs><IP>10.9.8.7</IP></IPs></ByPass>", 1700000100);
  EXPECT_EQ(Check(u"C", u"192.0.2.10"), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(Check(u"A", u"198.51.100.7"), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(Check(u"C", u"10.9.8.7"), u"");
}

TEST_F(XMLAppByPassTest, AnOnByPassListenerLetsTheRequestThrough) {
  Listener()->ByPass = [](TByPassEventArgs* args) { args->ByPass = true; };
  EXPECT_EQ(Check(u"C", u"198.51.100.7"), u"");
  EXPECT_EQ(Value(last, u"Tavrik_ByPass"), u"1");
  // A whole-request bypass covers every action it runs.
  EXPECT_EQ(Authorize(last, u"C", {u"ADM"}), u"");
}

// A script handler that lets the request through ends the event: the
// hooks do not run. Otherwise the hooks run and can let it through too.
TEST_F(XMLAppByPassTest, AScriptsByPassSkipsTheHooks) {
  const WideString file = dir(u"guard.js");
  WriteText(file, "function Let(c) { Context.SetValue('Tavrik_ByPass', Context.Values('Let')); }");
  ASSERT_TRUE(collection_->AddScriptEvent(ceOnByPass, u"Guard", TScriptEvent{u"JScript", u"Guard", u"Let", file}));
  app.AddHook(u"XMLCollection.OnByPass", {u"Record", false, u"", u"", u"hook"});
  int hooks = 0;
  RecordHook() = [&](IXMLContext* context) {
    ++hooks;
    context->SetValue(u"Tavrik_ByPass", context->GetValue(u"HookLets"));
  };
  struct TCase {
    const char* Name;
    const char16_t *Script, *Hook;
    int Hooks;
    bool ByPassed;
  } cases[] = {
      {"the script lets it through", u"1", u"0", 0, true},
      {"the hook lets it through", u"0", u"1", 1, true},
      {"neither", u"0", u"0", 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    hooks = 0;
    last = ClientRequest({{u"ACTION", u"C"}});
    last->GetContext()->SetValue(u"Let", c.Script);
    last->GetContext()->SetValue(u"HookLets", c.Hook);
    EXPECT_EQ(WideToUtf8(Authenticate(last)), c.ByPassed ? "" : "Tavrik_AUTHENTICATION_REQUIRED");
    EXPECT_EQ(hooks, c.Hooks);
    EXPECT_EQ(Value(last, u"Tavrik_ByPass"), c.ByPassed ? u"1" : u"0");
  }
  RecordHook() = nullptr;
}

// Mended: the bypass of a listed action covers that action; an action it
// chains to is authenticated and authorized as every other.
TEST_F(XMLAppByPassTest, AnActionsBypassEndsAtTheNextAction) {
  ASSERT_EQ(Check(u"A", u"198.51.100.7"), u"");
  EXPECT_EQ(Authorize(last, u"A", {u"ADM"}), u"");
  EXPECT_EQ(Authorize(last, u"C", {u"ADM"}), u"Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(Value(last, u"Tavrik_ByPass"), u"0");

  // A login action that opened a session: what follows runs as that user.
  ASSERT_EQ(Check(u"A", u"198.51.100.7"), u"");
  TComPtr<IXMLContext> context = last->GetContext();
  context->SetValue(u"Tavrik_UserName", u"alice");
  context->SetValue(u"Tavrik_Session", u"A11CE5E5510N");
  EXPECT_EQ(Authorize(last, u"C", {u"ADM"}), u"");
  EXPECT_EQ(Value(last, u"Tavrik_Authenticated"), u"1");
  EXPECT_EQ(Authorize(last, u"B", {u"SALES"}), u"Tavrik_ACCESS_DENIED");

  // Through the dispatch: A bypassed, its NextAction Record is not.
  Level(u"GLOBAL");
  TComPtr<TXMLRequest> chained = Request(u"A");
  chained->GetContext()->SetValue(u"Next.A", u"Record");
  chained->GetContext()->SetValue(u"Request.RemoteAddr", u"198.51.100.7");
  app.DispatchRequest(R2(chained));
  EXPECT_EQ(Value(chained, u"Trail"), u"A;");
  EXPECT_EQ(chained->GetErrorCode(), u"Tavrik_AUTHENTICATION_REQUIRED");
}

// ---- reloads under load ---------------------------------------------------------------------

// Sixteen threads dispatch requests of one user while the security file is
// replaced again and again: every request sees one whole version of it.
TEST_F(XMLAppSecurityTest, ReloadsUnderConcurrentRequestsShowWholeFiles) {
  constexpr int kThreads = 16;
  constexpr int kVersions = 8;
  Pool(u"User", kThreads - 1);  // one collection per thread
  Level(u"GLOBAL");
  auto version = [&](int v) {
    std::vector<TUser> users;
    // Many entries before and after the user, so that a part of a file would show.
    for (int i = 0; i < 300; ++i) users.push_back({u"filler" + IntToStrW(i), u"f" + IntToStrW(i)});
    users.push_back(
        {u"Alice", u"u-alice", u"", u"1", u"A11CE5E5510N", u"", v % 2 ? u"ADM" : u"SALES", u"Alice v" + IntToStrW(v)});
    for (int i = 300; i < 600; ++i) users.push_back({u"filler" + IntToStrW(i), u"f" + IntToStrW(i)});
    return SecurityXML(users);
  };
  ReplaceFile(dir(u"Security.xml"), WideToUtf8(version(0)), 1700000000);
  struct TSeen {
    WideString FullName, IsAdmin, IsSales, Authenticated;
  };
  std::mutex lock;
  std::vector<TSeen> seen;
  std::vector<WideString> failures;
  RecordHook() = [&](IXMLContext* context) {
    TSeen s{context->GetValue(u"Tavrik_UserFullName"), context->GetValue(u"IsAdmin"), context->GetValue(u"IsSales"),
            context->GetValue(u"Tavrik_Authenticated")};
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(s);
  };
  auto sawVersion = [&](int v) {
    std::lock_guard<std::mutex> guard(lock);
    for (const TSeen& s : seen)
      if (s.FullName == u"Alice v" + IntToStrW(v)) return true;
    return false;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        TComPtr<TXMLRequest> r = Request(u"Record");
        r->GetContext()->SetValue(u"Tavrik_UserName", u"alice");
        r->GetContext()->SetValue(u"Tavrik_Session", u"A11CE5E5510N");
        app.DispatchRequest(R2(r));
        if (Value(r, u"Trail") != u"Record;") {
          std::lock_guard<std::mutex> guard(lock);
          failures.push_back(r->GetErrorCode() + u" " + LogOf(r));
        }
      }
    });
  bool allSeen = true;
  for (int v = 0; v < kVersions && allSeen; ++v) {
    if (v > 0) ReplaceFile(dir(u"Security.xml"), WideToUtf8(version(v)), 1700000000 + v * 10);
    allSeen = WaitUntil([&] { return sawVersion(v); }, std::chrono::milliseconds(20000));
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  RecordHook() = nullptr;
  EXPECT_TRUE(allSeen);
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : WideToUtf8(failures[0]));
  for (const TSeen& s : seen) {
    ASSERT_EQ(s.Authenticated, u"1");
    const int v = int(StrToInt64DefW(s.FullName.substr(7), -1));
    ASSERT_EQ(s.IsAdmin, v % 2 ? u"1" : u"0") << WideToUtf8(s.FullName);
    ASSERT_EQ(s.IsSales, v % 2 ? u"0" : u"1") << WideToUtf8(s.FullName);
  }
}

}  // namespace
