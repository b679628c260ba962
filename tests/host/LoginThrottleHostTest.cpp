// The login throttle over HTTP, against the sample served by the program:
// failures count per user name and client address together, so guessing
// from one address holds back that address only, and a throttled try
// answers 429 with Retry-After. Clients take loopback addresses of their
// own (127.0.0.2, ...) as their source.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};
// A wrong password on the sample's login form.
const std::string kWrong = "The user name or the password is wrong.";

// The sample with its test users, each pair held back an hour once its five
// free failures are spent (so no wait ends while a test runs).
class LoginThrottleOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::filesystem::path folder = OutputFolder("LoginThrottle");
    const std::filesystem::path app = CopySample(folder);
    CopyTestUsers(app);
    EditFile(app / "XMLServer.xml", "<InitParams>",
             "<InitParams><Param><Name>Tavrik_LoginFirstDelay</Name><Value>3600</Value></Param>");
    host_ = new HostProcess();
    started_ = host_->Start(app / "XMLServer.xml", folder);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << host_->Errors(); }

  // A login from the loopback address From.
  static Reply LogIn(const std::string& user, const std::string& password, const std::string& from) {
    return Post(host_->Url("Tavrik_Login"), "UserName=" + user + "&Password=" + Escaped(password), kForm,
                [&](CURL* c) { curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str()); });
  }

  static HostProcess* host_;
  static bool started_;
};

HostProcess* LoginThrottleOverHttp::host_ = nullptr;
bool LoginThrottleOverHttp::started_ = false;

// The value of a header of the answer; empty when it has none.
std::string Header(const Reply& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = reply.headers.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

bool OpensSession(const Reply& reply) {
  return reply.status == 200 && reply.Has("Set-Cookie: Tavrik_Session=") && !reply.Has("Set-Cookie: Tavrik_Session=*;");
}

TEST_F(LoginThrottleOverHttp, GuessingFromOneAddressHoldsBackThatAddressOnly) {
  for (int i = 0; i < 5; ++i) {
    Reply wrong = LogIn("demo", "guess" + std::to_string(i), "127.0.0.2");
    ASSERT_EQ(wrong.status, 200) << i;
    EXPECT_NE(wrong.body.find(kWrong), std::string::npos) << i;
  }
  // The sixth try from there waits, even with the right password.
  Reply held = LogIn("demo", "demo", "127.0.0.2");
  EXPECT_EQ(held.status, 429) << held.headers;
  const std::string retry = Header(held, "Retry-After");
  ASSERT_FALSE(retry.empty()) << held.headers;
  EXPECT_GE(std::stol(retry), 3500);
  EXPECT_LE(std::stol(retry), 3600);
  EXPECT_FALSE(OpensSession(held)) << held.headers;
  // The same user from another address: not held back.
  EXPECT_TRUE(OpensSession(LogIn("demo", "demo", "127.0.0.3")));
  Reply other = LogIn("demo", "wrong", "127.0.0.1");
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find(kWrong), std::string::npos);
}

// Thirty tries at once for one user from one address: five of them are
// tried (a plain wrong password), the others wait without a digest.
TEST_F(LoginThrottleOverHttp, ABurstOfParallelTriesGetsNoMoreThanTheFreeFailures) {
  std::vector<std::future<Reply>> tries;
  for (int i = 0; i < 30; ++i)
    tries.push_back(
        std::async(std::launch::async, [i] { return LogIn("admin", "guess" + std::to_string(i), "127.0.0.4"); }));
  int wrong = 0, held = 0;
  for (std::future<Reply>& t : tries) {
    const Reply reply = t.get();
    if (reply.status == 200 && reply.body.find(kWrong) != std::string::npos) ++wrong;
    else if (reply.status == 429 && !Header(reply, "Retry-After").empty()) ++held;
    else ADD_FAILURE() << reply.status << "\n" << reply.headers;
  }
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(held, 25);
}

}  // namespace
