// DBBatch and the data instruction base: parameters from the input node and
// the context, types, checks and their messages, the gram's transaction,
// collection queries and statement variables, over SQLite.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>

#include "DataGramTestSupport.h"

#include "foundation/Process.h"
#include "foundation/XMLContext.h"
#include "script_engine/XMLInstrData.h"

namespace {

// Each test prepares a gram from XML text, puts values in the input node or the context, runs it,
// and compares the failure text, the log lines and the rows read back with what it expects. An
// empty text from Run() stands for success. A prepared gram can be run again with new context
// values, which several tests use to show what is worked out anew on each run. Tests that need a
// second gram on clean tables call TearDown and SetUp themselves. The later fixture replaces the
// tables with a pair joined by a deferred reference, so that a failure comes at the commit and not
// at the statement.
class DBBatchTest : public DataGramTest {
 public:
  // The base fixture is set up first, and the table is made before a test prepares its gram. Note
  // is a text column, so the same table serves for the date and XML parameters too.
  void SetUp() override {
    DataGramTest::SetUp();
    Exec(u"CREATE TABLE Orders (ID INTEGER, Code VARCHAR(20), Qty INTEGER, Amount REAL, Note VARCHAR(200))");
  }
  // A gram of one DBBatch inserting into Orders with the given Params.
  void PrepareInsert(const std::string& params, const std::string& columns = "ID, Code, Qty",
                     const std::string& values = ":ID, :Code, :Qty") {
    // The texts are pasted into the XML as they are, so a caller must escape markup itself (&lt;
    // for a less-than sign) and list columns and values in the same order.
    Prepare(Utf8ToWide("<Gram><DBBatch Name=\"Add\"><DataSource>shop</DataSource><Statement>INSERT INTO Orders (" +
                       columns + ") VALUES (" + values + ")</Statement><Params>" + params +
                       "</Params></DBBatch></Gram>"));
  }
  // The cast is unchecked: i must be the index of a data instruction at the top level of the gram.
  // A step nested in a DBBatch is not reached this way.
  TDataInstruction* Instruction(int i = 0) { return static_cast<TDataInstruction*>(gram->Instructions().Items(i)); }
};

TEST_F(DBBatchTest, ParametersComeFromTheInputNodeElseTheContextAndTheChildrenRunAfter) {
  Prepare(
      uR"(<Gram><DBBatch Name="Add"><DataSource>shop</DataSource>
      <Statement>INSERT INTO Orders (ID, Code, Qty) VALUES (:ID, :Code, :Qty)</Statement>
      <Params><Param><Name>Qty</Name><Type>INTEGER</Type></Param></Params>
      <TestStep Name="After"/></DBBatch></Gram>)");
  // The name is folded to upper case, both on the instruction and in the gram's own list of
  // sources, although the XML says shop.
  EXPECT_EQ(Instruction()->DataSource(), u"SHOP");
  EXPECT_EQ(gram->DataSources().GetCommaText(), u"SHOP");
  // Only the declared parameter has a type entry; ID and Code are used by the statement without
  // one.
  EXPECT_EQ(Instruction()->Query()->ParamTypes().GetText(), u"Qty=INTEGER\r\n");
  // ID and Code are in both places and the input node wins: 7 over 99, attr over ctx. Qty is
  // missing from the input node, so the context's 3 is used.
  input->LoadXML(u"<Input Code=\"attr\"><ID>7</ID></Input>");
  Context()->SetValue(u"ID", u"99");
  Context()->SetValue(u"Code", u"ctx");
  Context()->SetValue(u"Qty", u"3");
  EXPECT_EQ(Run(), "");
  // Undeclared parameters are bound too: ID from the element, Code from the attribute.
  EXPECT_EQ(Rows(u"SELECT ID, Code, Qty FROM Orders"), "7|attr|3");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:After"}));
  // The insert returns no rows, yet the run is counted as one fetch.
  EXPECT_EQ(Instruction()->GetProcessStats()->Fetches, 1);
}

TEST_F(DBBatchTest, AFailingBatchLeavesNoChangeAndLogsEachLayer) {
  // First succeeds on its own and Second names a table that does not exist. The count of 0 below
  // therefore shows that First's row was taken back with the failure.
  Prepare(
      uR"(<Gram>
      <DBBatch Name="First"><Statement>INSERT INTO Orders (ID) VALUES (:ID)</Statement></DBBatch>
      <DBBatch Name="Second"><Statement>INSERT INTO Nowhere (ID) VALUES (:ID)</Statement></DBBatch></Gram>)");
  Context()->SetValue(u"ID", u"1");
  EXPECT_NE(Run(), "");
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Orders"), "0");
  std::vector<std::string> log = LogLines();
  ASSERT_GE(log.size(), 2u);
  // The innermost layer logs first, with the SQL text; the general instruction layer follows and
  // adds the position, which is the third line of the gram text, where Second stands.
  EXPECT_EQ(log[0], "TDBBatch.DoProcess - Name=Second\r\nINSERT INTO Nowhere (ID) VALUES (:ID)\r\n");
  EXPECT_EQ(log[1], "TXMLInstruction.Process - Operation=DBBatch Name=Second" + At(3));
}

// Run() reads the failure through the gram's automation interface, whose
// status carries the message without its final period.
struct ConstraintCase {
  // XML placed inside the Param element after its name, so comparison signs in it have to be
  // escaped.
  const char* param;
  const char* value;
  const char* failure;  // "" accepted
};

TEST_F(DBBatchTest, ChecksRejectValuesWithTheStandardOrTheGivenMessage) {
  // With the check on and no Constraint text, the declared type decides: INTEGER refuses an empty
  // value, 0 and abc but takes 7. Without a Type the message shows empty quotes. A pattern is
  // searched for anywhere in the value, so [0-9] accepts a1b, while ^[0-9]+$ must cover the whole
  // value and refuses 12a.
  const ConstraintCase cases[] = {
      {"<Type>INTEGER</Type><CheckConstraint>1</CheckConstraint>", "",
       "Check constraint on param 'Qty' of type 'INTEGER'. Value '' is not correct"},
      {"<Type>INTEGER</Type><CheckConstraint>1</CheckConstraint>", "0",
       "Check constraint on param 'Qty' of type 'INTEGER'. Value '0' is not correct"},
      {"<Type>INTEGER</Type><CheckConstraint>true</CheckConstraint>", "abc",
       "Check constraint on param 'Qty' of type 'INTEGER'. Value 'abc' is not correct"},
      {"<Type>INTEGER</Type><CheckConstraint>1</CheckConstraint>", "7", ""},
      {"<Type>VARCHAR</Type><CheckConstraint>1</CheckConstraint>", "",
       "Check constraint on param 'Qty' of type 'VARCHAR'. Value '' is not correct"},
      {"<Type>FLOAT</Type><CheckConstraint>1</CheckConstraint>", "x",
       "Check constraint on param 'Qty' of type 'FLOAT'. Value 'x' is not correct"},
      {"<Type>DATE</Type><CheckConstraint>1</CheckConstraint>", "05/03/2024", ""},
      {"<Type>INTEGER</Type><CheckConstraint>1</CheckConstraint><ConstraintException>Quantity "
       "needed</ConstraintException>",
       "0", "Quantity needed"},
      {"<CheckConstraint>1</CheckConstraint><Constraint>Qty &lt;&gt; '5'</Constraint>", "5",
       "Check constraint on param 'Qty' of type ''. Value '5' is not correct"},
      {"<CheckConstraint>1</CheckConstraint><Constraint>(Qty &lt;&gt; '5') AND (Context.Mode = 'on')</Constraint>", "6",
       ""},
      {"<CheckPattern>1</CheckPattern><Pattern>^[0-9]+$</Pattern>", "12a",
       "Check pattern on param 'Qty' of type ''. Value '12a' is not correct"},
      {"<CheckPattern>1</CheckPattern><Pattern>[0-9]</Pattern>", "a1b", ""},
      {"<CheckPattern>1</CheckPattern><Pattern>^x</Pattern><PatternException>Bad form</PatternException>", "y",
       "Bad form"},
      // Given as attributes, the switches are not read.
      {"<Type>INTEGER</Type>", "0", ""},
  };
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(std::string(c.param) + " / " + c.value);
    // Every case needs an empty table and an empty log. The framework has already called SetUp
    // once, so the loop starts by undoing that, and the framework's final TearDown matches the
    // last SetUp here.
    TearDown();
    SetUp();
    // The attribute is present in every case but matters in the last one: if it were read as a
    // switch, the value 0 would be refused there.
    std::string param = std::string("<Param CheckConstraint=\"1\"><Name>Qty</Name>") + c.param + "</Param>";
    PrepareInsert(param);
    Context()->SetValue(u"Qty", Utf8ToWide(c.value));
    Context()->SetValue(u"Mode", u"on");
    EXPECT_EQ(Run(), c.failure);
    // A refused value must leave no row, and an accepted one exactly one, even though ID and Code
    // are given nowhere.
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Orders"), *c.failure ? "0" : "1");
    if (*c.failure) {
      std::vector<std::string> log = LogLines();
      ASSERT_GE(log.size(), 3u);
      // rfind with position 0 is a starts-with test. The lines run outwards from the check,
      // through the filling of the parameter, to the batch with its SQL.
      EXPECT_EQ(log[0].rfind("TDataInstruction.Check", 0), 0u) << log[0];
      EXPECT_EQ(log[1], std::string("TDataInstruction.FillParams - ParamName=Qty ParamValue=") + c.value);
      EXPECT_EQ(log[2].rfind("TDBBatch.DoProcess - Name=Add\r\nINSERT INTO Orders", 0), 0u) << log[2];
    }
  }
}

TEST_F(DBBatchTest, ConstraintsReadParametersFromTheInputNodeUnlessTheyHoldVariables) {
  // Without variables the input node is seen first.
  PrepareInsert(
      "<Param><Name>Qty</Name><CheckConstraint>1</CheckConstraint><Constraint>Qty = '4'</Constraint></Param>");
  // The bare name Qty in the condition gives 4 from the input node. Had the context's 9 been used,
  // Qty = '4' would have failed.
  input->LoadXML(u"<Input><Qty>4</Qty></Input>");
  Context()->SetValue(u"Qty", u"9");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Rows(u"SELECT Qty FROM Orders"), "4");

  // With a variable the text is expanded and Params reads the context only.
  TearDown();
  SetUp();
  PrepareInsert(
      "<Param><Name>Qty</Name><CheckConstraint>1</CheckConstraint>"
      "<Constraint>Params.Qty = '{$Wanted}'</Constraint></Param>");
  // After expansion the condition is Params.Qty = '4', and Params.Qty is 9 from the context, so it
  // fails. The message still quotes 4, because that is the value to be bound, taken from the input
  // node.
  input->LoadXML(u"<Input><Qty>4</Qty></Input>");
  Context()->SetValue(u"Qty", u"9");
  Context()->SetValue(u"Wanted", u"4");
  EXPECT_EQ(Run(), "Check constraint on param 'Qty' of type ''. Value '4' is not correct");
  // The gram is not prepared again, so the variable must be expanded on each run. Now 9 equals 9
  // and the row is written.
  Context()->SetValue(u"Wanted", u"9");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Rows(u"SELECT Qty FROM Orders"), "4");  // the input node still gives the bound value

  // A client value may stand in the condition only as a plain token.
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // Put between the quotes, this value would turn the condition into Params.Qty = '9' OR 'a'='a',
  // which holds for every Qty. The run has to fail before that is evaluated.
  marks->SetClientValue(u"Wanted", u"9' OR 'a'='a");
  EXPECT_NE(Run().find("comes from the client"), std::string::npos);
}

TEST_F(DBBatchTest, ConstraintFailuresOfParsingAndUnknownParameters) {
  // A syntax error fails the prepare.
  EXPECT_THROW(Prepare(uR"(<Gram><DBBatch Name="Add"><Statement>SELECT 1</Statement><Params><Param><Name>Qty</Name>
      <CheckConstraint>1</CheckConstraint><Constraint>Qty = = </Constraint></Param></Params></DBBatch></Gram>)"),
               Exception);
  std::vector<std::string> log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "TDBBatch.PrepareFromDOMElement - Name=Add");

  TearDown();
  SetUp();
  // This condition is well formed, so the prepare accepts it. The name Other is looked up only
  // when the gram runs, and neither the input node nor the context has it.
  PrepareInsert(
      "<Param><Name>Qty</Name><CheckConstraint>1</CheckConstraint><Constraint>Other = '1'</Constraint></Param>");
  std::string m = Run();
  EXPECT_NE(m.find("TDataInstruction.EvalParams - Unknown Parameter: Other"), std::string::npos) << m;
}

TEST_F(DBBatchTest, ABadPatternFailsThePrepare) {
  // The pattern is compiled during the prepare, so the unclosed bracket and group are found before
  // any value is checked.
  EXPECT_THROW(PrepareInsert("<Param><Name>Qty</Name><CheckPattern>1</CheckPattern><Pattern>([a-z</Pattern></Param>"),
               Exception);
  EXPECT_EQ(LogLines().at(0), "TDBBatch.PrepareFromDOMElement - Name=Add");
}

TEST_F(DBBatchTest, SecretValuesAreMaskedInMessagesAndLogLines) {
  // Apart from its name, nothing in the gram marks this parameter as secret. Five characters fail
  // a pattern that asks for at least eight, which leads into the message that normally quotes the
  // value.
  PrepareInsert(
      "<Param><Name>Password</Name><Type>VARCHAR</Type><CheckPattern>1</CheckPattern><Pattern>^.{8,}$</Pattern></"
      "Param>",
      "Code", ":Password");
  Context()->SetValue(u"Password", u"short");
  std::string m = Run();
  EXPECT_EQ(m.find("short"), std::string::npos) << m;
  // All lines are searched, since the value could appear in the check's own line as well as in the
  // ParamValue text of the layer above it.
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("short"), std::string::npos) << line;
}

TEST_F(DBBatchTest, DateAndFloatValuesAreReadInTheRequestsCulture) {
  TComPtr<IXMLCursor> cultures(new TXMLCursor());
  cultures->LoadXML(
      u"<Cultures><Culture><Name>EN</Name><DecimalSeparator>.</DecimalSeparator><ShortDate>mm/dd/yyyy</ShortDate>"
      u"<DateSeparator>/</DateSeparator></Culture></Cultures>");
  // CultureDoc is shared beyond this test, so the former document is held here and put back
  // straight after the run, before anything is compared.
  TComPtr<IXMLCursor> saved = CultureDoc;
  CultureDoc = cultures;
  PrepareInsert("<Param><Name>Amount</Name><Type>FLOAT</Type></Param><Param><Name>Note</Name><Type>DATE</Type></Param>",
                "Amount, Note", ":Amount, :Note");
  // This context value picks the culture by its Name, and so decides how the two texts below are
  // read.
  Context()->SetValue(u"Tavrik_Culture", u"EN");
  Context()->SetValue(u"Amount", u"3.5");
  Context()->SetValue(u"Note", u"03/05/2024");
  std::string m = Run();
  CultureDoc = saved;
  EXPECT_EQ(m, "");
  // Bound as the process's own texts (decimal comma, day first).
  EXPECT_EQ(Rows(u"SELECT Amount * 2, Note FROM Orders"), "7|2024-03-05 00:00:00");
}

TEST_F(DBBatchTest, AnEmptyDateIsStoredAsNull) {
  PrepareInsert("<Param><Name>Note</Name><Type>DATE</Type></Param>", "ID, Note", ":ID, :Note");
  // A text of blanks counts as empty too. The same gram then runs with a real date, so a null
  // bound earlier must not stick to the parameter.
  for (const char16_t* blank : {u"", u"  "}) {
    Context()->SetValue(u"ID", u"1");
    Context()->SetValue(u"Note", blank);
    EXPECT_EQ(Run(), "");
  }
  Context()->SetValue(u"ID", u"2");
  Context()->SetValue(u"Note", u"05/03/2024");
  EXPECT_EQ(Run(), "");
  // COALESCE makes a null printable but also makes it look like an empty text, so the IS NULL
  // column is needed to tell them apart. Without a culture set, 05/03/2024 is read day first.
  EXPECT_EQ(Rows(u"SELECT ID, Note IS NULL, COALESCE(Note, '') FROM Orders ORDER BY ID, Note"),
            "1|1|;1|1|;2|0|2024-03-05 00:00:00");
}

TEST_F(DBBatchTest, XMLParametersBuildTheirDocumentFromFields) {
  Exec(u"CREATE TABLE Docs (ID INTEGER, Body VARCHAR(2000))");
  Exec(u"INSERT INTO Docs VALUES (1, '<Body id=\"old\"><Keep>yes</Keep></Body>')");
  // The parameter's own Statement fetches the stored document, and the fields are then applied to
  // it. The id attribute is replaced from NewID, Title is added under its own name, and Keep
  // survives because no field touches it.
  Prepare(
      uR"(<Gram><DBBatch Name="Save"><Statement>UPDATE Docs SET Body = :Body WHERE ID = :ID</Statement>
      <Params><Param><Name>Body</Name><Type>XML</Type><UpdateMode>update</UpdateMode>
        <Statement>SELECT Body FROM Docs WHERE ID = :ID</Statement>
        <Fields><Field><Name>@id</Name><SourceField>NewID</SourceField></Field><Field>Title</Field></Fields>
      </Param></Params></DBBatch></Gram>)");
  input->LoadXML(u"<Input><Title>From input</Title></Input>");
  Context()->SetValue(u"ID", u"1");
  Context()->SetValue(u"NewID", u"n1");
  EXPECT_EQ(Run(), "");
  const std::string stored = "<Body id=\"n1\"><Keep>yes</Keep><Title>From input</Title></Body>\n";
  EXPECT_EQ(Rows(u"SELECT Body FROM Docs"), stored);
  // The built document is also left in the context under the parameter's name, where later steps
  // can read it.
  EXPECT_EQ(U8s(Context()->GetValue(u"Body")), stored);

  // Stored text that is not XML fails with its own line.
  Exec(u"UPDATE Docs SET Body = 'not xml'");
  // The context still holds the good document from the first run, yet this run fails: the stored
  // text is fetched again each time and not taken from there.
  EXPECT_NE(Run(), "");
  EXPECT_EQ(LogLines().at(0), "TDataInstruction.UnpivotParam.Unpivot - Invalid XML document in Body - not xml");
}

TEST_F(DBBatchTest, WithoutStoredDocumentTheRootIsNamedLikeTheParameter) {
  // There is no Statement here, hence no document to start from. The field Code has no SourceField
  // and so takes its value from the entry of its own name.
  PrepareInsert(
      "<Param><Name>Note</Name><Type>XML</Type><Fields><Field><Name>@id</Name><SourceField>id</SourceField></Field>"
      "<Field><Name>Code</Name></Field></Fields></Param>",
      "Note", ":Note");
  Context()->SetValue(u"id", u"5");
  Context()->SetValue(u"Code", u"A");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Rows(u"SELECT Note FROM Orders"), "<Note id=\"5\"><Code>A</Code></Note>\n");
}

TEST_F(DBBatchTest, FragmentsAndCursorParameters) {
  Exec(u"CREATE TABLE Docs (ID INTEGER, Body VARCHAR(2000))");
  // The stored order has an ID element that the fragment below does not list as a field, to show
  // that an update leaves it in place.
  Exec(u"INSERT INTO Docs VALUES (1, '<ORDER><NAME>old</NAME><ID>1</ID></ORDER>')");
  Prepare(
      uR"(<Gram><DBBatch Name="Save"><Statement>UPDATE Docs SET Body = :Body WHERE ID = :ID</Statement>
      <Params><Param><Name>Body</Name><Type>FRAGMENTS</Type>
        <Statement>SELECT Body FROM Docs WHERE ID = :ID</Statement>
        <Fragments><Fragment><Name>ORDER</Name><Kind>RECORD</Kind><RecordName>ORDER</RecordName>
          <Fields><Field><Name>NAME</Name></Field></Fields></Fragment></Fragments>
      </Param></Params></DBBatch>
    <DBBatch Name="Copy"><Statement>INSERT INTO Docs (ID, Body) VALUES (2, :Doc)</Statement>
      <Params><Param><Name>Doc</Name><Type>XMLCURSOR</Type></Param></Params></DBBatch></Gram>)");
  Context()->SetValue(u"ID", u"1");
  // A field of a fragment is looked up under a dotted name, ORDER.NAME, and not as plain NAME.
  Context()->SetValue(u"ORDER.NAME", u"new");
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(u"<Doc><A>1</A></Doc>");
  Context()->SetCursor(u"Doc", doc.get());
  EXPECT_EQ(Run(), "");
  // Rows separates records with a semicolon, which follows the line break that ends the first
  // document. The cursor given as Doc was written out as XML text in the second record.
  EXPECT_EQ(Rows(u"SELECT Body FROM Docs ORDER BY ID"),
            "<ORDER><NAME>new</NAME><ID>1</ID></ORDER>\n;<Doc><A>1</A></Doc>\n");
}

TEST_F(DBBatchTest, CollectionQueriesAreBorrowedAndAMissingOneFailsEveryRun) {
  auto q = std::make_unique<TDacQuery>();
  q->SetName(u"Shop.AddOrder");
  q->SetDatabase(shop);
  q->SQL().SetText(u"INSERT INTO Orders (ID) VALUES (:ID)");
  // Ownership moves to the collection and q is empty from here on, which is why the test compares
  // against Queries[0].
  data->Queries.push_back(std::move(q));
  Prepare(uR"(<Gram><DBBatch Name="Add" Query="Shop.AddOrder"/><DBBatch Name="Lost" Query="Nowhere"/></Gram>)");
  // The instruction points at the collection's own query and not at a copy. A name that is not
  // found leaves a null query without failing the prepare.
  EXPECT_TRUE(Instruction(0)->QueryBorrowed());
  EXPECT_EQ(Instruction(0)->Query(), data->Queries[0].get());
  EXPECT_EQ(Instruction(1)->Query(), nullptr);
  Context()->SetValue(u"ID", u"8");
  // Two runs show that the missing query is reported each time. The errors are cleared in between,
  // so the first log line belongs to the current run.
  for (int run = 0; run < 2; ++run) {
    EXPECT_NE(Run(), "");
    EXPECT_EQ(LogLines().at(0), "TDBBatch.DoProcess - Name=Lost Query not assigned");
    request->ClearErrors();
  }
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Orders"), "0");  // rolled back with the failure
}

TEST_F(DBBatchTest, StatementVariablesAreExpandedOnEveryRunAndClientValuesNeverAsNames) {
  Exec(u"CREATE TABLE Archive (ID INTEGER)");
  // The table name is not known at the prepare; only the variable's name is noted, and the SQL
  // text is completed when the gram runs.
  Prepare(
      uR"(<Gram><DBBatch Name="Add"><Statement>INSERT INTO {$Table} (ID) VALUES (:ID)</Statement></DBBatch></Gram>)");
  EXPECT_EQ(Instruction()->StatementVariables().GetCommaText(), u"Table");
  Context()->SetValue(u"ID", u"1");
  Context()->SetValue(u"Table", u"Orders");
  EXPECT_EQ(Run(), "");
  // Only the context changes between the two runs. One row in each table shows that the first
  // expansion was not kept.
  Context()->SetValue(u"Table", u"Archive");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Rows(u"SELECT (SELECT COUNT(*) FROM Orders), (SELECT COUNT(*) FROM Archive)"), "1|1");

  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // A client value is no name of the statement, not even a plain one.
  marks->SetClientValue(u"Table", u"Archive");
  EXPECT_NE(Run().find("The value of {$Table} comes from the client and may stand in an SQL statement only as a "
                       "number, or alone between single quotes as a bound parameter"),
            std::string::npos);
  marks->SetClientValue(u"Table", u"Archive (ID) VALUES (5); DROP TABLE Orders; --");
  EXPECT_NE(Run().find("The value of {$Table} comes from the client"), std::string::npos);
  // The one row is from the earlier run, when Table was an ordinary context value. Neither client
  // value added another.
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Archive"), "1");
}

}  // namespace

namespace {

// The gram's commit over a real database: a commit that the database
// refuses fails the run, and what the run wrote is not there.
class GramCommitTest : public DataGramTest {
 public:
  // Customers comes first because Orders refers to it. The deferred reference is tested at the
  // commit, so an insert with an unknown customer succeeds as a statement. Customer 1 is the only
  // one that exists.
  void SetUp() override {
    DataGramTest::SetUp();
    Exec(u"CREATE TABLE Customers (ID INTEGER PRIMARY KEY)");
    Exec(
        u"CREATE TABLE Orders (ID INTEGER, CustomerID INTEGER REFERENCES Customers (ID) DEFERRABLE INITIALLY "
        u"DEFERRED, Note TEXT)");
    Exec(u"INSERT INTO Customers (ID) VALUES (1)");
    Prepare(
        uR"(<Gram><DBBatch Name="Add"><DataSource>shop</DataSource>
        <Statement>INSERT INTO Orders (ID, CustomerID, Note) VALUES (:ID, :CustomerID, :Note)</Statement>
        </DBBatch></Gram>)");
  }
  // Runs the gram for one order; "" when it went through, else its failure.
  std::string Post(int id, int customer, const std::string& note = "") {
    // All three values are overwritten on each call, so nothing carries over from the previous
    // order to this one.
    Context()->SetValue(u"ID", IntToStrW(id));
    Context()->SetValue(u"CustomerID", IntToStrW(customer));
    Context()->SetValue(u"Note", Utf8ToWide(note));
    return RunAgain();
  }
  // The database may have been closed after a failed commit.
  std::string Count() {
    if (!shop->Connected()) shop->Open();
    return Rows(u"SELECT COUNT(*) FROM Orders");
  }
};

TEST_F(GramCommitTest, ACommitRefusedByADeferredConstraintFailsTheRun) {
  // SQLite keeps this setting per connection, and by default it is off, in which case the
  // reference to customer 9 would go unnoticed.
  Exec(u"PRAGMA foreign_keys = ON");
  const std::string refused = Post(1, 9);
  EXPECT_NE(refused.find("FOREIGN KEY constraint failed"), std::string::npos) << refused;
  EXPECT_EQ(Count(), "0");
  // No transaction is left open on the database: the next run stores its order.
  Exec(u"PRAGMA foreign_keys = ON");
  // Count may have closed the gap after the failure by opening a new connection, and a new
  // connection does not inherit the setting. It is made again so that order 2 is stored with the
  // reference enforced.
  EXPECT_EQ(Post(2, 1), "");
  EXPECT_EQ(Count(), "1");
}

// A limit on the size of the files the process writes stands in for a full
// file system: a write past it fails (EFBIG) as one on a full disk does
// (ENOSPC), and SQLite reports both as a failed write.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process. It must be ignored before the limit is lowered, so that
    // a write past the limit returns an error instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &signal_);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft one again without special rights.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The order is the reverse of the constructor's: the limit is lifted while the signal is still
  // ignored, and only then is the former handler put back.
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    sigaction(SIGXFSZ, &signal_, nullptr);
  }

 private:
  rlimit saved_{};
  struct sigaction signal_ {};
};

TEST_F(GramCommitTest, OnAFullDiskEveryRunIsEitherStoredOrFailed) {
  // The limit leaves 200000 bytes beyond the present file size, room for about twelve notes of
  // this length. Forty of them need 640000, so some runs succeed and later ones must fail.
  const std::string note(16000, 'x');
  int stored = 0;
  std::vector<std::string> failures;
  {
    // The limit holds for every file the process writes, not just the database, so it is confined
    // to this block and gone before the rows are counted.
    TFileSizeLimit full(rlim_t(std::filesystem::file_size(folder + "/shop.db")) + 200000);
    for (int i = 0; i < 40; ++i) {
      const std::string result = Post(i, 1, note);
      if (result.empty()) ++stored;
      else failures.push_back(result);
    }
  }
  EXPECT_GT(stored, 0);
  ASSERT_FALSE(failures.empty());
  // Each run was counted either as stored or as failed. Equal numbers mean that no run reported
  // success without its row, and none left a row behind after reporting a failure.
  EXPECT_EQ(Count(), std::to_string(stored));
  // The disk filled up while the rows waited in the transaction: it is the
  // commit that failed.
  EXPECT_TRUE(std::any_of(failures.begin(), failures.end(), [](const std::string& f) {
    return f.find("Commit") != std::string::npos;
  })) << failures.front();
}

}  // namespace
