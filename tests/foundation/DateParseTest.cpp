/*
 * Checks how dates, times and numbers are read from text. The scanners take one part each and move
 * a shared position forward, and ParseDateTime reads a date, a time or both with the format and
 * separators it is given. The by-context functions take these from the request's culture, and the
 * WideStr ones from the process's settings. Text that cannot be read gives the caller's default
 * instead of an error, so each table passes a default that its readable rows do not produce.
 */
#include "foundation/DateParse.h"

#include <gtest/gtest.h>

#include "CultureFixture.h"

namespace {

// Zero would not do as the default, because "12:00 AM" rightly gives 0.
constexpr TDateTime kDefault = -7;  // 1899-12-23, never a result below

// ComposeDateTime is used instead of a plain sum because, before day 0, the time counts away from
// zero: 29 December 1899 is -1, and 06:00 makes it -1.25, not -0.75.
TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return ComposeDateTime(EncodeDate(y, m, d), EncodeTime(h, n, s, ms));
}
TDateTime Clock(int h, int n, int s = 0, int ms = 0) { return EncodeTime(h, n, s, ms); }

// Text without a year is read as a date in the current year, so the expected values must follow
// the clock.
int ThisYear() {
  int y, m, d;
  DecodeDate(Date(), y, m, d);
  return y;
}

// Case does not matter, and e counts as a year letter like y. A format with no date letter, such
// as "hh:nn" or an empty one, gives month first.
TEST(DateOrderOf, FirstDateLetterDecides) {
  struct {
    const char16_t* format;
    TDateOrder order;
  } cases[] = {{u"dd/mm/yyyy", TDateOrder::DMY},
               {u"Mm/DD/yy", TDateOrder::MDY},
               {u"yyyy-mm-dd", TDateOrder::YMD},
               {u"ee/mm/dd", TDateOrder::YMD},
               {u"'x' d", TDateOrder::DMY},
               {u"hh:nn", TDateOrder::MDY},
               {u"", TDateOrder::MDY}};
  for (auto c : cases) EXPECT_EQ(DateOrderOf(c.format), c.order) << U8(c.format);
}

// Gives these tests a suite name of their own; the documents and the restoring of settings are
// inherited.
class ParseTest : public CultureTest {};

TEST_F(ParseTest, ParseDateTimeTable) {
  FormatSettings().TimePMString = u"soir";
  struct {
    const char16_t* text;
    const char16_t* format;
    // The separators for dates and times. They are passed in and need not match those in the
    // format.
    char16_t ds, ts;
    // Separates seconds from milliseconds. It is not a parameter of ParseDateTime, so the loop
    // writes it to FormatSettings before each row.
    char16_t decimal;
    // A bad date or a bad time alone gives the default, but after a good date an unreadable rest
    // is dropped: "07/03/2004 25:00" keeps the date. With an AM/PM marker the hour must be 1 to
    // 12, so 13:00 PM and 0:30 AM fail. The marker may stand before or after the time, and the
    // process's own text "soir" matches in any case.
    TDateTime expected;
  } cases[] = {
      {u"07/03/2004", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 3, 7)},
      {u"07/03/2004", u"mm/dd/yyyy", u'/', u':', u',', At(2004, 7, 3)},
      {u"2004-03-07", u"yyyy-mm-dd", u'-', u':', u',', At(2004, 3, 7)},
      {u"  7 / 3 /2004", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 3, 7)},
      {u"0007/03/2004", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 3, 7)},  // zeros do not count
      {u"07/03", u"dd/mm/yyyy", u'/', u':', u',', At(ThisYear(), 3, 7)},
      {u"03/07", u"", u'/', u':', u',', At(ThisYear(), 3, 7)},
      {u"31/02/2004", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"29/02/2004", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 2, 29)},
      {u"10:30", u"dd/mm/yyyy", u'/', u':', u',', Clock(10, 30)},
      {u"07/03/2004 10:30:15.250", u"dd/mm/yyyy", u'/', u':', u'.', At(2004, 3, 7, 10, 30, 15, 250)},
      {u"07/03/2004 10:30:15.250", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 3, 7, 10, 30, 15)},
      {u"10:30:15,5", u"dd/mm/yyyy", u'/', u':', u',', Clock(10, 30, 15, 5)},  // 5 ms, not 500
      {u"10:30:15,", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"10:", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"12:00 AM", u"dd/mm/yyyy", u'/', u':', u',', Clock(0, 0)},
      {u"12:30 pm", u"dd/mm/yyyy", u'/', u':', u',', Clock(12, 30)},
      {u"PM 1:15", u"dd/mm/yyyy", u'/', u':', u',', Clock(13, 15)},
      {u"8 Soir", u"dd/mm/yyyy", u'/', u':', u',', Clock(20, 0)},
      {u"13:00 PM", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"0:30 AM", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"24:00", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"07/03/12345", u"dd/mm/yyyy", u'/', u':', u',', At(1234, 3, 7, 5)},  // four digits, then an hour
      {u"07/03/2004 xyz", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 3, 7)},
      {u"07/03/2004 25:00", u"dd/mm/yyyy", u'/', u':', u',', At(2004, 3, 7)},
      {u"07.03.2004 10h30", u"dd.mm.yyyy", u'.', u'h', u',', At(2004, 3, 7, 10, 30)},
      {u"29/12/1899 06:00", u"dd/mm/yyyy", u'/', u':', u',', -1.25},  // before day 0: Delphi's rule
      {u"", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
      {u"abc", u"dd/mm/yyyy", u'/', u':', u',', kDefault},
  };
  for (auto c : cases) {
    FormatSettings().DecimalSeparator = c.decimal;
    EXPECT_DOUBLE_EQ(ParseDateTime(c.text, c.format, c.ds, c.ts, kDefault), c.expected) << U8(c.text);
  }
}

TEST_F(ParseTest, TwoDigitYearsLieWithinFiftyYearsOfNow) {
  // The window runs from 50 years back to 49 years ahead. If this year were 2024, base would be
  // 1974, so 74 would give 1974 and 73 would give 2073.
  int base = ThisYear() - 50;
  // Pads the year to two digits, since the number of digits matters: 004 below is the year 4 and
  // not a year near now.
  auto parse = [](int yy) {
    WideString text = u"01/01/" + WideString(yy < 10 ? u"0" : u"") + IntToStrW(yy);
    int y, m, d;
    DecodeDate(ParseDateTime(text, u"dd/mm/yy", u'/', u':', kDefault), y, m, d);
    return y;
  };
  // The first and last years of the window, where an error of one would move the result by a
  // century.
  EXPECT_EQ(parse(base % 100), base);
  EXPECT_EQ(parse((base + 99) % 100), base + 99);
  EXPECT_EQ(parse(ThisYear() % 100), ThisYear());
  // three digits are taken as written
  EXPECT_DOUBLE_EQ(ParseDateTime(u"01/01/004", u"dd/mm/yy", u'/', u':', kDefault), At(4, 1, 1));
}

TEST_F(ParseTest, ScannersMovePastWhatTheyRead) {
  // Positions count from 1, as in Delphi strings.
  int pos = 1;
  TDateTime date, time;
  // ASSERT ends the test on failure, because the time scan below starts from the position this
  // call leaves.
  ASSERT_TRUE(ScanDatePart(u"07/03/2004/ 10:30 x", u"dd/mm/yyyy", pos, u'/', date));
  EXPECT_DOUBLE_EQ(date, At(2004, 3, 7));
  EXPECT_EQ(pos, 13);  // past the extra separator and the blank
  ASSERT_TRUE(ScanTimePart(u"07/03/2004/ 10:30 x", pos, u':', time));
  EXPECT_DOUBLE_EQ(time, Clock(10, 30));
  // The time ends at 17, and the blank after it is passed too, which leaves the position on the x.
  EXPECT_EQ(pos, 19);
  pos = 1;
  // Digits followed by ":" are not a date when the separator is "/".
  EXPECT_FALSE(ScanDatePart(u"10:30", u"dd/mm/yyyy", pos, u'/', date));
  // A position past the end reads nothing (and nothing beyond the text).
  for (int past : {6, 7, 40}) {
    // The text has five characters, so 6 is the first position past its end.
    pos = past;
    EXPECT_FALSE(ScanTimePart(u"10:30", pos, u':', time));
    // A failed time scan leaves the position as it was, so the date scan below starts past the end
    // as well.
    EXPECT_EQ(pos, past);
    EXPECT_FALSE(ScanDatePart(u"10:30", u"dd/mm/yyyy", pos, u'/', date));
  }
}

// The culture supplies both order and separators: "07/03/2004" is 3 July under EN. FR expects ".",
// so no date is found there, and the time scan takes the 7 as an hour and ignores the rest. An
// unset culture means the process's order here, whereas formatting by context defaults to EN.
TEST_F(ParseTest, ByContextTable) {
  FormatSettings().DateSeparator = u'-';  // not used: "/" and ":" are the defaults here
  FormatSettings().TimeSeparator = u'.';
  struct {
    bool request;
    const char16_t* culture;
    const char16_t* text;
    TDateTime expected;
  } cases[] = {
      {false, u"", u"07/03/2004 10:30", At(2004, 3, 7, 10, 30)},  // the process's date order
      {true, u"", u"07/03/2004", At(2004, 3, 7)},                 // no default culture
      {true, u"EN", u"07/03/2004 10:30", At(2004, 7, 3, 10, 30)},
      {true, u"FR", u"07.03.2004 10h30", At(2004, 3, 7, 10, 30)},
      {true, u"FR", u"07/03/2004", Clock(7, 0)},     // no date here: 7 is read as an hour
      {true, u"ZZ", u"07/03/2004", At(2004, 3, 7)},  // no such culture: the process's format
  };
  for (auto c : cases) {
    TComPtr<IXMLRequest> request = c.request ? RequestFor(c.culture) : nullptr;
    EXPECT_DOUBLE_EQ(StrToDateTimeByContext(request.get(), c.text, kDefault), c.expected)
        << U8(c.culture) << " / " << U8(c.text);
  }
  // Without the document EN no longer puts the month first, and the same text is read as 7 March.
  CultureDoc = nullptr;
  EXPECT_DOUBLE_EQ(StrToDateTimeByContext(RequestFor(u"EN").get(), u"07/03/2004", kDefault), At(2004, 3, 7));
}

// The culture's decimal separator is the one accepted: "12.5" fails under FR. Thousand separators
// are refused, so "1,234.5" gives -1 even under EN. XX has no usable separator and an unset
// culture has none, so both use the process's comma.
TEST_F(ParseTest, FloatsByContextTable) {
  struct {
    bool request;
    const char16_t* culture;
    const char16_t* text;
    double expected;
  } cases[] = {
      {true, u"FR", u"12,5", 12.5},    {true, u"FR", u"12.5", -1},    {true, u"EN", u"12.5", 12.5},
      {true, u"EN", u"-1.5e3", -1500}, {true, u"EN", u"1,234.5", -1}, {true, u"XX", u"12,5", 12.5},
      {true, u"", u"12,5", 12.5},      {false, u"EN", u"12,5", 12.5}, {true, u"EN", u"", -1},
  };
  for (auto c : cases) {
    TComPtr<IXMLRequest> request = c.request ? RequestFor(c.culture) : nullptr;
    EXPECT_DOUBLE_EQ(StrToFloatByContext(request.get(), c.text, -1), c.expected) << U8(c.text);
  }
  // The EN rows were read with "." without touching the process's own setting.
  EXPECT_EQ(FormatSettings().DecimalSeparator, u',');
}

// These functions must use up the whole text, apart from blanks around it. "07-03-2004 xyz"
// therefore gives the default, where ParseDateTime would keep the date.
TEST_F(ParseTest, ProcessSettingsFallBacks) {
  FormatSettings().DateSeparator = u'-';
  struct {
    const char16_t* text;
    TDateTime expected;
  } cases[] = {
      {u"07-03-2004 10:30:15", At(2004, 3, 7, 10, 30, 15)},
      {u"07-03-2004", At(2004, 3, 7)},
      {u" 10:30 ", Clock(10, 30)},
      {u"10:30 xyz", kDefault},       // a time alone is the whole text
      {u"07-03-2004 xyz", kDefault},  // so is what follows a date
      {u"07/03/2004", kDefault},      // the process's separator only
      {u"29-12-1899 06:00", -1.25},
      {u"", kDefault},
  };
  for (auto c : cases) EXPECT_DOUBLE_EQ(WideStrToTimeDef(c.text, kDefault), c.expected) << U8(c.text);
  EXPECT_DOUBLE_EQ(WideStrToFloatDef(u"1,5", -1), 1.5);
  // The point is refused because the process's decimal separator is a comma.
  EXPECT_DOUBLE_EQ(WideStrToFloatDef(u"1.5", -1), -1);
  EXPECT_DOUBLE_EQ(WideStrToFloatDef(u"", -1), -1);
}

}  // namespace
