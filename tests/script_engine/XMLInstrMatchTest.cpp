// Match, SelectNode, XMLUpdate and Transform run in grams.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "FileInstrTestSupport.h"
#include "foundation/XMLContext.h"
#include "foundation/XSLProc.h"
#include "script_engine/XMLInstrMatch.h"

using Lines = std::vector<std::string>;

namespace {

// The tests below rely on these ids and names: three selected rows mean three fetches, and the
// steps read 1/a, 2/b, 3/c.
const char16_t* const ThreeRows =
    u"<Input><Row><ID>1</ID><Name>a</Name></Row><Row><ID>2</ID><Name>b</Name></Row>"
    u"<Row><ID>3</ID><Name>c</Name></Row></Input>";

// One dataset keyed on ID. Its rows come from context values such as ORDER[0].ID and end up as
// ORDER elements under ORDERS.
const char16_t* const OrderFragments =
    u"<Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>"
    u"<Fields><Field><Name>ID</Name></Field><Field><Name>DATE</Name></Field></Fields></Fragment></Fragments>";

using MatchTest = FileGramTest;

TEST_F(MatchTest, RunsTheChildrenOncePerSelectedNode) {
  struct Case {
    const char16_t* fill;
    // In each step the part before the slash is the ID of the selected node. The part after it
    // shows the Name only when the context was filled, so "seen:1/" means it was not.
    Lines steps;
  } cases[] = {
      {u"true", {"seen:1/a", "seen:2/b", "seen:3/c"}},
      {u"TRUE", {"seen:1/a", "seen:2/b", "seen:3/c"}},
      {u"1", {"seen:1/", "seen:2/", "seen:3/"}},  // only "TRUE" fills the context
  };
  for (const Case& c : cases) {
    // The same gram is prepared again for each case. Without clearing the context, a Name left by
    // the "TRUE" case would show up in the "1" case and hide the difference.
    gram->UnPrepare();
    Context()->Clear();
    Events().clear();
    input->LoadXML(ThreeRows);
    Prepare(WideString(u"<Gram><Match Name=\"M\" Select=\"Row\" FillContext=\"") + c.fill +
            u"\"><Seen/></Match></Gram>");
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Steps(), c.steps) << U8s(c.fill);
    EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 3);
  }
}

TEST_F(MatchTest, ABeforeInternalInstructionSkipLeavesTheOtherNodes) {
  // The hook decides per node from that node's own cursor, so only the row with ID 2 sets skip.
  gram->BeforeInternalInstruction = {[](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor* in, IXMLCursor*,
                                        bool& skip) { skip = in->GetValue(u"ID") == u"2"; }};
  gram->AfterInternalInstruction = {[](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor* in, IXMLCursor*, bool&) {
    Events().push_back("after:" + U8s(in->GetValue(u"ID")));
  }};
  input->LoadXML(ThreeRows);
  Prepare(u"<Gram><Match Name=\"M\" Select=\"Row\" FillContext=\"true\"><Seen/></Match></Gram>");
  EXPECT_EQ(Run(), "");
  Lines steps;
  // Steps can also hold lines that start with "hook:". They are dropped here so that the order of
  // children and after-hooks stands alone.
  for (const std::string& s : Steps())
    if (s.rfind("hook:", 0) != 0) steps.push_back(s);
  // Row 2 leaves neither a child step nor an after event: a skipped node does not reach
  // AfterInternalInstruction, and row 3 still runs.
  EXPECT_EQ(steps, (Lines{"seen:1/a", "after:1", "seen:3/c", "after:3"}));
}

TEST_F(MatchTest, SourcesOfTheDocument) {
  // The five instructions run in order, so their steps join into one list. Without SourceField the
  // instruction's Name is the field looked up, as with Text, and the Source keyword is accepted in
  // either case.
  Prepare(
      uR"(<Gram>
    <Match Name="Blank" Source="context" Select="Row"><Seen/></Match>
    <Match Name="Text" Source="CONTEXT" Select="Row"><Seen/></Match>
    <Match Name="Cur" Source="XMLCURSOR" SourceField="Kept" Select="Row"><Seen/></Match>
    <Match Name="None" Source="XMLCURSOR" Select="Row"><Seen/></Match>
    <Match Name="Out" Source="OUTPUT" Select="Row"><Seen/></Match>
  </Gram>)");
  Context()->SetValue(u"Text", u"<R><Row><ID>t</ID></Row></R>");
  TComPtr<IXMLCursor> kept(new TXMLCursor());
  kept->LoadXML(u"<R><Row><ID>k1</ID></Row><Row><ID>k2</ID></Row></R>");
  Context()->SetCursor(u"Kept", kept.get());
  output->LoadXML(u"<Output><Row><ID>o</ID></Row></Output>");
  EXPECT_EQ(Run(), "");
  // No cursor under None: the children run once on the instruction's own input.
  EXPECT_EQ(Steps(), (Lines{"seen:t/", "seen:k1/", "seen:k2/", "seen:/", "seen:o/"}));
  // Blank has no context value, so nothing is selected and nothing is fetched. None has no cursor
  // at all and still counts one fetch, for its single run on the input.
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 0);
  EXPECT_EQ(gram->Instructions().Items(3)->GetProcessStats()->Fetches, 1);
}

TEST_F(MatchTest, SelectTakesContextValuesButClientValuesOnlyAsPlainTokens) {
  input->LoadXML(ThreeRows);
  Prepare(u"<Gram><Match Name=\"M\" Select=\"Row[ID='{$Q}']\"><Seen/></Match></Gram>");
  // The plain token expands to Row[ID='2'], which selects one row.
  SetClientValue(u"Q", u"2");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (Lines{"seen:2/"}));
  // Cleared so that the empty list at the end speaks for the second run alone.
  Events().clear();
  // Pasted in, this would give Row[ID='2' or '1'='1'], which is true for every row. The run has to
  // fail before any child executes.
  SetClientValue(u"Q", u"2' or '1'='1");
  EXPECT_NE(Run().find("comes from the client and may not be pasted into an XPath"), std::string::npos);
  EXPECT_TRUE(Steps().empty());
}

TEST_F(MatchTest, SelectNodeWritesIntoTheFirstSelectedOutputNode) {
  // Two B elements show that only the first one is written to. The selected A stays empty because
  // its instruction has no children.
  output->LoadXML(u"<Output><A/><B/><B/></Output>");
  Prepare(
      u"<Gram><SelectNode Name=\"S\" Select=\"B\"><Seen/></SelectNode><SelectNode Name=\"E\" Select=\"A\"/></Gram>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Xml(output), u"<Output><A/><B><Seen/></B><B/></Output>");
}

TEST_F(MatchTest, DeprecatedInstructionsWarnWhenTheyArePrepared) {
  // The capture has to exist before Prepare, since the warnings come from preparing and the gram
  // is never run.
  TraceCapture trace(dir);
  Prepare(u"<Gram name=\"G\"><SelectNode Name=\"S\"/><FileExtract Name=\"X\"/><FileBatch Name=\"B\"/></Gram>");
  EXPECT_TRUE(trace.Has(u"G.S SelectNode instruction is deprecated and must be replaced by Match instruction"));
  EXPECT_TRUE(
      trace.Has(u"G.X FileExtract instruction is deprecated and must be replaced by the File instruction "
                u"Method=\"Load\""));
  EXPECT_TRUE(
      trace.Has(u"G.B FileBatch instruction is deprecated and must be replaced by a combination of File "
                u"Method=\"Update\" and XMLUpdate instructions"));
}

TEST_F(MatchTest, XMLUpdateWritesBackToItsSourceByDefault) {
  Prepare(WideString(u"<Gram><XMLUpdate Name=\"Orders\" Source=\"CONTEXT\">") + OrderFragments +
          u"<Seen/></XMLUpdate></Gram>");
  // No value named Orders exists beforehand, so the document is built from nothing, and with no
  // Destination given it is stored under the instruction's Name.
  Context()->SetValue(u"ORDER[0].ID", u"5");
  Context()->SetValue(u"ORDER[0].DATE", u"2004-01-01");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(TrimW(Context()->GetValue(u"Orders")),
            u"<ORDERS><ORDER><ID>5</ID><DATE>2004-01-01</DATE></ORDER></ORDERS>");
  EXPECT_EQ(Steps(), (Lines{"seen:/"}));
}

TEST_F(MatchTest, XMLUpdateChangesACursorInPlaceAndCanStoreIt) {
  Prepare(WideString(u"<Gram><XMLUpdate Name=\"U\" SourceField=\"Doc\" Destination=\"CONTEXT\" "
                     u"DestinationField=\"Text\">") +
          OrderFragments + u"</XMLUpdate><XMLUpdate Name=\"Missing\">" + OrderFragments +
          u"<Seen/></XMLUpdate></Gram>");
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(u"<ORDERS><ORDER><ID>5</ID><DATE>old</DATE></ORDER></ORDERS>");
  Context()->SetCursor(u"Doc", doc.get());
  Context()->SetValue(u"ORDER[0].ID", u"5");
  Context()->SetValue(u"ORDER[0].DATE", u"new");
  EXPECT_EQ(Run(), "");
  // The row is found by its key, ID 5. Its DATE goes from "old" to "new" and no second ORDER is
  // added.
  EXPECT_EQ(Xml(doc), u"<ORDERS><ORDER><ID>5</ID><DATE>new</DATE></ORDER></ORDERS>");
  EXPECT_EQ(TrimW(Context()->GetValue(u"Text")), Xml(doc));
  EXPECT_TRUE(Steps().empty());  // no cursor under Missing: "Data is nil", no children
}

TEST_F(MatchTest, APrepareFailureLogsTheClassLine) {
  // The unbalanced "((" in Skip makes Prepare throw for each of these instruction classes.
  for (const char* tag : {"Match", "SelectNode", "Transform", "XMLUpdate", "File", "FileExtract", "FileBatch"}) {
    gram->UnPrepare();
    WideString element = u"<" + Utf8ToWide(tag) + u" Name=\"N\" Skip=\"((\"/>";
    EXPECT_THROW(Prepare(u"<Gram>" + element + u"</Gram>"), Exception) << tag;
    Lines log = LogLines();
    // Whole lines are compared, so the line of TFileExtract cannot pass for the one of TFile.
    EXPECT_NE(std::find(log.begin(), log.end(), "T" + std::string(tag) + ".PrepareFromDOMElement - Name=N"), log.end())
        << tag;
  }
}

class TransformTest : public FileGramTest {
 protected:
  // Names.xsl writes one N element per Row. Nothing.xsl has an empty template for the root and so
  // produces no output at all.
  void SetUp() override {
    FileGramTest::SetUp();
    Write("XSL/Names.xsl",
          R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
          R"(<xsl:output method="xml" omit-xml-declaration="yes"/>)"
          R"(<xsl:template match="/"><Names><xsl:for-each select="//Row"><N><xsl:value-of select="Name"/></N>)"
          R"(</xsl:for-each></Names></xsl:template></xsl:stylesheet>)");
    Write("XSL/Nothing.xsl", R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
                             R"(<xsl:output method="text"/><xsl:template match="/"/></xsl:stylesheet>)");
  }
};

TEST_F(TransformTest, ARelativeStylesheetIsFoundUnderTheRootAndTheResultGoesToTheContext) {
  input->LoadXML(ThreeRows);
  Prepare(u"<Gram><Transform Name=\"T\" FileName=\"XSL/Names.xsl\" Source=\"INPUT\"><Seen/></Transform></Gram>");
  EXPECT_EQ(Run(), "");
  // Neither Destination nor DestinationField is given, so the text is stored under the
  // instruction's Name, T.
  EXPECT_EQ(TrimW(Context()->GetValue(u"T")), u"<Names><N>a</N><N>b</N><N>c</N></Names>");
  EXPECT_EQ(Steps(), (Lines{"seen:/"}));
}

TEST_F(TransformTest, AnEmptyResultStoresAnEmptyCursor) {
  input->LoadXML(ThreeRows);
  Prepare(
      u"<Gram><Transform Name=\"T\" FileName=\"XSL\\Nothing.xsl\" Source=\"INPUT\" Destination=\"xmlcursor\" "
      u"DestinationField=\"Out\"/></Gram>");
  EXPECT_EQ(Run(), "");
  TComPtr<IXMLCursor> out = Context()->GetCursor(u"Out");
  // The cursor must exist even though it is empty: a missing one would fail here, before IsEmpty
  // is asked.
  ASSERT_TRUE(out);
  EXPECT_TRUE(IsEmpty(out));
}

TEST_F(TransformTest, TheProcessorIsKeptUntilTheStylesheetChanges) {
  CheckFileAge = true;
  input->LoadXML(ThreeRows);
  Prepare(u"<Gram><Transform Name=\"T\" FileName=\"XSL/Names.xsl\" Source=\"INPUT\"/></Gram>");
  auto* transform = static_cast<TTransform*>(gram->Instructions().Items(0));
  EXPECT_EQ(Run(), "");
  // Kept only for comparing addresses. After the stylesheet changes the test looks at the output
  // instead, because a new processor could be allocated at the same address.
  IXSLProc* first = transform->Processor();
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(transform->Processor(), first);
  Write("XSL/Names.xsl",
        R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
        R"(<xsl:output method="text"/><xsl:template match="/">changed</xsl:template></xsl:stylesheet>)");
  // The rewrite follows the first write within moments, so the file is touched as well before the
  // next run checks its age.
  Touch("XSL/Names.xsl");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Context()->GetValue(u"T"), u"changed");
}

TEST_F(TransformTest, AStylesheetNamedByAValueMustStayInTheApplicationFolders) {
  Prepare(u"<Gram><Transform Name=\"T\" FileName=\"{$X}\" Source=\"INPUT\"/></Gram>");
  // The name is expanded at each run, so one prepared gram first meets a path that climbs out of
  // the root and then one inside it.
  Context()->SetValue(u"X", u"..\\..\\Names.xsl");
  EXPECT_NE(Run().find("TTransform.DoProcess - Name=T - The file "), std::string::npos);
  Context()->SetValue(u"X", u"XSL\\Names.xsl");
  EXPECT_EQ(Run(), "");
}

}  // namespace
