// DBExtract over SQLite: records as XML with types and formats, kinds and
// containers, paging, the per-row loop and its failures.
#include "DataGramTestSupport.h"

#include <libxml/dict.h>
#include <libxml/tree.h>

#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "script_engine/XMLInstrDBExtract.h"

namespace {

class DBExtractTest : public DataGramTest {
 public:
  void SetUp() override {
    DataGramTest::SetUp();
    Exec(u"CREATE TABLE People (ID INTEGER, NAME VARCHAR(50), TOWN VARCHAR(50))");
  }
  void TearDown() override {
    ClearRecordFilters();
    DataGramTest::TearDown();
  }
  void AddPeople(int count) {
    for (int i = 1; i <= count; ++i)
      Exec(u"INSERT INTO People VALUES (" + IntToStrW(i) + u", 'P" + IntToStrW(i) + u"', '" +
           (i % 2 ? u"Lyon" : u"Paris") + u"')");
  }
  // A gram of one DBExtract named P with the given attributes and children.
  void PrepareExtract(const std::string& attributes, const std::string& children = "",
                      const std::string& statement = "SELECT ID, NAME FROM People ORDER BY ID") {
    Prepare(Utf8ToWide("<Gram><DBExtract Name=\"P\" " + attributes + "><Statement>" + statement + "</Statement>" +
                       children + "</DBExtract></Gram>"));
  }
  TDBExtract* Extract() { return static_cast<TDBExtract*>(gram->Instructions().Items(0)); }
};

TEST_F(DBExtractTest, MultipleRowsGoIntoAContainerWithItsAttributes) {
  AddPeople(3);
  PrepareExtract("Kind=\"Multiple\"", "<TestStep Name=\"Row\"/>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(),
            "<Output><PS EOF=\"1\" StartingRow=\"0\" LastRow=\"2\" RowCount=\"3\" ExactPaging=\"0\" CurrentPage=\"1\" "
            "MaxRows=\"-1\" RecordName=\"P\"><P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P>"
            "<P><ID>3</ID><NAME>P3</NAME></P></PS></Output>\n");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:Row", "run:Row", "run:Row"}));
  EXPECT_EQ(Context()->GetValue(u"NAME"), u"P3");
  EXPECT_EQ(Extract()->GetProcessStats()->Fetches, 3);
}

// The rows' document keeps their element names once, in its dictionary,
// whether the rows are written straight into it or through their cursors
// (with steps run for each row).
TEST_F(DBExtractTest, TheRowsNamesAreKeptOnceInTheirDocument) {
  AddPeople(3);
  for (const char* children : {"", "<TestStep Name=\"Row\"/>"}) {
    SCOPED_TRACE(children);
    PrepareExtract("Kind=\"Multiple\"", children);
    EXPECT_EQ(RunAgain(), "");
    TComPtr<IXMLDOMHandle> handle;
    ASSERT_TRUE(Supports(output->GetDocument(), handle));
    xmlDocPtr doc = handle->GetDOMDocument()->Raw();
    ASSERT_NE(doc->dict, nullptr);
    const xmlChar* first = nullptr;
    int fields = 0;
    xmlNodePtr container = xmlDocGetRootElement(doc)->children;
    ASSERT_NE(container, nullptr);
    for (xmlNodePtr row = container->children; row; row = row->next)
      for (xmlNodePtr field = row->children; field; field = field->next, ++fields) {
        EXPECT_EQ(xmlDictOwns(doc->dict, field->name), 1) << field->name;
        if (!first) first = field->name;
        else if (xmlStrEqual(field->name, first)) EXPECT_EQ(field->name, first);
      }
    EXPECT_EQ(fields, 6);
    EXPECT_NE(OutputXML().find("<P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P>"
                               "<P><ID>3</ID><NAME>P3</NAME></P></PS></Output>"),
              std::string::npos);
  }
}

// The records read straight from the statement (nothing else reads the
// rows) are what the rows fetched first give (a child instruction reads
// them): the page, its attributes and the context; a page that stops
// before the end of the rows leaves nothing running on its data source.
TEST_F(DBExtractTest, RowsReadOnceGiveTheRecordsTheFetchedRowsGive) {
  const std::string statement = "SELECT ID, NAME, TOWN FROM People ORDER BY ID DESC";
  // A fresh gram and database for each run.
  auto prepare = [&](const char* attributes, const char* children) {
    TearDown();
    SetUp();
    AddPeople(5);
    Exec(u"INSERT INTO People VALUES (NULL, 'Zoë ✓', NULL)");
    PrepareExtract(attributes, children, statement);
  };
  for (const char* attributes : {"Kind=\"Multiple\"", "Kind=\"Multiple\" MaxRows=\"2\"", "Kind=\"Single\"",
                                 "Kind=\"Multiple\" MaxRows=\"3\" StartingRow=\"2\" TrimFieldValues=\"1\""}) {
    SCOPED_TRACE(attributes);
    std::string page[2], name[2];
    for (int once = 0; once < 2; ++once) {
      prepare(attributes, once ? "" : "<TestStep Name=\"Row\"/>");
      EXPECT_EQ(RunAgain(), "");
      page[once] = OutputXML();
      name[once] = WideToUtf8(Context()->GetValue(u"NAME"));
    }
    EXPECT_EQ(page[1], page[0]);
    EXPECT_EQ(name[1], name[0]);
  }
  prepare("Kind=\"Multiple\" MaxRows=\"2\"", "");
  EXPECT_EQ(RunAgain(), "");
  EXPECT_NE(OutputXML().find("EOF=\"0\""), std::string::npos) << OutputXML();
  Exec(u"DROP TABLE People");  // refused while a statement reads the table
}

// A failure of the database met among the rows read straight from the
// statement reads as the one the fetch of every row at the open gives.
TEST_F(DBExtractTest, AFailureAmongTheRowsReadsAsTheOpensFailure) {
  AddPeople(3);
  const std::string statement =
      "SELECT ID, NAME FROM People WHERE abs(CASE WHEN ID = 3 THEN -9223372036854775807 - 1 ELSE ID END) > 0 "
      "ORDER BY ID";
  PrepareExtract("Kind=\"Multiple\"", "<TestStep Name=\"Row\"/>", statement);
  const std::string fetched = RunAgain();
  EXPECT_NE(fetched.find("integer overflow"), std::string::npos) << fetched;
  TearDown();
  SetUp();
  AddPeople(3);
  PrepareExtract("Kind=\"Multiple\"", "", statement);
  EXPECT_EQ(RunAgain(), fetched);
}

// A data source name that matches none says which name it looked for.
TEST_F(DBExtractTest, AnUnknownDataSourceIsNamedInTheFailure) {
  PrepareExtract("", "<DataSource>Bookz</DataSource>");
  const std::string failure = Run();
  EXPECT_NE(failure.find("Database not assigned for query P\r\nIts DataSource \"BOOKZ\" names no data source of the "
                         "collection"),
            std::string::npos)
      << failure;
}

TEST_F(DBExtractTest, KindsOnEmptyAndOnSeveralRows) {
  struct {
    const char* attributes;
    int rows;
    const char* xml;
  } cases[] = {
      // A single record at the end of the data: every field empty.
      {"Kind=\"single\"", 0, "<Output><P><ID/><NAME/></P></Output>\n"},
      {"Kind=\"Multiple\"", 0,
       "<Output><PS EOF=\"1\" StartingRow=\"0\" LastRow=\"0\" RowCount=\"0\" ExactPaging=\"0\" CurrentPage=\"1\" "
       "MaxRows=\"-1\" RecordName=\"P\"/></Output>\n"},
      {"Kind=\"MultipleWithAtLeastOneRow\" MultipleContainerName=\"List\" RecordName=\"Person\"", 0,
       "<Output><List EOF=\"1\" StartingRow=\"0\" LastRow=\"0\" RowCount=\"1\" ExactPaging=\"0\" CurrentPage=\"1\" "
       "MaxRows=\"-1\" RecordName=\"Person\"><Person><ID/><NAME/></Person></List></Output>\n"},
      // The kind does not limit the rows.
      {"Kind=\"SINGLE\"", 3,
       "<Output><P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P><P><ID>3</ID><NAME>P3</NAME></P>"
       "</Output>\n"},
      {"", 2, "<Output><P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P></Output>\n"},
      {"Kind=\"Multiple\" CreateContainer=\"no\" MaxRows=\"1\"", 2,
       "<Output EOF=\"0\" StartingRow=\"0\" LastRow=\"0\" RowCount=\"1\" ExactPaging=\"0\" CurrentPage=\"1\" "
       "MaxRows=\"1\" RecordName=\"P\"><P><ID>1</ID><NAME>P1</NAME></P></Output>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    TearDown();
    SetUp();
    AddPeople(c.rows);
    PrepareExtract(c.attributes);
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(OutputXML(), c.xml);
  }
}

TEST_F(DBExtractTest, AnUnknownKindFailsThePrepare) {
  std::string message = "(none)";
  try {
    PrepareExtract("Kind=\"Many\"");
  } catch (const Exception& e) {
    message = U8s(e.Message());
  }
  EXPECT_EQ(message, "Kind must be set to Single or Multiple");  // through the gram's automation interface
  std::vector<std::string> log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "TDBExtract.PrepareFromDOMElement - Name=P");

  // The instruction itself raises the full text.
  TComPtr<IXMLCursor> element(new TXMLCursor());
  element->LoadXML(u"<DBExtract Name=\"X\" Kind=\"Many\"/>");
  auto* alone = new TDBExtract();
  try {
    alone->PrepareFromDOMElement(element.get());
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(U8s(e.Message()), "Kind must be set to Single or Multiple.");
  }
  alone->Free();
}

TEST_F(DBExtractTest, ExtremeRowsAndLimitsKeepThePageAttributesInRange) {
  AddPeople(3);
  PrepareExtract("Kind=\"Multiple\" MaxRows=\"4\"");
  Context()->SetValue(u"P_MAXROWS", u"-2147483648");
  ASSERT_EQ(Run(), "");
  TComPtr<IXMLCursor> list = output->Select(u"/Output/PS");
  EXPECT_EQ(list->GetValue(u"@MaxRows"), u"4");
  EXPECT_EQ(list->GetValue(u"@CurrentPage"), u"1");
  // The page of the lowest starting row with a limit of 0 (a division by -1).
  Context()->SetValue(u"P_MAXROWS", u"0");
  Context()->SetValue(u"P_STARTINGROW", u"-2147483648");
  ASSERT_EQ(RunAgain(), "");
  list = output->Select(u"/Output/PS");
  EXPECT_EQ(list->GetValue(u"@MaxRows"), u"0");
  EXPECT_EQ(list->GetValue(u"@CurrentPage"), u"2147483647");
}

TEST_F(DBExtractTest, StartingRowAndRowLimitComeFromTheRequest) {
  AddPeople(30);
  struct {
    const char* name;
    const char* value;
    const char* attributes;
    const char* expected;  // first ID and count of records, or the failure
  } cases[] = {
      {"PS_STARTINGROW", "20", "MaxRows=\"5\"", "21x5"},
      {"P_STARTINGROW", "3", "", "4x27"},
      {"P_MAXROWS", "2", "MaxRows=\"5\"", "1x2"},
      {"PS_MAXROWS", "10001", "MaxRows=\"5\"", "1x5"},
      {"P_MAXROWS", "-1", "MaxRows=\"4\"", "1x4"},
      {"P_MAXROWS", "many", "MaxRows=\"4\"", "1x4"},
      // A limit below -1 means nothing: the property serves.
      {"P_MAXROWS", "-5", "MaxRows=\"4\"", "1x4"},
      {"P_MAXROWS", "-2147483648", "MaxRows=\"4\"", "1x4"},
      {"P_MAXROWS", "", "MaxRows=\"abc\"", "1x30"},
      {"PS_STARTINGROW", "abc", "", "'abc' is not a valid integer value"},
      // The StartingRow property is the first row when the request names
      // none; MaxRowsLimit caps the limit a request may ask for.
      {"P_MAXROWS", "", "StartingRow=\"10\" MaxRows=\"5\"", "11x5"},
      {"P_STARTINGROW", "2", "StartingRow=\"10\"", "3x28"},
      {"P_MAXROWS", "20", "MaxRows=\"5\" MaxRowsLimit=\"10\"", "1x5"},
      {"P_MAXROWS", "10", "MaxRows=\"5\" MaxRowsLimit=\"10\"", "1x10"},
      {"P_MAXROWS", "10000", "MaxRows=\"5\"", "1x30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    TearDown();
    SetUp();
    AddPeople(30);
    PrepareExtract(std::string("Kind=\"Multiple\" ") + c.attributes);
    Context()->SetValue(Utf8ToWide(c.name), Utf8ToWide(c.value));
    std::string failure = Run();
    if (!failure.empty()) {
      EXPECT_EQ(failure, c.expected);
      EXPECT_EQ(LogLines().at(0), "TDBExtract.DoProcess.SkipRows");
      continue;
    }
    TComPtr<IXMLCursor> records = output->Select(u"/Output/PS/P");
    EXPECT_EQ(U8s(records->GetValue(u"ID")) + "x" + std::to_string(records->GetCount()), c.expected);
  }
}

// With a record name of its own, the record's names come first, then the
// instruction's; the names are read in any case, and a run reads the
// values the context holds now.
TEST_F(DBExtractTest, StartingRowAndRowLimitFollowTheRecordNameAndTheRequest) {
  AddPeople(30);
  PrepareExtract("Kind=\"Multiple\" RecordName=\"R\"");
  struct {
    std::vector<std::pair<const char*, const char*>> values;
    const char* expected;  // first ID and count of records
  } cases[] = {
      {{{"RS_STARTINGROW", "20"}}, "21x10"},
      {{{"r_startingrow", "5"}}, "6x25"},
      {{{"P_STARTINGROW", "7"}}, "8x23"},
      {{{"PS_STARTINGROW", "7"}}, "1x30"},  // the instruction's name in the plural is not read
      {{{"RS_STARTINGROW", "2"}, {"R_STARTINGROW", "9"}, {"P_STARTINGROW", "9"}}, "3x28"},
      {{{"R_STARTINGROW", "4"}, {"P_STARTINGROW", "9"}}, "5x26"},
      {{{"ps_maxrows", "3"}}, "1x3"},
      {{{"P_MAXROWS", "6"}}, "1x6"},
      {{{"PS_MAXROWS", "2"}, {"P_MAXROWS", "6"}}, "1x2"},
      {{{"R_MAXROWS", "2"}}, "1x30"},  // the limit is the instruction's alone
      {{}, "1x30"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.values) trace += std::string(name) + "=" + value + " ";
    SCOPED_TRACE(trace);
    for (const char* name :
         {"RS_STARTINGROW", "R_STARTINGROW", "P_STARTINGROW", "PS_STARTINGROW", "PS_MAXROWS", "P_MAXROWS", "R_MAXROWS"})
      Context()->SetValue(Utf8ToWide(name), u"");
    for (const auto& [name, value] : c.values) Context()->SetValue(Utf8ToWide(name), Utf8ToWide(value));
    ASSERT_EQ(RunAgain(), "");
    TComPtr<IXMLCursor> records = output->Select(u"/Output/PS/R");
    EXPECT_EQ(U8s(records->GetValue(u"ID")) + "x" + std::to_string(records->GetCount()), c.expected);
  }
}

TEST_F(DBExtractTest, ExactPagingCountsWithACountQueryAndListsThePages) {
  Exec(u"CREATE TABLE Big (ID INTEGER, TOWN VARCHAR(10))");
  for (int i = 0; i < 95; ++i) Exec(u"INSERT INTO Big VALUES (" + IntToStrW(i) + u", 'lyon')");
  Exec(u"INSERT INTO Big VALUES (100, 'LYON')");
  output->LoadXML(u"<document><Output/></document>");
  Prepare(
      uR"(<Gram><DBExtract Name="P" Kind="Multiple" MaxRows="10" ExactPaging="1">
      <Statement>select ID from Big where TOWN = :TOWN order by ID</Statement></DBExtract></Gram>)");
  // The literal and parameter parts keep their case, so the count matches the rows.
  EXPECT_EQ(Extract()->CountStatement(), u"select COUNT(*) AS RECORDCOUNT from Big where TOWN = :TOWN ");
  Context()->SetValue(u"TOWN", u"lyon");
  Context()->SetValue(u"PS_STARTINGROW", u"18");
  TComPtr<IXMLCursor> outputNode = output->Select(u"/document/Output");
  static_cast<IXMLGram*>(gram)->Process(input.get(), outputNode.get());
  TComPtr<IXMLCursor> ps = output->Select(u"/document/Output/PS");
  ASSERT_FALSE(ps->GetEOF());
  EXPECT_EQ(ps->GetValue(u"@RowCount"), u"95");
  EXPECT_EQ(ps->GetValue(u"@PageCount"), u"11");
  EXPECT_EQ(ps->GetValue(u"@CurrentPage"), u"3");
  EXPECT_EQ(ps->GetValue(u"@StartingRow"), u"18");
  EXPECT_EQ(ps->GetValue(u"@LastRow"), u"27");  // the row limit ends the loop before the row count moves
  EXPECT_EQ(ps->GetValue(u"@ExactPaging"), u"1");
  EXPECT_EQ(ps->GetValue(u"@EOF"), u"0");
  EXPECT_EQ(ps->Select(u"P")->GetCount(), 10);
  TComPtr<IXMLCursor> items = output->Select(u"/document/PageItems");
  ASSERT_FALSE(items->GetEOF());
  EXPECT_EQ(items->GetValue(u"@PageID"), ps->GetValue(u"@PageID"));
  EXPECT_EQ(U8s(items->GetValue(u"@PageID")).rfind("P_", 0), 0u);
  EXPECT_EQ(items->Select(u"Page")->GetCount(), 11);
}

TEST_F(DBExtractTest, TheFishEyeListsPagesAroundTheCurrentOne) {
  using V = std::vector<int32_t>;
  auto range = [](int from, int to, V v = {}) {
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  };
  EXPECT_EQ(TDBExtract::ListedPages(20, 10, true), range(17, 20, range(7, 13, {1, 2, 3})));
  EXPECT_EQ(TDBExtract::ListedPages(20, 19, true), range(16, 20, {1, 2, 3}));
  EXPECT_EQ(TDBExtract::ListedPages(5, 3, true), range(1, 5));
  EXPECT_EQ(TDBExtract::ListedPages(20, 10, false), range(1, 20));
  // Near the start every page before the window is listed.
  EXPECT_EQ(TDBExtract::ListedPages(20, 6, true), range(17, 20, range(1, 9)));
  EXPECT_EQ(TDBExtract::ListedPages(20, 1, true), range(17, 20, range(1, 4)));
}

TEST_F(DBExtractTest, DeclaredTypesAndFormatsShapeTheValues) {
  Exec(
      u"CREATE TABLE T (N INTEGER, S VARCHAR(50), M VARCHAR(50), D VARCHAR(30), F REAL, C VARCHAR(20), "
      u"Q VARCHAR(20), B VARCHAR(20), lower VARCHAR(5))");
  Exec(
      u"INSERT INTO T VALUES (42, 'a\"b''c\\d', 'one' || char(13,10) || 'two', '05/03/2024 10:30:00', 3.25, "
      u"'x<y', 'plain', '   ', 'low')");
  Prepare(
      uR"(<Gram><DBExtract Name="R" ReplaceBlankValues="-" TrimFieldValues="1" UpperCaseElements="yes">
      <Statement>SELECT N, S, M, D, F, C, Q, B, lower FROM T</Statement>
      <Fields>
        <Field><Name>N</Name><Type>INTEGER</Type><Format>%.5d</Format></Field>
        <Field><Name>S</Name><Format>singleline</Format></Field>
        <Field><Name>M</Name><Type>MULTILINE</Type></Field>
        <Field><Name>D</Name><Type>DATE</Type><CustomFormat>yyyy-mm-dd</CustomFormat><Format>ignored</Format></Field>
        <Field><Name>F</Name><Type>FLOAT</Type><Format>%.1f</Format></Field>
        <Field><Name>C</Name><Format>CDATA</Format></Field>
        <Field><Name>Q</Name><Type>VARCHAR</Type><Format>[%s]</Format></Field>
        <Field><Name>lower</Name><Type>VARCHAR</Type><Format>(%s)</Format></Field>
      </Fields></DBExtract></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(
      OutputXML(),
      "<Output><R><N>00042</N><S>a&amp;quot;b&amp;#39;c\\\\d</S><M><LINE>one</LINE><LINE>two</LINE></M>"
      "<D>2024-03-05</D><F>3,3</F><C><![CDATA[x<y]]></C><Q>[plain]</Q><B>-</B><LOWER>(low)</LOWER></R></Output>\n");
  // The context keeps the values, not the formatted texts.
  EXPECT_EQ(Context()->GetValue(u"N"), u"42");
  EXPECT_EQ(Context()->GetValue(u"B"), u"-");
}

TEST_F(DBExtractTest, ColumnNamesThatAreNotOneElementEachKeepTheirMeaning) {
  struct {
    const char* attributes;
    const char* statement;
    const char* xml;
    const char16_t* name;  // a context value after the last row
    const char16_t* value;
  } cases[] = {
      // Plain names, trimmed, blanks replaced and upper-cased.
      {"TrimFieldValues=\"1\" ReplaceBlankValues=\"-\" UpperCaseElements=\"yes\"",
       "SELECT ID AS id, ' ' || NAME || ' ' AS Name, '  ' AS Blank FROM People ORDER BY ID",
       "<Output><P><ID>1</ID><NAME>P1</NAME><BLANK>-</BLANK></P><P><ID>2</ID><NAME>P2</NAME><BLANK>-</BLANK></P>"
       "</Output>\n",
       u"NAME", u"P2"},
      // A name given twice: the second value is the first element's text.
      {"", "SELECT ID, NAME, TOWN AS NAME FROM People ORDER BY ID",
       "<Output><P><ID>1</ID><NAME>Lyon</NAME></P><P><ID>2</ID><NAME>Paris</NAME></P></Output>\n", u"NAME", u"Paris"},
      // A name read as a path: an attribute of the record.
      {"", "SELECT ID, TOWN AS \"@TOWN\" FROM People ORDER BY ID",
       "<Output><P TOWN=\"Lyon\"><ID>1</ID></P><P TOWN=\"Paris\"><ID>2</ID></P></Output>\n", u"@TOWN", u"Paris"},
      // An empty value makes an empty element.
      {"", "SELECT ID, '' AS E FROM People ORDER BY ID",
       "<Output><P><ID>1</ID><E/></P><P><ID>2</ID><E/></P></Output>\n", u"E", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    TearDown();
    SetUp();
    AddPeople(2);
    PrepareExtract(c.attributes, "", c.statement);
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(OutputXML(), c.xml);
    EXPECT_EQ(Context()->GetValue(c.name), c.value);
  }
}

TEST_F(DBExtractTest, FormatFieldsCDATAWritesUnformattedValuesAsCDATA) {
  AddPeople(1);
  PrepareExtract("FormatFields=\"cdata\"",
                 "<Fields><Field><Name>ID</Name><Type>INTEGER</Type><Format>%.3d</Format></Field></Fields>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(), "<Output><P><ID><![CDATA[001]]></ID><NAME><![CDATA[P1]]></NAME></P></Output>\n");
}

TEST_F(DBExtractTest, XMLFieldsAreParsedSelectedAndCompletedBySubFields) {
  Exec(u"CREATE TABLE Docs (ID INTEGER, BODY VARCHAR(200))");
  Exec(u"INSERT INTO Docs VALUES (1, '<Doc><Head><Title>t</Title><Code>7</Code><Text>a</Text></Head></Doc>')");
  Exec(u"INSERT INTO Docs VALUES (2, '')");
  Prepare(
      uR"(<Gram><DBExtract Name="D"><Statement>SELECT ID, BODY FROM Docs ORDER BY ID</Statement>
      <Fields><Field><Name>BODY</Name><Type>XML</Type><Select>Doc/Head</Select><Fields>
        <Field><Name>Code</Name><Type>INTEGER</Type><Format>%.3d</Format></Field>
        <Field><Name>Lines</Name><SourceField>Text</SourceField><Type>MULTILINE</Type></Field>
        <Field><Name>Missing</Name></Field>
      </Fields></Field></Fields></DBExtract></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(),
            "<Output><D><ID>1</ID><Head><Title>t</Title><Code>007</Code><Text>a</Text><Lines><LINE>a</LINE></Lines>"
            "</Head></D><D><ID>2</ID></D></Output>\n");
  EXPECT_EQ(Context()->GetValue(u"Code"), u"7");  // the raw value; the last row had no document
}

TEST_F(DBExtractTest, NotXMLInAnXMLFieldFailsTheRun) {
  Exec(u"CREATE TABLE Docs (BODY VARCHAR(200))");
  Exec(u"INSERT INTO Docs VALUES ('<open>')");
  Prepare(
      uR"(<Gram><DBExtract Name="D"><Statement>SELECT BODY FROM Docs</Statement>
      <Fields><Field><Name>BODY</Name><Format>XML</Format></Field></Fields></DBExtract></Gram>)");
  EXPECT_NE(Run(), "");
  std::vector<std::string> log = LogLines();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "TDBExtract.DoProcess.ProcessXML");
  EXPECT_EQ(log[1], "TDBExtract.DoProcess.ProcessRecord");
  EXPECT_EQ(log[2], "TDBExtract.DoProcess - Name=D\r\nSELECT BODY FROM Docs\r\n");
}

TEST_F(DBExtractTest, WithoutOutputTheRowsStillReachTheContextAndTheChildren) {
  AddPeople(2);
  std::vector<std::string> seen;
  gram->AfterInstruction = {[&](IXMLInstruction* i, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor* out, bool&) {
    if (i->GetName() == u"Row") seen.push_back(U8s(Context()->GetValue(u"ID")) + (out ? "+out" : ""));
  }};
  PrepareExtract("Kind=\"Multiple\" GenerateOutput=\"false\"",
                 "<TestStep Name=\"Row\"/><Fields><Field><Name>NAME</Name><Type>XML</Type></Field></Fields>",
                 "SELECT ID FROM People ORDER BY ID");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(OutputXML(), "<Output/>\n");
}

TEST_F(DBExtractTest, SkipFetchAndTheInternalEventsPassOverRows) {
  AddPeople(4);
  // The code handler of BeforeInternalInstruction sees the row in the context.
  gram->BeforeInternalInstruction = {[&](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*,
                                         bool& skip) { skip = Context()->GetValue(u"ID") == u"4"; }};
  PrepareExtract("SkipFetch=\"Context.ID = '2'\"");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(), "<Output><P><ID>1</ID><NAME>P1</NAME></P><P><ID>3</ID><NAME>P3</NAME></P></Output>\n");
  // With a variable the condition is expanded on every row.
  TearDown();
  SetUp();
  AddPeople(4);
  PrepareExtract("SkipFetch=\"Context.ID = '{$Other}'\"");
  Context()->SetValue(u"Other", u"3");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(),
            "<Output><P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P><P><ID>4</ID><NAME>P4</NAME></P>"
            "</Output>\n");
}

TEST_F(DBExtractTest, EachRecordPutsItsValuesBackIntoTheContext) {
  AddPeople(2);
  // What the event before the record sets is replaced by the row's value.
  gram->BeforeInternalInstruction = {[&](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
    Context()->SetValue(u"NAME", u"changed");
  }};
  PrepareExtract("TrimFieldValues=\"1\"", "", "SELECT ID, NAME || ' ' AS NAME FROM People ORDER BY ID");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(), "<Output><P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P></Output>\n");
  EXPECT_EQ(Context()->GetValue(u"NAME"), u"P2");
  // Without anything between the fetch and the record, trimmed values
  // still reach the context trimmed.
  TearDown();
  SetUp();
  AddPeople(2);
  PrepareExtract("TrimFieldValues=\"1\"", "", "SELECT ID, NAME || ' ' AS NAME FROM People ORDER BY ID");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Context()->GetValue(u"NAME"), u"P2");
}

// Whatever reads the context around the records sees each row's values
// there; without anything reading it, the context still ends with the last
// record's values (not those of a row a limit left out).
TEST_F(DBExtractTest, TheContextHoldsTheRowWhereverItIsRead) {
  AddPeople(3);
  std::vector<std::string> seen;
  gram->AfterInternalInstruction = {[&](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
    seen.push_back(WideToUtf8(Context()->GetValue(u"NAME")));
  }};
  PrepareExtract("Kind=\"Multiple\"");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{"P1", "P2", "P3"}));

  struct {
    const char* attributes;
    const char16_t* id;
    const char16_t* name;
  } cases[] = {
      {"Kind=\"Multiple\"", u"3", u"P3"},
      {"Kind=\"Multiple\" MaxRows=\"2\"", u"2", u"P2"},
      {"Kind=\"Multiple\" UpperCaseElements=\"yes\" ReplaceBlankValues=\"-\"", u"3", u"P3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    TearDown();
    SetUp();
    AddPeople(3);
    PrepareExtract(c.attributes);
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Context()->GetValue(u"ID"), c.id);
    EXPECT_EQ(Context()->GetValue(u"NAME"), c.name);
  }
}

// The records take their texts from the driver in UTF-8 where nothing else
// reads the rows. The document and the context are those the query's field
// texts give, for a table of column types, NULLs, empty, blank, non-ASCII
// and markup texts, with trimming and blank replacement, a starting row and
// a row limit, and with an event reading the context at every record.
TEST_F(DBExtractTest, RecordsTakenInUtf8AreTheFieldTexts) {
  auto fill = [&] {
    Exec(
        u"CREATE TABLE Mixed (I INTEGER, D DOUBLE, M CURRENCY, B BOOLEAN, DT DATETIME, V VARCHAR(20), X MEMO, "
        u"Z BLOB, S SMALLINT, L BIGINT, Y BYTE)");
    Exec(
        u"INSERT INTO Mixed VALUES (1, 2.5, 3.25, 1, '2004-03-07 14:30:00', 'Zoë ✓ 😀', '<a & b>', x'00FF', 2, "
        u"9007199254740993, 7)");
    Exec(u"INSERT INTO Mixed VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    Exec(u"INSERT INTO Mixed VALUES ('', 'text', 7, 0, 'not a date', '', '  ', '', '', 'x', '')");
    Exec(
        u"INSERT INTO Mixed VALUES (-9000000000, 1e300, 0, 2, 38000.5, '  padded  ', char(9) || 'tab', 'AB', 70000, "
        u"-5, 300)");
    Exec(u"INSERT INTO Mixed VALUES (-7, 20226.17, -1.5, 0, 2.5, 'Ünï', 'é', 'é', -3, 0.5, -1)");
  };
  const std::string sql =
      "SELECT I, D, M, B, DT, V, X, Z, S, L, Y, I * 2 AS E, D / 2 AS H, 'lit' AS C FROM Mixed ORDER BY rowid";
  struct TLast {
    std::vector<WideString> names, texts;
  };
  // Each row the statement gives from From on (Count of them, -1: all), as
  // the query's field texts make it, and the last one's texts.
  auto expected = [&](int from, int count, bool trim, const WideString& blank, TLast& last) {
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->LoadXML(u"<Output/>");
    TDacQuery q;
    q.SetName(u"expected");
    q.SetDatabase(shop);
    q.SQL().SetText(Utf8ToWide(sql));
    q.Open();
    for (int row = 0; !q.Eof(); q.Next(), ++row) {
      if (row < from || (count >= 0 && row >= from + count)) continue;
      TComPtr<IXMLCursor> record = doc->AppendChild(u"P", WideString());
      last = {};
      for (int i = 0; i < q.FieldCount(); ++i) {
        WideString text = q.GetFieldNoAsString(i);
        if (trim) text = TrimW(text);
        if (!blank.empty() && TrimW(text).empty()) text = blank;
        record->AppendChild(q.GetFieldName(i), text);
        last.names.push_back(q.GetFieldName(i));
        last.texts.push_back(text);
      }
    }
    q.Close();
    return U8s(doc->GetXML());
  };
  struct {
    const char* attributes;
    const char16_t* startingRow;
    int from, count;
    bool trim;
    const char16_t* blank;
    bool event;
  } cases[] = {
      {"", u"", 0, -1, false, u"", false},
      {"TrimFieldValues=\"1\" ReplaceBlankValues=\"-\"", u"", 0, -1, true, u"-", false},
      {"MaxRows=\"2\"", u"1", 1, 2, false, u"", false},
      {"TrimFieldValues=\"1\"", u"", 0, -1, true, u"", true},
      {"", u"", 0, -1, false, u"", true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attributes) + (c.event ? " with an event" : ""));
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    fill();
    Context()->SetValue(u"P_STARTINGROW", c.startingRow);
    TLast last;
    const std::string want = expected(c.from, c.count, c.trim, c.blank, last);
    std::vector<std::vector<WideString>> seen;
    if (c.event)
      gram->AfterInternalInstruction = {
          [&](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
            seen.emplace_back();
            for (const WideString& name : last.names) seen.back().push_back(Context()->GetValue(name));
          }};
    PrepareExtract(c.attributes, "", sql);
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(OutputXML(), want);
    for (size_t i = 0; i < last.names.size(); ++i)
      EXPECT_EQ(U8s(Context()->GetValue(last.names[i])), U8s(last.texts[i])) << U8s(last.names[i]);
    if (c.event) {
      ASSERT_EQ(seen.size(), 5u);
      EXPECT_EQ(seen.back(), last.texts);
    }
  }
}

TEST_F(DBExtractTest, ExceptionModeShowsTheContextValuesInsteadOfTheRows) {
  AddPeople(1);
  PrepareExtract("ExceptionMode=\"true\"");
  Context()->SetValue(u"Tavrik_Exception", u"failed before");
  Context()->SetValue(u"NAME", u"typed by the user");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(OutputXML(), "<Output><P><ID/><NAME>typed by the user</NAME></P></Output>\n");
  Context()->SetValue(u"Tavrik_Exception", u"");
  EXPECT_EQ(RunAgain(), "");
  EXPECT_EQ(OutputXML(), "<Output><P><ID>1</ID><NAME>P1</NAME></P></Output>\n");
}

TEST_F(DBExtractTest, ParametersAndStatementVariablesAreBoundAsForDBBatch) {
  AddPeople(5);
  PrepareExtract(
      "Kind=\"Multiple\"",
      "<Params><Param><Name>TOWN</Name><Type>VARCHAR</Type><CheckConstraint>1</CheckConstraint></Param></Params>",
      "SELECT ID FROM People WHERE TOWN = :TOWN ORDER BY {$Order}");
  input->LoadXML(u"<Input><TOWN>Paris</TOWN></Input>");
  Context()->SetValue(u"Order", u"ID");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(output->Select(u"/Output/PS/P")->GetCount(), 2);
  input->LoadXML(u"<Input/>");
  std::string m = RunAgain();
  EXPECT_EQ(m, "Check constraint on param 'TOWN' of type 'VARCHAR'. Value '' is not correct");
  std::vector<std::string> log = LogLines();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[2], "TDBExtract.DoProcess.OpenStatement");
  EXPECT_EQ(log[3], "TDBExtract.DoProcess - Name=P\r\nSELECT ID FROM People WHERE TOWN = :TOWN ORDER BY ID\r\n");
}

// One extract run again and again writes each run's own columns, as its
// statement gives them: the same again, others, one that is no element
// name, and the first ones back.
TEST_F(DBExtractTest, EachRunWritesTheColumnsItsStatementGives) {
  AddPeople(2);
  PrepareExtract("Kind=\"Multiple\"", "", "SELECT {$Columns} FROM People ORDER BY ID");
  const std::vector<std::pair<std::u16string, std::string>> runs = {
      {u"ID, NAME", "<P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P>"},
      {u"ID, NAME", "<P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P>"},
      {u"TOWN, ID AS NAME", "<P><TOWN>Lyon</TOWN><NAME>1</NAME></P><P><TOWN>Paris</TOWN><NAME>2</NAME></P>"},
      {u"ID * 2, NAME", "<P><COLUMN1>2</COLUMN1><NAME>P1</NAME></P><P><COLUMN1>4</COLUMN1><NAME>P2</NAME></P>"},
      {u"ID, NAME", "<P><ID>1</ID><NAME>P1</NAME></P><P><ID>2</ID><NAME>P2</NAME></P>"}};
  for (const auto& [columns, rows] : runs) {
    SCOPED_TRACE(WideToUtf8(columns));
    Context()->SetValue(u"Columns", columns);
    output->LoadXML(u"<Output/>");
    EXPECT_EQ(RunAgain(), "");
    EXPECT_NE(OutputXML().find(">" + rows + "</PS>"), std::string::npos) << OutputXML();
  }
}

TEST_F(DBExtractTest, AKilledRequestEndsTheLoopQuietly) {
  AddPeople(3);
  PrepareExtract("", "<TestStep Name=\"Row\" Kill=\"1\"/>");
  EXPECT_EQ(Run(), "REQUEST_KILLED");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:Row"}));
}

TEST_F(DBExtractTest, ACollectionQueryThatIsMissingFailsEveryRun) {
  Prepare(uR"(<Gram><DBExtract Name="P" Query="Nowhere"/></Gram>)");
  EXPECT_NE(Run(), "");
  EXPECT_EQ(LogLines().at(0), "TDBExtract.DoProcess - Name=P Query not assigned");
}

TEST_F(DBExtractTest, RecordFiltersResolvedFromTheDatabaseName) {
  AddPeople(3);
  std::vector<std::string> fields;
  SetRecordFilterHandlerName(u"shop", u"Rules.OnlyOdd");
  RegisterRecordFilter(u"rules", u"onlyodd",
                       [&](IXMLContext* context, TDacQuery*, const TWideStrings& filter, bool& skip) {
                         fields.push_back(U8s(filter.GetCommaText()));
                         skip = context->GetValue(u"ID") == u"2";
                       });
  PrepareExtract("", "<Filter><Field>ID</Field><Field>NAME</Field></Filter>");
  EXPECT_TRUE(Extract()->HasFilterHandler());
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "ID,NAME");
  EXPECT_EQ(output->Select(u"/Output/P")->GetCount(), 2);

  // A handler name without a dot leaves the instruction without filter.
  TearDown();
  SetUp();
  SetRecordFilterHandlerName(u"SHOP", u"NoDot");
  PrepareExtract("", "<Filter><Field>ID</Field></Filter>");
  EXPECT_FALSE(Extract()->HasFilterHandler());
}

}  // namespace
