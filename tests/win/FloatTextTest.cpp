// The float texts against the conversion they replaced (kept below as the
// reference, allocation-heavy but plain): a table of edge cases and a
// million random values of every magnitude give the same text.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/win/Format.h"

namespace {

namespace reference {

// Decimal digits of a value rounded to `sig` significant digits: digits
// without leading zeros, and the position of the decimal point (1.5 -> "15", 1).
struct Decimal {
  std::string digits;
  // The value is 0.digits times ten to this power, so it can be zero or negative: 0.00012 is "12"
  // with -3.
  int exponent = 0;
  // Stays false for zero, so that -0.0 is written as "0".
  bool negative = false;
};

// The shortest decimal form that reads back as v (what a person writes for
// it), so rounding below works on 2.25, not on 2.2499999...
Decimal ShortestDecimal(double v) {
  Decimal d;
  d.negative = std::signbit(v) && v != 0;
  v = std::fabs(v);
  if (v == 0) {
    d.digits = "0";
    d.exponent = 1;
    d.negative = false;
    return d;
  }
  // The shortest scientific form has at most 17 digits plus sign, point and exponent, so it fits
  // with room to spare.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string t(buf, res.ptr);
  size_t e = t.find('e');
  for (char c : t.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  // Scientific form has one digit before the point, hence the 1 added: "2.25e+00" gives "225" and
  // 1.
  d.exponent = std::stoi(t.substr(e + 1)) + 1;
  return d;
}

// Keeps `keep` leading digits, rounding half away from zero.
void RoundDigits(Decimal& d, int keep) {
  // The first digit lies more than one place below the last one kept, so the value is under a
  // tenth of that unit and rounds to zero: 0.004 to one decimal has keep = -1.
  if (keep < 0) {
    d.digits = "0";
    d.exponent = 1;
    return;
  }
  if (int(d.digits.size()) <= keep) return;
  bool up = d.digits[size_t(keep)] >= '5';
  d.digits.resize(size_t(keep));
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[size_t(i)] == '9') d.digits[size_t(i--)] = '0';
    // All kept digits were nines and the carry needs a new place. 9.96 to two digits goes from
    // "99" to "00", then "100", and ends as "10" with the exponent raised from 1 to 2.
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
      d.exponent += 1;
      d.digits.pop_back();
      // With keep = 0 there was no digit to carry into and the value rounds up to one unit: 0.06
      // to one decimal becomes "1" with exponent 0, which is 0.1.
      if (d.digits.empty()) d.digits = "1";
    } else {
      d.digits[size_t(i)]++;
    }
  }
  // Reached with keep = 0 when the first digit is below 5, as for 0.04 to one decimal.
  if (d.digits.empty()) {
    d.digits = "0";
    d.exponent = 1;
  }
}

// Digits of a value rounded to `sig` significant digits: digits without
// leading zeros, and the position of the decimal point (1.5 -> "15", 1).
Decimal ToDecimal(double v, int sig) {
  if (sig < 1) sig = 1;
  Decimal d = ShortestDecimal(v);
  RoundDigits(d, sig);
  return d;
}

// The last digit is kept even if it is a zero, so zero itself remains "0" and callers can read
// digits[0].
void TrimZeros(std::string& digits) {
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Widens byte by byte, which is right only for ASCII such as the digits passed here.
WideString Ascii(const std::string& s) { return WideString(s.begin(), s.end()); }

// Fixed notation with `decimals` places, optional thousand separators; no sign.
WideString FixedText(double absValue, int decimals, bool thousands, const TFormatSettings& fs) {
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  Decimal d = ShortestDecimal(absValue);
  // The digits to keep are those before the point plus the decimals: 1234.5678 to two places has
  // exponent 4, keeps 6 digits and gives "123457", read as 1234.57.
  RoundDigits(d, d.exponent + decimals);
  if (d.digits == "0") d.exponent = 1;
  std::string ip, fp;
  // Places beyond the stored digits are zeros. With an exponent of zero or less the loop adds
  // nothing, and the next line supplies the single "0".
  for (int i = 0; i < d.exponent; ++i) ip.push_back(i < int(d.digits.size()) ? d.digits[size_t(i)] : '0');
  if (ip.empty()) ip = "0";
  for (int i = 0; i < decimals; ++i) {
    // k is negative for the zeros between the point and the first digit: 0.05 is "5" with exponent
    // -1, so the first place has k = -1 and gives '0', the second k = 0 and gives '5'.
    int k = d.exponent + i;
    fp.push_back(k >= 0 && k < int(d.digits.size()) ? d.digits[size_t(k)] : '0');
  }
  WideString r;
  for (size_t i = 0; i < ip.size(); ++i) {
    // A separator goes in wherever a multiple of three digits is still to come: 1234567 gets one
    // before the 2 and one before the 5. A null separator character turns grouping off.
    if (thousands && i > 0 && (ip.size() - i) % 3 == 0 && fs.ThousandSeparator) r.push_back(fs.ThousandSeparator);
    r.push_back(char16_t(ip[i]));
  }
  if (!fp.empty()) {
    r.push_back(fs.DecimalSeparator);
    r += Ascii(fp);
  }
  return r;
}

// The minimum width counts digits without the sign: 3 with a width of 4 gives "0003", and -5 with
// a width of 3 gives "-005".
WideString ExponentDigits(int e, int minDigits, bool alwaysSign) {
  WideString r;
  if (e < 0) r.push_back(u'-');
  else if (alwaysSign) r.push_back(u'+');
  WideString n = IntToStrW(std::abs(e));
  while (int(n.size()) < minDigits) n.insert(n.begin(), u'0');
  return r + n;
}

WideString FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs) {
  // NaN and the infinities must leave here, because their text from to_chars has no exponent for
  // ShortestDecimal to parse.
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  if (precision > 18) precision = 18;
  // No double needs more than 17 digits to be told apart. Precision itself may stay at 18, where
  // it still sets the switch to scientific form and the zero padding of ffExponent.
  int sig = std::min(precision, 17);
  switch (format) {
    case TFloatFormat::ffGeneral: {
      Decimal d = ToDecimal(value, sig);
      TrimZeros(d.digits);
      WideString r = d.negative ? u"-" : u"";
      // Plain notation holds while the point lies within the precision and at most three zeros
      // follow it. With precision 15, 1e15 has exponent 16 and becomes "1E15"; 1e-4 has -3 and
      // stays "0.0001", while 1e-5 has -4 and becomes "1E-5".
      if (d.exponent > precision || d.exponent < -3) {
        r.push_back(char16_t(d.digits[0]));
        if (d.digits.size() > 1) {
          r.push_back(fs.DecimalSeparator);
          r += Ascii(d.digits.substr(1));
        }
        r += u"E" + ExponentDigits(d.exponent - 1, digits, false);
        return r;
      }
      if (d.exponent <= 0) {
        r += u"0";
        r.push_back(fs.DecimalSeparator);
        r += WideString(size_t(-d.exponent), u'0') + Ascii(d.digits);
        return r;
      }
      // Trimming also took zeros that belong before the point: 100 arrives as "1" with exponent 3
      // and is filled up again to "100".
      std::string ip = d.digits.substr(0, std::min<size_t>(d.digits.size(), size_t(d.exponent)));
      while (int(ip.size()) < d.exponent) ip.push_back('0');
      r += Ascii(ip);
      if (int(d.digits.size()) > d.exponent) {
        r.push_back(fs.DecimalSeparator);
        r += Ascii(d.digits.substr(size_t(d.exponent)));
      }
      return r;
    }
    case TFloatFormat::ffExponent: {
      Decimal d = ToDecimal(value, sig);
      while (int(d.digits.size()) < precision) d.digits.push_back('0');
      WideString r = d.negative ? u"-" : u"";
      r.push_back(char16_t(d.digits[0]));
      if (d.digits.size() > 1) {
        r.push_back(fs.DecimalSeparator);
        r += Ascii(d.digits.substr(1));
      }
      int e = value == 0 ? 0 : d.exponent - 1;
      return r + u"E" + ExponentDigits(e, digits, true);
    }
    default: {
      // Fixed notation ends at 1e18; larger magnitudes take the general form, with no minimum
      // width for the exponent.
      if (std::fabs(value) >= 1e18) return reference::FloatToStrF(value, TFloatFormat::ffGeneral, precision, 0, fs);
      WideString num = FixedText(std::fabs(value), digits, false, fs);
      // The sign depends on the rounded text, not on the value: -0.001 with two decimals is
      // "0.00", without a minus.
      bool zero = true;
      for (char16_t c : num)
        if (c >= u'1' && c <= u'9') zero = false;
      return (value < 0 && !zero) ? u"-" + num : num;
    }
  }
}

}  // namespace reference

// Sets the point explicitly, so the expected texts do not depend on the default separator.
TFormatSettings Dot() {
  TFormatSettings fs;
  fs.DecimalSeparator = u'.';
  return fs;
}

TEST(FloatText, GeneralFormEdgeCases) {
  const TFormatSettings fs = Dot();
  struct {
    double value;
    const char16_t* text;
  } cases[] = {
      {0.0, u"0"},
      {-0.0, u"0"},
      {1, u"1"},
      {-7, u"-7"},
      {100, u"100"},
      {123456789012345.0, u"123456789012345"},
      {1e15, u"1E15"},
      {999999999999999.0, u"999999999999999"},
      {9999999999999999.0, u"1E16"},
      {123456789012345678.0, u"1.23456789012346E17"},
      {1e-4, u"0.0001"},
      {0.0001234, u"0.0001234"},
      {1e-5, u"1E-5"},
      {0.1 + 0.2, u"0.3"},
      {2.25, u"2.25"},
      {9.9999999999999999, u"10"},
      {9.99999999999999, u"9.99999999999999"},
      {0.999999999999999944, u"1"},
      {-2.0 / 3.0, u"-0.666666666666667"},
      {-1234.5678, u"-1234.5678"},
      {5013.27, u"5013.27"},
      {1e300, u"1E300"},
      {-1.5e-300, u"-1.5E-300"},
      {5e-324, u"5E-324"},
      {std::numeric_limits<double>::max(), u"1.79769313486232E308"},
      {std::numeric_limits<double>::quiet_NaN(), u"NAN"},
      {std::numeric_limits<double>::infinity(), u"INF"},
      {-std::numeric_limits<double>::infinity(), u"-INF"},
  };
  // Each value is checked against the written text and against the reference, so that an error
  // shared by the code and the reference still shows. FloatToStrW corresponds to the general form
  // with 15 digits.
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToStrW(c.value, fs), WideString(c.text)) << c.value;
    EXPECT_EQ(FloatToStrW(c.value, fs), reference::FloatToStrF(c.value, TFloatFormat::ffGeneral, 15, 0, fs)) << c.value;
    std::string utf8;
    // The UTF-8 form is compared for finite values only; the table sets no expectation for it on
    // NaN or infinity.
    if (std::isfinite(c.value)) {
      EXPECT_TRUE(FloatToStrUtf8(c.value, utf8, fs)) << c.value;
      EXPECT_EQ(utf8, WideToUtf8(FloatToStrW(c.value, fs))) << c.value;
    }
  }
  EXPECT_EQ(FloatToStrW(-12.5), u"-12,5");  // the process settings' separator
  // Precision and exponent digits of the general form given directly.
  EXPECT_EQ(FloatToStrF(1234.5, TFloatFormat::ffGeneral, 3, 4, fs), u"1.23E0003");
  // A precision of 0 still yields one significant digit.
  EXPECT_EQ(FloatToStrF(0.5, TFloatFormat::ffGeneral, 0, 0, fs), u"0.5");
  // A tie goes away from zero, where rounding to even would give 2.
  EXPECT_EQ(FloatToStrF(2.5, TFloatFormat::ffGeneral, 1, 0, fs), u"3");
}

// Values of every size and precision: random bit patterns, random decimals
// with few digits (where rounding to 15 digits meets ties), and integers.
TEST(FloatText, SameTextAsTheReferenceForRandomValues) {
  const TFormatSettings fs = Dot();
  // The fixed seed repeats the same sequence of engine values, so a failure can be reproduced.
  std::mt19937_64 random(20261219);
  std::uniform_int_distribution<int> exponent(-30, 30), digits(1, 18), kind(0, 3);
  int differences = 0;
  // Stops after ten counted differences to keep a broken conversion from flooding the log. The
  // EXPECT_EQ checks further down do not add to the count.
  for (int i = 0; i < 1000000 && differences < 10; ++i) {
    double v = 0;
    switch (kind(random)) {
      case 0: {
        const uint64_t bits = random();
        std::memcpy(&v, &bits, sizeof v);
        // Random bits can form a NaN or an infinity; continue leaves the switch and goes to the
        // next round of the loop.
        if (!std::isfinite(v)) continue;
        break;
      }
      case 1: {
        const int n = digits(random);
        uint64_t mantissa = random() % 1000000000000000000ull;
        // Cuts an 18-digit number down to at most n digits: n = 3 divides 15 times and leaves a
        // value below 1000.
        for (int k = n; k < 18; ++k) mantissa /= 10;
        v = double(mantissa) * std::pow(10.0, exponent(random));
        break;
      }
      case 2:
        // Shifting by 3 to 54 bits leaves integers below 2^61 down to below 2^10, so the cast to a
        // signed type cannot turn negative.
        v = double(int64_t(random() >> uint64_t(digits(random) * 3)));
        break;
      default:
        // The 53 random bits scaled by 2^-53 give a value in [0, 1), which is then moved by a
        // power of two from -90 to 90.
        v = std::ldexp(double(random() >> 11), exponent(random) * 3 - 53);
        break;
    }
    if (random() & 1) v = -v;
    const WideString got = FloatToStrW(v, fs), want = reference::FloatToStrF(v, TFloatFormat::ffGeneral, 15, 0, fs);
    if (got != want) {
      ++differences;
      ADD_FAILURE() << "general " << v << ": " << U8(got) << " != " << U8(want);
    }
    std::string utf8;
    if (std::isfinite(v) && (!FloatToStrUtf8(v, utf8, fs) || utf8 != U8(got))) {
      ++differences;
      ADD_FAILURE() << "general in UTF-8 " << v << ": " << utf8 << " != " << U8(got);
    }
    const int precision = 1 + int(random() % 18);
    // The other formats are compared only every eighth round, as the reference is slow. The fixed
    // form gets 0 to 5 decimals.
    if (i % 8 == 0) {
      EXPECT_EQ(FloatToStrF(v, TFloatFormat::ffGeneral, precision, 2, fs),
                reference::FloatToStrF(v, TFloatFormat::ffGeneral, precision, 2, fs))
          << v;
      EXPECT_EQ(FloatToStrF(v, TFloatFormat::ffExponent, precision, 3, fs),
                reference::FloatToStrF(v, TFloatFormat::ffExponent, precision, 3, fs))
          << v;
      EXPECT_EQ(FloatToStrF(v, TFloatFormat::ffFixed, 18, precision % 6, fs),
                reference::FloatToStrF(v, TFloatFormat::ffFixed, 18, precision % 6, fs))
          << v;
    }
  }
}

TEST(IntText, EveryWidth) {
  EXPECT_EQ(IntToStrW(0), u"0");
  EXPECT_EQ(IntToStrW(-42), u"-42");
  EXPECT_EQ(IntToStrW(1234567890123), u"1234567890123");
  EXPECT_EQ(IntToStrW(INT64_MAX), u"9223372036854775807");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that simply negates
  // first would overflow here.
  EXPECT_EQ(IntToStrW(INT64_MIN), u"-9223372036854775808");
}

}  // namespace
