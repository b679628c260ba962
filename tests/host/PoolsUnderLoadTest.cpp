// The sample's pools under load, served by the real tavrik-host program:
// with every collection of the User pool held by slow requests, the
// administration pool still answers at once; the requests that wait for a
// User collection are listed from their arrival and can be killed, and one
// that gets no collection is answered when its waiting time is up. A
// request killed while it runs gets the error page of its kill.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;
using Clock = std::chrono::steady_clock;

const char* const kSession = "4F2A9C0E7D1B3A5C6E8F0A2B4C6D8E0F";
constexpr int kUserCollections = 8;  // the sample's User pool

// An HTTP peer that holds every request it gets until it is released, each
// on a thread of its own, so that many requests are held at once.
class HoldingPeer {
 public:
  HoldingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~HoldingPeer() {
    Release();
    stop_ = true;
    accepter_.join();
    for (std::thread& t : served_) t.join();
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }
  int Held() const { return held_.load(); }
  void Release() { released_ = true; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      served_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, size_t(n));
    }
    ++held_;
    WaitUntil([&] { return released_.load(); }, std::chrono::milliseconds(30000));
    const std::string body = "<Answer>from the peer</Answer>";
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, released_{false};
  std::atomic<int> held_{0};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<std::thread> served_;
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A client request on a thread of its own, with the time it took.
struct Pending {
  Reply reply;
  Clock::time_point sent;
  double seconds = 0;
  std::atomic<bool> done{false};
  std::thread thread;
  void Start(const std::string& url) {
    sent = Clock::now();
    thread = std::thread([this, url] {
      reply = Fetch(url);
      seconds = SecondsSince(sent);
      done = true;
    });
  }
  ~Pending() {
    if (thread.joinable()) thread.join();
  }
};

// The sample with an administrator (known by his session cookie) and a
// User action Slow that waits on the peer, then has one more instruction.
class PoolsUnderLoad : public ::testing::Test {
 protected:
  void StartHost(const std::string& name, const std::string& webHostSettings) {
    folder_ = OutputFolder(name);
    std::filesystem::path app = CopySample(folder_);
    std::filesystem::create_directories(app / "data");
    WriteText(app / "data" / "Security.xml",
              "<?xml version=\"1.0\"?><Security><Groups>"
              "<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
              "</Groups><Users>"
              "<User><Name>admin</Name><Name_>ADMIN</Name_><ID>U1</ID><FullName>The administrator</FullName>"
              "<Password>unused</Password><Enabled>1</Enabled><Session>" +
                  StoredSession(kSession) +
                  "</Session><SessionExpiration></SessionExpiration><Groups><Group>ADM</Group></Groups></User>"
                  "</Users></Security>");
    ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<GraceTime>", webHostSettings + "<GraceTime>"));
    ASSERT_TRUE(EditFile(app / "Sample" / "Sample.XMLServices.xml", "</XMLServices>",
                         "<XMLService><Name>Slow</Name><XMLGram>Slow.xmlgram</XMLGram></XMLService></XMLServices>"));
    WriteText(app / "Sample" / "Slow.xmlgram",
              "<XMLGram><HTTPInvoke Name=\"Peer\" Method=\"GET\" Select=\"/*\" URL=\"" + peer_.Url() +
                  "\"/><Assign Name=\"After\"><Fields><Field><Name>AFTER</Name><Value>1</Value></Field>"
                  "</Fields></Assign></XMLGram>");
    ASSERT_TRUE(host_.Start(app / "XMLServer.xml", folder_)) << host_.Errors();
  }
  void TearDown() override {
    peer_.Release();
    slow_.clear();
  }

  Reply Admin(const std::string& path) {
    return Fetch(host_.Url(path), [](CURL* c) {
      curl_easy_setopt(c, CURLOPT_COOKIE, (std::string("Tavrik_UserName=admin; Tavrik_Session=") + kSession).c_str());
    });
  }
  // The dashboard's document: the User pool's waiting requests.
  std::string UserWaitings() {
    Reply page = Admin("Tavrik_Dashboard?Tavrik_OutputFormat=XML");
    std::smatch m;
    static const std::regex waitings("<Name>User</Name>[\\s\\S]*?(<WAITINGS[\\s\\S]*?(</WAITINGS>|/>))");
    return std::regex_search(page.body, m, waitings) ? m[1].str() : "(no WAITINGS for User in " + page.body + ")";
  }
  static int RowCount(const std::string& waitings) {
    std::smatch m;
    static const std::regex count("RowCount=\"(\\d+)\"");
    return std::regex_search(waitings, m, count) ? std::stoi(m[1]) : -1;
  }
  static std::vector<std::string> Numbers(const std::string& waitings) {
    std::vector<std::string> numbers;
    static const std::regex number("<WAITING_INDEX>(\\d+)</WAITING_INDEX>");
    for (std::sregex_iterator it(waitings.begin(), waitings.end(), number), end; it != end; ++it)
      numbers.push_back((*it)[1]);
    return numbers;
  }
  // Every User collection held by a Slow request.
  void HoldTheUserPool() {
    for (int i = 0; i < kUserCollections; ++i) {
      slow_.push_back(std::make_unique<Pending>());
      slow_.back()->Start(host_.Url("Slow"));
    }
    ASSERT_TRUE(WaitUntil([&] { return peer_.Held() == kUserCollections; }, std::chrono::milliseconds(30000),
                          std::chrono::milliseconds(10)))
        << peer_.Held();
  }

  HoldingPeer peer_;
  std::filesystem::path folder_;
  HostProcess host_;
  std::vector<std::unique_ptr<Pending>> slow_;
};

// The idle administration pool answers within a generous bound while every
// User collection is busy and User requests wait; those are answered
// "WAIT_TIMEOUT" when their waiting time (2000 ms) is up, counted from
// their arrival.
TEST_F(PoolsUnderLoad, AnIdlePoolAnswersAndAWaitEndsOnTime) {
  StartHost("PoolsUnderLoadTimeout", "");
  // Once before the load: the pages are prepared on their first run.
  ASSERT_EQ(Admin("Tavrik_Ping").body, "Tavrik_PONG");
  ASSERT_NE(UserWaitings().find("RowCount=\"0\""), std::string::npos) << UserWaitings();
  HoldTheUserPool();

  constexpr int kWaiting = 12;
  std::vector<std::unique_ptr<Pending>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Pending>());
    waiting.back()->Start(host_.Url("List"));
  }
  ASSERT_TRUE(WaitUntil([&] { return RowCount(UserWaitings()) == kWaiting; }, std::chrono::milliseconds(1500),
                        std::chrono::milliseconds(10)))
      << UserWaitings();
  for (const char* path : {"Tavrik_Ping", "Tavrik_Dashboard"}) {
    const Clock::time_point start = Clock::now();
    Reply page = Admin(path);
    const double seconds = SecondsSince(start);
    EXPECT_EQ(page.status, 200) << path << page.body.substr(0, 300);
    EXPECT_LT(seconds, 0.2) << path;
  }
  for (auto& w : waiting) {
    w->thread.join();
    EXPECT_NE(w->reply.body.find("WAIT_TIMEOUT"), std::string::npos) << w->reply.body.substr(0, 300);
    // A wait that ended is to be tried again: 503 with Retry-After.
    EXPECT_EQ(w->reply.status, 503);
    EXPECT_TRUE(w->reply.Has("Retry-After: ")) << w->reply.headers;
    EXPECT_GE(w->seconds, 1.8);
    EXPECT_LE(w->seconds, 3.5);
  }
  EXPECT_EQ(RowCount(UserWaitings()), 0);
  // The slow requests were served all along.
  peer_.Release();
  for (auto& s : slow_) {
    s->thread.join();
    EXPECT_EQ(s->reply.status, 200) << s->reply.body.substr(0, 300);
  }
}

// Every waiting request is listed with its number and can be killed, one
// by its number and the rest at once; each killed client is answered
// "RequestKilled" at once, long before its waiting time is up.
TEST_F(PoolsUnderLoad, EveryWaitingRequestIsListedAndCanBeKilled) {
  StartHost("PoolsUnderLoadKill", "<WaitingTime>60000</WaitingTime>");
  ASSERT_EQ(Admin("Tavrik_Ping").body, "Tavrik_PONG");
  HoldTheUserPool();
  constexpr int kWaiting = 20;
  std::vector<std::unique_ptr<Pending>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Pending>());
    waiting.back()->Start(host_.Url("List"));
  }
  ASSERT_TRUE(WaitUntil([&] { return RowCount(UserWaitings()) == kWaiting; }, std::chrono::milliseconds(30000),
                        std::chrono::milliseconds(10)))
      << UserWaitings();
  const std::vector<std::string> numbers = Numbers(UserWaitings());
  ASSERT_EQ(numbers.size(), size_t(kWaiting));

  const Clock::time_point kill = Clock::now();
  Reply killed = Admin("Tavrik_KillWaitingRequest?Tavrik_Pool=User&WAITING_INDEX=" + numbers[3]);
  EXPECT_EQ(killed.status, 200);
  ASSERT_TRUE(WaitUntil([&] { return RowCount(UserWaitings()) == kWaiting - 1; }, std::chrono::milliseconds(30000),
                        std::chrono::milliseconds(10)))
      << UserWaitings();
  EXPECT_EQ(Numbers(UserWaitings()).size(), size_t(kWaiting - 1));
  EXPECT_EQ(UserWaitings().find("<WAITING_INDEX>" + numbers[3] + "<"), std::string::npos);
  int answered = 0;
  for (auto& w : waiting)
    if (w->done) {
      ++answered;
      EXPECT_NE(w->reply.body.find("RequestKilled"), std::string::npos) << w->reply.body.substr(0, 300);
    }
  EXPECT_EQ(answered, 1);

  Admin("Tavrik_KillWaitingRequest?Tavrik_Pool=User&KillAll=True");
  for (auto& w : waiting) {
    w->thread.join();
    EXPECT_NE(w->reply.body.find("RequestKilled"), std::string::npos) << w->reply.body.substr(0, 300);
    EXPECT_EQ(w->reply.status, 503);
  }
  EXPECT_LT(SecondsSince(kill), 20.0);
  EXPECT_EQ(RowCount(UserWaitings()), 0);
  peer_.Release();
}

// A request killed while it runs stops at its next instruction with
// REQUEST_KILLED, and its client gets the error page of that error (the
// pool wait of the error page does not end it for the kill).
TEST_F(PoolsUnderLoad, ARunningRequestKilledGetsTheErrorPageOfItsKill) {
  StartHost("PoolsUnderLoadKillRunning", "<WaitingTime>60000</WaitingTime>");
  HoldTheUserPool();
  Reply kill = Admin("Tavrik_KillRequest?Tavrik_Pool=User&MODULE_INDEX=0");
  EXPECT_EQ(kill.status, 200);
  peer_.Release();
  int killed = 0;
  for (auto& s : slow_) {
    s->thread.join();
    const std::string& body = s->reply.body;
    EXPECT_EQ(body.find("RequestKilled"), std::string::npos) << body.substr(0, 500);
    if (body.find("REQUEST_KILLED") != std::string::npos) {
      ++killed;
      EXPECT_EQ(s->reply.status, 500);
    } else {
      EXPECT_EQ(s->reply.status, 200) << body.substr(0, 500);
    }
  }
  EXPECT_EQ(killed, 1);
}

}  // namespace
