// The utility module in the sample application, served by the real
// tavrik-host program: an upload sent slowly with its progress page read
// while it runs, the calendar page, the user agent as text, and a session
// recorded by the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

class UtilsOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("XMLUtilsWM");
    app_ = CopySample(folder_);
    // The first users: uploads are for users who logged in.
    CopyTestUsers(app_);
    // Recording is switched on; the action that starts it is opened to
    // everyone here (an empty Security element).
    EditFile(app_ / "XMLServer.xml", "</InitParams>",
             "<Param><Name>Tavrik_AllowReplaySession</Name><Value>1</Value></Param></InitParams>");
    const std::filesystem::path services = app_ / "XMLUtils" / "XMLUtilsWM.XMLServices.xml";
    EditFile(services,
             "<XMLService><Name>Tavrik_StartReplaySession</Name><Security><Group>ADM</Group><User>SUPERVISOR</User></"
             "Security>",
             "<XMLService><Name>Tavrik_StartReplaySession</Name><Security/>");
    host_ = new HostProcess();
    started_ = host_->Start(app_ / "XMLServer.xml", folder_);
  }
  static void TearDownTestSuite() { StopSharedHost(host_); }
  void SetUp() override { ASSERT_TRUE(started_) << host_->Errors(); }
  static std::string Url(const std::string& path) { return host_->Url(path); }
  static int Port() { return std::stoi(host_->Url().substr(host_->Url().rfind(':') + 1)); }

  static inline std::filesystem::path folder_, app_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
};

// A connection of our own, so the body goes out piece by piece.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything until the server closes (bounded by a receive timeout).
  std::string ReadAll() {
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The body of the progress page as it arrives, from a thread of its own.
class ProgressReader {
 public:
  void Start(const std::string& url) {
    thread_ = std::thread([this, url] {
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ProgressReader::Collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      curl_easy_perform(curl);
      curl_easy_cleanup(curl);
      done_ = true;
    });
  }
  ~ProgressReader() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  bool Has(const std::string& part) { return Text().find(part) != std::string::npos; }
  bool Done() const { return done_.load(); }

 private:
  static size_t Collect(char* data, size_t size, size_t n, void* self) {
    auto* reader = static_cast<ProgressReader*>(self);
    std::lock_guard<std::mutex> hold(reader->lock_);
    reader->text_.append(data, size * n);
    return size * n;
  }
  std::thread thread_;
  std::mutex lock_;
  std::string text_;
  std::atomic<bool> done_{false};
};

TEST_F(UtilsOverHttp, AnUploadIsFollowedByItsProgressPageWhileItRuns) {
  const std::string boundary = "----TavrikUploadBoundary";
  const std::string content(256 * 1024, 'x');
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"File1\"; filename=\"slow.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           content + "\r\n--" + boundary + "--\r\n";
  RawClient upload(Port());
  ASSERT_TRUE(upload.Connected());
  ASSERT_TRUE(
      upload.Send("POST /Tavrik_UploadFile?Tavrik_RequestID=SLOW1&Tavrik_UserName=demo&Tavrik_Password=demo "
                  "HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: multipart/form-data; boundary=" +
                  boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                  body.substr(0, 16 * 1024)));

  ProgressReader progress;
  progress.Start(Url("Tavrik_UploadProgress?Tavrik_RequestID=SLOW1"));
  // More of the body, a piece at a time, until the page shows a step of
  // its bar; most of the body is still to come then.
  size_t sent = 16 * 1024;
  const size_t held = body.size() - 64 * 1024;
  while (sent < held && !progress.Has("SPC(")) {
    ASSERT_TRUE(upload.Send(body.substr(sent, 2048)));
    sent += 2048;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(
      WaitUntil([&] { return progress.Has("SPC("); }, std::chrono::milliseconds(30000), std::chrono::milliseconds(10)))
      << progress.Text();
  EXPECT_TRUE(progress.Has("<div id=\"bar\">")) << progress.Text();  // the header came first
  EXPECT_FALSE(progress.Has("STE('")) << progress.Text();
  EXPECT_FALSE(progress.Done());

  ASSERT_TRUE(upload.Send(body.substr(sent)));
  const std::string reply = upload.ReadAll();
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
  ASSERT_TRUE(
      WaitUntil([&] { return progress.Done(); }, std::chrono::milliseconds(30000), std::chrono::milliseconds(10)))
      << progress.Text();
  const std::string page = progress.Text();
  const std::string kb = std::to_string((body.size() + 1023) / 1024);
  EXPECT_NE(page.find("SPC(" + kb + "," + kb + ");SPBW(100);"), std::string::npos) << page;
  EXPECT_NE(page.find("Upload complete"), std::string::npos) << page;
  EXPECT_NE(page.find("</html>"), std::string::npos) << page;
  EXPECT_EQ(ReadText(app_ / "data" / "Upload" / "slow.bin"), content);
}

TEST_F(UtilsOverHttp, TheCalendarPageShowsTwelveMonths) {
  Reply page = Fetch(Url("Tavrik_Calendar"));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.Has("Content-Type: text/html")) << page.headers;
  for (int month = 1; month <= 12; ++month)
    EXPECT_NE(page.body.find("id=\"month" + std::to_string(month) + "\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("class=\"today\""), std::string::npos) << page.body;
}

TEST_F(UtilsOverHttp, TheUserAgentComesBackAsPlainText) {
  Reply reply = Fetch(Url("Tavrik_GetUserAgent"),
                      [](CURL* c) { curl_easy_setopt(c, CURLOPT_USERAGENT, "<script>alert(1)</script>"); });
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.Has("Content-Type: text/plain")) << reply.headers;
  EXPECT_EQ(reply.body, "<script>alert(1)</script>");
}

// The sample's generator GENERAL keeps its counter in the data folder's
// generator file: each value is there before it is answered. The action
// is an administrator's, and its step has a ceiling (Generator/MaxStep,
// 1000 here).
TEST_F(UtilsOverHttp, TheSamplesGeneratorCountsInItsDataFolderForAnAdministrator) {
  const std::filesystem::path file = app_ / "data" / "Generators.xml";
  EXPECT_EQ(Fetch(Url("Tavrik_GetNewID")).status, 403);
  Reply login = Post(Url("Tavrik_Login"), "UserName=admin&Password=admin",
                     {"Content-Type: application/x-www-form-urlencoded"});
  const size_t at = login.headers.find("Set-Cookie: Tavrik_Session=");
  ASSERT_NE(at, std::string::npos) << login.headers;
  const std::string admin =
      login.headers.substr(at + 12, login.headers.find(';', at) - at - 12) + "; Tavrik_UserName=admin";
  auto fetch = [&](const std::string& path) {
    return Fetch(Url(path), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, admin.c_str()); });
  };
  const Reply first = fetch("Tavrik_GetNewID");
  ASSERT_EQ(first.status, 200) << first.body;
  const long long value = std::stoll(first.body);
  EXPECT_GT(value, 0);
  EXPECT_NE(ReadText(file).find("<Current>" + first.body + "</Current>"), std::string::npos) << ReadText(file);
  const Reply next = fetch("Tavrik_GetNewID?GeneratorName=GENERAL&Step=1000");
  EXPECT_EQ(next.body, std::to_string(value + 1000));
  EXPECT_NE(ReadText(file).find("<Current>" + next.body + "</Current>"), std::string::npos) << ReadText(file);
  const Reply above = fetch("Tavrik_GetNewID?GeneratorName=GENERAL&Step=1000000000");
  EXPECT_EQ(above.status, 400);
  EXPECT_NE(above.body.find("ERR_GENERATOR_STEP_TOO_LARGE"), std::string::npos) << above.body;
  EXPECT_NE(ReadText(file).find("<Current>" + next.body + "</Current>"), std::string::npos) << ReadText(file);
}

TEST_F(UtilsOverHttp, TheHostRecordsTheRequestsOfTheSessionThatStartedTheRecording) {
  // The cookies of a user who logged in ("Tavrik_Session=...; Tavrik_UserName=...").
  auto loggedIn = [](const std::string& user, const std::string& password) -> std::string {
    Reply login = Post(Url("Tavrik_Login"), "UserName=" + user + "&Password=" + password,
                       {"Content-Type: application/x-www-form-urlencoded"});
    const size_t at = login.headers.find("Set-Cookie: Tavrik_Session=");
    if (at == std::string::npos || login.headers.find("Tavrik_Session=*") != std::string::npos) return {};
    return login.headers.substr(at + 12, login.headers.find(';', at) - at - 12) + "; Tavrik_UserName=" + user;
  };
  const std::string demo = loggedIn("demo", "demo"), admin = loggedIn("admin", "admin");
  ASSERT_FALSE(demo.empty());
  ASSERT_FALSE(admin.empty());
  Reply start =
      Fetch(Url("Tavrik_StartReplaySession"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, demo.c_str()); });
  EXPECT_EQ(start.status, 200) << start.body;
  const size_t at = start.headers.find("Tavrik_ReplaySessionID=");
  ASSERT_NE(at, std::string::npos) << start.headers;
  const std::string id = start.headers.substr(at + 23, start.headers.find_first_of(";\r", at) - at - 23);
  ASSERT_FALSE(id.empty());
  const std::string cookie = "Tavrik_ReplaySessionID=" + id;
  auto fetch = [&](const char* action, const std::string& cookies) {
    return Fetch(Url(action), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str()); }).status;
  };
  EXPECT_EQ(fetch("Rows", demo + "; " + cookie), 200);
  // The cookie names the recording, but only the session that started it
  // is recorded: neither a visitor nor another user who sends it.
  EXPECT_EQ(fetch("Rows", cookie), 200);
  EXPECT_EQ(fetch("Rows", admin + "; " + cookie), 200);
  EXPECT_EQ(fetch("List", demo + "; " + cookie), 200);
  const std::filesystem::path session = app_ / "data" / "ReplaySessions" / id;
  // The log is UTF-16 with its mark.
  std::string log = ReadText(session / "Session.log");
  std::string plain;
  for (size_t i = 2; i < log.size(); i += 2) plain += log[i];
  EXPECT_EQ(plain, "Rows=1.xml\r\nList=2.xml\r\n");
  EXPECT_TRUE(std::filesystem::exists(session / "1.xml"));
  EXPECT_TRUE(std::filesystem::exists(session / "2.xml"));
  EXPECT_FALSE(std::filesystem::exists(session / "3.xml"));
  // A cookie naming no session folder records nothing.
  fetch("Rows", demo + "; Tavrik_ReplaySessionID=..%5C..%5Cx");
  EXPECT_FALSE(std::filesystem::exists(app_ / "x"));
}

}  // namespace
