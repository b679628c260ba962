// The security module through the dispatch: logins against the security
// file, sessions and cookies, logout, the password change, the language of
// the login form and the inner redirect; and the refusals it adds.
#include <gtest/gtest.h>

#include "modules/XMLSecurityWM.h"
#include "modules/XMLSecurityWM_Directory.h"
#include "tests/modules/ModuleFixture.h"

namespace {

using namespace sectest;

class XMLSecurityWMTest : public ModuleFixture {};

bool IsSessionID(const WideString& text) {
  if (text.size() != 32) return false;
  for (char16_t c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
  return true;
}

void ExpectSessionCookie(const TWebCookie* cookie) {
  ASSERT_NE(cookie, nullptr);
  EXPECT_TRUE(cookie->HttpOnly);
  EXPECT_EQ(cookie->SameSite, "Strict");
}

TEST_F(XMLSecurityWMTest, ALoginOpensASessionThatTheNextRequestIsAuthenticatedBy) {
  TAnswer login = Login(u"alice", u"wonder");
  EXPECT_EQ(login.Value(u"Tavrik_Exception"), u"");
  // The file keeps the digest of the session the cookie carries.
  const WideString session = AnsiToWide(login.Cookie("Tavrik_Session")->Value);
  EXPECT_TRUE(IsSessionID(session)) << U8(session);
  EXPECT_EQ(Stored(u"Alice", u"Session"), SessionDigest(session));
  EXPECT_EQ(Stored(u"Alice", u"RemoteHost"), u"198.51.100.7");
  for (const char* name : {"Tavrik_Session", "Tavrik_UserID", "Tavrik_UserName"}) {
    SCOPED_TRACE(name);
    ExpectSessionCookie(login.Cookie(name));
    EXPECT_FALSE(login.Cookie(name)->Secure);
  }
  EXPECT_EQ(login.Cookie("Tavrik_UserID")->Value, "u-alice");
  EXPECT_EQ(login.Cookie("Tavrik_UserName")->Value, "alice");
  // No cookie carries the password.
  for (const TWebCookie& c : login.Response->Cookies) EXPECT_EQ(c.Value.find("wonder"), std::string::npos);
  // The redirect without a page to return to runs the default action, as
  // the user just logged in.
  EXPECT_EQ(login.Path(), u"TAVRIK_LOGIN,Tavrik_InnerRedirect,Home");
  EXPECT_EQ(login.Value(u"Trail"), u"Home(1);");

  TAnswer next = Call(u"Secret");
  EXPECT_EQ(next.Request->GetErrorCode(), u"");
  EXPECT_EQ(next.Value(u"Trail"), u"Secret(1);");
}

TEST_F(XMLSecurityWMTest, TheRestOfTheLoginRequestRunsAsTheUser) {
  // A protected page reached in-process right after the login.
  app.InitParams->SetValue(u"Tavrik_DefaultAction", u"Secret");
  TAnswer login = Login(u"alice", u"wonder");
  EXPECT_EQ(login.Request->GetErrorCode(), u"");
  EXPECT_EQ(login.Value(u"Trail"), u"Secret(1);");
}

struct TRefusedLogin {
  const char* Case;
  const char16_t* Name;
  const char16_t* Password;
  const char16_t* Code;
};

TEST_F(XMLSecurityWMTest, RefusedLoginsShowTheFormAgainAndLogTheBrowserOut) {
  const TRefusedLogin cases[] = {
      {"no user name", u"", u"x", u"ERR_EMAIL_NULL"},
      {"an unknown user", u"mallory", u"wonder", u"ERR_LOGIN_FAILED"},
      {"a wrong password (the same answer)", u"alice", u"nope", u"ERR_LOGIN_FAILED"},
      {"an empty password", u"alice", u"", u"ERR_LOGIN_FAILED"},
      {"a disabled account with its password", u"carol", u"carol-pw", u"ERR_DISABLED_ACCOUNT"},
      {"a disabled account without its password", u"carol", u"nope", u"ERR_LOGIN_FAILED"},
  };
  const std::string before = ReadText(dir(u"Security.xml"));
  for (const TRefusedLogin& c : cases) {
    SCOPED_TRACE(c.Case);
    cookies[u"Tavrik_Session"] = u"OLD";
    TAnswer a = Login(c.Name, c.Password);
    EXPECT_EQ(a.Value(u"Tavrik_Exception"), c.Code);
    EXPECT_EQ(a.Path(), u"TAVRIK_LOGIN,Tavrik_FormLogin");
    EXPECT_TRUE(Contains(a.Content(), u"<p>form</p>"));
    if (c.Name[0]) {
      const TWebCookie* cleared = a.Cookie("Tavrik_Session");
      ExpectSessionCookie(cleared);
      EXPECT_EQ(cleared->Value, "*");
      EXPECT_EQ(cleared->MaxAge, 0);
      EXPECT_EQ(a.Response->GetCustomHeader("Cache-control"), "no-cache=\"set-cookie\"");
    }
  }
  EXPECT_EQ(ReadText(dir(u"Security.xml")), before);
}

// Guessing on the login form: after the free failures the right password
// is held back (the form again, 429 with Retry-After) and opens no session,
// without a digest.
TEST_F(XMLSecurityWMTest, RepeatedFailuresHoldTheLoginBack) {
  XMLApplication->LoginThrottle.FreeFailures = 3;
  XMLApplication->LoginThrottle.FirstDelay = XMLApplication->LoginThrottle.MaxDelay = std::chrono::hours(1);
  // An unknown name costs a digest as a wrong password does, and counts.
  uint64_t digests = PasswordDigestsComputed();
  EXPECT_EQ(Login(u"mallory", u"x").Value(u"Tavrik_Exception"), u"ERR_LOGIN_FAILED");
  EXPECT_EQ(PasswordDigestsComputed(), digests + 1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Login(u"alice", u"guess" + IntToStrW(i)).Value(u"Tavrik_Exception"), u"ERR_LOGIN_FAILED");
  digests = PasswordDigestsComputed();
  TAnswer held = Login(u"alice", u"wonder");
  EXPECT_EQ(held.Value(u"Tavrik_Exception"), u"ERR_LOGIN_THROTTLED");
  EXPECT_EQ(held.Path(), u"TAVRIK_LOGIN,Tavrik_FormLogin");
  EXPECT_EQ(held.Cookie("Tavrik_Session")->Value, "*");
  EXPECT_EQ(held.Response->StatusCode, 429);
  EXPECT_EQ(held.Response->GetCustomHeader("Retry-After"), "3600");
  EXPECT_EQ(PasswordDigestsComputed(), digests);
  // So is the current password of a password change.
  TAnswer change =
      Call(u"Tavrik_ChangePwd",
           {{u"UserName", u"alice"}, {u"CurrentPassword", u"wonder"}, {u"Password", u"new"}, {u"Confirm", u"new"}});
  EXPECT_EQ(change.Value(u"Tavrik_Exception"), u"ERR_LOGIN_THROTTLED");
  EXPECT_EQ(change.Response->StatusCode, 429);
  // And an automatic login where a user is required: the failed request's answer.
  app.InitParams->SetValue(u"Tavrik_SecurityLevel", u"GLOBAL");
  TAnswer automatic = Call(u"Secret", {{u"Tavrik_UserName", u"alice"}, {u"Tavrik_Password", u"wonder"}});
  EXPECT_EQ(automatic.Request->GetErrorCode(), u"Tavrik_LOGIN_THROTTLED");
  EXPECT_EQ(automatic.Response->StatusCode, 429);
  EXPECT_EQ(automatic.Response->GetCustomHeader("Retry-After"), "3600");
  EXPECT_EQ(PasswordDigestsComputed(), digests);
}

TEST_F(XMLSecurityWMTest, AUserWithoutPasswordIsSentToTheFirstPasswordForm) {
  TAnswer a = Login(u"bob", u"anything");
  EXPECT_EQ(a.Value(u"COMMENT"), u"CMT_NO_PASSWORD");
  EXPECT_EQ(a.Value(u"HasCurrentPwd"), u"False");
  EXPECT_EQ(a.Path(), u"TAVRIK_LOGIN,Tavrik_FormChangePwd");
  EXPECT_EQ(Stored(u"Bob", u"Session"), u"");
}

TEST_F(XMLSecurityWMTest, ASecondLoginReplacesTheFirstSession) {
  Login(u"alice", u"wonder");
  const WideString first = cookies[u"Tavrik_Session"];
  cookies.clear();
  Login(u"alice", u"wonder");
  EXPECT_NE(cookies[u"Tavrik_Session"], first);
  cookies[u"Tavrik_Session"] = first;
  EXPECT_EQ(Call(u"Secret").Request->GetErrorCode(), u"Tavrik_AUTHENTICATION_REQUIRED");
}

TEST_F(XMLSecurityWMTest, TheSessionLastsTheLoginTimeOutOr720Minutes) {
  for (const auto& [setting, minutes] : std::vector<std::pair<WideString, double>>{
           {u"30", 30}, {u"", 720}, {u"abc", 720}, {u"1.5", 720}, {u"-5", 720}}) {
    SCOPED_TRACE(U8(setting));
    app.InitParams->SetValue(u"Tavrik_LoginTimeOut", setting);
    const double before = Now();
    Login(u"alice", u"wonder");
    double stored = 0;
    ASSERT_TRUE(TryStrToFloatW(Stored(u"Alice", u"SessionExpiration"), stored));
    EXPECT_NEAR((stored - before) * 1440, minutes, 0.5);
  }
}

TEST_F(XMLSecurityWMTest, SkipSwitchesFromTheClientChangeNothing) {
  TAnswer a = Login(u"alice", u"nope", {{u"Tavrik_SkipLoginAuthentication", u"1"}, {u"Tavrik_SkipLogin", u"1"}});
  EXPECT_EQ(a.Value(u"Tavrik_Exception"), u"ERR_LOGIN_FAILED");
  EXPECT_EQ(a.Cookie("Tavrik_UserID"), nullptr);
}

TEST_F(XMLSecurityWMTest, LogoutClearsTheCookieAndEndsTheStoredSession) {
  Login(u"alice", u"wonder");
  const WideString session = cookies[u"Tavrik_Session"];
  TAnswer out = Call(u"Tavrik_Logout");
  EXPECT_EQ(out.Path(), u"TAVRIK_LOGOUT,Tavrik_FormLogin");
  EXPECT_EQ(out.Value(u"Tavrik_Authenticated"), u"0");
  EXPECT_EQ(out.Value(u"Tavrik_Session"), u"*");
  ASSERT_NE(out.Cookie("Tavrik_Session"), nullptr);
  EXPECT_EQ(out.Cookie("Tavrik_Session")->MaxAge, 0);
  EXPECT_EQ(Stored(u"Alice", u"Session"), u"");
  // The old cookie opens nothing any more.
  cookies[u"Tavrik_Session"] = session;
  EXPECT_EQ(Call(u"Secret").Request->GetErrorCode(), u"Tavrik_AUTHENTICATION_REQUIRED");
}

TEST_F(XMLSecurityWMTest, CookiesAreSecureOverTLS) {
  https = true;
  TAnswer a = Login(u"alice", u"wonder");
  for (const char* name : {"Tavrik_Session", "Tavrik_UserID", "Tavrik_UserName"}) {
    ASSERT_NE(a.Cookie(name), nullptr) << name;
    EXPECT_TRUE(a.Cookie(name)->Secure) << name;
  }
}

TEST_F(XMLSecurityWMTest, TheCheckBeforeAChangeTellsTheFormWhetherToAskTheCurrentPassword) {
  TAnswer alice = Call(u"Tavrik_CheckChangePwd", {{u"UserName", u"alice"}});
  EXPECT_EQ(alice.Value(u"HasCurrentPwd"), u"True");
  // Nothing tells a known name from an unknown one, the user's id included.
  EXPECT_EQ(alice.Cookie("Tavrik_UserID"), nullptr);
  EXPECT_EQ(alice.Value(u"Tavrik_UserID"), u"");
  EXPECT_EQ(Call(u"Tavrik_CheckChangePwd", {{u"UserName", u"bob"}}).Value(u"HasCurrentPwd"), u"False");
  // An unknown name is answered as a user with a password.
  TAnswer unknown = Call(u"Tavrik_CheckChangePwd", {{u"UserName", u"mallory"}});
  EXPECT_EQ(unknown.Value(u"HasCurrentPwd"), u"True");
  EXPECT_EQ(unknown.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(unknown.Path(), u"TAVRIK_CHECKCHANGEPWD,Tavrik_FormChangePwd");
  TAnswer blank = Call(u"Tavrik_CheckChangePwd", {{u"UserName", u""}});
  EXPECT_EQ(blank.Value(u"Tavrik_Exception"), u"UserName cannot be blank");
  EXPECT_EQ(blank.Path(), u"TAVRIK_CHECKCHANGEPWD,Tavrik_FormLogin");
}

struct TChangeCase {
  const char* Case;
  TValues Values;
  const char16_t* Code;  // "" when the change is made
};

TEST_F(XMLSecurityWMTest, APasswordChangeIsRefusedUnlessEverythingHolds) {
  const TChangeCase cases[] = {
      {"no user name", {{u"UserName", u""}}, u"ERR_EMAIL_NULL"},
      {"an unknown user",
       {{u"UserName", u"mallory"}, {u"CurrentPassword", u"x"}, {u"Password", u"n"}, {u"Confirm", u"n"}},
       u"ERR_LOGIN_FAILED"},
      {"a wrong current password",
       {{u"UserName", u"alice"}, {u"CurrentPassword", u"nope"}, {u"Password", u"n"}, {u"Confirm", u"n"}},
       u"ERR_LOGIN_FAILED"},
      {"no current password, whatever HasCurrentPwd says",
       {{u"UserName", u"alice"}, {u"HasCurrentPwd", u"False"}, {u"Password", u"n"}, {u"Confirm", u"n"}},
       u"ERR_LOGIN_FAILED"},
      {"a disabled account",
       {{u"UserName", u"carol"}, {u"CurrentPassword", u"carol-pw"}, {u"Password", u"n"}, {u"Confirm", u"n"}},
       u"ERR_DISABLED_ACCOUNT"},
      {"no new password",
       {{u"UserName", u"alice"}, {u"CurrentPassword", u"wonder"}, {u"Confirm", u"n"}},
       u"ERR_MISSING_CHANGE_PASSWORD"},
      {"no confirmation",
       {{u"UserName", u"alice"}, {u"CurrentPassword", u"wonder"}, {u"Password", u"n"}},
       u"ERR_MISSING_CHANGE_CONFIRM"},
      {"a confirmation that differs",
       {{u"UserName", u"alice"}, {u"CurrentPassword", u"wonder"}, {u"Password", u"n"}, {u"Confirm", u"m"}},
       u"ERR_CHANGE_DISCREPANCIES"},
      {"an empty new password",
       {{u"UserName", u"alice"}, {u"CurrentPassword", u"wonder"}, {u"Password", u""}, {u"Confirm", u""}},
       u"ERR_EMPTY_PASSWORD"},
      {"a first password without the supervisor",
       {{u"UserName", u"bob"}, {u"Password", u"first"}, {u"Confirm", u"first"}},
       u"Tavrik_ADM_AUTHENTIFICATION_REQUIRED"},
  };
  const std::string before = ReadText(dir(u"Security.xml"));
  for (const TChangeCase& c : cases) {
    SCOPED_TRACE(c.Case);
    TAnswer a = Call(u"Tavrik_ChangePwd", c.Values);
    EXPECT_EQ(a.Value(u"Tavrik_Exception"), c.Code);
    EXPECT_EQ(a.Path(), u"TAVRIK_CHANGEPWD,Tavrik_FormChangePwd");
  }
  EXPECT_EQ(ReadText(dir(u"Security.xml")), before);
}

TEST_F(XMLSecurityWMTest, AChangedPasswordIsStoredSaltedAndTheUserLogsInAgain) {
  TAnswer a = Call(u"Tavrik_ChangePwd", {{u"UserName", u"alice"},
                                         {u"CurrentPassword", u"wonder"},
                                         {u"Password", u"looking-glass"},
                                         {u"Confirm", u"looking-glass"}});
  EXPECT_EQ(a.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(a.Path(), u"TAVRIK_CHANGEPWD,Tavrik_FormLogin");
  const WideString stored = Stored(u"Alice", u"Password");
  EXPECT_TRUE(IsSaltedPassword(stored));
  EXPECT_EQ(VerifyPassword(u"looking-glass", stored), TPasswordCheck::Right);
  EXPECT_FALSE(Contains(ReadText(dir(u"Security.xml")), "looking-glass"));
  cookies.clear();
  EXPECT_EQ(Login(u"alice", u"wonder").Value(u"Tavrik_Exception"), u"ERR_LOGIN_FAILED");
  EXPECT_EQ(Login(u"alice", u"looking-glass").Value(u"Tavrik_Exception"), u"");
}

TEST_F(XMLSecurityWMTest, TheSupervisorGivesAFirstPasswordAndTheNewSessionStands) {
  TAnswer a = Call(u"Tavrik_ChangePwd", {{u"UserName", u"bob"},
                                         {u"Password", u"first-one"},
                                         {u"Confirm", u"first-one"},
                                         {u"Tavrik_SupervisorEmail", u"root@example.org"},
                                         {u"Tavrik_SupervisorPassword", u"root-secret"}});
  EXPECT_EQ(a.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(a.Path(), u"TAVRIK_CHANGEPWD,Tavrik_InnerRedirect,Home");
  EXPECT_EQ(VerifyPassword(u"first-one", Stored(u"Bob", u"Password")), TPasswordCheck::Right);
  EXPECT_EQ(SessionDigest(cookies[u"Tavrik_Session"]), Stored(u"Bob", u"Session"));
}

TEST_F(XMLSecurityWMTest, TheSecurityFileIsWrittenWholeAndPrivately) {
  Login(u"alice", u"wonder");
  EXPECT_EQ(ModeOf(dir(u"Security.xml")), 0600u);
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  EXPECT_NO_THROW(doc->Load(dir(u"Security.xml")));
  // No temporary copy stays; the lock file beside it does (removing it
  // would let two writers lock two files).
  for (const auto& e : std::filesystem::directory_iterator(win::MapPath(dir.Path())))
    if (e.path().filename() != "Security.xml.lock")
      EXPECT_EQ(e.path().filename().string().find("Security.xml."), std::string::npos) << e.path();
  EXPECT_EQ(ModeOf(dir(u"Security.xml.lock")), 0600u);
}

TEST_F(XMLSecurityWMTest, TheLoginFormRecordsTheChosenLanguageInTheProfile) {
  WriteText(dir(u"ProfileItems.xml"), "<ProfileItems><Groups/></ProfileItems>");
  WriteText(dir(u"profiles\\u-alice.xml"),
            "<Tavrik_Profile><Tavrik_Language>ENGLISH</Tavrik_Language></Tavrik_Profile>");
  Login(u"alice", u"wonder");
  // The form after a login, with the profile loaded (another login of the request).
  TAnswer a =
      Call(u"Tavrik_Login", {{u"UserName", u"alice"}, {u"Password", u"wonder"}, {u"Tavrik_Language", u"FRENCH"}},
           {{u"Tavrik_DefaultAction", u"Tavrik_FormLogin"}});
  EXPECT_EQ(a.Request->GetErrorCode(), u"");
  EXPECT_TRUE(Contains(ReadText(dir(u"profiles\\u-alice.xml")), "<Tavrik_Language>FRENCH</Tavrik_Language>"));
  // With the security level NONE nothing is written.
  app.InitParams->SetValue(u"Tavrik_SecurityLevel", u"NONE");
  Call(u"Tavrik_Login", {{u"UserName", u"alice"}, {u"Password", u"wonder"}, {u"Tavrik_Language", u"GERMAN"}},
       {{u"Tavrik_DefaultAction", u"Tavrik_FormLogin"}});
  EXPECT_TRUE(Contains(ReadText(dir(u"profiles\\u-alice.xml")), "FRENCH"));
}

TEST_F(XMLSecurityWMTest, AWindowsDomainLoginIsRefusedWithAClearMessage) {
  app.InitParams->SetValue(u"Tavrik_SecurityDirectory", u"WinNT");
  app.InitParams->SetValue(u"WinNT_Domain", u"CORP");
  TAnswer a = Login(u"alice", u"wonder");
  EXPECT_TRUE(Contains(a.Value(u"Tavrik_Exception"),
                       u"WinNT://CORP/ALICE Exception: Windows NT domain logins are "
                       u"not available"))
      << U8(a.Value(u"Tavrik_Exception"));
  EXPECT_EQ(Login(u"alice", u"").Value(u"Tavrik_Exception"), u"NT Password cannot be blank");
  app.InitParams->SetValue(u"WinNT_AllowMultiDomain", u"1");
  EXPECT_TRUE(Contains(Login(u"sales\\alice", u"pw").Value(u"Tavrik_Exception"), u"WinNT://SALES/ALICE Exception"));
  // Another directory: no login succeeds.
  app.InitParams->SetValue(u"Tavrik_SecurityDirectory", u"NIS");
  TAnswer other = Login(u"alice", u"wonder");
  EXPECT_EQ(other.Cookie("Tavrik_UserID"), nullptr);
  EXPECT_EQ(other.Path(), u"TAVRIK_LOGIN");
}

// ---- the inner redirect ----

struct TRedirectCase {
  const char* Case;
  const char16_t* Mode;
  const char16_t* UseAction;
  const char16_t* Script;
  const char16_t* Base;
  const char16_t* Page;      // part of a client page; nullptr: none
  const char* RedirectedTo;  // nullptr: none
  const char16_t* Action;    // the action run in-process; nullptr: none
  TValues Params;            // context values the redirect set
};

TEST_F(XMLSecurityWMTest, TheInnerRedirectTakesTheBrowserBackToAPageOfThisServer) {
  const TRedirectCase cases[] = {
      {"no script name: the client page",
       u"",
       u"",
       u"",
       u"/Other?x=1",
       u"location.href = \"/Other?x=1\"",
       nullptr,
       nullptr,
       {}},
      {"a quote cannot leave the string",
       u"CLIENT",
       u"",
       u"/app",
       u"/app/Other?q=\"</script><b>",
       u"location.href = \"/app/Other?q=\\\"\\x3C/script\\x3E\\x3Cb\\x3E\"",
       nullptr,
       nullptr,
       {}},
      {"percent escapes are decoded first",
       u"CLIENT",
       u"",
       u"",
       u"%2FOther%3Fa%3D1+2",
       u"location.href = \"/Other?a=1 2\"",
       nullptr,
       nullptr,
       {}},
      {"server mode",
       u"SERVER",
       u"",
       u"/app",
       u"http://app.example:8080/app/Other",
       nullptr,
       "http://app.example:8080/app/Other",
       nullptr,
       {}},
      {"in-process",
       u"",
       u"",
       u"/app",
       u"/app/Other?a=1&b=2",
       nullptr,
       nullptr,
       u"Other",
       {{u"a", u"1"}, {u"b", u"2"}}},
      {"in-process with Tavrik_Action between two parameters",
       u"",
       u"1",
       u"/app",
       u"/app/x?a=1&Tavrik_Action=Other&b=2",
       nullptr,
       nullptr,
       u"Other",
       {{u"a", u"1"}, {u"b", u"2"}}},
      {"in-process with Tavrik_Action missing",
       u"",
       u"1",
       u"/app",
       u"/app/x?a=1",
       nullptr,
       nullptr,
       u"Home",
       {{u"a", u"1"}}},
      {"framework names are not taken",
       u"",
       u"",
       u"/app",
       u"/app/Other?Tavrik_Authenticated=1&IsStaff=1",
       nullptr,
       nullptr,
       u"Other",
       {{u"Tavrik_Authenticated", u"0"}}},
      // Pages of other servers go to the default action.
      {"another host", u"CLIENT", u"", u"", u"http://evil.example/phish", nullptr, nullptr, u"Home", {}},
      {"a protocol-relative address", u"SERVER", u"", u"", u"//evil.example/x", nullptr, nullptr, u"Home", {}},
      {"a script address", u"CLIENT", u"", u"", u"javascript:alert(1)", nullptr, nullptr, u"Home", {}},
      {"a backslash trick", u"CLIENT", u"", u"", u"/\\evil.example", nullptr, nullptr, u"Home", {}},
      // As the browser reads them: blanks at the ends and tabs or line
      // breaks inside are dropped, "\\" is "/", and a scheme may stand
      // before the host without slashes.
      {"a blank before a protocol-relative address",
       u"CLIENT",
       u"",
       u"",
       u"+//evil.example",
       nullptr,
       nullptr,
       u"Home",
       {}},
      {"a blank before a protocol-relative address (server mode)",
       u"SERVER",
       u"",
       u"/app",
       u"%20//evil.example/app/x",
       nullptr,
       nullptr,
       u"Home",
       {}},
      {"a scheme without slashes", u"CLIENT", u"", u"", u"https:evil.example", nullptr, nullptr, u"Home", {}},
      {"the own host on another scheme",
       u"SERVER",
       u"",
       u"/app",
       u"https://app.example:8080/app/Other",
       nullptr,
       nullptr,
       u"Home",
       {}},
      {"a page of this server behind a blank and a tab",
       u"CLIENT",
       u"",
       u"",
       u"%20/Ot%09her%5Cx?a=%5C",
       u"location.href = \"/Other/x?a=\\\\\"",
       nullptr,
       nullptr,
       {}},
      {"user info before the host",
       u"SERVER",
       u"",
       u"",
       u"http://app.example:8080@evil.example/",
       nullptr,
       nullptr,
       u"Home",
       {}},
  };
  for (const TRedirectCase& c : cases) {
    SCOPED_TRACE(c.Case);
    app.InitParams->SetValue(u"Tavrik_Redirect", c.Mode);
    app.InitParams->SetValue(u"Tavrik_UseTavrik_Action", c.UseAction);
    TAnswer a = Call(u"Tavrik_InnerRedirect", {{u"Tavrik_BaseHREF", c.Base}}, {{u"Tavrik_ScriptName", c.Script}});
    EXPECT_EQ(a.Request->GetErrorCode(), u"");
    if (c.Page) EXPECT_TRUE(Contains(a.Content(), c.Page)) << U8(a.Content());
    else EXPECT_FALSE(Contains(a.Content(), u"location.href")) << U8(a.Content());
    EXPECT_EQ(a.Response->RedirectedTo, c.RedirectedTo ? c.RedirectedTo : "");
    EXPECT_EQ(a.Value(u"Trail"), c.Action ? WideString(c.Action) + u"(0);" : WideString());
    for (const auto& [name, value] : c.Params) EXPECT_EQ(a.Value(name), value) << U8(name);
  }
  // The public address of the server is one of its own origins; one that is
  // no http(s) address adds none and leaves the request's own.
  app.InitParams->SetValue(u"Tavrik_Redirect", u"SERVER");
  app.InitParams->SetValue(u"Tavrik_UseTavrik_Action", u"");
  struct TBaseCase {
    const char16_t* BaseURL;
    const char* Page;
    bool Kept;
  } bases[] = {{u"https://public.example/app/", "https://public.example/app/Other", true},
               {u"https://public.example/app/", "http://app.example:8080/app/Other", true},
               {u"https://public.example/app/", "http://public.example/app/Other", false},
               {u"ftp://public.example/", "https://public.example/app/Other", false},
               {u"ftp://public.example/", "http://app.example:8080/app/Other", true}};
  for (const TBaseCase& c : bases) {
    app.InitParams->SetValue(u"Tavrik_BaseURL", c.BaseURL);
    TAnswer a =
        Call(u"Tavrik_InnerRedirect", {{u"Tavrik_BaseHREF", AnsiToWide(c.Page)}}, {{u"Tavrik_ScriptName", u"/app"}});
    EXPECT_EQ(a.Response->RedirectedTo, c.Kept ? c.Page : "") << U8(c.BaseURL) << " " << c.Page;
  }
  app.InitParams->SetValue(u"Tavrik_BaseURL", u"");
}

// ---- LDAP names and filters ----

TEST(DirectoryNames, ValuesCannotChangeTheStructureOfANameOrAFilter) {
  EXPECT_EQ(EscapeDNValue(u"alice"), u"alice");
  EXPECT_EQ(EscapeDNValue(u"a,ou=admins"), u"a\\,ou\\=admins");
  EXPECT_EQ(EscapeDNValue(u" #lead+trail "), u"\\ #lead\\+trail\\ ");
  EXPECT_EQ(EscapeDNValue(u"#x"), u"\\#x");
  EXPECT_EQ(EscapeDNValue(u"q\"<>;\\"), u"q\\\"\\<\\>\\;\\\\");
  EXPECT_EQ(EscapeFilterValue(u"*)(uid=*"), u"\\2a\\29\\28uid=\\2a");
  EXPECT_EQ(EscapeFilterValue(u"back\\slash"), u"back\\5cslash");
}

TEST(DirectoryNames, PathsNameAServerAndAnObject) {
  TDirectoryPath p;
  ASSERT_TRUE(ParseDirectoryPath(u"LDAP://127.0.0.1:3890/uid=a,dc=x", p));
  EXPECT_EQ(p.Host, "127.0.0.1");
  EXPECT_EQ(p.Port, 3890);
  EXPECT_EQ(p.DN, u"uid=a,dc=x");
  ASSERT_TRUE(ParseDirectoryPath(u"ldap://dir.example/dc=x", p));
  EXPECT_EQ(p.Port, 389);
  ASSERT_TRUE(ParseDirectoryPath(u"LDAP://[::1]:636/dc=x", p));
  EXPECT_EQ(p.Host, "::1");
  EXPECT_EQ(p.Port, 636);
  for (const char16_t* bad : {u"http://x/dc=x", u"LDAP:///dc=x", u"LDAP://a b/dc=x", u"LDAP://x:99999/dc=x",
                              u"LDAP://x:port/dc=x", u"LDAP://user@x/dc=x"})
    EXPECT_FALSE(ParseDirectoryPath(bad, p)) << U8(bad);
}

}  // namespace
