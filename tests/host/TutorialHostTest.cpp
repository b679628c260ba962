// The tutorial's application (examples/tutorial) served by the real
// tavrik-host program over HTTP, as docs/tutorial.md builds it: the list,
// the form that adds a note and sends the browser back, and the page kept
// for logged-in members.
#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

// One member, reader, whose password is "ann" (the hash of the tutorial's
// own Security.xml), and a user of no group, guest, with the same password.
std::string SecurityFile() {
  const std::string hash =
      "$pbkdf2-sha256$i=210000$5A17C0DE5A17C0DE0123456789ABCDEF$"
      "D38D8C59F23DD86C233B55418D6AD07F66B94D3AD42B7E900B53F9875F3FD8EB";
  return "<?xml version=\"1.0\"?><Security><Groups>"
         "<Group><ID>MEMBERS</ID><FieldName>IsMember</FieldName><Name>Members</Name></Group></Groups><Users>"
         "<User><Name>reader</Name><Name_>READER</Name_><ID>U7</ID><FullName>A reader</FullName><Password>" +
         hash +
         "</Password><Enabled>1</Enabled><Groups><Group>MEMBERS</Group></Groups></User>"
         "<User><Name>guest</Name><Name_>GUEST</Name_><ID>U8</ID><FullName>A guest</FullName><Password>" +
         hash + "</Password><Enabled>1</Enabled><Groups/></User></Users></Security>";
}

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};

class TutorialOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("Tutorial");
    std::filesystem::path app = CopyExample(folder_, "tutorial");
    std::filesystem::create_directories(app / "data");
    WriteText(app / "data" / "Security.xml", SecurityFile());
    host_ = new HostProcess();
    started_ = host_->Start(app / "XMLServer.xml", folder_);
  }
  static void TearDownTestSuite() {
    if (host_) {
      host_->Signal(SIGTERM);
      host_->Exited(30000);
    }
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << host_->Errors(); }
  static std::string Url(const std::string& path) { return host_->Url(path); }

  // The cookies of a login, as a Cookie header's value.
  static std::string LogIn(const std::string& user, const std::string& password) {
    Reply login = Post(Url("Tavrik_Login"), "UserName=" + user + "&Password=" + password, kForm);
    std::string cookies;
    for (size_t at = 0; (at = login.headers.find("Set-Cookie: ", at)) != std::string::npos;) {
      const size_t end = login.headers.find_first_of(";\r", at);
      if (!cookies.empty()) cookies += "; ";
      cookies += login.headers.substr(at + 12, end - at - 12);
      at = end;
    }
    return cookies;
  }
  static Reply Journal(const std::string& cookies) {
    return Fetch(Url("Journal"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str()); });
  }

  static inline std::filesystem::path folder_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(TutorialOverHttp, TheListShowsTheRowsThroughItsStylesheet) {
  for (const char* path : {"", "List"}) {  // List is the default action
    Reply page = Fetch(Url(path));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_TRUE(page.Has("Content-Type: text/html")) << page.headers;
    EXPECT_NE(page.body.find("<title>Notes</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<td class=\"title\">Welcome</td>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<form id=\"add\" method=\"post\" action=\"Add\">"), std::string::npos) << page.body;
  }
}

TEST_F(TutorialOverHttp, TheFormAddsANoteAndSendsTheBrowserBackToTheList) {
  Reply added = Post(Url("Add"), "TITLE=Buy+milk&BODY=Two+litres", kForm);
  EXPECT_EQ(added.status, 302);
  EXPECT_TRUE(added.Has("Location: List\r\n")) << added.headers;
  Reply page = Fetch(Url("List"));
  EXPECT_NE(page.body.find("<td class=\"title\">Buy milk</td>\n<td>Two litres</td>"), std::string::npos) << page.body;

  // A browser follows the redirect with a GET and lands on the list.
  Reply followed = Post(Url("Add"), "TITLE=Followed&BODY=", kForm, [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
  });
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find("<td class=\"title\">Followed</td>"), std::string::npos) << followed.body;

  // A note without a title is refused, and nothing is stored.
  Reply refused = Post(Url("Add"), "TITLE=&BODY=Untitled", kForm);
  EXPECT_FALSE(refused.Has("Location: List")) << refused.headers;
  EXPECT_NE(refused.body.find("A note needs a title"), std::string::npos) << refused.body;
  EXPECT_EQ(Fetch(Url("List")).body.find("Untitled"), std::string::npos);
}

TEST_F(TutorialOverHttp, TheJournalAdmitsOnlyALoggedInMember) {
  Reply anonymous = Journal("");
  EXPECT_EQ(anonymous.body.find("id=\"reader\""), std::string::npos) << anonymous.body;
  EXPECT_NE(anonymous.body.find("Tavrik_AUTHENTICATION_REQUIRED"), std::string::npos) << anonymous.body;

  EXPECT_EQ(LogIn("reader", "wrong").find("Tavrik_UserID="), std::string::npos);
  const std::string member = LogIn("reader", "ann");
  ASSERT_NE(member.find("Tavrik_Session="), std::string::npos) << member;
  Reply admitted = Journal(member);
  EXPECT_EQ(admitted.status, 200);
  EXPECT_NE(admitted.body.find("<p id=\"reader\">Hello reader, the notebook holds"), std::string::npos)
      << admitted.body;

  // After the logout the member's old cookies open nothing.
  Fetch(Url("Tavrik_Logout"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, member.c_str()); });
  Reply after = Journal(member);
  EXPECT_EQ(after.body.find("id=\"reader\""), std::string::npos) << after.body;

  // Logged in, but not a member of the page's group.
  Reply other = Journal(LogIn("guest", "ann"));
  EXPECT_EQ(other.body.find("id=\"reader\""), std::string::npos) << other.body;
  EXPECT_NE(other.body.find("Tavrik_ACCESS_DENIED"), std::string::npos) << other.body;
}

}  // namespace
