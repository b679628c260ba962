// A request that fails in any state of its exchange gets the one answer of
// that state, and what it leaves is cleaned up once: one access-log line
// with its status, no upload left behind, the end of its upload reported
// once.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "foundation/XMLRequest.h"
#include "host/WebHost.h"
#include "tests/common/Sockets.h"
#include "tests/common/Wait.h"

namespace {

using testsupport::ConnectLoopback;
using testsupport::ReadUntilEnd;
using testsupport::SendAll;
using testsupport::WaitUntil;

// Fails as the request asks: a query field "Unreadable" fails the fill (its
// name cannot be looked up), the action Raise raises, the action BadHeader
// makes a header that cannot go out.
class TFailingDispatcher : public IWebDispatcher {
 public:
  void DispatchWebRequest(IXMLRequest2* request) override {
    const WideString action = request->GetSelf()->ContextObject().GetValue(u"ACTION");
    {
      std::lock_guard lock(mutex);
      ++dispatched;
    }
    if (action == u"Raise") request->RaiseError(u"ERR_TEST", u"It went wrong");
    if (action == u"BadHeader") request->SetCustomHeader(u"X-Bad", u"a\r\nb");
    request->SetContent(u"served");
  }
  bool IsReservedName(const WideString& name) override {
    if (name == u"Unreadable") throw std::runtime_error("The names cannot be looked up");
    return false;
  }
  void UploadProgress(const WideString& id, uint64_t, uint64_t, bool finished) override {
    std::lock_guard lock(mutex);
    if (finished) ++ended[id];
  }
  int Ended(const WideString& id) {
    std::lock_guard lock(mutex);
    return ended[id];
  }
  int Dispatched() {
    std::lock_guard lock(mutex);
    return dispatched;
  }

  std::mutex mutex;
  std::map<WideString, int> ended;
  int dispatched = 0;
};

std::vector<std::string> LogLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The status field of an access-log line (after the request line, whose
// quotes a client cannot add to).
std::string LoggedStatus(const std::string& line) {
  const size_t at = line.rfind("\" ");
  return at == std::string::npos ? std::string() : line.substr(at + 2, line.find(' ', at + 2) - at - 2);
}

std::string Multipart(const std::string& content) {
  return "--tavrikboundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: "
         "text/plain\r\n\r\n" +
         content + "\r\n--tavrikboundary--\r\n";
}

std::string PostUpload(const std::string& target) {
  const std::string body = Multipart("the file");
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         "Content-Type: multipart/form-data; boundary=tavrikboundary\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ExchangeFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(uploads_);
    std::filesystem::remove(log_);
    TWebHostSettings settings;
    settings.Port = 0;
    settings.UploadFolder = uploads_.string();
    settings.AccessLogFile = log_.string();
    settings.MaxFields = 5;
    settings.MaxBodySize = 64 * 1024;
    host_ = std::make_unique<TWebHost>(settings, dispatcher_);
    host_->Start();
  }
  void TearDown() override { host_->Stop(); }

  // Sends Bytes, then Filler chunks (a chunked body) until the host
  // answers; the whole answer.
  std::string Exchange(const std::string& bytes, const std::string& filler) {
    const int fd = ConnectLoopback(host_->Port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    SendAll(fd, bytes);
    std::string reply;
    for (int i = 0; !filler.empty() && i < 64 && reply.empty(); ++i) {  // 1 MB at most
      if (!SendAll(fd, filler)) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) reply = ReadUntilEnd(fd, 5000);
    }
    if (reply.empty()) reply = ReadUntilEnd(fd, 10000);
    ::close(fd);
    return reply;
  }
  bool UploadsGone() const { return !std::filesystem::exists(uploads_) || std::filesystem::is_empty(uploads_); }

  const std::filesystem::path uploads_ = std::filesystem::path(TAVRIK_BINARY_DIR) / "exchange-uploads";
  const std::filesystem::path log_ = std::filesystem::path(TAVRIK_BINARY_DIR) / "exchange-access.log";
  std::shared_ptr<TFailingDispatcher> dispatcher_ = std::make_shared<TFailingDispatcher>();
  std::unique_ptr<TWebHost> host_;
};

TEST_F(ExchangeFailures, EachStateAnswersItsOneShapeAndCleansUpOnce) {
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
  const std::string partHead =
      "--tavrikboundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: "
      "text/plain\r\n\r\n";
  std::ostringstream hex;
  hex << std::hex << partHead.size();
  struct TCase {
    const char* state;
    std::string request, filler;
    std::vector<std::string> answer;  // what the answer holds, its status line first
    bool upload;                      // a form body a progress page follows
    bool dispatched;
  } cases[] = {
      {"read head",
       "GET /A?a=1&b=2&c=3&d=4&e=5&f=6 HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       {"HTTP/1.1 414 ", "\r\nConnection: close\r\n", "\r\nContent-Type: text/plain\r\n",
        "\r\nX-Content-Type-Options: nosniff\r\n", "The request's query has more than 5 fields"},
       false,
       false},
      {"read body",
       "POST /A?Tavrik_RequestID=body HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
       "boundary=tavrikboundary\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           hex.str() + "\r\n" + partHead + "\r\n",
       chunk,
       {"HTTP/1.1 413 Content Too Large\r\n", "\r\nConnection: close\r\n", "\r\nContent-Type: text/plain\r\n",
        "The request body is too large"},
       true,
       false},
      {"queued: its fill",
       PostUpload("/A?Tavrik_RequestID=fill&Unreadable=1"),
       "",
       {"HTTP/1.1 500 ", "\r\nContent-Type: text/plain\r\n",
        "The request could not be run: The names cannot be looked up"},
       true,
       false},
      {"running: its dispatch",
       PostUpload("/Raise?Tavrik_RequestID=dispatch"),
       "",
       {"HTTP/1.1 500 ", "\r\nContent-Type: text/xml",
        "<Error><Code>ERR_TEST</Code><Message><![CDATA[It went wrong]]></Message></Error>"},
       true,
       true},
      {"running: its answer",
       PostUpload("/BadHeader?Tavrik_RequestID=answer"),
       "",
       {"HTTP/1.1 500 ", "\r\nContent-Type: text/xml", "<Code>Server</Code>"},
       true,
       true},
  };
  int dispatched = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.state);
    const std::string reply = Exchange(c.request, c.filler);
    ASSERT_EQ(reply.rfind(c.answer[0], 0), 0u) << reply;
    for (const std::string& part : c.answer) EXPECT_NE(reply.find(part), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\r\nX-Bad"), std::string::npos) << reply;
    // One line, with the status that went out.
    ASSERT_TRUE(WaitUntil([&] { return LogLines(log_).size() >= i + 1; }, std::chrono::milliseconds(5000)));
    const std::vector<std::string> lines = LogLines(log_);
    EXPECT_EQ(lines.size(), i + 1);
    EXPECT_EQ(LoggedStatus(lines[i]), c.answer[0].substr(9, 3)) << lines[i];
    EXPECT_TRUE(WaitUntil([&] { return UploadsGone(); }, std::chrono::milliseconds(5000)));
    const size_t query = c.request.find("Tavrik_RequestID=");
    if (c.upload) {
      const std::string id = c.request.substr(query + 17, c.request.find_first_of("& ", query) - query - 17);
      EXPECT_EQ(dispatcher_->Ended(Utf8ToWide(id)), 1) << id;
    }
    if (c.dispatched) ++dispatched;
    EXPECT_EQ(dispatcher_->Dispatched(), dispatched);
  }
  // Every admitted dispatch was counted out once: the stop has none to wait for.
  EXPECT_TRUE(host_->Stop());
}

}  // namespace
