// Directory logins against the slapd that scripts/test starts
// (scripts/servers/slapd.sh): binds, groups mapped onto the application's,
// TLS, and the refusals of an empty password and of a name that would
// widen the group search.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/common/Missing.h"
#include "tests/modules/ModuleFixture.h"

namespace {

using namespace sectest;

class XMLSecurityWMLdapTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    const char* port = std::getenv("TAVRIK_LDAP_PORT");
    const char* securePort = std::getenv("TAVRIK_LDAPS_PORT");
    const char* caFile = std::getenv("TAVRIK_LDAP_CACERT");
    if (!port || !securePort || !caFile) TAVRIK_MISSING() << "TAVRIK_LDAP_PORT is not set (scripts/test starts slapd)";
    port_ = Utf8ToWide(port);
    securePort_ = Utf8ToWide(securePort);
    caFile_ = Utf8ToWide(caFile);
    // Alice's entry holds a directory group she has left and one given by hand.
    users[0].Groups = u"OPS,LOCAL";
    WriteSecurityFile();
    Param(u"Tavrik_SecurityDirectory", u"LDAP");
    Param(u"LDAP_UserName", u"uid={$UserName},ou=people,dc=tavrik,dc=test");
    Server(u"LDAP://127.0.0.1:" + port_);
    Param(u"LDAP_MembershipFilter", u"(member={$LDAP_UserName})");
  }
  void Param(const WideString& name, const WideString& value) { app.InitParams->SetValue(name, value); }
  void Server(const WideString& root) {
    Param(u"LDAP_UserURL", root + u"/uid={$UserName},ou=people,dc=tavrik,dc=test");
    Param(u"LDAP_SearchURL", root + u"/ou=groups,dc=tavrik,dc=test");
  }

  WideString port_, securePort_, caFile_;
};

TEST_F(XMLSecurityWMLdapTest, ADirectoryUserLogsInWithTheGroupsTheDirectoryGivesHim) {
  TAnswer a = Login(u"alice", u"alice-ldap");
  ASSERT_EQ(a.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(a.Path(), u"TAVRIK_LOGIN,Tavrik_InnerRedirect,Home");
  EXPECT_EQ(Stored(u"Alice", u"ID"), u"u-alice");
  EXPECT_EQ(SessionDigest(AnsiToWide(a.Cookie("Tavrik_Session")->Value)), Stored(u"Alice", u"Session"));
  // Directory groups replaced (OPS left, STAFF joined); the hand-given one stays.
  EXPECT_EQ(StoredGroups(u"Alice"), u"LOCAL,STAFF");
  // The directory password is never stored.
  EXPECT_FALSE(Contains(ReadText(dir(u"Security.xml")), "alice-ldap"));
  EXPECT_EQ(Call(u"Secret").Value(u"Trail"), u"Secret(1);");
}

TEST_F(XMLSecurityWMLdapTest, ANewDirectoryUserGetsAnEntryOfHisOwn) {
  TAnswer a = Login(u"bob", u"bob-ldap");
  ASSERT_EQ(a.Value(u"Tavrik_Exception"), u"");
  // Bob's entry (without password) gets the groups; then one is made for him.
  EXPECT_EQ(StoredGroups(u"Bob"), u"OPS");
  EXPECT_EQ(Stored(u"Bob", u"Password"), u"");
  users.pop_back();
  users.erase(users.begin() + 1);  // Bob goes
  WriteSecurityFile();
  cookies.clear();
  TAnswer fresh = Login(u"bob", u"bob-ldap");
  ASSERT_EQ(fresh.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(Stored(u"Bob", u"Name"), u"BOB");
  EXPECT_FALSE(Stored(u"Bob", u"ID").empty());
  EXPECT_EQ(fresh.Value(u"Tavrik_UserID"), Stored(u"Bob", u"ID"));
  EXPECT_EQ(StoredGroups(u"Bob"), u"OPS");
}

TEST_F(XMLSecurityWMLdapTest, ANameWithFilterCharactersFindsOnlyItsOwnGroups) {
  // "al*" is a user of its own; unescaped, its name would be a pattern.
  TAnswer a = Login(u"al*", u"star-ldap");
  ASSERT_EQ(a.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(StoredGroups(u"al*"), u"OPS");
}

TEST_F(XMLSecurityWMLdapTest, RefusedBindsLeaveTheFileAlone) {
  const std::string before = ReadText(dir(u"Security.xml"));
  EXPECT_EQ(Login(u"alice", u"wrong").Value(u"Tavrik_Exception"), u"Invalid credentials");
  // The server takes a name without password as an anonymous bind; the login does not.
  EXPECT_EQ(Login(u"alice", u"").Value(u"Tavrik_Exception"), u"ERR_LOGIN_FAILED");
  EXPECT_EQ(Login(u"nobody", u"x").Value(u"Tavrik_Exception"), u"Invalid credentials");
  EXPECT_EQ(Login(u"", u"x").Value(u"Tavrik_Exception"), u"ERR_USERNAME_NULL");
  Param(u"LDAP_NoAuthentication", u"1");
  EXPECT_FALSE(Login(u"alice", u"alice-ldap").Value(u"Tavrik_Exception").empty());
  EXPECT_EQ(ReadText(dir(u"Security.xml")), before);
}

// Guessing against the directory: after the free failures of a name from
// one address its next bind waits (429, no bind), from there only.
TEST_F(XMLSecurityWMLdapTest, RepeatedWrongBindsAreHeldBack) {
  XMLApplication->LoginThrottle.FreeFailures = 3;
  XMLApplication->LoginThrottle.FirstDelay = XMLApplication->LoginThrottle.MaxDelay = std::chrono::hours(1);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Login(u"alice", u"guess" + IntToStrW(i)).Value(u"Tavrik_Exception"), u"Invalid credentials");
  TAnswer held = Login(u"alice", u"alice-ldap");
  EXPECT_EQ(held.Value(u"Tavrik_Exception"), u"ERR_LOGIN_THROTTLED");
  EXPECT_EQ(held.Response->StatusCode, 429);
  EXPECT_EQ(held.Response->GetCustomHeader("Retry-After"), "3600");
  EXPECT_EQ(held.Cookie("Tavrik_Session")->Value, "*");
  TAnswer elsewhere = Call(u"Tavrik_Login", {{u"UserName", u"alice"}, {u"Password", u"alice-ldap"}},
                           {{u"Request.RemoteAddr", u"203.0.113.8"}});
  EXPECT_EQ(elsewhere.Value(u"Tavrik_Exception"), u"");
}

TEST_F(XMLSecurityWMLdapTest, TLSLoginsCheckTheServersCertificate) {
  Param(u"LDAP_UseSSL", u"1");                                                      // StartTLS on the plain port
  EXPECT_FALSE(Login(u"alice", u"alice-ldap").Value(u"Tavrik_Exception").empty());  // unknown issuer
  Param(u"LDAP_CACertFile", caFile_);
  EXPECT_EQ(Login(u"alice", u"alice-ldap").Value(u"Tavrik_Exception"), u"");
  Param(u"LDAP_UseSSL", u"");
  Server(u"LDAPS://127.0.0.1:" + securePort_);
  cookies.clear();
  TAnswer a = Login(u"alice", u"alice-ldap");
  EXPECT_EQ(a.Value(u"Tavrik_Exception"), u"");
  EXPECT_EQ(StoredGroups(u"Alice"), u"LOCAL,STAFF");
}

}  // namespace
