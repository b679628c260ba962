// The real tavrik-host program serving the sample against wide and slow
// requests, over raw sockets: a form of many fields is read in time, one of
// too many and a query too long are refused at once, a trickled body ends
// at the body's deadline set in the configuration, and the connection of an
// address past its default limit is answered 503 with Retry-After and
// closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/common/Sockets.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

using testsupport::ConnectLoopback;
using testsupport::ReadUntilEnd;
using testsupport::SendAll;
using testsupport::TrickleUntilAnswered;

// One whole answer (its head and Content-Length bytes) read within Ms
// milliseconds, the connection left open; what arrived when it is not.
std::string ReadAnswer(int fd, int ms) {
  std::string reply;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const size_t head = reply.find("\r\n\r\n"), at = reply.find("Content-Length: ");
    if (head != std::string::npos && at != std::string::npos &&
        reply.size() >= head + 4 + std::stoul(reply.substr(at + 16)))
      return reply;
    const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return reply;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return reply;
    reply.append(buffer, size_t(n));
  }
}

std::string Fields(size_t count, const char* prefix) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? "&" : "") + std::string(prefix) + std::to_string(i) + "=v";
  return text;
}

std::string Body(const std::string& reply) {
  const size_t head = reply.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : reply.substr(head + 4);
}

class HostWideRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("WideRequests");
    std::filesystem::path app = CopySample(folder_);
    // The body's deadline from the configuration, short for the trickle.
    EditFile(app / "XMLServer.xml", "<GraceTime>", "<BodyDeadline>2</BodyDeadline><GraceTime>");
    host_ = new HostProcess();
    started_ = host_->Start(app / "XMLServer.xml", folder_);
    if (started_) port_ = uint16_t(std::stoi(host_->Url().substr(host_->Url().rfind(':') + 1)));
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

  static inline std::filesystem::path folder_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
  static inline uint16_t port_ = 0;
};

// Requests of many fields are answered within a bound: up to the default
// limit of 10,000 the sample serves them, past it (300,000 form fields)
// the host refuses at once naming the limit; a query of many fields is read
// by the host, and one too long for the connection's memory is refused at
// once, alone (414) or with the headers that follow it (431).
TEST_F(HostWideRequests, WideRequestsAreAnsweredInTime) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct TCase {
    std::string head, body;
    const char* status;
    const char* text;  // the answer's body; null: any
    double seconds;
  } cases[] = {
      {"POST /List HTTP/1.1\r\n" + form, Fields(10000, "f"), "HTTP/1.1 200 ", nullptr, 10},
      {"POST /List HTTP/1.1\r\n" + form, Fields(300000, "f"), "HTTP/1.1 413 Content Too Large",
       "The request has more than 10000 fields", 10},
      {"GET /List?" + Fields(600, "q") + " HTTP/1.1\r\n", "", "HTTP/1.1 200 ", nullptr, 5},
      {"GET /List?" + std::string(70000, 'a') + " HTTP/1.1\r\n", "", "HTTP/1.1 414 ", nullptr, 5},
      {"GET /List?" + Fields(4000, "q") + " HTTP/1.1\r\nX-Large: " + std::string(10000, 'h') + "\r\n", "",
       "HTTP/1.1 431 ", nullptr, 5},
  };
  for (const TCase& c : cases) {
    const std::string what = c.head.substr(0, 12) + " (" + std::to_string(c.head.size() + c.body.size()) + " bytes)";
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    const Clock::time_point start = Clock::now();
    SendAll(fd, c.head + "Host: x\r\nConnection: close\r\nContent-Length: " + std::to_string(c.body.size()) +
                    "\r\n\r\n" + c.body);
    const std::string reply = ReadUntilEnd(fd, 30000);
    ::close(fd);
    EXPECT_TRUE(StartsWith(reply, c.status)) << what << ": " << reply.substr(0, 300);
    if (c.text) {
      EXPECT_EQ(Body(reply), c.text) << what;
    }
    EXPECT_LT(SecondsSince(start), c.seconds) << what;
  }
}

// A body trickled a byte at a time, never pausing long enough for the
// pause's deadline, ends at the body's deadline of the configuration (2 s,
// with a second more for every 1,024 bytes that arrived): 408.
TEST_F(HostWideRequests, ATrickledBodyEndsAtTheConfiguredDeadline) {
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const Clock::time_point start = Clock::now();
  // A byte every 200 ms: at most 20 s.
  const std::string reply =
      TrickleUntilAnswered(fd,
                           "POST /List HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\nf=",
                           'a', 200, 100);
  ::close(fd);
  const double seconds = SecondsSince(start);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 408 Request Timeout")) << reply;
  EXPECT_EQ(Body(reply), "The request body did not arrive within its deadline");
  EXPECT_GE(seconds, 1.5);
  EXPECT_LT(seconds, 6.0);
}

// An address may hold 256 connections (the default): its 257th is answered
// 503 with Retry-After and closed at once, while another address is served.
TEST_F(HostWideRequests, The257thConnectionOfAnAddressIsAnswered503) {
  std::vector<int> open;
  for (int i = 0; i < 256; ++i) {
    // Each one's request is answered and it stays open for the next.
    const int fd = ConnectLoopback(port_, "127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    open.push_back(fd);
    SendAll(fd, "GET /Rows HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = ReadAnswer(fd, 10000);
    ASSERT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << i << ": " << reply.substr(0, 300);
  }
  const int extra = ConnectLoopback(port_, "127.0.0.2");
  ASSERT_GE(extra, 0);
  const Clock::time_point start = Clock::now();
  bool ended = false;
  const std::string reply = ReadUntilEnd(extra, 5000, &ended);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
  EXPECT_EQ(Body(reply), "Too many connections from this address");
  ::close(extra);
  EXPECT_EQ(Fetch(host_->Url("Rows")).status, 200);
  for (int fd : open) ::close(fd);
}

}  // namespace
