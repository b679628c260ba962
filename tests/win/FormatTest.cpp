/*
 * Exercises printf-like formatting, float-to-text and text-to-float conversion, and the exception
 * classes. Tests that pass the settings from Dot() get a point, a comma and a dollar sign; calls
 * without settings expect the French defaults, with a decimal comma and a no-break space between
 * thousands. The exception tests clone and rethrow through the base class, then route an exception
 * caught in flight to a handler installed for the whole program, which leaves its record in
 * gSwallowed.
 */
#include <gtest/gtest.h>
#include <cmath>

#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

namespace {
// Spells out the separators and currency fields so that the expected texts don't hang on the
// default settings. With these values %m turns -12.5 into "-$12.50": sign first, then the symbol,
// then two decimals.
TFormatSettings Dot() {
  TFormatSettings fs;
  fs.DecimalSeparator = u'.';
  fs.ThousandSeparator = u',';
  fs.CurrencyString = u"$";
  fs.CurrencyFormat = 0;
  fs.NegCurrFormat = 1;
  return fs;
}
}  // namespace

TEST(Format, Directives) {
  TFormatSettings fs = Dot();
  struct {
    const char16_t* fmt;
    std::vector<FormatArg> args;
    const char16_t* expected;
  } cases[] = {
      {u"%s-%d", {u"a", 12}, u"a-12"},
      {u"%5d|%-5d|", {42, 42}, u"   42|42   |"},
      {u"%.4d", {-7}, u"-0007"},
      {u"%x %.4x", {255, 10}, u"FF 000A"},
      {u"%x", {-1}, u"FFFFFFFF"},
      {u"%u", {-1}, u"4294967295"},
      {u"%.2f", {3.14159}, u"3.14"},
      {u"%f", {-0.001}, u"0.00"},
      {u"%n", {1234567.891}, u"1,234,567.89"},
      {u"%m", {-12.5}, u"-$12.50"},
      {u"%e", {1234.5}, u"1.23450000000000E+003"},
      {u"%.3e", {-0.000123}, u"-1.23E-004"},
      {u"%g", {0.5}, u"0.5"},
      {u"%g", {1e20}, u"1E20"},
      {u"%1:s %0:s", {u"a", u"b"}, u"b a"},
      {u"%*d", {4, 7}, u"   7"},
      {u"%.2s", {u"abcdef"}, u"ab"},
      {u"100%%", {}, u"100%"},
  };
  // Streaming the format string names the failing row, since the loop reports the same source
  // position for each of them.
  for (auto& c : cases) EXPECT_EQ(Format(c.fmt, c.args, fs), WideString(c.expected)) << U8(c.fmt);
}

TEST(Format, FrenchDefaults) {
  EXPECT_EQ(Format(u"%.1f", {2.25}), u"2,3");  // halves round away from zero
  // The double nearest to 0.15 lies slightly below it, so rounding its exact binary value would
  // give -0,1. The expected -0,2 requires rounding on the decimal digits.
  EXPECT_EQ(Format(u"%.1f", {-0.15}), u"-0,2");
  EXPECT_EQ(Format(u"%.2f", {0.125}), u"0,13");
  EXPECT_EQ(Format(u"%.0f", {9.5}), u"10");
  // The carry runs through all the digits and adds one in front. %f puts no separator between
  // thousands, unlike %n below.
  EXPECT_EQ(Format(u"%.2f", {999.999}), u"1000,00");
  EXPECT_EQ(Format(u"%.3f", {1e-7}), u"0,000");
  EXPECT_EQ(Format(u"%n", {1234.5}), u"1\u00A0234,50");
}

TEST(Format, BadArgumentsRaise) {
  EXPECT_THROW(Format(u"%d", {u"x"}), EConvertError);
  EXPECT_THROW(Format(u"%s %s", {u"x"}), EConvertError);
  try {
    Format(u"%d", {1.5});
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"Format '%d' invalid or incompatible with argument");
  }
}

TEST(FloatText, GeneralAndParse) {
  TFormatSettings fs = Dot();
  EXPECT_EQ(FloatToStrW(1.5, fs), u"1.5");
  EXPECT_EQ(FloatToStrW(100, fs), u"100");
  // 0.0001 is the last power of ten written plainly; one step smaller switches to the scientific
  // form, with neither padding nor a plus sign in the exponent.
  EXPECT_EQ(FloatToStrW(0.0001, fs), u"0.0001");
  EXPECT_EQ(FloatToStrW(0.00001, fs), u"1E-5");
  // Fifteen significant digits are kept, the last one rounded up: fourteen sixes and a seven.
  EXPECT_EQ(FloatToStrW(-2.0 / 3.0, fs), u"-0.666666666666667");
  double v;
  EXPECT_TRUE(TryStrToFloatW(u" 12.5 ", v, fs));
  EXPECT_DOUBLE_EQ(v, 12.5);
  EXPECT_TRUE(TryStrToFloatW(u"-1e3", v, fs));
  EXPECT_DOUBLE_EQ(v, -1000);
  // With a point as decimal separator a comma is refused even where it would separate thousands,
  // as the next line shows.
  EXPECT_FALSE(TryStrToFloatW(u"12,5", v, fs));
  EXPECT_FALSE(TryStrToFloatW(u"1,000.5", v, fs));
  EXPECT_TRUE(TryStrToFloatW(u"12,5", v));  // French default
  EXPECT_DOUBLE_EQ(v, 12.5);
}

// The general text in UTF-8 is FloatToStrW's, for short decimals, long
// ones, the scientific forms, signs and zeros, with either separator; none
// is made for NaN, the infinities or a separator beyond ASCII.
TEST(FloatText, GeneralTextInUtf8IsTheGeneralText) {
  TFormatSettings comma = Dot();
  comma.DecimalSeparator = u',';
  for (const TFormatSettings& fs : {Dot(), comma}) {
    // The values sit at the edges of the format: both zeros, the switch to scientific form at
    // either end, the smallest positive double, and integers with more digits than the text keeps.
    for (double v : {0.0,
                     -0.0,
                     1.5,
                     -1.5,
                     100.0,
                     20226.17,
                     0.1,
                     0.0001,
                     0.00001,
                     -2.0 / 3.0,
                     1e15,
                     1e16,
                     123456789012345678.0,
                     1e300,
                     -1e-300,
                     5e-324,
                     9007199254740993.0,
                     2.25,
                     0.125,
                     1.0 / 3.0}) {
      // The text starts non-empty so that a converter that appended to it, instead of replacing
      // it, would fail the comparison.
      std::string text = "left alone";
      ASSERT_TRUE(FloatToStrUtf8(v, text, fs)) << v;
      EXPECT_EQ(text, WideToUtf8(FloatToStrW(v, fs))) << v;
    }
  }
  // Shared by the four refused calls below; the check after them proves that a refusal leaves the
  // caller's string untouched.
  std::string text = "left alone";
  EXPECT_FALSE(FloatToStrUtf8(std::nan(""), text, Dot()));
  EXPECT_FALSE(FloatToStrUtf8(HUGE_VAL, text, Dot()));
  EXPECT_FALSE(FloatToStrUtf8(-HUGE_VAL, text, Dot()));
  TFormatSettings arabic = Dot();
  // U+066B takes two bytes in UTF-8. The UTF-8 converter refuses it, while FloatToStrW still
  // writes it as one unit.
  arabic.DecimalSeparator = u'\u066B';
  EXPECT_FALSE(FloatToStrUtf8(1.5, text, arabic));
  EXPECT_EQ(text, "left alone");
  EXPECT_EQ(FloatToStrW(1.5, arabic), u"1\u066B5");
  // The general format's exponent digits, few and many.
  EXPECT_EQ(FloatToStrF(1.5e300, TFloatFormat::ffGeneral, 15, 4, Dot()), u"1.5E0300");
  // The fourth argument is the least number of exponent digits: 40 of them are 37 zeros followed
  // by 300.
  EXPECT_EQ(FloatToStrF(-1.5e-300, TFloatFormat::ffGeneral, 15, 40, Dot()), u"-1.5E-" + WideString(37, u'0') + u"300");
}

TEST(Exceptions, CloneKeepsClassAndFields) {
  EOSError e(u"inner");
  e.ErrorCode = 5;
  // The clone is held through the base class, yet Raise must throw it as an EOSError. If the type
  // were lost on the way, the handler below would not match and the exception would leave the
  // test.
  std::unique_ptr<Exception> c = e.CloneWithMessage(u"outer\r\ninner");
  EXPECT_STREQ(c->ClassName(), "EOSError");
  try {
    c->Raise();
  } catch (const EOSError& r) {
    EXPECT_EQ(r.ErrorCode, 5);
    EXPECT_EQ(r.Message(), u"outer\r\ninner");
    EXPECT_STREQ(r.what(), "outer\r\ninner");
  }
  EOleException o(u"m", -1, u"src", u"", 0);
  EXPECT_STREQ(o.CloneWithMessage(u"x")->ClassName(), "EOleException");
}

namespace {
WideString gSwallowed;
// Must run while an exception is being handled: the bare throw rethrows the current one to reach
// its message, and with none current it would end the program.
void RecordSwallowed(const WideString& source, const WideString& operation) {
  try {
    throw;
  } catch (const Exception& e) {
    gSwallowed = source + u"|" + operation + u"|" + e.Message();
  }
  // Thrown after the record is made, so the test can check both that the handler ran and that
  // ReportSwallowed lets its failure go no further.
  throw Exception(u"the handler fails too");
}
}  // namespace

// A destructor's swallowed exception reaches the installed handler with
// the exception still current; a handler that fails lets nothing out.
TEST(Exceptions, SwallowedExceptionsGoToTheInstalledHandler) {
  SetSwallowedHandler(&RecordSwallowed);
  try {
    throw EOSError(u"close failed");
  } catch (...) {
    // Called inside the catch block because the handler needs the exception to be still current.
    ReportSwallowed(u"Connection", u"Destroy - Close");
  }
  // Uninstalled before the check, so that tests run later in this program don't meet a handler
  // that throws.
  SetSwallowedHandler(nullptr);
  EXPECT_EQ(gSwallowed, u"Connection|Destroy - Close|close failed");
}
