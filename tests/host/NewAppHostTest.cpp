// A user's first commands: scripts/new-app writes an application that the
// host serves at once, scripts/add-user gives it a user with a random
// password, and a page of it is served over HTTP to that user.
#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};

// The cookies of a login, as a Cookie header's value.
std::string LogIn(HostProcess& host, const std::string& user, const std::string& password) {
  Reply login = Post(host.Url("Tavrik_Login"), "UserName=" + user + "&Password=" + Escaped(password), kForm);
  std::string cookies;
  for (size_t at = 0; (at = login.headers.find("Set-Cookie: ", at)) != std::string::npos;) {
    const size_t end = login.headers.find_first_of(";\r", at);
    if (!cookies.empty()) cookies += "; ";
    cookies += login.headers.substr(at + 12, end - at - 12);
    at = end;
  }
  return cookies;
}

// A new application in Folder/Name, with the password of its first user.
std::filesystem::path NewApp(const std::filesystem::path& folder, const std::string& name,
                             std::map<std::string, std::string>& passwords) {
  std::filesystem::remove_all(folder / name);
  const std::filesystem::path printed = folder / "new-app.out";
  EXPECT_EQ(RunScript("new-app", {(folder / name).string()}, printed), 0) << ReadText(printed);
  passwords = PrintedPasswords(ReadText(printed));
  return folder / name;
}

TEST(NewAppOverHttp, ANewApplicationServesItsListToTheUserAdded) {
  const std::filesystem::path folder = OutputFolder("NewApp");
  std::map<std::string, std::string> passwords;
  const std::filesystem::path app = NewApp(folder, "shop", passwords);
  ASSERT_EQ(passwords.size(), 1u);
  ASSERT_GE(passwords["admin"].size(), 12u);

  // The application named by its folder, and (the short form) by the
  // folder the command runs in.
  const std::filesystem::path printed = folder / "add-user.out";
  ASSERT_EQ(RunScript("add-user", {app.string(), "bob", "USERS"}, printed), 0) << ReadText(printed);
  passwords.merge(PrintedPasswords(ReadText(printed)));
  ASSERT_EQ(RunScript("add-user", {"carol"}, printed, app / "shop"), 0) << ReadText(printed);
  passwords.merge(PrintedPasswords(ReadText(printed)));
  ASSERT_EQ(passwords.size(), 3u);
  const std::string security = ReadText(app / "data" / "Security.xml");
  for (const auto& [user, password] : passwords) EXPECT_EQ(security.find(password), std::string::npos) << user;

  // Mistakes are refused, loudly, and change nothing.
  struct {
    std::vector<std::string> args;
    const char* says;
  } mistakes[] = {
      {{app.string(), "dave", "NOSUCH"}, "has no group NOSUCH"},
      {{app.string(), "dave", "U1"}, "has no group U1"},  // a user's ID is no group
      {{app.string(), "bob"}, "has a user bob already"},
      {{app.string(), "bad name"}, "may hold only"},
  };
  for (const auto& m : mistakes) {
    EXPECT_NE(RunScript("add-user", m.args, printed), 0) << m.says;
    EXPECT_NE(ReadText(printed).find(m.says), std::string::npos) << ReadText(printed);
  }
  EXPECT_EQ(ReadText(app / "data" / "Security.xml"), security);

  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  Reply anonymous = Fetch(host.Url(""));
  EXPECT_EQ(anonymous.status, 200) << anonymous.body;
  EXPECT_NE(anonymous.body.find("<title>shop</title>"), std::string::npos) << anonymous.body;
  EXPECT_NE(anonymous.body.find("<td class=\"title\">The first item</td>"), std::string::npos) << anonymous.body;
  EXPECT_NE(anonymous.body.find("href=\"Tavrik_FormLogin\""), std::string::npos) << anonymous.body;
  EXPECT_EQ(Fetch(host.Url("Tavrik_FormLogin")).status, 200);

  for (const char* user : {"bob", "carol", "admin"}) {
    const std::string cookies = LogIn(host, user, passwords[user]);
    ASSERT_NE(cookies.find("Tavrik_Session="), std::string::npos) << user;
    Reply page = Fetch(host.Url("List"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str()); });
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(std::string("<p id=\"user\">Logged in as ") + user), std::string::npos) << page.body;
  }
  EXPECT_EQ(LogIn(host, "bob", "admin").find("Tavrik_UserID="), std::string::npos);
  host.Signal(SIGTERM);
  EXPECT_TRUE(host.Exited(30000));
}

// With Tavrik_Encoding ISO-8859-1 an XML answer declares ISO-8859-1, its
// charset says so, Latin-1 letters go out as their bytes and a character
// Latin-1 lacks as a character reference.
TEST(NewAppOverHttp, AnXmlAnswerDeclaresTheConfiguredEncoding) {
  const std::filesystem::path folder = OutputFolder("NewAppEncoding");
  std::map<std::string, std::string> passwords;
  const std::filesystem::path app = NewApp(folder, "enc", passwords);
  ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<InitParams>",
                       "<InitParams><Param><Name>Tavrik_Encoding</Name><Value>ISO-8859-1</Value></Param>"));
  ASSERT_TRUE(EditFile(app / "enc" / "enc.XMLServices.xml", "</XMLServices>",
                       "<XMLService><Name>Rows</Name><XMLGram>List.xmlgram</XMLGram></XMLService></XMLServices>"));
  // The first item's title, in UTF-8: e acute, the euro sign, a G clef.
  ASSERT_TRUE(
      EditFile(app / "enc" / "Setup.xmlgram", "'The first item'", "'Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E'"));
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  Reply rows = Fetch(host.Url("Rows"));
  EXPECT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(rows.body.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << rows.body;
  EXPECT_TRUE(rows.Has("Content-Type: text/xml; charset=ISO-8859-1\r\n")) << rows.headers;
  EXPECT_NE(rows.body.find("<TITLE>Caf\xE9 &#8364; &#119070;</TITLE>"), std::string::npos) << rows.body;
  host.Signal(SIGTERM);
  EXPECT_TRUE(host.Exited(30000));
}

}  // namespace
