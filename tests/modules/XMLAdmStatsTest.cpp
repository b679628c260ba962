// The statistics model and the application, pool, module and counter pages.
#include <gtest/gtest.h>

#include "foundation/Errors.h"
#include "modules/XMLAdm_Stats.h"
#include "tests/modules/XMLAdmFixture.h"

namespace {

using admtest::XMLAdmFixture;
using XMLAdmStatsTest = XMLAdmFixture;

int64_t Ms(double ms) { return int64_t(ms * double(TicksPerSecond) / 1000.0); }

void Book(TStats& stats, std::initializer_list<double> durationsMs) {
  for (double ms : durationsMs) stats.Book(Ms(ms));
}

TEST(XMLAdmStatsModelTest, MergeKeepsTheFirstLastAndWidensTheRange) {
  struct Case {
    std::vector<std::vector<double>> records;  // bookings (ms) of each record merged, in order
    int32_t count;
    int64_t last, min, max;
  } cases[] = {
      // a record never booked changes nothing: the minimum stays "none"
      {{{}}, 0, 0, kStatsNoMinimum, 0},
      {{{}, {5}}, 1, Ms(5), Ms(5), Ms(5)},
      {{{3}, {5}}, 2, Ms(3), Ms(3), Ms(5)},
      {{{1, 4}, {}, {2, 9, 0.5}}, 5, Ms(4), Ms(0.5), Ms(9)},
  };
  for (const Case& c : cases) {
    TStats merged;
    for (const auto& bookings : c.records) {
      TStats record;
      for (double ms : bookings) record.Book(Ms(ms));
      XMLAdm::MergeStats(merged, record);
    }
    EXPECT_EQ(merged.Count.load(), c.count);
    EXPECT_EQ(merged.Last.load(), c.last);
    EXPECT_EQ(merged.Minimum.load(), c.min);
    EXPECT_EQ(merged.Maximum.load(), c.max);
  }
  TStats empty;
  XMLAdm::MergeStats(empty, TStats());
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<document/>");
  TComPtr<IXMLCursor> node = XMLAdm::AddStats(doc.get(), u"S", empty);
  EXPECT_EQ(doc->GetXML().find(u"RequestCount"), WideString::npos);
  EXPECT_EQ(doc->GetValue(u"S/MinCPU"), u"");
}

TEST_F(XMLAdmStatsTest, StatisticsElementsHoldTheirFiguresAsChildrenInOrder) {
  TStats stats;
  Book(stats, {12.7, 0.5004});
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<document/>");
  XMLAdm::AddStats(doc.get(), u"S", stats);
  const WideString xml = doc->GetXML();
  EXPECT_TRUE(Contains(xml,
                       u"<S><CPUTime/><RequestCount>2</RequestCount><LastCPUTime>0.500</LastCPUTime>"
                       u"<MinCPU>0.500</MinCPU><MaxCPU>12</MaxCPU><AverageTime>6</AverageTime></S>"))
      << U8(xml);
}

TEST_F(XMLAdmStatsTest, MultiLineTextsGetOneLinePerLine) {
  struct Case {
    const char16_t* text;
    std::vector<WideString> lines;
  } cases[] = {
      {u"", {}},
      {u"SELECT *", {u"SELECT *"}},
      {u"a\rb\nc\r\nd", {u"a", u"b", u"c", u"d"}},
      {u"a\r\n\r\nb\n", {u"a", u"", u"b"}},
  };
  for (const Case& c : cases) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->LoadXML(u"<document/>");
    XMLAdm::ProcessMultiLine(Adm(), doc.get(), u"SQL", c.text);
    EXPECT_EQ(Count(doc, u"SQL"), c.lines.empty() ? 0 : 1) << U8(c.text);
    std::vector<WideString> lines;
    for (TComPtr<IXMLCursor> line = doc->Select(u"SQL/LINE"); !line->GetEOF(); line->Next())
      lines.push_back(line->GetValue(u"."));
    EXPECT_EQ(lines, c.lines) << U8(c.text);
  }
}

// Five requests of the shop module, two served by the first collection of
// User and three by the second.
class XMLAdmKnownRequestsTest : public XMLAdmFixture {
 protected:
  void SetUp() override {
    XMLAdmFixture::SetUp();
    for (int i = 0; i < 2; ++i) Run(u"A");
    app.SetModuleStatus(u"User", 0, false);
    for (int i = 0; i < 3; ++i) Run(u"A");
    app.SetModuleStatus(u"User", 0, true);
    ASSERT_EQ(ModuleIn(user, 0, u"Shop")->GetStats().Count.load(), 2);
    ASSERT_EQ(ModuleIn(user, 1, u"Shop")->GetStats().Count.load(), 3);
  }
};

TEST_F(XMLAdmKnownRequestsTest, ApplicationPageSummarisesEveryPool) {
  Pool(u"Empty", 0);
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Stats");
  EXPECT_EQ(Count(doc, u"/document/PoolsStats/PoolStats"), 3) << U8(lastContent);
  EXPECT_EQ(At(doc, u"//PoolStats[Name='User']/RequestCount"), u"5");
  EXPECT_EQ(At(doc, u"//PoolStats[Name='User']/Count"), u"2");
  EXPECT_EQ(At(doc, u"//PoolStats[Name='Empty']/Count"), u"0");
  EXPECT_EQ(Count(doc, u"//PoolStats[Name='Empty']/RequestCount"), 0);
  EXPECT_EQ(At(doc, u"//PoolStats[Name='User']/WaitingAverageTime"),
            GetAverageTime(user->PoolStats.Count.load(), user->WaitingTicks.load()));
  EXPECT_EQ(At(doc, u"/document/XMLApplicationStats/StartTime"), DateTimeToStr(StartDateTime));
  EXPECT_EQ(At(doc, u"/document/XMLApplicationStats/XMLServicesCount"), IntToStrW(app.GetActionPoolCount()));
  for (const char16_t* child : {u"ReadClientStats", u"StreamStats", u"StatsGZip", u"InitializeStats", u"StatsIO"})
    EXPECT_EQ(Count(doc, WideString(u"/document/XMLApplicationStats/") + child + u"/CPUTime"), 1) << U8(child);
  // A failure dropped on purpose counts on the page.
  const int64_t dropped = StrToInt64DefW(At(doc, u"/document/XMLApplicationStats/SwallowedFailures"), -1);
  EXPECT_GE(dropped, 0) << U8(lastContent);
  try {
    throw Exception(u"Disk full");
  } catch (...) {
    TraceSwallowed(u"TTest", u"Destroy - Close");
  }
  doc = Page(u"Tavrik_Stats");
  EXPECT_GE(StrToInt64DefW(At(doc, u"/document/XMLApplicationStats/SwallowedFailures"), -1), dropped + 1);
}

TEST_F(XMLAdmKnownRequestsTest, PoolPageMergesEachModuleOverTheCollections) {
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_PoolStats", {{u"Tavrik_Pool", u"User"}});
  EXPECT_EQ(At(doc, u"/document/Tavrik_Pool"), u"User");
  EXPECT_EQ(At(doc, u"/document/PoolStats/RequestCount"), u"5");
  EXPECT_EQ(At(doc, u"/document/PoolStats/Count"), u"2");
  // The administration module is not in this pool.
  EXPECT_EQ(At(doc, u"/document/Modules/Count"), u"1") << U8(lastContent);
  EXPECT_EQ(At(doc, u"/document/Modules/Module/Name"), u"Shop");
  EXPECT_EQ(At(doc, u"/document/Modules/Module/RequestCount"), u"5");
  const int64_t total =
      ModuleIn(user, 0, u"Shop")->GetStats().Total.load() + ModuleIn(user, 1, u"Shop")->GetStats().Total.load();
  EXPECT_EQ(At(doc, u"/document/Modules/Module/AverageTime"), GetAverageTime(5, total));
  EXPECT_EQ(At(doc, u"/document/XMLModulesStats/RequestCount"), u"5");
  // The first collection's own figures, not merged.
  EXPECT_EQ(At(doc, u"/document/PoolStats/ComponentCount"), IntToStrW(Collection(user, 0)->GetComponentCount()));
  EXPECT_EQ(At(doc, u"/document/PoolStats/DatabaseCount"), u"0");
  for (const char16_t* e : {u"OverheadStats", u"DBStats", u"OnAuthenticateStats", u"OnAuthorizeStats", u"OnByPassStats",
                            u"BeforeDispatchStats", u"AfterDispatchStats"})
    EXPECT_EQ(Count(doc, WideString(u"/document/PoolStats/") + e), 1) << U8(e);
}

TEST_F(XMLAdmStatsTest, MergedFiguresOfTwoCollections) {
  Book(ModuleIn(user, 0, u"Shop")->GetStats(), {1000, 1000});
  Book(ModuleIn(user, 1, u"Shop")->GetStats(), {500, 2000, 500});
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_PoolStats");  // blank: the first pool
  EXPECT_EQ(At(doc, u"/document/Tavrik_Pool"), u"");
  EXPECT_EQ(At(doc, u"//Module[Name='Shop']/RequestCount"), u"5");
  EXPECT_EQ(At(doc, u"//Module[Name='Shop']/CPUTime"), u"00:00:05");
  EXPECT_EQ(At(doc, u"//Module[Name='Shop']/AverageTime"), u"1000");
  EXPECT_EQ(At(doc, u"//Module[Name='Shop']/LastCPUTime"), u"1000");  // the first collection's
  EXPECT_EQ(At(doc, u"//Module[Name='Shop']/MinCPU"), u"500");
  EXPECT_EQ(At(doc, u"//Module[Name='Shop']/MaxCPU"), u"2000");
}

TEST_F(XMLAdmKnownRequestsTest, ModulePageListsSortedActionsAndQueriesMerged) {
  Book(dynamic_cast<TDacQueryComponent*>(ModuleIn(user, 0, u"Shop")->FindComponent(u"Orders"))->Query()->Stats(), {4});
  Book(dynamic_cast<TDacQueryComponent*>(ModuleIn(user, 1, u"Shop")->FindComponent(u"Orders"))->Query()->Stats(), {6});
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_StatsXMLModule", {{u"Tavrik_Pool", u"User"}, {u"XMLModule", u"Shop"}});
  EXPECT_EQ(At(doc, u"/document/XMLModule/Name"), u"Shop");
  EXPECT_EQ(At(doc, u"/document/Tavrik_Pool"), u"User");
  std::vector<WideString> names;
  for (TComPtr<IXMLCursor> s = doc->Select(u"/document/XMLModule/XMLServices/XMLService"); !s->GetEOF(); s->Next())
    names.push_back(s->GetValue(u"Name"));
  EXPECT_EQ(names, (std::vector<WideString>{u"A", u"Count", u"Hold", u"Page"})) << U8(lastContent);
  EXPECT_EQ(At(doc, u"//XMLService[Name='A']/RequestCount"), u"5");
  EXPECT_EQ(Count(doc, u"//XMLService[Name='A']/XSL"), 0);
  EXPECT_EQ(At(doc, u"//XMLService[Name='Page']/XSL"), u"1");
  EXPECT_EQ(Count(doc, u"//XMLService[Name='Hold']/RequestCount"), 0);
  EXPECT_EQ(At(doc, u"//Queries/Query[Name='Orders']/RequestCount"), u"2");
  EXPECT_EQ(At(doc, u"//Queries/Query[Name='Orders']/MaxCPU"), u"6");
  EXPECT_EQ(At(doc, u"//Queries/Query[Name='Orders']/LastCPUTime"), u"4");

  EXPECT_TRUE(Contains(Failure(u"Tavrik_StatsXMLModule", {{u"Tavrik_Pool", u"User"}, {u"XMLModule", u"Nope"}}),
                       u"Cannot find XMLModule: Nope"));
}

TEST_F(XMLAdmStatsTest, AModuleMissingFromALaterCollectionEndsTheModulePage) {
  TXMLCollectionPool* odd = Pool(u"Odd", 1);
  auto* bare = new TXMLCollection();  // a collection without modules
  bare->PoolName = u"Odd";
  app.AddXMLCollection(odd, bare);
  const WideString failure = Failure(u"Tavrik_StatsXMLModule", {{u"Tavrik_Pool", u"Odd"}, {u"XMLModule", u"Shop"}});
  EXPECT_TRUE(Contains(failure, u"Cannot find XMLModule: Shop")) << U8(failure);
  EXPECT_TRUE(Contains(failure, u"TdmdXMLAdm.Tavrik_StatsXMLModule.AddStatsForQuery - Name=Orders")) << U8(failure);
}

TEST_F(XMLAdmStatsTest, CountersAreMergedByNameAndSorted) {
  Run(u"Count", {{u"Counter", u"zeta"}});  // the first collection
  app.SetModuleStatus(u"User", 0, false);
  Run(u"Count", {{u"Counter", u"zeta"}});
  Run(u"Count", {{u"Counter", u"alpha"}});  // only in the second collection
  app.SetModuleStatus(u"User", 0, true);
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_ListPerformanceCounter", {{u"Tavrik_Pool", u"User"}});
  std::vector<WideString> names;
  for (TComPtr<IXMLCursor> s = doc->Select(u"/document/PerformanceCounterStats"); !s->GetEOF(); s->Next())
    names.push_back(s->GetValue(u"Name"));
  EXPECT_EQ(names, (std::vector<WideString>{u"alpha", u"zeta"})) << U8(lastContent);
  EXPECT_EQ(At(doc, u"//PerformanceCounterStats[Name='zeta']/RequestCount"), u"2");
  EXPECT_EQ(At(doc, u"//PerformanceCounterStats[Name='alpha']/RequestCount"), u"1");
}

TEST_F(XMLAdmStatsTest, APoolWithoutCollections) {
  Pool(u"Empty", 0);
  const TValues empty = {{u"Tavrik_Pool", u"Empty"}, {u"XMLModule", u"Shop"}};
  TComPtr<TXMLCursor> pool = Page(u"Tavrik_PoolStats", empty);
  EXPECT_EQ(At(pool, u"/document/PoolStats/Count"), u"0") << U8(lastContent);
  for (const char16_t* e :
       {u"ComponentCount", u"QueriesCount", u"DatabaseCount", u"OnAuthenticateStats", u"AfterDispatchStats"})
    EXPECT_EQ(Count(pool, WideString(u"/document/PoolStats/") + e), 0) << U8(e);
  EXPECT_EQ(At(pool, u"/document/Modules/Count"), u"0");
  EXPECT_EQ(Count(pool, u"/document/Modules/*"), 1);
  EXPECT_EQ(Count(pool, u"/document/XMLModulesStats/RequestCount"), 0);
  EXPECT_EQ(Count(pool, u"/document/XMLModulesStats/CPUTime"), 1);

  TComPtr<TXMLCursor> module = Page(u"Tavrik_StatsXMLModule", empty);
  EXPECT_EQ(Count(module, u"/document/XMLModule/XMLServices"), 1) << U8(lastContent);
  EXPECT_EQ(Count(module, u"/document/XMLModule/XMLServices/*"), 0);
  EXPECT_EQ(Count(module, u"/document/XMLModule/Queries/*"), 0);

  TComPtr<TXMLCursor> counters = Page(u"Tavrik_ListPerformanceCounter", empty);
  EXPECT_EQ(Count(counters, u"/document/PerformanceCounterStats"), 0);
}

TEST_F(XMLAdmStatsTest, APoolNameThatNamesNoPoolIsRefused) {
  for (const char16_t* action : {u"Tavrik_PoolStats", u"Tavrik_StatsXMLModule", u"Tavrik_ListPerformanceCounter"}) {
    const WideString failure = Failure(action, {{u"Tavrik_Pool", u"Nope"}, {u"XMLModule", u"Shop"}});
    EXPECT_TRUE(Contains(failure, u"Unknown pool: Nope")) << U8(action) << U8(failure);
  }
}

}  // namespace
