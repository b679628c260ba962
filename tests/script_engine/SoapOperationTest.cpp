// SOAP, library and COM operations: envelopes as sent, answers read as rows,
// SOAP faults, WSDL parts, and the three transports.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "net/XMLHTTP.h"
#include "platform/com/ComRegistry.h"
#include "script_engine/SoapOperation.h"
#include "tests/script_engine/LoopbackHttpPeer.h"
#include "tests/script_engine/SoapTestLibrary.h"

namespace {

// Exercises operations that build a request from a message name and parameters, pass it to an HTTP
// server, a library function or a COM component, and offer the answer as rows. The HTTP tests
// share a fixture whose peer looks answers up by path, so a test stores an answer first, executes
// afterwards, and may swap the answer between calls. Failures are compared as text, with an empty
// string standing for a call that did not throw. Some calls go to the class and some through
// ISoapOperation, because the same failure can surface with different text there.
const std::string kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";

// Header text lands before the Body, so a caller must pass the complete Header element. The
// leading declaration and line break also give the tests something to see removed from the
// response.
std::string Envelope(const std::string& body, const std::string& header = "") {
  return "<?xml version=\"1.0\"?>\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + kEnvNs + "\">" + header +
         "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Returns the message as UTF-8 so it compares with plain literals. Exceptions of other types pass
// through and fail the test.
template <typename Fn>
std::string Raised(Fn fn) {
  try {
    fn();
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "";
}

// A peer that answers each path with the text the test put there.
class SoapPeer : public ::testing::Test {
 protected:
  // The lambda runs on the peer's thread, hence the lock around the map that the test thread
  // fills. The target must match a stored path exactly; anything else gets a 404 with an empty
  // body.
  SoapPeer()
      : peer([this](const THttpExchange& x) {
          std::lock_guard<std::mutex> lock(m);
          auto it = answers.find(x.Target);
          return it == answers.end() ? TLoopbackHttpPeer::TAnswer{404, ""} : it->second;
        }) {}
  // A second call for the same path replaces the first, which is how tests change the answer
  // between two executions.
  void Answer(const std::string& path, const std::string& body, int status = 200) {
    std::lock_guard<std::mutex> lock(m);
    answers[path] = {status, body};
  }
  // Hands the operation back unprepared, so a test can still set a WSDL or check the refusals that
  // come before Prepare.
  TComPtr<TSoapOperation> Operation(const std::string& path, const WideString& message = u"GetPrice") {
    TComPtr<TSoapOperation> op(new TSoapOperation());
    op->SetMessage(message);
    op->SetURL(W(peer.Base() + path));
    op->SetSOAPAction(u"urn:Prices#GetPrice");
    return op;
  }
  std::mutex m;
  std::map<std::string, TLoopbackHttpPeer::TAnswer> answers;
  // Declared last so that it is destroyed first: its destructor joins the thread whose handler
  // uses m and answers.
  TLoopbackHttpPeer peer;
};

// Two rows with two fields each, then a row with none, which the field index checks need.
const std::string kRows =
    "<GetPriceResponse><Row><Price>1.5</Price><Cur>EUR</Cur></Row><Row><Price>2</Price><Cur>USD</Cur></Row>"
    "<Row/></GetPriceResponse>";

}  // namespace

TEST(SoapText, Steps) {
  // The tab goes as well as the CR and LF, and no space takes their place.
  EXPECT_EQ(RemoveLineBreaks(u"a\tb\r\nc"), u"abc");
  struct {
    const char16_t *in, *out;
  } declarations[] = {
      {u"<?xml version=\"1.0\"?><a/>", u"<a/>"},
      {u"<a/>", u"<a/>"},
      {u"<?xml version=\"1.0\"?><?pi x?><a/>", u"<?pi x?><a/>"},
  };
  // Just the declaration is cut; another processing instruction such as "<?pi x?>" stays.
  for (auto& c : declarations) EXPECT_EQ(RemoveXMLDeclaration(c.in), c.out) << U8(c.in);
  // Every prefix but SOAP-ENV goes, wherever "prefix:" stands, in any case.
  EXPECT_EQ(RemoveNamespacePrefixes(u"<soap:Envelope xmlns:soap=\"u\" xmlns:SOAP-ENV=\"e\"><SOAP:Body>"
                                    u"<m:R xmlns:m=\"v\" m:a=\"m:x\"/><SOAP-ENV:Fault/></soap:Body></soap:Envelope>"),
            u"<Envelope xmlns:soap=\"u\" xmlns:SOAP-ENV=\"e\"><Body>"
            u"<R xmlns:m=\"v\" a=\"x\"/><SOAP-ENV:Fault/></Body></Envelope>");
}

TEST_F(SoapPeer, RequestAsSentAndRowsOfTheAnswer) {
  Answer("/soap", Envelope(kRows));
  TComPtr<TSoapOperation> op = Operation("/soap");
  TComPtr<ISoapOperation> intf(op.get());
  intf->Prepare();
  intf->SetParamAsString(u"Item", u"ab\r\n\tcd");
  // A leading @ turns the parameter into an attribute of the message element: id="7" on GetPrice
  // instead of a child element.
  intf->SetParamAsString(u"@id", u"7");
  intf->SetValues(u"Qty", u"1");
  intf->SetParamAsString(u"Item", u"a b\tc");  // replaces, keeps its place
  intf->Open();

  THttpExchange x = peer.Last();
  EXPECT_EQ(x.Method, "POST");
  EXPECT_NE(x.Headers.find("Content-Type: text/xml"), std::string::npos) << x.Headers;
  EXPECT_NE(x.Headers.find("SOAPAction: \"urn:Prices#GetPrice\""), std::string::npos) << x.Headers;
  // Item was last set to "a b", a tab and "c"; the tab is dropped and the space kept, giving "a
  // bc". It still stands before Qty because setting it again did not move it.
  EXPECT_EQ(x.Body, "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + kEnvNs +
                        "\" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                        "<SOAP-ENV:Body><GetPrice id=\"7\"><Item>a bc</Item><Qty>1</Qty></GetPrice>"
                        "</SOAP-ENV:Body></SOAP-ENV:Envelope>");

  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(U8(TrimW(intf->GetResponse())).rfind("<SOAP-ENV:Envelope", 0), 0u);  // declaration gone
  intf->First();
  EXPECT_FALSE(intf->EOF_());
  EXPECT_EQ(intf->GetValue(u"Price"), u"1.5");
  EXPECT_EQ(intf->GetFieldValue(u"Cur"), u"EUR");
  EXPECT_EQ(intf->FieldCount(), 2);
  // Field indexes start at zero, so 1 is the second field. A field name that is not in the row
  // reads as empty text and does not raise.
  EXPECT_EQ(intf->GetFieldName(1), u"Cur");
  EXPECT_EQ(intf->GetValue(u"Missing"), u"");
  intf->Next();
  EXPECT_EQ(intf->GetValues(u"Cur"), u"USD");
  intf->Next();
  // The cursor is now on the empty third row, where the operation itself refuses the index. On the
  // first row, which has fields, the refusal comes from the cursor and shows index and count, 5/2.
  EXPECT_EQ(Raised([&] { intf->GetFieldName(3); }), "TCustomSoapOperation.GetFieldName - Index out of range [3]");
  intf->First();
  EXPECT_EQ(Raised([&] { intf->GetFieldName(5); }), "TXMLCursor.MoveTo - Index out of range: 5/2");
  intf->Next();
  intf->Next();
  intf->Next();
  EXPECT_TRUE(intf->EOF_());
  // Past the last row a read raises, unlike the missing field above, so scripts must test EOF_
  // before GetValue.
  EXPECT_EQ(Raised([&] { intf->GetValue(u"Price"); }), "TCustomSoapOperation.GetValue - OutputMessage is empty");

  // Executed again without preparing: a new answer replaces the old one.
  Answer("/soap", Envelope("<Other><V>9</V></Other>"));
  intf->Execute();
  // Execute leaves the output on the message element, so V is read as a child of Other. Open, used
  // earlier, steps down to the rows inside that element.
  EXPECT_EQ(intf->GetOutputMessage()->GetName(), u"Other");
  EXPECT_EQ(intf->GetValue(u"V"), u"9");
  // Clear drops the response and the output but keeps the preparation.
  intf->Clear();
  EXPECT_EQ(intf->GetResponse(), u"");
  EXPECT_FALSE(intf->GetOutputMessage());
  EXPECT_TRUE(intf->GetPrepared());
}

TEST_F(SoapPeer, FaultsFailWithTheirText) {
  TComPtr<TSoapOperation> op = Operation("/fault");
  op->Prepare();
  struct {
    std::string fault, text;
  } cases[] = {
      {"<SOAP-ENV:Fault><SOAP-ENV:faultcode>SOAP-ENV:Server</SOAP-ENV:faultcode>"
       "<SOAP-ENV:faultstring>Server is busy</SOAP-ENV:faultstring></SOAP-ENV:Fault>",
       "Server is busy"},
      // the code without prefix while the envelope uses SOAP-ENV
      {"<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>Bad item</faultstring></SOAP-ENV:Fault>", "Bad item"},
  };
  // One prepared operation serves both cases, which also shows that a fault leaves it usable for
  // the next call.
  for (auto& c : cases) {
    // SOAP over HTTP sends faults with status 500, so the body must be read and its faultstring
    // reported rather than a bare HTTP failure.
    Answer("/fault", Envelope(c.fault), 500);
    EXPECT_EQ(Raised([&] { op->Execute(); }), c.text);
  }
  // Prefixes removed: the fault is "Fault".
  Answer("/fault",
         "<s:Envelope xmlns:s=\"" + kEnvNs +
             "\"><s:Body><s:Fault><faultcode>x</faultcode>"
             "<faultstring>Gone</faultstring></s:Fault></s:Body></s:Envelope>",
         500);
  // The envelope uses the prefix s, not SOAP-ENV, so the fault is looked for under its plain name
  // after the prefixes are stripped.
  op->SetKeepNamespaces(false);
  EXPECT_EQ(Raised([&] { op->Execute(); }), "Gone");
  // Through the interface the status carries the message.
  TComPtr<ISoapOperation> intf(op.get());
  EXPECT_THROW(intf->Execute(), EOleException);
  EXPECT_TRUE(op->GetPrepared());  // the call can be repeated

  // A Header before the Body: its children are the output, no fault check on the Body.
  Answer("/fault", Envelope("<SOAP-ENV:Fault><faultstring>ignored</faultstring></SOAP-ENV:Fault>",
                            "<SOAP-ENV:Header><Token>t</Token></SOAP-ENV:Header>"));
  // The setting stays on the operation between calls, so the false from above has to be undone
  // here.
  op->SetKeepNamespaces(true);
  op->Execute();
  EXPECT_EQ(op->GetOutputMessage()->GetName(), u"Token");
}

TEST_F(SoapPeer, OtherEnvelopePrefixNeedsPrefixesRemoved) {
  Answer("/s", "<soap:Envelope xmlns:soap=\"" + kEnvNs +
                   "\"><soap:Header/><soap:Body><R><V>1</V></R>"
                   "</soap:Body></soap:Envelope>");
  TComPtr<TSoapOperation> op = Operation("/s");
  op->Prepare();
  op->Execute();
  // With prefixes kept, an envelope under "soap" yields no output, and Execute does not raise; the
  // caller sees just an output at its end.
  EXPECT_TRUE(op->GetOutputMessage()->GetEOF());
  op->SetKeepNamespaces(false);
  op->Execute();
  // The same answer now gives R from the Body. The empty Header does not become the output, in
  // contrast to the Header with a Token child in the test before.
  EXPECT_EQ(op->GetOutputMessage()->GetName(), u"R");
  EXPECT_EQ(op->GetValue(u"V"), u"1");
}

TEST_F(SoapPeer, AnswerThatIsNotXml) {
  Answer("/s", Envelope(kRows));
  TComPtr<TSoapOperation> op = Operation("/s");
  op->Prepare();
  op->Execute();
  // Taken from a good answer first, so there is an old output to compare with after the failure.
  // Holding the reference keeps the object alive, so its address cannot be reused by a new cursor.
  TComPtr<IXMLCursor> before = op->GetOutputMessage();
  Answer("/s", "<?xml version=\"1.0\"?>oops <b");
  EXPECT_NE(Raised([&] { op->Execute(); }), "");
  // The new text is stored, without its declaration, even though parsing fails. SoapResponse
  // exists but is empty, while the output is still the previous cursor, so after such a failure
  // the three do not describe the same answer.
  EXPECT_EQ(op->GetResponse(), u"oops <b");
  ASSERT_TRUE(op->SoapResponse());
  EXPECT_EQ(op->SoapResponse()->GetCount(), 0);
  EXPECT_EQ(op->GetOutputMessage().get(), before.get());
}

TEST_F(SoapPeer, AnEmptyAnswerOffersNoRows) {
  Answer("/blank", " \r\n ");
  TComPtr<TSoapOperation> op = Operation("/blank");
  op->Prepare();
  // A body of nothing but whitespace is no error: Open succeeds and the rows are at their end at
  // once. Reading a value then reports an empty output, not a nil one.
  op->Open();
  EXPECT_TRUE(op->EOF_());
  EXPECT_EQ(op->FieldCount(), 0);
  EXPECT_EQ(TrimW(op->GetResponse()), u"");
  EXPECT_EQ(Raised([&] { op->GetValue(u"Price"); }), "TCustomSoapOperation.GetValue - OutputMessage is empty");
}

TEST_F(SoapPeer, WsdlParts) {
  Answer("/wsdl",
         "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" name=\"Prices\">"
         "<message name=\"GetPrice\"><part name=\"Item\" type=\"xsd:string\"/><part name=\"Qty\" type=\"xsd:int\"/>"
         "</message></definitions>");
  Answer("/empty", "  \r\n");
  // Nothing is stored for "/soap" because no test step here executes; Prepare contacts only the
  // WSDL address.
  TComPtr<TSoapOperation> op = Operation("/soap");
  EXPECT_EQ(Raised([&] { op->ParamCount(); }), "TCustomSoapOperation.ParamCount - SoapOperation not prepared");
  op->Prepare();
  // Preparing without a WSDL is allowed, but the parameter list then cannot be asked for.
  EXPECT_EQ(Raised([&] { op->ParamCount(); }), "TCustomSoapOperation.ParamCount - WSDL is blank");
  EXPECT_EQ(Raised([&] { op->GetParamName(0); }), "TCustomSoapOperation.GetParamName - WSDL is blank");

  op->SetWSDL(W(peer.Base() + "/wsdl"));
  EXPECT_TRUE(op->GetPrepared());  // a new WSDL waits for the next preparation
  op->Unprepare();
  op->Prepare();
  EXPECT_EQ(op->ParamCount(), 2);
  // Each part is kept as "name=type", and GetParamName returns the piece before the equals sign:
  // "Qty=xsd:int" gives "Qty".
  EXPECT_EQ(op->WSDLParts().Get(1), u"Qty=xsd:int");
  EXPECT_EQ(op->GetParamName(1), u"Qty");
  // Here the bounds check is the list's own, so the text carries no class and method name like the
  // refusals above.
  EXPECT_EQ(Raised([&] { op->GetParamName(2); }), "List index out of bounds (2)");
  // Each preparation reads the parts afresh: the list is rebuilt, never grown.
  for (int i = 0; i < 3; ++i) {
    op->Unprepare();
    op->Prepare();
  }
  EXPECT_EQ(op->ParamCount(), 2);
  EXPECT_EQ(op->WSDLParts().GetText(), u"Item=xsd:string\r\nQty=xsd:int\r\n");

  TComPtr<TSoapOperation> other = Operation("/soap", u"Missing");
  other->SetWSDL(W(peer.Base() + "/wsdl"));
  EXPECT_EQ(Raised([&] { other->Prepare(); }), "TCustomSoapOperation.Prepare - Cannot locate message Missing in WSDL");
  EXPECT_FALSE(other->GetPrepared());
  // The address answers with status 200, but whitespace alone counts as nothing retrieved.
  other->SetWSDL(W(peer.Base() + "/empty"));
  EXPECT_EQ(Raised([&] { other->Prepare(); }), "TCustomSoapOperation.Prepare - Cannot retrieve WDSL");
}

TEST_F(SoapPeer, StatesAndTheirRefusals) {
  TComPtr<TSoapOperation> op(new TSoapOperation());
  EXPECT_EQ(Raised([&] { op->Prepare(); }), "Message cannot be blank.");
  // Through the interface the trailing full stop is trimmed, as for every dual call.
  TComPtr<ISoapOperation> intf(op.get());
  EXPECT_EQ(Raised([&] { intf->Prepare(); }), "Message cannot be blank");

  // Nothing has been prepared yet. The calls that walk rows and fields look at the output and
  // report it as nil, while GetValue, Execute and GetParamName check the preparation first.
  struct {
    std::function<void()> call;
    std::string text;
  } nils[] = {
      {[&] { op->EOF_(); }, "TCustomSoapOperation.EOF - OutputMessage is nil"},
      {[&] { op->First(); }, "TCustomSoapOperation.First - OutputMessage is nil"},
      {[&] { op->Next(); }, "TCustomSoapOperation.Next - OutputMessage is nil"},
      {[&] { op->FieldCount(); }, "TCustomSoapOperation.FieldCount - OutputMessage is nil"},
      {[&] { op->GetFieldName(0); }, "TCustomSoapOperation.GetFieldName - OutputMessage is nil"},
      {[&] { op->GetValue(u"x"); }, "TCustomSoapOperation.GetValue - SoapOperation not prepared"},
      {[&] { op->Execute(); }, "TCustomSoapOperation.Execute - SoapOperation not prepared"},
      {[&] { op->GetParamName(0); }, "TCustomSoapOperation.GetParamName - SoapOperation not prepared"},
  };
  for (auto& c : nils) EXPECT_EQ(Raised(c.call), c.text);

  op->SetMessage(u"M");
  op->Prepare();
  // Now prepared but not executed, so GetValue passes its first check and stops at the absent
  // response.
  EXPECT_EQ(Raised([&] { op->GetValue(u"x"); }), "TCustomSoapOperation.GetValue - SoapResponse is nil");
  op->SetParamAsString(u"A", u"1");
  EXPECT_EQ(op->GetInputMessage()->Select(u"*")->GetCount(), 1);
  op->SetMessage(u"N");  // drops the prepared request and its parameters
  EXPECT_FALSE(op->GetPrepared());
  EXPECT_FALSE(op->GetInputMessage());
  op->SetParamAsString(u"B", u"2");  // prepares first
  // The count of 1 below shows that A went with the old request: only B is a child of N.
  EXPECT_EQ(op->GetInputMessage()->GetName(), u"N");
  EXPECT_EQ(op->GetInputMessage()->Select(u"*")->GetCount(), 1);

  EXPECT_EQ(op->GetTimeout(), 300000);
  op->SetTimeout(1500);
  // The timeout is held in the HTTP object as an unsigned number, which is why a negative value
  // needs refusing before it is stored.
  EXPECT_EQ(op->HTTP().ConnectTimeout, 1500u);
  // A negative timeout is refused, never read as a huge unsigned one; through the interface too.
  for (int32_t negative : {-1, INT32_MIN}) {
    EXPECT_EQ(Raised([&] { op->SetTimeout(negative); }),
              "TSoapOperation.SetTimeout - A timeout cannot be negative: " + std::to_string(negative));
    EXPECT_NE(Raised([&] { intf->SetTimeout(negative); }), "");
    EXPECT_EQ(op->HTTP().ConnectTimeout, 1500u);
  }
  // Zero is the smallest value accepted.
  op->SetTimeout(0);
  EXPECT_EQ(op->GetTimeout(), 0);
  op->SetUserName(u"u");
  op->SetPassword(u"p");
  EXPECT_EQ(op->GetUserName(), u"u");
  EXPECT_EQ(op->GetPassword(), u"p");

  // A POST that cannot be made.
  op->SetURL(W("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/x"));
  std::string message = Raised([&] { op->Execute(); });
  // Only the beginning is compared, since the port differs from run to run.
  EXPECT_EQ(message.rfind("TSoapOperation.Execute - Cannot invoke http action (URL=http://127.0.0.1:", 0), 0u)
      << message;
}

TEST_F(SoapPeer, ScriptsCallByName) {
  Answer("/soap", Envelope(kRows));
  TComPtr<TSoapOperation> op = Operation("/soap");
  IDispatch* disp = static_cast<IDispatch*>(op.get());
  // The name is given in lower case on purpose: late-bound calls find their member without regard
  // to case. EOF is likewise the name scripts use for EOF_.
  DispCall(disp, u"prepare");
  DispCall(disp, u"SetValues", {Variant(WideString(u"Item")), Variant(WideString(u"1"))});
  DispCall(disp, u"Open");
  EXPECT_FALSE(DispCall(disp, u"EOF").ToBool());
  EXPECT_EQ(DispCall(disp, u"GetValue", {Variant(WideString(u"Cur"))}).ToString(), u"EUR");
  EXPECT_NE(peer.Last().Body.find("<Item>1</Item>"), std::string::npos);
}

// ---- library functions --------------------------------------------------------------------

TEST(LibOperation, EchoFaultAndRefusals) {
  TComPtr<TLibOperation> op(new TLibOperation());
  op->SetMessage(u"Echo");
  // For a library operation the URL is the path of the shared library and the SOAPAction is the
  // name of the function to call in it.
  op->SetURL(W(LibPath()));
  op->SetSOAPAction(u"SoapEcho");
  op->Prepare();
  // Prepare has already loaded the library and found the function; without it the calls below
  // could not run, so the test stops here.
  ASSERT_TRUE(op->EntryFunction());
  op->SetParamAsString(u"A", u"1");
  // Characters of two and three UTF-8 bytes check that text survives the way into the library and
  // back.
  op->SetParamAsString(u"B", u"\u00e9\u20ac");
  op->Execute();
  EXPECT_EQ(op->GetOutputMessage()->GetName(), u"Echo");
  EXPECT_EQ(op->GetValue(u"B"), u"\u00e9\u20ac");
  // Execute left the output on Echo itself; Open moves to its children, so the count is 2 and the
  // first name is A.
  op->Open();  // the parameters are the rows
  EXPECT_EQ(op->GetOutputMessage()->GetCount(), 2);
  EXPECT_EQ(op->GetOutputMessage()->GetName(), u"A");

  TComPtr<TLibOperation> fault(new TLibOperation());
  fault->SetMessage(u"Echo");
  fault->SetURL(W(LibPath()));
  fault->SetSOAPAction(u"SoapFault");
  fault->Prepare();
  EXPECT_EQ(Raised([&] { fault->Execute(); }), "Library refused \xc3\xa9");

  fault->SetMessage(u"Echo");
  fault->SetSOAPAction(u"SoapNotXml");
  fault->Prepare();
  EXPECT_NE(Raised([&] { fault->Execute(); }), "");
  // As with HTTP, the raw text stays readable after it failed to parse.
  EXPECT_EQ(fault->GetResponse(), u"no markup here");

  TComPtr<TLibOperation> bad(new TLibOperation());
  bad->SetMessage(u"Echo");
  bad->SetURL(u"/no/such/libthing.so");
  bad->SetSOAPAction(u"SoapEcho");
  // Both the library and the function are resolved in Prepare, so a wrong name shows there and not
  // at Execute, and the operation stays unprepared and can be given other settings.
  EXPECT_EQ(Raised([&] { bad->Prepare(); }), "Cannot load /no/such/libthing.so");
  EXPECT_FALSE(bad->GetPrepared());
  bad->SetURL(W(LibPath()));
  bad->SetSOAPAction(u"NoSuchFunction");
  EXPECT_EQ(Raised([&] { bad->Prepare(); }), "Cannot find function NoSuchFunction in " + LibPath());
  EXPECT_FALSE(bad->GetPrepared());
}

// ---- COM objects ----------------------------------------------------------------------------

class COMOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running at the same time from
    // overwriting or deleting each other's class files.
    folder = std::filesystem::path(TAVRIK_BINARY_DIR) / ("soap_com_test-" + std::to_string(getpid()));
    SetComRegistryFile(Utf8ToWide(testsupport::WriteComClasses(folder, SoapTestClasses()).string()));
  }
  void TearDown() override {
    // Reset before the folder is removed, so the registry is not left pointing at a deleted file.
    SetComRegistryFile({});
    std::filesystem::remove_all(folder);
  }
  // Prepares and sets one parameter but does not execute, so each test decides where a failure is
  // caught.
  TComPtr<TCOMOperation> Operation(const WideString& url) {
    TComPtr<TCOMOperation> op(new TCOMOperation());
    op->SetMessage(u"Ask");
    op->SetURL(url);
    op->Prepare();
    op->SetParamAsString(u"Q", u"42");
    return op;
  }
  std::filesystem::path folder;
};

TEST_F(COMOperationTest, ProgIDAndCLSIDReachTheSameComponent) {
  // A ProgID and a CLSID in braces are both accepted as the URL.
  for (const char16_t* url : {u"tavrik.soapecho", u"{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B01}"}) {
    TComPtr<TCOMOperation> op = Operation(url);
    op->Execute();
    EXPECT_EQ(op->GetOutputMessage()->GetName(), u"Ask") << U8(url);
    EXPECT_EQ(op->GetValue(u"Q"), u"42");
  }
}

TEST_F(COMOperationTest, Refusals) {
  // The whole chain sits inside the lambda, so a refusal is caught whether Prepare or Execute
  // raises it. The two texts are the standard system messages for E_NOINTERFACE and
  // CO_E_CLASSSTRING.
  EXPECT_EQ(Raised([&] { Operation(u"Tavrik.NoApp")->Execute(); }), "No such interface supported");
  EXPECT_EQ(Raised([&] { Operation(u"Tavrik.Unknown")->Execute(); }), "Invalid class string");
  // This CLSID differs from the one above in its last digit; the test asks only that it fails, not
  // with which text.
  EXPECT_NE(Raised([&] { Operation(u"{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B09}")->Execute(); }), "");
}
