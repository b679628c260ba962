// The query pages and the XML service page after known requests.
#include <gtest/gtest.h>

#include "foundation/Files.h"
#include "modules/XMLAdm_Stats.h"
#include "tests/modules/XMLAdmFixture.h"

namespace {

using admtest::XMLAdmFixture;

int64_t Ms(double ms) { return int64_t(ms * double(TicksPerSecond) / 1000.0); }

class XMLAdmQueriesTest : public XMLAdmFixture {
 protected:
  TDacQuery& Orders(int collection) {
    return *dynamic_cast<TDacQueryComponent*>(ModuleIn(user, collection, u"Shop")->FindComponent(u"Orders"))->Query();
  }
  // Runs of the query in a collection: each booked ms, with its fetched rows.
  void Ran(int collection, std::initializer_list<double> ms, int32_t fetches, double openMs = 0) {
    TDacQuery& q = Orders(collection);
    for (double d : ms) q.Stats().Book(Ms(d));
    q.Stats().Fetches += fetches;
    if (openMs > 0) q.OpenStats().Book(Ms(openMs));
  }
};

TEST_F(XMLAdmQueriesTest, OneQueryMergedOverThePoolWithItsStatement) {
  Orders(0).SQL().Add(u"SELECT *");
  Orders(0).SQL().Add(u"FROM Orders");
  Ran(0, {100, 300}, 6, 20);
  Ran(1, {200, 200}, 4, 40);
  for (const TValues& values : {TValues{{u"Query", u"Shop.Orders"}, {u"Tavrik_Pool", u"User"}},
                                TValues{{u"Query", u"Orders"}, {u"XMLModule", u"Shop"}, {u"Tavrik_Pool", u"User"}}}) {
    TComPtr<TXMLCursor> doc = Page(u"Tavrik_StatsQuery", values);
    EXPECT_EQ(At(doc, u"/document/XMLModule"), u"Shop") << U8(lastContent);
    EXPECT_EQ(At(doc, u"/document/Tavrik_Pool"), u"User");
    EXPECT_EQ(At(doc, u"/document/Query/Name"), u"Orders");
    EXPECT_EQ(At(doc, u"/document/Query/RequestCount"), u"4");
    EXPECT_EQ(At(doc, u"/document/Query/AverageTime"), u"200");
    EXPECT_EQ(At(doc, u"/document/Query/LastCPUTime"), u"300");  // the first collection's
    EXPECT_EQ(At(doc, u"/document/Query/MinCPU"), u"100");
    EXPECT_EQ(At(doc, u"/document/Query/MaxCPU"), u"300");
    EXPECT_EQ(At(doc, u"/document/Query/Fetches"), u"10");
    EXPECT_EQ(At(doc, u"/document/Query/AverageFetchesPerRequest"), u"2");
    EXPECT_EQ(At(doc, u"/document/Query/AverageFetchTime"), u"80");
    EXPECT_EQ(At(doc, u"/document/Query/OpenRequestCount"), u"2");
    EXPECT_EQ(At(doc, u"/document/Query/OpenAverageTime"), u"30");
    EXPECT_EQ(At(doc, u"/document/Query/OpenMaxCPU"), u"40");
    EXPECT_EQ(Count(doc, u"/document/Query/Statement/LINE"), 2);
    EXPECT_EQ(At(doc, u"/document/Query/Statement/LINE[2]"), u"FROM Orders");
  }
}

TEST_F(XMLAdmQueriesTest, OneQueryThatIsMissingOrNeverRan) {
  TComPtr<TXMLCursor> never = Page(u"Tavrik_StatsQuery", {{u"Query", u"Shop.Orders"}});
  EXPECT_EQ(At(never, u"/document/Query/RequestCount"), u"0") << U8(lastContent);
  EXPECT_EQ(At(never, u"/document/Query/AverageFetchesPerRequest"), u"");
  // A plain name is looked up in each collection's list of queries: the
  // module's query is listed under its own name there.
  TComPtr<TXMLCursor> plain = Page(u"Tavrik_StatsQuery", {{u"Query", u"Nothing"}});
  EXPECT_EQ(Count(plain, u"/document/XMLModule | /document/Tavrik_Pool | /document/Query"), 0) << U8(lastContent);
  EXPECT_TRUE(Contains(Failure(u"Tavrik_StatsQuery", {{u"Query", u"Nope.Orders"}}), u"Cannot find XMLModule: Nope"));
  EXPECT_TRUE(Contains(Failure(u"Tavrik_StatsQuery", {{u"Query", u"Shop.Nope"}}), u"Cannot find Query: Nope"));
  EXPECT_EQ(Count(Page(u"Tavrik_StatsQuery"), u"/document/Query"), 0);
}

TEST_F(XMLAdmQueriesTest, AllQueriesSortedWithTotals) {
  Ran(0, {100, 300}, 6);
  Ran(1, {200, 200}, 4);
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_StatsQueries", {{u"Tavrik_Pool", u"User"}});
  EXPECT_EQ(At(doc, u"/document/Tavrik_Pool"), u"User") << U8(lastContent);
  ASSERT_EQ(Count(doc, u"/document/Queries/Query"), 1);
  EXPECT_EQ(At(doc, u"/document/Queries/Query/Name"), u"Orders");
  EXPECT_EQ(At(doc, u"/document/Queries/Query/XMLModule"), u"Shop");
  EXPECT_EQ(At(doc, u"/document/Queries/Query/RequestCount"), u"4");
  EXPECT_EQ(At(doc, u"/document/Queries/Query/Fetches"), u"10");
  EXPECT_EQ(At(doc, u"/document/Queries/Query/AverageFetchesPerRequest"), u"2");
  EXPECT_EQ(At(doc, u"/document/Queries/TotalRequestCount"), u"4");
  EXPECT_EQ(At(doc, u"/document/Queries/TotalFetches"), u"10");
  EXPECT_EQ(At(doc, u"/document/Queries/TotalAverageTime"), u"200");

  // Never ran: empty counts on the list, the totals still "0".
  TComPtr<TXMLCursor> adm = Page(u"Tavrik_StatsQueries", {{u"Tavrik_Pool", u"TavrikAdm"}});
  EXPECT_EQ(At(adm, u"/document/Queries/Query/RequestCount"), u"") << U8(lastContent);
  EXPECT_EQ(At(adm, u"/document/Queries/Query/Fetches"), u"");
  EXPECT_EQ(At(adm, u"/document/Queries/TotalRequestCount"), u"0");
  EXPECT_EQ(At(adm, u"/document/Queries/TotalAverageFetchesPerRequest"), u"");

  Pool(u"Empty", 0);
  TComPtr<TXMLCursor> empty = Page(u"Tavrik_StatsQueries", {{u"Tavrik_Pool", u"Empty"}});
  EXPECT_EQ(Count(empty, u"/document/Queries/*"), 0) << U8(lastContent);
  EXPECT_EQ(At(empty, u"/document/Tavrik_Pool"), u"Empty");
}

// The service page over the administration pool of two collections, after
// known runs of a script with nested and same-named instructions.
class XMLAdmServiceStatsTest : public XMLAdmFixture {
 protected:
  void SetUp() override {
    XMLAdmFixture::SetUp();
    Pool(u"TavrikAdm", 1);
    gram = dir.Path() + u"Portal.xmlgram";
    WriteStringToFile(
        u"<XMLGram><Block Name=\"Outer\"><Block Name=\"Inner\"/><Block Name=\"Twin\"/></Block>"
        u"<Block Name=\"Twin\"/></XMLGram>",
        gram, false);
    for (int i = 0; i < 2; ++i) Adm(i).Action(u"Tavrik_AdmPortal")->SetXMLGram(gram);
  }
  WideString gram;
};

TEST_F(XMLAdmServiceStatsTest, NeverRunServiceHasOnlyItsEmptyFigures) {
  TComPtr<TXMLCursor> doc =
      Page(u"Tavrik_StatsXMLService", {{u"Tavrik_Pool", u"TavrikAdm"}, {u"XMLService", u"Tavrik_AdmPortal"}});
  EXPECT_EQ(At(doc, u"/document/XMLModule"), u"dmdXMLAdm") << U8(lastContent);  // filled in
  EXPECT_EQ(At(doc, u"//XMLServiceStats/XMLService"), u"Tavrik_AdmPortal");
  EXPECT_EQ(At(doc, u"//XMLServiceStats/RequestCount"), u"0");
  EXPECT_EQ(At(doc, u"//XMLServiceStats/CPUTime"), u"");
  EXPECT_EQ(Count(doc, u"//XMLServiceStats/Event"), 0);
  EXPECT_EQ(Count(doc, u"//XMLServiceStats/XMLInstruction"), 0);
  EXPECT_EQ(At(doc, u"//XMLServiceStats/XMLGramRequestCount"), u"0");
  EXPECT_EQ(At(doc, u"//XMLServiceStats/DataFetches"), u"0");
  EXPECT_EQ(At(doc, u"//XMLServiceStats/DataAverageFetchesPerRequest"), u"");

  TComPtr<TXMLCursor> none = Page(u"Tavrik_StatsXMLService", {{u"Tavrik_Pool", u"TavrikAdm"}});
  EXPECT_EQ(At(none, u"/document/Tavrik_Pool"), u"TavrikAdm");
  EXPECT_EQ(Count(none, u"/document/XMLServiceStats"), 0);
}

TEST_F(XMLAdmServiceStatsTest, RowsDepthFirstMergedOverThePool) {
  // Two runs on one collection and one on the other.
  Run(u"Tavrik_AdmPortal");
  Run(u"Tavrik_AdmPortal");
  app.SetModuleStatus(u"TavrikAdm", 0, false);
  Run(u"Tavrik_AdmPortal");
  app.SetModuleStatus(u"TavrikAdm", 0, true);
  TComPtr<TXMLCursor> doc =
      Page(u"Tavrik_StatsXMLService",
           {{u"Tavrik_Pool", u"TavrikAdm"}, {u"XMLService", u"Tavrik_AdmPortal"}, {u"XMLModule", u"dmdXMLAdm"}});
  EXPECT_EQ(At(doc, u"//XMLServiceStats/RequestCount"), u"3") << U8(lastContent);
  EXPECT_EQ(At(doc, u"//XMLServiceStats/XMLGramRequestCount"), u"3");
  std::vector<WideString> names;
  for (TComPtr<IXMLCursor> row = doc->Select(u"//XMLServiceStats/XMLInstruction"); !row->GetEOF(); row->Next())
    names.push_back(row->GetValue(u"Name") + u":" + row->GetValue(u"RequestCount"));
  // Each run of both Twins counts in the first Twin row; the second keeps zero.
  EXPECT_EQ(names, (std::vector<WideString>{u"Outer:3", u"Inner:3", u"Twin:6", u"Twin:0"}));
  EXPECT_EQ(At(doc, u"//XMLInstruction[1]/Operation"), u"Block");
  EXPECT_EQ(At(doc, u"//XMLInstruction[4]/LastCPUTime"), u"");
  EXPECT_EQ(Count(doc, u"//XMLInstruction/Event"), 0);  // no instruction events fired
  EXPECT_EQ(Count(doc, u"//XMLInstruction/Query"), 0);  // no data instructions
}

}  // namespace
