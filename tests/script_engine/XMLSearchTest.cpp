// The content search: search words and restrictions, and the CIExtract
// instruction over a folder of small documents made by each test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "GramTestSupport.h"
#include "foundation/XMLContext.h"
#include "platform/ado/ContentIndex.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLSearch.h"
#include "tests/common/ScratchFolder.h"

namespace {
using Lines = std::vector<std::string>;
using Words = std::vector<WideString>;

// Appends "Probe" to its output and writes "probe:" + the output's name.
class TProbe : public TXMLInstruction {
 public:
  // The constructor passes this name on to the base class, and RegisterClass is given nothing but
  // the type. Once registered, a Probe element in a gram creates this instruction.
  static constexpr std::u16string_view ClassName = u"TProbe";
  TProbe() : TXMLInstruction(ClassName) {}

 protected:
  // The name of the output tells where the probe ran: "CI" inside a record of the search, "Output"
  // when it ran at the level of the whole result.
  void DoProcess(IXMLContext*, IXMLCursor*, IXMLCursor* Output) override {
    Events().push_back("probe:" + U8s(Output->GetName()));
    Output->AppendChild(u"Probe", u"");
  }
};

// Builds a small tree in a scratch folder: Data/docs holds the documents, and Private lies beside
// Data, outside the request's file roots. Searches run over /Data/docs unless a test puts other
// scope values in the context.
class CIExtractTest : public GramTest {
 public:
  void SetUp() override {
    GramTest::SetUp();
    static std::once_flag once;
    // SetUp runs for every test, while the registration lasts for the whole process, so it is done
    // once.
    std::call_once(once, [] { RegisterClass<TProbe>(); });
    data = base + "/Data";
    std::filesystem::create_directories(data + "/docs");
    std::filesystem::create_directories(base + "/Private");
    ado::SetContentIndexRoot(win::UnmapPath(base));
    ado::SetContentIndexCatalogFolder(win::UnmapPath(base + "/Catalog"));
    // The content index is rooted at the parent folder and could therefore reach Private as well.
    // The file roots name Data alone, and the scope tests depend on that difference.
    request->SetFileRoots({win::UnmapPath(data)});
  }
  void TearDown() override {
    // These two settings outlive the fixture object, so they are emptied before the scratch folder
    // they point to is gone.
    ado::SetContentIndexRoot({});
    ado::SetContentIndexCatalogFolder({});
    GramTest::TearDown();
  }
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before a search reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(data + "/docs/" + name) << text; }
  // A gram of one CIExtract named CI over /Data/docs, with the given inner XML.
  void PrepareSearch(const std::u16string& inner = u"<Fields><Field><Name>filename</Name></Field></Fields>") {
    Prepare(u"<Gram><CIExtract Name=\"CI\" ScopeAlias=\"Data\" ScopeDir=\"docs\" MaxRows=\"10\">" + inner +
            u"</CIExtract></Gram>");
  }
  // The container is named after the instruction with an S added: CI writes its records as CI
  // elements inside CIS.
  TComPtr<IXMLCursor> Container() { return output->Select(u"CIS"); }
  // The request's step debugger on (its files in a folder of the test's own).
  void StartDebugger() {
    TComPtr<IXMLContext> globals(new TXMLHashMap());
    globals->SetValue(u"Tavrik_Debug", u"1");
    globals->SetValue(u"Tavrik_DebugDir", win::UnmapPath(base + "/Debug"));
    request->SetGlobalParams(globals.get());
    request->SetDebug(true);
  }
  std::string Attr(const char16_t* name) { return U8s(Container()->GetValue(WideString(u"@") + name)); }
  Lines Names() {
    Lines names;
    for (TComPtr<IXMLCursor> r = output->Select(u"CIS/CI"); !r->GetEOF(); r->Next())
      names.push_back(U8s(r->Select(u".")->GetValue(u"filename")));
    return names;
  }

  // The scratch folder must stay declared ahead of base, because members are initialized in order
  // of declaration and base is read from it.
  testsupport::ScratchFolder scratch;
  std::string base = scratch.PosixPath(), data;
};

// Words come out in upper case, and a quoted phrase stays one word. Unquoted "le" and "la" vanish
// although the stop list does not hold them, while "rat" stays. A stop word is removed once, so
// the second AND survives. Operator characters are stripped, even inside quotes, and of the twelve
// words in the last row eleven are kept.
TEST(SearchWordsTest, WordsOfAText) {
  struct Row {
    const char16_t* text;
    Words words;
  } rows[] = {
      {u"le chat et la souris", {u"CHAT", u"SOURIS"}},
      {u"\"le chat\" souris", {u"LE CHAT", u"SOURIS"}},
      {u"chat,souris  rat", {u"CHAT", u"SOURIS", u"RAT"}},
      {u"chat and AND not souris non", {u"CHAT", u"AND", u"SOURIS"}},  // one occurrence each
      {u"et ou le la", {}},
      {u"chat) | (@CONTENTS #filename ((&&)) \"a&b|c!\"", {u"CHAT", u"CONTENTS", u"FILENAME", u"A B C"}},
      {u"alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima",
       {u"ALPHA", u"BRAVO", u"CHARLIE", u"DELTA", u"ECHO", u"FOXTROT", u"GOLF", u"HOTEL", u"INDIA", u"JULIET",
        u"KILO"}},
  };
  for (const Row& r : rows) EXPECT_EQ(SearchWords(r.text), r.words) << U8s(r.text);
  EXPECT_EQ(SearchStopWords().GetCommaText(), u"AND,OR,NOT,ET,OU,NON");
}

// Depth is the number of words left out of each alternative. Three words at depth 1 give the three
// possible pairs, each joined by an ampersand, with bars between the pairs; at depth 2 they give
// three single words. The extra condition is added once, outside the parentheses, so it applies to
// all alternatives.
TEST(SearchWordsTest, RestrictionsByDepth) {
  Words two = {u"CHAT", u"SOURIS"};
  struct Row {
    Words words;
    int depth;
    const char16_t* extra;
    const char16_t* restriction;
  } rows[] = {
      {two, 0, u"", u"(  ((@CONTENTS CHAT) & (@CONTENTS SOURIS)) ) "},
      {two, 1, u"", u"(  ((@CONTENTS CHAT)) | ((@CONTENTS SOURIS)) ) "},
      {two, 0, u"#filename *.htm", u"(  ((@CONTENTS CHAT) & (@CONTENTS SOURIS)) )  & #filename *.htm"},
      {{u"A1", u"B2", u"C3"}, 2, u"", u"(  ((@CONTENTS A1)) | ((@CONTENTS B2)) | ((@CONTENTS C3)) ) "},
      {{u"A1", u"B2", u"C3"},
       1,
       u"",
       u"(  ((@CONTENTS A1) & (@CONTENTS B2)) | ((@CONTENTS A1) & (@CONTENTS C3)) |"
       u" ((@CONTENTS B2) & (@CONTENTS C3)) ) "},
      {two, 2, u"", u""},  // every word left out: nothing to search for
      {two, -1, u"x", u""},
      {{}, 0, u"", u""},
  };
  // A negative depth, an empty word list or a depth that reaches the number of words gives an
  // empty text, even when there is an extra condition. The trailing blank in the other results is
  // part of what is compared.
  for (const Row& r : rows)
    EXPECT_EQ(BuildSearchRestriction(r.words, r.depth, r.extra), r.restriction) << r.depth << " " << r.words.size();
}

// Compares the complete container, so the order of attributes and of the elements in a record is
// fixed here too. The restriction is shown as the user typed it, stop words included, not as the
// index receives it.
TEST_F(CIExtractTest, HitsAsXMLWithTheResultAttributes) {
  Write("a.txt", "Le chat et la souris.");
  Write("b.txt", "Un chat et une souris, un chat encore, chat.");
  Write("c.txt", "Rien.");
  PrepareSearch(u"<Fields><Field><Name>filename</Name></Field><Field><Name>Rank</Name></Field></Fields>");
  Context()->SetValue(u"CIRestriction", u"le chat et la souris");
  Context()->SetValue(u"Sort", u"filename[a]");
  ASSERT_EQ(Run(), "");
  // PictureNb is the rank divided by 100 without remainder: rank 1000 gives 10. The rank of a.txt
  // is read back from the output instead of being written down, since the index computes it.
  EXPECT_EQ(U8s(Container()->GetNodeXML()),
            "<CIS RecordName=\"CI\" Depth=\"0\" BlockIncDepth=\"1\" RowCount=\"2\" MaxRows=\"10\" EOF=\"1\" "
            "Sort=\"filename[a]\" CiRestriction=\"le chat et la souris\" CiRestrictionX=\"\" CiRestrictionNOT=\"\" "
            "CiRestriction_DocType=\"\" ScopeAlias=\"Data\" ScopeDir=\"docs\">"
            "<CI><PictureNb>" +
                U8s(IntToStrW(std::stoi(U8s(output->GetValue(u"CIS/CI[1]/Rank"))) / 100)) +
                "</PictureNb><RECORDNO>1</RECORDNO><filename>a.txt</filename><Rank>" +
                U8s(output->GetValue(u"CIS/CI[1]/Rank")) +
                "</Rank></CI><CI><PictureNb>10</PictureNb><RECORDNO>2</RECORDNO><filename>b.txt</filename>"
                "<Rank>1000</Rank></CI></CIS>");
  EXPECT_EQ(Context()->GetValue(u"filename"), u"b.txt");  // the fields of the last row
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 2);
}

// No document holds both words, so depth 0 finds nothing and the search is repeated at depth 1,
// where one of the words is enough. A widened search carries BlockDecDepth, whereas a hit at depth
// 0, as in the test above, carries BlockIncDepth.
TEST_F(CIExtractTest, NothingFoundWidensTheSearch) {
  Write("chat.txt", "Le chat.");
  Write("souris.txt", "La souris.");
  Write("rat.txt", "Le rat.");
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"chat souris");
  Context()->SetValue(u"Sort", u"filename");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Names(), (Lines{"chat.txt", "souris.txt"}));
  EXPECT_EQ(Attr(u"Depth"), "1");
  EXPECT_EQ(Attr(u"BlockDecDepth"), "1");
  EXPECT_EQ(Attr(u"BlockIncDepth"), "");
  // Nothing at all: the last Depth computed, no rows.
  output->LoadXML(u"<Output/>");
  // The extra condition allows rat.txt alone, which holds none of the three words. Depths 0, 1 and
  // 2 find nothing; at depth 3 every word is left out, the restriction is empty and the widening
  // ends. The container is still written, with a RowCount of 0.
  Context()->SetValue(u"CIRestriction", u"lapin souris chat");
  Context()->SetValue(u"CIRestrictionX", u"#filename rat.*");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Names(), Lines{});
  EXPECT_EQ(Attr(u"Depth"), "3");
  EXPECT_EQ(Attr(u"RowCount"), "0");
  EXPECT_EQ(Attr(u"CiRestrictionX"), "#filename rat.*");
}

TEST_F(CIExtractTest, AccentsAndDepthFromTheContext) {
  Write("ete.txt", "Un été chaud.");
  Write("hiver.txt", "Un hiver froid.");
  PrepareSearch();
  // Each document holds one of the two words. ete.txt can be found through the accented word
  // alone, so its presence shows that the accents survive the way from the context to the index.
  Context()->SetValue(u"CIRestriction", u"été froid");
  Context()->SetValue(u"Depth", u"0");
  Context()->SetValue(u"IncDepth", u"1");  // the first search already leaves one word out
  Context()->SetValue(u"Sort", u"filename");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Names(), (Lines{"ete.txt", "hiver.txt"}));
  EXPECT_EQ(Attr(u"Depth"), "1");
}

// With pass-through on, the text goes to the index with its own operators instead of being split
// into words. CIRestrictionX is still combined with it, which is why a.txt is missing from the
// result.
TEST_F(CIExtractTest, PassThruRunsOneSearchWithTheTextAsGiven) {
  Write("a.txt", "chat");
  Write("b.htm", "<p>chat</p>");
  PrepareSearch();
  Context()->SetValue(u"CIRestrictionPassThru", u"1");
  Context()->SetValue(u"CIRestriction", u"@CONTENTS chat");
  Context()->SetValue(u"CIRestrictionX", u"#filename *.htm");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Names(), Lines{"b.htm"});
  output->LoadXML(u"<Output/>");
  // The context keeps its values between runs, so pass-through and the file name condition still
  // apply. As a list of words this query would have been widened to depth 1; here it stays at
  // depth 0 with no rows.
  Context()->SetValue(u"CIRestriction", u"@CONTENTS chat & @CONTENTS souris");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Attr(u"Depth"), "0");  // no widening
  EXPECT_EQ(Attr(u"RowCount"), "0");
}

TEST_F(CIExtractTest, MaxRowsSortAndEof) {
  // The zero in front of one-digit numbers makes the order by name equal the order by number, so
  // the descending sort gives doc25 down to doc16 for the first ten rows.
  for (int i = 1; i <= 25; ++i) Write("doc" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "lapin");
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"lapin");
  Context()->SetValue(u"Sort", u"filename[d]");
  ASSERT_EQ(Run(), "");
  Lines names = Names();
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "doc25.txt");
  EXPECT_EQ(names.back(), "doc16.txt");
  // EOF is "0" because 15 of the 25 hits were not delivered. It turns to "1" when the limit is
  // above the number of hits, as with 30 below.
  EXPECT_EQ(Attr(u"EOF"), "0");
  EXPECT_EQ(Attr(u"MaxRows"), "10");
  // The context's MaxRows wins; not a number: the property.
  struct Row {
    const char16_t* maxRows;
    size_t rows;
    const char* eof;
  } rows[] = {{u"3", 3, "0"}, {u"30", 25, "1"}, {u"many", 10, "0"}};
  for (const Row& r : rows) {
    output->LoadXML(u"<Output/>");
    Context()->SetValue(u"MaxRows", r.maxRows);
    ASSERT_EQ(Run(), "");
    EXPECT_EQ(Names().size(), r.rows) << U8s(r.maxRows);
    EXPECT_EQ(Attr(u"EOF"), r.eof) << U8s(r.maxRows);
  }
}

TEST_F(CIExtractTest, FewHitsEndTheList) {
  for (const char* n : {"x1.txt", "x2.txt", "x3.txt"}) Write(n, "castor");
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"castor");
  ASSERT_EQ(Run(), "");
  // The order of the names is not checked, since no Sort is given.
  EXPECT_EQ(Names().size(), 3u);
  EXPECT_EQ(Attr(u"EOF"), "1");
}

// An empty restriction is not the same as a search without hits: no container is written, and the
// children do not run at all.
TEST_F(CIExtractTest, AnEmptyRestrictionProducesNothing) {
  Write("a.txt", "chat");
  PrepareSearch(u"<Probe Name=\"P\"/>");
  Context()->SetValue(u"CIRestriction", u"");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(TrimW(output->GetNodeXML()), u"<Output/>");
  EXPECT_EQ(Steps(), Lines{});
}

TEST_F(CIExtractTest, ChildrenRunPerRecordAndOnceAfter) {
  Write("a.txt", "chat");
  Write("b.txt", "chat");
  PrepareSearch(u"<Fields><Field><Name>filename</Name></Field></Fields><Probe Name=\"P\"/>");
  RecordHandlers();
  Context()->SetValue(u"CIRestriction", u"chat");
  ASSERT_EQ(Run(), "");
  Lines probes;
  // RecordHandlers adds steps of its own, so only the probe's entries are kept for the comparison.
  for (const std::string& s : Steps())
    if (s.rfind("probe:", 0) == 0) probes.push_back(s);
  // For each of the two records the child runs with that record as its output, then once more with
  // the surrounding output. That leaves two Probe elements inside records and one beside the
  // container.
  EXPECT_EQ(probes, (Lines{"probe:CI", "probe:CI", "probe:Output"}));
  EXPECT_EQ(output->Select(u"CIS/CI/Probe")->GetCount(), 2);
  EXPECT_EQ(output->Select(u"Probe")->GetCount(), 1);
}

TEST_F(CIExtractTest, BeforeInternalInstructionSkipsARow) {
  Write("a.txt", "chat");
  Write("b.txt", "chat");
  gram->BeforeInternalInstruction =
      TXMLInstructionEvent{[this](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool& skip) {
        // The row's fields are already in the context when this event is raised, before the record
        // is written, so a handler can decide by their values.
        skip = Context()->GetValue(u"filename") == u"a.txt";
      }};
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"chat");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Names(), Lines{"b.txt"});
  // Record numbers count the records written: b.txt is the second row fetched but gets number 1.
  // Fetches counts the skipped row too and is 2.
  EXPECT_EQ(output->GetValue(u"CIS/CI/RECORDNO"), u"1");
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 2);
}

TEST_F(CIExtractTest, MappedFieldsAndDates) {
  Write("p.htm",
        "<html><head><title>Le titre</title><meta name=\"description\" content=\"Court\"></head>"
        "<body>zebre</body></html>");
  // Title, Description and LastUpdate are names of the instruction, which it translates to columns
  // of the index; Description, for one, is read from the Characterization column and here yields
  // the page's meta description.
  PrepareSearch(
      u"<Fields><Field><Name>Title</Name></Field><Field><Name>Description</Name></Field>"
      u"<Field><Name>VPath</Name></Field><Field><Name>LastUpdate</Name></Field></Fields>");
  Context()->SetValue(u"CIRestriction", u"zebre");
  ASSERT_EQ(Run(), "");
  TComPtr<IXMLCursor> r = output->Select(u"CIS/CI");
  EXPECT_EQ(r->GetValue(u"Title"), u"Le titre");
  EXPECT_EQ(r->GetValue(u"Description"), u"Court");
  EXPECT_EQ(r->GetValue(u"VPath"), u"/Data/docs/p.htm");
  EXPECT_EQ(r->GetValue(u"PictureNb"), u"0");  // no rank column asked for
  // LastUpdate brings four more elements with the date in different forms. Their text depends on
  // when the test wrote the file, so the test asks only that they are not empty.
  EXPECT_FALSE(r->GetValue(u"LastUpdate").empty());
  for (const char16_t* f : {u"ShortDate", u"ShortDateShortTime", u"LongDate", u"LongDateShortTime"})
    EXPECT_FALSE(r->GetValue(f).empty()) << U8s(f);
}

TEST_F(CIExtractTest, TraceAndDebuggerValues) {
  Write("a.txt", "chat");
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"chat");
  Context()->SetValue(u"ScopeAlias", u"Data");
  Context()->SetValue(u"Sort", u"filename[d]");
  // Without the step debugger no debugger value is set.
  ASSERT_EQ(Run(), "");
  // IndexOf gives -1 for a name that the context does not hold, which tells "never set" apart from
  // "set to blank".
  EXPECT_EQ(Context()->IndexOf(u"CIExtract.Scope"), -1);

  output->LoadXML(u"<Output/>");
  StartDebugger();
  TTraceCapture trace;
  ASSERT_EQ(Run(), "");
  // The trace shows the limit of 10 that was asked for, while the debugger value
  // CIExtract.MaxRecords below is 20, twice that limit.
  EXPECT_TRUE(
      trace.Traced(u"Will execute search Scope[/Data/docs] Restriction[(  ((@CONTENTS CHAT)) ) ] "
                   u"Columns[filename] Sort[filename[d]] MaxRecords[10]"));
  struct Row {
    const char16_t* name;
    const char16_t* value;
  } rows[] = {
      {u"CIExtract.ScopeDir", u"/Data/docs"}, {u"CIExtract.Scope", u"/Data/docs"},
      {u"CIExtract.ScopeAlias", u"Data"},     {u"CIExtract.Columns", u"filename"},
      {u"CIExtract.Sort", u"filename[d]"},    {u"CIExtract.Restriction", u"(  ((@CONTENTS CHAT)) ) "},
      {u"CIExtract.MaxRecords", u"20"},
  };
  for (const Row& r : rows) EXPECT_EQ(Context()->GetValue(r.name), r.value) << U8s(r.name);
}

// MaxRows is brought into the range 0 to 10000 before it is doubled into MaxRecords. Without the
// cap, 1073741825 would double to 2147483650, beyond the largest 32-bit integer, 2147483647.
TEST_F(CIExtractTest, MaxRowsIsCappedAndItsDoubleNeverOverflows) {
  for (int i = 1; i <= 12; ++i) Write("doc" + std::to_string(i) + ".txt", "lapin");
  PrepareSearch();
  StartDebugger();
  Context()->SetValue(u"CIRestriction", u"lapin");
  struct Row {
    const char16_t* maxRows;
    const char* shown;
    size_t rows;
    const char16_t* maxRecords;
  } rows[] = {
      {u"2147483647", "10000", 12, u"20000"},
      {u"1073741825", "10000", 12, u"20000"},  // twice it passes 2^31
      {u"10001", "10000", 12, u"20000"},
      {u"-5", "0", 0, u"1"},
      {u"5", "5", 5, u"10"},
  };
  // The row with -5 shows the lower end: MaxRows becomes 0 and no record is written, yet
  // MaxRecords is 1 and not 0.
  for (const Row& r : rows) {
    output->LoadXML(u"<Output/>");
    Context()->SetValue(u"MaxRows", r.maxRows);
    ASSERT_EQ(Run(), "") << U8s(r.maxRows);
    EXPECT_EQ(Attr(u"MaxRows"), r.shown) << U8s(r.maxRows);
    EXPECT_EQ(Names().size(), r.rows) << U8s(r.maxRows);
    EXPECT_EQ(Context()->GetValue(u"CIExtract.MaxRecords"), r.maxRecords) << U8s(r.maxRows);
  }
  // The property is held to the same bound.
  TComPtr<IXMLCursor> element(new TXMLCursor());
  element->LoadXML(u"<CIExtract Name='X' MaxRows='99999999'/>");
  // Created without an interface pointer to hold it, so the test has to end its life with Free.
  TCIExtract* ci = new TCIExtract();
  ci->PrepareFromDOMElement(element.get());
  EXPECT_EQ(ci->MaxRows(), TCIExtract::MaxRowsLimit);
  ci->Free();
}

TEST_F(CIExtractTest, AClientScopeIsNeverExpanded) {
  Write("a.txt", "chat");
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"chat");
  Context()->SetValue(u"Hidden", u"s3cret-dir");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // The value is stored with a mark that it came from the client, and its braces are then plain
  // text. The refused path in the log shows them unexpanded, and the value of Hidden must not
  // appear in any log line.
  marks->SetClientValue(u"ScopeDir", u"../{$Hidden}");
  EXPECT_EQ(Run(), "ERR_SCOPE_NOT_ALLOWED");
  Lines log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "TCIExtract - the search scope lies outside the application's folders: /Data/../{$Hidden}"),
            log.end());
  for (const std::string& line : log) EXPECT_EQ(line.find("s3cret-dir"), std::string::npos) << line;

  // The application's own scope text is still expanded.
  request->ClearErrors();
  output->LoadXML(u"<Output/>");
  // A blank client value lets the property of the instruction take effect, whose text belongs to
  // the application and is expanded from Folder to "docs".
  marks->SetClientValue(u"ScopeDir", u"");
  Context()->SetValue(u"Folder", u"docs");
  gram->UnPrepare();
  Prepare(
      u"<Gram><CIExtract Name=\"CI\" ScopeAlias=\"Data\" ScopeDir=\"{$Folder}\" MaxRows=\"10\">"
      u"<Fields><Field><Name>filename</Name></Field></Fields></CIExtract></Gram>");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Names(), Lines{"a.txt"});
}

TEST_F(CIExtractTest, AScopeThatLeavesTheDataFolderIsRefused) {
  // This file holds the word searched for, so it would turn up as a hit if one of the scopes below
  // were let through.
  std::ofstream(base + "/Private/secret.txt") << "chat";
  Write("a.txt", "chat");
  PrepareSearch();
  Context()->SetValue(u"CIRestriction", u"chat");
  // The paths leave the folder in different ways: directly, after first entering docs, above the
  // root of the index, and with backslashes.
  for (const char16_t* dir : {u"../Private", u"docs/../../Private", u"../../..", u"..\\..\\etc"}) {
    request->ClearErrors();
    output->LoadXML(u"<Output/>");
    Context()->SetValue(u"ScopeDir", dir);
    EXPECT_EQ(Run(), "ERR_SCOPE_NOT_ALLOWED") << U8s(dir);
    EXPECT_EQ(output->Select(u"CIS/CI")->GetCount(), 0);
    Lines log = LogLines();
    // The refusal quotes the scope as it was given, with its dots, not the folder it resolves to.
    std::string refusal = "TCIExtract - the search scope lies outside the application's folders: /Data/" + U8s(dir);
    auto at = std::find(log.begin(), log.end(), refusal);
    // The refusal must be followed by two more lines, which are read by index below. They name the
    // enclosing steps from the inside out.
    ASSERT_TRUE(at != log.end() && log.end() - at >= 3) << refusal;
    EXPECT_EQ(at[1], "TCIExtract.DoProcess.InternalSearch");
    EXPECT_EQ(at[2], "TCIExtract.DoProcess.MainLoop");
  }
  // Inside the data folder, the same alias is fine.
  output->LoadXML(u"<Output/>");
  // Dots alone are no reason for a refusal: this path resolves to docs again, and what counts is
  // where it ends.
  Context()->SetValue(u"ScopeDir", u"docs/../docs");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Names(), Lines{"a.txt"});
}

// A field name without a mapping is passed on as a column name unchanged, so the index itself
// rejects it. Its message reaches the caller behind the "Index Server Error : " prefix.
TEST_F(CIExtractTest, IndexErrorsComeAsIndexServerErrors) {
  Write("a.txt", "chat");
  PrepareSearch(u"<Fields><Field><Name>Nope</Name></Field></Fields>");
  Context()->SetValue(u"CIRestriction", u"chat");
  EXPECT_EQ(Run(), "Index Server Error : Unknown column: Nope");
}

TEST_F(CIExtractTest, QueryTextNeverReachesSQL) {
  Write("a.txt", "chat");
  PrepareSearch();
  // The inner double quotes make this one phrase, so the quote, parenthesis and semicolon arrive
  // as text to look for. The second search then shows that the index still answers and finds
  // a.txt.
  Context()->SetValue(u"CIRestriction", u"\"chat'); DROP TABLE ci_files; --\"");
  EXPECT_EQ(Run(), "");
  output->LoadXML(u"<Output/>");
  Context()->SetValue(u"CIRestriction", u"chat");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Names(), Lines{"a.txt"});
}

// Runs without the fixture, so it registers the test instructions itself. A missing MaxRows and
// one that is not a number both give 100.
TEST(CIExtractPrepareTest, PropertiesAndDefaults) {
  RegisterTestInstructions();
  struct Row {
    const char16_t* xml;
    int maxRows;
    const char16_t* fields;
  } rows[] = {
      {u"<CIExtract Name='X'/>", 100, u""},
      {u"<CIExtract Name='X' MaxRows='abc'/>", 100, u""},
      {u"<CIExtract Name='X'><MaxRows>7</MaxRows><Fields><Field><Name>Rank</Name></Field>"
       u"<Field Name='Attr'/><Field><Name>Path</Name></Field></Fields></CIExtract>",
       7, u"Rank,,Path"},
  };
  for (const Row& r : rows) {
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->LoadXML(r.xml);
    TCIExtract* ci = new TCIExtract();
    ci->PrepareFromDOMElement(doc.get());
    EXPECT_EQ(ci->MaxRows(), r.maxRows);
    WideString fields;
    // The names are joined with commas so that a blank entry stays visible. A field that has its
    // Name as an attribute is kept with an empty name and holds its place, giving "Rank,,Path".
    for (int i = 0; i < ci->Fields().Count(); ++i) fields += (i ? u"," : u"") + ci->Fields()[i];
    EXPECT_EQ(fields, r.fields);
    ci->Free();
  }
  TCIExtract* ci = new TCIExtract();
  // ColumnOf works on an instruction that was never prepared. A name that has no mapping, such as
  // filename, is returned as it is.
  EXPECT_EQ(ci->ColumnOf(u"Description"), u"Characterization");
  EXPECT_EQ(ci->ColumnOf(u"LastUpdate"), u"write");
  EXPECT_EQ(ci->ColumnOf(u"filename"), u"filename");
  ci->Free();
}

}  // namespace
