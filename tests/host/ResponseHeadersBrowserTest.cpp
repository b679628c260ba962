// The headers every answer of the program carries (pages, errors,
// refusals), the no-store of a logged-in user's pages, and in headless
// Chromium: a page of the program framed by another origin is not shown.
#include <gtest/gtest.h>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

class ResponseHeaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("ResponseHeaders");
    std::filesystem::path app = CopySample(folder_);
    CopyTestUsers(app);
    host_ = new HostProcess();
    started_ = host_->Start(app / "XMLServer.xml", folder_);
  }
  static void TearDownTestSuite() { StopSharedHost(host_); }
  void SetUp() override { ASSERT_TRUE(started_) << host_->Errors(); }

  static inline std::filesystem::path folder_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
};

// The value of a header (case of the name ignored), or "(none)".
std::string HeaderValue(const std::string& headers, std::string name) {
  std::string lower = headers;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "(none)";
  const size_t begin = headers.find_first_not_of(' ', at + name.size() + 3);
  return headers.substr(begin, headers.find("\r\n", begin) - begin);
}

TEST_F(ResponseHeaders, EveryAnswerForbidsSniffingFramingAndReferrers) {
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  struct {
    const char* name;
    Reply reply;
    long status;
  } cases[] = {
      {"page", Fetch(host_->Url("List")), 200},
      {"unknown action", Fetch(host_->Url("NoSuchAction")), 404},
      {"refused by the administration", Fetch(host_->Url("Tavrik_Dashboard")), 403},
      {"refused by the host", Post(host_->Url("List"), "a=1", {"Content-Type: multipart/form-data"}), 400},
      {"failed login", Post(host_->Url("Tavrik_Login"), "UserName=demo&Password=wrong", form), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.name << "\n" << c.reply.headers;
    EXPECT_EQ(HeaderValue(c.reply.headers, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(HeaderValue(c.reply.headers, "Content-Security-Policy"), "frame-ancestors 'self'") << c.name;
    EXPECT_EQ(HeaderValue(c.reply.headers, "X-Frame-Options"), "SAMEORIGIN") << c.name;
    EXPECT_EQ(HeaderValue(c.reply.headers, "Referrer-Policy"), "same-origin") << c.name;
    // Nobody logged in: the page may be kept.
    EXPECT_EQ(c.reply.headers.find("no-store"), std::string::npos) << c.name << "\n" << c.reply.headers;
  }
}

TEST_F(ResponseHeaders, ALoggedInUsersPagesAreNotStored) {
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  Reply login = Post(host_->Url("Tavrik_Login"), "UserName=demo&Password=demo", form);
  EXPECT_EQ(HeaderValue(login.headers, "Cache-Control"), "no-store") << login.headers;
  // The cookies of the login (session, user id and name), as a browser sends them back.
  std::string session;
  for (size_t at = 0; (at = login.headers.find("Set-Cookie: ", at)) != std::string::npos; at += 12)
    session += (session.empty() ? "" : "; ") + login.headers.substr(at + 12, login.headers.find(';', at) - at - 12);
  ASSERT_NE(session.find("Tavrik_Session="), std::string::npos) << login.headers;
  for (const char* path : {"List", "NoSuchAction", "List?Tavrik_OutputFormat=XML"}) {
    Reply page = Fetch(host_->Url(path), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, session.c_str()); });
    EXPECT_EQ(HeaderValue(page.headers, "Cache-Control"), "no-store") << path << "\n" << page.headers;
    EXPECT_EQ(HeaderValue(page.headers, "X-Content-Type-Options"), "nosniff") << path;
  }
}

// A page of another origin (the program's own page under the name
// localhost instead of 127.0.0.1) that frames the program's page
// gets the browser's error page in the frame; a page of the program itself
// shows it framed.
TEST_F(ResponseHeaders, APageFramedByAnotherOriginIsNotShown) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium (Debian's chromium, scripts/setup installs it)";
  const std::string list = host_->Url("List");
  const std::string frameText =
      "(f => f.contentDocument ? f.contentDocument.body.innerText : 'other process')"
      "(document.querySelector('iframe'))";
  // What the frame shows, read in the frame's own process when it has one.
  auto framed = [&](Chromium& browser, const std::string& parent, const std::string& shown) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(parent) + "}");
    browser.WaitFor("document.body ? document.body.innerText : ''", shown);
    browser.Evaluate("var f = document.createElement('iframe'); f.src = " + JsonString(list) +
                     "; f.onload = () => document.title = 'framed'; document.body.appendChild(f); 'added'");
    EXPECT_EQ(browser.WaitFor("document.title", "framed"), "framed") << parent;
    std::string text = browser.Evaluate(frameText);
    if (text != "other process") return text;
    const std::string targets = browser.Call("Target.getTargets");
    const size_t frame = targets.find("\"type\":\"iframe\"");
    const size_t id = targets.rfind("\"targetId\":\"", frame);
    if (frame == std::string::npos || id == std::string::npos) return "no frame: " + targets;
    if (!browser.AttachTo(ReadJsonString(targets, id + 11))) return std::string("not attached");
    return browser.Evaluate("location.href + ' ' + document.body.innerText");
  };
  Chromium own;
  ASSERT_TRUE(own.Start(folder_ / "own"));
  ASSERT_TRUE(own.OpenPage());
  EXPECT_NE(framed(own, list, "Bicycle").find("Bicycle"), std::string::npos);
  Chromium other;
  ASSERT_TRUE(other.Start(folder_ / "other"));
  ASSERT_TRUE(other.OpenPage());
  const std::string text = framed(other, "http://localhost:" + list.substr(list.rfind(':') + 1), "Bicycle");
  EXPECT_EQ(text.rfind("chrome-error://", 0), 0u) << text;
  EXPECT_EQ(text.find("Bicycle"), std::string::npos) << text;
}

}  // namespace
