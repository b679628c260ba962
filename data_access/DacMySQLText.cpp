/*
 * Turns text into values and back for the MySQL driver, with no server and no state kept between
 * calls. ReadNumber is the shared digit reader under the version and date parsing, and it moves
 * the caller's position forward so that the pieces chain. Parsers answer bad input with false or
 * -1 instead of raising, and the date readers set their output only on full success.
 */
#include "data_access/DacMySQLText.h"

#include <mysql.h>

#include "data_access/SQLDefs.h"
#include "platform/win/WideStrings.h"

namespace dacmysql {

namespace {

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads digits at pos; false when there are none or too many.
bool ReadNumber(std::u16string_view s, size_t& pos, int& value) {
  size_t start = pos;
  int64_t v = 0;
  while (pos < s.size() && IsDigit(s[pos])) {
    v = v * 10 + (s[pos] - u'0');
    // The cap keeps v far from overflow however long the run of digits is; on this exit value is
    // left as it was.
    if (v > 1000000) return false;
    ++pos;
  }
  value = int(v);
  return pos > start;
}

}  // namespace

int VersionNumber(std::u16string_view version) {
  size_t pos = 0;
  int major = 0, minor = 0;
  if (!ReadNumber(version, pos, major)) return -1;
  if (pos >= version.size() || version[pos] != u'.') return -1;
  ++pos;
  // A minor number above 99 would spill into the major's place: 4.100 would read as 500, the same
  // as 5.0.
  if (!ReadNumber(version, pos, minor) || minor > 99) return -1;
  return major * 100 + minor;
}

uint32_t ClientFlagBits(const WideString& names) {
  static const struct {
    const char16_t* Name;
    uint32_t Bit;
  } kFlags[] = {
      {u"CLIENT_FOUND_ROWS", CLIENT_FOUND_ROWS},
      {u"CLIENT_NO_SCHEMA", CLIENT_NO_SCHEMA},
      {u"CLIENT_COMPRESS", CLIENT_COMPRESS},
      {u"CLIENT_ODBC", CLIENT_ODBC},
      {u"CLIENT_LOCAL_FILES", CLIENT_LOCAL_FILES},
      {u"CLIENT_IGNORE_SPACE", CLIENT_IGNORE_SPACE},
      {u"CLIENT_INTERACTIVE", CLIENT_INTERACTIVE},
      {u"CLIENT_SSL", CLIENT_SSL},
      {u"CLIENT_MULTI_STATEMENTS", CLIENT_MULTI_STATEMENTS},
      {u"CLIENT_MULTI_RESULTS", CLIENT_MULTI_RESULTS},
  };
  TWideStrings list;
  list.SetCommaText(names);
  uint32_t bits = 0;
  for (int i = 0; i < list.Count(); ++i)
    for (const auto& f : kFlags)
      if (SameTextW(list[i], f.Name)) bits |= f.Bit;
  return bits;
}

WideString FieldTypeWord(unsigned type, uint64_t length, bool layout41) {
  switch (type & 0xFF) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return layout41 ? kTypeMoney : kTypeFloat;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return kTypeInteger;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return kTypeFloat;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_NEWDATE:
      return kTypeDate;
    case MYSQL_TYPE_LONGLONG:
      return kTypeInt64;
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      return VarcharType(int64_t(length));
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return kTypeBlob;
    default:
      return {};
  }
}

// Each pass of the outer loop consumes a whole literal, a comment or one plain byte, so a marker
// is seen only outside them: a = '?' AND b = ? gives the single offset 16. Two dashes open a
// comment only before a blank, a control character or the end, so 5--1 stays arithmetic.
std::vector<size_t> FindMarkers(std::string_view sql) {
  std::vector<size_t> markers;
  size_t i = 0, n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      while (i < n) {
        // Inside backquotes a backslash is an ordinary character. In the other quotes it takes the
        // next byte along; after a trailing one i may pass n, which the i < n tests allow.
        if (sql[i] == '\\' && c != '`') {
          i += 2;
        } else if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {
            i += 2;  // doubled quote stays inside
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '#' ||
               (c == '-' && i + 1 < n && sql[i + 1] == '-' && (i + 2 >= n || unsigned(sql[i + 2]) <= ' '))) {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      // An unclosed comment runs to the end of the statement.
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      if (c == '?') markers.push_back(i);
      ++i;
    }
  }
  return markers;
}

std::string BlobBytes(std::u16string_view value, TBlobCharset& charset) {
  AnsiString bytes = WideToAnsi(value);
  // Converting there and back is the test for loss: a character the ANSI code page cannot hold
  // comes back different, and the value then goes as UTF-8. The reported charset belongs with the
  // bytes.
  if (AnsiToWide(bytes) == value) {
    charset = TBlobCharset::Latin1;
    return bytes;
  }
  charset = TBlobCharset::Utf8mb4;
  return WideToUtf8(value);
}

const char* BlobCharsetName(TBlobCharset charset) { return charset == TBlobCharset::Utf8mb4 ? "utf8mb4" : "latin1"; }

// A point needs digits on both sides and an exponent needs at least one digit: -1.5e3 passes,
// while .5, 1. and 2e do not. Blanks fail too, as the whole text must be used up.
bool IsNumberLiteral(std::u16string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
  size_t start = i;
  while (i < n && IsDigit(s[i])) ++i;
  if (i == start) return false;
  if (i < n && s[i] == u'.') {
    ++i;
    size_t f = i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == f) return false;
  }
  if (i < n && (s[i] == u'E' || s[i] == u'e')) {
    ++i;
    if (i < n && (s[i] == u'+' || s[i] == u'-')) ++i;
    size_t e = i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == e) return false;
  }
  return i == n;
}

WideString QuotedIdentifier(std::u16string_view name) {
  WideString out = u"`";
  for (char16_t c : name) {
    if (c == u'.') {
      out += u"`.`";
    } else {
      out += c;
      if (c == u'`') out += c;
    }
  }
  out += u'`';
  return out;
}

bool TryReadDateTime(std::u16string_view text, const WideString& dateFormat, char16_t dateSeparator,
                     char16_t timeSeparator, TDateTime& out, int centuryWindow) {
  // The order of day, month and year from the format's letters.
  char order[3];
  int orders = 0;
  char last = 0;
  // A run of one letter counts once, so dd.mm.yyyy gives d, m, y; a format that does not yield
  // three letters falls back to that order.
  for (char16_t c : dateFormat) {
    char l = char(c | 0x20);
    if ((l == 'd' || l == 'm' || l == 'y') && l != last && orders < 3) order[orders++] = l;
    if (l == 'd' || l == 'm' || l == 'y') last = l;
  }
  if (orders != 3) {
    order[0] = 'd';
    order[1] = 'm';
    order[2] = 'y';
  }
  size_t pos = 0;
  while (pos < text.size() && text[pos] == u' ') ++pos;
  int parts[3] = {0, 0, 0};
  size_t yearDigits = 0;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= text.size() || text[pos] != dateSeparator) return false;
      ++pos;
    }
    size_t start = pos;
    if (!ReadNumber(text, pos, parts[k])) return false;
    if (order[k] == 'y') yearDigits = pos - start;
  }
  int day = 0, month = 0, year = 0;
  for (int k = 0; k < 3; ++k) (order[k] == 'd' ? day : order[k] == 'm' ? month : year) = parts[k];
  if (yearDigits <= 2) {
    int thisYear = 0, m = 0, d = 0;
    DecodeDate(Date(), thisYear, m, d);
    // The pivot is the earliest year a short form can mean. In 2024 with a window of 50 it is
    // 1974: 80 becomes 1980, while 30 becomes 1930, lies below the pivot and moves on to 2030.
    int pivot = thisYear - centuryWindow;
    year += pivot / 100 * 100;
    if (year < pivot) year += 100;
  }
  TDateTime date = 0;
  if (!TryEncodeDate(year, month, day, date)) return false;
  int hour = 0, minute = 0, second = 0;
  size_t rest = pos;
  while (rest < text.size() && text[rest] == u' ') ++rest;
  if (rest < text.size()) {
    // The time must be set off by a blank. Blanks alone after the date are accepted, and the time
    // stays 00:00:00.
    if (rest == pos) return false;
    pos = rest;
    if (!ReadNumber(text, pos, hour)) return false;
    if (pos >= text.size() || text[pos] != timeSeparator) return false;
    ++pos;
    if (!ReadNumber(text, pos, minute)) return false;
    if (pos < text.size() && text[pos] == timeSeparator) {
      ++pos;
      if (!ReadNumber(text, pos, second)) return false;
    }
    while (pos < text.size() && text[pos] == u' ') ++pos;
    if (pos != text.size()) return false;
  }
  TDateTime time = 0;
  if (!TryEncodeTime(hour, minute, second, 0, time)) return false;
  out = ComposeDateTime(date, time);
  return true;
}

bool TryReadRegionalDateTime(std::u16string_view text, TDateTime& out) {
  const TFormatSettings& fs = FormatSettings();
  return TryReadDateTime(text, fs.ShortDateFormat, fs.DateSeparator, fs.TimeSeparator, out,
                         fs.TwoDigitYearCenturyWindow);
}

}  // namespace dacmysql
