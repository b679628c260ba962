#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "foundation/ClientNames.h"
#include "foundation/Files.h"
#include "foundation/XMLRequest.h"
#include "host/WebHost.h"
#include "platform/web/HttpdRequest.h"
#include "platform/win/Paths.h"
#include "tests/common/Missing.h"
#include "tests/common/Sockets.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

namespace {

// What a dispatch saw, copied while it ran.
struct TSeen {
  struct TValue {
    WideString value;
    bool client = false;
    bool present = false;
  };
  std::map<WideString, TValue> context;  // the names asked for by the test
  WideString httpFields, cookies, files;
  std::vector<std::string> uploadPaths;
  std::vector<WideString> uploadContents;
  WideString sessionCookie;
  WideString method;
};

class TRecordingDispatcher : public IWebDispatcher {
 public:
  std::vector<WideString> names;  // context names to record
  std::function<void(IXMLRequest2*)> answer;
  std::vector<WideString> reserved;

  void DispatchWebRequest(IXMLRequest2* request) override {
    TSeen s;
    TXMLContext& context = request->GetSelf()->ContextObject();
    for (const WideString& name : names) {
      TSeen::TValue v;
      v.present = context.IndexOf(name) >= 0;
      v.value = context.GetValueAndMark(name, v.client);
      s.context[name] = v;
    }
    s.httpFields = request->GetHTTPFields()->GetText();
    s.cookies = request->GetCookies()->GetText();
    s.files = request->GetFiles()->GetText();
    for (int i = 0; i < request->GetFileCount(); ++i) {
      s.uploadPaths.push_back(win::MapPath(request->GetFiles()->GetValueFromIndex(i)));
      s.uploadContents.push_back(request->GetFileContent(i));
    }
    s.sessionCookie = request->GetCookie(u"Tavrik_Session");
    s.method = AnsiToWide(request->GetWebRequest()->GetMethod());
    {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    }
    if (answer) answer(request);
  }
  bool IsReservedName(const WideString& name) override {
    for (const WideString& r : reserved)
      if (SameTextW(r, name)) return true;
    return false;
  }

  std::mutex mutex;
  std::vector<TSeen> seen;
};

struct TReply {
  long status = 0;
  std::string headers, body;
  CURLcode code = CURLE_OK;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class WebHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher = std::make_shared<TRecordingDispatcher>();
    Restart(Settings(), dispatcher);
  }
  static TWebHostSettings Settings() {
    TWebHostSettings settings;
    settings.Port = 0;
    settings.UploadFolder = std::string(TAVRIK_BINARY_DIR) + "/web-uploads";
    return settings;
  }
  void Restart(const TWebHostSettings& settings, std::shared_ptr<IWebDispatcher> with) {
    if (host) host->Stop();
    host = std::make_unique<TWebHost>(settings, std::move(with));
    host->Start();
  }
  void TearDown() override { host->Stop(); }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(host->Port()) + path; }

  TReply Fetch(const std::string& path, const std::function<void(CURL*)>& setup = nullptr,
               curl_write_callback onBody = nullptr, void* bodyTarget = nullptr) {
    TReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, Url(path).c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody ? onBody : &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, onBody ? bodyTarget : &reply.body);
    if (setup) setup(curl);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
  }

  // Raw bytes to the server; the whole reply.
  std::string SendRaw(const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(host->Port());
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
    ::close(fd);
    return reply;
  }

  TSeen Only() {
    std::lock_guard lock(dispatcher->mutex);
    EXPECT_EQ(dispatcher->seen.size(), 1u);
    return dispatcher->seen.empty() ? TSeen{} : dispatcher->seen[0];
  }

  std::shared_ptr<TRecordingDispatcher> dispatcher;
  std::unique_ptr<TWebHost> host;
};

TEST_F(WebHost, GetFillsFieldsAndContextAndSendsTheAnswer) {
  dispatcher->names = {u"a",
                       u"b",
                       u"ACTION",
                       u"Request.RemoteAddr",
                       u"Request.RemoteHost",
                       u"Request.URL",
                       u"Request.AcceptEncoding",
                       u"Tavrik_UserAgent",
                       u"Request.Method"};
  dispatcher->answer = [](IXMLRequest2* r) {
    r->SetContentType(u"text/plain");
    r->SetCustomHeader(u"X-Answer", u"42");
    r->SetCookie(u"Tavrik_Session", u"S1", u"", u"/app", 0);
    r->SetContent(u"hello " + r->GetContext()->GetValue(u"a"));
  };
  TReply reply = Fetch("/MyAction/more?a=1&b=x%20y+z", [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TestAgent/1");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello 1");
  EXPECT_NE(reply.headers.find("X-Answer: 42\r\n"), std::string::npos) << reply.headers;
  // Text goes out in the system code page, and says so.
  EXPECT_NE(reply.headers.find("Content-Type: text/plain; charset=windows-1252\r\n"), std::string::npos)
      << reply.headers;
  EXPECT_NE(reply.headers.find("Set-Cookie: Tavrik_Session=S1; path=/app\r\n"), std::string::npos);

  TSeen s = Only();
  EXPECT_EQ(s.method, u"GET");
  EXPECT_EQ(s.context[u"a"].value, u"1");
  EXPECT_TRUE(s.context[u"a"].client);
  EXPECT_EQ(s.context[u"b"].value, u"x y z");
  EXPECT_EQ(s.context[u"ACTION"].value, u"MyAction");
  EXPECT_EQ(s.context[u"Request.URL"].value, u"/MyAction/more");
  EXPECT_EQ(s.context[u"Request.RemoteAddr"].value, u"127.0.0.1");
  EXPECT_FALSE(s.context[u"Request.RemoteAddr"].client);
  EXPECT_EQ(s.context[u"Request.RemoteHost"].value, u"127.0.0.1");
  EXPECT_EQ(s.context[u"Request.Method"].value, u"GET");
  EXPECT_EQ(s.context[u"Request.AcceptEncoding"].value, u"gzip");
  EXPECT_EQ(s.context[u"Tavrik_UserAgent"].value, u"TestAgent/1");
  EXPECT_TRUE(s.context[u"Tavrik_UserAgent"].client);
  EXPECT_EQ(s.httpFields, u"a=1\r\nb=x y z\r\n");
}

TEST_F(WebHost, ClientCannotSetReservedNames) {
  dispatcher->reserved = {u"Admins"};
  dispatcher->names = {u"Request.RemoteAddr", u"Request.Evil",   u"ACTION", u"Tavrik_Authenticated", u"Tavrik_ByPass",
                       u"Tavrik_Async",       u"Tavrik_Handled", u"Admins", u"Tavrik_Session",       u"Plain"};
  Fetch(
      "/?Request.RemoteAddr=10.0.0.9&request.evil=1&action=Admin&TAVRIK_AUTHENTICATED=1&Tavrik_Async=1"
      "&Admins=1&Plain=ok",
      [](CURL* c) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "Tavrik_Handled=1&Tavrik_ByPass=1");
        curl_easy_setopt(c, CURLOPT_COOKIE, "Tavrik_ByPass=1; Tavrik_Session=abc");
      });
  TSeen s = Only();
  EXPECT_EQ(s.context[u"Request.RemoteAddr"].value, u"127.0.0.1");
  EXPECT_EQ(s.context[u"ACTION"].value, u"");  // from the path only
  for (const char16_t* name :
       {u"Request.Evil", u"Tavrik_Authenticated", u"Tavrik_ByPass", u"Tavrik_Async", u"Tavrik_Handled", u"Admins"})
    EXPECT_FALSE(s.context[name].present) << WideToUtf8(name);
  EXPECT_EQ(s.context[u"Plain"].value, u"ok");
  // The cookie list and the HTTP fields keep what the client sent.
  EXPECT_EQ(s.sessionCookie, u"abc");
  EXPECT_EQ(s.context[u"Tavrik_Session"].value, u"abc");
  EXPECT_TRUE(s.context[u"Tavrik_Session"].client);
  EXPECT_NE(s.cookies.find(u"Tavrik_ByPass=1"), WideString::npos);
  EXPECT_NE(s.httpFields.find(u"Tavrik_Handled=1"), WideString::npos);
}

TEST_F(WebHost, PostFormFieldsAndText) {
  dispatcher->names = {u"name", u"note", u"q", u"Request.Method"};
  Fetch("/Save?q=1",
        [](CURL* c) { curl_easy_setopt(c, CURLOPT_POSTFIELDS, "name=Ren%C3%A9&note=line1%0D%0Aline2&q=2"); });
  TSeen s = Only();
  EXPECT_EQ(s.method, u"POST");
  EXPECT_EQ(s.context[u"name"].value, u"Ren\u00e9");  // UTF-8 from the client
  EXPECT_TRUE(s.context[u"name"].client);
  EXPECT_EQ(s.context[u"note"].value, u"line1\r\nline2");  // fields may hold line breaks
  EXPECT_EQ(s.context[u"q"].value, u"2");                  // the body's field after the query's
  EXPECT_EQ(s.httpFields, u"q=1\r\nname=Ren\u00e9\r\nnote=line1\r\nline2\r\nq=2\r\n");
}

TEST_F(WebHost, MultipartUploadUnderOwnNames) {
  dispatcher->names = {u"doc", u"title"};
  curl_mime* mime = nullptr;
  TReply reply = Fetch("/Upload", [&](CURL* c) {
    mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "title");
    curl_mime_data(part, "My file", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "doc");
    curl_mime_filename(part, "../../etc/evil name.txt");
    curl_mime_type(part, "text/plain");
    std::string content(100000, 'x');
    content += "END";
    curl_mime_data(part, content.data(), content.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  });
  curl_mime_free(mime);
  EXPECT_EQ(reply.status, 200);  // nothing answered: the empty response
  TSeen s = Only();
  EXPECT_EQ(s.context[u"title"].value, u"My file");
  EXPECT_EQ(s.context[u"doc"].value, u"../../etc/evil name.txt");  // the client's name, only as a value
  EXPECT_TRUE(s.context[u"doc"].client);
  ASSERT_EQ(s.uploadPaths.size(), 1u);
  const std::string& path = s.uploadPaths[0];
  EXPECT_EQ(path.rfind(host->UploadFolder() + "/upload-", 0), 0u) << path;
  EXPECT_EQ(path.find("evil"), std::string::npos);
  EXPECT_EQ(s.uploadContents[0].size(), 100003u);
  EXPECT_EQ(s.uploadContents[0].substr(100000), u"END");
  EXPECT_EQ(s.httpFields, u"title=My file\r\n");  // files are not fields
  EXPECT_EQ(access(path.c_str(), F_OK), -1);      // deleted once the request ended
}

TEST_F(WebHost, LineBreaksInHeadersAreRefused) {
  // A bare CR inside a value; an LF alone would end the line.
  for (const char* line : {"X-Evil: a\rSet-Cookie: b", "Cookie: Tavrik_Session=a\rb", "User-Agent: \rX"}) {
    std::string reply = SendRaw(std::string("GET /A HTTP/1.1\r\nHost: x\r\n") + line + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << line;
    EXPECT_NE(reply.find("holds a line break"), std::string::npos) << reply;
  }
  EXPECT_TRUE(dispatcher->seen.empty());
}

TEST_F(WebHost, ResponseHeadersWithLineBreaksAreNotSent) {
  dispatcher->answer = [](IXMLRequest2* r) {
    r->SetCustomHeader(u"X-Bad", u"a\r\nSet-Cookie: injected=1");
    r->SetContent(u"never");
  };
  TReply reply = Fetch("/A");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.headers.find("injected"), std::string::npos);
  EXPECT_NE(reply.body.find("<Code>Server</Code>"), std::string::npos) << reply.body;
}

TEST_F(WebHost, DispatchFailureBecomesAnErrorDocument) {
  dispatcher->answer = [](IXMLRequest2* r) { r->RaiseError(u"ERR_TEST", u"It went wrong"); };
  TReply reply = Fetch("/A");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "<Error><Code>ERR_TEST</Code><Message><![CDATA[It went wrong]]></Message></Error>");
  EXPECT_NE(reply.headers.find("Content-Type: text/xml"), std::string::npos);
}

// The host knows nobody: a failure that reaches it answers without the
// server's paths, whatever kind of exception it was.
TEST_F(WebHost, ADispatchFailureShowsNoServerPath) {
  const std::function<void()> failures[] = {
      [] { throw Exception(u"Cannot open \"Z:\\srv\\app\\data\\x.xml\""); },
      [] { throw std::runtime_error("Cannot open \"/srv/app/data/x.xml\""); },
  };
  for (const auto& fail : failures) {
    dispatcher->answer = [&](IXMLRequest2*) { fail(); };
    TReply reply = Fetch("/A");
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("Cannot open \"x.xml\""), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("srv"), std::string::npos) << reply.body;
  }
}

TEST_F(WebHost, WithoutApplicationAnswersThatNoneIsConfigured) {
  Restart(Settings(), nullptr);
  TReply reply = Fetch("/Anything");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            "<Error><Code>NO_APPLICATION</Code><Message><![CDATA[No application is configured on this host.]]>"
            "</Message></Error>");
}

// A response sent early keeps streaming: the client holds each step before
// the dispatch writes the next.
struct TStreamWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::string received;
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.find(text) != std::string::npos; });
  }
};

size_t Watch(char* data, size_t size, size_t n, void* target) {
  auto* watch = static_cast<TStreamWatch*>(target);
  std::lock_guard lock(watch->mutex);
  watch->received.append(data, size * n);
  watch->changed.notify_all();
  return size * n;
}

TEST_F(WebHost, ResponseStreamsInSteps) {
  TStreamWatch watch;
  std::vector<bool> arrived;
  dispatcher->answer = [&](IXMLRequest2* r) {
    r->SetContentType(u"text/html");
    r->SetContent(u"<head/>");
    r->SendResponse();
    arrived.push_back(watch.WaitFor("<head/>"));
    for (int i = 1; i <= 3; ++i) {
      std::string step = "<step" + std::to_string(i) + "/>";
      r->WriteToClient(Utf8ToWide(step));
      arrived.push_back(watch.WaitFor(step));
    }
    r->SetContent(u"ignored: the response went out");
  };
  TReply reply = Fetch("/Progress", nullptr, &Watch, &watch);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(watch.received, "<head/><step1/><step2/><step3/>");
  EXPECT_EQ(arrived, std::vector<bool>(4, true));
}

TEST_F(WebHost, RawWriteAheadOfTheResponse) {
  dispatcher->answer = [](IXMLRequest2* r) {
    r->WriteToClient(u"first;");
    r->SetContent(u"then the content");
  };
  TReply reply = Fetch("/A");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "first;then the content");
}

TEST(HttpDates, UtcInTheFixedForm) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(HttpDate(EncodeDate(1994, 11, 6) + EncodeTime(8, 49, 37, 0)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ReservedNames, FixedList) {
  for (const char16_t* name : {u"Request.X", u"REQUEST.remoteaddr", u"action", u"tavrik_authenticated",
                               u"Tavrik_ByPass", u"Tavrik_Async", u"Tavrik_Handled", u"TAVRIK_USERID", u"Tavrik_Guest"})
    EXPECT_TRUE(IsReservedContextName(name)) << WideToUtf8(name);
  for (const char16_t* name : {u"Requests", u"Actions", u"Tavrik_Session", u"Request"})
    EXPECT_FALSE(IsReservedContextName(name)) << WideToUtf8(name);
}

}  // namespace

namespace {

size_t HangUp(char*, size_t, size_t, void*) { return 0; }  // the client leaves at the first bytes

TEST_F(WebHost, ClientThatLeavesKillsItsRequest) {
  std::atomic<bool> killed{false};
  dispatcher->answer = [&](IXMLRequest2* r) {
    r->SendResponse();
    // A step every 20 ms until the request is killed.
    killed = WaitUntil(
        [&] {
          if (r->IsKilled()) return true;
          r->WriteToClient(u"<step/>");
          return false;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(20));
  };
  TReply reply = Fetch("/Progress", nullptr, &HangUp, nullptr);
  EXPECT_EQ(reply.code, CURLE_WRITE_ERROR);
  host->Stop();  // waits for the dispatch
  EXPECT_TRUE(killed);
}

}  // namespace

namespace {

TEST_F(WebHost, BodyOverTheLimitIsRefused) {
  TWebHostSettings settings = Settings();
  settings.MaxBodySize = 1000;
  Restart(settings, dispatcher);
  std::string body = "f=" + std::string(5000, 'a');
  TReply reply = Fetch("/A", [&](CURL* c) { curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str()); });
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(dispatcher->seen.empty());
}

}  // namespace

namespace {

// Of the framework's names a client sends only the listed ones reach the
// context (the lists of fields and cookies keep what was sent): a client
// cannot choose how a file it uploaded is served.
TEST_F(WebHost, OnlyListedFrameworkNamesComeFromTheClient) {
  dispatcher->names = {u"Tavrik_OutputContentType",
                       u"Tavrik_OutputContentDisposition",
                       u"Tavrik_Skin",
                       u"Tavrik_Debug",
                       u"Tavrik_OutputFileName",
                       u"Tavrik_Language",
                       u"Tavrik_UserID",
                       u"Tavrik_Pool",
                       u"Tavrik_UserAgent"};
  Fetch(
      "/A?Tavrik_OutputContentType=text/html&TAVRIK_OUTPUTCONTENTDISPOSITION=inline&Tavrik_Skin=x"
      "&tavrik_language=FRENCH&Tavrik_Pool=Main&Tavrik_UserAgent=forged",
      [](CURL* c) {
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Real/1");
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "Tavrik_OutputFileName=x.html");
        curl_easy_setopt(c, CURLOPT_COOKIE, "Tavrik_Debug=1; Tavrik_UserID=7");
      });
  TSeen s = Only();
  for (const char16_t* name : {u"Tavrik_OutputContentType", u"Tavrik_OutputContentDisposition", u"Tavrik_Skin",
                               u"Tavrik_Debug", u"Tavrik_OutputFileName"})
    EXPECT_FALSE(s.context[name].present) << WideToUtf8(name);
  EXPECT_EQ(s.context[u"Tavrik_Language"].value, u"FRENCH");
  EXPECT_TRUE(s.context[u"Tavrik_Language"].client);
  // The user is the server's to say: a Tavrik_UserID cookie stays a cookie.
  EXPECT_FALSE(s.context[u"Tavrik_UserID"].present);
  EXPECT_NE(s.cookies.find(u"Tavrik_UserID=7"), WideString::npos);
  EXPECT_EQ(s.context[u"Tavrik_Pool"].value, u"Main");
  EXPECT_EQ(s.context[u"Tavrik_UserAgent"].value, u"Real/1");  // the host's own, from the header
  EXPECT_NE(s.httpFields.find(u"Tavrik_OutputContentType=text/html"), WideString::npos);
  EXPECT_NE(s.cookies.find(u"Tavrik_Debug=1"), WideString::npos);
}

// Every request is confined to the folders of the host's settings: files
// inside them are sent and saved, others refused, also by a host with none.
TEST_F(WebHost, FileRootsComeFromTheSettings) {
  std::string base = std::string(TAVRIK_BINARY_DIR) + "/web-roots-" + std::to_string(getpid());
  WideString root = win::UnmapPath(base + "/app"), data = win::UnmapPath(base + "/data"),
             outside = win::UnmapPath(base + "/other");
  win::DeleteTree(win::UnmapPath(base));
  for (const WideString& folder : {root, data, outside}) ASSERT_TRUE(win::ForceDirectories(folder));
  auto write = [](const WideString& path, const std::string& text) {
    FILE* f = fopen(win::MapPath(path).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  };
  write(root + u"\\page.txt", "in the root");
  write(data + u"\\d.txt", "in the data");
  write(outside + u"\\secret.txt", "outside");

  TWebHostSettings settings = Settings();
  settings.RootFolder = root;
  settings.DataFolder = data;
  Restart(settings, dispatcher);
  std::vector<WideString> roots;
  std::vector<std::string> outcomes;
  dispatcher->answer = [&](IXMLRequest2* r) {
    roots = r->GetSelf()->FileRoots();
    for (const WideString& file : {outside + u"\\secret.txt", root + u"\\..\\other\\secret.txt", data + u"\\d.txt"}) {
      try {
        r->SendFile(file, true);
        outcomes.push_back("sent");
      } catch (const Exception& e) {
        outcomes.push_back(e.Message().find(u"outside the allowed folders") != WideString::npos ? "refused" : "other");
      }
    }
    r->SendFile(root + u"\\page.txt", false);
  };
  TReply reply = Fetch("/A");
  EXPECT_EQ(reply.body, "in the root");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused", "refused", "sent"}));
  EXPECT_EQ(roots, (std::vector<WideString>{root, data, GetModulePath() + u"Temp"}));
  EXPECT_EQ(roots, host->FileRoots());

  // A host without folders: nothing of the application's passes.
  Restart(Settings(), dispatcher);
  outcomes.clear();
  reply = Fetch("/A");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"refused", "refused", "refused"}));
  EXPECT_NE(reply.status, 200);
  win::DeleteTree(win::UnmapPath(base));
}

}  // namespace

namespace {

// ---- raw XML bodies ----------------------------------------------------------------

TEST_F(WebHost, XmlBodyBecomesTheInputDocument) {
  dispatcher->names = {u"InputDoc", u"Tavrik_OutputFormat", u"ACTION"};
  // Latin-1 bytes under their declaration: the text is read as declared.
  std::string body = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Order><Name>Ren\xE9</Name></Order>";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  Fetch("/Import", [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  });
  curl_slist_free_all(headers);
  TSeen s = Only();
  EXPECT_EQ(s.context[u"InputDoc"].value, u"<Order><Name>Ren\u00e9</Name></Order>");
  EXPECT_TRUE(s.context[u"InputDoc"].client);
  EXPECT_FALSE(s.context[u"Tavrik_OutputFormat"].present);
  EXPECT_EQ(s.context[u"ACTION"].value, u"Import");
}

const char* const kEnvelope =
    "<?xml version=\"1.0\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tns=\"urn:sample\">"
    "<SOAP-ENV:Body><tns:AddRow><Name>Quote ' and ; DROP</Name><Price>12.5</Price>"
    "<Action>Admin</Action><Tavrik_Authenticated>1</Tavrik_Authenticated><Tavrik_OutputFormat>XML</Tavrik_OutputFormat>"
    "<Nested><Deep>x</Deep></Nested></tns:AddRow></SOAP-ENV:Body></SOAP-ENV:Envelope>";

TEST_F(WebHost, SoapRequestIsUnwrapped) {
  dispatcher->names = {u"InputDoc", u"Tavrik_OutputFormat",  u"ACTION", u"Name",
                       u"Price",    u"Tavrik_Authenticated", u"Nested"};
  struct TCase {
    const char* path;
    const char* contentType;
    const char* soapAction;
    const char16_t* action;
  } cases[] = {
      {"/", "text/xml; charset=utf-8", "SOAPAction: \"urn:sample#AddRow\"", u"AddRow"},  // SOAP 1.1
      {"/Other", "application/soap+xml", nullptr, u"Other"},                             // SOAP 1.2, the path wins
  };
  for (const TCase& c : cases) {
    dispatcher->seen.clear();
    curl_slist* headers = curl_slist_append(nullptr, (std::string("Content-Type: ") + c.contentType).c_str());
    if (c.soapAction) headers = curl_slist_append(headers, c.soapAction);
    Fetch(c.path, [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, kEnvelope);
    });
    curl_slist_free_all(headers);
    TSeen s = Only();
    EXPECT_EQ(s.context[u"ACTION"].value, c.action);
    EXPECT_EQ(s.context[u"Tavrik_OutputFormat"].value, u"SOAP");  // the host's, not the client's "XML"
    EXPECT_FALSE(s.context[u"Tavrik_OutputFormat"].client);
    EXPECT_EQ(s.context[u"Name"].value, u"Quote ' and ; DROP");
    EXPECT_TRUE(s.context[u"Name"].client);
    EXPECT_EQ(s.context[u"Price"].value, u"12.5");
    EXPECT_FALSE(s.context[u"Tavrik_Authenticated"].present);
    EXPECT_FALSE(s.context[u"Nested"].present);  // only simple elements are values
    // The operation as a document of its own, its namespace declared on it.
    const WideString& input = s.context[u"InputDoc"].value;
    EXPECT_EQ(input.rfind(u"<tns:AddRow xmlns:tns=\"urn:sample\">", 0), 0u) << WideToUtf8(input);
    EXPECT_TRUE(s.context[u"InputDoc"].client);
  }
}

TEST_F(WebHost, UnreadableSoapEnvelopeGetsAFault) {
  for (const char* body : {"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">",
                           "<Envelope><Body/></Envelope>"}) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/soap+xml");
    TReply reply = Fetch("/AddRow", [&](CURL* c) {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(dispatcher->seen.empty());
}

// An envelope posted as plain XML without the SOAPAction header would run
// as a document, its operation and values never read: it is refused with a
// fault that names what is missing, and nothing is dispatched.
TEST_F(WebHost, ASoapEnvelopeWithoutSoapActionGetsAFaultThatSaysSo) {
  dispatcher->names = {u"InputDoc"};
  const std::string soap12 =
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><AddRow/></e:Body></e:Envelope>";
  for (const std::string& body : {std::string(kEnvelope), soap12}) {
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    TReply reply = Fetch("/AddRow", [&](CURL* c) {
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("has no SOAPAction header"), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(dispatcher->seen.empty());
  // A document that only looks like one (no SOAP namespace) is plain XML.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  Fetch("/Import", [&](CURL* c) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "<Envelope><Body/></Envelope>");
  });
  curl_slist_free_all(headers);
  EXPECT_EQ(Only().context[u"InputDoc"].value, u"<Envelope><Body/></Envelope>");
}

// The process's peak resident memory, in KB.
long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// XML and SOAP bodies are read as a client's document: a document type
// declaration (and with it every entity) is refused before anything of it
// is read, attributes and nodes are bounded, and what cannot be read is
// answered 400 without a dispatch.
TEST_F(WebHost, HostileXmlBodiesAreRefusedBeforeTheyCostAnything) {
  auto soap = [](const std::string& inside) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" + inside +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  };
  // An internal entity of 50 KB referenced 50,000 times: 200 KB that
  // expand to 2.5 GB.
  std::string blowUp = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"" + std::string(50 * 1024, 'x') + "\">]>";
  std::string refs;
  for (int i = 0; i < 50000; ++i) refs += "&a;";
  std::string attributes = "<Op";
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"1\"";
  attributes += "/>";
  struct TCase {
    std::string body;
    const char* contentType;
    const char* expected;  // in the answer
  } cases[] = {
      {blowUp + "<r>" + refs + "</r>", "text/xml", "document type declaration (DOCTYPE)"},
      {blowUp + soap("<Op>" + refs + "</Op>"), "application/soap+xml", "document type declaration (DOCTYPE)"},
      {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>&x;</r>", "application/xml", "(DOCTYPE)"},
      {attributes, "text/xml", "may not hold more than 256 attributes"},
      {soap(attributes), "application/soap+xml", "may not hold more than 256 attributes"},
      {"<r><a></r>", "text/xml", "The XML request cannot be read"},
  };
  const long before = PeakResidentKb();
  for (const TCase& c : cases) {
    curl_slist* headers = curl_slist_append(nullptr, (std::string("Content-Type: ") + c.contentType).c_str());
    TReply reply = Fetch("/Import", [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(c.body.size()));
    });
    curl_slist_free_all(headers);
    EXPECT_EQ(reply.status, 400) << c.expected;
    EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_LT(reply.body.size(), 2000u);  // the body is not echoed
    const bool isSoap = std::string(c.contentType).find("soap") != std::string::npos;
    EXPECT_NE(reply.body.find(isSoap ? "<faultcode>SOAP-ENV:Client</faultcode>" : "<Code>Client</Code>"),
              std::string::npos)
        << reply.body.substr(0, 400);
  }
  EXPECT_TRUE(dispatcher->seen.empty());
  EXPECT_LT(PeakResidentKb() - before, 200 * 1024);  // far below the expansion
}

// ---- the server's threads ----------------------------------------------------------

// A response complete when its head goes out is sent with its length; one
// whose dispatch goes on writing after the client got its first bytes is
// chunked.
TEST_F(WebHost, WholeResponsesHaveALengthStreamedOnesAreChunked) {
  TStreamWatch watch;
  dispatcher->answer = [&](IXMLRequest2* r) {
    r->SetContent(u"whole");
    if (r->GetContext()->GetValue(u"ACTION") == u"Early") {
      r->SendResponse();
      EXPECT_TRUE(watch.WaitFor("whole"));
      r->WriteToClient(u" and more");
    }
  };
  TReply whole = Fetch("/Whole");
  EXPECT_EQ(whole.body, "whole");
  EXPECT_NE(whole.headers.find("Content-Length: 5\r\n"), std::string::npos) << whole.headers;
  TReply early = Fetch("/Early", nullptr, &Watch, &watch);
  EXPECT_EQ(watch.received, "whole and more");
  EXPECT_NE(early.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << early.headers;
}

// A gate the dispatches of a test wait at.
struct TGate {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool open = false;
  void Pass() {
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Slow dispatches hold workers, never the server's thread: with one HTTP
// thread and two requests held, a third is answered.
TEST_F(WebHost, SlowDispatchesDoNotHoldTheServer) {
  TWebHostSettings settings = Settings();
  settings.HttpThreads = 1;
  settings.Workers = 3;
  Restart(settings, dispatcher);
  TGate gate;
  dispatcher->answer = [&](IXMLRequest2* r) {
    if (r->GetContext()->GetValue(u"ACTION") == u"Slow") gate.Pass();
    r->SetContent(u"done");
  };
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { EXPECT_EQ(Fetch("/Slow").body, "done"); });
  ASSERT_TRUE(gate.WaitArrived(2));
  EXPECT_EQ(Fetch("/Fast").body, "done");
  gate.Open();
  for (std::thread& t : slow) t.join();
}

// A request the dispatcher leaves where it was read runs on the server's
// thread that read it; one that runs long there hands that thread's loop on,
// so with one HTTP thread a second request is answered meanwhile, and a
// response sent early streams.
TEST_F(WebHost, RequestsRunWhereTheyWereReadAndALongOneHandsTheLoopOn) {
  class THere : public TRecordingDispatcher {
   public:
    std::mutex lock;
    std::map<WideString, std::thread::id> readOn, ranOn;
    bool Enqueue(IXMLRequest2* request, std::function<void()>&, bool* runHere) override {
      if (!runHere) return false;
      std::lock_guard hold(lock);
      readOn[request->GetContext()->GetValue(u"ACTION")] = std::this_thread::get_id();
      *runHere = true;
      return true;
    }
    void DispatchWebRequest(IXMLRequest2* request) override {
      {
        std::lock_guard hold(lock);
        ranOn[request->GetContext()->GetValue(u"ACTION")] = std::this_thread::get_id();
      }
      TRecordingDispatcher::DispatchWebRequest(request);
    }
  };
  auto here = std::make_shared<THere>();
  TWebHostSettings settings = Settings();
  settings.HttpThreads = 1;
  Restart(settings, here);
  TStreamWatch watch;
  std::atomic<bool> fastAnswered{false};
  here->answer = [&](IXMLRequest2* r) {
    if (r->GetContext()->GetValue(u"ACTION") != u"Slow") return r->SetContent(u"done");
    r->SetContent(u"<head/>");
    r->SendResponse();
    // The head reaches the client, and another request is answered, while
    // this one still runs on the thread that read it.
    EXPECT_TRUE(watch.WaitFor("<head/>"));
    fastAnswered = Fetch("/Fast").body == "done";
    r->WriteToClient(u"<end/>");
  };
  TReply slow = Fetch("/Slow", nullptr, &Watch, &watch);
  EXPECT_EQ(watch.received, "<head/><end/>");
  EXPECT_TRUE(fastAnswered);
  std::lock_guard hold(here->lock);
  for (const WideString action : {u"Slow", u"Fast"}) {
    ASSERT_EQ(here->readOn.count(action), 1u) << WideToUtf8(action);
    EXPECT_EQ(here->ranOn[action], here->readOn[action]) << WideToUtf8(action);
  }
}

namespace {

// Runs every request where it was read, right after the loop's turn.
class TRunsHere : public TRecordingDispatcher {
 public:
  bool Enqueue(IXMLRequest2*, std::function<void()>&, bool* runHere) override {
    if (!runHere) return false;
    *runHere = true;
    return true;
  }
};

}  // namespace

// A request run where it was read keeps its connection as it is; one whose
// run outlasts the loop's hand-over (here: it waits for another request of
// the same loop) still gets its answer, from the thread that leads the loop
// by then.
TEST_F(WebHost, ARequestRunWhereItWasReadGetsItsAnswerAfterTheLoopWasHandedOn) {
  auto here = std::make_shared<TRunsHere>();
  TWebHostSettings settings = Settings();
  settings.HttpThreads = 1;
  Restart(settings, here);
  std::string fast;
  here->answer = [&](IXMLRequest2* r) {
    if (r->GetContext()->GetValue(u"ACTION") != u"Slow") return r->SetContent(u"done");
    fast = Fetch("/Fast").body;
    r->SetContent(u"slow done");
  };
  TReply slow = Fetch("/Slow");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow done");
  EXPECT_EQ(fast, "done");
  EXPECT_EQ(Fetch("/Fast").body, "done");  // the connection of the next request too
}

// Its client may go away while it runs: the run ends, nothing is answered,
// and the host serves on and stops with nothing left running.
TEST_F(WebHost, ARequestRunWhereItWasReadMayLoseItsClient) {
  auto here = std::make_shared<TRunsHere>();
  TWebHostSettings settings = Settings();
  settings.HttpThreads = 1;
  Restart(settings, here);
  std::atomic<bool> started{false}, gone{false}, ended{false};
  here->answer = [&](IXMLRequest2* r) {
    if (r->GetContext()->GetValue(u"ACTION") != u"Slow") return r->SetContent(u"done");
    started = true;
    EXPECT_TRUE(WaitUntil([&] { return gone.load(); }, std::chrono::milliseconds(10000)));
    r->SetContent(u"slow done");
    ended = true;
  };
  const int fd = testsupport::ConnectLoopback(host->Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testsupport::SendAll(fd, "GET /Slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }, std::chrono::milliseconds(10000)));
  ::close(fd);
  EXPECT_EQ(Fetch("/Fast").body, "done");  // the loop was handed on meanwhile
  gone = true;
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(Fetch("/Fast").body, "done");
  EXPECT_TRUE(host->Stop());
}

// Without a number of workers the host has as many as the dispatcher can
// run requests at once, and more when that number grows; a set number stays.
TEST_F(WebHost, WorkersFollowTheDispatchersConcurrency) {
  class TCounted : public TRecordingDispatcher {
   public:
    std::atomic<unsigned> concurrency{2};
    unsigned Concurrency() override { return concurrency; }
  };
  auto counted = std::make_shared<TCounted>();
  Restart(Settings(), counted);
  EXPECT_EQ(host->WorkerCount(), 2u);
  counted->concurrency = 5;
  EXPECT_EQ(Fetch("/Any").status, 200);
  EXPECT_EQ(host->WorkerCount(), 5u);
  counted->concurrency = 1;
  EXPECT_EQ(Fetch("/Any").status, 200);
  EXPECT_EQ(host->WorkerCount(), 5u);  // never fewer

  TWebHostSettings settings = Settings();
  settings.Workers = 3;
  counted->concurrency = 8;
  Restart(settings, counted);
  EXPECT_EQ(Fetch("/Any").status, 200);
  EXPECT_EQ(host->WorkerCount(), 3u);

  // A dispatcher that knows no limit: four per core, at least 32.
  Restart(Settings(), dispatcher);
  EXPECT_EQ(host->WorkerCount(), std::max(32u, 4 * std::max(1u, std::thread::hardware_concurrency())));
}

// Stop lets a running request finish and refuses what comes after.
TEST_F(WebHost, StopLetsRunningRequestsFinish) {
  TGate gate;
  dispatcher->answer = [&](IXMLRequest2* r) {
    gate.Pass();
    r->SetContent(u"finished");
  };
  TReply slow;
  std::thread client([&] { slow = Fetch("/Slow"); });
  ASSERT_TRUE(gate.WaitArrived(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    host->Stop();
    stopped = true;
  });
  // Stopping: a new connection is not accepted.
  ASSERT_TRUE(WaitUntil([&] { return host->Stopping(); }, std::chrono::milliseconds(1000)));
  EXPECT_NE(Fetch("/Late", [](CURL* c) { curl_easy_setopt(c, CURLOPT_TIMEOUT, 2L); }).status, 200);
  EXPECT_FALSE(stopped);
  gate.Open();
  client.join();
  stopper.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "finished");
  EXPECT_FALSE(host->Running());
}

// Stopping while clients keep connecting never brings the server down
// (refusing new connections must not race the server's own threads).
TEST_F(WebHost, StopsCleanlyWhileClientsKeepConnecting) {
  dispatcher->answer = [](IXMLRequest2* r) { r->SetContent(u"ok"); };
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i)
      clients.emplace_back([&] {
        while (!done) Fetch("/Busy", [](CURL* c) { curl_easy_setopt(c, CURLOPT_TIMEOUT, 2L); });
      });
    EXPECT_EQ(Fetch("/Busy").body, "ok");
    EXPECT_TRUE(host->Stop());
    done = true;
    for (std::thread& t : clients) t.join();
    Restart(Settings(), dispatcher);
  }
}

// At the end of the grace time the requests still running are killed.
TEST_F(WebHost, StopKillsWhatOutlivesTheGraceTime) {
  TWebHostSettings settings = Settings();
  settings.GraceTime = 1;
  Restart(settings, dispatcher);
  TGate gate;
  std::atomic<bool> killed{false};
  dispatcher->answer = [&](IXMLRequest2* r) {
    gate.Pass();  // never opened: waits until the kill
    killed = WaitUntil([&] { return r->IsKilled(); }, std::chrono::milliseconds(30000));
  };
  std::thread client([&] { Fetch("/Endless"); });
  ASSERT_TRUE(gate.WaitArrived(1));
  gate.Open();
  EXPECT_TRUE(host->Stop());
  client.join();
  EXPECT_TRUE(killed);
}

// ---- HTTPS --------------------------------------------------------------------------

TEST_F(WebHost, HttpsWithACertificateAndKey) {
  std::string folder = std::string(TAVRIK_BINARY_DIR) + "/web-tls-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  std::string cert = folder + "/cert.pem", key = folder + "/key.pem";
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) TAVRIK_MISSING() << "openssl cannot make a test certificate";
  TWebHostSettings settings = Settings();
  settings.CertificateFile = cert;
  settings.KeyFile = key;
  Restart(settings, dispatcher);
  EXPECT_TRUE(host->Secure());
  dispatcher->names = {u"Tavrik_HTTPS"};
  dispatcher->answer = [](IXMLRequest2* r) { r->SetContent(u"secret page"); };
  std::string url = "https://127.0.0.1:" + std::to_string(host->Port()) + "/A";
  TReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.body, "secret page");
  EXPECT_EQ(Only().context[u"Tavrik_HTTPS"].value, u"1");
  // Plain HTTP to the secure port gets no page.
  EXPECT_NE(Fetch("/A").body, "secret page");

  // A key without its certificate, or files that cannot be read, stop the start.
  for (auto [c, k] : {std::pair<std::string, std::string>{"", key}, {folder + "/none.pem", key}}) {
    TWebHostSettings bad = Settings();
    bad.CertificateFile = c;
    bad.KeyFile = k;
    TWebHost other(bad, dispatcher);
    EXPECT_THROW(other.Start(), EWebHostError);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// The bytes of a text response are the system code page's: the type names
// it, unless it names a charset itself; a body without a type is HTML.
TEST_F(WebHost, TextResponsesNameTheirCodePage) {
  struct TCase {
    const char16_t* type;
    const char* expected;
  } cases[] = {
      {u"text/xml", "Content-Type: text/xml; charset=windows-1252\r\n"},
      {u"application/soap+xml", "Content-Type: application/soap+xml; charset=windows-1252\r\n"},
      {u"text/html; charset=ISO-8859-15", "Content-Type: text/html; charset=ISO-8859-15\r\n"},
      {u"", "Content-Type: text/html; charset=windows-1252\r\n"},
      {u"image/png", "Content-Type: image/png\r\n"},
  };
  for (const TCase& c : cases) {
    dispatcher->answer = [&](IXMLRequest2* r) {
      if (*c.type) r->SetContentType(c.type);
      r->SetContent(u"Ren\u00e9");
    };
    TReply reply = Fetch("/A");
    EXPECT_NE(reply.headers.find(c.expected), std::string::npos) << reply.headers;
    EXPECT_EQ(reply.body, "Ren\xE9");
  }
}

}  // namespace
