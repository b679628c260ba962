// The content index: catalogue refresh, the query language, columns,
// sorting, MaxRecords and scope confinement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ado/ContentIndex.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"
#include "tests/ado/AdoTestSupport.h"
#include "tests/common/ScratchFolder.h"

namespace {

using testsupport::ScratchFolder;

// Gives each test its own small document tree and catalogue in a scratch folder. "chat" occurs
// three times in chat.txt and once in both.txt, which also has "souris"; the expected hits and
// ranks below rest on these texts.
class ContentIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = scratch.File("docs");
    std::filesystem::create_directories(root + "/sub");
    Write("chat.txt", "Le chat dort. Le chat mange. Un chat.");
    Write("both.txt", "Le chat et la souris jouent.");
    Write("souris.txt", "La souris seule.");
    // Covers an entity in the title, both quote styles of meta tags, a word inside a nested tag,
    // and a script whose "chat" must not be found.
    Write("sub/page.htm",
          "<html><head><title>Page &amp; titre</title><meta name=\"description\" content=\"Une page\">"
          "<meta name='author' content='Ana'></head><body><p>Le chien <b>aboie</b></p>"
          "<script>chat chat</script></body></html>");
    // Holds a searched word under an extension the index is expected to pass over.
    Write("other.bin", "chat");
    ado::SetContentIndexRoot(win::UnmapPath(root));
    ado::SetContentIndexCatalogFolder(win::UnmapPath(scratch.File("catalog")));
  }
  // Both folders are set through free functions and would outlast the fixture, so they are reset
  // for the tests that follow.
  void TearDown() override {
    ado::SetContentIndexRoot({});
    ado::SetContentIndexCatalogFolder({});
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next query.
  void Write(const std::string& name, const std::string& text) { std::ofstream(root + "/" + name) << text; }

  // With max at 0 the tests expect the full list of hits.
  ado::RecordsetPtr Run(const WideString& query, const WideString& columns = u"filename,rank",
                        const WideString& scope = u"/", const WideString& sort = {}, int max = 0) {
    ado::ContentQuery q;
    q.Query = query;
    q.Columns = columns;
    q.CiScope = scope;
    q.SortBy = sort;
    q.MaxRecords = max;
    return q.CreateRecordSet(u"nonsequential");
  }
  // The file names of the hits, in order.
  std::vector<std::string> Names(const ado::RecordsetPtr& rs) {
    std::vector<std::string> names;
    for (; !rs->IsEOF(); rs->MoveNext())
      names.push_back(WideToUtf8(VarToStr(rs->GetFields().Item(u"filename").Value())));
    return names;
  }
  // Returns the message of the failure, or an empty string when the query succeeds, so comparing
  // with "" asserts success.
  std::string Error(const WideString& query, const WideString& columns = u"filename", const WideString& scope = u"/",
                    const WideString& sort = {}) {
    try {
      Run(query, columns, scope, sort);
    } catch (const Exception& e) {
      return WideToUtf8(e.Message());
    }
    return "";
  }

  ScratchFolder scratch;
  std::string root;
};

// The same question is put in several notations, such as "AND NOT" and "&!", which must agree.
// Other cases cover phrases, a trailing *, nested brackets and file name patterns.
TEST_F(ContentIndexTest, QueriesOfTheLanguage) {
  struct Case {
    const char16_t* query;
    std::vector<std::string> names;  // sorted by name
  } cases[] = {
      {u"(@CONTENTS CHAT) & (@CONTENTS SOURIS)", {"both.txt"}},
      {u"( ((@CONTENTS CHAT)) | ((@CONTENTS SOURIS)) ) ", {"both.txt", "chat.txt", "souris.txt"}},
      {u"@contents chat AND NOT @contents souris", {"chat.txt"}},
      {u"chat &! souris", {"chat.txt"}},
      {u"@CONTENTS \"chat et la\"", {"both.txt"}},
      {u"@CONTENTS la souris", {"both.txt", "souris.txt"}},
      {u"@CONTENTS sou*", {"both.txt", "souris.txt"}},
      {u"ABOIE", {"page.htm"}},                       // tags dropped, case ignored
      {u"@CONTENTS chat", {"both.txt", "chat.txt"}},  // not in the script nor in other.bin
      {u"@DocTitle titre", {"page.htm"}},
      {u"souris & #filename S*.TXT", {"souris.txt"}},
      {u"@CONTENTS SOURIS & @filename both.*", {"both.txt"}},
  };
  for (const Case& c : cases) {
    // Sorting by name makes the expected lists independent of the ranking.
    std::vector<std::string> names = Names(Run(c.query, u"filename", u"/", u"filename[a]"));
    EXPECT_EQ(names, c.names) << WideToUtf8(c.query);
  }
}

TEST_F(ContentIndexTest, ColumnsOfAHit) {
  // Just page.htm contains this word, so the single row can be checked column by column.
  auto rs = Run(u"aboie", u"filename,path,vpath,directory,size,write,rank,characterization,DocTitle,DocAuthor");
  ASSERT_FALSE(rs->IsEOF());
  ado::Fields& f = rs->GetFields();
  EXPECT_EQ(f.Count(), 10);
  EXPECT_EQ(VarToStr(f.Item(u"vpath").Value()), u"/sub/page.htm");
  EXPECT_EQ(VarToStr(f.Item(u"path").Value()), win::UnmapPath(root + "/sub/page.htm"));
  EXPECT_EQ(VarToStr(f.Item(u"directory").Value()), win::UnmapPath(root + "/sub"));
  EXPECT_EQ(f.Item(u"size").Value().ToInt64(), int64_t(std::filesystem::file_size(root + "/sub/page.htm")));
  EXPECT_EQ(f.Item(u"write").Type(), ado::adDate);
  // The value counts days from 30 December 1899; 40000 falls in July 2009, so a zero or badly
  // converted date fails.
  EXPECT_GT(f.Item(u"write").Value().ToDouble(), 40000.0);
  // The best hit has rank 1000, and here it is the sole one.
  EXPECT_EQ(f.Item(u"rank").Value().ToInteger(), 1000);
  // For this page the description meta tag supplies the text.
  EXPECT_EQ(VarToStr(f.Item(u"characterization").Value()), u"Une page");
  EXPECT_EQ(VarToStr(f.Item(u"DocTitle").Value()), u"Page & titre");
  EXPECT_EQ(VarToStr(f.Item(u"DocAuthor").Value()), u"Ana");
  // A text file is characterized by its start.
  auto text = Run(u"seule", u"characterization");
  EXPECT_EQ(VarToStr(text->GetFields().Item(0).Value()), u"La souris seule.");
}

TEST_F(ContentIndexTest, RankSortAndMaxRecords) {
  auto rs = Run(u"@CONTENTS chat");  // default: rank descending
  std::vector<int> ranks;
  std::vector<std::string> names;
  for (; !rs->IsEOF(); rs->MoveNext()) {
    names.push_back(WideToUtf8(VarToStr(rs->GetFields().Item(u"filename").Value())));
    ranks.push_back(rs->GetFields().Item(u"rank").Value().ToInteger());
  }
  ASSERT_EQ(names, (std::vector<std::string>{"chat.txt", "both.txt"}));
  EXPECT_EQ(ranks[0], 1000);
  // The lower rank is not fixed to a number; just its place below the best hit matters.
  EXPECT_LT(ranks[1], 1000);
  EXPECT_EQ(Names(Run(u"chat | souris", u"filename", u"/", u"filename[d]")),
            (std::vector<std::string>{"souris.txt", "chat.txt", "both.txt"}));
  // The files are 16 (souris), 28 (both) and 37 (chat) bytes long. A limit of 2 must keep the two
  // smallest, which shows that the cut comes after the sort.
  EXPECT_EQ(Names(Run(u"chat | souris", u"filename", u"/", u"size[a], filename", 2)),
            (std::vector<std::string>{"souris.txt", "both.txt"}));
}

TEST_F(ContentIndexTest, CatalogueFollowsTheFiles) {
  // This first query fills the catalogue before the files change, so the later ones must notice a
  // new, a rewritten and a deleted file.
  EXPECT_EQ(Names(Run(u"lapin")), std::vector<std::string>{});
  Write("lapin.txt", "Un lapin.");
  Write("souris.txt", "Plus de rongeur ici, un lapin.");
  std::filesystem::remove(root + "/both.txt");
  EXPECT_EQ(Names(Run(u"lapin", u"filename", u"/", u"filename")),
            (std::vector<std::string>{"lapin.txt", "souris.txt"}));
  // both.txt also held the word; its entry must go with the file.
  EXPECT_EQ(Names(Run(u"chat")), std::vector<std::string>{"chat.txt"});
  EXPECT_TRUE(std::filesystem::exists(scratch.File("catalog/ContentIndex.db")));
}

TEST_F(ContentIndexTest, ScopeStaysInsideTheRoot) {
  EXPECT_EQ(Names(Run(u"chat | chien", u"filename", u"/sub")), std::vector<std::string>{"page.htm"});
  // Backslashes, capitals and a closing separator must lead to the same folder.
  EXPECT_EQ(Names(Run(u"chien", u"filename", u"\\SUB\\")), std::vector<std::string>{"page.htm"});
  // A folder that does not exist inside the root gives no hits rather than an error.
  EXPECT_EQ(Names(Run(u"chien", u"filename", u"/missing")), std::vector<std::string>{});
  // Lies beside the root folder and contains the searched word, so a scope that climbed out would
  // have something to find.
  std::ofstream(scratch.File("secret.txt")) << "chat";
  // Should one of these scopes be accepted, Error returns "", the text is not found and the check
  // fails.
  for (const char16_t* scope : {u"/..", u"/sub/../..", u"Z:\\"})
    EXPECT_NE(Error(u"chat", u"filename", scope).find("The scope lies outside the content index"), std::string::npos)
        << WideToUtf8(scope);
}

TEST_F(ContentIndexTest, Refusals) {
  EXPECT_EQ(Error(u"chat", u"filename,nothing"), "Unknown column: nothing");
  EXPECT_EQ(Error(u"chat", u"filename", u"/", u"size[x]"), "Unknown sort direction: size[x]");
  EXPECT_EQ(Error(u"@Secret x"), "Unknown property in the query: @Secret");
  // The empty quotes stand for the end of the text: the parser still expected something there.
  EXPECT_EQ(Error(u"(chat"), "Incorrect query syntax near ''");
  EXPECT_EQ(Error(u"chat & "), "Incorrect query syntax near ''");
  EXPECT_EQ(Error(u""), "The query is empty");
  // Quotes and SQL in a word stay words.
  EXPECT_EQ(Error(u"@CONTENTS \"a'); DROP TABLE ci_files; --\""), "");
  // Both files are still found, so the SQL in the previous query did not reach the catalogue's
  // tables.
  EXPECT_EQ(Names(Run(u"chat")).size(), 2u);
  // Built by hand because Run passes a fixed cursor name, and the name is what must be refused
  // here.
  ado::ContentQuery q;
  q.Query = u"chat";
  q.Columns = u"filename";
  EXPECT_THROW(q.CreateRecordSet(u"other"), EOleException);
}

}  // namespace
