/*
 * Checks how dates and numbers become text from three sources: the culture document, the language
 * document and the process's FormatSettings. The fixture loads both documents before a test and
 * afterwards clears them and restores the settings, so a test may change these globals without
 * affecting the next. The lower-level tests pass culture and names directly, while the by-context
 * ones let a request select them. Rows that fall back to the process expect its French defaults:
 * day-first dates, a decimal comma and names such as "dimanche".
 */
#include "foundation/Cultures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CultureFixture.h"
#include "platform/win/Exceptions.h"

namespace {

// Day, month, hour, minute and second have one digit each, so padded and unpadded forms differ (7
// and 07). The hour is past noon, so 12-hour and 24-hour output differ too (1 and 13).
const TDateTime kSundayAfternoon = ComposeDateTime(EncodeDate(2004, 3, 7), EncodeTime(13, 5, 9, 7));
// The same day at midnight, for formats that leave out the time when there is none.
const TDateTime kSunday = EncodeDate(2004, 3, 7);

struct TFormatCase {
  const char16_t* format;
  // Empty selects the process's formats; a name the document lacks gives empty formats instead.
  const char16_t* culture;
  const char16_t* language;  // empty: the process's names
  TDateTime value;
  const char16_t* expected;
};

// The separator and AM/PM texts are set to unusual values to show where output comes from. The "/"
// in a format is replaced by the process's "-" even under EN, whose own separator is "/". The ampm
// marker writes "matin", while am/pm and a/p write the marker's own letters.
TEST_F(CultureTest, FormatEngineTable) {
  FormatSettings().DateSeparator = u'-';
  FormatSettings().TimeAMString = u"matin";
  FormatSettings().TimePMString = u"soir";
  TDateTime halfPastMidnight = ComposeDateTime(kSunday, EncodeTime(0, 30, 0, 0));
  // The meaning of m depends on what precedes it: "hh:mm" at 00:30 gives minutes, but "dd:mm" on 7
  // March gives 07:03, the month. An empty format acts like c, which joins the short date and long
  // time and drops the time at midnight. With the unknown culture ZZ both halves are empty and
  // just the joining blank is left, hence "[ ]".
  const TFormatCase cases[] = {
      {u"hh:nn AM/PM", u"", u"", kSundayAfternoon, u"01:05 PM"},
      {u"hh:mm am/pm", u"", u"", halfPastMidnight, u"12:30 am"},  // m after h is minutes
      {u"h a/p", u"", u"", kSundayAfternoon, u"1 p"},
      {u"h ampm", u"", u"", halfPastMidnight, u"12 matin"},
      {u"h 'am/pm' hh", u"", u"", kSundayAfternoon, u"13 am/pm 13"},  // quoted markers do not count
      {u"d/m/yy", u"", u"", kSundayAfternoon, u"7-3-04"},             // the process's date separator
      {u"dd:mm", u"", u"", kSundayAfternoon, u"07:03"},
      {u"'Date:' dd", u"", u"", kSundayAfternoon, u"Date: 07"},
      {u"\"it's\" yyyy y yyy", u"", u"", kSundayAfternoon, u"it's 2004 04 2004"},
      {u"nn ss zzz z zzzz", u"", u"", kSundayAfternoon, u"05 09 007 7 007"},
      {u"eeggE|x", u"", u"", kSundayAfternoon, u"|x"},
      {u"ddd dddd mmm mmmm", u"", u"", kSundayAfternoon, u"dim. dimanche mars mars"},
      {u"ddd dddd mmm mmmm", u"EN", u"ENGLISH", kSundayAfternoon, u"Sun Sunday Mar March"},
      {u"aaa aaaa", u"EN", u"ENGLISH", kSundayAfternoon, u"Sun Sunday"},
      {u"dddddd", u"EN", u"ENGLISH", kSundayAfternoon, u"Sunday 7 March 2004"},
      {u"dddddd", u"FR", u"", kSundayAfternoon, u"dimanche 7 mars 2004"},
      {u"c", u"EN", u"ENGLISH", kSundayAfternoon, u"03-07-2004 1:05:09 PM"},
      {u"", u"EN", u"ENGLISH", kSunday, u"03-07-2004"},
      {u"ddddd t", u"FR", u"", kSundayAfternoon, u"07.03.2004 13h05"},
      {u"tt", u"EN", u"", kSundayAfternoon, u"1:05:09 PM"},
      {u"c", u"", u"", kSundayAfternoon, u"07-03-2004 13:05:09"},  // no culture: the process's formats
      // a culture or language the documents lack gives empty formats and names
      {u"[ddddd][mmmm]", u"ZZ", u"GERMAN", kSundayAfternoon, u"[][]"},
      {u"[c]", u"ZZ", u"", kSundayAfternoon, u"[ ]"},
      {u"[mmmm][dddd]", u"EN", u"EMPTY", kSundayAfternoon, u"[][]"},
  };
  for (const auto& c : cases) {
    // A null cursor means the process's names. A cursor without entries, as for EMPTY or GERMAN,
    // gives blank names instead.
    TComPtr<IXMLCursor> names = *c.language ? LanguageNames(c.language) : nullptr;
    EXPECT_EQ(FormatDateTimeCulture(c.format, names.get(), c.culture, c.value), WideString(c.expected))
        << U8(c.format) << " / " << U8(c.culture) << " / " << U8(c.language);
  }
}

TEST_F(CultureTest, NestedFormatsStopAtTheSecondLevel) {
  // The short date format refers to itself. The outer ddddd expands to "<ddddd>", and the inner
  // one yields nothing, so the result is "<>" and the expansion ends.
  FormatSettings().ShortDateFormat = u"<ddddd>";
  EXPECT_EQ(FormatDateTimeCulture(u"ddddd", nullptr, u"", kSunday), u"<>");
  FormatSettings().ShortDateFormat = u"d.m";
  // Here c expands one level into both formats: "d.m" gives 7.3, and "hh 'h'" gives 13 h with the
  // quoted letter kept as text.
  FormatSettings().LongTimeFormat = u"hh 'h'";
  EXPECT_EQ(FormatDateTimeCulture(u"{c}", nullptr, u"", kSundayAfternoon), u"{7.3 13 h}");
}

TEST_F(CultureTest, TwelveHourFlagCarriesIntoNestedFormats) {
  // once an AM/PM marker is seen, later hours (here inside t) are 12-hour
  EXPECT_EQ(FormatDateTimeCulture(u"AM/PM t", nullptr, u"FR", kSundayAfternoon), u"PM 01h05");
}

// Without a culture name or a document the getters return the process's format. A document that
// lacks the culture gives an empty string, so a mistyped name is not hidden by the fallback.
TEST_F(CultureTest, CultureGettersFallBackOnlyWithoutDocumentOrName) {
  EXPECT_EQ(CultureShortDate(u"EN"), u"mm/dd/yyyy");
  EXPECT_EQ(CultureLongTime(u"FR"), u"hh:nn:ss");
  EXPECT_EQ(CultureShortTime(u"ZZ"), u"");
  EXPECT_EQ(CultureLongDate(u""), FormatSettings().LongDateFormat);
  CultureDoc = nullptr;
  EXPECT_EQ(CultureShortDate(u"EN"), FormatSettings().ShortDateFormat);
  // CultureValue has no such fallback: without the document it returns an empty string, where
  // CultureShortDate above returns the process's format.
  EXPECT_EQ(CultureValue(u"EN", u"ShortDate"), u"");
}

// Pasted into a quoted path, the first text would close the quotes and select FR's ShortDate as
// well. As a compared name it equals no culture. The same holds for "*" and "|" given as element
// names.
TEST_F(CultureTest, NamesFromRequestsAreComparedNotEvaluated) {
  // text that would select another culture (or fail) as a path finds nothing
  EXPECT_EQ(CultureValue(u"EN\"] | //Culture[Name=\"FR", u"ShortDate"), u"");
  EXPECT_EQ(CultureValue(u"EN", u"*"), u"");
  EXPECT_EQ(CultureValue(u"EN", u"ShortDate | LongDate"), u"");
  // An unknown language still gives a cursor, but one without names, so mmmm comes out empty. Null
  // is returned when LanguageMap itself is missing, and the formatter then takes the process's
  // names.
  TComPtr<IXMLCursor> names = LanguageNames(u"*");
  ASSERT_TRUE(names);
  EXPECT_EQ(FormatDateTimeCulture(u"mmmm", names.get(), u"", kSunday), u"");
  EXPECT_FALSE(LanguageNames(u"ENGLISH")->GetEOF());
  LanguageMap = nullptr;
  EXPECT_FALSE(LanguageNames(u"ENGLISH"));
}

// This test runs without the fixture, so it saves and restores the settings itself. The formats
// are replaced by short tags, which show directly which of them a name combines.
TEST(NamedDateFormat, Table) {
  TFormatSettings saved = FormatSettings();
  TFormatSettings& fs = FormatSettings();
  fs.ShortDateFormat = u"SD";
  fs.LongDateFormat = u"LD";
  fs.ShortTimeFormat = u"ST";
  fs.LongTimeFormat = u"LT";
  struct {
    const char16_t* name;
    // Selects the afternoon or the midnight value. ShortDateTime and LongDateTime drop the time
    // part at midnight, while names that spell out the time, such as ShortDateShortTime, keep it.
    bool withTime;
    const char16_t* expected;
  } cases[] = {
      {u"shortdate", true, u"SD"},
      {u"LONGDATE", true, u"LD"},
      {u"ShortTime", true, u"ST"},
      {u"LongTime", false, u"LT"},
      {u"ShortDateTime", true, u"SD LT"},
      {u"ShortDateTime", false, u"SD"},
      {u"ShortDateShortTime", false, u"SD ST"},
      {u"ShortDateLongTime", false, u"SD LT"},
      {u"LongDateTime", true, u"LD ST"},
      {u"LongDateTime", false, u"LD"},
      {u"LongDateShortTime", false, u"LD ST"},
      {u"LongDateLongTime", false, u"LD LT"},
      {u"yyyy-mm", true, u"yyyy-mm"},
      {u"", true, u""},
  };
  for (auto c : cases)
    EXPECT_EQ(NamedDateFormat(c.name, c.withTime ? kSundayAfternoon : kSunday), WideString(c.expected)) << U8(c.name);
  fs = saved;
}

// The format is first looked up as an element of the culture, so Compact gives 20040307; text that
// matches none is used as a format itself. These requests name no language and get English names,
// even under FR. A value of 0 counts as no date and gives empty text.
TEST_F(CultureTest, FormatByContextTable) {
  struct {
    const char16_t* culture;
    const char16_t* format;
    TDateTime value;
    const char16_t* expected;
  } cases[] = {
      {u"EN", u"ShortDateTime", kSunday, u"03/07/2004"},                    // the culture's ShortDate
      {u"EN", u"ShortDateTime", kSundayAfternoon, u"03/07/2004 1:05 PM"},   // its ShortDateTime
      {u"FR", u"ShortDateTime", kSundayAfternoon, u"07/03/2004 13:05:09"},  // none: the process's
      {u"FR", u"LongDateTime", kSunday, u"Sunday 7 March 2004"},
      {u"EN", u"", kSundayAfternoon, u"03/07/2004 1:05:09 PM"},
      {u"EN", u"", kSunday, u"03/07/2004"},
      {u"", u"LongTime", kSundayAfternoon, u"1:05:09 PM"},  // "EN" by default
      {u"EN", u"Compact", kSundayAfternoon, u"20040307"},
      {u"EN", u"dd/mm", kSundayAfternoon, u"07/03"},       // a format in itself
      {u"EN", u"dd mmmm", kSundayAfternoon, u"07 March"},  // no such element: a format
      {u"EN\"] | //Culture[Name=\"FR", u"ShortDate", kSunday, u"07/03/2004"},
      {u"EN", u"ShortDate", 0, u""},
      {u"EN", u"", 0, u""},
  };
  for (auto c : cases) {
    // RequestFor leaves an empty culture unset, so that row tests the default and not an empty
    // name.
    TComPtr<IXMLRequest> request = RequestFor(c.culture);
    EXPECT_EQ(FormatDateTimeByContext(request.get(), c.format, c.value), WideString(c.expected))
        << U8(c.culture) << " / " << U8(c.format);
  }
}

// Without a request the names are the process's French ones too. With a request but no CultureDoc,
// EN cannot be looked up, and the date comes out day first.
TEST_F(CultureTest, FormatByContextWithoutRequestOrDocumentUsesTheProcess) {
  EXPECT_EQ(FormatDateTimeByContext(nullptr, u"LongDateTime", kSundayAfternoon), u"dimanche 7 mars 2004 13:05");
  EXPECT_EQ(FormatDateTimeByContext(nullptr, u"", kSunday), u"07/03/2004");
  CultureDoc = nullptr;
  TComPtr<IXMLRequest> request = RequestFor(u"EN");
  EXPECT_EQ(FormatDateTimeByContext(request.get(), u"ShortDateTime", kSundayAfternoon), u"07/03/2004 13:05:09");
}

// Separators come from the culture, or from the process when there is no request or the culture's
// entry is not a single character. The %n form groups thousands and writes two decimals. An empty
// format writes up to 15 significant digits, so 0.1 + 0.2, stored as slightly more than 0.3, gives
// 0,3. In "%8.2f" the four characters of 3.14 are padded to eight.
TEST_F(CultureTest, FormatFloatByContextTable) {
  struct {
    const char16_t* culture;
    bool request;
    const char16_t* format;
    double value;
    const char16_t* expected;
  } cases[] = {
      {u"EN", true, u"%.2f", 1234.5, u"1234.50"},
      {u"FR", true, u"%.2f", 1234.5, u"1234,50"},
      {u"EN", true, u"%n", 1234567.5, u"1,234,567.50"},
      {u"FR", true, u"%n", 1234567.5, u"1 234 567,50"},  // no ThousandSeparator: a blank
      {u"XX", true, u"%.2f", 1.5, u"1,50"},              // "dot" is no separator: the process's
      {u"", true, u"%.3f", 0.5, u"0.500"},               // "EN" by default
      {u"EN", true, u"", 1234.5, u"1234.5"},
      {u"FR", true, u"", 0.1 + 0.2, u"0,3"},  // 15 significant digits
      {u"EN", true, u"Total: %8.2f %%", 3.14159, u"Total:     3.14 %"},
      {u"EN", false, u"%.2f", 1234.5, u"1234,50"},
      {u"EN", false, u"%n", 1234567.0, u"1\u00A0234\u00A0567,00"},
  };
  for (auto c : cases) {
    TComPtr<IXMLRequest> request = c.request ? RequestFor(c.culture) : nullptr;
    EXPECT_EQ(FormatFloatByContext(request.get(), c.format, c.value), WideString(c.expected))
        << U8(c.culture) << " / " << U8(c.format);
  }
  EXPECT_EQ(FormatSettings().DecimalSeparator, u',');  // never changed by a call
  // The %d form wants an integer, and a double raises an error instead of being rounded.
  EXPECT_THROW(FormatFloatByContext(RequestFor(u"EN").get(), u"%d", 1.5), EConvertError);
}

// Two threads format under EN and two under FR, all reading the same two documents. A culture
// leaking from one call into another would show as the wrong time form, 1:05 PM against 13h05.
TEST_F(CultureTest, ManyRequestThreadsReadTheDocumentsAtOnce) {
  // The threads count mismatches here, and the main thread makes the one check at the end.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&wrong, t] {
      // Each thread has its own request, so only the documents and the process's settings are
      // shared. The index t is captured by value because the loop goes on changing it.
      TComPtr<IXMLRequest> request = RequestFor(t % 2 ? u"EN" : u"FR");
      const char16_t* expected = t % 2 ? u"Sunday 7 March 2004 1:05 PM" : u"Sunday 7 March 2004 13h05";
      for (int i = 0; i < 300; ++i)
        if (FormatDateTimeByContext(request.get(), u"dddddd t", kSundayAfternoon) != expected) ++wrong;
    });
  // All threads must end before the count is read and before TearDown clears the documents they
  // use.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
