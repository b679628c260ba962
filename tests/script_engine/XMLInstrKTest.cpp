// The object-store instructions over SQLite: objects stored, changed and
// disabled in K with their system blocks and versions, links stored in K2
// and disabled with their objects, skipping, extra data, and the messages.
#include <algorithm>

#include "DataGramTestSupport.h"
#include "foundation/Process.h"
#include "foundation/XMLContext.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLInstrK.h"

namespace {

// The collection's Unpivot: each listed context value becomes a child of
// the document held in the context value Name.
class TKCollection : public TDataCollection {
 public:
  using TDataCollection::TDataCollection;
  // A blank context value starts a new document whose root element is called Name; otherwise the
  // stored text is loaded and extended. With Fields "Owner, Town" the root gets an Owner and a
  // Town child. The result goes back as text under the same Name, where the caller finds it.
  void Unpivot(const WideString& Fields, const WideString& Name) override {
    IXMLContext* context = GetXMLRequest()->GetContext().get();
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    const WideString stored = context->GetValue(Name);
    TComPtr<IXMLCursor> root = stored.empty() ? doc->AppendChild(Name, WideString()) : doc;
    if (!stored.empty()) doc->LoadXML(stored);
    TWideStrings names;
    names.SetCommaText(Fields);
    // Names are trimmed because a list such as "Owner, Town" has a space after the comma, and
    // blank entries are passed over so that no element without a name is set.
    for (int i = 0; i < names.Count(); ++i)
      if (!TrimW(names[i]).empty()) root->SetValue(TrimW(names[i]), context->GetValue(TrimW(names[i])));
    context->SetValue(Name, root->GetNodeXML());
  }
};

class KStoreTest : public DataGramTest {
 public:
  // The base fixture comes first, as it makes the request and the first collection. The database
  // list is taken over before that collection is replaced, so the instructions reach the same
  // SQLite tables through TKCollection.
  void SetUp() override {
    DataGramTest::SetUp();
    auto c = MakeCom<TKCollection>(request.get());
    c->Databases = collection->Databases;
    data = c.get();
    collection = c;
    generator = SetUpObjectStore();
  }
  // Clears the generator before the base fixture goes, so the next SetUp starts without one.
  // FailuresLogTheStatement also calls this between its cases.
  void TearDown() override {
    SetTavrikGenerator(nullptr);
    DataGramTest::TearDown();
  }
  // One value of the XML text stored in a column of K.
  std::string Stored(const std::string& column, const std::string& id, const WideString& xpath) {
    // Rows joins columns with | and rows with ;, so the query asks for one column of one row.
    // Anything more would not parse as a single XML document.
    std::string xml = Rows(Utf8ToWide("SELECT " + column + " FROM K WHERE K_ID = " + id));
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->LoadXML(Utf8ToWide(xml));
    return U8s(doc->GetValue(xpath));
  }
  std::string Value(const WideString& name) { return U8s(Context()->GetValue(name)); }
  // A stored car: K_ID 101, version 101, data <CAR><Colour>red</Colour></CAR>.
  void InsertCar() {
    // In KInsert the K_ID element is not an id but the name of the context value that receives the
    // new one. Here that is CarID, which later grams read as {$CarID}.
    Prepare(
        uR"(<Gram><KInsert Name="New"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT>
        <K_ID>CarID</K_ID><KKND_ID1>12</KKND_ID1><KKND_ID2>13</KKND_ID2><K_STATUS>1</K_STATUS>
        <Fields><Field>Colour</Field></Fields></KInsert></Gram>)");
    Context()->SetValue(u"Colour", u"red");
    // A failed ASSERT leaves only this helper, not the test that called it, so the test still goes
    // on to its own checks.
    ASSERT_EQ(Run(), "");
    NewGram();
  }
  // A fresh gram for the next Prepare.
  void NewGram() {
    // Only the gram is replaced. The context stays as it was, so CarID from InsertCar can still be
    // read, while handlers set on the old gram are gone. Service name and paths have to be given
    // again each time.
    gram->Free();
    gram = new TXMLGram();
    gram->SetServiceName(u"Svc");
    gram->SetXMLPath(u"C:\\App\\XML");
    gram->FileName = u"C:\\App\\XML\\Test.xml";
  }
  // The cast is unchecked: the gram must be prepared and item i must be one of the K data
  // instructions.
  TKDataInstruction* Instruction(int i = 0) { return static_cast<TKDataInstruction*>(gram->Instructions().Items(i)); }

  TComPtr<TTavrikGenerator> generator;
};

TEST_F(KStoreTest, TheInstructionsStandBetweenSwitchAndDBBatch) {
  std::vector<WideString> tags = InstructionTags();
  auto at = std::find(tags.begin(), tags.end(), u"Switch");
  ASSERT_NE(at, tags.end());
  // The range at to at + 6 is read next, so at least six tags must be left from Switch on;
  // otherwise the vector would be built from beyond the end.
  ASSERT_GE(tags.end() - at, 6);
  EXPECT_EQ((std::vector<WideString>(at, at + 6)),
            (std::vector<WideString>{u"Switch", u"KInsert", u"KUpdate", u"KDelete", u"K2Insert", u"DBBatch"}));
}

TEST_F(KStoreTest, InsertStoresANewObjectWithItsSystemBlockAndData) {
  // KKND_ID2 and K_STATUS are left out on purpose to see their defaults. {$Kind} and {$Plate} are
  // filled from the context at run time, and @doors shows a field stored as an attribute under
  // another name than its source value.
  Prepare(
      uR"(<Gram><KInsert Name="New"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT>
      <K_ID>ObjId</K_ID><KKND_ID1>12</KKND_ID1><KKND_ID3>{$Kind}</KKND_ID3><K_NAME_>Blue car</K_NAME_>
      <K_VALUE_>{$Plate}</K_VALUE_><Fields><Field>Colour</Field><Field><Name>@doors</Name>
      <SourceField>Doors</SourceField></Field></Fields><TestStep Name="Child"/></KInsert></Gram>)");
  EXPECT_EQ(Instruction()->DataKind(), u"");
  EXPECT_EQ(gram->DataSources().GetCommaText(), u"SHOP");
  // The statement is complete after preparation, before any context value is set. The data
  // parameter takes its name from K_DATA_ROOT, so the K_DATA column is filled from :CAR.
  EXPECT_EQ(Instruction()->Query()->SQL().GetText(),
            u"INSERT INTO K( K_ID, K_SCOPE, K_VERSION, K_ENABLED, KKND_ID1, KKND_ID2, KKND_ID3,\r\n"
            u" K_STATUS, K_NAME_, K_VALUE_, K_SYSTEM, K_DATA, K_RIGHT)\r\n"
            u"VALUES ( :K_ID, :K_SCOPE, :K_VERSION, :K_ENABLED, :KKND_ID1, :KKND_ID2, :KKND_ID3,\r\n"
            u" :K_STATUS, :K_NAME_, :K_VALUE_, :K_SYSTEM, :CAR, :K_RIGHT)\r\n");
  EXPECT_EQ(Instruction()->Query()->ParamTypes().GetCommaText(),
            u"K_ID=INTEGER,K_VERSION=INTEGER,KKND_ID1=INTEGER,KKND_ID2=INTEGER,KKND_ID3=INTEGER,"
            u"K_STATUS=INTEGER,K_SCOPE=INTEGER,K_ENABLED=INTEGER,K_RIGHT=INTEGER,K_SYSTEM=XML,CAR=XML");
  Context()->SetValue(u"Kind", u"5");
  Context()->SetValue(u"Plate", u"ab-12");
  Context()->SetValue(u"Colour", u"blue");
  Context()->SetValue(u"Doors", u"4");
  EXPECT_EQ(Run(), "");
  // The new id is written twice: under the fixed name K_ID and under the name the gram chose.
  EXPECT_EQ(Value(u"K_ID"), "101");
  EXPECT_EQ(Value(u"ObjId"), "101");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:Child"}));
  // One generated number serves as both id and version, 101 and 101. The missing KKND_ID2 and
  // K_STATUS are stored as 0, and name and value are put in upper case: "Blue car" becomes BLUE
  // CAR and ab-12 becomes AB-12.
  EXPECT_EQ(Rows(u"SELECT K_ID, K_SCOPE, K_VERSION, K_ENABLED, KKND_ID1, KKND_ID2, KKND_ID3, K_STATUS, K_NAME_, "
                 u"K_VALUE_, K_RIGHT FROM K"),
            "101|3|101|1|12|0|5|0|BLUE CAR|AB-12|20");
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Colour"), "blue");
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/@doors"), "4");
  // A new object has the same user, 7, as owner, inserter and updater, and KUSR_RIGHT_ID repeats
  // the 20 of the K_RIGHT column.
  const std::pair<const char16_t*, std::string> system[] = {{u"KRH_ID", "-403"},
                                                            {u"KUSR_RIGHT_ID", "20"},
                                                            {u"KUSR_OWNER_ID", "7"},
                                                            {u"KUSR_INSERT_ID", "7"},
                                                            {u"KUSR_UPDATE_ID", "7"}};
  for (const auto& [field, value] : system)
    EXPECT_EQ(Stored("K_SYSTEM", "101", WideString(u"/K_SYSTEM/") + field), value);
  std::string inserted = Stored("K_SYSTEM", "101", u"/K_SYSTEM/K_INSERTED");
  EXPECT_FALSE(inserted.empty());
  // Both stamps must be equal after an insert: the update time starts as the insert time.
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/K_UPDATED"), inserted);
  EXPECT_EQ(Instruction()->GetProcessStats()->Fetches, 1);
}

TEST_F(KStoreTest, InsertTakesAGivenIdOnceAndAnExplicitRight) {
  Prepare(
      uR"(<Gram><KInsert Name="New"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT>
      <K_ID>ObjId</K_ID><Fields><Field>Colour</Field></Fields></KInsert></Gram>)");
  // Values prefixed with the instruction's name are meant for that instruction. New.ObjId joins
  // the name New with the context name given in K_ID.
  Context()->SetValue(u"New.ObjId", u"500");
  Context()->SetValue(u"New.K_RIGHT", u"9");
  Context()->SetValue(u"New.KUSR_RIGHT_ID", u"31");
  Context()->SetValue(u"New.KRH_ID", u"44");
  EXPECT_EQ(Run(), "");
  // The given id is used up by the run. If it stayed, the next run would try to store 500 a second
  // time.
  EXPECT_EQ(Value(u"New.ObjId"), "");
  EXPECT_EQ(Value(u"ObjId"), "500");
  // With a given id the version follows it, 500 and 500. The K_RIGHT column takes 9 while the
  // system block below keeps its own right, 31, so the two can differ.
  EXPECT_EQ(Rows(u"SELECT K_ID, K_VERSION, K_RIGHT FROM K"), "500|500|9");
  EXPECT_EQ(Stored("K_SYSTEM", "500", u"/K_SYSTEM/KUSR_RIGHT_ID"), "31");
  EXPECT_EQ(Stored("K_SYSTEM", "500", u"/K_SYSTEM/KRH_ID"), "44");
  // The next run takes a new id, and its system block starts new.
  Context()->SetValue(u"New.K_RIGHT", u"");
  Context()->SetValue(u"K_DELETED", u"stale");
  EXPECT_EQ(RunAgain(), "");
  // The second object gets 101, the first number of the generator, so the run with the given id
  // took none from it.
  EXPECT_EQ(Rows(u"SELECT K_ID, K_RIGHT FROM K ORDER BY K_ID"), "101|20;500|9");
  // New.KRH_ID was 44 for the first run and is not cleared by the test, yet the new object has the
  // default -403.
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/KRH_ID"), "-403");
}

TEST_F(KStoreTest, ABeforeInternalInstructionSkipWritesNothingAndRunsNoChildren) {
  // The row is there before either gram runs, so a skipped insert must leave one row and a skipped
  // update must leave that row as it was.
  InsertCar();
  const char* grams[] = {
      R"(<Gram><KInsert Name="S"><K_DATA_ROOT>CAR</K_DATA_ROOT><Fields><Field>Colour</Field></Fields>
         <TestStep Name="Child"/></KInsert></Gram>)",
      R"(<Gram><KUpdate Name="S"><K_DATA_ROOT>CAR</K_DATA_ROOT><K_ID>101</K_ID><Fields><Field>Colour</Field>
         </Fields><TestStep Name="Child"/></KUpdate></Gram>)"};
  for (const char* xml : grams) {
    SCOPED_TRACE(xml);
    NewGram();
    // The handler belongs to the gram, so it is set again after each NewGram. Its last argument is
    // a reference, and setting it to true is what skips the instruction.
    gram->BeforeInternalInstruction = {
        [](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool& skip) { skip = true; }};
    // Events of the earlier pass are dropped, so that the empty step list speaks for this gram
    // alone.
    Events().clear();
    Prepare(Utf8ToWide(xml));
    Context()->SetValue(u"Colour", u"green");
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Steps(), std::vector<std::string>{});
    // Still version 101: a skipped update does not store a new version either.
    EXPECT_EQ(Rows(u"SELECT K_ID, K_VERSION FROM K"), "101|101");
    EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Colour"), "red");
  }
}

TEST_F(KStoreTest, UpdateChangesTheVersionSystemBlockAndDataOnlyUnlessColumnsAreGiven) {
  InsertCar();
  // The insert time is kept before the update, as it can be compared only with a value read
  // earlier.
  std::string inserted = Stored("K_SYSTEM", "101", u"/K_SYSTEM/K_INSERTED");
  Prepare(
      uR"(<Gram><KUpdate Name="Upd" DataSource="shop"><K_DATA_ROOT>CAR</K_DATA_ROOT><K_ID>{$CarID}</K_ID>
      <KKND_ID1>99</KKND_ID1><Fields><Field>Seats</Field></Fields></KUpdate></Gram>)");
  EXPECT_EQ(gram->DataSources().GetCommaText(), u"SHOP");  // read from the attribute too
  // KKND_ID1 is in the gram but not in the statement. With no further columns given, only version,
  // system block and data are set.
  EXPECT_EQ(Instruction()->Query()->SQL().GetText(),
            u"UPDATE K \r\nSET \r\n  K_VERSION = :K_VERSION, \r\n  K_SYSTEM = :K_SYSTEM, \r\n  K_DATA = :CAR  "
            u"\r\nWHERE K_ID = :K_ID\r\n");
  // The car was stored by user 7. Another user for the update lets the checks tell the insert user
  // from the update user.
  Context()->SetValue(u"USER_KUSR", u"8");
  Context()->SetValue(u"Seats", u"5");
  EXPECT_EQ(Run(), "");
  // The version moves from 101 to 102, the next generated number, while KKND_ID1 stays 12 although
  // the gram says 99.
  EXPECT_EQ(Rows(u"SELECT K_ID, K_VERSION, KKND_ID1, KKND_ID2, K_STATUS FROM K"), "101|102|12|13|1");
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Colour"), "red");  // the stored document gets the field
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Seats"), "5");
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/KUSR_INSERT_ID"), "7");
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/K_INSERTED"), inserted);
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/KUSR_UPDATE_ID"), "8");
  EXPECT_FALSE(Stored("K_SYSTEM", "101", u"/K_SYSTEM/K_UPDATED").empty());

  // Given columns join the set list; KKND_ID1 never does.
  NewGram();
  Prepare(
      uR"(<Gram><KUpdate Name="Upd"><DataSource>shop</DataSource><K_DATA_ROOT>CAR</K_DATA_ROOT>
      <K_ID>101</K_ID><KKND_ID1>99</KKND_ID1><KKND_ID3>4</KKND_ID3><K_NAME_>red one</K_NAME_>
      <K_STATUS>{$St}</K_STATUS><Fields><Field>Seats</Field></Fields></KUpdate></Gram>)");
  EXPECT_EQ(Instruction()->Query()->SQL().GetText(),
            u"UPDATE K \r\nSET \r\n  K_VERSION = :K_VERSION, \r\n  K_SYSTEM = :K_SYSTEM, \r\n  K_DATA = :CAR , \r\n"
            u"KKND_ID3 = :KKND_ID3, \r\nK_NAME_ = :K_NAME_, \r\nK_STATUS = :K_STATUS \r\nWHERE K_ID = :K_ID\r\n");
  Context()->SetValue(u"St", u"2");
  EXPECT_EQ(Run(), "");
  // Each update takes one new number, so this second one stores 103. The name is put in upper case
  // as on insert, and KKND_ID2, which was not given, keeps its 13.
  EXPECT_EQ(Rows(u"SELECT K_VERSION, KKND_ID1, KKND_ID2, KKND_ID3, K_NAME_, K_STATUS FROM K"), "103|12|13|4|RED ONE|2");
}

TEST_F(KStoreTest, FragmentsBuildTheDataOnInsertAndChangeTheStoredDataOnUpdate) {
  // The same fragment serves insert and update. ID is its key field, which tells which stored
  // ORDER a row of values belongs to.
  const std::string fragments =
      "<Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField><Fields>"
      "<Field><Name>ID</Name></Field><Field><Name>DATE</Name></Field></Fields></Fragment></Fragments>";
  Prepare(Utf8ToWide("<Gram><KInsert Name=\"New\"><DataSource>shop</DataSource><K_DATA_ROOT>ORDERS</K_DATA_ROOT>" +
                     fragments + "</KInsert></Gram>"));
  EXPECT_EQ(Instruction()->DataKind(), u"FRAGMENTS");
  // Fragment data is bound as XMLCURSOR, where plain fields give the parameter the type XML.
  EXPECT_EQ(Instruction()->Query()->ParamTypes().GetValue(u"ORDERS"), u"XMLCURSOR");
  // The number in brackets counts the rows from zero, so ORDER[0] supplies the first ORDER
  // element.
  Context()->SetValue(u"ORDER[0].ID", u"5");
  Context()->SetValue(u"ORDER[0].DATE", u"2004-01-01");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Stored("K_DATA", "101", u"/ORDERS/ORDER[ID='5']/DATE"), "2004-01-01");

  NewGram();
  Prepare(
      Utf8ToWide("<Gram><KUpdate Name=\"Upd\"><DataSource>shop</DataSource><K_DATA_ROOT>ORDERS</K_DATA_ROOT>"
                 "<K_ID>101</K_ID>" +
                 fragments + "</KUpdate></Gram>"));
  // Only DATE is set again. The ID 5 from the insert is still in the context, so the ORDER with
  // that key gets the new date instead of a second ORDER being added.
  Context()->SetValue(u"ORDER[0].DATE", u"2005-05-05");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Stored("K_DATA", "101", u"/ORDERS/ORDER[ID='5']/DATE"), "2005-05-05");
  EXPECT_EQ(Rows(u"SELECT K_VERSION FROM K"), "102");

  // A document prepared for the run is stored as it is.
  TComPtr<IXMLCursor> prepared(new TXMLCursor());
  prepared->LoadXML(u"<ORDERS><ORDER><ID>9</ID></ORDER></ORDERS>");
  // The prepared document is looked up under the instruction's name and the data root. It replaces
  // the stored data as a whole: the fragment values still in the context are not applied, so DATE
  // is gone and ID is 9.
  Context()->SetCursor(u"Upd.ORDERS", prepared.get());
  EXPECT_EQ(RunAgain(), "");
  EXPECT_EQ(Stored("K_DATA", "101", u"/ORDERS/ORDER/ID"), "9");
  EXPECT_EQ(Stored("K_DATA", "101", u"/ORDERS/ORDER/DATE"), "");
}

TEST_F(KStoreTest, ExtraDataAddsTheListedContextValuesWhenThereIsNoInputNode) {
  Prepare(
      uR"(<Gram><KInsert Name="New"><K_DATA_ROOT>CAR</K_DATA_ROOT><Fields><Field>Colour</Field></Fields>
      </KInsert></Gram>)");
  Context()->SetValue(u"Colour", u"red");
  // The list is found under the instruction's name followed by _ExtraData, with an underscore and
  // not the dot used for other values of an instruction.
  Context()->SetValue(u"New_ExtraData", u"Owner, Town");
  Context()->SetValue(u"Owner", u"Ann");
  Context()->SetValue(u"Town", u"Lyon");
  // Extra values are taken by name from the context here, so the run needs no input node. Colour
  // still comes through the ordinary field list.
  input = nullptr;
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Colour"), "red");
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Owner"), "Ann");
  EXPECT_EQ(Stored("K_DATA", "101", u"/CAR/Town"), "Lyon");
}

TEST_F(KStoreTest, DeleteDisablesTheObjectAndEveryLinkWithOneVersion) {
  InsertCar();
  // Object 101 stands first in links 1 and 2 and second in link 3. Link 4 joins two other objects
  // and must come through unchanged.
  Exec(
      u"INSERT INTO K2 (K2_ID, K_ID1, K_ID2, K2_VERSION, K2_ENABLED) VALUES "
      u"(1, 101, 200, 1, 1), (2, 101, 201, 1, 1), (3, 202, 101, 1, 1), (4, 202, 203, 1, 1)");
  Prepare(
      uR"(<Gram><KDelete Name="Del"><DataSource>shop</DataSource><K_ID>{$CarID}</K_ID>
      <TestStep Name="Child"/></KDelete></Gram>)");
  // The queries on the links exist only on TKDelete, so the common instruction type is not enough
  // here.
  auto* del = static_cast<TKDelete*>(Instruction());
  EXPECT_EQ(del->LinksFromQuery()->Name(), u"DeleteK2_1");
  EXPECT_EQ(del->LinksFromQuery()->ParamTypes().GetCommaText(), u"Tavrik_K_ID=INTEGER,K_VERSION=INTEGER");
  EXPECT_EQ(del->Query()->SQL().GetText(),
            u"UPDATE K \r\nSET K_ENABLED = 0, \r\n  K_VERSION = :K_VERSION, \r\n  K_SYSTEM = :K_SYSTEM \r\n"
            u"WHERE K_ID = :Tavrik_K_ID\r\n");
  Context()->SetValue(u"USER_KUSR", u"8");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:Child"}));
  EXPECT_EQ(Rows(u"SELECT K_ID, K_ENABLED, K_VERSION FROM K"), "101|0|102");
  // The object and its three links share the single new version 102, whichever side of the link it
  // is on. Link 4 keeps version 1 and stays enabled.
  EXPECT_EQ(Rows(u"SELECT K2_ID, K2_ENABLED, K2_VERSION FROM K2 ORDER BY K2_ID"), "1|0|102;2|0|102;3|0|102;4|1|1");
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/KUSR_DELETE_ID"), "8");
  EXPECT_FALSE(Stored("K_SYSTEM", "101", u"/K_SYSTEM/K_DELETED").empty());
  // The delete adds to the stored system block and does not start a new one, so the insert user is
  // still 7.
  EXPECT_EQ(Stored("K_SYSTEM", "101", u"/K_SYSTEM/KUSR_INSERT_ID"), "7");
}

TEST_F(KStoreTest, LinkInsertStoresTheLinkWithTheDefaultSortKey) {
  // K2_ID names the context value that receives the link's id, as K_ID does in KInsert. The date
  // 05/03/2024 is read day first, as 5 March.
  Prepare(
      uR"(<Gram><K2Insert Name="Link"><DataSource>shop</DataSource><K2_ID>LinkID</K2_ID>
      <K_ID1>{$From}</K_ID1><K_ID2>102</K_ID2><K2KND_ID>6</K2KND_ID><K2_DATE>05/03/2024</K2_DATE>
      <TestStep Name="Child"/></K2Insert></Gram>)");
  Context()->SetValue(u"From", u"101");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Value(u"LinkID"), "101");
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:Child"}));
  // The sort key is doubled so that the default 0.5 comes back as 1, a whole number whose text has
  // no decimal separator.
  EXPECT_EQ(Rows(u"SELECT K2_ID, K_ID1, K_ID2, K2KND_ID, K2_SCOPE, K2_VERSION, K2_ENABLED, K2_SORT * 2, K2_DATE "
                 u"FROM K2"),
            "101|101|102|6|3|101|1|1|" + U8s(DateTimeToStr(EncodeDate(2024, 3, 5))));

  // The default is read back as 0.5 whatever the request's decimal separator.
  TComPtr<IXMLCursor> cultures(new TXMLCursor());
  cultures->LoadXML(u"<Cultures><Culture><Name>EN</Name><DecimalSeparator>.</DecimalSeparator></Culture></Cultures>");
  // CultureDoc is shared by the whole program, so the old one is kept and put back right after the
  // run, before the first check.
  TComPtr<IXMLCursor> saved = CultureDoc;
  CultureDoc = cultures;
  Context()->SetValue(u"Tavrik_Culture", u"EN");
  std::string m = RunAgain();
  CultureDoc = saved;
  EXPECT_EQ(m, "");
  EXPECT_EQ(Rows(u"SELECT K2_SORT * 2 FROM K2 WHERE K2_ID = 102"), "1");
}

TEST_F(KStoreTest, FailuresLogTheStatementAndUserValuesMayNotComeFromTheClient) {
  // Without a data root the statement has no valid parameter and the first run fails.
  Prepare(u"<Gram><KInsert Name=\"New\"><Fields><Field>Colour</Field></Fields></KInsert></Gram>");
  EXPECT_NE(Run(), "");
  std::vector<std::string> log = LogLines();
  ASSERT_FALSE(log.empty());
  // rfind with position 0 finds only a match at the start of the line, so this asks whether some
  // line begins with the instruction's class, its name and its statement.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("TKInsert.DoProcess - Name=New\r\nINSERT INTO K( K_ID,", 0) == 0;
  }));
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM K"), "0");

  struct Case {
    const char* gram;
    const char* line;
  } cases[] = {
      {"<KInsert Name=\"N\"><K_DATA_ROOT>CAR</K_DATA_ROOT><Fields><Field>Colour</Field></Fields></KInsert>",
       "TKInsert.DoProcess - Name=N\r\nINSERT INTO K"},
      {"<KUpdate Name=\"N\"><K_DATA_ROOT>CAR</K_DATA_ROOT><K_ID>1</K_ID><Fields><Field>A</Field></Fields></KUpdate>",
       "TKUpdate.DoProcess - Name=N\r\nUPDATE K "},
      {"<KDelete Name=\"N\"><K_ID>1</K_ID></KDelete>", "TKDelete.DoProcess - Name=N\r\nUPDATE K "},
      {"<K2Insert Name=\"N\"><K_ID1>1</K_ID1></K2Insert>", "TK2Insert.DoProcess - Name=N\r\nINSERT INTO K2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gram);
    // Each case gets a fixture of its own within one test: an empty log, new tables and a
    // generator again. The last case is torn down by the test framework.
    TearDown();
    SetUp();
    Prepare(Utf8ToWide(std::string("<Gram>") + c.gram + "</Gram>"));
    // A user value from the client is refused before anything is written.
    TComPtr<IXMLContextMarks> marks;
    ASSERT_TRUE(Supports(Context(), marks));
    // What counts is where the value comes from, not what it is: the mark alone makes the
    // instruction refuse it.
    marks->SetClientValue(u"USER_KUSR", u"1");
    marks->SetClientValue(u"USER_SCOPE", u"1");
    EXPECT_NE(Run().find("comes from the client and may not set the user or the right of an object"),
              std::string::npos);
    log = LogLines();
    ASSERT_FALSE(log.empty());
    // The statement must be the very first log line, with the failing class and Name ahead of the
    // SQL.
    EXPECT_EQ(log[0].rfind(c.line, 0), 0u) << log[0];
    // Without the generator nothing gets an id.
    SetTavrikGenerator(nullptr);
    // Setting the values again from the program takes the place of the client's values. The run
    // then gets past that check and fails at the missing generator instead.
    Context()->SetValue(u"USER_KUSR", u"7");
    Context()->SetValue(u"USER_SCOPE", u"3");
    std::string m = Run();
    EXPECT_NE(m.find(" - The ID generator has not been created"), std::string::npos) << m;
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM K"), "0");
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM K2"), "0");
  }
}

TEST_F(KStoreTest, AClientMayNotGiveAnObjectItsRight) {
  Prepare(
      uR"(<Gram><KInsert Name="New"><K_DATA_ROOT>CAR</K_DATA_ROOT><Fields><Field>Colour</Field></Fields>
      </KInsert></Gram>)");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // The right given with the instruction's name falls under the same rule as the user. The message
  // quotes the full name, New.K_RIGHT.
  marks->SetClientValue(u"New.K_RIGHT", u"0");
  EXPECT_EQ(Run(), "The value of New.K_RIGHT comes from the client and may not set the user or the right of an object");
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM K"), "0");
}

}  // namespace
