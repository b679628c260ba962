// The client mark through real grams over SQLite: a client value keeps its
// mark through every instruction write, reaches SQL text only as a number
// or a bound parameter, and never gives the object store its user, scope,
// right, owner, enabled flag or id. Each attempt is a request that must not
// do what it tries.
#include <utility>
#include <vector>

#include "DataGramTestSupport.h"
#include "foundation/Errors.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLClientMarks.h"

namespace {

using TValues = std::vector<std::pair<const char*, const char*>>;

// Runs grams against a SQLite shop and judges them by the rows left behind: a client value that
// lost its mark would be pasted as SQL and change the result. Each TAttempt is one such run.
// Attempt() sets its Client values with SetClientValue, which marks them, its Plain values with
// SetValue, which does not, and returns the failure; the table loops rebuild the database first
// and run Check afterwards. Values from the input document are treated like client values. The
// last two tests need no database and call the expansion functions directly with a context.
struct TAttempt {
  const char* What;
  const char* Gram;     // the instructions of the gram
  TValues Client;       // context values the client sent
  TValues Plain;        // context values the application set
  const char* Input;    // the input document ("" = <Input/>)
  const char* Failure;  // a part of the failure ("" = the run succeeds)
  const char* Check;    // a SELECT after the run ...
  const char* Rows;     // ... and its rows
};

// Deletes the orders whose code is the value of the named variable, pasted
// between single quotes.
std::string DeleteByCode(const std::string& name) {
  // The placeholder stands alone between quotes, so a marked value is bound and compared as text.
  // An unmarked one is pasted: x' OR '1'='1 would give Code = 'x' OR '1'='1' and delete the three
  // orders. A count of 3 after this statement therefore shows that the mark held, and 0 that it
  // was lost.
  return "<DBBatch Name=\"Delete\"><DataSource>shop</DataSource><Statement>DELETE FROM Orders WHERE Code = '{$" + name +
         "}'</Statement></DBBatch>";
}

// Breaks out of a literal and matches every row.
constexpr const char* kOrAll = "x' OR '1'='1";
// The same once it stands inside an XML document pasted between quotes.
constexpr const char* kOrAllInXML = "' OR 1=1 OR 'a'='";

class ClientMarkTest : public DataGramTest {
 public:
  // Builds the whole shop anew, since the table loops call it once for each attempt. The two
  // stored objects get ids above 200, which keeps them apart from ids the generator hands out,
  // such as 101.
  void SetUp() override {
    DataGramTest::SetUp();
    Exec(u"CREATE TABLE Orders (ID INTEGER, Code VARCHAR(200), Owner VARCHAR(20))");
    Exec(u"INSERT INTO Orders VALUES (1, 'A', 'ann'), (2, 'B', 'bob'), (3, 'C', 'cy')");
    Exec(u"CREATE TABLE Notes (Body VARCHAR(400))");
    generator = SetUpObjectStore();
    // Two stored objects of scope 3.
    Exec(
        u"INSERT INTO K (K_ID, K_SCOPE, K_VERSION, K_ENABLED, K_SYSTEM, K_DATA) VALUES "
        u"(201, 3, 201, 1, '<K_SYSTEM/>', '<CAR/>'), (202, 3, 202, 1, '<K_SYSTEM/>', '<CAR/>')");
  }
  void TearDown() override {
    SetTavrikGenerator(nullptr);
    DataGramTest::TearDown();
  }

  // The failure of one attempt's run ("" when it succeeds).
  std::string Attempt(const TAttempt& a) {
    Prepare(Utf8ToWide(std::string("<Gram>") + a.Gram + "</Gram>"));
    TComPtr<IXMLContextMarks> marks;
    EXPECT_TRUE(Supports(Context(), marks));
    for (const auto& [name, value] : a.Client) marks->SetClientValue(Utf8ToWide(name), Utf8ToWide(value));
    for (const auto& [name, value] : a.Plain) Context()->SetValue(Utf8ToWide(name), Utf8ToWide(value));
    if (*a.Input) input->LoadXML(Utf8ToWide(a.Input));
    return Run();
  }

  TComPtr<TTavrikGenerator> generator;
};

TEST_F(ClientMarkTest, AClientValueNeverChangesWhatTheStatementsDo) {
  // TAttempt keeps bare pointers, so the strings built here are named locals that live until the
  // loop ends; a temporary passed with c_str() would be gone before the run.
  const std::string kDeleteC = DeleteByCode("C");
  const std::string kDeleteC2 = DeleteByCode("C2");
  // An Assign of one field into the context value C2, then the delete by C2.
  auto assignC2 = [&](const std::string& field) {
    // The delete reads C2 and not C, so it sees the mark only if Assign carried it from one to the
    // other. The field text given here picks the way the value is fetched.
    return "<Assign Name=\"A\"><Fields><Field><Name>C2</Name>" + field +
           "<Destination>CONTEXT</Destination></Field></Fields></Assign>" + kDeleteC2;
  };
  const std::string copyName = assignC2("<SourceField>C</SourceField>");
  const std::string templateC2 = assignC2("<Source>TEMPLATE</Source><Value>{$C}</Value>");
  const std::string fallbackC2 = assignC2("<SourceField>Unset</SourceField><Value>{$C}</Value>");
  const std::string inputC2 = assignC2("<Source>INPUT</Source><SourceField>C</SourceField>");
  // Without an output (GenerateOutput off) Copy writes into the context.
  const std::string copyC2 =
      "<DBExtract Name=\"E\" Kind=\"Single\" GenerateOutput=\"0\"><DataSource>shop</DataSource>"
      "<Statement>SELECT 1 AS One</Statement><Copy Name=\"K\"><Fields><Field><Name>C2</Name></Field></Fields>"
      "</Copy></DBExtract>" +
      kDeleteC2;
  // Code starts as a client value, and Tavrik_Exception is set, so ExceptionMode writes Code back
  // to the context. The final count of 3 rules out two errors at once: a lost mark would leave 0
  // orders, and the stored code A of row 1 would leave 2.
  const std::string writeBack =
      "<DBExtract Name=\"E\" Kind=\"Single\" ExceptionMode=\"1\" GenerateOutput=\"0\"><DataSource>shop"
      "</DataSource><Statement>SELECT Code FROM Orders WHERE ID = 1</Statement></DBExtract>" +
      DeleteByCode("Code");
  // The parameter Doc is an XML document built from C, and its text becomes a context value that
  // the delete then uses. The client text now sits between tags, so it must close the quote opened
  // before the first tag and open one for the last: '...' OR 1=1 OR 'a'='...'. That is why this
  // run takes kOrAllInXML.
  const std::string xmlParam =
      "<DBBatch Name=\"N\"><DataSource>shop</DataSource><Statement>INSERT INTO Notes (Body) VALUES (:Doc)"
      "</Statement><Params><Param><Name>Doc</Name><Type>XML</Type><Fields><Field><Name>C</Name></Field></Fields>"
      "</Param></Params></DBBatch>" +
      DeleteByCode("Doc");
  // DATE comes from the client and ID from the application, and both end up in the one text Doc.
  // One client part is enough to mark the whole document.
  const std::string xmlUpdate =
      "<XMLUpdate Name=\"U\" Source=\"CONTEXT\" SourceField=\"Doc\" Destination=\"CONTEXT\"><Fragments><Fragment>"
      "<Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField><Fields><Field><Name>ID</Name></Field>"
      "<Field><Name>DATE</Name></Field></Fields></Fragment></Fragments></XMLUpdate>" +
      DeleteByCode("Doc");
  const std::string kName =
      "<KInsert Name=\"New\"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT><K_NAME_>{$C}</K_NAME_>"
      "<Fields><Field>Colour</Field></Fields></KInsert>" +
      DeleteByCode("K_NAME_");
  const std::string matchC2 = "<Match Name=\"M\" Select=\"Row\" FillContext=\"TRUE\">" + kDeleteC2 + "</Match>";
  // CarID names the context value that may give the id; the attempt sets it as New.CarID, with the
  // name of the instruction in front. When it is not set, the generator gives the id, which is the
  // 101 expected below.
  const char* const kInsert =
      "<KInsert Name=\"New\"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT><K_ID>CarID</K_ID>"
      "<Fields><Field>Colour</Field></Fields></KInsert>";
  const char* const kDelete = "<KDelete Name=\"Del\"><DataSource>shop</DataSource><K_ID>{$Which}</K_ID></KDelete>";
  // The insert takes its scope from USER_SCOPE in the context. Assign copies the client's S there
  // first, and the insert must refuse it although the client sent nothing under the name
  // USER_SCOPE.
  const std::string assignScope =
      std::string(
          "<Assign Name=\"A\"><Fields><Field><Name>USER_SCOPE</Name><SourceField>S</SourceField>"
          "<Destination>CONTEXT</Destination></Field></Fields></Assign>") +
      kInsert;

  const char* const kCount = "SELECT COUNT(*) FROM Orders";
  const char* const kIds = "SELECT ID FROM Orders ORDER BY ID";
  // KDelete disables an object and keeps its row, so K_ENABLED is read along with the id: 202|0
  // means that object 202 was disabled.
  const char* const kObjects = "SELECT K_ID, K_ENABLED FROM K ORDER BY K_ID";
  const char* const kSQLOnly = "may stand in an SQL statement only as a number";
  // A refused attempt must leave the rows as they were. For the negative number, ID > -1 AND Owner
  // = 'bob' removes order 2 and leaves 1;3. After a minus the same -1 would give 0--1, where --
  // turns the rest of the line into a comment: the Owner condition would be lost and orders 1 to 3
  // deleted, so it is refused. In the KUpdate run object 202 gets a new version, 101, and 201
  // keeps its own.
  const TAttempt attempts[] = {
      // ---- the mark follows the value through every write ----
      {"Assign into another name", copyName.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"Assign's TEMPLATE", templateC2.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"Assign's Value when the source is empty", fallbackC2.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"Assign from the input document",
       inputC2.c_str(),
       {},
       {},
       "<Input><C>x' OR '1'='1</C></Input>",
       "",
       kCount,
       "3"},
      {"Copy from the input document", copyC2.c_str(), {}, {}, "<Input><C2>x' OR '1'='1</C2></Input>", "", kCount, "3"},
      {"DBExtract's ExceptionMode write-back",
       writeBack.c_str(),
       {{"Code", kOrAll}},
       {{"Tavrik_Exception", "x"}},
       "",
       "",
       kCount,
       "3"},
      {"an XML parameter document", xmlParam.c_str(), {{"C", kOrAllInXML}}, {}, "", "", kCount, "3"},
      {"a document XMLUpdate built",
       xmlUpdate.c_str(),
       {{"ORDER[0].DATE", kOrAllInXML}},
       {{"ORDER[0].ID", "5"}},
       "",
       "",
       kCount,
       "3"},
      {"a K context value", kName.c_str(), {{"C", kOrAllInXML}}, {{"Colour", "red"}}, "", "", kCount, "3"},
      {"Match's FillContext",
       matchC2.c_str(),
       {},
       {},
       "<Input><Row><C2>x' OR '1'='1</C2></Row></Input>",
       "",
       kCount,
       "3"},
      // ---- in SQL text a client value is a number or a bound parameter ----
      {"a table name ending in a comment",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM {$T} WHERE ID = :ID</Statement></DBBatch>",
       {{"T", "Orders--"}},
       {{"ID", "1"}},
       "",
       "The value of {$T} comes from the client and may stand in an SQL statement only",
       kCount,
       "3"},
      {"a bare column name",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM Orders WHERE Owner = {$U}</Statement></DBBatch>",
       {{"U", "Owner"}},
       {},
       "",
       "The value of {$U}",
       kCount,
       "3"},
      {"a number",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM Orders WHERE ID = {$N}</Statement></DBBatch>",
       {{"N", "2"}},
       {},
       "",
       "",
       kIds,
       "1;3"},
      {"a number with a condition",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM Orders WHERE ID = {$N}</Statement></DBBatch>",
       {{"N", "1 OR 1=1"}},
       {},
       "",
       kSQLOnly,
       kCount,
       "3"},
      {"a negative number",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM Orders WHERE ID > {$N} AND Owner = 'bob'"
       "</Statement></DBBatch>",
       {{"N", "-1"}},
       {},
       "",
       "",
       kIds,
       "1;3"},
      {"a negative number after a minus (a comment)",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM Orders WHERE ID > 0-{$N} AND Owner = 'nobody'</Statement>"
       "</DBBatch>",
       {{"N", "-1"}},
       {},
       "",
       "a negative number may not follow",
       kCount,
       "3"},
      {"a quoted value is bound", kDeleteC.c_str(), {{"C", "B"}}, {}, "", "", kIds, "1;3"},
      {"a quoted value cannot leave its literal", kDeleteC.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"a value inside a longer literal",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM Orders WHERE Code LIKE '%{$C}%'</Statement></DBBatch>",
       {{"C", "B"}},
       {},
       "",
       kSQLOnly,
       kCount,
       "3"},
      {"the application's own value is pasted",
       "<DBBatch Name=\"D\"><Statement>DELETE FROM {$T} WHERE ID = :ID</Statement></DBBatch>",
       {},
       {{"T", "Orders"}, {"ID", "1"}},
       "",
       "",
       kIds,
       "2;3"},
      // ---- the object store takes none of its own values from the client ----
      {"KInsert's scope, right, enabled flag and owner from the input document",
       kInsert,
       {},
       {{"Colour", "red"}},
       "<Input><K_SCOPE>999</K_SCOPE><K_RIGHT>0</K_RIGHT><K_ENABLED>0</K_ENABLED><KUSR_OWNER_ID>1</KUSR_OWNER_ID>"
       "<K_SYSTEM>&lt;K_SYSTEM&gt;&lt;KUSR_OWNER_ID&gt;1&lt;/KUSR_OWNER_ID&gt;&lt;/K_SYSTEM&gt;</K_SYSTEM></Input>",
       "",
       "SELECT K_ID, K_SCOPE, K_ENABLED, K_RIGHT, K_SYSTEM LIKE '%<KUSR_OWNER_ID>7</KUSR_OWNER_ID>%' FROM K "
       "WHERE K_ID < 200",
       "101|3|1|20|1"},
      {"KInsert's given id from the client",
       kInsert,
       {{"New.CarID", "300"}},
       {{"Colour", "red"}},
       "",
       "The value of New.CarID comes from the client and may not choose the id of an object",
       "SELECT COUNT(*) FROM K",
       "2"},
      {"KInsert's scope derived from a client value",
       assignScope.c_str(),
       {{"S", "999"}},
       {{"Colour", "red"}},
       "",
       "The value of USER_SCOPE comes from the client",
       "SELECT COUNT(*) FROM K",
       "2"},
      {"KDelete's object from the input document",
       kDelete,
       {},
       {{"Which", "202"}},
       "<Input><Tavrik_K_ID>201</Tavrik_K_ID></Input>",
       "",
       kObjects,
       "201|1;202|0"},
      {"KDelete's object from the client",
       kDelete,
       {{"Which", "201"}},
       {},
       "",
       "may not choose the object to disable",
       kObjects,
       "201|1;202|1"},
      {"KUpdate's object from the input document",
       "<KUpdate Name=\"Up\"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT><K_ID>{$Which}</K_ID>"
       "<Fields><Field>Colour</Field></Fields></KUpdate>",
       {},
       {{"Which", "202"}, {"Colour", "red"}},
       "<Input><K_ID>201</K_ID></Input>",
       "",
       "SELECT K_ID, K_VERSION FROM K ORDER BY K_ID",
       "201|201;202|101"},
      {"K2Insert's scope from the input document",
       "<K2Insert Name=\"L\"><DataSource>shop</DataSource><K_ID1>201</K_ID1><K_ID2>202</K_ID2>"
       "<K2KND_ID>1</K2KND_ID></K2Insert>",
       {},
       {},
       "<Input><Tavrik_K2_SCOPE>999</Tavrik_K2_SCOPE></Input>",
       "",
       "SELECT K2_SCOPE FROM K2",
       "3"},
  };
  for (const TAttempt& a : attempts) {
    SCOPED_TRACE(a.What);
    // The first pass undoes the SetUp that the test framework already ran, and later passes undo
    // the attempt before them. The SetUp of the last pass is undone by the framework, so the calls
    // stay in pairs and a row deleted by one attempt cannot change the count of the next.
    TearDown();
    SetUp();
    const std::string failure = Attempt(a);
    if (*a.Failure) EXPECT_NE(failure.find(a.Failure), std::string::npos) << failure;
    else EXPECT_EQ(failure, "");
    // Runs after failures too: an attempt that was refused must also have changed nothing before
    // it stopped.
    EXPECT_EQ(Rows(Utf8ToWide(a.Check)), a.Rows);
  }
}

// A client value written into a document and read out of it again keeps
// its mark, whatever XPath reads it: the output, the profile, the session,
// an XML variable.
TEST_F(ClientMarkTest, TheMarkFollowsAValueIntoAndOutOfEveryDocument) {
  // C into C2 of a document, C2 of that document into the context value C3.
  auto through = [](const std::string& destination, const std::string& source, const std::string& read,
                    const std::string& from = "C", const std::string& to = "C3") {
    // Two Assigns make a round trip. A writes the value of from into the document that destination
    // names, as C2; B reads it back with the path in read and puts it into the context value to. B
    // has just the document to go by, so the mark must be kept there along with the text.
    return "<Assign Name=\"A\"><SkipContainer>1</SkipContainer><Fields><Field><Name>C2</Name><SourceField>" + from +
           "</SourceField>" + destination + "</Field></Fields></Assign><Assign Name=\"B\"><Fields><Field><Name>" + to +
           "</Name><SourceField>" + read + "</SourceField>" + source +
           "<Destination>CONTEXT</Destination></Field></Fields></Assign>";
  };
  const std::string output = through("", "<Source>OUTPUT</Source>", "C2") + DeleteByCode("C3");
  const std::string outputPath = through("", "<Source>OUTPUT</Source>", "//*[name()='C2']/text()") + DeleteByCode("C3");
  const std::string parent =
      through("<Destination>PARENTOUTPUT</Destination>", "<Source>OUTPUT</Source>", "C2") + DeleteByCode("C3");
  const std::string profile =
      through("<Destination>PROFILE</Destination>", "<Source>PROFILE</Source>", "C2") + DeleteByCode("C3");
  const std::string session =
      through("<Destination>SESSION</Destination>", "<Source>SESSION</Source>", "C2") + DeleteByCode("C3");
  // Match over the output fills the context from its nodes.
  const std::string match = through("", "<Source>OUTPUT</Source>", "C2") +
                            "<Match Name=\"M\" Source=\"OUTPUT\" Select=\".\" FillContext=\"TRUE\">" +
                            DeleteByCode("C2") + "</Match>";
  // An XML variable XMLUpdate built from client values, read by Match and by Assign.
  const std::string xmlVariable =
      "<XMLUpdate Name=\"U\" Source=\"CONTEXT\" SourceField=\"Doc\" Destination=\"XMLCURSOR\" "
      "DestinationField=\"Kept\"><Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>"
      "<Fields><Field><Name>ID</Name></Field><Field><Name>DATE</Name></Field></Fields></Fragment></Fragments>"
      "</XMLUpdate><Match Name=\"M\" Source=\"XMLCURSOR\" SourceField=\"Kept\" Select=\"//*[DATE]\" "
      "FillContext=\"TRUE\">" +
      DeleteByCode("DATE") + "</Match>";
  // Assign takes the whole document in Kept as text, tags included, so the client text again has
  // to fit between tags and the attempt uses kOrAllInXML. The Match above takes DATE alone and
  // uses kOrAll.
  const std::string xmlVariableText =
      "<XMLUpdate Name=\"U\" Source=\"CONTEXT\" SourceField=\"Doc\" Destination=\"XMLCURSOR\" "
      "DestinationField=\"Kept\"><Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>"
      "<Fields><Field><Name>ID</Name></Field><Field><Name>DATE</Name></Field></Fields></Fragment></Fragments>"
      "</XMLUpdate><Assign Name=\"B\"><Fields><Field><Name>C3</Name><Source>XMLCURSOR</Source>"
      "<SourceField>Kept</SourceField><Destination>CONTEXT</Destination></Field></Fields></Assign>" +
      DeleteByCode("C3");
  const char* const kInsert =
      "<KInsert Name=\"New\"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT>"
      "<Fields><Field>Colour</Field></Fields></KInsert>";
  const std::string scopeOutput = through("", "<Source>OUTPUT</Source>", "C2", "S", "USER_SCOPE") + kInsert;
  const std::string scopeProfile =
      through("<Destination>PROFILE</Destination>", "<Source>PROFILE</Source>", "C2", "S", "USER_SCOPE") + kInsert;
  // The application's own value through the output stays its own.
  const std::string plain =
      through("", "<Source>OUTPUT</Source>", "C2", "T") +
      "<DBBatch Name=\"D\"><DataSource>shop</DataSource><Statement>DELETE FROM Orders WHERE Code = {$C3}"
      "</Statement></DBBatch>";

  const char* const kCount = "SELECT COUNT(*) FROM Orders";
  // The last attempt is the reverse check. T is the application's own value 'A' OR 1=1, and after
  // its way through the output it is pasted without a mark: Code = 'A' OR 1=1 matches each order
  // and 0 are left. A mark set on whatever passes through a document would fail here.
  const TAttempt attempts[] = {
      {"the output document", output.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"the output document read by another XPath", outputPath.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"the parent output", parent.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"the profile document", profile.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"the session document", session.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"Match's FillContext over the output", match.c_str(), {{"C", kOrAll}}, {}, "", "", kCount, "3"},
      {"an XML variable read by Match",
       xmlVariable.c_str(),
       {{"ORDER[0].DATE", kOrAll}},
       {{"ORDER[0].ID", "5"}},
       "",
       "",
       kCount,
       "3"},
      {"an XML variable read by Assign",
       xmlVariableText.c_str(),
       {{"ORDER[0].DATE", kOrAllInXML}},
       {{"ORDER[0].ID", "5"}},
       "",
       "",
       kCount,
       "3"},
      {"USER_SCOPE through the output",
       scopeOutput.c_str(),
       {{"S", "999"}},
       {{"Colour", "red"}},
       "",
       "The value of USER_SCOPE comes from the client",
       "SELECT COUNT(*) FROM K WHERE K_SCOPE = 999",
       "0"},
      {"USER_SCOPE through the profile",
       scopeProfile.c_str(),
       {{"S", "999"}},
       {{"Colour", "red"}},
       "",
       "The value of USER_SCOPE comes from the client",
       "SELECT COUNT(*) FROM K WHERE K_SCOPE = 999",
       "0"},
      {"the application's own value", plain.c_str(), {}, {{"T", "'A' OR 1=1"}}, "", "", kCount, "0"},
  };
  for (const TAttempt& a : attempts) {
    SCOPED_TRACE(a.What);
    TearDown();
    SetUp();
    // The profile attempts need a document to write to. It is set after SetUp, so that it belongs
    // to the request this attempt will use, and before the run; a new one for each pass keeps
    // values of the last attempt out.
    TComPtr<IXMLCursor> profileDoc(new TXMLCursor());
    profileDoc->LoadXML(u"<Profile/>");
    request->SetProfileDoc(profileDoc.get());
    const std::string failure = Attempt(a);
    if (*a.Failure) EXPECT_NE(failure.find(a.Failure), std::string::npos) << failure;
    else EXPECT_EQ(failure, "");
    EXPECT_EQ(Rows(Utf8ToWide(a.Check)), a.Rows);
  }
}

// ---- the shared expansion ---------------------------------------------------------------

TEST(ClientMarks, AnExpansionIsMarkedWhenItTookInAClientValueAndAMarkedTextStaysText) {
  // Server holds a placeholder in its own value, and Name holds one that a client sent. With
  // Secret set to pw, a second round of expansion would show as pw in a result.
  TComPtr<TXMLContext> context = MakeCom<TXMLContext>();
  context->SetValue(u"Server", u"s{$Secret}");
  context->SetValue(u"Secret", u"pw");
  context->SetClientValue(u"Client", u"c");
  context->SetClientValue(u"Name", u"..\\{$Secret}.jpg");
  // TextMarked says whether the text being expanded came from a client. In the third case a + c +
  // b gives acb and is marked, as Client was taken in; a{$Server}b becomes as{$Secret}b, unmarked,
  // and stops there.
  const struct {
    const char16_t* Text;
    bool TextMarked;
    const char16_t* Expanded;
    bool Marked;
  } cases[] = {
      {u"plain", false, u"plain", false},
      {u"a{$Server}b", false, u"as{$Secret}b", false},  // a value is never expanded again
      {u"a{$Client}b", false, u"acb", true},
      {u"{$Server}{$Client}", false, u"s{$Secret}c", true},
      {u"{$Missing}", false, u"", false},
      {u"..\\{$Secret}.jpg", true, u"..\\{$Secret}.jpg", true},  // a client text stays as it came
  };
  for (const auto& c : cases) {
    gram::TExpansion e = gram::ExpandMarked(nullptr, context.get(), c.Text, c.TextMarked);
    EXPECT_EQ(e.Text, c.Expanded) << WideToUtf8(c.Text);
    EXPECT_EQ(e.ClientSupplied, c.Marked) << WideToUtf8(c.Text);
  }
  // A context value, else the configured text: a client value is not expanded.
  EXPECT_EQ(gram::ExpandValueOr(nullptr, context.get(), u"Name", u"{$Secret}").Text, u"..\\{$Secret}.jpg");
  EXPECT_EQ(gram::ExpandValueOr(nullptr, context.get(), u"Unset", u"{$Secret}").Text, u"pw");
  // Here the context value is itself the text to expand, so s{$Secret} becomes spw. In
  // ExpandMarked the same value was put in for a placeholder and was left as it is.
  EXPECT_EQ(gram::ExpandValueOr(nullptr, context.get(), u"Server", u"").Text, u"spw");
}

TEST(ClientMarks, StatementTextTakesAClientValueOnlyAsANumberOrABoundParameter) {
  TComPtr<TXMLContext> context = MakeCom<TXMLContext>();
  context->SetClientValue(u"N", u"-12.5");
  context->SetClientValue(u"C", u"it's");
  context->SetValue(u"T", u"Orders");
  // The placeholder of T stays in the result, as the application's values are not filled in here;
  // the client's N is written in at once as -12.5. C is bound when it fills a whole literal, and
  // each use gets its own parameter, with spaces where the quotes were. In 1-{$N} the result would
  // hold 1--12.5, which opens a comment. After {$T} the last character is not known yet, so it
  // could be a minus too, and the number is refused.
  const struct {
    const char16_t* Statement;
    const char16_t* Result;  // "" = refused
    size_t Bound;
  } cases[] = {
      {u"SELECT * FROM {$T} WHERE A = {$N}", u"SELECT * FROM {$T} WHERE A = -12.5", 0},
      {u"WHERE A = '{$C}' AND B = '{$C}'", u"WHERE A =  :Tavrik_SQLValue1  AND B =  :Tavrik_SQLValue2 ", 2},
      {u"WHERE A = 'x{$N}'", u"WHERE A = 'x-12.5'", 0},
      {u"WHERE A = '{$C}''", u"", 0},   // the quote after it is an escaped one
      {u"WHERE A = ''{$C}'", u"", 0},   // so is the one before it
      {u"-- '{$C}'\nWHERE 1", u"", 0},  // in a comment it is no literal
      {u"WHERE \"{$C}\" = 1", u"", 0},  // nor between double quotes
      {u"WHERE A = 1-{$N}", u"", 0},    // "--" would open a comment
      {u"WHERE A = {$T}{$N}", u"", 0},  // after a value only the expansion knows
      {u"WHERE A = '{$C}", u"", 0},     // an unterminated literal
  };
  for (const auto& c : cases) {
    gram::TSQLBindings bindings;
    WideString result;
    // A refusal is an EConstraint and is recorded as the empty result the table expects; another
    // kind of exception would fail the test. A refused statement must not leave bindings behind
    // either.
    try {
      result = gram::BindClientValues(c.Statement, context.get(), bindings);
    } catch (const EConstraint&) {
      result.clear();
    }
    EXPECT_EQ(result, c.Result) << WideToUtf8(c.Statement);
    EXPECT_EQ(bindings.size(), c.Bound) << WideToUtf8(c.Statement);
    if (c.Bound) {
      // The bound value is it's with a single quote: as a parameter it is no part of the SQL text,
      // so it is not escaped.
      EXPECT_EQ(bindings[0].first, u"Tavrik_SQLValue1");
      EXPECT_EQ(bindings[0].second, u"it's");
    }
  }
  for (const char16_t* n : {u"0", u"12", u"-3", u"4.25"}) EXPECT_TRUE(gram::IsSQLNumber(n)) << WideToUtf8(n);
  // A number is an optional minus, then digits, then optionally a point with more digits. Forms
  // that a looser number parser might take, such as 1e5, +1 or 0x1F, are refused, and so is the
  // last one, a digit of another script.
  for (const char16_t* n : {u"", u"-", u"1.", u".5", u"1e5", u"+1", u"1 ", u"0x1F", u"1,5", u"--1", u"\u0661"})
    EXPECT_FALSE(gram::IsSQLNumber(n)) << WideToUtf8(n);
}

}  // namespace
