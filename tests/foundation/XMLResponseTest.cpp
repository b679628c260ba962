// The response a request sends, against the in-memory web objects.
#include <zlib.h>

#include "RequestTestSupport.h"
#include "foundation/GZip.h"
#include "foundation/StreamHolder.h"
#include "platform/web/MemoryWeb.h"

namespace {

// Inflates a whole gzip body through a fixed buffer, appending what each round produced (the
// buffer size less avail_out) until inflate stops returning Z_OK. An ending other than
// Z_STREAM_END, as truncated or corrupt data gives, fails the calling test, though the bytes
// decoded so far are still returned.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window, and the added 16 makes zlib accept a gzip header and trailer only,
  // so a body in zlib or raw deflate form fails the test.
  inflateInit2(&z, 16 + 15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    // Only the output side is reset for a round; inflate advances next_in and avail_in itself.
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Callers pass .get() of the temporary returned here, which is released at the end of their
// statement, so the request must hold a reference of its own until SendResponse.
TComPtr<IUnknown> StreamOf(const std::string& bytes) {
  return TComPtr<IUnknown>(new TStreamHolder(std::make_unique<TMemoryStream>(bytes)));
}

// Fixture with one request r wired to an in-memory web request and response. Tests drive r and
// then read the fields of response; those that need a second answer build another pair beside it,
// because a request sends only once.
class ResponseTest : public RequestTest {
 protected:
  // gtest constructs fixtures without arguments, so another HTTP method has to come from a derived
  // class's constructor.
  explicit ResponseTest(const char* method = "GET") : web(method), response(&web) {}
  void SetUp() override {
    RequestTest::SetUp();
    global = MakeCom<TXMLHashMap>();
    r = NewRequest(&web, &response);
    r->SetGlobalParams(global.get());
  }
  void TearDown() override {
    // Releases the request while the base fixture is still set up; left to the member destructors,
    // it would go only after RequestTest::TearDown.
    r.reset();
    RequestTest::TearDown();
  }
  // A file of the scratch folder with the given bytes.
  WideString MakeFile(std::u16string_view name, const std::string& bytes) {
    WideString path = F(name);
    WriteAnsiStringToFile(bytes, path);
    return path;
  }
  // The exception message of f, checking that nothing reached the response.
  WideString Refused(const std::function<void()>& f) {
    WideString message = MessageOf(f);
    // These checks read the fixture's shared response, so a test must make its refused calls
    // before any call that succeeds in setting a header, cookie or content type.
    EXPECT_TRUE(response.CustomHeaders().empty());
    EXPECT_TRUE(response.Cookies.empty());
    EXPECT_EQ(response.ContentType, "");
    EXPECT_EQ(response.SendCount, 0);
    return message;
  }

  // The order of declaration matters: response takes the address of web, and destruction in
  // reverse order lets the request go before the objects it was built on.
  TMemoryWebRequest web;
  TMemoryWebResponse response;
  TComPtr<TXMLHashMap> global;
  TComPtr<TXMLRequest> r;
};

class HeadResponseTest : public ResponseTest {
 protected:
  HeadResponseTest() : ResponseTest("HEAD") {}
};

// 2000 equal bytes shrink far below their own size, so the "smaller than the body" check cannot
// fail on the gzip header and trailer.
const std::string kBody(2000, 'a');

// The rows pin down who decides. The context value "0" switches off a global "1", but a context
// "1" does not switch gzip on over an empty global value. The accepted encodings are searched for
// gzip without regard to case, so "x-GZip" counts and "deflate" alone does not.
TEST_F(ResponseTest, GzipFollowsConfigurationAndAcceptEncoding) {
  struct Case {
    const char16_t* global;
    const char16_t* context;  // nullptr: no override
    const char16_t* accept;
    bool gzip;
  };
  const Case cases[] = {
      {u"1", nullptr, u"gzip, deflate", true}, {u"1", nullptr, u"x-GZip", true},
      {u"1", nullptr, u"deflate", false},      {u"1", u"0", u"gzip", false},
      {u"0", nullptr, u"gzip", false},         {u"", u"1", u"gzip", false},
  };
  for (const Case& c : cases) {
    // A second SendResponse on the same request does nothing, so every row needs its own request
    // and response.
    TMemoryWebResponse resp(&web);
    TComPtr<TXMLRequest> q = NewRequest(&web, &resp);
    TComPtr<TXMLHashMap> params = MakeCom<TXMLHashMap>();
    params->SetValue(u"Tavrik_GZIP", c.global);
    q->SetGlobalParams(params.get());
    // A null override leaves the context value unset, which is a different case from setting it to
    // a text such as "0".
    if (c.context) q->GetContext()->SetValue(u"Tavrik_GZIP", c.context);
    q->GetContext()->SetValue(u"Request.AcceptEncoding", c.accept);
    q->SetContent(AnsiToWide(kBody));
    q->SendResponse();
    SCOPED_TRACE(WideToUtf8(c.accept));
    EXPECT_EQ(resp.SendCount, 1);
    EXPECT_EQ(resp.ContentEncoding, c.gzip ? "gzip" : "");
    EXPECT_EQ(c.gzip ? Gunzip(resp.SentBody) : resp.SentBody, kBody);
    if (c.gzip) EXPECT_LT(resp.SentBody.size(), kBody.size());
  }
}

// The first part compares the sent bytes with a direct GZipCompressStream call, so the configured
// level must really reach the compressor; a check of the decompressed text would pass at any
// level. The rest covers the two kinds of empty body.
TEST_F(ResponseTest, GzipLevelAndEmptyBodies) {
  global->SetValue(u"Tavrik_GZIP", u"1");
  global->SetValue(u"Tavrik_GZIPCompression", u"9");
  r->GetContext()->SetValue(u"Request.AcceptEncoding", u"gzip");
  std::string text;
  // Gives a text of varying digits that starts "0", "919", "838", since 7919 % 1000 is 919 and
  // 15838 % 1000 is 838. The largest product, 2999 * 7919, still fits an int.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919 % 1000);
  r->SetContentStream(StreamOf(text).get());
  r->SendResponse();
  TMemoryStream source(text), expected;
  // The level is the character '9', the same digit as in the setting, not the number 9.
  GZipCompressStream(source, expected, '9');
  EXPECT_EQ(response.SentBody, expected.Bytes());
  // Sending also lets go of the content stream.
  EXPECT_EQ(r->GetContentStream(), nullptr);

  // An empty text is never compressed; an empty stream is, and its rate is 0.
  TraceAll();
  TMemoryWebResponse empty(&web);
  TComPtr<TXMLRequest> q = NewRequest(&web, &empty);
  q->SetGlobalParams(global.get());
  q->GetContext()->SetValue(u"Request.AcceptEncoding", u"gzip");
  q->SendResponse();
  EXPECT_EQ(empty.ContentEncoding, "");
  TMemoryWebResponse emptyStream(&web);
  TComPtr<TXMLRequest> s = NewRequest(&web, &emptyStream);
  s->SetGlobalParams(global.get());
  s->GetContext()->SetValue(u"Request.AcceptEncoding", u"gzip");
  s->SetContentStream(StreamOf("").get());
  s->SendResponse();
  EXPECT_EQ(emptyStream.ContentEncoding, "gzip");
  // Compressing zero bytes still yields a gzip header and trailer. A body of no bytes at all would
  // fail inside Gunzip, which needs to reach the end of a gzip stream.
  EXPECT_EQ(Gunzip(emptyStream.SentBody), "");
  // The expected text stops before the compressed size, which depends on zlib. The rate has to be
  // a plain 0 here, as a ratio to an original size of 0 cannot be computed.
  EXPECT_TRUE(Traced(u"GZIP - Original Size: 0 Compressed Size: "));
  EXPECT_TRUE(Traced(u"Rate: 0 % in "));
  EXPECT_TRUE(Traced(u"GZIP Enabled and Suppoted by browser => Content returned with GZIP content-encoding"));
  EXPECT_TRUE(Traced(u"SendResponse - Response sent and received by client"));
}

// Content set after the first send is accepted but never goes out: the second SendResponse leaves
// both the count and the body alone. A redirect also counts as one send, with status 302.
TEST_F(ResponseTest, SentOnceAndRedirect) {
  r->SetContent(u"first");
  r->SendResponse();
  r->SetContent(u"second");
  r->SendResponse();
  EXPECT_EQ(response.SendCount, 1);
  EXPECT_EQ(response.SentBody, "first");

  TMemoryWebResponse redirected(&web);
  TComPtr<TXMLRequest> q = NewRequest(&web, &redirected);
  q->Redirect(u"http://example.org/next?a=1");
  q->SendResponse();
  EXPECT_EQ(redirected.RedirectedTo, "http://example.org/next?a=1");
  EXPECT_EQ(redirected.StatusCode, 302);
  EXPECT_EQ(redirected.SendCount, 1);
}

// Gives the request all three kinds of content, a file, a stream and a text, and expects HEAD to
// drop every one of them while still sending the response once.
TEST_F(HeadResponseTest, HeadSendsHeadersOnly) {
  WideString file = MakeFile(u"a.txt", "file");
  // With false the file is not preloaded, only its path is kept, which is why it can be deleted
  // before the send.
  r->SendFile(file, false);
  win::DeleteFile(file);  // HEAD never opens it
  r->SetContentStream(StreamOf("stream").get());
  r->SetContent(u"text");
  TraceAll();
  r->SendResponse();
  EXPECT_EQ(response.SendCount, 1);
  EXPECT_EQ(response.SentBody, "");
  EXPECT_EQ(response.ContentStream(), nullptr);
  EXPECT_EQ(r->GetFileToSend(), u"");
  EXPECT_EQ(r->GetContentStream(), nullptr);
  EXPECT_TRUE(Traced(u"SendResponse - HEAD request -> removing Content"));
}

// Each row sends the five bytes of "hello", hence size=5. The EML to MHT setting changes only the
// announced extension, not the type, and the force-download type turns the disposition from inline
// into attachment. Without a configured type, .bin falls back to application/octet-stream.
TEST_F(ResponseTest, FileStreamAnnouncesNameTypeAndDisposition) {
  struct Case {
    const char16_t* file;
    const char16_t* contentType;
    const char16_t* emlToMht;
    const char* type;
    const char* disposition;
  };
  const Case cases[] = {
      {u"report.eml", u"", u"1", "message/rfc822", "inline; filename=\"report.mht\"; size=5;"},
      {u"report.eml", u"", u"", "message/rfc822", "inline; filename=\"report.eml\"; size=5;"},
      {u"data.bin", u"", u"", "application/octet-stream", "inline; filename=\"data.bin\"; size=5;"},
      {u"data.bin", u"application/force-download", u"", "application/force-download",
       "attachment; filename=\"data.bin\"; size=5;"},
  };
  for (const Case& c : cases) {
    TMemoryWebResponse resp(&web);
    TComPtr<TXMLRequest> q = NewRequest(&web, &resp);
    q->GetContext()->SetValue(u"Tavrik_OutputContentType", c.contentType);
    q->GetContext()->SetValue(u"Tavrik_EMLtoMHT", c.emlToMht);
    WideString path = MakeFile(c.file, "hello");
    q->SendFile(path, false);
    // Without preloading, SendFile keeps the path and sends nothing; the body follows with
    // SendResponse.
    EXPECT_EQ(q->GetFileToSend(), path);
    EXPECT_EQ(resp.SendCount, 0);
    q->SendResponse();
    SCOPED_TRACE(c.disposition);
    EXPECT_EQ(resp.SentBody, "hello");
    EXPECT_EQ(resp.ContentType, c.type);
    EXPECT_EQ(resp.GetCustomHeader("Content-Disposition"), c.disposition);
    EXPECT_EQ(resp.Expires, 0);
    // Times count in days, so 10.0 / 86400 is a tolerance of ten seconds and 60.0 / 86400 one of a
    // minute.
    EXPECT_NEAR(resp.LastModified, Now(), 10.0 / 86400);
    EXPECT_NEAR(resp.Date, Now(), 60.0 / 86400);  // the file was written just now
  }
}

// The name goes out in UTF-8 (é as C3 A9) for an agent without MSIE in it, and as the single byte
// E9 for one with it. An empty agent is treated like MSIE.
TEST_F(ResponseTest, FileNameInUtf8UnlessMSIE) {
  WideString path = MakeFile(u"x.txt", "abc");
  r->GetContext()->SetValue(u"Tavrik_OutputFileName", u"caf\u00E9.txt");
  // The disposition setting is present but empty, and the result is still inline.
  r->GetContext()->SetValue(u"Tavrik_OutputContentDisposition", u"");
  for (auto [agent, expected] :
       {std::pair{u"Mozilla/5.0", "caf\xC3\xA9.txt"}, std::pair{u"Mozilla/4.0 (compatible; MSIE 6.0)", "caf\xE9.txt"},
        std::pair{u"", "caf\xE9.txt"}}) {
    r->GetContext()->SetValue(u"Tavrik_UserAgent", agent);
    // Nothing is sent in this loop, so one request can repeat SendFile, and each call replaces the
    // Content-Disposition header of the call before.
    r->SendFile(path, true);  // preloaded: the stream is ready at once
    EXPECT_NE(r->GetContentStream(), nullptr);
    EXPECT_EQ(response.GetCustomHeader("Content-Disposition"),
              std::string("inline; filename=\"") + expected + "\"; size=3;");
  }
  // A quote inside the name gets a backslash; unescaped, it would end the quoted filename early.
  r->GetContext()->SetValue(u"Tavrik_OutputFileName", u"a\"b.txt");
  r->SendFile(path, true);
  EXPECT_EQ(response.GetCustomHeader("Content-Disposition"), "inline; filename=\"a\\\"b.txt\"; size=3;");
}

// A file missing at SendFile raises at once and leaves the response unsent. A file that disappears
// between SendFile and SendResponse is noticed only while sending: the caller gets the exception,
// and the client gets one response whose body carries the error text.
TEST_F(ResponseTest, MissingAndUnreadableFiles) {
  EXPECT_EQ(MessageOf([&] { r->SendFile(F(u"none.txt"), false); }),
            u"There is no file to be streamed for this attachment/URL.");
  EXPECT_EQ(response.SendCount, 0);
  WideString path = MakeFile(u"gone.txt", "x");
  r->SendFile(path, false);
  win::DeleteFile(path);
  WideString message = MessageOf([&] { r->SendResponse(); });
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(message.rfind(u"ERR_LOADING_FILE\r\n", 0), 0u) << WideToUtf8(message);
  EXPECT_EQ(response.SendCount, 1);
  EXPECT_EQ(response.SentBody.rfind(
                "Error while streaming file " + WideToAnsi(path) + "\r\nError message: ERR_LOADING_FILE", 0),
            0u);
}

// Once the host sets the roots, SendFile and SaveFile work inside them only
// (".." and links resolved); an empty list refuses everything, and only a
// request whose roots were never set leaves the confinement to its callers.
TEST_F(ResponseTest, FileRootsConfineSendAndSave) {
  WideString inside = MakeFile(u"in.txt", "x");
  EXPECT_FALSE(r->FileRootsSet());
  r->SendFile(inside, false);  // never set: the callers confine
  EXPECT_EQ(r->GetFileToSend(), inside);
  WideString sub = F(u"sub");
  ASSERT_TRUE(win::ForceDirectories(sub));
  r->SetFileRoots({sub});
  EXPECT_TRUE(r->FileRootsSet());
  WideString sent = MakeFile(u"sub\\ok.txt", "ok");
  r->SendFile(sent, false);
  EXPECT_EQ(r->GetFileToSend(), sent);
  // The link itself lies inside the root while its target, in.txt, lies outside.
  ASSERT_EQ(::symlink(win::MapPath(inside).c_str(), win::MapPath(F(u"sub\\link.txt")).c_str()), 0);
  // Three ways to reach the same outside file: directly, by "..", and by the link. The last two
  // paths begin with the root's own text, so comparing unresolved prefixes would let them through.
  for (const WideString& refused : {inside, F(u"sub\\..\\in.txt"), F(u"sub\\link.txt")})
    EXPECT_NE(MessageOf([&] { r->SendFile(refused, true); }).find(u"outside the allowed folders"), WideString::npos)
        << U8(refused);
  // Uploads are listed as "field=path", and SaveFile takes the index of such an entry.
  r->GetFiles()->Add(u"upload=" + inside);
  EXPECT_NE(MessageOf([&] { r->SaveFile(0, F(u"elsewhere.txt")); }).find(u"outside the allowed folders"),
            WideString::npos);
  // The refusal comes before any move, so the upload is still where it was.
  EXPECT_TRUE(win::FileExists(inside));
  EXPECT_FALSE(win::FileExists(F(u"elsewhere.txt")));
  // Only the target is confined: the upload's own path lies outside the root and the save still
  // succeeds.
  r->SaveFile(0, F(u"sub\\saved.txt"));
  EXPECT_TRUE(win::FileExists(F(u"sub\\saved.txt")));
  EXPECT_FALSE(win::FileExists(inside));

  // An empty list is not the same as never having set one; the file accepted above is refused now.
  r->SetFileRoots({});
  EXPECT_NE(MessageOf([&] { r->SendFile(sent, false); }).find(u"outside the allowed folders"), WideString::npos);
}

// CR and LF end a header line, so either one alone is enough for a refusal, in a name as well as
// in a value. Refused also confirms that the failed call left nothing in the response, so the
// accepted values have to come last.
TEST_F(ResponseTest, HeaderAndCookieTextsRefuseCRAndLF) {
  const std::function<void()> attempts[] = {
      [&] { r->SetCustomHeader(u"X-Test", u"a\r\nSet-Cookie: evil=1"); },
      [&] { r->SetCustomHeader(u"X-Test\n", u"a"); },
      [&] { r->SetContentType(u"text/html\nX: y"); },
      [&] { r->SetCookie(u"a", u"b\r\n", u"", u"/", 0); },
      [&] { r->SetCookie(u"a", u"b", u"x\r.org", u"/", 0); },
      [&] { r->SetCookie(u"a", u"b", u"", u"/\n", 0); },
      [&] { r->SetPersistentCookie(u"a\n", u"b"); },
      [&] { r->Redirect(u"http://x/\r\nLocation: http://evil/"); },
      [&] { r->SetReasonString(u"OK\r\nX: y"); },
  };
  for (const auto& f : attempts) EXPECT_NE(Refused(f).find(u"CR or LF refused"), WideString::npos);
  // A file name from the context reaches the disposition header the same way.
  WideString path = MakeFile(u"f.txt", "x");
  r->GetContext()->SetValue(u"Tavrik_OutputFileName", u"a\r\nX-Evil: 1");
  // Preloading builds the header during SendFile itself, so the refusal shows here without a send.
  EXPECT_NE(MessageOf([&] { r->SendFile(path, true); }).find(u"CR or LF refused"), WideString::npos);
  EXPECT_EQ(response.GetCustomHeader("Content-Disposition"), "");
  // Plain values pass.
  r->SetCustomHeader(u"X-Test", u"a b");
  r->SetCookie(u"a", u"b", u"example.org", u"/", 0);
  // The header was set as "X-Test", so this lookup also shows that case does not matter.
  EXPECT_EQ(response.GetCustomHeader("x-test"), "a b");
  EXPECT_EQ(response.Cookies.size(), 1u);
}

// A header or cookie name is an HTTP token, and no part of a cookie holds
// ";" (it would add an attribute of its own, "; domain=evil").
TEST_F(ResponseTest, HeaderNamesAreTokensAndCookiesRefuseSeparators) {
  // The message tells which check answered. The cookie name "a=b;c" is reported as no token rather
  // than for its ";", because names go through the token check, while value, domain and path have
  // the separator check.
  struct Case {
    std::function<void()> attempt;
    const char16_t* message;
  } cases[] = {
      {[&] { r->SetCustomHeader(u"X-Test: injected", u"a"); }, u"not an HTTP token"},
      {[&] { r->SetCustomHeader(u"X Test", u"a"); }, u"not an HTTP token"},
      {[&] { r->SetCustomHeader(u"", u"a"); }, u"not an HTTP token"},
      {[&] { r->SetCustomHeader(u"X-Tést", u"a"); }, u"not an HTTP token"},
      {[&] { r->SetCustomHeader(u"(X)", u"a"); }, u"not an HTTP token"},
      {[&] { r->SetCookie(u"a", u"b; domain=evil.org", u"", u"/", 0); }, u"\";\" refused in the cookie a"},
      {[&] { r->SetCookie(u"a", u"b", u"x.org; secure", u"/", 0); }, u"\";\" refused in the domain"},
      {[&] { r->SetCookie(u"a", u"b", u"", u"/;x", 0); }, u"\";\" refused in the path"},
      {[&] { r->SetCookie(u"a=b;c", u"d", u"", u"/", 0); }, u"not an HTTP token"},
      {[&] { r->SetPersistentCookie(u"a", u"1;expires=0"); }, u"\";\" refused"},
  };
  for (const Case& c : cases) EXPECT_NE(Refused(c.attempt).find(c.message), WideString::npos) << U8(c.message);
  r->SetCustomHeader(u"X-Test_1.!#$%&'*+^`|~", u"a: b; c");  // any token; the value may hold both
  // "=" is refused in a cookie's name but allowed in its value.
  r->SetCookie(u"a", u"b=c", u"", u"/", 0);
  EXPECT_EQ(response.GetCustomHeader("X-Test_1.!#$%&'*+^`|~"), "a: b; c");
  ASSERT_EQ(response.Cookies.size(), 1u);
  EXPECT_EQ(response.Cookies[0].Value, "b=c");
}

// Two ways to send nothing. With Tavrik_SkipSendResponse the request keeps its pending file and
// stream. An asynchronous request takes the stream, cookie, header and redirect calls without an
// error, yet keeps and passes on none of them.
TEST_F(ResponseTest, SkipSendResponseAndAsyncLeaveEverything) {
  WideString path = MakeFile(u"s.txt", "x");
  r->SendFile(path, false);
  r->SetContentStream(StreamOf("kept").get());
  r->GetContext()->SetValue(u"Tavrik_SkipSendResponse", u"1");
  r->SendResponse();
  EXPECT_EQ(response.SendCount, 0);
  EXPECT_EQ(r->GetFileToSend(), path);
  EXPECT_NE(r->GetContentStream(), nullptr);

  TMemoryWebResponse resp(&web);
  TComPtr<TXMLRequest> q = NewRequest(&web, &resp);
  q->SetAsync(true);
  q->SetContentStream(StreamOf("x").get());
  q->SetCookie(u"a", u"b", u"", u"", 0);
  q->SetCustomHeader(u"X", u"y");
  q->Redirect(u"http://x/");
  q->SendResponse();
  EXPECT_EQ(q->GetContentStream(), nullptr);
  EXPECT_TRUE(resp.Cookies.empty());
  EXPECT_TRUE(resp.CustomHeaders().empty());
  EXPECT_EQ(resp.SendCount, 0);
}

// Content given in UTF-8 reaches the response and GetContent as the same
// text given in UTF-16 does; a later SetContent replaces it; an
// asynchronous request keeps none.
TEST_F(ResponseTest, ContentInUtf8IsTheContentOfItsText) {
  // Holds characters of two, three and four bytes, the last a surrogate pair in UTF-16, and then a
  // lone lead byte C3 that is not valid UTF-8. The expected values come from Utf8ToWide, so the
  // test asks for agreement with it and fixes no replacement for the bad byte.
  const std::string utf8 = "<p>caf\xC3\xA9 \xE2\x82\xAC \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC3</p>";
  r->SetContentUtf8(utf8);
  EXPECT_EQ(response.Content, WideToAnsi(Utf8ToWide(utf8)));
  EXPECT_EQ(r->GetContent(), Utf8ToWide(utf8));
  // Read a second time to show that the first call leaves the content in place.
  EXPECT_EQ(r->GetContent(), Utf8ToWide(utf8));
  r->SendResponse();
  EXPECT_EQ(response.SentBody, WideToAnsi(Utf8ToWide(utf8)));
  r->SetContentUtf8("first");
  r->SetContent(u"second");
  EXPECT_EQ(r->GetContent(), u"second");
  EXPECT_EQ(response.Content, "second");

  TMemoryWebResponse resp(&web);
  TComPtr<TXMLRequest> q = NewRequest(&web, &resp);
  q->SetAsync(true);
  q->SetContentUtf8("x");
  EXPECT_EQ(q->GetContent(), u"");
  EXPECT_EQ(resp.Content, "");
}

// Whether the target is on the same drive or another, the upload must be gone from its old place
// afterwards and the target must hold its bytes.
TEST_F(ResponseTest, SaveFileMovesWithinADriveAndCopiesAcross) {
  WideString upload = MakeFile(u"tmp1.upl", "one");
  r->GetFiles()->Add(u"field=" + upload);
  // The test makes neither sub nor deeper beforehand; SaveFile has to create them.
  WideString target = F(u"sub\\deeper\\one.txt");
  r->SaveFile(0, target);
  EXPECT_FALSE(win::FileExists(upload));
  AnsiString text;
  ReadAnsiStringFromFile(text, target);
  EXPECT_EQ(text, "one");

  // The process id keeps runs at the same time out of each other's folder.
  WideString otherDrive = u"D:\\requesttest\\" + IntToStrW(getpid());
  WideString upload2 = MakeFile(u"tmp2.upl", "two");
  r->GetFiles()->Add(u"field2=" + upload2);
  WideString across = PathCombine(otherDrive, u"two.txt");
  WriteAnsiStringToFile("old", across);  // replaced
  r->SaveFile(1, across);
  EXPECT_FALSE(win::FileExists(upload2));
  ReadAnsiStringFromFile(text, across);
  EXPECT_EQ(text, "two");
  win::DeleteTree(otherDrive);
  EXPECT_EQ(r->GetFileCount(), 2);  // the entries stay
}

// Without a recorded error the code is "Server" and the text is the exception's. After RaiseError,
// the code and text it recorded win over the exception passed in. SendErrorResponse only fills in
// the response, and sending is left to the caller.
TEST_F(ResponseTest, ErrorResponse) {
  SendErrorResponse(r.get(), Exception(u"Something failed"));
  EXPECT_EQ(response.ContentType, "text/xml");
  EXPECT_EQ(response.Content, "<Error><Code>Server</Code><Message><![CDATA[Something failed]]></Message></Error>");
  EXPECT_EQ(response.SendCount, 0);
  try {
    // The value after "Password=" is masked by eight asterisks although "secret" has six letters,
    // so the mask does not give away the length.
    r->RaiseError(u"ERR_DB", u"connect Password=secret failed");
  } catch (const Exception&) {}
  SendErrorResponse(r.get(), Exception(u"ignored"));
  EXPECT_EQ(response.Content,
            "<Error><Code>ERR_DB</Code><Message><![CDATA[connect Password=******** failed]]></Message></Error>");
}

}  // namespace
