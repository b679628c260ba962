// The SoapInvoke instruction against a loopback SOAP peer: the message
// element as sent (prefixes, namespaces, parameters or input nodes), the
// answer's rows in the output, values copied out, and failures.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "foundation/XMLCursor.h"
#include "script_engine/XMLInstrSoapInvoke.h"
#include "tests/script_engine/GramTestSupport.h"
#include "tests/script_engine/LoopbackHttpPeer.h"

namespace {

// No white space is put around the body, so an answer holds just the nodes a test gives it.
std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The two rows differ in both fields, so a value found later tells which row it came from.
const std::string kRows =
    "<GetPriceResponse><Row><Price>1.5</Price><Cur>EUR</Cur></Row><Row><Price>2</Price><Cur>USD</Cur></Row>"
    "</GetPriceResponse>";

// Answers are looked up by request path and may be changed between runs; a path without one gets
// 404. Tests that prepare a second gram call UnPrepare first.
class SoapInvokeTest : public GramTest {
 protected:
  SoapInvokeTest()
      : peer([this](const THttpExchange& x) {
          // The handler shares the map with Answer, and the reply is copied out while the lock is
          // held.
          std::lock_guard<std::mutex> lock(m);
          auto it = answers.find(x.Target);
          return it == answers.end() ? TLoopbackHttpPeer::TAnswer{404, ""} : it->second;
        }) {}
  // A later answer for the same path replaces the earlier one. The status is 200 even for a SOAP
  // fault, so the instruction has to recognise a fault from the body.
  void Answer(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> lock(m);
    answers[path] = {200, body};
  }
  // A gram of one SoapInvoke posting to /soap, its inner XML and a step after it.
  void PrepareInvoke(const std::string& attributes, const std::string& inner = "") {
    // Attributes and inner XML are pasted in as they are, so callers escape them themselves. The
    // Child step comes last and shows whether the instruction let its children run.
    Prepare(W("<Gram><SoapInvoke Name=\"S\" Location=\"" + peer.Base() + "/soap\" SoapAction=\"urn:P#Get\" " +
              attributes + ">" + inner + "<TestStep Name=\"Child\"/></SoapInvoke></Gram>"));
  }
  TSoapInvoke& Invoke() { return *static_cast<TSoapInvoke*>(gram->Instructions().Items(0)); }
  bool ChildRan() {
    for (auto& s : Steps())
      if (s == "run:Child") return true;
    return false;
  }
  // Runs the gram catching its trace lines; "" or the failure.
  std::string RunTraced(std::vector<WideString>& lines) {
    // Lives for this call only: lines traced while the gram was prepared are not in the result.
    TTraceCapture capture;
    std::string result = Run();
    lines = capture.Lines;
    return result;
  }
  // The message element as the peer received it.
  std::string SentMessage() {
    std::string body = peer.Last().Body;
    size_t from = body.find("<SOAP-ENV:Body>"), to = body.find("</SOAP-ENV:Body>");
    // 15 is the length of "<SOAP-ENV:Body>", skipped at the front and taken off the length. If
    // either tag is missing the whole body is returned, so that a failed comparison shows what was
    // sent.
    return from == std::string::npos || to == std::string::npos ? body : body.substr(from + 15, to - from - 15);
  }

  std::mutex m;
  std::map<std::string, TLoopbackHttpPeer::TAnswer> answers;
  // Declared last: the handler uses m and answers, which must exist before the peer can take a
  // request and must outlive it.
  TLoopbackHttpPeer peer;
};

// Names without a source or a value, so each parameter is looked up by its own name, first in the
// input and then in the context.
const std::string kItemParams =
    "<InputParams><Param><Name>Item</Name></Param><Param><Name>Qty</Name></Param></InputParams>";

}  // namespace

TEST_F(SoapInvokeTest, PropertiesAsRead) {
  // Given in mixed case and read back in capitals. InputKind is absent, which means PARAMS even
  // with document style.
  PrepareInvoke("WSDLImplementation=\".net\" BindingStyle=\"document\" DynamicBinding=\"True\"");
  EXPECT_EQ(Invoke().WSDLImplementation(), u".NET");
  EXPECT_EQ(Invoke().BindingStyle(), u"DOCUMENT");
  EXPECT_EQ(Invoke().InputKind(), u"PARAMS");
  EXPECT_TRUE(Invoke().DynamicBinding());
  gram->UnPrepare();
  // Only the word TRUE, in whatever case, switches dynamic binding on, so "1" leaves it off. The
  // other properties show their defaults here.
  PrepareInvoke("DynamicBinding=\"1\"");
  EXPECT_EQ(Invoke().WSDLImplementation(), u"STANDARD");
  EXPECT_EQ(Invoke().BindingStyle(), u"RPC");
  EXPECT_FALSE(Invoke().DynamicBinding());
}

TEST_F(SoapInvokeTest, MessageElementAsSent) {
  Answer("/soap", Envelope(kRows));
  input->LoadXML(u"<Input><Item>Pen</Item></Input>");
  // Item is in both places and the input's "Pen" has to win; Qty exists only in the context.
  Context()->SetValue(u"Item", u"from context");
  Context()->SetValue(u"Qty", u"3");
  // A standard message binds its prefix and gives it to the parameters. With .NET the namespace
  // becomes the default one and the parameters lose the prefix, though the message name keeps it.
  // Without a prefix in the name the namespace is not written at all.
  struct {
    std::string attributes, message;
  } cases[] = {
      {"InputMessage=\"m:GetPrice\" InputMessageNameSpace=\"urn:P\"",
       "<m:GetPrice xmlns:m=\"urn:P\"><m:Item>Pen</m:Item><m:Qty>3</m:Qty></m:GetPrice>"},
      {"InputMessage=\"m:GetPrice\" InputMessageNameSpace=\"urn:P\" WSDLImplementation=\".NET\"",
       "<m:GetPrice xmlns=\"urn:P\"><Item>Pen</Item><Qty>3</Qty></m:GetPrice>"},
      {"InputMessage=\"GetPrice\" InputMessageNameSpace=\"urn:P\"",
       "<GetPrice><Item>Pen</Item><Qty>3</Qty></GetPrice>"},
      // A prefix is never bound to an empty namespace.
      {"InputMessage=\"m:GetPrice\"", "<m:GetPrice><m:Item>Pen</m:Item><m:Qty>3</m:Qty></m:GetPrice>"},
      // Document style still takes the parameters unless the input kind is DOCUMENT too.
      {"InputMessage=\"GetPrice\" BindingStyle=\"DOCUMENT\"", "<GetPrice><Item>Pen</Item><Qty>3</Qty></GetPrice>"},
  };
  for (auto& c : cases) {
    gram->UnPrepare();
    PrepareInvoke(c.attributes, kItemParams);
    // Must stop on failure: SentMessage reads the last exchange, which would otherwise be that of
    // the case before.
    ASSERT_EQ(Run(), "") << c.attributes;
    EXPECT_EQ(SentMessage(), c.message) << c.attributes;
  }
  EXPECT_EQ(peer.Exchanges().size(), 5u);  // each run sends one request, built afresh
  EXPECT_NE(peer.Last().Headers.find("SOAPAction: \"urn:P#Get\""), std::string::npos) << peer.Last().Headers;
  // Counted per prepared instruction: this one was prepared for the last case and ran once,
  // although the peer has seen five requests.
  EXPECT_EQ(Invoke().GetProcessStats()->Fetches, 1);
}

TEST_F(SoapInvokeTest, DocumentModeCopiesInputNodes) {
  Answer("/soap", Envelope(kRows));
  input->LoadXML(u"<Input><Order><Line>1</Line><Line>2</Line></Order><Other/></Input>");
  Context()->SetValue(u"What", u"Line");
  // {$What} is filled in from the context, so the path becomes Order/Line below the input element
  // and picks both lines. The parameters are passed too, but document input ignores them.
  PrepareInvoke(
      "InputMessage=\"Submit\" BindingStyle=\"Document\" InputKind=\"document\" InputSelect=\"Order/{$What}\"",
      kItemParams);
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(SentMessage(), "<Submit><Line>1</Line><Line>2</Line></Submit>");

  // Without InputSelect the input's own selection goes.
  gram->UnPrepare();
  PrepareInvoke("InputMessage=\"Submit\" BindingStyle=\"DOCUMENT\" InputKind=\"DOCUMENT\"");
  ASSERT_EQ(Run(), "");
  // The selection is the input element itself, so it is copied with its own tag, not just its
  // children.
  EXPECT_EQ(SentMessage(), "<Submit><Input><Order><Line>1</Line><Line>2</Line></Order><Other/></Input></Submit>");
}

TEST_F(SoapInvokeTest, RowsAppendedAndValuesCopiedOut) {
  Answer("/soap", Envelope(kRows));
  request->SetProfileDoc(TComPtr<IXMLCursor>(new TXMLCursor()).get());
  request->GetProfileDoc()->LoadXML(u"<Profile/>");
  // Leaves the SESSION destination without a document to write to; the run is expected to go on
  // regardless.
  request->SetSessionDoc(nullptr);
  input->LoadXML(u"<Input/>");
  Context()->SetValue(u"Kind", u"Price");
  // OutputSelect starts at the first row, so "../Row" climbs to the response element and takes
  // both rows. The SourceField paths start at the response element instead: Row/Price finds the
  // first row's 1.5, and Row[2]/Cur the second row's USD. Without a Destination the value goes to
  // the context, and the destination's case does not matter.
  PrepareInvoke("InputMessage=\"GetPrice\" OutputSelect=\"../Row\"",
                "<OutputParams>"
                "<Param><Name>Price</Name><SourceField>Row/Price</SourceField></Param>"
                "<Param><Name>Cur</Name><SourceField>Row[2]/Cur</SourceField><Destination>input</Destination></Param>"
                "<Param><Name>Theme</Name><SourceField>Row/Cur</SourceField><Destination>PROFILE</Destination></Param>"
                "<Param><Name>Cart</Name><SourceField>Row/Cur</SourceField><Destination>SESSION</Destination></Param>"
                "<Param><Name>Missing</Name><Destination>CONTEXT</Destination></Param>"
                "</OutputParams>");
  // An old value that has to be overwritten: a parameter without a SourceField stores a blank
  // instead of leaving the context alone.
  Context()->SetValue(u"Missing", u"old");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(output->Select(u"Row")->GetCount(), 2);
  EXPECT_EQ(Context()->GetValue(u"Price"), u"1.5");
  EXPECT_EQ(input->GetValue(u"Cur"), u"USD");
  EXPECT_EQ(request->GetProfileDoc()->GetValue(u"Theme"), u"EUR");
  EXPECT_EQ(Context()->GetValue(u"Cart"), u"");  // no session document: nothing stored
  EXPECT_EQ(Context()->GetValue(u"Missing"), u"");
  EXPECT_TRUE(ChildRan());
}

TEST_F(SoapInvokeTest, OutputSelectPicksAmongTheRows) {
  Answer("/soap", Envelope(kRows));
  // OutputSelect is only a reference to this value, so the path used is "Cur".
  Context()->SetValue(u"Field", u"Cur");
  PrepareInvoke("InputMessage=\"GetPrice\" OutputSelect=\"{$Field}\"");
  ASSERT_EQ(Run(), "");
  // Relative to the first row.
  TComPtr<IXMLCursor> cur = output->Select(u"Cur");
  ASSERT_EQ(cur->GetCount(), 1);
  EXPECT_EQ(cur->GetValue(u"."), u"EUR");
  // Only the selected node is copied, without the row around it.
  EXPECT_EQ(output->Select(u"Row")->GetCount(), 0);
}

TEST_F(SoapInvokeTest, FailuresStopTheChildren) {
  // The faultstring becomes the error of the run.
  Answer("/soap", Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
                           "<faultstring>Unknown item</faultstring></SOAP-ENV:Fault>"));
  PrepareInvoke("InputMessage=\"GetPrice\"");
  EXPECT_EQ(Run(), "Unknown item");
  EXPECT_FALSE(ChildRan());
  // The fault is not copied, so the output stays as empty as it was before the run.
  EXPECT_EQ(TrimW(output->GetXML()), u"<Output/>");

  gram->UnPrepare();
  // No InputMessage: preparing succeeds and the blank name is reported by the run.
  PrepareInvoke("");
  EXPECT_EQ(Run(), "Message cannot be blank");  // the interface call drops the final period
  EXPECT_FALSE(ChildRan());

  gram->UnPrepare();
  // Nothing listens on this port, so the connection itself fails, unlike the fault above, which
  // came as a proper answer.
  Prepare(W("<Gram><SoapInvoke Name=\"S\" Location=\"http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) +
            "/soap\" InputMessage=\"GetPrice\"/></Gram>"));
  std::string failure = Run();
  // Only the start is compared, because the port differs from run to run.
  EXPECT_EQ(failure.rfind("TSoapOperation.Execute - Cannot invoke http action (URL=http://127.0.0.1:", 0), 0u)
      << failure;
}

TEST_F(SoapInvokeTest, WSDLReadOnlyWithDynamicBinding) {
  Answer("/soap", Envelope(kRows));
  Answer("/wsdl",
         "<definitions><message name=\"GetPrice\"><part name=\"Item\" type=\"xsd:string\"/></message>"
         "</definitions>");
  std::string wsdl = "WSDL=\"" + peer.Base() + "/wsdl\" InputMessage=\"GetPrice\"";
  PrepareInvoke(wsdl);
  ASSERT_EQ(Run(), "");
  // The single exchange is the call itself. Naming a WSDL does not fetch it as long as
  // DynamicBinding is off.
  EXPECT_EQ(peer.Exchanges().size(), 1u);
  EXPECT_EQ(Invoke().Operation().WSDLParts().Count(), 0);

  gram->UnPrepare();
  PrepareInvoke(wsdl + " DynamicBinding=\"TRUE\"");
  ASSERT_EQ(Run(), "");
  // One exchange from the first gram and two from this one. Index 1 is the WSDL, so it is read
  // before the message is posted.
  ASSERT_EQ(peer.Exchanges().size(), 3u);
  EXPECT_EQ(peer.Exchanges()[1].Target, "/wsdl");
  EXPECT_EQ(Invoke().Operation().WSDLParts().Get(0), u"Item=xsd:string");
  // Every run reads the WSDL again and rebuilds the parts: the list never grows.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Run(), "");
  // Three more runs of two requests each: 3 + 3 * 2 = 9.
  EXPECT_EQ(peer.Exchanges().size(), 9u);
  EXPECT_EQ(Invoke().Operation().WSDLParts().GetText(), u"Item=xsd:string\r\n");
}

TEST_F(SoapInvokeTest, TracedEnvelopesMaskTheirPasswords) {
  Answer("/soap", Envelope("<LoginResponse><Row><Password>answer-pw-5</Password></Row></LoginResponse>"));
  input->LoadXML(u"<Input><Password>request-pw-7</Password><User>ann</User></Input>");
  PrepareInvoke("InputMessage=\"Login\" InputMessageNameSpace=\"urn:L\"",
                "<InputParams><Param><Name>User</Name></Param><Param><Name>Password</Name></Param></InputParams>");
  std::vector<WideString> lines;
  ASSERT_EQ(RunTraced(lines), "");
  // The masking touches the trace only; the service still has to receive the real password.
  EXPECT_NE(SentMessage().find("<Password>request-pw-7</Password>"), std::string::npos) << SentMessage();
  bool request = false, response = false;
  for (const WideString& line : lines) {
    // Checked on every captured line, not just the two envelope lines, so a password traced
    // elsewhere also fails the test.
    EXPECT_EQ(line.find(u"request-pw-7"), WideString::npos) << U8(line);
    EXPECT_EQ(line.find(u"answer-pw-5"), WideString::npos) << U8(line);
    // Both texts must be on the same line: the request is traced with its other values readable,
    // which shows that masking removes the password and not the whole envelope.
    request |= line.find(u"InternalExecute - SoapRequest: ") != WideString::npos &&
               line.find(u"<User>ann</User>") != WideString::npos;
    response |= line.find(u"InternalExecute - SoapResponse: ") != WideString::npos;
  }
  EXPECT_TRUE(request);
  EXPECT_TRUE(response);
}

TEST_F(SoapInvokeTest, DebugTraceLines) {
  Answer("/soap", Envelope(kRows));
  PrepareInvoke("InputMessage=\"GetPrice\"");
  std::vector<WideString> lines;
  ASSERT_EQ(RunTraced(lines), "");
  const char16_t* expected[] = {u"Begin ProcessHTTPRequest",         u"Before prepare ProcessHTTPRequest",
                                u"After prepare ProcessHTTPRequest", u"Before open ProcessHTTPRequest",
                                u"After open ProcessHTTPRequest",    u"End ProcessHTTPRequest"};
  // Index of the next line to find. It moves on only when that line turns up, so the six must
  // appear in this order, while other lines may stand between them.
  size_t at = 0;
  for (const WideString& line : lines)
    if (at < std::size(expected) && line.find(expected[at]) != WideString::npos) {
      EXPECT_NE(line.find(u"SoapInvoke"), WideString::npos) << U8(line);
      ++at;
    }
  // A missing or misplaced line leaves the index at its position, so a failure here tells which
  // one was not found.
  EXPECT_EQ(at, std::size(expected));
}

TEST_F(SoapInvokeTest, PreparationFailureIsLogged) {
  std::string failure;
  try {
    // The unbalanced expression makes preparing itself throw, so the run is not reached and the
    // exception has to be caught here.
    PrepareInvoke("InputMessage=\"GetPrice\" Skip=\"((\"");
  } catch (const Exception& e) {
    failure = U8(e.Message());
  }
  // Still blank if nothing was thrown, which makes this the check that preparing failed at all.
  EXPECT_NE(failure, "");
  std::vector<std::string> log = LogLines();
  // Compares whole entries, so the logged line must be exactly this text with nothing after the
  // name.
  EXPECT_NE(std::find(log.begin(), log.end(), "TSoapInvoke.PrepareFromDOMElement - Name=S"), log.end());
}
