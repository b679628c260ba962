/*
 * Checks the date arithmetic behind a month calendar and the XML built from it. Weeks run from
 * Monday (1) to Sunday (7), and a displayed month is widened to whole weeks, so its first and last
 * cells may belong to neighbouring months. Week numbers, month steps and displayed ranges are
 * first checked as plain dates; the fixture then builds calendars under one XML root and queries
 * the cells. Expected values come from fixed tables and, for weekdays and week numbers, also from
 * an independent rule run over long spans of days.
 */
#include "foundation/Calendar.h"

#include <gtest/gtest.h>

#include "CultureFixture.h"
#include "platform/win/Exceptions.h"

namespace {

// A month outside 1 to 12 gives 0 days instead of raising. 1900 and 2000 cover the century rule:
// only a century divisible by 400 is a leap year.
TEST(Calendar, MonthDayCountTable) {
  struct {
    int month, year, days;
  } cases[] = {{1, 2003, 31}, {2, 1900, 28},  {2, 2000, 29}, {2, 2004, 29}, {2, 2003, 28},
               {4, 2003, 30}, {12, 2003, 31}, {13, 2000, 0}, {0, 2000, 0}};
  for (auto c : cases) EXPECT_EQ(MonthDayCount(c.month, c.year), c.days) << c.month << "/" << c.year;
}

TEST(Calendar, WeekdaysAndDisplayedWeeks) {
  // The span crosses 30 December 1899, day zero of TDateTime, so both weekday functions must also
  // agree where the day numbers are negative.
  for (TDateTime d = EncodeDate(1899, 1, 1); d < EncodeDate(1901, 1, 1); d += 1) {
    ASSERT_EQ(IsoWeekday(d), DayOfWeekMonday(d)) << d;
  }
  EXPECT_EQ(DayOfWeekMonday(EncodeDate(2004, 3, 1)), 1);
  EXPECT_EQ(DayOfWeekMonday(EncodeDate(2004, 3, 7)), 7);
  // The time of day must vanish from all four results. 1 May 2004 is a Saturday, so the display
  // goes back to Monday 26 April; 31 May is a Monday, so it runs on to Sunday 6 June.
  TDateTime midMay = ComposeDateTime(EncodeDate(2004, 5, 14), EncodeTime(10, 0, 0, 0));
  EXPECT_EQ(FirstDayOfMonth(midMay), EncodeDate(2004, 5, 1));
  EXPECT_EQ(LastDayOfMonth(midMay), EncodeDate(2004, 5, 31));
  EXPECT_EQ(FirstCalendarDay(midMay), EncodeDate(2004, 4, 26));
  EXPECT_EQ(LastCalendarDay(midMay), EncodeDate(2004, 6, 6));
  EXPECT_EQ(FirstCalendarDay(EncodeDate(2004, 3, 20)), EncodeDate(2004, 3, 1));
  EXPECT_EQ(LastCalendarDay(EncodeDate(2010, 2, 3)), EncodeDate(2010, 2, 28));
  EXPECT_EQ(FirstCalendarDay(EncodeDate(2005, 1, 9)), EncodeDate(2004, 12, 27));  // over the year end
}

// The ISO year can differ from the calendar year in both directions: 1 January 2005 is in week 53
// of 2004, and 31 December 2007 is in week 1 of 2008. Both are therefore returned together.
TEST(Calendar, IsoWeeksAroundYearEnds) {
  struct {
    int y, m, d, isoYear, week;
  } cases[] = {{2004, 12, 31, 2004, 53}, {2005, 1, 1, 2004, 53},   {2005, 1, 3, 2005, 1},  {2007, 12, 31, 2008, 1},
               {2008, 12, 29, 2009, 1},  {2009, 12, 31, 2009, 53}, {2010, 1, 3, 2009, 53}, {2010, 1, 4, 2010, 1},
               {2026, 1, 1, 2026, 1},    {2027, 1, 1, 2026, 53},   {2000, 1, 2, 1999, 52}, {2004, 3, 1, 2004, 10}};
  for (auto c : cases) {
    int year, week;
    DecodeIsoWeek(EncodeDate(c.y, c.m, c.d), year, week);
    EXPECT_EQ(year, c.isoYear) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(week, c.week) << c.y << "-" << c.m << "-" << c.d;
  }
  // every day agrees with the rule "the week's Thursday decides"
  for (TDateTime d = EncodeDate(1995, 12, 1); d < EncodeDate(2031, 2, 1); d += 1) {
    // Steps back to the week's Monday, then on three days. For 1 January 2005, a Saturday, this
    // gives 30 December 2004; that is 364 days after 1 January 2004, and 364 / 7 + 1 is week 53.
    TDateTime thursday = d - (DayOfWeekMonday(d) - 1) + 3;
    int y, m, dd;
    DecodeDate(thursday, y, m, dd);
    int year, week;
    DecodeIsoWeek(d, year, week);
    ASSERT_EQ(year, y) << d;
    ASSERT_EQ(week, int(thursday - EncodeDate(y, 1, 1)) / 7 + 1) << d;
    ASSERT_EQ(IsoWeekNumber(d), week);
  }
}

// A day the target month lacks is cut to its last day: 31 January 2004 plus 1 month is 29
// February, and plus 13 is 28 February 2005. The time of day is carried over unchanged.
TEST(Calendar, MonthStepsKeepDayAndTime) {
  TDateTime jan31 = ComposeDateTime(EncodeDate(2004, 1, 31), EncodeTime(10, 15, 0, 0));
  struct {
    int months;
    int y, m, d;
  } cases[] = {{1, 2004, 2, 29},  {-1, 2003, 12, 31},  {12, 2005, 1, 31}, {-12, 2003, 1, 31},
               {13, 2005, 2, 28}, {-25, 2001, 12, 31}, {0, 2004, 1, 31},  {3, 2004, 4, 30}};
  for (auto c : cases)
    EXPECT_DOUBLE_EQ(IncMonth(jan31, c.months), ComposeDateTime(EncodeDate(c.y, c.m, c.d), TimeOf(jan31))) << c.months;
}

struct CalendarXML : ::testing::Test {
  TComPtr<IXMLCursor> root = CursorOf(u"<Root/>");
  // Each call adds one more Calendar under the shared root, so the cursor is moved to the last one
  // to return the calendar just built.
  TComPtr<IXMLCursor> Build(TDateTime date) {
    BuildCalendar(u"Cal", root.get(), date);
    TComPtr<IXMLCursor> all = root->Select(u"Calendar");
    all->Last();
    return all;
  }
};

TEST_F(CalendarXML, OneMonth) {
  TComPtr<IXMLCursor> cal = Build(EncodeDate(2004, 3, 17));  // starts on a Monday, ends on a Wednesday
  EXPECT_EQ(cal->Select(u"Cell")->GetCount(), 35);
  EXPECT_EQ(cal->Select(u"Cell[@IsInSelectedMonth='1']")->GetCount(), 31);
  WideString xml = cal->GetNodeXML();
  // Cuts the text after the first closing Cell tag, whose length is 7, so only the calendar's
  // attributes and its first cell are compared.
  EXPECT_EQ(xml.substr(0, xml.find(u"</Cell>") + 7),
            u"<Calendar Name=\"Cal\" MonthDate=\"01/03/2004\" MonthName=\"mars\" Month=\"03\" Year=\"2004\">"
            u"<Cell IsInSelectedMonth=\"1\"><Date>01/03/2004</Date><Day>01</Day><Month>03</Month>"
            u"<Year>2004</Year><DayOfWeek>1</DayOfWeek><WeekOfYear>10</WeekOfYear></Cell>");
  TComPtr<IXMLCursor> trailing = cal->Select(u"Cell[@IsInSelectedMonth='0']");
  ASSERT_EQ(trailing->GetCount(), 4);
  EXPECT_EQ(trailing->GetValue(u"Date"), u"01/04/2004");
  trailing->Last();
  EXPECT_EQ(trailing->GetNodeXML(),
            u"<Cell IsInSelectedMonth=\"0\"><Date>04/04/2004</Date><Day>04</Day><Month>04</Month>"
            u"<Year>2004</Year><DayOfWeek>7</DayOfWeek><WeekOfYear>14</WeekOfYear></Cell>");
}

TEST_F(CalendarXML, WholeWeeksOnly) {
  // The cell count is the leading days plus the month, rounded up to whole weeks. August 2010
  // starts on a Sunday: 6 + 31 is 37, which makes 42. February 2010 fills exactly four weeks and
  // needs no padding.
  struct {
    int y, m, cells, leading;
  } cases[] = {{2010, 2, 28, 0}, {2010, 8, 42, 6}, {2004, 12, 35, 2}};
  for (auto c : cases) {
    TComPtr<IXMLCursor> cal = Build(EncodeDate(c.y, c.m, 10));
    EXPECT_EQ(cal->Select(u"Cell")->GetCount(), c.cells) << c.y << "-" << c.m;
    // Counts the cells outside the month that still have a cell of the month after them, which
    // leaves out the trailing ones.
    EXPECT_EQ(
        cal->Select(u"Cell[@IsInSelectedMonth='0' and following-sibling::Cell[@IsInSelectedMonth='1']]")->GetCount(),
        c.leading);
    EXPECT_EQ(cal->GetValue(u"Cell[1]/DayOfWeek"), u"1");
    EXPECT_EQ(cal->GetValue(u"Cell[last()]/DayOfWeek"), u"7");
  }
  EXPECT_EQ(root->Select(u"Calendar[1]/Cell[1]")->GetCount(), 1);
}

TEST_F(CalendarXML, TodayIsMarkedWhereverItIsShown) {
  TDateTime today = Date();
  EXPECT_EQ(Build(today)->Select(u"Cell[@Today]")->GetCount(), 1);
  // Three months away is always out of view, since the padding reaches at most 6 days into a
  // neighbouring month.
  EXPECT_EQ(Build(IncMonth(today, 3))->Select(u"Cell[@Today]")->GetCount(), 0);
  // a neighbouring month that shows today in its leading or trailing week
  for (int step : {-1, 1}) {
    TDateTime other = IncMonth(today, step);
    // Whether a neighbour shows today depends on the day of the run. On 3 June 2004, May is
    // checked because it runs to 6 June, while July starts at 28 June and is skipped.
    if (today < FirstCalendarDay(other) || today > LastCalendarDay(other)) continue;
    TComPtr<IXMLCursor> marked = Build(other)->Select(u"Cell[@Today]");
    ASSERT_EQ(marked->GetCount(), 1);
    EXPECT_EQ(marked->GetValue(u"@IsInSelectedMonth"), u"0");
  }
}

// The four numbers are month offsets for the year and month steps; the week and day steps are a
// fixed 7 days and 1 day. Every step counts from the given date, not from the step before it, and
// month steps are cut to the month's end, as in 29/02/2004.
TEST_F(CalendarXML, DateSteps) {
  AddDateSteps(root.get(), -12, -1, EncodeDate(2004, 1, 31), 1, 12);
  EXPECT_EQ(root->Select(u"DateSteps")->GetNodeXML(),
            u"<DateSteps><PrevYear>31/01/2003</PrevYear><PrevMonth>31/12/2003</PrevMonth>"
            u"<PrevWeek>24/01/2004</PrevWeek><PrevDay>30/01/2004</PrevDay><NextDay>01/02/2004</NextDay>"
            u"<NextWeek>07/02/2004</NextWeek><NextMonth>29/02/2004</NextMonth><NextYear>31/01/2005</NextYear>"
            u"</DateSteps>");
  TComPtr<IXMLCursor> other = CursorOf(u"<Root/>");
  // A date with a time of day writes that time in its steps, while midnight above gives the date
  // alone.
  AddDateSteps(other.get(), -12, -1, ComposeDateTime(EncodeDate(2004, 1, 31), EncodeTime(9, 5, 0, 0)), 1, 12);
  EXPECT_EQ(other->GetValue(u"DateSteps/NextMonth"), u"29/02/2004 09:05:00");
}

}  // namespace
