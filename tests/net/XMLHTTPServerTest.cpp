// The HTTP client against the loopback nginx and its echo peer.
#include <gtest/gtest.h>

#include "foundation/GZip.h"
#include "net/XMLHTTP.h"
#include "platform/inet/WinInet.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"
#include "tests/net/XMLHTTPTestEnv.h"

namespace {

std::string ExpectedBig() {
  std::string s;
  char line[64];
  for (int i = 0; i < 3000; ++i) {
    snprintf(line, sizeof line, "line %05d of the compressed file\n", i);
    s += line;
  }
  return s;
}

// The request as the echo peer saw it: headers and body.
struct TEcho {
  WideString Head, Body;
  explicit TEcho(const WideString& response) {
    size_t split = response.find(u"\r\n\r\n");
    Head = response.substr(0, split + 2);
    Body = split == WideString::npos ? WideString() : response.substr(split + 4);
  }
  bool HasHeader(const WideString& line) const { return Head.find(u"\r\n" + line + u"\r\n") != WideString::npos; }
  // The lines of the header, in any case.
  int Count(const WideString& name) const {
    int n = 0;
    const WideString head = LowerW(Head), prefix = u"\r\n" + LowerW(name) + u":";
    for (size_t at = head.find(prefix); at != WideString::npos; at = head.find(prefix, at + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST(XMLHTTPServer, GetsAFileAndThenARelativeUrlOnTheSameHost) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  int32_t contentLength = -1;
  int completes = 0;
  http.OnContentLength = [&](TXMLHTTP*, int32_t n) { contentLength = n; };
  http.OnComplete = [&](TXMLHTTP*) { ++completes; };
  WideString response;
  http.Get(HttpBase() + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  EXPECT_EQ(contentLength, 13);
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(http.ResponseHeaders->Get(0), u"HTTP/1.1 200 OK");
  for (const char16_t* step : {u"Before sending request", u"After sending request", u"Before receiving response",
                               u"Headers: HTTP/1.1 200 OK", u"After receiving response"})
    EXPECT_TRUE(TLogCapture::Has(log.Debugs, step)) << U8(step);

  http.Get(u"/py/echo/relative?x=1", response);
  TEcho echo(response);
  EXPECT_EQ(echo.Head.rfind(u"GET /py/echo/relative?x=1\r\n", 0), 0u) << U8(response);
  EXPECT_TRUE(echo.HasHeader(u"User-Agent: XMLHTTP"));
}

TEST(XMLHTTPServer, GzipResponsesAreDecodedByTheFramework) {
  REQUIRE_NGINX();
  const std::string expected = ExpectedBig();
  for (bool accept : {false, true}) {
    TXMLHTTP http;
    http.AcceptGzip = accept;
    int blocks = 0;
    http.OnData = [&](TXMLHTTP*, const uint8_t*, int32_t n, bool&) {
      ++blocks;
      EXPECT_LE(n, accept ? 4096 : 8192);
    };
    WideString response;
    http.Get(HttpBase() + u"/gz/big.txt", response);
    EXPECT_EQ(U8(response), expected) << "accept gzip " << accept;
    EXPECT_EQ(http.ResponseHeaders->GetText().find(u"Content-Encoding: gzip") != WideString::npos, accept);
    EXPECT_GT(blocks, 1);
    if (accept) {
      EXPECT_EQ(http.RequestHeaders->GetText(), u"Accept-Encoding: gzip\r\n");
    }
  }
}

TEST(XMLHTTPServer, ProgressCountsTheBytesAndHandledBlocksStayOut) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.BufferSize = 1000;
  std::vector<std::pair<int64_t, int64_t>> progress;
  http.OnProgress = [&](TXMLHTTP*, int64_t done, int64_t total) { progress.push_back({done, total}); };
  int seen = 0;
  http.OnData = [&](TXMLHTTP*, const uint8_t*, int32_t, bool& handled) { handled = (++seen % 2) == 0; };
  WideString response;
  http.Get(HttpBase() + u"/gz/big.txt", response);
  const int64_t size = int64_t(ExpectedBig().size());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().second, size);
  EXPECT_LT(progress.back().first, size);  // the handled blocks are not counted
  EXPECT_EQ(int64_t(response.size()), progress.back().first);
}

TEST(XMLHTTPServer, AResponseWithoutLengthIsReadWhole) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  int32_t contentLength = -1;
  http.OnContentLength = [&](TXMLHTTP*, int32_t n) { contentLength = n; };
  WideString response;
  http.Get(HttpBase() + u"/py/nolength", response);
  EXPECT_EQ(contentLength, 0);
  EXPECT_EQ(response.size(), 2400u);
}

TEST(XMLHTTPServer, CancelDownloadStopsTheRequest) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  http.OnData = [&](TXMLHTTP* sender, const uint8_t*, int32_t, bool&) { sender->CancelDownload = true; };
  for (const char16_t* path : {u"/hello.txt", u"/gz/big.txt"}) {
    http.AcceptGzip = WideString(path) == u"/gz/big.txt";
    WideString response;
    EXPECT_EQ(RaisedMessage([&] { http.Get(HttpBase() + path, response); }),
              u"TXMLHTTP.GetResponse - Download cancelled");
    EXPECT_TRUE(TLogCapture::Has(log.Errors, u"TXMLHTTP.GetResponse - Download cancelled"));
  }
}

TEST(XMLHTTPServer, PostSendsTheFormAndGetNever) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.FormFields->Add(u"v=a b&c");
  http.FormFields->Add(u"n=1");
  http.EncodeFormValues = true;
  http.ContentType = u"application/x-www-form-urlencoded";
  http.RequestHeaders->Add(u"X-Custom: yes");
  WideString response;
  http.Post(HttpBase() + u"/py/echo/form", response);
  TEcho post(response);
  EXPECT_EQ(post.Body, u"v=a+b%26c&n=1");
  EXPECT_TRUE(post.HasHeader(u"X-Custom: yes"));
  EXPECT_TRUE(post.HasHeader(u"Content-Type: application/x-www-form-urlencoded"));

  TXMLHTTP get;
  get.FormFields->Add(u"v=1");
  get.GzipUpload = true;
  get.Get(HttpBase() + u"/py/echo/get", response);
  TEcho echo(response);
  EXPECT_EQ(echo.Body, u"");
  EXPECT_EQ(echo.Head.find(u"Content-Encoding"), WideString::npos);
}

TEST(XMLHTTPServer, GzipUploadCompressesThePostBody) {
  REQUIRE_NGINX();
  for (bool withFields : {true, false}) {
    TXMLHTTP http;
    http.GzipUpload = true;
    if (withFields) http.FormFields->Add(u"name=value");
    WideString response;
    http.Post(HttpBase() + u"/py/echo/gzip", response);
    TEcho echo(response);
    EXPECT_TRUE(echo.HasHeader(u"Content-Encoding: gzip"));
    std::string body = WideToAnsi(echo.Body);
    ASSERT_GE(body.size(), 18u);  // gzip of nothing is still a member
    TMemoryStream in(body);
    TGZipStream* s = gzopenCallBack(&in, GZipStreamCallback, "r", 0);
    char out[64] = {0};
    int32_t n = gzreadCallBack(&in, GZipStreamCallback, s, sizeof out, out);
    gzCloseCallBack(&in, GZipStreamCallback, s);
    EXPECT_EQ(std::string(out, size_t(std::max(n, 0))), withFields ? "name=value" : "");
  }
}

TEST(XMLHTTPServer, GetRedirectsAreFollowedByTheInternetLayer) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  WideString response;
  http.Get(HttpBase() + u"/redir", response);
  EXPECT_EQ(response, u"Hello, world\n");
  EXPECT_EQ(http.RedirectCount, 0);
}

TEST(XMLHTTPServer, PostRedirectsNeedFollowRedirects) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.FormFields->Add(u"k=v");
  WideString response = u"none";
  EXPECT_EQ(RaisedMessage([&] { http.Post(HttpBase() + u"/post-redir", response); }),
            u"Unable to send request to 127.0.0.1 (The redirection requires user confirmation)");

  http.FollowRedirects = true;
  http.Post(HttpBase() + u"/post-redir", response);
  TEcho echo(response);
  EXPECT_EQ(echo.Head.rfind(u"POST /py/echo/redirected\r\n", 0), 0u) << U8(response);
  EXPECT_EQ(echo.Body, u"k=v");
  EXPECT_EQ(http.RedirectCount, 0);
}

TEST(XMLHTTPServer, MaxRedirectsInARowEndWithoutResponseOrError) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  http.FollowRedirects = true;
  http.MaxRedirects = 3;
  int sends = 0;
  http.OnLogDebug = [&](TXMLHTTP*, const WideString& t) { sends += t == u"Before sending request"; };
  WideString response = u"untouched";
  http.Post(HttpBase() + u"/py/loop", response);
  EXPECT_EQ(response, u"untouched");
  EXPECT_EQ(http.RedirectCount, 3);
  EXPECT_EQ(sends, 4);
  EXPECT_TRUE(log.Errors.empty());
}

TEST(XMLHTTPServer, TheFourth407OfARequestEndsTheRetries) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  http.ProxyUserName = u"someone";
  http.ProxyPassword = u"wrong";
  WideString response;
  http.Get(HttpBase() + u"/py/407", response);
  EXPECT_EQ(response, u"denied");
  ASSERT_EQ(log.Errors.size(), 1u);
  EXPECT_EQ(log.Errors[0], u"Max authentication retries");
}

TEST(XMLHTTPServer, A407WithoutCredentialsAsksTheHandler) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  int asked = 0;
  http.OnProxyAuth = [&](WideString& user, WideString& password) {
    ++asked;
    user = u"asked-user";
    password = u"asked-password";
  };
  WideString response;
  http.Get(HttpBase() + u"/py/407", response);
  EXPECT_EQ(asked, 1);  // then the stored credentials are used
  EXPECT_EQ(http.ProxyUserName, u"asked-user");
  EXPECT_EQ(http.ProxyPassword, u"asked-password");
  EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"Prompt for proxy authentication"));
  EXPECT_TRUE(TLogCapture::Has(log.Errors, u"Max authentication retries"));

  // No handler and nothing stored: no credentials to try, the 407 answer is the response.
  TXMLHTTP bare;
  TLogCapture bareLog(bare);
  bare.Get(HttpBase() + u"/py/407", response);
  EXPECT_EQ(response, u"denied");
  EXPECT_TRUE(bareLog.Errors.empty());
}

TEST(XMLHTTPServer, HeaderTraceMasksCookiesAndAuthenticationInfo) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  WideString response;
  http.Get(HttpBase() + u"/py/cookies", response);
  EXPECT_EQ(response, u"ok");
  WideString all = log.AllDebug();
  EXPECT_EQ(all.find(u"cookie-secret"), WideString::npos) << U8(all);
  EXPECT_EQ(all.find(u"nonce-secret"), WideString::npos) << U8(all);
  EXPECT_NE(all.find(u"Set-Cookie: ********"), WideString::npos) << U8(all);
  EXPECT_NE(all.find(u"Authentication-Info: ********"), WideString::npos) << U8(all);
  // The caller still gets the real headers.
  EXPECT_NE(http.ResponseHeaders->GetText().find(u"session=cookie-secret"), WideString::npos);
}

TEST(XMLHTTPServer, LongHeaderBlocksAreRead) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  WideString response;
  http.Get(HttpBase() + u"/py/bigheaders", response);
  EXPECT_EQ(response, u"big");
  EXPECT_GT(http.ResponseHeaders->GetText().size(), 4000u);
}

TEST(XMLHTTPServer, HttpGetFetchesInOneCall) {
  REQUIRE_NGINX();
  WideString response;
  HttpGet(HttpBase() + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  HttpAction(u"POST", HttpBase() + u"/py/echo/action", u"", u"", u"a=1\r\nb=2", u"X-One: 1", response);
  TEcho echo(response);
  EXPECT_EQ(echo.Body, u"a=1&b=2");
  EXPECT_TRUE(echo.HasHeader(u"X-One: 1"));
}

TEST(XMLHTTPServer, TheSecureFlagFollowsTheExactSchemeText) {
  REQUIRE_NGINX();
  // "HTTPS" is accepted but not secure: the plain server answers it.
  TXMLHTTP http;
  WideString response;
  http.Get(u"HTTPS://127.0.0.1:" + W(EnvText("TAVRIK_HTTP_PORT")) + u"/hello.txt", response);
  EXPECT_EQ(response, u"Hello, world\n");
  // "https" asks for TLS, which the plain server cannot give.
  TXMLHTTP secure;
  WideString message = RaisedMessage(
      [&] { secure.Get(u"https://127.0.0.1:" + W(EnvText("TAVRIK_HTTP_PORT")) + u"/hello.txt", response); });
  EXPECT_EQ(message.rfind(u"Unable to send request to 127.0.0.1 (", 0), 0u) << U8(message);
}

TEST(XMLHTTPServer, UrlCredentialsNeverFollowToAnotherServer) {
  REQUIRE_NGINX();
  // The echo peer itself has the credentials; nginx, on another port, is
  // the other server (and leaves the peer's redirections as they are).
  const WideString echo = u"127.0.0.1:" + W(EnvText("TAVRIK_HTTP_ECHO_PORT"));
  const WideString withCredentials = u"http://user:secret@" + echo;
  const WideString other = HttpBase();
  const WideString basic = u"Authorization: Basic dXNlcjpzZWNyZXQ=";
  TXMLHTTP http;
  WideString response;
  // The server of the URL gets them, and again without them in the URL.
  http.Get(withCredentials + u"/py/auth/first", response);
  EXPECT_TRUE(TEcho(response).HasHeader(basic)) << U8(response);
  http.Get(u"http://" + echo + u"/py/auth/again", response);
  EXPECT_TRUE(TEcho(response).HasHeader(basic)) << U8(response);

  // Redirected elsewhere: a POST (followed here) and a GET (by the internet layer).
  for (const char16_t* verb : {u"POST", u"GET"}) {
    TXMLHTTP redirected;
    redirected.FollowRedirects = true;
    redirected.FormFields->Add(u"k=v");
    redirected.DoRequest(withCredentials + u"/py/goto?" + other + u"/py/auth/landed", verb, response);
    EXPECT_EQ(response, u"unauthorized") << U8(verb) << "\n" << U8(response);
  }

  // A later request to another server, and a relative one after it.
  http.Get(other + u"/py/auth/later", response);
  EXPECT_EQ(response, u"unauthorized");
  http.Get(u"/py/auth/relative", response);
  EXPECT_EQ(response, u"unauthorized");
}

TEST(XMLHTTPServer, ARedirectedOrRepeatedRequestCarriesEachHeaderOnce) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.FollowRedirects = true;
  http.AcceptGzip = true;
  http.GzipUpload = true;
  http.ContentType = u"application/x-www-form-urlencoded";
  http.FormFields->Add(u"k=v");
  for (int run = 0; run < 2; ++run) {
    WideString response;
    http.Post(HttpBase() + u"/post-redir", response);
    TEcho echo(response);
    EXPECT_EQ(echo.Head.rfind(u"POST /py/echo/redirected\r\n", 0), 0u) << U8(response);
    for (const char16_t* name : {u"Content-Type", u"Accept-Encoding", u"Content-Encoding"})
      EXPECT_EQ(echo.Count(name), 1) << U8(name) << " in run " << run << "\n" << U8(echo.Head);
  }
  EXPECT_EQ(http.RequestHeaders->Count(), 3);
}
