/*
 * Compares FormatPlainDecimal with libxslt's own number conversion. A return of 0 means that the
 * number, pattern or decimal format is left to libxslt; otherwise the return is the length of the
 * text in the caller's buffer. Sheet compiles a small stylesheet to obtain a real decimal format,
 * Values supplies the numbers, and kTaken and kLeft hold patterns that must be handled and
 * patterns that must be left. The last test looks closely at ties for 0 to 12 decimal places.
 */
#include "platform/xml/PlainDecimal.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace xml;

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// A compiled stylesheet whose default decimal format is the one its body
// declares, if any.
class Sheet {
 public:
  explicit Sheet(const std::string& body) {
    std::string text = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + body +
                       "</xsl:stylesheet>";
    // A stylesheet that compiles takes the document over, and xsltFreeStylesheet frees both. Text
    // that does not parse leaves style_ null.
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "sheet.xsl", nullptr, 0);
    style_ = doc ? xsltParseStylesheetDoc(doc) : nullptr;
  }
  ~Sheet() {
    if (style_) xsltFreeStylesheet(style_);
  }
  Sheet(const Sheet&) = delete;
  Sheet& operator=(const Sheet&) = delete;
  // The format belongs to the stylesheet, so the pointer is good only while the Sheet lives.
  xsltDecimalFormatPtr Format() const { return style_ ? style_->decimalFormat : nullptr; }

 private:
  xsltStylesheetPtr style_ = nullptr;
};

// What libxslt's own conversion gives.
std::string Libxslt(xsltDecimalFormatPtr format, const char* pattern, double number) {
  xmlChar* result = nullptr;
  xsltFormatNumberConversion(format, const_cast<xmlChar*>(X(pattern)), number, &result);
  std::string text = result ? reinterpret_cast<const char*>(result) : "(null)";
  xmlFree(result);
  return text;
}

std::string Shown(double n) {
  char b[64];
  // Seventeen significant digits tell any two doubles apart, so a failure names the exact number:
  // 0.005 shows as 0.0050000000000000001.
  std::snprintf(b, sizeof b, "%.17g", n);
  return b;
}

// Patterns of digits, groups and a decimal point; the last ones are left to libxslt.
const char* const kTaken[] = {
    "#,##0.00",    "0.###",          "#",      "0",   "#.#",  ".##",       "#,###",   "0,0",
    "#,##,##0.0#", "000000.000000",  ".",      "#.",  "0.0#", "#,##0",     ",##0.00", "#,##0.00,",
    "##,#,0.0",    "0.############", "#.##,#", "00.", ".0",   "#,##0.000", "#0.0",    "0000000000000000000000"};
// Each of these breaks the plain shape in some way: a # after a 0, a # before a 0 among the
// decimals, a second point, a quote, a prefix, a suffix, a negative part, no characters, or more
// decimals than the 12 that are handled.
const char* const kLeft[] = {
    "0#",        "#.#0",      "#%", "a#", "#;(#)", "", "#,##0.00.0", "#'0'", "0.0000000000000", "#\xe2\x80\xb0",
    "$#,##0.00", "#,##0.00 ", "-#"};

std::vector<double> Values() {
  std::vector<double> v = {0.0,
                           -0.0,
                           0.5,
                           -0.5,
                           0.005,
                           0.015,
                           0.025,
                           0.045,
                           0.125,
                           0.375,
                           1.005,
                           2.675,
                           1.45,
                           1234.5,
                           1234.565,
                           -1234.565,
                           999.995,
                           9999999.995,
                           0.9999999,
                           99.99999999999,
                           1e14,
                           123456789012.345,
                           281474976710655.0,
                           281474976710655.5,
                           281474976710656.0,
                           1e15,
                           1e20,
                           1e300,
                           DBL_MAX,
                           -DBL_MAX,
                           1e-300,
                           5e-324,
                           -5e-324,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  // Ties and near ties at every place, whole numbers, and numbers from text
  // as a page has them.
  for (int places = 0; places <= 12; ++places)
    for (double whole : {0.0, 1.0, 7.0, 12345.0, 999999.0})
      for (double unit : {0.5, 0.49999999, 0.50000001, 1.5, 9.5}) {
        // For places 2, whole 7 and unit 0.5 this is 7.005, a tie at the second decimal. The units
        // 0.49999999 and 0.50000001 fall just below and just above it.
        double x = whole + unit / std::pow(10.0, places);
        v.push_back(x);
        v.push_back(-x);
      }
  std::mt19937_64 random(20261225);
  std::uniform_real_distribution<double> exponent(-14, 16), unit(0, 1);
  for (int i = 0; i < 4000; ++i) v.push_back((i % 3 ? 1 : -1) * std::pow(10.0, exponent(random)) * unit(random));
  std::uniform_int_distribution<long long> cents(0, 99999999999LL);
  for (int i = 0; i < 4000; ++i) {
    // The shift spreads the sizes from eleven digits down to a few. Adding 1000 and dropping the
    // first character keeps the leading zeros of the decimals: 12045 becomes "12" and "1045",
    // hence "12.045". XPath's own conversion then reads the text, as it would in a stylesheet.
    long long c = cents(random) >> (i % 30);
    std::string text = std::to_string(c / 1000) + "." + std::to_string(1000 + c % 1000).substr(1);
    v.push_back(xmlXPathCastStringToNumber(X(text.c_str())));
  }
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 2000; ++i) {
    // Random bits reach every exponent, with subnormals, NaN and infinities among them. Nearly
    // half of these numbers lie beyond the integer limit, which is one reason why the test asks
    // for three quarters taken and not more.
    uint64_t b = bits(random);
    double d;
    std::memcpy(&d, &b, sizeof d);
    v.push_back(d);
  }
  return v;
}

}  // namespace

// Every number in every pattern of digits, groups and a decimal point comes
// out as libxslt's conversion writes it; numbers beyond the integer steps,
// NaN and the infinities are left to libxslt.
TEST(PlainDecimal, GivesLibxsltsTextForEveryNumberOfAPlainPattern) {
  Sheet sheet("");
  ASSERT_NE(sheet.Format(), nullptr);
  const std::vector<double> values = Values();
  for (const char* pattern : kTaken) {
    size_t taken = 0;
    for (double n : values) {
      char out[kPlainDecimalRoom];
      size_t length = FormatPlainDecimal(sheet.Format(), X(pattern), n, out);
      if (!length) {
        // Returning 0 is accepted for NaN, the infinities and sizes from 2^48 - 1 up. Below that
        // the number must be handled, or a function that always declined would pass.
        EXPECT_TRUE(std::isnan(n) || std::isinf(n) || std::fabs(n) >= 281474976710655.0) << pattern << " " << Shown(n);
        continue;
      }
      ++taken;
      ASSERT_EQ(std::string(out), Libxslt(sheet.Format(), pattern, n)) << pattern << " " << Shown(n);
      ASSERT_EQ(length, std::strlen(out));
    }
    EXPECT_GT(taken, values.size() * 3 / 4) << pattern;
  }
}

// Patterns libxslt refuses or reads with prefixes, suffixes, percentages
// or a negative part, and decimal formats with symbols of their own, are
// left to it.
TEST(PlainDecimal, LeavesOtherPatternsAndDecimalFormatsToLibxslt) {
  Sheet plain("");
  for (const char* pattern : kLeft) {
    char out[kPlainDecimalRoom];
    // 1234.5 is also among Values and has to be handled there, so the pattern alone explains the 0
    // here.
    EXPECT_EQ(FormatPlainDecimal(plain.Format(), X(pattern), 1234.5, out), 0u) << pattern;
  }
  for (const char* declared :
       {"<xsl:decimal-format decimal-separator=\",\" grouping-separator=\".\"/>",
        "<xsl:decimal-format minus-sign=\"~\"/>", "<xsl:decimal-format zero-digit=\"\xd9\xa0\"/>",
        "<xsl:decimal-format digit=\"x\"/>", "<xsl:decimal-format percent=\"p\"/>",
        "<xsl:decimal-format pattern-separator=\"|\"/>"}) {
    // One changed symbol is enough to decline, even one that the pattern and number do not use,
    // such as the percent sign with "#,##0.00".
    Sheet sheet(declared);
    ASSERT_NE(sheet.Format(), nullptr) << declared;
    char out[kPlainDecimalRoom];
    EXPECT_EQ(FormatPlainDecimal(sheet.Format(), X("#,##0.00"), -1234.5, out), 0u) << declared;
  }
  char out[kPlainDecimalRoom];
  EXPECT_EQ(FormatPlainDecimal(nullptr, X("#,##0.00"), 1.0, out), 0u);
}

// The powers of ten the rounding scales by are the ones libxslt computes.
TEST(PlainDecimal, RoundsAtThePowersOfTenLibxsltComputes) {
  Sheet sheet("");
  std::string pattern = "0.";
  for (int places = 0; places <= 12; ++places, pattern += '0') {
    char out[kPlainDecimalRoom];
    // This is one and a half units of the last place, so it lands on or next to a tie. With places
    // 2 the pattern is "0.00" and n is about 0.015.
    double n = 0.5 / std::pow(10.0, places) * 3;
    ASSERT_NE(FormatPlainDecimal(sheet.Format(), X(pattern.c_str()), n, out), 0u) << pattern;
    EXPECT_EQ(std::string(out), Libxslt(sheet.Format(), pattern.c_str(), n)) << pattern;
  }
}
