// The web host against hostile and oversized input, over raw sockets: the
// body's framing and limits, the deadlines and limits of connections, and
// the one rule for the client's text.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "host/WebHost.h"
#include "tests/common/Sockets.h"
#include "tests/host/HttpClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the dispatches saw: the action and the context values asked for.
class TWatchingDispatcher : public IWebDispatcher {
 public:
  std::vector<WideString> names;
  std::function<void(IXMLRequest2*)> answer;
  // Called on the HTTP thread when a form body with Tavrik_RequestID begins.
  std::function<void(const WideString&)> bodyBegins;

  void DispatchWebRequest(IXMLRequest2* request) override {
    TXMLContext& context = request->GetSelf()->ContextObject();
    std::map<WideString, WideString> values;
    for (const WideString& name : names) values[name] = context.GetValue(name);
    {
      std::lock_guard lock(mutex);
      actions.push_back(context.GetValue(u"ACTION"));
      seen.push_back(std::move(values));
    }
    if (answer) answer(request);
    else request->SetContent(u"served");
  }
  void UploadProgress(const WideString& requestID, uint64_t received, uint64_t, bool finished) override {
    if (received == 0 && !finished && bodyBegins) bodyBegins(requestID);
  }
  std::vector<WideString> Actions() {
    std::lock_guard lock(mutex);
    return actions;
  }

  std::mutex mutex;
  std::vector<WideString> actions;
  std::vector<std::map<WideString, WideString>> seen;
};

using testsupport::ConnectLoopback;
using testsupport::ReadUntilEnd;
using testsupport::SendAll;
using testsupport::TrickleUntilAnswered;

// True when the peer ended the stream within Ms milliseconds.
bool EndedWithin(int fd, int ms) {
  bool ended = false;
  ReadUntilEnd(fd, ms, &ended);
  return ended;
}

class HostProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher = std::make_shared<TWatchingDispatcher>();
    Restart(Settings());
  }
  void TearDown() override {
    if (host) host->Stop();
  }
  static TWebHostSettings Settings() {
    TWebHostSettings settings;
    settings.Port = 0;
    settings.UploadFolder = std::string(TAVRIK_BINARY_DIR) + "/web-uploads";
    return settings;
  }
  void Restart(const TWebHostSettings& settings) {
    if (host) host->Stop();
    host.reset();
    host = std::make_unique<TWebHost>(settings, dispatcher);
    host->Start();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(host->Port()) + path; }

  // Sends the bytes, then reads the answer until the host ends the stream
  // (at most 10 s); HalfClose: the client ends its side after the bytes.
  std::string Exchange(const std::string& bytes, bool halfClose = false, int ms = 10000) {
    int fd = ConnectLoopback(host->Port());
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    SendAll(fd, bytes);
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string reply = ReadUntilEnd(fd, ms);
    ::close(fd);
    return reply;
  }

  std::shared_ptr<TWatchingDispatcher> dispatcher;
  std::unique_ptr<TWebHost> host;
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---- sizes ----------------------------------------------------------------------

// A body above its limit is refused from its Content-Length, before a byte
// of it is sent: a form or XML body has the form's limit, any other body
// the body's.
TEST_F(HostProtection, BodiesAboveTheirLimitAreRefusedFromTheirLength) {
  struct TCase {
    const char* type;
    uint64_t length;
    const char* expected;
  } cases[] = {
      {"application/x-www-form-urlencoded", (4ull << 20) + 1, "HTTP/1.1 413 "},
      {"text/xml", (4ull << 20) + 1, "HTTP/1.1 413 "},
      {"application/soap+xml", (4ull << 20) + 1, "HTTP/1.1 413 "},
      {"application/octet-stream", (256ull << 20) + 1, "HTTP/1.1 413 "},
      {"multipart/form-data; boundary=x", 3ull << 30, "HTTP/1.1 413 "},
  };
  for (const TCase& c : cases) {
    // No body follows the head: the answer comes from the head alone.
    std::string reply = Exchange(std::string("POST /Big HTTP/1.1\r\nHost: x\r\nContent-Type: ") + c.type +
                                 "\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
    EXPECT_TRUE(StartsWith(reply, c.expected)) << c.type << ": " << reply;
    EXPECT_NE(reply.find("The request body is too large"), std::string::npos) << reply;
  }
  EXPECT_TRUE(dispatcher->Actions().empty());
}

// A chunked body has no length to go by: it is refused once it passes the
// limit, and the rest is not read.
TEST_F(HostProtection, AChunkedBodyIsRefusedWhenItPassesTheLimit) {
  TWebHostSettings settings = Settings();
  settings.MaxFormSize = 64 * 1024;
  Restart(settings);
  int fd = ConnectLoopback(host->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "POST /Big HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
  SendAll(fd, "4\r\nf=aa\r\n");
  std::string reply;
  for (int i = 0; i < 64 && reply.empty(); ++i) {  // 1 MB at most, 16 times the limit
    if (!SendAll(fd, chunk)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) reply = ReadUntilEnd(fd, 5000);
  }
  if (reply.empty()) reply = ReadUntilEnd(fd, 5000);
  ::close(fd);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 413 ")) << reply;
  EXPECT_TRUE(dispatcher->Actions().empty());
}

// A multipart body keeps its fields in memory, with the form's limit, and
// writes its files out, with the body's.
TEST_F(HostProtection, MultipartFieldsHaveTheFormsLimitAndFilesTheBodys) {
  TWebHostSettings settings = Settings();
  settings.MaxFormSize = 64 * 1024;
  Restart(settings);
  auto post = [&](bool asFile) {
    std::string big(200 * 1024, 'x');
    std::string body = "--bound\r\nContent-Disposition: form-data; name=\"doc\"" +
                       std::string(asFile ? "; filename=\"a.txt\"\r\nContent-Type: text/plain" : "") + "\r\n\r\n" +
                       big + "\r\n--bound--\r\n";
    return hosttest::Post(Url("/Up"), body, {"Content-Type: multipart/form-data; boundary=bound"});
  };
  EXPECT_EQ(post(true).status, 200);
  EXPECT_EQ(post(false).status, 413);
  EXPECT_EQ(dispatcher->Actions(), std::vector<WideString>{u"Up"});
}

long Kilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// What a form value costs the host, from its bytes on the wire to the
// dispatch that reads it, is a small multiple of its size: measured as the
// growth of the peak resident size of the process.
#if defined(__SANITIZE_ADDRESS__)
#define TAVRIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRIK_TEST_ASAN 1
#endif
#endif

TEST_F(HostProtection, AFormValueCostsASmallMultipleOfItsSize) {
#ifdef TAVRIK_TEST_ASAN
  GTEST_SKIP() << "the address sanitizer keeps freed memory in its quarantine: the peak says nothing here";
#endif
  constexpr size_t kSize = 24u << 20;
  TWebHostSettings settings = Settings();
  settings.MaxFormSize = 32u << 20;
  Restart(settings);
  size_t seen = 0;
  dispatcher->answer = [&](IXMLRequest2* r) {
    seen = r->GetSelf()->ContextObject().GetValue(u"note").size();
    r->SetContent(u"stored");
  };
  std::string body = "note=" + std::string(kSize, 'n');
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak is the current size from here on
  }
  const long before = Kilobytes("VmHWM:");
  ASSERT_GT(before, 0);
  hosttest::Reply reply = hosttest::Post(Url("/Note"), body, {"Content-Type: application/x-www-form-urlencoded"});
  const long peak = Kilobytes("VmHWM:");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(seen, kSize);
  // The client's copy is the test's own; the host keeps the bytes, their
  // text (UTF-16: twice the bytes) in the fields and the context.
  const double multiple = double(peak - before) * 1024 / double(kSize);
  RecordProperty("multiple", std::to_string(multiple));
  EXPECT_LT(multiple, 8.0) << "peak growth " << (peak - before) << " kB for a value of " << (kSize >> 10) << " kB";
}

// ---- the body's framing -----------------------------------------------------------

// A body whose length cannot be told for sure is refused before it is read,
// and the connection closes after the answer: a request behind it (which a
// proxy may have taken for part of the body) never reaches a dispatch.
TEST_F(HostProtection, AmbiguousFramingIsRefused) {
  const std::string smuggled = "GET /Smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct TCase {
    const char* headers;
    const char* body;
    const char* expected;
  } cases[] = {
      {"Content-Length: 5\r\nContent-Length: 41\r\n", "f=abc", "HTTP/1.1 400 "},
      {"Content-Length: 5, 41\r\n", "f=abc", "HTTP/1.1 400 "},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n", "HTTP/1.1 400 "},
      {"Content-Length: -5\r\n", "f=abc", "HTTP/1.1 400 "},
      {"Transfer-Encoding: gzip\r\n", "f=abc", "HTTP/1.1 501 "},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", "HTTP/1.1 501 "},
      {"Transfer-Encoding: x-unknown\r\n", "", "HTTP/1.1 501 "},
  };
  for (const TCase& c : cases) {
    std::string reply =
        Exchange(std::string("POST /Framed HTTP/1.1\r\nHost: x\r\n") +
                 "Content-Type: application/x-www-form-urlencoded\r\n" + c.headers + "\r\n" + c.body + smuggled);
    EXPECT_TRUE(StartsWith(reply, c.expected)) << c.headers << ": " << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  }
  EXPECT_TRUE(dispatcher->Actions().empty());

  // The same length twice is one length; chunked alone is a body.
  for (const char* headers : {"Content-Length: 5\r\nContent-Length: 5\r\n", "Transfer-Encoding: Chunked\r\n"}) {
    std::string body = std::string(headers).find("Chunked") != std::string::npos ? "5\r\nf=abc\r\n0\r\n\r\n" : "f=abc";
    std::string reply = Exchange(std::string("POST /Framed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                                 "Content-Type: application/x-www-form-urlencoded\r\n" + headers + "\r\n" + body);
    EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << headers << reply;
  }
  EXPECT_EQ(dispatcher->Actions(), (std::vector<WideString>{u"Framed", u"Framed"}));
}

// A body shorter than its Content-Length: answered 400 as soon as the
// client ends its side, or when the body pauses past its deadline while
// the client holds the connection open; never dispatched.
TEST_F(HostProtection, ABodyShorterThanItsLengthIsRefused) {
  TWebHostSettings settings = Settings();
  settings.BodyTimeout = 60;  // longer than the test waits: the half-close alone answers
  Restart(settings);
  const std::string request =
      "POST /Short HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\nf=abc";
  std::string reply = Exchange(request, true, 20000);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 400 ")) << reply;
  EXPECT_NE(reply.find("The request ended before"), std::string::npos) << reply;

  settings.BodyTimeout = 1;
  Restart(settings);
  const Clock::time_point start = Clock::now();
  reply = Exchange(request, false, 20000);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 400 ")) << reply;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(dispatcher->Actions().empty());
}

// ---- connections ------------------------------------------------------------------

// A client that sends its head a line at a time is cut at the head's
// deadline, and one that sends nothing gets 408; the host serves others.
TEST_F(HostProtection, TheHeadHasADeadline) {
  TWebHostSettings settings = Settings();
  settings.HeadTimeout = 1;
  Restart(settings);
  int silent = ConnectLoopback(host->Port());
  int slow = ConnectLoopback(host->Port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  SendAll(slow, "GET /Slow HTTP/1.1\r\n");
  bool cut = false;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 200 && !cut; ++i) {  // a line every 50 ms: never idle
    if (!SendAll(slow, "X-Line-" + std::to_string(i) + ": a\r\n")) cut = true;
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) cut = EndedWithin(slow, 2000);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  std::string reply = ReadUntilEnd(silent, 10000);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 408 ")) << reply;
  ::close(silent);
  ::close(slow);
  EXPECT_EQ(hosttest::Fetch(Url("/Fast")).status, 200);
  EXPECT_TRUE(dispatcher->Actions() == std::vector<WideString>{u"Fast"});
}

// Slow clients of one address fill only that address's share: the
// connections past it are answered 503 with Retry-After and closed at once,
// and a client of another address is served while they trickle.
TEST_F(HostProtection, SlowClientsOfOneAddressLeaveRoomForOthers) {
  TWebHostSettings settings = Settings();
  settings.MaxConnectionsPerAddress = 4;
  Restart(settings);
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = ConnectLoopback(host->Port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /Slow HTTP/1.1\r\nX-A: 1\r\n");
    slow.push_back(fd);
  }
  int closed = 0;
  for (size_t i = 4; i < slow.size(); ++i) {
    bool ended = false;
    // Well under the head's timeout: the answer comes at once, not when the
    // trickle ends (the bound leaves room for a loaded, instrumented build).
    std::string reply = ReadUntilEnd(slow[i], 5000, &ended);
    EXPECT_TRUE(ended) << i;
    EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 503 Service Unavailable\r\n")) << reply;
    EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Too many connections from this address"), std::string::npos) << reply;
    closed += ended ? 1 : 0;
  }
  EXPECT_EQ(closed, 4);
  hosttest::Reply reply = hosttest::Fetch(Url("/Other"));
  EXPECT_EQ(reply.status, 200);
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(dispatcher->Actions(), std::vector<WideString>{u"Other"});
}

// At the limit of connections (below the descriptor limit) a connection
// more is closed; once the head's deadline has cut the silent ones, a
// normal client is served.
TEST_F(HostProtection, AtTheConnectionLimitTheDeadlineFreesRoom) {
  TWebHostSettings settings = Settings();
  settings.MaxConnections = 8;
  settings.MaxConnectionsPerAddress = 0;
  settings.HeadTimeout = 2;
  settings.HttpThreads = 2;
  Restart(settings);
  EXPECT_EQ(host->ConnectionLimit(), 8u);
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(ConnectLoopback(host->Port(), "127.0.0.3"));
  for (int fd : idle) ASSERT_GE(fd, 0);
  // A connection more waits (it is not taken while the others hold their
  // places) and is served once the deadline has cut the silent ones.
  int extra = ConnectLoopback(host->Port(), "127.0.0.4");
  ASSERT_GE(extra, 0);
  SendAll(extra, "GET /Extra HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = ReadUntilEnd(extra, 15000);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << reply;
  ::close(extra);
  EXPECT_EQ(hosttest::Fetch(Url("/Normal")).status, 200);
  for (int fd : idle) EXPECT_TRUE(EndedWithin(fd, 5000));
  for (int fd : idle) ::close(fd);

  // The limit never reaches the descriptor limit.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  settings.MaxConnections = 1u << 20;
  Restart(settings);
  EXPECT_LE(host->ConnectionLimit(), limit.rlim_cur * 3 / 4);
}

// ---- the client's text ------------------------------------------------------------

// One charset for every value of a request: the one its Content-Type names,
// else UTF-8 when all of them are UTF-8, else the system code page of the
// host's pages. Read as UTF-8, a malformed sequence becomes U+FFFD; a NUL
// becomes U+FFFD in any charset; the path is UTF-8.
TEST_F(HostProtection, ClientTextFollowsOneRule) {
  dispatcher->names = {u"a", u"b", u"Request.URL"};
  struct TCase {
    const char* path;
    const char* body;
    const char* contentType;
    const char16_t* a;
    const char16_t* b;
    const char16_t* url;
  } cases[] = {
      // UTF-8 throughout.
      {"/T?a=Ren%C3%A9", "b=%E2%82%AC", "application/x-www-form-urlencoded", u"Ren\u00e9", u"\u20ac", u"/T"},
      // The page's code page: every value of the request, the UTF-8-looking one too.
      {"/T?a=Ren%E9", "b=%C3%A9", "application/x-www-form-urlencoded", u"Ren\u00e9", u"\u00c3\u00a9", u"/T"},
      // Named UTF-8: a malformed sequence is replaced.
      {"/T?a=x%C3%28y", "b=%FFz", "application/x-www-form-urlencoded; charset=UTF-8", u"x\ufffd(y", u"\ufffdz", u"/T"},
      // Named 8-bit.
      {"/T?a=%C3%A9", "b=%80", "application/x-www-form-urlencoded; charset=windows-1252", u"\u00c3\u00a9", u"\u20ac",
       u"/T"},
      // A NUL is never stored.
      {"/T?a=x%00y", "b=%00", "application/x-www-form-urlencoded", u"x\ufffdy", u"\ufffd", u"/T"},
      {"/T?a=%E9%00", "b=", "application/x-www-form-urlencoded", u"\u00e9\ufffd", u"", u"/T"},
      // The path is UTF-8 whatever the values are.
      {"/T%C3%A9%FF?a=%E9", "b=", "application/x-www-form-urlencoded", u"\u00e9", u"", u"/T\u00e9\ufffd"},
  };
  for (const TCase& c : cases) {
    {
      std::lock_guard lock(dispatcher->mutex);
      dispatcher->seen.clear();
    }
    hosttest::Reply reply = hosttest::Post(Url(c.path), c.body, {std::string("Content-Type: ") + c.contentType});
    EXPECT_EQ(reply.status, 200) << c.path;
    std::lock_guard lock(dispatcher->mutex);
    ASSERT_EQ(dispatcher->seen.size(), 1u) << c.path;
    auto& seen = dispatcher->seen[0];
    EXPECT_EQ(seen[u"a"], c.a) << c.path << " " << c.body;
    EXPECT_EQ(seen[u"b"], c.b) << c.path << " " << c.body;
    EXPECT_EQ(seen[u"Request.URL"], c.url) << c.path;
  }
}

// A multipart body's fields and file names follow the same rule.
TEST_F(HostProtection, MultipartFieldsFollowTheRule) {
  dispatcher->names = {u"title", u"doc"};
  std::string body = "--bound\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nRen\xE9";
  body += '\0';
  body +=
      "!\r\n--bound\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"f\xE9.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\ndata\r\n--bound--\r\n";
  hosttest::Reply reply = hosttest::Post(Url("/M"), body, {"Content-Type: multipart/form-data; boundary=bound"});
  EXPECT_EQ(reply.status, 200);
  // Without a boundary the form cannot be read: refused, not dispatched without its fields.
  EXPECT_EQ(hosttest::Post(Url("/M"), body, {"Content-Type: multipart/form-data"}).status, 400);
  std::lock_guard lock(dispatcher->mutex);
  ASSERT_EQ(dispatcher->seen.size(), 1u);
  auto& seen = dispatcher->seen[0];
  EXPECT_EQ(seen[u"title"], u"Ren\u00e9\ufffd!");
  EXPECT_EQ(seen[u"doc"], u"f\u00e9.txt");
}

// XML sent in the system code page says so in its declaration as well as
// in its type; ASCII XML stays as it is.
TEST_F(HostProtection, EightBitXmlDeclaresItsEncoding) {
  struct TCase {
    const char16_t* content;
    const char* expected;
  } cases[] = {
      {u"<?xml version=\"1.0\"?><a>Ren\u00e9</a>", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>Ren\xE9</a>"},
      {u"<?xml version='1.0' standalone='yes'?><a>\u00e9</a>",
       "<?xml version='1.0' encoding=\"windows-1252\" standalone='yes'?><a>\xE9</a>"},
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\u00e9</a>",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xE9</a>"},
      {u"<a>Ren\u00e9</a>", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>Ren\xE9</a>"},
      {u"<?xml version=\"1.0\"?><a>plain</a>", "<?xml version=\"1.0\"?><a>plain</a>"},
  };
  for (const TCase& c : cases) {
    dispatcher->answer = [&](IXMLRequest2* r) {
      r->SetContentType(u"text/xml");
      r->SetContent(c.content);
    };
    hosttest::Reply reply = hosttest::Fetch(Url("/X"));
    EXPECT_TRUE(reply.Has("Content-Type: text/xml; charset=windows-1252\r\n")) << reply.headers;
    EXPECT_EQ(reply.body, c.expected);
  }
}

// ---- wide and slow requests -------------------------------------------------------

// The status line and body of a raw answer.
struct TRawAnswer {
  std::string status, body;
  double seconds = 0;
};

TRawAnswer Parse(const std::string& reply, Clock::time_point start) {
  TRawAnswer answer;
  answer.status = reply.substr(0, reply.find("\r\n"));
  size_t head = reply.find("\r\n\r\n");
  if (head != std::string::npos) answer.body = reply.substr(head + 4);
  answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return answer;
}

std::string Fields(size_t count, const char* prefix = "f") {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i ? "&" : "") + std::string(prefix) + std::to_string(i) + "=" + "v";
  return text;
}

// A form of many fields is read in time linear in its size, up to the
// field limit; past it the request is refused at once, the limit named.
TEST_F(HostProtection, ManyFieldsAreReadInLinearTimeUpToTheirLimit) {
  TWebHostSettings settings = Settings();
  settings.HttpThreads = 1;
  Restart(settings);
  size_t fields = 0;
  WideString last;
  dispatcher->answer = [&](IXMLRequest2* r) {
    fields = size_t(r->GetSelf()->GetHTTPFields()->Count());
    last = r->GetSelf()->ContextObject().GetValue(u"F9999");
    r->SetContent(u"read");
  };
  auto post = [&](const std::string& body) {
    const Clock::time_point start = Clock::now();
    std::string reply = Exchange(
        "POST /Wide HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        false, 30000);
    return Parse(reply, start);
  };
  TRawAnswer read = post(Fields(10000));
  EXPECT_EQ(read.status, "HTTP/1.1 200 OK") << read.body;
  EXPECT_EQ(fields, 10000u);
  EXPECT_EQ(last, u"v");
  EXPECT_LT(read.seconds, 5.0);
  // 300,000 fields (2.9 MB, under the form's size limit).
  TRawAnswer refused = post(Fields(300000));
  EXPECT_EQ(refused.status, "HTTP/1.1 413 Content Too Large") << refused.body;
  EXPECT_EQ(refused.body, "The request has more than 10000 fields");
  EXPECT_LT(refused.seconds, 5.0);
  EXPECT_EQ(dispatcher->Actions().size(), 1u);
}

// A query is read by the host itself, whatever its number of fields: many
// are served at once, too many are refused at once (414, the limit named),
// and a target too long for the connection's memory is refused at once too.
TEST_F(HostProtection, LongQueriesAreAnsweredAtOnce) {
  TWebHostSettings settings = Settings();
  settings.MaxFields = 1000;
  Restart(settings);
  WideString last;
  dispatcher->answer = [&](IXMLRequest2* r) {
    last = r->GetSelf()->ContextObject().GetValue(u"q999");
    r->SetContent(u"read");
  };
  struct TCase {
    std::string target;
    const char* status;
    const char* body;  // null: any
  } cases[] = {
      {"/Query?" + Fields(1000, "q"), "HTTP/1.1 200 OK", "read"},
      {"/Query?" + Fields(1001, "q"), "HTTP/1.1 414 URI Too Long", "The request's query has more than 1000 fields"},
      {"/Query?" + std::string(70000, 'a'), "HTTP/1.1 414 ", nullptr},
  };
  for (const TCase& c : cases) {
    const Clock::time_point start = Clock::now();
    TRawAnswer answer = Parse(Exchange("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), start);
    EXPECT_TRUE(StartsWith(answer.status, c.status)) << c.target.size() << ": " << answer.status;
    if (c.body) {
      EXPECT_EQ(answer.body, c.body);
    }
    EXPECT_LT(answer.seconds, 3.0) << c.target.size();
  }
  EXPECT_EQ(last, u"v");
  EXPECT_EQ(dispatcher->Actions(), std::vector<WideString>{u"Query"});
}

// A body trickled a byte at a time, never pausing long, is cut at the body's
// deadline (408); a body that keeps the least rate is read to its end.
TEST_F(HostProtection, ATrickledBodyEndsAtTheBodysDeadline) {
  TWebHostSettings settings = Settings();
  settings.BodyDeadline = 2;
  settings.MinBodyRate = 1024;
  Restart(settings);
  int fd = ConnectLoopback(host->Port());
  ASSERT_GE(fd, 0);
  const Clock::time_point start = Clock::now();
  // A byte every 200 ms: at most 20 s.
  std::string reply = TrickleUntilAnswered(fd,
                                           "POST /Slow HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                           "application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nf=",
                                           'a', 200, 100);
  ::close(fd);
  TRawAnswer answer = Parse(reply, start);
  EXPECT_EQ(answer.status, "HTTP/1.1 408 Request Timeout") << reply;
  EXPECT_EQ(answer.body, "The request body did not arrive within its deadline");
  EXPECT_LT(answer.seconds, 5.0);
  // 20 kB at 8 kB a second: past the base time, within the rate's allowance.
  fd = ConnectLoopback(host->Port());
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "POST /Steady HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: 20002\r\n\r\nf=");
  for (int i = 0; i < 25; ++i) {
    SendAll(fd, std::string(800, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  reply = ReadUntilEnd(fd, 10000);
  ::close(fd);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << reply;
  EXPECT_EQ(dispatcher->Actions(), std::vector<WideString>{u"Steady"});
}

// The body's clocks run only while the host waits on the client: a body
// whose bytes are all sent while the host's one thread is busy elsewhere is
// read when the thread is free, not refused for lateness.
TEST_F(HostProtection, TheBodysClocksStandStillWhileTheHostIsBusy) {
  TWebHostSettings settings = Settings();
  settings.HttpThreads = 1;
  settings.BodyTimeout = 1;
  settings.BodyDeadline = 1;
  Restart(settings);
  std::mutex mutex;
  std::condition_variable changed;
  std::set<WideString> begun;
  dispatcher->bodyBegins = [&](const WideString& id) {
    {
      std::lock_guard lock(mutex);
      begun.insert(id);
    }
    changed.notify_all();
    if (id == u"busy") std::this_thread::sleep_for(std::chrono::seconds(3));  // holds the one HTTP thread
  };
  auto waitFor = [&](const WideString& id) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return begun.count(id) > 0; });
  };
  auto head = [](const char* id, size_t length) {
    return std::string("POST /Form?Tavrik_RequestID=") + id +
           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  int waiting = ConnectLoopback(host->Port());
  ASSERT_GE(waiting, 0);
  SendAll(waiting, head("waiting", 6) + "f=");
  ASSERT_TRUE(waitFor(u"waiting"));
  int busy = ConnectLoopback(host->Port());
  ASSERT_GE(busy, 0);
  SendAll(busy, head("busy", 3) + "g=1");
  ASSERT_TRUE(waitFor(u"busy"));
  SendAll(waiting, "done");  // the rest, while the host cannot read it
  const Clock::time_point start = Clock::now();
  std::string reply = ReadUntilEnd(waiting, 15000);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << reply;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 10.0);
  reply = ReadUntilEnd(busy, 15000);
  EXPECT_TRUE(StartsWith(reply, "HTTP/1.1 200 ")) << reply;
  ::close(waiting);
  ::close(busy);
  EXPECT_EQ(dispatcher->Actions().size(), 2u);
}

}  // namespace
