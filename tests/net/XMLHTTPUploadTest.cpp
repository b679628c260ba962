// Multipart and raw-stream uploads, checked on what the echo peer received.
#include <gtest/gtest.h>

#include "net/XMLHTTP.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/XMLHTTPTestEnv.h"

namespace {

using TUploadStream = TUploadStreamOf<TMemoryStream>;

struct TEchoed {
  std::string Head, Body;
  explicit TEchoed(const WideString& response) {
    std::string r = WideToAnsi(response);
    size_t split = r.find("\r\n\r\n");
    Head = r.substr(0, split + 2);
    Body = split == std::string::npos ? "" : r.substr(split + 4);
  }
  std::string Header(const std::string& name) const {
    size_t at = Head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    size_t from = at + name.size() + 4;
    return Head.substr(from, Head.find("\r\n", from) - from);
  }
};

}  // namespace

TEST(XMLHTTPUpload, MultipartBodyHasTheExactLayout) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  TLogCapture log(http);
  TUploadStream file(std::string("hi"));
  http.FormFields->Add(u"x=1");
  http.UploadFiles->AddObject(u"f.txt", &file);
  std::vector<std::pair<int64_t, int64_t>> progress;
  http.OnUploadProgress = [&](TXMLHTTP*, int64_t done, int64_t total) { progress.push_back({done, total}); };
  WideString response;
  http.Post(HttpBase() + u"/py/echo/upload", response);
  TEchoed echo(response);

  std::string type = echo.Header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << echo.Head;
  std::string line = type.substr(prefix.size()) + "\r\n";
  std::string d = "--" + line;
  std::string expected = d + "Content-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n" + d +
                         "Content-Disposition: form-data; name=\"DataFile\"; filename=\"f.txt\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\nhi\r\n" +
                         d.substr(0, d.size() - 2) + "--\r\n";
  EXPECT_EQ(echo.Body, expected);
  EXPECT_EQ(echo.Header("Content-Length"), std::to_string(expected.size()));
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), std::make_pair(int64_t(0), int64_t(expected.size())));
  EXPECT_EQ(progress.back(), std::make_pair(int64_t(expected.size()), int64_t(expected.size())));
  EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"Uploading files"));
  EXPECT_TRUE(TLogCapture::Has(log.Debugs, u"Files uploaded"));
}

TEST(XMLHTTPUpload, SeveralLargeFilesAreSentInBlocks) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  std::string a(20000, 'a'), b(9000, 'b');
  TUploadStream s1(a), s2(b);
  s1.SetPosition(500);  // read from the start whatever the position
  http.UploadFiles->AddObject(u"a.bin", &s1);
  http.UploadFiles->AddObject(u"b \"q\".bin", &s2);
  std::vector<int64_t> done;
  http.OnUploadProgress = [&](TXMLHTTP*, int64_t d, int64_t total) {
    EXPECT_LE(d, total);
    done.push_back(d);
  };
  WideString response;
  http.Post(HttpBase() + u"/py/echo/upload2", response);
  TEchoed echo(response);
  EXPECT_NE(echo.Body.find("filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + a + "\r\n--"),
            std::string::npos);
  EXPECT_NE(
      echo.Body.find("filename=\"b %22q%22.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + b + "\r\n--"),
      std::string::npos);
  // From nothing to what the server received, never backwards, in blocks of at most 8192 bytes.
  ASSERT_GE(done.size(), 2u);
  EXPECT_EQ(done.front(), 0);
  EXPECT_EQ(done.back(), int64_t(echo.Body.size()));
  for (size_t i = 1; i < done.size(); ++i) {
    EXPECT_GE(done[i], done[i - 1]);
    EXPECT_LE(done[i] - done[i - 1], 8192);
  }
}

TEST(XMLHTTPUpload, CancelUploadStopsBeforeTheNextBlock) {
  REQUIRE_NGINX();
  for (bool stream : {false, true}) {
    TXMLHTTP http;
    TLogCapture log(http);
    http.StreamUpload = stream;
    TUploadStream file(std::string(30000, 'c'));
    http.UploadFiles->AddObject(u"c.bin", &file);
    int calls = 0;
    http.OnUploadProgress = [&](TXMLHTTP* sender, int64_t, int64_t) {
      if (++calls == 2) sender->CancelUpload = true;
    };
    WideString response;
    WideString expected = stream ? u"TXMLHTTP.DoRequest.StreamUploadFile - Upload cancelled"
                                 : u"TXMLHTTP.DoRequest.UploadFiles - Upload cancelled";
    EXPECT_EQ(RaisedMessage([&] { http.Post(HttpBase() + u"/py/echo/cancel", response); }), expected);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(TLogCapture::Has(log.Errors, expected));
  }
}

// A cancel that comes with the progress of the last block stops nothing:
// the server has the whole body, and the answer is the request's.
TEST(XMLHTTPUpload, CancelAfterTheLastBlockIsNoFailure) {
  REQUIRE_NGINX();
  for (bool stream : {false, true}) {
    TXMLHTTP http;
    http.StreamUpload = stream;
    const std::string data(20000, 'c');
    TUploadStream file(data);
    http.UploadFiles->AddObject(u"c.bin", &file);
    http.OnUploadProgress = [&](TXMLHTTP* sender, int64_t done, int64_t total) {
      if (done == total && total > 0) sender->CancelUpload = true;
    };
    WideString response;
    EXPECT_EQ(RaisedMessage([&] { http.Post(HttpBase() + u"/py/echo/late-cancel", response); }), u"") << stream;
    TEchoed echo(response);
    EXPECT_NE(echo.Body.find(data), std::string::npos) << stream;
  }
}

TEST(XMLHTTPUpload, RawStreamCarriesTheFieldsInAHeader) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.StreamUpload = true;
  http.FormFields->Add(u"a=1");
  http.FormFields->Add(u"b=two words");
  std::string data(20000, 'r');
  data += "end";
  TUploadStream first(data), second(std::string("never sent"));
  http.UploadFiles->AddObject(u"first.bin", &first);
  http.UploadFiles->AddObject(u"second.bin", &second);
  std::vector<int64_t> done;
  http.OnUploadProgress = [&](TXMLHTTP*, int64_t d, int64_t total) {
    done.push_back(d);
    EXPECT_EQ(total, int64_t(data.size()));
  };
  WideString response;
  http.Post(HttpBase() + u"/py/echo/raw", response);
  TEchoed echo(response);
  EXPECT_EQ(echo.Body, data);
  EXPECT_EQ(echo.Header("Content-Type"), "x-stream");
  EXPECT_EQ(echo.Header("TavrikFields"), "a=1,\"b=two words\"");
  // Block by block to what the server received, then once more at the end.
  EXPECT_EQ(done, (std::vector<int64_t>{0, 8192, 16384, 20003, 20003}));
  EXPECT_EQ(done.back(), int64_t(echo.Body.size()));
}

namespace {

// An HTTP server that counts the body bytes it has received as they come.
class CountingSink {
 public:
  CountingSink()
      : peer_([this](nettest::PeerConnection& c) {
          std::string line;
          int64_t length = 0;
          while (c.ReadLine(line) && !line.empty())
            if (line.rfind("Content-Length: ", 0) == 0) length = std::stoll(line.substr(16));
          char buffer[65536];
          while (received_ < length) {
            pollfd p{c.fd(), POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = recv(c.fd(), buffer, sizeof buffer, 0);
            if (n <= 0) return;
            received_ += n;
          }
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }) {}
  WideString Url() const { return u"http://127.0.0.1:" + IntToStrW(peer_.port()) + u"/sink"; }
  int64_t Received() const { return received_; }

 private:
  std::atomic<int64_t> received_{0};
  nettest::ScriptedPeer peer_;
};

}  // namespace

TEST(XMLHTTPUpload, ProgressCountsTheBytesOnTheWire) {
  // Far more than socket buffers and the transfer's own buffer hold.
  constexpr int64_t kTotal = 32 << 20, kInFlight = 8 << 20;
  for (bool stream : {true, false}) {
    CountingSink sink;
    TXMLHTTP http;
    http.StreamUpload = stream;
    TUploadStream file(std::string(size_t(kTotal), 'w'));
    http.UploadFiles->AddObject(u"w.bin", &file);
    int64_t ahead = 0, last = 0;
    http.OnUploadProgress = [&](TXMLHTTP*, int64_t done, int64_t) {
      ahead = std::max(ahead, done - sink.Received());
      last = done;
    };
    WideString response;
    http.Post(sink.Url(), response);
    EXPECT_EQ(response, u"ok");
    EXPECT_LE(ahead, kInFlight) << "progress ran ahead of what was sent, stream " << stream;
    EXPECT_GE(last, kTotal);
    EXPECT_EQ(last, sink.Received());
  }
}

TEST(XMLHTTPUpload, AServerAskingForCredentialsGetsTheBodyAgainWithThem) {
  REQUIRE_NGINX();
  const std::string data = std::string(20000, 's') + "end";
  for (bool stream : {false, true}) {
    TXMLHTTP http;
    http.StreamUpload = stream;
    TUploadStream file(data);
    http.UploadFiles->AddObject(u"s.bin", &file);
    WideString response;
    http.Post(u"http://user:secret@127.0.0.1:" + W(EnvText("TAVRIK_HTTP_PORT")) + u"/py/auth/upload", response);
    TEchoed echo(response);
    EXPECT_EQ(echo.Header("Authorization"), "Basic dXNlcjpzZWNyZXQ=") << "stream " << stream << "\n" << echo.Head;
    EXPECT_NE(echo.Body.find(data), std::string::npos) << "stream " << stream;
  }
}

TEST(XMLHTTPUpload, UploadsThroughAnAuthenticatingProxyAnswerIts407) {
  REQUIRE_NGINX();
  REQUIRE_SQUID();
  const WideString proxy = W("127.0.0.1:" + EnvText("TAVRIK_PROXY_PORT"));
  const std::string data = std::string(20000, 'p') + "end";
  for (bool stream : {false, true}) {
    for (bool asked : {false, true}) {
      TXMLHTTP http;
      TLogCapture log(http);
      http.UseProxy = true;
      http.ProxyName = proxy;
      int questions = 0;
      if (asked) {
        http.OnProxyAuth = [&](WideString& user, WideString& password) {
          ++questions;
          user = W(EnvText("TAVRIK_PROXY_USER"));
          password = W(EnvText("TAVRIK_PROXY_PASSWORD"));
        };
      } else {
        http.ProxyUserName = W(EnvText("TAVRIK_PROXY_USER"));
        http.ProxyPassword = W(EnvText("TAVRIK_PROXY_PASSWORD"));
      }
      http.StreamUpload = stream;
      TUploadStream file(data);
      http.UploadFiles->AddObject(u"p.bin", &file);
      int64_t last = 0;
      http.OnUploadProgress = [&](TXMLHTTP*, int64_t done, int64_t) { last = done; };
      WideString response;
      http.Post(HttpBase() + u"/py/echo/proxied-upload", response);
      WideString status;
      http.QueryInfo(inet::HTTP_QUERY_STATUS_CODE, status);
      EXPECT_EQ(status, u"200") << "stream " << stream << " asked " << asked;
      EXPECT_NE(WideToAnsi(response).find(data), std::string::npos) << "stream " << stream << " asked " << asked;
      EXPECT_EQ(questions, asked ? 1 : 0);
      EXPECT_TRUE(log.Errors.empty());
      EXPECT_GE(last, int64_t(data.size()));
    }
  }
}

TEST(XMLHTTPUpload, RawStreamWithGzipUploadIsCompressedAsAnnounced) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.StreamUpload = true;
  http.GzipUpload = true;
  TUploadStream file(std::string(5000, 'z'));
  http.UploadFiles->AddObject(u"z.bin", &file);
  WideString response;
  http.Post(HttpBase() + u"/py/echo/rawgz", response);
  TEchoed echo(response);
  EXPECT_EQ(echo.Header("Content-Encoding"), "gzip");
  ASSERT_GE(echo.Body.size(), 2u);
  EXPECT_EQ(uint8_t(echo.Body[0]), 0x1F);
  EXPECT_LT(echo.Body.size(), 5000u);
}

TEST(XMLHTTPUpload, AnItemWithoutAStreamIsRefused) {
  REQUIRE_NGINX();
  for (bool stream : {false, true}) {
    TXMLHTTP http;
    http.StreamUpload = stream;
    http.UploadFiles->Add(u"missing.bin");
    WideString response;
    EXPECT_EQ(RaisedMessage([&] { http.Post(HttpBase() + u"/py/echo/nil", response); }), u"Stream[missing.bin] is nil");
  }
}

TEST(XMLHTTPUpload, FieldsCannotInjectHeaderLines) {
  REQUIRE_NGINX();
  TXMLHTTP http;
  http.StreamUpload = true;
  http.FormFields->Add(u"a=1\r\nX-Injected: yes");
  TUploadStream file(std::string("x"));
  http.UploadFiles->AddObject(u"x.bin", &file);
  WideString response;
  WideString message = RaisedMessage([&] { http.Post(HttpBase() + u"/py/echo/inject", response); });
  EXPECT_EQ(message, u"Error 87 (The parameter is incorrect.) adding post headers");
}
