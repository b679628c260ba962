/*
 * Books durations into TStats records and checks the counters, the texts made from tick counts and
 * the values written to an XML-like node. The texts depend on the global counter frequency, so
 * tests that compare exact texts fix it first, mostly at 1000 so that one tick is a millisecond.
 * StartDateTime, StartTicks and StatsActive are process-wide too, and a test that changes them
 * puts them back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Kernel.h"

namespace {

// Sets the counter frequency for one test and puts the old one back.
struct FrequencyScope {
  // The member initializer runs before the constructor body, so this holds the old frequency and
  // not the new one.
  int64_t saved = TicksPerSecond;
  explicit FrequencyScope(int64_t f) { TicksPerSecond = f; }
  ~FrequencyScope() { TicksPerSecond = saved; }
};

// A cursor standing in for the XML cursor: a node with named children.
struct FakeNode {
  WideString name;
  // A list of pairs rather than a map, so a wrong order or a value set twice shows in the
  // comparison.
  std::vector<std::pair<WideString, WideString>> values;  // SetValue calls, in order
  std::vector<std::shared_ptr<FakeNode>> children;
  // Parent and caller share the child, so a test can compare the returned node with the parent's
  // entry by pointer.
  std::shared_ptr<FakeNode> AppendChild(const WideString& n, const WideString&) {
    children.push_back(std::make_shared<FakeNode>());
    children.back()->name = n;
    return children.back();
  }
  void SetValue(const WideString& n, const WideString& v) { values.emplace_back(n, v); }
};

}  // namespace

TEST(Stats, BookingKeepsCountTotalLastMinimumMaximum) {
  TStats s;
  // A fresh minimum is a marker and not zero; with zero, no later booking could ever be smaller.
  EXPECT_EQ(s.Minimum.load(), kStatsNoMinimum);
  for (int64_t d : {2, 5, 3}) AddStats(s, d);
  EXPECT_EQ(s.Count.load(), 3);
  EXPECT_EQ(s.Total.load(), 10);
  EXPECT_EQ(s.Last.load(), 3);
  EXPECT_EQ(s.Minimum.load(), 2);
  EXPECT_EQ(s.Maximum.load(), 5);
  EXPECT_EQ(s.Fetches.load(), 0);
}

TEST(Stats, ConcurrentBookingsStayConsistent) {
  TStats s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&s, t] {
      // One booking of 1000000 is hidden among 79999 bookings of 1, in the middle of the first
      // thread's run. A lost update would leave the count or total short, or miss the maximum.
      for (int i = 1; i <= 10000; ++i) AddStats(s, t == 0 && i == 5000 ? 1000000 : 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.Count.load(), 80000);
  EXPECT_EQ(s.Total.load(), 79999 + 1000000);
  EXPECT_EQ(s.Minimum.load(), 1);
  EXPECT_EQ(s.Maximum.load(), 1000000);
}

TEST(Stats, UpdateStatsBooksElapsedTicks) {
  TStats s;
  int64_t start = GetTicks();
  Sleep(2);
  UpdateStats(s, start);
  EXPECT_EQ(s.Count.load(), 1);
  // The bound is one millisecond of ticks for a sleep of two, which leaves room for timer
  // granularity.
  EXPECT_GE(s.Last.load(), kPerformanceFrequency / 1000);
}

TEST(Stats, AverageTimeTable) {
  // The text is ticks * 1000 / tps / count, in milliseconds. Below one it has three decimals (1
  // tick over 2 calls gives 0.500), from one upwards it is cut to a whole number (2000 over 3
  // gives 666). It is empty for no calls, no ticks, the no-minimum marker, or a result under
  // 0.001, such as 9 ticks at 10000000.
  struct {
    int64_t tps, count, ticks;
    const char16_t* text;
  } cases[] = {{1000, 1, 2500, u"2500"},    {1000, 2, 1, u"0.500"},     {1000, 3, 1, u"0.333"},
               {1000, 1, 0, u""},           {1000, 0, 77, u""},         {1000, 1, kStatsNoMinimum, u""},
               {1000000, 1, 5, u"0.005"},   {1000000, 1, 50, u"0.050"}, {1000000, 1, 500, u"0.500"},
               {1000000, 1, 999, u"0.999"}, {1000000, 1, 1000, u"1"},   {10000000, 1, 9, u""},
               {1000, 4, 10000, u"2500"},   {1000, 3, 2000, u"666"}};
  for (auto c : cases) {
    FrequencyScope f(c.tps);
    EXPECT_EQ(GetAverageTime(c.count, c.ticks), c.text) << c.tps << " " << c.count << " " << c.ticks;
  }
}

TEST(Stats, CPUTimeTable) {
  FrequencyScope f(1000);
  // Less than a full second gives an empty text, and days appear only when there are some.
  // 90061000 ticks are 90061 seconds, or 86400 + 3600 + 60 + 1, hence 1 01:01:01.
  struct {
    int64_t ticks;
    const char16_t* text;
  } cases[] = {{999, u""},
               {1000, u"00:00:01"},
               {5000, u"00:00:05"},
               {86400000, u"1 00:00:00"},
               {90061000, u"1 01:01:01"},
               {kStatsNoMinimum, u""},
               {3 * 86400000LL + 3723000, u"3 01:02:03"}};
  for (auto c : cases) EXPECT_EQ(GetCPUTime(c.ticks), c.text) << c.ticks;
}

TEST(Stats, FormatSecondsTable) {
  // The fraction is milliseconds, a point, then microseconds, cut and not rounded: 0.0009765625 s
  // gives 000.976. Hours run past 24 instead of turning into days. The inputs are exact in binary,
  // so no rounding noise reaches the last digit.
  struct {
    double s;
    const char16_t* text;
  } cases[] = {{3723.5, u"01:02:03 500.000"}, {1.0009765625, u"00:00:01 000.976"},
               {59.5, u"00:00:59 500.000"},   {7322.25, u"02:02:02 250.000"},
               {0, u"00:00:00 000.000"},      {360000.125, u"100:00:00 125.000"}};
  for (auto c : cases) EXPECT_EQ(FormatSeconds(c.s), c.text) << c.s;
}

TEST(Stats, WithoutFrequencyTheTextFormsRaiseWithTheirContext) {
  FrequencyScope f(0);
  try {
    GetAverageTime(1, 5);
    // Reached only if the call returned. FAIL leaves the test at once, and the scope still
    // restores the frequency.
    FAIL();
  } catch (const EZeroDivide& e) {
    EXPECT_EQ(e.Message(), u"XMLUtils.GetAverageTime\r\nFloating point division by zero");
  }
  try {
    GetCPUTime(5);
    FAIL();
  } catch (const EZeroDivide& e) {
    EXPECT_EQ(e.Message().substr(0, 20), u"XMLUtils.GetCPUTime\r");
  }
  EXPECT_THROW(ElapsedSeconds(0), EZeroDivide);
}

TEST(Stats, NowTicksCountsFromTheDateOrigin) {
  FrequencyScope f(1000);
  TDateTime savedDate = StartDateTime;
  int64_t savedTicks = StartTicks;
  // 2.5 days * 86400 seconds * 1000 ticks make the 216000000 expected below.
  StartDateTime = 2.5;  // 1900-01-01 12:00
  StartTicks = GetTicks();
  int64_t t = NowTicks();
  EXPECT_GE(t, 216000000);
  EXPECT_LT(t, 216000000 + 100000000);  // plus the counter's few ticks since StartTicks
  // A reading taken before gives what NowTicks gave then.
  const int64_t before = NowTicks(), reading = GetTicks(), after = NowTicks();
  EXPECT_LE(before, NowTicksAt(reading));
  EXPECT_LE(NowTicksAt(reading), after);
  EXPECT_EQ(NowTicksAt(StartTicks + 7), 216000000 + 7);
  // The checks above are all EXPECT, so a failed one still reaches this restoration.
  StartDateTime = savedDate;
  StartTicks = savedTicks;
}

TEST(Stats, FreshRecordIntoXML) {
  FrequencyScope f(1000);
  TStats s;
  auto root = std::make_shared<FakeNode>();
  std::shared_ptr<FakeNode> node;
  // A non-empty name makes a child of that name, which is handed back through the last argument.
  // With nothing booked the time texts are empty, but their entries are still written.
  StatsToXML(root, WideString(u"PoolStats"), s, false, node);
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(node, root->children[0]);
  EXPECT_EQ(node->name, u"PoolStats");
  std::vector<std::pair<WideString, WideString>> expected = {
      {u"CPUTime", u""}, {u"LastCPUTime", u""}, {u"MinCPU", u""}, {u"MaxCPU", u""}, {u"AverageTime", u""}};
  EXPECT_EQ(node->values, expected);
}

TEST(Stats, BookedRecordIntoTheNodeItself) {
  FrequencyScope f(1000);
  TStats s;
  for (int64_t d : {2000, 5000, 3000}) AddStats(s, d);
  auto root = std::make_shared<FakeNode>();
  std::shared_ptr<FakeNode> node;
  // An empty name writes into the given node itself and adds no child. With the flag true the
  // times are plain numbers; with false, as in the last check, 10000 ticks read 00:00:10.
  StatsToXML(root, WideString(), s, true, node);
  EXPECT_EQ(node, root);
  EXPECT_TRUE(root->children.empty());
  std::vector<std::pair<WideString, WideString>> expected = {{u"CPUTime", u"10000"},    {u"RequestCount", u"3"},
                                                             {u"LastCPUTime", u"3000"}, {u"MinCPU", u"2000"},
                                                             {u"MaxCPU", u"5000"},      {u"AverageTime", u"3333"}};
  EXPECT_EQ(root->values, expected);
  EXPECT_EQ(StatsValues(s, false)[0].second, u"00:00:10");
}

TEST(Stats, TimerBooksOnlyWhileStatsAreActive) {
  TStats s;
  // Each brace pair below ends one timer's life, so whatever it books is booked before the switch
  // changes again.
  bool saved = StatsActive;
  StatsActive = true;
  { TStatsTimer t(&s); }
  StatsActive = false;
  { TStatsTimer t(&s); }
  { TStatsTimer t(nullptr); }
  StatsActive = saved;
  EXPECT_EQ(s.Count.load(), 1);
}
