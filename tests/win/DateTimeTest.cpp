/*
 * Checks date-times held as a double: whole days counted from 30 December 1899, with the time of
 * day as the fraction. The tests go from encoding and decoding through formatting to the clock and
 * file times. Formatting takes its settings as an argument, and optionally replacement names, so
 * those results do not hang on the process settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"

// Weekdays run from 1 for Sunday to 7 for Saturday: day 0 is a Saturday and gives 7, day 2 a
// Monday and gives 2. Days before the start are negative, down to -693593 for 1 January of year 1.
TEST(DateTime, EncodeDecodeTable) {
  struct {
    int y, m, d;
    double serial;
    int dow;
  } cases[] = {{1899, 12, 30, 0, 7},     {1899, 12, 29, -1, 6}, {1900, 1, 1, 2, 2},        {2000, 2, 29, 36585, 3},
               {2026, 12, 18, 46374, 6}, {1, 1, 1, -693593, 2}, {9999, 12, 31, 2958465, 6}};
  for (auto c : cases) {
    EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.serial) << c.y << "-" << c.m << "-" << c.d;
    int y, m, d;
    EXPECT_EQ(DecodeDateFully(c.serial, y, m, d), c.dow);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
  }
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
}

TEST(DateTime, NegativeValuesKeepTheTimeAsMagnitude) {
  // The time is taken away from a negative day, not added: day -1 at 6:00 is -1 - 0.25 = -1.25.
  // Decoding reads the fraction without its sign, so it is 6:00 again and not 18:00.
  TDateTime dt = ComposeDateTime(EncodeDate(1899, 12, 29), EncodeTime(6, 0, 0, 0));
  EXPECT_DOUBLE_EQ(dt, -1.25);
  int y, m, d, h, n, s, ms;
  DecodeDate(dt, y, m, d);
  DecodeTime(dt, h, n, s, ms);
  EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6);
  // 23:59:59.9996 rounds to the next day as a whole
  DecodeDate(0.99999999999, y, m, d);
  EXPECT_EQ(d, 31);
}

TEST(DateTime, FormatTable) {
  TFormatSettings fs;  // French defaults
  TDateTime dt = ComposeDateTime(EncodeDate(2003, 2, 1), EncodeTime(14, 5, 9, 7));
  struct {
    const char16_t* fmt;
    const char16_t* expected;
  } cases[] = {
      {u"dd/mm/yyyy", u"01/02/2003"},
      {u"d/m/yy", u"1/2/03"},
      {u"yyyymmdd", u"20030201"},
      {u"hh:nn:ss.zzz", u"14:05:09.007"},
      {u"h:m", u"14:5"},  // m after h is minutes
      {u"hh:mm", u"14:05"},
      {u"ddd dddd", u"sam. samedi"},
      {u"mmm mmmm", u"f\u00E9vr. f\u00E9vrier"},
      {u"ddddd tt", u"01/02/2003 14:05:09"},
      {u"c", u"01/02/2003 14:05:09"},
      {u"", u"01/02/2003 14:05:09"},
      {u"h:nn am/pm", u"2:05 pm"},
      {u"hh a/p", u"02 p"},
      {u"'d' \"m\" y", u"d m 03"},
      {u"dddddd", u"samedi 1 f\u00E9vrier 2003"},
  };
  for (auto c : cases) EXPECT_EQ(FormatDateTime(c.fmt, dt, fs), WideString(c.expected)) << U8(c.fmt);
  // At midnight "c" leaves the time out and gives the date alone.
  EXPECT_EQ(FormatDateTime(u"c", EncodeDate(2003, 2, 1), fs), u"01/02/2003");
  EXPECT_EQ(DateTimeToStr(EncodeDate(2003, 2, 1), fs), u"01/02/2003");
}

TEST(DateTime, NamesCanBeReplaced) {
  TFormatSettings fs;
  TDateFormatNames names;
  names.LongMonth = [](int m) { return m == 2 ? WideString(u"February") : WideString(u"?"); };
  EXPECT_EQ(FormatDateTime(u"mmmm", EncodeDate(2003, 2, 1), fs, &names), u"February");
}

TEST(DateTime, NowIsNearTheClock) {
  TDateTime a = Now();
  EXPECT_GT(a, EncodeDate(2020, 1, 1));
  EXPECT_DOUBLE_EQ(std::trunc(a), Date());
}

// Now keeps the local time of its second per thread: every reading, across
// two changes of the clock's second, stays between the clock's local time
// just before and one second after.
TEST(DateTime, NowFollowsTheClockReadingAfterReading) {
  auto second = [] {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);  // the clock Now reads (time() may lag it)
    return int64_t(t.tv_sec);
  };
  const int64_t start = second();
  // The clock is read before and after Now, so a change of second between the readings cannot
  // break the bounds. The upper one is a second later because Now also carries the fraction of its
  // second.
  for (long i = 0; second() < start + 2; ++i) {
    const TDateTime before = UnixToDateTime(second(), true);
    const TDateTime now = Now();
    const TDateTime after = UnixToDateTime(second() + 1, true);
    ASSERT_GE(now, before) << i;
    ASSERT_LT(now, after) << i;
  }
}

TEST(DateTime, FileTimes) {
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(0), EncodeDate(1601, 1, 1));
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(116444736000000000), EncodeDate(1970, 1, 1));
  // below the millisecond is dropped
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(116444736000000000 + 36000000000 + 12349999),
                   ComposeDateTime(EncodeDate(1970, 1, 1), EncodeTime(1, 0, 1, 234)));
  EXPECT_THROW(FileTimeToDateTime(-1), EConvertError);
  EXPECT_THROW(FileTimeToDateTime(INT64_MAX), EConvertError);
}
