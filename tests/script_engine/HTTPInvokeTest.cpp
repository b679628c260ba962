// The HTTPInvoke instruction against a loopback peer: GET and POST built
// from parameters, answers into the context and the output, and the
// background form with its failure log.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/Trace.h"
#include "platform/win/Paths.h"
#include "script_engine/HTTPInvoke.h"
#include "tests/common/Files.h"
#include "tests/common/Wait.h"
#include "tests/script_engine/GramTestSupport.h"
#include "tests/script_engine/LoopbackHttpPeer.h"

using testsupport::WaitUntil;

namespace {

class TRootApplication : public TTestApplication {
 public:
  WideString GetRootDir() override { return Root; }
  WideString Root;
};

class HTTPInvokeTest : public GramTest {
 protected:
  // The wait comes before the lock, so a test can still call Answer while the peer is held. When
  // the bound of ten seconds runs out, the peer answers all the same.
  HTTPInvokeTest()
      : peer([this](const THttpExchange&) {
          // A held peer answers once released (or after a bound).
          WaitUntil([&] { return !hold; }, std::chrono::milliseconds(10000));
          std::lock_guard<std::mutex> lock(m);
          return TLoopbackHttpPeer::TAnswer{200, answer};
        }) {}
  void SetUp() override {
    GramTest::SetUp();
    // The process id keeps the log folders of parallel runs apart. The application set by the base
    // fixture is replaced, so it has to be done after its SetUp.
    rootApp.Root = W("C:\\HTTPInvokeRoot" + std::to_string(getpid()));
    SetXMLGramApplication(&rootApp);
  }
  void TearDown() override {
    // MapPath turns the Windows name into the real folder, which holds whatever logs the test
    // wrote.
    std::filesystem::remove_all(win::MapPath(rootApp.Root));
    GramTest::TearDown();
  }
  void Answer(const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    answer = text;
  }
  // A gram of one HTTPInvoke (attributes as given, parameters a, b, c) and a step after it.
  void PrepareInvoke(const std::string& attributes, const std::string& url = "") {
    // The attributes and the URL go into the XML text as they are, so a caller has to pass them
    // already escaped. A blank url means the peer's own address with the path /x.
    Prepare(W("<Gram><HTTPInvoke Name=\"H\" URL=\"" + (url.empty() ? peer.Base() + "/x" : url) + "\" " + attributes +
              "><Params><Param><Name>a</Name></Param><Param><Name>b</Name></Param><Param><Name>c</Name></Param>"
              "</Params><TestStep Name=\"Child\"/></HTTPInvoke></Gram>"));
  }
  // Looked up for each use, so no test holds a reference across UnPrepare. The instruction is the
  // only one at the top level, hence item 0.
  THTTPInvoke& Invoke() { return *static_cast<THTTPInvoke*>(gram->Instructions().Items(0)); }
  // Reads the event list, which grows over several runs of one test; a test that runs twice has to
  // clear it before it asks again.
  bool ChildRan() {
    for (auto& s : Steps())
      if (s == "run:Child") return true;
    return false;
  }
  std::vector<std::filesystem::path> LogFiles() {
    return testsupport::FilesUnder(win::MapPath(rootApp.Root + u"\\Log"));
  }

  TRootApplication rootApp;
  std::mutex m;
  std::string answer;
  std::atomic<bool> hold{false};
  // Declared last, so it is built after the mutex, the answer and the flag its callback reads, and
  // is destroyed before them.
  TLoopbackHttpPeer peer;
};

using testsupport::ReadFile;

}  // namespace

// A blank becomes "+", and other escapes are two lower-case hex digits for one byte of the
// Windows-1252 code page, not of UTF-8: the euro sign gives %80 and not three bytes.
TEST(HTTPInvokeText, URLEncodeParam) {
  struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"a b", u"a+b"},
      {u"!$'()*-.@_AZaz09", u"!$'()*-.@_AZaz09"},
      {u"&=/?", u"%26%3d%2f%3f"},
      {u"\u00e9\u20ac\n", u"%e9%80%0a"},
  };
  for (auto& c : cases) EXPECT_EQ(URLEncodeParam(c.in), c.out) << U8(c.in);
}

TEST(HTTPInvokeText, AddressesAsDiagnosticsShowThem) {
  struct {
    const char16_t* url;
    const char16_t* shown;
  } cases[] = {
      {u"http://h/x?Password=1&a=2", u"http://h/x"},
      {u"https://bob:pw@h:8080/x/y?q#f", u"https://h:8080/x/y"},
      {u"http://bob@h", u"http://h"},
      {u"http://h?x=1", u"http://h"},
      {u"http://h/a@b", u"http://h/a@b"},  // an "@" in the path is no user information
      {u"/x?y=1", u"/x"},
  };
  for (auto& c : cases) EXPECT_EQ(DisplayUrl(c.url), c.shown) << U8(c.url);
  const WideString url = u"http://bob:pw-1@h:81/x?token=t-2&Password=p-3";
  // The same address appears here in four forms: with a masked password, as path and query alone,
  // as user information before the host, and whole. The user information and the query have to go
  // from each, while the words around them stay.
  WideString text = WithoutUrlSecrets(
      u"Cannot invoke http action (URL=http://bob:********@h:81/x?token=t-2&Password=p-3) "
      u"Error reading URL /x?token=t-2&Password=p-3 for bob:pw-1@h:81; was " +
          url,
      url);
  EXPECT_EQ(text, u"Cannot invoke http action (URL=http://h:81/x) Error reading URL /x for h:81; was http://h:81/x");
}

TEST(HTTPInvokeText, StripResponsePrefixes) {
  // The default declaration goes with the blank before it; tags lose declared
  // prefixes (in any case) but SOAP-ENV; attributes and declarations stay.
  EXPECT_EQ(StripResponsePrefixes(u"<r xmlns=\"urn:d\" xmlns:m=\"urn:m\" xmlns:SOAP-ENV=\"e\"><m:i m:id=\"1\">A</M:i>"
                                  u"<SOAP-ENV:Body/></r>"),
            u"<r xmlns:m=\"urn:m\" xmlns:SOAP-ENV=\"e\"><i m:id=\"1\">A</i><SOAP-ENV:Body/></r>");
  // Text that declares no namespace comes back unchanged.
  EXPECT_EQ(StripResponsePrefixes(u"<r/>"), u"<r/>");
}

TEST_F(HTTPInvokeTest, PropertiesAsRead) {
  // Values that cannot be read fall back to the defaults: "1" does not turn Async on, "soon"
  // leaves the delay at 1000, and "0" does not turn AppendResponse off.
  struct {
    std::string attributes;
    bool async;
    int delay;
    bool append;
  } cases[] = {
      {"Method=\"get\"", false, 1000, true},
      {"Async=\"true\" Delay=\"250\" AppendResponse=\"false\"", true, 250, false},
      {"Async=\"1\" Delay=\"soon\" AppendResponse=\"0\"", false, 1000, true},
  };
  for (auto& c : cases) {
    // On the first pass nothing is prepared yet, so UnPrepare has to accept such a gram too.
    gram->UnPrepare();
    PrepareInvoke(c.attributes);
    EXPECT_EQ(Invoke().Async(), c.async) << c.attributes;
    EXPECT_EQ(Invoke().Delay(), c.delay) << c.attributes;
    EXPECT_EQ(Invoke().AppendResponse(), c.append) << c.attributes;
  }
  // The last case above gave no Method, and it stays blank instead of becoming GET.
  EXPECT_EQ(Invoke().Method(), u"");
  gram->UnPrepare();
  PrepareInvoke("Method=\"post\"");
  EXPECT_EQ(Invoke().Method(), u"POST");
}

TEST_F(HTTPInvokeTest, GetSendsTheParametersInTheQuery) {
  Answer("plain answer");
  Context()->SetValue(u"a", u"1");
  Context()->SetValue(u"b", u"x y");
  // The answer is no XML, so appending is turned off; otherwise the run would fail on parsing it.
  // The lower-case "context" has to work as well.
  PrepareInvoke("Method=\"GET\" OutputDestination=\"context\" OutputFieldName=\"Answer\" AppendResponse=\"FALSE\"");
  ASSERT_EQ(Run(), "");
  THttpExchange x = peer.Last();
  EXPECT_EQ(x.Method, "GET");
  // The parameter c has no value anywhere, yet a GET still sends its name with nothing behind it.
  EXPECT_EQ(x.Target, "/x?a=1&b=x+y&c=");
  EXPECT_EQ(Context()->GetValue(u"Answer"), u"plain answer");
  EXPECT_TRUE(ChildRan());
  EXPECT_EQ(Invoke().GetProcessStats()->Fetches, 1);
}

TEST_F(HTTPInvokeTest, AGetValueCannotAddParameters) {
  // Unescaped, this value would end at "&", add a second c and cut the rest off as a fragment.
  // Escaped, it stays one value, and c keeps "real".
  Context()->SetValue(u"a", u"1&c=forged#frag");
  Context()->SetValue(u"b", u"x=y?\u00e9");
  Context()->SetValue(u"c", u"real");
  PrepareInvoke("Method=\"GET\" AppendResponse=\"FALSE\"");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(peer.Last().Target, "/x?a=1%26c%3dforged%23frag&b=x%3dy%3f%e9&c=real");
}

TEST_F(HTTPInvokeTest, PostSendsEncodedFieldsAndLeavesEmptyOnesOut) {
  Answer("");
  // Both the input and the context have a value for a; the body below shows that the input wins.
  input->LoadXML(u"<Input><a>from input</a></Input>");
  Context()->SetValue(u"a", u"from context");
  Context()->SetValue(u"b", u"x y&z");
  PrepareInvoke("Method=\"POST\"");
  ASSERT_EQ(Run(), "");
  THttpExchange x = peer.Last();
  EXPECT_EQ(x.Method, "POST");
  // Unlike in a GET, the empty c is missing altogether.
  EXPECT_EQ(x.Body, "a=from+input&b=x+y%26z");
  EXPECT_EQ(TrimW(output->GetXML()), u"<Output/>");  // an empty answer appends nothing
  EXPECT_TRUE(ChildRan());
}

TEST_F(HTTPInvokeTest, AnswerAppendedToTheOutput) {
  // The blanks around the document must not disturb the parser. The default namespace and the
  // prefix m are taken off before the selection, which is why the plain name "item" finds both
  // elements.
  Answer("  <r xmlns=\"urn:d\" xmlns:m=\"urn:m\"><m:item m:id=\"1\">A</m:item><m:item>B</m:item><n/></r>\r\n");
  Context()->SetValue(u"What", u"item");
  // Select is expanded from the context first, so the path is "item" and the element n is not
  // appended.
  PrepareInvoke("Method=\"GET\" Select=\"{$What}\"");
  ASSERT_EQ(Run(), "");
  TComPtr<IXMLCursor> items = output->Select(u"item");
  ASSERT_EQ(items->GetCount(), 2);
  EXPECT_EQ(items->GetValue(u"."), u"A");
  EXPECT_EQ(output->Select(u"n")->GetCount(), 0);
  EXPECT_TRUE(ChildRan());
}

TEST_F(HTTPInvokeTest, ClientValueInSelectMustBeAPlainToken) {
  Answer("<r><item/></r>");
  TComPtr<IXMLContextMarks> marks = TComPtr<IXMLContext>(Context()).As<IXMLContextMarks>();
  ASSERT_TRUE(marks);
  // A value marked as the client's is checked when it is put into an XPath expression; this one
  // would change the expression's structure, so the run fails.
  marks->SetClientValue(u"What", u"item | /*");
  PrepareInvoke("Method=\"GET\" Select=\"{$What}\"");
  EXPECT_NE(Run().find("comes from the client"), std::string::npos);
}

TEST_F(HTTPInvokeTest, NothingSentForOtherMethodsOrAnEmptyURL) {
  // The old value shows that the field is overwritten with an empty answer even when nothing is
  // sent.
  Context()->SetValue(u"Answer", u"old");
  PrepareInvoke("Method=\"PUT\" OutputDestination=\"CONTEXT\" OutputFieldName=\"Answer\"");
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(peer.Exchanges().empty());
  EXPECT_EQ(Context()->GetValue(u"Answer"), u"");
  EXPECT_TRUE(ChildRan());

  gram->UnPrepare();
  // The first run left its "run:Child" in the list, which would make the second check pass by
  // itself.
  Events().clear();
  // The name is unknown to the context, so the URL expands to an empty text.
  PrepareInvoke("Method=\"GET\"", "{$NoSuchValue}");
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(peer.Exchanges().empty());
  EXPECT_TRUE(ChildRan());
}

TEST_F(HTTPInvokeTest, FailuresStopTheChildren) {
  // The answer arrives but cannot be parsed, and the error is raised before the children run.
  Answer("not xml <");
  PrepareInvoke("Method=\"GET\"");
  EXPECT_NE(Run(), "");
  EXPECT_FALSE(ChildRan());

  // An empty Select goes to the XML layer as it is.
  gram->UnPrepare();
  Answer("<r/>");
  PrepareInvoke("Method=\"GET\"");
  EXPECT_NE(Run().find("Invalid XPath expression"), std::string::npos);

  // With AppendResponse off the answer is not parsed.
  Answer("not xml <");
  gram->UnPrepare();
  PrepareInvoke("Method=\"GET\" AppendResponse=\"False\"");
  EXPECT_EQ(Run(), "");

  gram->UnPrepare();
  // The run before succeeded and recorded the child, so the list has to be empty for the next
  // check to mean anything.
  Events().clear();
  // No one listens on this port, so the connection itself fails.
  PrepareInvoke("Method=\"GET\"", "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x");
  EXPECT_NE(Run(), "");
  EXPECT_FALSE(ChildRan());

  gram->UnPrepare();
  // The scheme is refused with a message of its own.
  PrepareInvoke("Method=\"GET\"", "ftp://127.0.0.1/etc/passwd");
  std::string refused = Run();
  EXPECT_NE(refused.find("only http and https"), std::string::npos) << refused;
}

TEST_F(HTTPInvokeTest, DebugTraceLines) {
  std::vector<std::string> lines;
  std::mutex linesLock;
  TLogSettings settings;
  settings.DefaultOn = true;
  // The trace is set up by hand here because this test wants buffered settings with a buffer of
  // its own, which TTraceCapture does not offer.
  settings.Buffered = true;
  TFileWriteBuffer buffer;
  settings.OnLog = [&](const WideString& line) {
    // Guards the list in case lines come from more than one thread.
    std::lock_guard<std::mutex> lock(linesLock);
    lines.push_back(U8(line));
  };
  TLogSettings* savedSettings = LogSettings;
  TFileWriteBuffer* savedBuffer = FileWriteBuffer;
  bool savedActive = LogActive, savedDebug = LogLevelDebug;
  LogSettings = &settings;
  FileWriteBuffer = &buffer;
  LogActive = LogLevelDebug = true;

  Answer("<r/>");
  Context()->SetValue(u"a", WideString(200, u'v'));
  PrepareInvoke("Method=\"POST\" Select=\"*\"");
  std::string result = Run();

  // The settings and the buffer are locals of this test, so the globals are put back before the
  // first ASSERT, which would leave the function and let them point at dead objects.
  LogActive = savedActive;
  LogLevelDebug = savedDebug;
  LogSettings = savedSettings;
  FileWriteBuffer = savedBuffer;
  ASSERT_EQ(result, "");
  // Of the 200 letters the trace shows 126: with "a=" before them that is 128 characters, and dots
  // mark the cut.
  std::string before =
      "Before HTTPInvoke - Name=H URL=" + peer.Base() + "/x Params: a=" + std::string(126, 'v') + "...";
  std::string after = "After HTTPInvoke - Name=H URL=" + peer.Base() + "/x Response=<r/>";
  bool sawBefore = false, sawAfter = false, sawClient = false;
  for (auto& l : lines) {
    sawBefore |= l.find("HTTPInvoke") != std::string::npos && l.find(before) != std::string::npos;
    sawAfter |= l.find(after) != std::string::npos;
    // The blanks on both sides make this match the name as a word of its own, apart from the
    // instruction's lines.
    sawClient |= l.find(" TXMLHTTP ") != std::string::npos;
  }
  EXPECT_TRUE(sawBefore);
  EXPECT_TRUE(sawAfter);
  EXPECT_TRUE(sawClient);
}

TEST_F(HTTPInvokeTest, AsyncRunsInTheBackground) {
  Answer("<r><item/></r>");
  Context()->SetValue(u"a", u"1");
  PrepareInvoke("Method=\"GET\" Async=\"TRUE\" Delay=\"0\" OutputDestination=\"CONTEXT\" OutputFieldName=\"Answer\"");
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(ChildRan());
  // The result of the wait is not looked at; if the time runs out, the size check below reports
  // it.
  WaitUntil([&] { return !peer.Exchanges().empty(); }, std::chrono::milliseconds(5000));
  ASSERT_EQ(peer.Exchanges().size(), 1u);
  EXPECT_EQ(peer.Last().Target, "/x?a=1&b=&c=");
  // The background form has no place to put its answer: the output options are set, yet neither
  // the context nor the output receives anything.
  EXPECT_EQ(Context()->GetValue(u"Answer"), u"");
  EXPECT_EQ(output->Select(u"item")->GetCount(), 0);
}

TEST_F(HTTPInvokeTest, AsyncPostSendsItsForm) {
  Context()->SetValue(u"b", u"x y");
  PrepareInvoke("Method=\"POST\" Async=\"TRUE\" Delay=\"0\"");
  ASSERT_EQ(Run(), "");
  WaitUntil([&] { return !peer.Exchanges().empty(); }, std::chrono::milliseconds(5000));
  ASSERT_EQ(peer.Exchanges().size(), 1u);
  // The empty a and c are left out, as in the foreground form.
  EXPECT_EQ(peer.Last().Body, "b=x+y");
}

TEST_F(HTTPInvokeTest, AsyncFailureWritesOneLogFile) {
  std::string address = "127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x";
  Context()->SetValue(u"a", u"query-pw-2");
  PrepareInvoke("Method=\"GET\" Async=\"TRUE\" Delay=\"10\" HTTPUserName=\"bob\" HTTPPassword=\"secret\"",
                "http://carl:url-pw-1@" + address);
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(ChildRan());
  // The file may be seen before its text is complete, so the text is read further down only once
  // the closing tag is there.
  WaitUntil([&] { return !LogFiles().empty(); }, std::chrono::milliseconds(10000));
  std::vector<std::filesystem::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  // Log\yyyymmdd\yyyymmdd.hhnnss.zzz<n>.log
  std::string day = files[0].parent_path().filename().string();
  EXPECT_EQ(day.size(), 8u);
  // The file name has to begin with the same day as its folder.
  EXPECT_EQ(files[0].filename().string().rfind(day + ".", 0), 0u);
  EXPECT_EQ(files[0].extension(), ".log");
  std::string text = testsupport::ReadFileOnceWritten(files[0], "</Log>");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>", 0), 0u) << text;
  EXPECT_NE(text.find("<Log><LogItem>"), std::string::npos) << text;
  // The address without its user information and query.
  EXPECT_NE(text.find("\r\nTHTTPInvokeThread.Execute - http://" + address + " BOB</LogItem></Log>"), std::string::npos)
      << text;
  // The user name is logged as BOB, so the password is looked for in upper case too.
  for (const char* secret : {"SECRET", "url-pw-1", "carl", "query-pw-2"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
}

TEST_F(HTTPInvokeTest, TheThreadListShowsTheAddressWithoutSecrets) {
  // Has to be in place before Run starts the thread, or the thread would be listed in the registry
  // that was there before.
  TThreadRegistryScope threads;
  // Keeps the request open, so the thread is still listed when Infos is read.
  hold = true;
  Context()->SetValue(u"a", u"query-pw-2");
  std::string address = peer.Base().substr(7) + "/x";
  PrepareInvoke("Method=\"GET\" Async=\"TRUE\" Delay=\"0\"", "http://carl:url-pw-1@" + address);
  ASSERT_EQ(Run(), "");
  std::vector<WideString> infos = threads.Infos(u"THTTPInvokeThread");
  // Released before the wait; otherwise the thread would end only when the peer's own bound ran
  // out.
  hold = false;
  ASSERT_TRUE(threads.WaitUntilEmpty());
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0], W("Method[GET] URL[http://" + address + "]"));
  ASSERT_EQ(peer.Exchanges().size(), 1u);
  // The query is hidden in the thread list only; the peer still gets it whole.
  EXPECT_EQ(peer.Last().Target, "/x?a=query-pw-2&b=&c=");  // sent as it must be
}

TEST_F(HTTPInvokeTest, TraceLinesAndFailuresShowTheAddressWithoutSecrets) {
  Answer("<r/>");
  Context()->SetValue(u"a", u"query-pw-4");
  std::string address = peer.Base().substr(7) + "/x";
  PrepareInvoke("Method=\"GET\" Select=\"*\"", "http://dana:trace-pw-3@" + address);
  std::string result;
  std::vector<std::string> lines;
  {
    // The block ends the capture before the checks, so the lines are copied out while it lives.
    TTraceCapture trace;
    result = Run();
    for (const WideString& l : trace.Lines) lines.push_back(U8(l));
  }
  ASSERT_EQ(result, "");
  // Shows that the value really was sent, so its absence from the trace is not simply a missing
  // parameter.
  ASSERT_EQ(peer.Last().Target, "/x?a=query-pw-4&b=&c=");
  bool sawBefore = false, sawAfter = false;
  for (const std::string& l : lines) {
    sawBefore |= l.find("Before HTTPInvoke - Name=H URL=http://" + address + " Params:") != std::string::npos;
    sawAfter |= l.find("After HTTPInvoke - Name=H URL=http://" + address + " Response=<r/>") != std::string::npos;
    for (const char* secret : {"trace-pw-3", "dana", "query-pw-4"})
      EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in " << l;
  }
  EXPECT_TRUE(sawBefore);
  EXPECT_TRUE(sawAfter);

  // A failed request's message leaves them out too.
  gram->UnPrepare();
  std::string closed = "127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x";
  PrepareInvoke("Method=\"GET\"", "http://dana:trace-pw-3@" + closed);
  {
    TTraceCapture trace;
    result = Run();
    lines.clear();
    for (const WideString& l : trace.Lines) lines.push_back(U8(l));
  }
  EXPECT_NE(result, "");
  // The message and the request's error log are searched together with the trace lines, since a
  // failed request can show its address in all three.
  lines.push_back(result);
  for (const std::string& line : LogLines()) lines.push_back(line);
  for (const std::string& l : lines)
    for (const char* secret : {"trace-pw-3", "dana", "query-pw-4"})
      EXPECT_EQ(l.find(secret), std::string::npos) << secret << " in " << l;
}

TEST_F(HTTPInvokeTest, LogTextIsEscaped) {
  // Called directly, without a gram; the file still lands under the Log folder of the
  // application's root, where LogFiles looks.
  WriteHTTPInvokeLog(u"a <b> & c");
  std::vector<std::filesystem::path> files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find("<LogItem>a &lt;b&gt; &amp; c</LogItem>"), std::string::npos);
}
