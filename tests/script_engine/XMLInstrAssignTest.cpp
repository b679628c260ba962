// The Assign and Copy instructions: sources, destinations, containers,
// fallbacks, per-field Skip conditions and the request log lines.
#include "GramTestSupport.h"

#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "script_engine/XMLInstrAssign.h"

namespace {

using Lines = std::vector<std::string>;

TComPtr<IXMLCursor> Doc(const WideString& xml) {
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(xml);
  return doc;
}

// XML text without its declaration and surrounding line ends.
std::string Bare(std::string xml) {
  if (xml.rfind("<?xml", 0) == 0) xml.erase(0, xml.find("?>") + 2);
  while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r')) xml.pop_back();
  while (!xml.empty() && (xml.front() == '\n' || xml.front() == '\r')) xml.erase(0, 1);
  return xml;
}

// The element's XML without the declaration.
std::string XmlOf(IXMLCursor* doc) { return Bare(U8s(doc->GetNodeXML())); }

// A gram of one Assign named A with the given fields (inner XML of Fields).
WideString AssignGram(const WideString& fields, const WideString& extra = u"") {
  return u"<Gram name=\"G\"><Assign Name=\"A\">" + extra + u"<Fields>" + fields + u"</Fields></Assign></Gram>";
}

// A response that only keeps what is set on it.
class TKeptResponse : public TWebResponse {
 public:
  TKeptResponse() : TWebResponse(nullptr) {}
  void SendResponse() override {}
  void SendRedirect(const AnsiString&) override {}
  bool Sent() const override { return false; }
};

class AssignTest : public GramTest {
 public:
  // Runs the gram with the given documents (either may be none).
  std::string RunWith(IXMLCursor* in, IXMLCursor* out) {
    try {
      static_cast<IXMLGram*>(gram)->Process(in, out);
    } catch (const Exception& e) {
      return U8s(e.Message());
    }
    return {};
  }
};

}  // namespace

TEST(AssignRegistry, TheFourInstructionsAreRegisteredInTheirOrder) {
  WideString tags = InstructionTagUnion();
  size_t assign = tags.find(u"Assign"), copy = tags.find(u"Copy"), cas = tags.find(u"Case"), sw = tags.find(u"Switch");
  ASSERT_NE(sw, WideString::npos) << U8s(tags);
  EXPECT_LT(assign, copy);
  EXPECT_LT(copy, cas);
  EXPECT_LT(cas, sw);
  EXPECT_EQ(FindInstructionClass(u"assign")->ClassName, u"TAssign");
  EXPECT_EQ(FindInstructionClass(u"Copy")->ClassName, u"TCopy");
}

// ---- containers ------------------------------------------------------------------------------

TEST_F(AssignTest, AFieldWithOnlyANameCopiesTheContextValueIntoTheContainer) {
  Prepare(AssignGram(u"<Field><Name>City</Name></Field>"));
  Context()->SetValue(u"City", u"Lyon");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><A><City>Lyon</City></A></Output>");
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 1);
}

TEST_F(AssignTest, SkipContainerWritesStraightIntoTheOutput) {
  Prepare(AssignGram(u"<Field><Name>City</Name></Field><Field><Name>@id</Name><SourceField>Id</SourceField></Field>",
                     u"<SkipContainer>1</SkipContainer>"));
  Context()->SetValue(u"City", u"Lyon");
  Context()->SetValue(u"Id", u"7");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output id=\"7\"><City>Lyon</City></Output>");
  // The attribute switches it on as the child element does.
  gram->UnPrepare();
  output = Doc(u"<Output/>");
  Prepare(
      u"<Gram><Assign Name=\"A\" "
      u"SkipContainer=\"1\"><Fields><Field><Name>City</Name></Field></Fields></Assign></Gram>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><City>Lyon</City></Output>");
}

TEST_F(AssignTest, WithoutAnOutputTheValuesGoToTheContext) {
  Prepare(
      AssignGram(u"<Field><Name>Copy</Name><SourceField>City</SourceField></Field>"
                 u"<Field><Name>Back</Name><Destination>PARENTOUTPUT</Destination><Value>b</Value></Field>"
                 u"<Field><Name>Xml</Name><Destination>OUTPUTXML</Destination><Value>x</Value></Field>"));
  Context()->SetValue(u"City", u"Lyon");
  EXPECT_EQ(RunWith(input.get(), nullptr), "");
  EXPECT_EQ(Context()->GetValue(u"Copy"), u"Lyon");
  EXPECT_EQ(Context()->GetValue(u"Back"), u"b");
  EXPECT_EQ(Context()->GetValue(u"Xml"), u"x");
}

// Sources and destinations are read in any case, and the fields read
// once when the gram is prepared serve every run with the values of its time.
TEST_F(AssignTest, FieldsServeEveryRunInAnyCaseOfTheirSourceAndDestination) {
  Prepare(
      AssignGram(u"<Field><Name>Copy</Name><Source>context</Source><SourceField>City</SourceField>"
                 u"<Destination>Context</Destination></Field>"
                 u"<Field><Name>Label</Name><Source>template</Source><Value>in {$City}</Value></Field>"));
  for (const char16_t* city : {u"Lyon", u"Nantes"}) {
    Context()->SetValue(u"City", city);
    output = TComPtr<IXMLCursor>(new TXMLCursor());
    output->LoadXML(u"<Output/>");
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Context()->GetValue(u"Copy"), city);
    EXPECT_EQ(XmlOf(output.get()), "<Output><A><Label>in " + U8s(city) + "</Label></A></Output>");
  }
}

TEST_F(AssignTest, ChildrenRunWithTheContainerAsTheirOutput) {
  Prepare(
      uR"(<Gram><Assign Name="Outer"><Fields><Field><Name>a</Name><Value>1</Value></Field></Fields>
      <Assign Name="Inner"><Fields><Field><Name>b</Name><Value>2</Value></Field></Fields></Assign>
    </Assign></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><Outer><a>1</a><Inner><b>2</b></Inner></Outer></Output>");
}

TEST_F(AssignTest, ABlankInstructionNameGivesAContainerNamedAfterTheTag) {
  Prepare(u"<Gram><Assign><Fields><Field><Name>a</Name><Value>1</Value></Field></Fields></Assign></Gram>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><Assign><a>1</a></Assign></Output>");
}

// ---- sources -----------------------------------------------------------------------------------

TEST_F(AssignTest, EachSourceIsReadFromItsPlace) {
  input = Doc(u"<Input><a>in</a></Input>");
  output = Doc(u"<Output><b>out</b></Output>");
  TComPtr<IXMLRequest2>(request.get())->GetCookies()->Add(u"Lang=fr");
  app.InitParams = TComPtr<IXMLContext>(new TXMLHashMap());
  app.InitParams->SetValue(u"Root", u"C:\\App");
  app.GlobalParams = TComPtr<IXMLContext>(new TXMLHashMap());
  app.GlobalParams->SetValue(u"Site", u"Main");
  request->SetProfileDoc(Doc(u"<Profile><Theme>dark</Theme></Profile>").get());
  request->SetSessionDoc(Doc(u"<Session><Cart>3</Cart></Session>").get());
  // The request context falls back to its global parameters.
  TComPtr<TXMLContext> context(dynamic_cast<TXMLContext*>(Context()));
  ASSERT_TRUE(context);
  TComPtr<TXMLHashMap> fallback = MakeCom<TXMLHashMap>();
  fallback->SetValue(u"Shared", u"fromGlobals");
  context->SetGlobalParams(fallback.get());
  Context()->SetValue(u"A", u"x");
  Context()->SetValue(u"B", u"y");
  Context()->SetCursor(u"Kept", Doc(u"<Kept><k>1</k></Kept>").get());

  struct Row {
    const char16_t* source;
    const char16_t* sourceField;
    const char16_t* value;
    const char* expected;
  } rows[] = {
      {u"INPUT", u"a", u"", "in"},
      {u"input", u"a", u"", "in"},  // the word is upper-cased
      {u"OUTPUT", u"b", u"", "out"},
      {u"COOKIES", u"Lang", u"", "fr"},
      {u"INITPARAMS", u"Root", u"", "C:\\App"},
      {u"GLOBALPARAMS", u"Site", u"", "Main"},
      {u"PROFILE", u"Theme", u"", "dark"},
      {u"SESSION", u"Cart", u"", "3"},
      {u"TEMPLATE", u"", u"{$A}-{$B}", "x-y"},
      {u"XMLCURSOR", u"Kept", u"", "<Kept><k>1</k></Kept>"},
      {u"XMLCURSOR", u"NoCursor", u"none", "none"},
      {u"CONTEXT", u"Shared", u"", "fromGlobals"},
      {u"", u"A", u"", "x"},
      {u"ELSEWHERE", u"B", u"", "y"},
      {u"CONTEXT", u"Missing", u"{$A}!", "x!"},  // the fallback is expanded
      {u"CONTEXT", u"A", u"{$B}", "x"},          // ... only when the value is ''
  };
  WideString fields;
  int n = 0;
  for (const Row& r : rows) {
    fields += u"<Field><Name>F" + IntToStrW(n++) + u"</Name><Source>" + r.source + u"</Source><SourceField>" +
              r.sourceField + u"</SourceField><Value>" + r.value +
              u"</Value><Destination>CONTEXT</Destination></Field>";
  }
  Prepare(AssignGram(fields));
  ASSERT_EQ(Run(), "");
  n = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(Bare(U8s(Context()->GetValue(u"F" + IntToStrW(n++)))), r.expected)
        << U8s(r.source) << " " << U8s(r.sourceField);
  }
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, int(std::size(rows)));
}

TEST_F(AssignTest, InputAndOutputSourcesWithoutTheirDocumentReadTheContext) {
  Prepare(
      AssignGram(u"<Field><Name>X</Name><Source>INPUT</Source><SourceField>a</SourceField><Destination>CONTEXT</"
                 u"Destination></Field>"
                 u"<Field><Name>Y</Name><Source>OUTPUT</Source><SourceField>b</SourceField><Destination>CONTEXT</"
                 u"Destination></Field>"
                 u"<Field><Name>Z</Name><Source>PROFILE</Source><SourceField>p</SourceField><Destination>CONTEXT</"
                 u"Destination><Value>none</Value></Field>"));
  Context()->SetValue(u"a", u"ctx-a");
  Context()->SetValue(u"b", u"ctx-b");
  request->SetProfileDoc(nullptr);
  EXPECT_EQ(RunWith(nullptr, nullptr), "");
  EXPECT_EQ(Context()->GetValue(u"X"), u"ctx-a");
  EXPECT_EQ(Context()->GetValue(u"Y"), u"ctx-b");
  EXPECT_EQ(Context()->GetValue(u"Z"), u"none");
}

// ---- destinations --------------------------------------------------------------------------

TEST_F(AssignTest, EachDestinationIsWrittenInItsPlace) {
  TKeptResponse response;
  request = MakeCom<TXMLRequest>(nullptr, &response);
  collection = MakeCom<TTestCollection>(request.get());
  input = Doc(u"<Input/>");
  output = Doc(u"<Output/>");
  request->SetProfileDoc(Doc(u"<Profile/>").get());
  Prepare(
      AssignGram(u"<Field><Name>i</Name><Value>1</Value><Destination>INPUT</Destination></Field>"
                 u"<Field><Name>p</Name><Value>2</Value><Destination>parentoutput</Destination></Field>"
                 u"<Field><Name>c</Name><Value>3</Value><Destination>CONTEXT</Destination></Field>"
                 u"<Field><Name>Lang</Name><Value>fr</Value><Destination>COOKIES</Destination></Field>"
                 u"<Field><Name>Theme</Name><Value>dark</Value><Destination>PROFILE</Destination></Field>"
                 u"<Field><Name>@kind</Name><Value>4</Value><Destination>OUTPUT</Destination></Field>"
                 u"<Field><Name>d</Name><Value>5</Value></Field>"
                 u"<Field><Name>e</Name><Value>6</Value><Destination>NOWHERE</Destination></Field>"));
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(input.get()), "<Input><i>1</i></Input>");
  EXPECT_EQ(XmlOf(output.get()), "<Output><A kind=\"4\"><d>5</d><e>6</e></A><p>2</p></Output>");
  EXPECT_EQ(Context()->GetValue(u"c"), u"3");
  ASSERT_EQ(response.Cookies.size(), 1u);
  EXPECT_EQ(response.Cookies[0].Name, "Lang");
  EXPECT_EQ(response.Cookies[0].Value, "fr");
  EXPECT_EQ(request->GetProfileDoc()->GetValue(u"Theme"), u"dark");
}

TEST_F(AssignTest, ASessionDocumentIsCreatedWhenTheRequestHasNone) {
  Prepare(
      AssignGram(u"<Field><Name>Cart</Name><Value>3</Value><Destination>SESSION</Destination></Field>"
                 u"<Field><Name>Theme</Name><Value>dark</Value><Destination>PROFILE</Destination></Field>"));
  request->SetSessionDoc(nullptr);
  request->SetProfileDoc(nullptr);
  EXPECT_EQ(Run(), "");
  TComPtr<IXMLCursor> session = request->GetSessionDoc();
  ASSERT_TRUE(session);
  EXPECT_EQ(XmlOf(session.get()), "<Tavrik_RequestSession><Cart>3</Cart></Tavrik_RequestSession>");
  EXPECT_FALSE(request->GetProfileDoc());  // no profile: nothing written
  // An existing session document is written in place.
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(request->GetSessionDoc().get(), session.get());
}

TEST_F(AssignTest, CursorsAreCopiedByReferenceOrAppendedToTheContainer) {
  TComPtr<IXMLCursor> kept = Doc(u"<Kept><k>1</k></Kept>");
  Context()->SetCursor(u"Kept", kept.get());
  Context()->SetCursor(u"Old", kept.get());
  Prepare(
      AssignGram(u"<Field><Name>Copy</Name><Source>XMLCURSOR</Source><SourceField>Kept</"
                 u"SourceField><Destination>XMLCURSOR</Destination></Field>"
                 u"<Field><Name>Old</Name><Source>CONTEXT</Source><Destination>XMLCURSOR</Destination></Field>"
                 u"<Field><Name>x</Name><Source>XMLCURSOR</Source><SourceField>Kept</"
                 u"SourceField><Destination>OUTPUTXML</Destination></Field>"
                 u"<Field><Name>y</Name><Source>CONTEXT</Source><Destination>OUTPUTXML</Destination></Field>"));
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Context()->GetCursor(u"Copy").get(), kept.get());
  EXPECT_FALSE(Context()->GetCursor(u"Old"));  // other sources give no cursor
  EXPECT_EQ(XmlOf(output.get()), "<Output><A><Kept><k>1</k></Kept></A></Output>");
  EXPECT_EQ(XmlOf(kept.get()), "<Kept><k>1</k></Kept>");  // a copy went out
}

// ---- Skip conditions ------------------------------------------------------------------------

TEST_F(AssignTest, FieldsAreSkippedByTheirConditions) {
  Prepare(
      AssignGram(u"<Field><Name>a</Name><Value>1</Value><Skip>Mode = 'view'</Skip></Field>"
                 u"<Field><Name>b</Name><Value>2</Value><Skip>'{$Mode}' = 'edit'</Skip></Field>"
                 u"<Field><Name>c</Name><Value>3</Value></Field>"));
  TXMLInstruction* assign = gram->Instructions().Items(0);
  Context()->SetValue(u"Mode", u"view");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><A><b>2</b><c>3</c></A></Output>");
  EXPECT_EQ(assign->GetProcessStats()->Fetches, 2);  // skipped fields are not counted
  output = Doc(u"<Output/>");
  Context()->SetValue(u"Mode", u"edit");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><A><a>1</a><c>3</c></A></Output>");
}

TEST_F(AssignTest, FieldsOfOneNameShareTheFirstConditionGivenUnderIt) {
  Prepare(
      AssignGram(u"<Field><Name>a</Name><Value>1</Value></Field>"
                 u"<Field><Name>a</Name><Value>2</Value><Skip>Mode = 'view'</Skip></Field>"
                 u"<Field><Name>a</Name><Value>3</Value><Skip>Mode = 'other'</Skip></Field>"
                 u"<Field><Name>v</Name><Value>4</Value><Skip>'{$Mode}' = 'view'</Skip></Field>"
                 u"<Field><Name>v</Name><Value>5</Value></Field>"
                 u"<Field><Name>w</Name><Value>6</Value></Field>"));
  Context()->SetValue(u"Mode", u"view");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><A><w>6</w></A></Output>");
}

// ---- failures and messages ---------------------------------------------------------------------

TEST_F(AssignTest, APrepareFailureIsLoggedUnderTheInstruction) {
  try {
    Prepare(AssignGram(u"<Field><Name>a</Name><Skip>Mode = </Skip></Field>"));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"TXMLInstruction.ParsePropertyEx - "), WideString::npos) << U8s(e.Message());
    EXPECT_NE(e.Message().find(u"in Instruction: A Expression: Mode = "), WideString::npos) << U8s(e.Message());
  }
  Lines log = LogLines();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], "TAssign.PrepareFromDOMElement - Name=A");
}

TEST_F(AssignTest, AWriteFailureEndsTheInstructionAndKeepsWhatWasWritten) {
  Prepare(
      AssignGram(u"<Field><Name>ok</Name><Value>1</Value></Field>"
                 u"<Field><Name>bad[</Name><Value>2</Value></Field>"
                 u"<Field><Name>late</Name><Value>3</Value></Field>"));
  EXPECT_NE(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><A><ok>1</ok></A></Output>");
  Lines log = LogLines();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], "TXMLInstruction.Process - Operation=Assign Name=A" + At(1));
}

// ---- Copy ------------------------------------------------------------------------------------------

TEST_F(AssignTest, CopyTakesTheInputThenTheContextThenTheLiteral) {
  input = Doc(u"<Input><a>in</a></Input>");
  Context()->SetValue(u"a", u"ctx-a");
  Context()->SetValue(u"b", u"ctx-b");
  Prepare(
      uR"(<Gram><Copy Name="C"><Fields>
      <Field Name="a" Value="lit-a"/>
      <Field><Name>b</Name><Value>lit-b</Value></Field>
      <Field Name="c" Value="lit-c"/>
      <Field Name="@d" Value="lit-d"/>
    </Fields></Copy></Gram>)");
  auto* copy = dynamic_cast<TCopy*>(gram->Instructions().Items(0));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Names().GetCommaText(), u"a,b,c,@d");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(XmlOf(output.get()), "<Output><C d=\"lit-d\"><a>in</a><b>ctx-b</b><c>lit-c</c></C></Output>");
  EXPECT_EQ(copy->GetProcessStats()->Fetches, 4);
  // Without an input the context comes first; without an output the values go to the context.
  Context()->SetValue(u"c", u"");
  EXPECT_EQ(RunWith(nullptr, nullptr), "");
  EXPECT_EQ(Context()->GetValue(u"a"), u"ctx-a");
  EXPECT_EQ(Context()->GetValue(u"c"), u"lit-c");
}

TEST_F(AssignTest, CopyWarnsThatItIsDeprecated) {
  TTraceCapture trace;
  Prepare(uR"(<Gram name="G"><Copy Name="C"/></Gram>)");
  EXPECT_TRUE(trace.Traced(u"G.C Copy instruction is deprecated and must be replaced by Assign instruction"));
}

TEST_F(AssignTest, ACopyPrepareFailureIsLoggedUnderTheInstruction) {
  EXPECT_ANY_THROW(Prepare(uR"(<Gram><Copy Name="C" Skip="Mode ="/></Gram>)"));
  Lines log = LogLines();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0], "TCopy.PrepareFromDOMElement - Name=C");
}
