// The tutorial's application served by the real tavrik-host program over
// HTTP, built from the files docs/tutorial.md shows (each code block that
// names its file), which must be the files of examples/tutorial: the list,
// the form that adds a note and sends the browser back, the delete that
// only a POST runs, the page kept for logged-in members, and the users
// scripts/first-users and scripts/add-user give random passwords.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"
#include "tests/host/ShownFiles.h"

namespace {

using namespace hosttest;

const std::filesystem::path kExample = std::filesystem::path(TAVRIK_SOURCE_DIR) / "examples" / "tutorial";

std::map<std::string, std::string> ShownFiles() { return hosttest::ShownFiles("tutorial.md"); }

// The files of examples/tutorial a reader needs: all but its data and the
// note for git.
std::set<std::string> ExampleFiles() {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kExample)) {
    const std::string path = std::filesystem::relative(entry.path(), kExample).string();
    if (entry.is_regular_file() && path != ".gitignore" && path.rfind("data/", 0) != 0) files.insert(path);
  }
  return files;
}

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};

class TutorialOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("Tutorial");
    app_ = folder_ / "app";
    std::filesystem::remove_all(app_);
    for (const auto& [path, text] : ShownFiles()) {
      std::filesystem::create_directories((app_ / path).parent_path());
      WriteText(app_ / path, text);
    }
    // The first start as the text gives it, then a user of no group.
    std::filesystem::create_directories(app_ / "data");
    const std::filesystem::path printed = folder_ / "users.out";
    if (RunScript("first-users", {(app_ / "Security.xml").string(), (app_ / "data" / "Security.xml").string()},
                  printed) == 0)
      passwords_ = PrintedPasswords(ReadText(printed));
    if (RunScript("add-user", {app_.string(), "guest"}, printed) == 0)
      passwords_.merge(PrintedPasswords(ReadText(printed)));
    Start();
  }
  static void Start() {
    delete host_;
    host_ = new HostProcess();
    started_ = host_->Start(app_ / "XMLServer.xml", folder_);
  }
  static void Stop() {
    if (!host_) return;
    host_->Signal(SIGTERM);
    host_->Exited(30000);
  }
  static void TearDownTestSuite() {
    Stop();
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << host_->Errors(); }
  static std::string Url(const std::string& path) { return host_->Url(path); }

  // The cookies of a login, as a Cookie header's value.
  static std::string LogIn(const std::string& user, const std::string& password) {
    Reply login = Post(Url("Tavrik_Login"), "UserName=" + user + "&Password=" + Escaped(password), kForm);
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
  static std::string Row(const std::string& title) { return "<td class=\"title\">" + title + "</td>"; }

  static inline std::filesystem::path folder_, app_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
  static inline std::map<std::string, std::string> passwords_;
};

// The text shows every file of the example in full, as it is.
TEST(TutorialText, ShowsEveryFileOfTheExampleAsItIs) {
  const std::map<std::string, std::string> shown = ShownFiles();
  std::set<std::string> names;
  for (const auto& [path, text] : shown) {
    names.insert(path);
    EXPECT_EQ(text, ReadText(kExample / path)) << path << " differs from examples/tutorial/" << path;
  }
  EXPECT_EQ(names, ExampleFiles());
}

TEST_F(TutorialOverHttp, TheListShowsTheRowsThroughItsStylesheet) {
  for (const char* path : {"", "List"}) {  // List is the default action
    Reply page = Fetch(Url(path));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_TRUE(page.Has("Content-Type: text/html")) << page.headers;
    EXPECT_NE(page.body.find("<title>Notes</title>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find(Row("Welcome")), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<form id=\"add\" method=\"post\" action=\"Add\">"), std::string::npos) << page.body;
  }
}

TEST_F(TutorialOverHttp, TheFormAddsANoteAndSendsTheBrowserBackToTheList) {
  Reply added = Post(Url("Add"), "TITLE=Buy+milk&BODY=Two+litres", kForm);
  EXPECT_EQ(added.status, 302);
  EXPECT_TRUE(added.Has("Location: List\r\n")) << added.headers;
  Reply page = Fetch(Url("List"));
  EXPECT_NE(page.body.find(Row("Buy milk") + "\n<td>Two litres</td>"), std::string::npos) << page.body;

  // A browser follows the redirect with a GET and lands on the list.
  Reply followed = Post(Url("Add"), "TITLE=Followed&BODY=", kForm, [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
  });
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find(Row("Followed")), std::string::npos) << followed.body;

  // A note without a title is the client's mistake: 400, naming the field
  // and the reason; nothing is stored.
  Reply refused = Post(Url("Add"), "TITLE=&BODY=Untitled", kForm);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_FALSE(refused.Has("Location: List")) << refused.headers;
  EXPECT_NE(refused.body.find("A note needs a title"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("TITLE"), std::string::npos) << refused.body;
  EXPECT_EQ(Fetch(Url("List")).body.find("Untitled"), std::string::npos);

  // A GET does not add.
  Reply get = Fetch(Url("Add?TITLE=ByLink&BODY=x"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Fetch(Url("List")).body.find("ByLink"), std::string::npos);
}

// Only a POST deletes; the note stays deleted when the application starts
// again (the first note is written once, not at every start).
TEST_F(TutorialOverHttp, OnlyAPostDeletesAndTheDeletedNoteStaysDeleted) {
  ASSERT_NE(Fetch(Url("List")).body.find(Row("Welcome")), std::string::npos);
  Reply get = Fetch(Url("Delete?ID=1"));
  EXPECT_EQ(get.status, 405) << get.body;
  EXPECT_TRUE(get.Has("Allow: POST")) << get.headers;
  EXPECT_NE(Fetch(Url("List")).body.find(Row("Welcome")), std::string::npos);

  Reply deleted = Post(Url("Delete"), "ID=1", kForm);
  EXPECT_EQ(deleted.status, 302);
  EXPECT_TRUE(deleted.Has("Location: List\r\n")) << deleted.headers;
  EXPECT_EQ(Fetch(Url("List")).body.find(Row("Welcome")), std::string::npos);

  Stop();
  Start();
  ASSERT_TRUE(started_) << host_->Errors();
  Reply page = Fetch(Url("List"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(Row("Welcome")), std::string::npos) << page.body;
}

TEST_F(TutorialOverHttp, TheJournalAdmitsOnlyALoggedInMember) {
  ASSERT_EQ(passwords_.size(), 2u) << ReadText(folder_ / "users.out");
  const std::string& password = passwords_["ann"];
  EXPECT_GE(password.size(), 12u);
  EXPECT_EQ(ReadText(app_ / "data" / "Security.xml").find(password), std::string::npos);

  Reply anonymous = Journal("");
  EXPECT_EQ(anonymous.body.find("id=\"reader\""), std::string::npos) << anonymous.body;
  EXPECT_NE(anonymous.body.find("Tavrik_AUTHENTICATION_REQUIRED"), std::string::npos) << anonymous.body;

  EXPECT_EQ(LogIn("ann", "ann").find("Tavrik_UserID="), std::string::npos);  // no well-known password
  const std::string member = LogIn("ann", password);
  ASSERT_NE(member.find("Tavrik_Session="), std::string::npos) << member;
  Reply admitted = Journal(member);
  EXPECT_EQ(admitted.status, 200);
  EXPECT_NE(admitted.body.find("<p id=\"reader\">Hello ann, the notebook holds"), std::string::npos) << admitted.body;

  // After the logout the member's old cookies open nothing.
  Fetch(Url("Tavrik_Logout"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, member.c_str()); });
  Reply after = Journal(member);
  EXPECT_EQ(after.body.find("id=\"reader\""), std::string::npos) << after.body;

  // Logged in, but not a member of the page's group.
  const std::string guest = LogIn("guest", passwords_["guest"]);
  ASSERT_NE(guest.find("Tavrik_Session="), std::string::npos) << guest;
  Reply other = Journal(guest);
  EXPECT_EQ(other.body.find("id=\"reader\""), std::string::npos) << other.body;
  EXPECT_NE(other.body.find("Tavrik_ACCESS_DENIED"), std::string::npos) << other.body;
}

}  // namespace
