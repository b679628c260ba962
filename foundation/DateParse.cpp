/*
 * Reads dates, times and numbers from text. A TScanner moves a position over the text: its small
 * steps skip blanks and take a number, a character or a word, and Date and Time are built from
 * them, guided by a TScanRules. A failed Date or Time leaves the position where it stopped, so a
 * caller that tries something else must set it back first. Parse keeps whatever part it could
 * read, while WideStrToTimeDef is stricter about what remains. The by-context functions just
 * choose format and separators from the request's culture before reading.
 */
#include "foundation/DateParse.h"

#include "foundation/Cultures.h"
#include "foundation/Process.h"
#include "foundation/ServerNames.h"
#include "platform/win/Format.h"

namespace {

// What a scan reads with besides the text.
struct TScanRules {
  // The callers fill these fields by position in braces, so their order must stay. The format is a
  // view, and its text has to outlive the scan.
  std::u16string_view dateFormat;
  char16_t dateSeparator = u'/';
  char16_t timeSeparator = u':';
  int centuryWindow = 50;  // 0: two-digit years stay in the current century
};

int CurrentYear() {
  int y, m, d;
  DecodeDate(Date(), y, m, d);
  return y;
}

// Letters outside a to z stay as they are, so such letters in an AM or PM text must match in case.
char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// The scanning primitives over a text; pos is 0-based here.
struct TScanner {
  std::u16string_view s;
  size_t pos;

  void Blanks() {
    while (pos < s.size() && s[pos] == u' ') ++pos;
  }
  // Reading stops once the value reaches 1000, so it cannot exceed 9999 or overflow: 20240315
  // gives 2024 and leaves 0315. Leading zeros count as digits but do not bring the limit nearer.
  bool Number(int& value, int& digits) {
    Blanks();
    value = 0;
    digits = 0;
    while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9' && value < 1000) {
      value = value * 10 + (s[pos] - u'0');
      ++digits;
      ++pos;
    }
    return digits > 0;
  }
  // Blanks stay skipped even when the character is not there.
  bool Char(char16_t c) {
    Blanks();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool Word(std::u16string_view w) {
    Blanks();
    // An empty word must not match, or an empty AM text in the process settings would turn every
    // time into a morning one. The position test keeps the subtraction from wrapping around when
    // the scan starts beyond the end.
    if (w.empty() || pos > s.size() || s.size() - pos < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (AsciiUpper(s[pos + k]) != AsciiUpper(w[k])) return false;
    pos += w.size();
    return true;
  }
  // 0 after an AM marker, 12 after a PM marker, -1 when none is here.
  int Marker() {
    const TFormatSettings& fs = FormatSettings();
    if (Word(fs.TimeAMString) || Word(u"AM")) return 0;
    if (Word(fs.TimePMString) || Word(u"PM")) return 12;
    return -1;
  }

  bool Date(const TScanRules& rules, TDateTime& date) {
    TDateOrder order = DateOrderOf(rules.dateFormat);
    int a, b, c, la, lb, lc;
    if (!Number(a, la) || !Char(rules.dateSeparator) || !Number(b, lb)) return false;
    int year, month, day;
    if (Char(rules.dateSeparator)) {
      if (!Number(c, lc)) return false;
      int yearDigits;
      switch (order) {
        case TDateOrder::DMY:
          day = a;
          month = b;
          year = c;
          yearDigits = lc;
          break;
        case TDateOrder::MDY:
          month = a;
          day = b;
          year = c;
          yearDigits = lc;
          break;
        default:
          year = a;
          month = b;
          day = c;
          yearDigits = la;
          break;
      }
      // The digits typed decide, not the value, so 0024 stays the year 24. With the current year
      // 2025 and a window of 50, base is 1975: 80 becomes 1980, and 30 becomes 1930, which is
      // below base and so moves to 2030. With a window of 0, 30 becomes 2030 directly.
      if (yearDigits <= 2) {
        int base = CurrentYear() - rules.centuryWindow;
        year += base / 100 * 100;
        if (rules.centuryWindow > 0 && year < base) year += 100;
      }
    } else {
      year = CurrentYear();
      if (order == TDateOrder::DMY) {
        day = a;
        month = b;
      } else {
        // Without a year, a year-first format also reads month, then day.
        month = a;
        day = b;
      }
    }
    // Takes the closing separator of a date like 31.12.2024. with its dot; after two numbers a
    // separator has already demanded a third. Skipping the blanks then puts the position at the
    // time or at the end of the text, which WideStrToTimeDef tests.
    Char(rules.dateSeparator);
    Blanks();
    return TryEncodeDate(year, month, day, date);
  }

  bool Time(const TScanRules& rules, TDateTime& time) {
    int base = Marker();
    if (base >= 0) Blanks();
    int hour, minute = 0, second = 0, msec = 0, digits;
    // An hour alone is enough, so "9 PM" is 21:00.
    if (!Number(hour, digits)) return false;
    if (Char(rules.timeSeparator)) {
      if (!Number(minute, digits)) return false;
      if (Char(rules.timeSeparator)) {
        if (!Number(second, digits)) return false;
        // The digits are the milliseconds themselves, not a decimal fraction: 10:20:30.5 means 5
        // milliseconds.
        if (Char(FormatSettings().DecimalSeparator) && !Number(msec, digits)) return false;
      }
    }
    // A marker may stand before or after the time; the second place is tried when the first had
    // none.
    if (base < 0) base = Marker();
    if (base >= 0) {
      if (hour < 1 || hour > 12) return false;
      // 12 counts as 0 before the marker's offset is added: 12 AM gives 0, 12 PM gives 12 and 3 PM
      // gives 15.
      if (hour == 12) hour = 0;
      hour += base;
    }
    Blanks();
    return TryEncodeTime(hour, minute, second, msec, time);
  }
};

TDateTime Parse(std::u16string_view s, const TScanRules& rules, TDateTime defaultValue) {
  try {
    TScanner sc{s, 0};
    TDateTime date = 0, time = 0;
    bool haveDate = sc.Date(rules, date);
    // For "10:30" the date scan has already consumed the 10, so the time has to start over from
    // the beginning.
    if (!haveDate) sc.pos = 0;
    bool haveTime = sc.Time(rules, time);
    if (haveDate) return haveTime ? ComposeDateTime(date, time) : date;
    return haveTime ? time : defaultValue;
  } catch (const std::exception&) {
    return defaultValue;
  }
}

bool ReadFloat(const WideString& s, char16_t decimalSeparator, double& value) {
  if (decimalSeparator == FormatSettings().DecimalSeparator) return TryStrToFloatW(s, value);
  TFormatSettings fs = FormatSettings();  // this call's separator only
  fs.DecimalSeparator = decimalSeparator;
  return TryStrToFloatW(s, value, fs);
}

}  // namespace

TDateOrder DateOrderOf(std::u16string_view dateFormat) {
  for (char16_t c : dateFormat) {
    switch (AsciiUpper(c)) {
      case u'D':
        return TDateOrder::DMY;
      case u'E':
      case u'Y':
        return TDateOrder::YMD;
      case u'M':
        return TDateOrder::MDY;
      default:
        break;
    }
  }
  return TDateOrder::MDY;
}

bool ScanDatePart(std::u16string_view s, std::u16string_view dateFormat, int& position, char16_t separator,
                  TDateTime& date) {
  // A position of 0 or less starts at the first character.
  TScanner sc{s, size_t(position > 0 ? position - 1 : 0)};
  TScanRules rules{dateFormat, separator};
  bool ok = sc.Date(rules, date);
  // The position is written back on failure too, so a caller wanting to retry must keep its own
  // copy.
  position = int(sc.pos) + 1;
  return ok;
}

bool ScanTimePart(std::u16string_view s, int& position, char16_t separator, TDateTime& time) {
  TScanner sc{s, size_t(position > 0 ? position - 1 : 0)};
  TScanRules rules;
  rules.timeSeparator = separator;
  bool ok = sc.Time(rules, time);
  position = int(sc.pos) + 1;
  return ok;
}

TDateTime ParseDateTime(std::u16string_view s, std::u16string_view dateFormat, char16_t dateSeparator,
                        char16_t timeSeparator, TDateTime defaultValue) {
  // The century window stays at its default of 50 here, whatever the process setting says.
  return Parse(s, TScanRules{dateFormat, dateSeparator, timeSeparator}, defaultValue);
}

TDateTime StrToDateTimeByContext(IXMLRequest* request, const WideString& s, TDateTime defaultValue) {
  const TFormatSettings& fs = FormatSettings();
  WideString culture = CultureDoc ? RequestContextValue(request, names::kCulture) : WideString();
  if (culture.empty()) return ParseDateTime(s, fs.ShortDateFormat, u'/', u':', defaultValue);

  WideString format;
  char16_t dateSeparator = u'/', timeSeparator = u':';
  try {
    // a failing lookup leaves the values obtained before it
    format = CultureValue(culture, u"ShortDate");
    if (format.empty()) format = fs.ShortDateFormat;
    WideString ds = CultureValue(culture, u"DateSeparator");
    // The first character is used even when the culture's text is longer, unlike the decimal
    // separator in StrToFloatByContext.
    if (!ds.empty()) dateSeparator = ds[0];
    WideString ts = CultureValue(culture, u"TimeSeparator");
    if (!ts.empty()) timeSeparator = ts[0];
  } catch (const Exception&) {}
  return ParseDateTime(s, format, dateSeparator, timeSeparator, defaultValue);
}

double StrToFloatByContext(IXMLRequest* request, const WideString& s, double defaultValue) {
  char16_t decimalSeparator = FormatSettings().DecimalSeparator;
  WideString culture = CultureDoc ? RequestContextValue(request, names::kCulture) : WideString();
  if (!culture.empty()) {
    WideString ds = CultureValue(culture, u"DecimalSeparator");
    if (ds.size() == 1) decimalSeparator = ds[0];
  }
  double value;
  return ReadFloat(s, decimalSeparator, value) ? value : defaultValue;
}

TDateTime WideStrToTimeDef(const WideString& s, TDateTime defaultValue) {
  if (s.empty()) return defaultValue;
  const TFormatSettings& fs = FormatSettings();
  TScanRules rules{fs.ShortDateFormat, fs.DateSeparator, fs.TimeSeparator, fs.TwoDigitYearCenturyWindow};
  try {
    TScanner sc{s, 0};
    TDateTime date = 0, time = 0;
    // After a date the text must end or go on with a readable time, so "01/02/2024 xyz" gives the
    // default where Parse would keep the date.
    if (sc.Date(rules, date) && (sc.pos >= s.size() || sc.Time(rules, time))) return ComposeDateTime(date, time);
    // a time alone, which must be the whole text
    sc.pos = 0;
    if (sc.Time(rules, time) && sc.pos >= s.size()) return time;
  } catch (const std::exception&) {}
  return defaultValue;
}

double WideStrToFloatDef(const WideString& s, double defaultValue) {
  double value;
  if (s.empty() || !TryStrToFloatW(s, value)) return defaultValue;
  return value;
}
