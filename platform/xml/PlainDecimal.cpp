#include "platform/xml/PlainDecimal.h"

#include <libxslt/xsltInternals.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace xml {

namespace {

bool Is(const xmlChar* symbol, const char* text) {
  return symbol && std::strcmp(reinterpret_cast<const char*>(symbol), text) == 0;
}

// The symbols of a decimal format nothing redefines.
bool HasDefaultSymbols(const xsltDecimalFormat* f) {
  return f && Is(f->digit, "#") && Is(f->zeroDigit, "0") && Is(f->decimalPoint, ".") && Is(f->grouping, ",") &&
         Is(f->minusSign, "-") && Is(f->patternSeparator, ";") && Is(f->percent, "%") &&
         Is(f->permille, "\xe2\x80\xb0");
}

// What libxslt reads from a pattern of '#', '0', ',' and at most one '.':
// counts of digits, the size of the last group (-1 without one) and
// whether a decimal point was written.
struct TPattern {
  int integerHash = 0;
  int integerDigits = 0;
  int fracDigits = 0;
  int fracHash = 0;
  int group = -1;
  bool addDecimal = false;
};

// False for a pattern of any other character or one libxslt refuses
// ('0#', '.#0'), which it reports.
bool Read(const xmlChar* p, TPattern& f) {
  if (!p || !*p) return false;
  for (; *p && *p != '.'; ++p) {
    if (*p == '#') {
      if (f.integerDigits > 0) return false;
      ++f.integerHash;
      if (f.group >= 0) ++f.group;
    } else if (*p == '0') {
      ++f.integerDigits;
      if (f.group >= 0) ++f.group;
    } else if (*p == ',') {
      f.group = 0;
    } else {
      return false;
    }
  }
  if (*p == '.') {
    f.addDecimal = true;
    ++p;
  }
  for (; *p; ++p) {
    if (*p == '0') {
      if (f.fracHash != 0) return false;
      ++f.fracDigits;
    } else if (*p == '#') {
      ++f.fracHash;
    } else if (*p != ',') {
      return false;
    }
  }
  return true;
}

// Powers of ten up to the most fraction places taken here, each exactly
// the double pow(10, n) gives.
constexpr int kMostPlaces = 12;
constexpr double kPowers[kMostPlaces + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr int kMostIntegerDigits = 40;
// Below this the whole part's digits taken by repeated division in
// doubles, as libxslt takes them, are its decimal digits.
constexpr double kLargestWhole = 281474976710656.0;  // 2^48

// The digits of N, at least Width of them, grouped by Group (none when it
// is not positive), written backwards from End; the first one.
char* Digits(uint64_t n, int width, int group, char* end) {
  char* p = end;
  for (int i = 0;; ++i) {
    if (i >= width && n == 0) break;
    if (i > 0 && group > 0 && i % group == 0) *--p = ',';
    *--p = char('0' + n % 10);
    n /= 10;
  }
  return p;
}

}  // namespace

size_t FormatPlainDecimal(const _xsltDecimalFormat* format, const unsigned char* pattern, double number,
                          char (&out)[kPlainDecimalRoom]) {
  TPattern f;
  if (std::isnan(number) || std::isinf(number) || !Read(pattern, f) || !HasDefaultSymbols(format)) return 0;
  const int places = f.fracDigits + f.fracHash;
  if (places > kMostPlaces || f.integerDigits > kMostIntegerDigits) return 0;
  char* o = out;
  if (number < 0) *o++ = '-';
  // Rounded to the places as libxslt rounds: half a unit added, the rest
  // beyond the last place taken off.
  const double scale = kPowers[places];
  number = std::fabs(number);
  number += .5 / scale;
  number -= std::fmod(number, 1 / scale);
  const double whole = std::floor(number);
  if (!(whole < kLargestWhole)) return 0;
  char digits[2 * kMostIntegerDigits + 24];
  char* end = digits + sizeof digits;
  char* first = Digits(uint64_t(whole), f.integerDigits, f.group, end);
  std::memcpy(o, first, size_t(end - first));
  o += end - first;
  // '.#' is read as '.0', '.##' as '.0#'.
  if (f.integerDigits + f.integerHash + f.fracDigits == 0 && f.fracHash > 0) {
    ++f.fracDigits;
    --f.fracHash;
  }
  if (whole == 0 && f.integerDigits + f.fracDigits == 0) *o++ = '0';
  if (f.fracDigits + f.fracHash == 0) {
    if (f.addDecimal) *o++ = '.';
    *o = '\0';
    return size_t(o - out);
  }
  const double fraction = number - whole;
  if (fraction == 0 && f.fracDigits == 0) {
    *o = '\0';
    return size_t(o - out);
  }
  *o++ = '.';
  uint64_t units = uint64_t(std::floor(scale * fraction + 0.5));
  int optional = f.fracHash;
  for (; optional > 0 && units % 10 == 0; --optional) units /= 10;
  first = Digits(units, f.fracDigits + optional, 0, end);
  std::memcpy(o, first, size_t(end - first));
  o += end - first;
  *o = '\0';
  return size_t(o - out);
}

}  // namespace xml
