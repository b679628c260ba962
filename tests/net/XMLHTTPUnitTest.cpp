// The HTTP client's pieces that need no server: URL cracking, form bodies,
// header values, the gzip I/O callback and the error texts.
#include <gtest/gtest.h>

#include "foundation/GZip.h"
#include "net/XMLHTTP.h"
#include "platform/inet/WinInet.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"
#include "tests/net/XMLHTTPTestEnv.h"

TEST(XMLHTTPUnit, DefaultsOfANewObject) {
  TXMLHTTP http;
  EXPECT_EQ(http.BufferSize, 8192u);
  EXPECT_EQ(http.Port, 80);
  EXPECT_EQ(http.MaxRedirects, 10);
  EXPECT_EQ(http.ConnectRetries, 3u);
  EXPECT_EQ(http.ConnectTimeout, 300000u);
  EXPECT_FALSE(http.UseProxy || http.FollowRedirects || http.AutoDetectProxy || http.AcceptGzip || http.GzipUpload);
  EXPECT_EQ(http.RequestHeaders->Count() + http.FormFields->Count() + http.UploadFiles->Count() +
                http.ProxyBypass->Count() + http.ResponseHeaders->Count(),
            0);
}

TEST(XMLHTTPUnit, URLEncodeFormValueKeepsOnlyTheSafeBytes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a b&c", "a+b%26c"},
      {"AZaz09!$'()*-.@_", "AZaz09!$'()*-.@_"},
      {"x=y/z?%", "x%3Dy%2Fz%3F%25"},
      {"\xE9\x80", "%E9%80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(URLEncodeFormValue(c.in), c.out) << c.in;
}

TEST(XMLHTTPUnit, CrackUrlSplitsAnAbsoluteUrl) {
  TXMLHTTP http;
  WideString url = u"https://user:secret@example.test:8443/a/b.xml?x=1&y=2";
  ASSERT_TRUE(http.CrackUrl(url));
  EXPECT_EQ(url, u"/a/b.xml?x=1&y=2");
  EXPECT_EQ(http.Scheme, u"https");
  EXPECT_EQ(http.Host, u"example.test");
  EXPECT_EQ(http.Port, 8443);
  EXPECT_EQ(http.UserName, u"user");
  EXPECT_EQ(http.Password, u"secret");

  // The same server without credentials in the URL keeps those it gave.
  url = u"HTTPS://Example.test:8443/c";
  ASSERT_TRUE(http.CrackUrl(url));
  EXPECT_EQ(http.UserName, u"user");
  EXPECT_EQ(http.Password, u"secret");

  // Default ports; another server does not get the credentials.
  url = u"http://other.test?q=1";
  ASSERT_TRUE(http.CrackUrl(url));
  EXPECT_EQ(url, u"/?q=1");
  EXPECT_EQ(http.Port, 80);
  EXPECT_EQ(http.Host, u"other.test");
  EXPECT_EQ(http.UserName, u"");
  EXPECT_EQ(http.Password, u"");

  // A relative URL is left alone.
  url = u"/relative/path";
  EXPECT_FALSE(http.CrackUrl(url));
  EXPECT_EQ(url, u"/relative/path");
  EXPECT_EQ(http.Host, u"other.test");
}

TEST(XMLHTTPUnit, UrlCredentialsStayWithTheirSchemeHostAndPort) {
  struct Case {
    const char16_t* next;
    bool kept;
  } cases[] = {
      {u"http://a.test/other", true},       {u"http://A.TEST:80/other", true}, {u"https://a.test/other", false},
      {u"http://a.test:8080/other", false}, {u"http://b.test/other", false},   {u"/relative", true},
  };
  for (const Case& c : cases) {
    TXMLHTTP http;
    WideString url = u"http://u:pw@a.test/first";
    ASSERT_TRUE(http.CrackUrl(url));
    url = c.next;
    http.CrackUrl(url);
    EXPECT_EQ(http.Password, c.kept ? u"pw" : u"") << U8(c.next);
    // Once dropped they stay dropped, back on the first server too.
    url = u"http://a.test/again";
    http.CrackUrl(url);
    EXPECT_EQ(http.UserName, c.kept ? u"u" : u"") << U8(c.next);
  }
  // Credentials the caller set are its own choice and stay.
  TXMLHTTP http;
  http.UserName = u"caller";
  WideString url = u"http://b.test/x";
  http.CrackUrl(url);
  EXPECT_EQ(http.UserName, u"caller");
}

TEST(XMLHTTPUnit, CrackUrlFailureIsLoggedWithoutThePassword) {
  TXMLHTTP http;
  TLogCapture log(http);
  WideString url = u"http://user:pw@" + WideString(600, u'h') + u"/x";
  WideString message = RaisedMessage([&] { http.CrackUrl(url); });
  EXPECT_EQ(
      message.rfind(
          u"Error 122 (The data area passed to a system call is too small.) cracking URL http://user:********@", 0),
      0u)
      << U8(message);
  EXPECT_EQ(message.find(u":pw@"), WideString::npos);
  ASSERT_EQ(log.Errors.size(), 1u);
  EXPECT_EQ(log.Errors[0], message);
}

TEST(XMLHTTPUnit, OnlyHttpAndHttpsAreAccepted) {
  TXMLHTTP http;
  WideString response = u"kept";
  WideString message = RaisedMessage([&] { http.Get(u"ftp://127.0.0.1/file", response); });
  EXPECT_NE(message.find(u"URL scheme \"ftp\" is not allowed"), WideString::npos) << U8(message);
  EXPECT_EQ(response, u"kept");
  message = RaisedMessage([&] { http.Get(u"file:///etc/passwd", response); });
  EXPECT_FALSE(message.empty());
}

TEST(XMLHTTPUnit, BuildPostDataJoinsTheFieldsForAPostOnly) {
  TXMLHTTP http;
  TLogCapture log(http);
  http.FormFields->Add(u"a=1");
  http.FormFields->Add(u"v=a b&c");
  EXPECT_EQ(http.BuildPostData(u"GET"), "");
  EXPECT_EQ(http.RequestHeaders->Count(), 0);
  EXPECT_EQ(http.BuildPostData(u"POST"), "a=1&v=a b&c");
  EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"PostData: a=1&v=a b&c"));

  http.EncodeFormValues = true;
  http.ContentType = u"application/x-www-form-urlencoded";
  EXPECT_EQ(http.BuildPostData(u"POST"), "a=1&v=a+b%26c");
  ASSERT_EQ(http.RequestHeaders->Count(), 1);
  EXPECT_EQ(http.RequestHeaders->Get(0), u"Content-Type: application/x-www-form-urlencoded");

  http.FormFields->Clear();
  EXPECT_EQ(http.BuildPostData(u"POST"), "");
}

TEST(XMLHTTPUnit, PostDataLogMasksPasswords) {
  TXMLHTTP http;
  TLogCapture log(http);
  http.FormFields->Add(u"user=bob");
  http.FormFields->Add(u"Password=hunter2");
  http.BuildPostData(u"POST");
  WideString all = log.AllDebug();
  EXPECT_EQ(all.find(u"hunter2"), WideString::npos) << U8(all);
  EXPECT_NE(all.find(u"user=bob"), WideString::npos);
}

TEST(XMLHTTPUnit, GetHeaderValueIsCaseSensitiveUpToTheLineEnd) {
  WideString headers = u"HTTP/1.1 200 OK\r\nContent-Length: 42\r\ncontent-encoding: gzip\r\n\r\n";
  EXPECT_EQ(GetHeaderValue(headers, u"Content-Length:"), u" 42");
  EXPECT_EQ(GetHeaderValue(headers, u"Content-Encoding:"), u"");
  EXPECT_EQ(GetHeaderValue(u"X: tail", u"X:"), u" tail");
}

TEST(XMLHTTPUnit, MaskUrlPasswordHidesOnlyThePassword) {
  EXPECT_EQ(MaskUrlPassword(u"http://u:p@h/x?a=b@c"), u"http://u:********@h/x?a=b@c");
  EXPECT_EQ(MaskUrlPassword(u"http://u@h/x"), u"http://u@h/x");
  EXPECT_EQ(MaskUrlPassword(u"http://h/x?m=a:b@c"), u"http://h/x?m=a:b@c");
  EXPECT_EQ(MaskUrlPassword(u"/relative"), u"/relative");
}

TEST(XMLHTTPUnit, InternetCallBackBuffersWritesAndRefusesOtherModes) {
  TInternetIO io;
  io.Buffer.resize(4);
  char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(InternetCallBack(1, &io, data, 3), 3);
  EXPECT_EQ(io.Buffer.size(), 4u);
  EXPECT_EQ(InternetCallBack(1, &io, data, 10), 10);  // needs 13: more than a quarter more
  EXPECT_EQ(io.Buffer.size(), 13u);
  EXPECT_EQ(InternetCallBack(1, &io, data, 1), 1);  // a quarter more: 16
  EXPECT_EQ(io.Buffer.size(), 16u);
  EXPECT_EQ(io.Used, 14);
  EXPECT_EQ(io.Buffer.substr(0, 14), "01201234567890");
  EXPECT_EQ(RaisedMessage([&] { InternetCallBack(2, &io, data, 1); }), u"InternetCallBack - Invalid CallbackMode");
}

TEST(XMLHTTPUnit, GzipUploadMakesOneMemberThatDecodesBack) {
  TXMLHTTP http;
  for (const std::string& body : {std::string("a=1&b=2"), std::string(), std::string(100000, 'z')}) {
    std::string packed = http.ProcessGzipUpload(body);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(uint8_t(packed[0]), 0x1F);
    EXPECT_EQ(uint8_t(packed[1]), 0x8B);
    TMemoryStream in(packed);
    TGZipStream* s = gzopenCallBack(&in, GZipStreamCallback, "r", 0);
    ASSERT_NE(s, nullptr);
    std::string out(body.size() + 16, '\0');
    int32_t n = gzreadCallBack(&in, GZipStreamCallback, s, int32_t(out.size()), out.data());
    gzCloseCallBack(&in, GZipStreamCallback, s);
    EXPECT_EQ(out.substr(0, size_t(std::max(n, 0))), body);
  }
}

TEST(XMLHTTPUnit, QueryInfoWithoutARequestClearsTheHeaders) {
  TXMLHTTP http;
  http.ResponseHeaders->Add(u"X: y");
  WideString text = u"unchanged";
  http.QueryInfo(inet::HTTP_QUERY_STATUS_CODE, text);
  EXPECT_EQ(text, u"unchanged");
  EXPECT_EQ(http.ResponseHeaders->Count(), 0);
}

TEST(XMLHTTPUnit, ARefusedConnectionFailsWithTheHostInTheMessage) {
  // Port 1 on loopback: nothing listens there.
  TXMLHTTP http;
  http.ConnectRetries = 1;
  TLogCapture log(http);
  WideString response;
  WideString message = RaisedMessage([&] { http.Get(u"http://127.0.0.1:1/x", response); });
  EXPECT_EQ(message, u"Unable to send request to 127.0.0.1 (A connection with the server could not be established)");
  EXPECT_TRUE(TLogCapture::Has(log.Errors, message));
  EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"AccessType[1] ProxyName[] ProxyBypass[]"));
}

TEST(XMLHTTPUnit, HttpActionWrapsTheFailure) {
  WideString response = u"before";
  WideString message =
      RaisedMessage([&] { HttpAction(u"GET", u"http://u:pw@127.0.0.1:1/x", u"", u"", u"", u"", response); });
  EXPECT_EQ(message.rfind(u"Cannot invoke http action (URL=http://u:********@127.0.0.1:1/x) Unable to send request", 0),
            0u)
      << U8(message);
  // Any other verb does nothing.
  HttpAction(u"DELETE", u"http://127.0.0.1:1/x", u"", u"", u"", u"", response);
  EXPECT_EQ(response, u"before");
}

TEST(XMLHTTPUnit, MultipartBoundaryLineHasTheFixedForm) {
  std::string a = MultipartBoundaryLine(), b = MultipartBoundaryLine();
  EXPECT_NE(a, b);
  ASSERT_GT(a.size(), 29u);
  EXPECT_EQ(a.substr(0, 27), std::string(27, '-'));
  EXPECT_NE(a[27], '-');
  EXPECT_EQ(a.substr(a.size() - 2), "\r\n");
  for (char c : a.substr(27, a.size() - 29)) EXPECT_TRUE(isdigit(c) || (c >= 'A' && c <= 'F')) << a;
}
