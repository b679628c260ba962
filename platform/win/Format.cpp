/*
 * Turns floating-point numbers into text and back, and expands Delphi-style format strings. A
 * double is first reduced to its shortest decimal digits plus the position of the decimal point;
 * rounding is then done on those digits rather than on the binary value, and the layout comes
 * last. FloatToStrW and FloatToStrUtf8 go to the general layout for finite values, whereas Format
 * picks a FloatToStrF format from the type letter. Separators and currency patterns come from the
 * TFormatSettings passed in, and no state is kept between calls.
 */
#include "platform/win/Format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/win/Exceptions.h"

namespace {

// The shortest decimal digits that read back as a finite v > 0 (what a
// person writes for it, so rounding works on 2.25, not on 2.2499999...):
// at most 17 digits without leading zeros, and the position of the decimal
// point (1.5 -> "15", 1). Nothing is allocated.
struct ShortDigits {
  // Not null-terminated: only the first count characters are valid.
  char text[24];
  int count = 0;
  int exponent = 0;
};

// The short decimals most values are (prices, measures): v is m / 10^k with
// m below 2^50 and k the fewest places that read back as v. With m that
// small, the decimal that reads back is the only one of its length, so it
// is the digits the general conversion finds.
bool FewPlacesDigits(double v, ShortDigits& d) {
  // Tries one more decimal place per round. For 2.25, k = 0 gives 2 and k = 1 gives 22 / 10,
  // neither of which reads back; k = 2 gives 225 / 100, which does, so the digits are "225" and
  // the exponent is 3 - 2 = 1.
  double scale = 1;
  for (int k = 0; k <= 22; ++k, scale *= 10) {  // the powers of ten up to 1E22 are exact
    const double t = v * scale;
    // 2^50. The product only grows with k, so once it is too large no later round can succeed.
    if (t >= 1125899906842624.0) return false;
    const double m = std::nearbyint(t);
    // Both operands are exact, so the division rounds once, just as reading the decimal would, and
    // equality proves that the digits read back as v. A tiny v that rounds to m = 0 fails here and
    // goes on to the next place.
    if (m / scale != v) continue;
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, uint64_t(m));
    int count = int(res.ptr - buf);
    // Taken before the trailing zeros are dropped, since they still count towards the magnitude:
    // 1500 ends as "15" with exponent 4.
    d.exponent = count - k;
    while (count > 1 && buf[count - 1] == '0') --count;
    std::memcpy(d.text, buf, size_t(count));
    d.count = count;
    return true;
  }
  return false;
}

void ShortestDigits(double v, ShortDigits& d) {
  if (FewPlacesDigits(v, d)) return;
  char buf[40];
  // Without a precision argument to_chars writes the shortest text that reads back as v, in the
  // form d.ddde+XX.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  d.count = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.text[d.count++] = *p;
  int e = 0;
  bool minus = false;
  if (p < res.ptr) ++p;  // 'e'
  if (p < res.ptr && (*p == '+' || *p == '-')) minus = *p++ == '-';
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  // Scientific notation has one digit before the point, hence the 1: "1e+300" becomes "1" with
  // exponent 301.
  d.exponent = (minus ? -e : e) + 1;
}

// Keeps `keep` (at least 1) leading digits, rounding half away from zero.
void RoundShortDigits(ShortDigits& d, int keep) {
  if (d.count <= keep) return;
  // The digit after the kept ones decides alone. Because the digits are the shortest decimal,
  // 2.675 kept to three digits sees a '5' and gives 2.68, although the stored double lies slightly
  // below 2.675.
  const bool up = d.text[keep] >= '5';
  d.count = keep;
  if (!up) return;
  int i = keep - 1;
  while (i >= 0 && d.text[i] == '9') d.text[i--] = '0';
  if (i >= 0) {
    d.text[i]++;
  } else {
    d.text[0] = '1';  // 9.99 -> 10.0: the zeros after it are already there
    d.exponent += 1;
  }
}

// Decimal digits of a value rounded to `sig` significant digits: digits
// without leading zeros, and the position of the decimal point (1.5 -> "15", 1).
struct Decimal {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};

Decimal ShortestDecimal(double v) {
  Decimal d;
  d.negative = std::signbit(v) && v != 0;
  v = std::fabs(v);
  // Zero has no leading nonzero digit and ShortestDigits requires v > 0, so it gets a fixed form.
  // Minus zero loses its sign here.
  if (v == 0) {
    d.digits = "0";
    d.exponent = 1;
    d.negative = false;
    return d;
  }
  ShortDigits s;
  ShortestDigits(v, s);
  d.digits.assign(s.text, size_t(s.count));
  d.exponent = s.exponent;
  return d;
}

// The general format, built in one buffer: `sig` significant digits, fixed
// notation while the decimal point is within `precision` digits and the
// value not below 1E-4, else scientific with at least `expDigits` exponent digits.
// Writes it into Out (64 units) and returns how many it took.
size_t GeneralChars(double value, int precision, int sig, int expDigits, const TFormatSettings& fs, char16_t* out) {
  ShortDigits d;
  const bool negative = std::signbit(value) && value != 0;
  if (value == 0) {
    d.text[0] = '0';
    d.count = 1;
    d.exponent = 1;
  } else {
    ShortestDigits(std::fabs(value), d);
    RoundShortDigits(d, sig < 1 ? 1 : sig);
  }
  while (d.count > 1 && d.text[d.count - 1] == '0') --d.count;
  int n = 0;
  if (negative) out[n++] = u'-';
  // With precision 15, 1E14 has exponent 15 and stays fixed, while 1E15 has exponent 16 and turns
  // scientific. At the low end 0.0001 has exponent -3 and stays fixed; 0.00001 has -4 and becomes
  // "1E-5".
  if (d.exponent > precision || d.exponent < -3) {
    out[n++] = char16_t(d.text[0]);
    if (d.count > 1) {
      out[n++] = fs.DecimalSeparator;
      for (int i = 1; i < d.count; ++i) out[n++] = char16_t(d.text[i]);
    }
    out[n++] = u'E';
    int e = d.exponent - 1;
    if (e < 0) {
      out[n++] = u'-';
      e = -e;
    }
    char digits[12];
    const auto res = std::to_chars(digits, digits + sizeof digits, e);
    const int width = int(res.ptr - digits);
    // The cap of 32 keeps the longest result, with sign, 17 digits, separator and exponent, inside
    // the caller's 64 units.
    for (int i = width; i < std::min(expDigits, 32); ++i) out[n++] = u'0';
    for (const char* p = digits; p < res.ptr; ++p) out[n++] = char16_t(*p);
    return size_t(n);
  }
  // A value below 1: the exponent counts the zeros between the point and the first digit, so "5"
  // with exponent -1 becomes "0.05".
  if (d.exponent <= 0) {
    out[n++] = u'0';
    out[n++] = fs.DecimalSeparator;
    for (int i = d.exponent; i < 0; ++i) out[n++] = u'0';
    for (int i = 0; i < d.count; ++i) out[n++] = char16_t(d.text[i]);
    return size_t(n);
  }
  // Zeros stand in where the digits end before the decimal point: "15" with exponent 4 becomes
  // "1500".
  for (int i = 0; i < d.exponent; ++i) out[n++] = i < d.count ? char16_t(d.text[i]) : u'0';
  if (d.count > d.exponent) {
    out[n++] = fs.DecimalSeparator;
    for (int i = d.exponent; i < d.count; ++i) out[n++] = char16_t(d.text[i]);
  }
  return size_t(n);
}

WideString GeneralText(double value, int precision, int sig, int expDigits, const TFormatSettings& fs) {
  char16_t out[64];
  if (expDigits <= 32) return WideString(out, GeneralChars(value, precision, sig, expDigits, fs, out));
  // (More exponent digits than the buffer holds: the zeros go in front of the ones written.)
  const size_t n = GeneralChars(value, precision, sig, 0, fs, out);
  WideString r(out, n);
  size_t e = r.find(u'E') + 1;
  if (e < r.size() && r[e] == u'-') ++e;
  const size_t width = n - e;
  if (size_t(expDigits) > width) r.insert(e, size_t(expDigits) - width, u'0');
  return r;
}

// Keeps `keep` leading digits, rounding half away from zero.
void RoundDigits(Decimal& d, int keep) {
  // The value is below a tenth of the last place kept, so it cannot round up: 0.004 to one place
  // has exponent -2, keep is -1, and the result is zero.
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
    // All kept digits were nines, or none were kept. "999" with keep 2 becomes "00", then "100",
    // and is cut back to "10" with the exponent one higher. With keep 0 the inserted '1' is popped
    // again and has to be restored: 0.07 to one place is "7" with exponent -1 and becomes "1" with
    // exponent 0, which is 0.1.
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
      d.exponent += 1;
      d.digits.pop_back();
      if (d.digits.empty()) d.digits = "1";
    } else {
      d.digits[size_t(i)]++;
    }
  }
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

WideString Ascii(const std::string& s) { return WideString(s.begin(), s.end()); }

// Fixed notation with `decimals` places, optional thousand separators; no sign.
WideString FixedText(double absValue, int decimals, bool thousands, const TFormatSettings& fs) {
  if (decimals < 0) decimals = 0;
  if (decimals > 18) decimals = 18;
  Decimal d = ShortestDecimal(absValue);
  // The digits to keep are those before the point plus the decimals. 1234.565 to two places is
  // "1234565" with exponent 4, so six are kept and the result is "123457", printed as 1234.57.
  RoundDigits(d, d.exponent + decimals);
  if (d.digits == "0") d.exponent = 1;
  std::string ip, fp;
  for (int i = 0; i < d.exponent; ++i) ip.push_back(i < int(d.digits.size()) ? d.digits[size_t(i)] : '0');
  if (ip.empty()) ip = "0";
  for (int i = 0; i < decimals; ++i) {
    // A negative index is a zero between the point and the first digit; an index past the end is
    // padding.
    int k = d.exponent + i;
    fp.push_back(k >= 0 && k < int(d.digits.size()) ? d.digits[size_t(k)] : '0');
  }
  WideString r;
  for (size_t i = 0; i < ip.size(); ++i) {
    // A separator goes in wherever a multiple of three digits remains: in 1234567 before the 2 and
    // before the 5. A null ThousandSeparator turns grouping off.
    if (thousands && i > 0 && (ip.size() - i) % 3 == 0 && fs.ThousandSeparator) r.push_back(fs.ThousandSeparator);
    r.push_back(char16_t(ip[i]));
  }
  if (!fp.empty()) {
    r.push_back(fs.DecimalSeparator);
    r += Ascii(fp);
  }
  return r;
}

// Looks at the rounded text, not the number, so that a small negative value such as -0.001 at two
// places comes out as "0.00" without a minus sign.
bool IsAllZero(const WideString& s) {
  for (char16_t c : s)
    if (c >= u'1' && c <= u'9') return false;
  return true;
}

WideString CurrencyText(double v, int decimals, const TFormatSettings& fs) {
  WideString num = FixedText(std::fabs(v), decimals, true, fs);
  bool neg = v < 0 && !IsAllZero(num);
  const WideString& c = fs.CurrencyString;
  // CurrencyFormat places the currency string for positive amounts and zero. Any value other than
  // 0 to 2 falls to the last pattern, number, space, currency.
  if (!neg) {
    switch (fs.CurrencyFormat) {
      case 0:
        return c + num;
      case 1:
        return num + c;
      case 2:
        return c + u" " + num;
      default:
        return num + u" " + c;
    }
  }
  // NegCurrFormat chooses the position of sign or parentheses, currency string and space together.
  // For 5.00 and "$", 1 gives "-$5.00", 8 gives "-5.00 $", and a value outside 0 to 14 gives
  // "(5.00 $)".
  switch (fs.NegCurrFormat) {
    case 0:
      return u"(" + c + num + u")";
    case 1:
      return u"-" + c + num;
    case 2:
      return c + u"-" + num;
    case 3:
      return c + num + u"-";
    case 4:
      return u"(" + num + c + u")";
    case 5:
      return u"-" + num + c;
    case 6:
      return num + u"-" + c;
    case 7:
      return num + c + u"-";
    case 8:
      return u"-" + num + u" " + c;
    case 9:
      return u"-" + c + u" " + num;
    case 10:
      return num + u" " + c + u"-";
    case 11:
      return c + u" " + num + u"-";
    case 12:
      return c + u" -" + num;
    case 13:
      return num + u"- " + c;
    case 14:
      return u"(" + c + u" " + num + u")";
    default:
      return u"(" + num + u" " + c + u")";
  }
}

// The minimum width counts digits only, not the sign: exponent 5 with minDigits 3 and alwaysSign
// gives "+005".
WideString ExponentDigits(int e, int minDigits, bool alwaysSign) {
  WideString r;
  if (e < 0) r.push_back(u'-');
  else if (alwaysSign) r.push_back(u'+');
  WideString n = IntToStrW(std::abs(e));
  while (int(n.size()) < minDigits) n.insert(n.begin(), u'0');
  return r + n;
}

}  // namespace

WideString FloatToStrF(double value, TFloatFormat format, int precision, int digits, const TFormatSettings& fs) {
  // NaN and infinity have no decimal digits, so they must be answered before any of the
  // conversions below.
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  if (precision > 18) precision = 18;
  // A double needs at most 17 significant digits to read back, so a precision of 18 affects only
  // the switch to scientific notation and the zero padding.
  int sig = std::min(precision, 17);
  switch (format) {
    case TFloatFormat::ffGeneral:
      return GeneralText(value, precision, sig, digits, fs);
    case TFloatFormat::ffExponent: {
      // The mantissa is padded with zeros up to the precision, unlike in the general format: 1.5
      // with precision 4 and digits 3 gives "1.500E+003" only for 1500, and "1.500E+000" for 1.5
      // itself.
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
    case TFloatFormat::ffFixed:
    case TFloatFormat::ffNumber: {
      // From 1E18 up, fixed notation gives way to the general format. The recursion is one level
      // deep, since the general branch does not call back.
      if (std::fabs(value) >= 1e18) return FloatToStrF(value, TFloatFormat::ffGeneral, precision, 0, fs);
      WideString num = FixedText(std::fabs(value), digits, format == TFloatFormat::ffNumber, fs);
      return (value < 0 && !IsAllZero(num)) ? u"-" + num : num;
    }
    case TFloatFormat::ffCurrency:
      return CurrencyText(value, digits, fs);
  }
  return {};
}

// Rounds to 15 significant digits, which hides binary noise: 0.1 + 0.2 prints as 0.3. The text
// therefore need not read back as the same double.
WideString FloatToStrW(double value, const TFormatSettings& fs) {
  if (std::isnan(value) || std::isinf(value)) return FloatToStrF(value, TFloatFormat::ffGeneral, 15, 0, fs);
  return GeneralText(value, 15, 15, 0, fs);
}

bool FloatToStrUtf8(double value, std::string& out, const TFormatSettings& fs) {
  // A separator outside ASCII would not fit in one byte. On false, out is left untouched and the
  // caller has to produce the text another way.
  if (std::isnan(value) || std::isinf(value) || fs.DecimalSeparator >= 0x80) return false;
  char16_t text[64];
  const size_t n = GeneralChars(value, 15, 15, 0, fs, text);
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = char(text[i]);
  return true;
}

// Rewrites the text into plain ASCII with "." as the decimal point and lets from_chars, which
// ignores the locale, do the conversion. Thousand separators are not accepted, and out is written
// only on success.
bool TryStrToFloatW(std::u16string_view s, double& out, const TFormatSettings& fs) {
  WideString t = TrimW(s);
  if (t.empty()) return false;
  std::string a;
  size_t i = 0;
  if (t[i] == u'+' || t[i] == u'-') a.push_back(char(t[i++]));
  bool digits = false, sep = false;
  for (; i < t.size(); ++i) {
    char16_t c = t[i];
    if (c >= u'0' && c <= u'9') {
      a.push_back(char(c));
      digits = true;
    } else if (c == fs.DecimalSeparator && !sep) {
      a.push_back('.');
      sep = true;
    } else break;
  }
  // Rejects a lone sign or separator, and also words such as "INF" or "NAN". Both ".5" and "5."
  // pass.
  if (!digits) return false;
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    a.push_back('e');
    ++i;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) a.push_back(char(t[i++]));
    bool ed = false;
    for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
      a.push_back(char(t[i]));
      ed = true;
    }
    if (!ed) return false;
  }
  if (i != t.size()) return false;
  const char* b = a.c_str();
  // from_chars accepts a leading minus but no leading plus.
  if (*b == '+') ++b;
  double v;
  auto res = std::from_chars(b, a.c_str() + a.size(), v);
  // A number too large for a double, such as "1e999", is reported as out of range and fails
  // instead of becoming infinity.
  if (res.ec != std::errc() || res.ptr != a.c_str() + a.size()) return false;
  out = v;
  return true;
}

namespace {

[[noreturn]] void BadFormat(std::u16string_view fmt) {
  throw EConvertError(u"Format '" + WideString(fmt) + u"' invalid or incompatible with argument");
}

[[noreturn]] void NoArgument(std::u16string_view fmt) {
  throw EConvertError(u"No argument for format '" + WideString(fmt) + u"'");
}

}  // namespace

// Expands each specifier in the order index, "-", width, precision, type letter. Arguments are
// taken left to right, and surplus ones are ignored; a missing argument or one of the wrong kind
// raises EConvertError.
WideString Format(std::u16string_view fmt, const std::vector<FormatArg>& args, const TFormatSettings& fs) {
  WideString out;
  size_t argIndex = 0;
  size_t i = 0, n = fmt.size();
  auto nextArg = [&]() -> const FormatArg& {
    if (argIndex >= args.size()) NoArgument(fmt);
    return args[argIndex++];
  };
  // Returns false and leaves v alone when no number stands here, so the caller's preset default
  // survives. A "*" consumes an argument, so in "%*.*f" width and precision are taken before the
  // value.
  auto readNumber = [&](int& v) -> bool {
    if (i < n && fmt[i] == u'*') {
      const FormatArg& a = nextArg();
      if (a.kind != FormatArg::kInt) BadFormat(fmt);
      v = int(a.i);
      ++i;
      return true;
    }
    if (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') {
      v = 0;
      while (i < n && fmt[i] >= u'0' && fmt[i] <= u'9') v = v * 10 + (fmt[i++] - u'0');
      return true;
    }
    return false;
  };
  while (i < n) {
    char16_t c = fmt[i];
    if (c != u'%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= n) BadFormat(fmt);
    if (fmt[i] == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    bool left = false;
    int width = -1, prec = -1, num = -1;
    // index ":"
    if (readNumber(num)) {
      if (i < n && fmt[i] == u':') {
        if (num < 0) BadFormat(fmt);
        // The index moves the running position, so later specifiers continue from it: "%1:s %s"
        // uses arguments 1 and 2.
        argIndex = size_t(num);
        ++i;
        num = -1;
      } else {
        // Without a colon the number was the width. The "-" test is skipped because a minus sign
        // is only accepted in front of the width.
        width = num;
        num = -1;
        goto precision;
      }
    }
    if (i < n && fmt[i] == u'-') {
      left = true;
      ++i;
    }
    readNumber(width);
  precision:
    if (i < n && fmt[i] == u'.') {
      ++i;
      // A point without a number means precision 0, whereas no point leaves -1, which selects each
      // type's default.
      prec = 0;
      readNumber(prec);
    }
    if (i >= n) BadFormat(fmt);
    char16_t type = WideUpperChar(fmt[i++]);
    const FormatArg& a = nextArg();
    WideString text;
    switch (type) {
      case u'D': {
        if (a.kind != FormatArg::kInt) BadFormat(fmt);
        WideString digits = IntToStrW(a.i < 0 ? -(a.i + 1) + 1 : a.i);
        if (a.i == INT64_MIN) digits = u"9223372036854775808";
        while (prec > 0 && int(digits.size()) < prec) digits.insert(digits.begin(), u'0');
        // The sign is added after the zero padding, so the precision counts digits only: -42 with
        // "%.5d" gives "-00042".
        text = (a.i < 0 ? u"-" : u"") + digits;
        break;
      }
      case u'U': {
        if (a.kind != FormatArg::kInt) BadFormat(fmt);
        // A 32-bit argument is cut back to its own width first, or its sign extension would show:
        // -1 gives 4294967295, not 18446744073709551615.
        uint64_t u = a.isInt64 ? uint64_t(a.i) : uint64_t(uint32_t(a.i));
        std::string t = std::to_string(u);
        WideString digits = Ascii(t);
        while (prec > 0 && int(digits.size()) < prec) digits.insert(digits.begin(), u'0');
        text = digits;
        break;
      }
      case u'X': {
        if (a.kind != FormatArg::kInt) BadFormat(fmt);
        uint64_t u = a.isInt64 ? uint64_t(a.i) : uint64_t(uint32_t(a.i));
        text = IntToHexW(u, prec > 0 ? prec : 0);
        break;
      }
      case u'E':
      case u'F':
      case u'G':
      case u'N':
      case u'M': {
        double v;
        if (a.kind == FormatArg::kFloat) v = a.f;
        else if (a.kind == FormatArg::kInt) BadFormat(fmt);
        else BadFormat(fmt);
        // The defaults differ by letter: E and G use 15 significant digits, F and N two decimals,
        // and M takes its decimals from the settings.
        if (type == u'E') text = FloatToStrF(v, TFloatFormat::ffExponent, prec < 0 ? 15 : prec, 3, fs);
        else if (type == u'F') text = FloatToStrF(v, TFloatFormat::ffFixed, 18, prec < 0 ? 2 : prec, fs);
        else if (type == u'G') text = FloatToStrF(v, TFloatFormat::ffGeneral, prec < 0 ? 15 : prec, 0, fs);
        else if (type == u'N') text = FloatToStrF(v, TFloatFormat::ffNumber, 18, prec < 0 ? 2 : prec, fs);
        else text = FloatToStrF(v, TFloatFormat::ffCurrency, 18, prec < 0 ? fs.CurrencyDecimals : prec, fs);
        break;
      }
      case u'P': {
        if (a.kind != FormatArg::kPointer) BadFormat(fmt);
        text = IntToHexW(uint64_t(reinterpret_cast<uintptr_t>(a.p)), int(sizeof(void*) * 2));
        break;
      }
      case u'S': {
        if (a.kind != FormatArg::kString) BadFormat(fmt);
        text = a.s;
        // For strings the precision is a maximum length in UTF-16 units: "%.3s" with "abcdef"
        // gives "abc".
        if (prec >= 0 && size_t(prec) < text.size()) text.resize(size_t(prec));
        break;
      }
      default:
        BadFormat(fmt);
    }
    // Width only pads and never cuts. A negative width from "*" fails the first test and is
    // ignored rather than read as left alignment.
    if (width > 0 && int(text.size()) < width) {
      WideString pad(size_t(width) - text.size(), u' ');
      text = left ? text + pad : pad + text;
    }
    out += text;
  }
  return out;
}
