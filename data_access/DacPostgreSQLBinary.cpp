/*
 * Turns values in PostgreSQL's binary wire format into display text, and scans date and time text
 * in a regional format back into a date-time number. PgBinaryToText picks the decoder by type OID:
 * dates and timestamps become Julian days and clock parts first and are then formatted with the
 * caller's settings, while numerics and intervals are written out piece by piece. The options say
 * whether times are microsecond integers or floating-point seconds; both fill the same eight
 * bytes, so a wrong flag misreads them. The decoders check lengths before they read and throw
 * EConvertError on bad data, whereas the text scanner reports failure by returning false.
 */
#include "data_access/DacPostgreSQLBinary.h"

#include <time.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

// ---- type names and type words ---------------------------------------------

WideString PgTypeName(uint32_t oid) {
  struct Entry {
    uint32_t oid;
    const char16_t* name;
  };
  static constexpr Entry kNames[] = {{16, u"boolean"},
                                     {17, u"bytea"},
                                     {18, u"character"},
                                     {19, u"name"},
                                     {20, u"bigint"},
                                     {21, u"smallint"},
                                     {22, u"int2vector"},
                                     {23, u"integer"},
                                     {24, u"regproc"},
                                     {25, u"text"},
                                     {26, u"oid"},
                                     {27, u"tid"},
                                     {28, u"xid"},
                                     {29, u"cid"},
                                     {30, u"oidvector"},
                                     {600, u"point"},
                                     {601, u"lseg"},
                                     {602, u"path"},
                                     {603, u"box"},
                                     {604, u"polygon"},
                                     {628, u"line"},
                                     {650, u"cidr"},
                                     {700, u"real"},
                                     {701, u"double precision"},
                                     {702, u"abstime"},
                                     {703, u"reltime"},
                                     {704, u"tinterval"},
                                     {705, u"unknown"},
                                     {718, u"circle"},
                                     {790, u"money"},
                                     {829, u"macaddr"},
                                     {869, u"inet"},
                                     {1007, u"int4array"},
                                     {1033, u"aclitem"},
                                     {1042, u"bpchar"},
                                     {1043, u"character varying"},
                                     {1082, u"date"},
                                     {1083, u"time without time zone"},
                                     {1114, u"timestamp without time zone"},
                                     {1184, u"timestamp with time zone"},
                                     {1186, u"interval"},
                                     {1266, u"time with time zone"},
                                     {1560, u"bit"},
                                     {1562, u"bit varying"},
                                     {1700, u"numeric"},
                                     {1790, u"refcursor"},
                                     {2202, u"regprocedure"},
                                     {2203, u"regoper"},
                                     {2204, u"regoperator"},
                                     {2205, u"regclass"},
                                     {2206, u"regtype"},
                                     {2249, u"record"},
                                     {2275, u"cstring"},
                                     {2276, u"any"},
                                     {2277, u"anyarray"},
                                     {2278, u"void"},
                                     {2279, u"trigger"},
                                     {2280, u"language_handler"},
                                     {2281, u"internal"},
                                     {2282, u"opaque"},
                                     {2283, u"anyelement"}};
  for (const Entry& e : kNames)
    if (e.oid == oid) return e.name;
  // An OID missing from the table gives an empty name, not an error.
  return {};
}

// Names are compared exactly, case included, and one that matches no group falls through to
// VARCHAR. The length is pasted in as given and counts only for the character and bit types:
// "character varying" with "20" gives VARCHAR(20).
WideString PgTypeToSQL(std::u16string_view typeName, std::u16string_view length) {
  auto in = [&](std::initializer_list<std::u16string_view> names) {
    for (auto n : names)
      if (n == typeName) return true;
    return false;
  };
  if (in({u"character varying", u"character", u"bit", u"bit varying"}))
    return length.empty() ? WideString(u"VARCHAR") : u"VARCHAR(" + WideString(length) + u")";
  if (in({u"integer", u"smallint", u"boolean", u"serial"})) return u"INTEGER";
  if (in({u"bigint", u"bigserial"})) return u"INT64";
  if (typeName == u"text") return u"MEMO";
  if (typeName == u"money") return u"MONEY";
  if (in({u"numeric", u"double precision", u"real"})) return u"FLOAT";
  if (in({u"date", u"interval", u"time without time zone", u"time with time zone", u"timestamp without time zone",
          u"timestamp with time zone"}))
    return u"DATE";
  if (in({u"box", u"bytea", u"cidr", u"circle", u"inet", u"line", u"lseg", u"macaddr", u"path", u"point", u"polygon"}))
    return u"BLOB";
  return u"VARCHAR";
}

// ---- calendar and clock parts ----------------------------------------------

TPgDate JulianToDate(int64_t julian) {
  // The integer divisions below truncate toward zero, so a negative day number would give wrong
  // parts instead of an early date.
  if (julian < 0) throw EConvertError(WideString(u"Range check error"));
  int64_t j = julian + 32044;
  // 146097 is the number of days in 400 Gregorian years and 1461 in four Julian ones. The
  // correction puts back the century leap days that the Gregorian calendar skips, so that plain
  // four-year cycles can be used afterwards. Day 2451545 becomes 2483589, then 2483700, which is
  // exactly 1700 cycles, and ends as 2000-01-01.
  int64_t q = j / 146097;
  int64_t e = (j - q * 146097) * 4 + 3;
  j += 60 + q * 3 + e / 146097;
  q = j / 1461;
  j -= q * 1461;
  int64_t y = j * 4 / 1461;
  // Turns the day of the year into days since 1 March, so that the leap day falls at the end of
  // the counted year. The first year of each cycle is the leap one, hence 366 for y == 0. 1
  // January gives 306 either way.
  j = (y != 0) ? (j + 305) % 365 : (j + 306) % 366;
  j += 123;
  y += q * 4;
  TPgDate d;
  d.Year = y - 4800;
  // Month and day come from integer approximations of the uneven month lengths. For 1 January j is
  // 306 + 123 = 429, so q is 14, the day is 429 - 428 = 1 and the month is (14 + 10) % 12 + 1 = 1.
  q = j * 2141 / 65536;
  d.Day = j - 7834 * q / 256;
  d.Month = (q + 10) % 12 + 1;
  return d;
}

// Expects a count that is not negative, since the remainders would otherwise be negative too.
// 3723000005 gives 1 hour, 2 minutes, 3 seconds and 5 microseconds. Hours are not limited to 23.
TPgTime SplitMicroseconds(int64_t t) {
  TPgTime r;
  r.Hour = t / 3600000000LL;
  r.Minute = (t % 3600000000LL) / 60000000LL;
  r.Second = (t % 60000000LL) / 1000000LL;
  r.Microsecond = t % 1000000LL;
  return r;
}

TPgTime SplitSeconds(int64_t s) {
  TPgTime r;
  r.Hour = s / 3600;
  r.Minute = (s % 3600) / 60;
  r.Second = s % 60;
  return r;
}

namespace {

// Truncates toward zero into the 64-bit range (NaN gives 0).
int64_t TruncToInt64(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined behaviour in C++, so these
  // cases are settled before the cast. The bound is 2 to the power 63, which a double holds
  // exactly.
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(std::trunc(v));
}

}  // namespace

TPgTime SplitFloatSeconds(double t) { return SplitSeconds(TruncToInt64(t)); }

void DecodeIntTimestamp(int64_t t, TPgDate& date, TPgTime& time) {
  int64_t days = t / kUSecsPerDay;
  int64_t rest = t - days * kUSecsPerDay;
  // Division truncates toward zero, so a moment before the epoch leaves a negative rest. Borrowing
  // one day mends it: t = -1 gives day -1 and the last microsecond of 1999-12-31.
  if (rest < 0) {
    rest += kUSecsPerDay;
    days -= 1;
  }
  date = JulianToDate(days + kPgEpochJulian);
  time = SplitMicroseconds(rest);
}

void DecodeFloatTimestamp(double t, TPgDate& date, TPgTime& time) {
  // Floored, as the microsecond form is: the dropped fraction never moves a
  // moment before 2000-01-01 onto the next second.
  int64_t s = TruncToInt64(std::floor(t));
  // For t = -0.5 the floor is -1, so the borrow below gives 1999-12-31 23:59:59; truncation would
  // have given 2000-01-01 00:00:00.
  int64_t days = s / 86400;
  int64_t rest = s - days * 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  date = JulianToDate(days + kPgEpochJulian);
  time = SplitSeconds(rest);
}

// ---- values -----------------------------------------------------------------

namespace {

// Reads a big-endian integer of up to eight bytes. The cast to uint8_t matters where char is
// signed: a byte such as 0xFF would otherwise be sign-extended and overwrite the higher bits. The
// caller must have checked that the bytes are there.
uint64_t ReadBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}
int16_t ReadInt16(const char* p) { return int16_t(uint16_t(ReadBE(p, 2))); }
int32_t ReadInt32(const char* p) { return int32_t(uint32_t(ReadBE(p, 4))); }
int64_t ReadInt64(const char* p) { return int64_t(ReadBE(p, 8)); }
double ReadFloat8(const char* p) {
  uint64_t bits = ReadBE(p, 8);
  double d;
  // Copying the bits reinterprets them as a double without breaking the aliasing rules.
  std::memcpy(&d, &bits, 8);
  return d;
}
float ReadFloat4(const char* p) {
  uint32_t bits = uint32_t(ReadBE(p, 4));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Sets only a lower bound: a longer value passes and its extra bytes are ignored. Call it before
// reading any fixed-size field.
void Need(int length, int bytes, uint32_t oid) {
  if (length < bytes) throw EConvertError(Format("Binary value of type %d too short (%d bytes)", {oid, length}));
}

// The platform's date encoding refuses years outside 1..9999 and impossible days.
TDateTime EncodePgDate(const TPgDate& d) {
  // The range is tested on the 64-bit year, before the narrowing to int could wrap a huge year
  // into an acceptable one.
  bool inRange = d.Year >= 1 && d.Year <= 9999;
  return EncodeDate(inRange ? int(d.Year) : 0, int(d.Month), int(d.Day));
}
TDateTime EncodePgTime(const TPgTime& t) {
  // The hour is likewise tested before it is narrowed; one outside 0..23 is passed on as 24.
  // Microseconds are not passed on at all.
  bool inRange = t.Hour >= 0 && t.Hour < 24;
  return EncodeTime(inRange ? int(t.Hour) : 24, int(t.Minute), int(t.Second), 0);
}

WideString DateText(const TPgDate& d, const TFormatSettings& fs) {
  return FormatDateTime(fs.ShortDateFormat, EncodePgDate(d), fs);
}
WideString TimeText(const TPgTime& t, const TFormatSettings& fs) {
  return FormatDateTime(fs.LongTimeFormat, EncodePgTime(t), fs);
}
WideString TimestampText(const TPgDate& d, const TPgTime& t, const TFormatSettings& fs) {
  WideString s = DateText(d, fs);
  // Midnight shows the date alone. The fraction is not looked at, so half a second past midnight
  // also reads as a bare date.
  if (t.Hour != 0 || t.Minute != 0 || t.Second != 0) s += u" " + TimeText(t, fs);
  return s;
}

// Seconds east of UTC of the local time zone at a moment given in Unix seconds.
int64_t LocalOffsetAt(int64_t unixSeconds) {
  // The offset is looked up for the given moment because daylight saving time changes it within a
  // year. If the lookup fails, the moment is shown in UTC.
  time_t t = time_t(unixSeconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// Rounds toward minus infinity where plain division rounds toward zero: FloorDiv(-1, 1000000) is
// -1, not 0. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

WideString TimestampValue(const char* data, int length, uint32_t oid, const TPgDecodeOptions& o,
                          const TFormatSettings& fs) {
  Need(length, 8, oid);
  bool local = oid == kPgTimestampTz;
  TPgDate date;
  TPgTime time;
  if (o.IntegerDateTimes) {
    int64_t t = ReadInt64(data);
    // The two extreme values stand for the infinities and must be caught before the shift to local
    // time, which would change or overflow them.
    if (t == std::numeric_limits<int64_t>::max()) return u"infinity";
    if (t == std::numeric_limits<int64_t>::min()) return u"-infinity";
    // Shifts the UTC count by the local offset, so the decoder below yields local clock parts.
    // With an offset of 3600 seconds, t = 0 becomes 3600000000 and shows 01:00:00. The offset is
    // looked up in Unix seconds, hence the added epoch difference.
    if (local && __builtin_add_overflow(t, LocalOffsetAt(FloorDiv(t, 1000000) + kPgEpochUnix) * 1000000, &t))
      throw EConvertError(WideString(u"Timestamp out of range"));
    DecodeIntTimestamp(t, date, time);
  } else {
    double t = ReadFloat8(data);
    if (std::isinf(t)) return t > 0 ? u"infinity" : u"-infinity";
    if (local) {
      int64_t unixSeconds;
      // TruncToInt64 caps huge values at the 64-bit limit, so adding the epoch can overflow and
      // has to be checked.
      if (__builtin_add_overflow(TruncToInt64(std::floor(t)), kPgEpochUnix, &unixSeconds))
        throw EConvertError(WideString(u"Timestamp out of range"));
      t += double(LocalOffsetAt(unixSeconds));
    }
    DecodeFloatTimestamp(t, date, time);
  }
  return TimestampText(date, time, fs);
}

WideString IntervalValue(const char* data, int length, const TPgDecodeOptions& o) {
  Need(length, 16, kPgInterval);
  // The value holds eight bytes of time, then four of days and four of months. The three are kept
  // apart because a month has no fixed number of days; 90000 seconds therefore stay 25 hours and
  // do not turn into a day.
  int32_t days = ReadInt32(data + 8);
  int32_t months = ReadInt32(data + 12);
  // Both forms cut toward zero: -1500000 microseconds become -1 second, and less than a second
  // either way becomes 0 without a sign.
  int64_t seconds = o.IntegerDateTimes ? ReadInt64(data) / 1000000 : TruncToInt64(ReadFloat8(data));
  // The sign is kept apart from the parts. The magnitude is computed unsigned because the lowest
  // 64-bit value has no positive counterpart.
  bool negative = seconds < 0;
  // The magnitude split into hours, minutes and seconds (the fraction is dropped).
  uint64_t magnitude = negative ? uint64_t(0) - uint64_t(seconds) : uint64_t(seconds);
  TPgTime t;
  t.Hour = int64_t(magnitude / 3600);
  t.Minute = int64_t(magnitude % 3600 / 60);
  t.Second = int64_t(magnitude % 60);
  return PgIntervalToText(months, days, t, negative);
}

WideString HexByte(uint8_t b) {
  static const char16_t kHex[] = u"0123456789abcdef";
  return {kHex[b >> 4], kHex[b & 15]};
}

}  // namespace

// The value is a header of four 16-bit fields followed by base-10000 digits, where weight is the
// power of 10000 of the first digit. For 12345.678 the digits are 1, 2345 and 6780, with weight 1
// and dscale 3: "1" and "2345" form the whole part, and "6780" is cut to "678".
WideString PgNumericToText(std::string_view bytes, char16_t decimalSeparator) {
  Need(int(bytes.size()), 8, kPgNumeric);
  const char* p = bytes.data();
  int ndigits = ReadInt16(p);
  int weight = ReadInt16(p + 2);
  uint16_t sign = uint16_t(ReadBE(p + 4, 2));
  int dscale = uint16_t(ReadBE(p + 6, 2));
  // These sign words mark special values that have no digits to print, so they return before the
  // digit count is looked at.
  if (sign == 0xC000) return u"NaN";
  if (sign == 0xD000) return u"Infinity";
  if (sign == 0xF000) return u"-Infinity";
  if (ndigits < 0 || int(bytes.size()) < 8 + 2 * ndigits)
    throw EConvertError(WideString(u"Malformed binary numeric value"));
  // A digit outside the stored ones reads as zero, since zero digits at either end need not be
  // sent. 10000 can come as the single digit 1 with weight 1, and prints as "1" and "0000".
  auto digit = [&](int i) -> int { return (i >= 0 && i < ndigits) ? ReadInt16(p + 8 + 2 * i) : 0; };
  // Each base-10000 digit stands for four decimal places, so leading zeros must be kept; only the
  // very first digit of the whole part goes without them.
  auto four = [](int d, WideString& out) {
    char16_t buf[4];
    for (int k = 3; k >= 0; --k, d /= 10) buf[k] = char16_t(u'0' + d % 10);
    out.append(buf, 4);
  };
  WideString s;
  if (sign == 0x4000) s += u'-';
  if (weight < 0) {
    s += u'0';
  } else {
    s += IntToStrW(digit(0));
    for (int i = 1; i <= weight; ++i) four(digit(i), s);
  }
  if (dscale > 0) {
    WideString frac;
    // With a weight below -1 this starts at a negative index, which supplies the zeros after the
    // separator. 0.00001234 has weight -2, so index -1 gives "0000" and index 0 gives "1234".
    for (int i = weight + 1; int(frac.size()) < dscale; ++i) four(digit(i), frac);
    s += decimalSeparator;
    // The last group may run past the scale; the surplus is cut off, not rounded.
    s += frac.substr(0, size_t(dscale));
  }
  return s;
}

WideString PgIntervalToText(int64_t months, int64_t days, const TPgTime& time, bool negativeTime) {
  // PostgreSQL's own output style: "1 year 2 mons -3 days +04:05:06".
  WideString s;
  bool isZero = true, isBefore = false;
  // Skips zero parts. After a negative part, a positive one gets an explicit plus, so the minus is
  // not taken to cover it as well. Every value except 1 takes the plural, so -1 gives "-1 years".
  auto part = [&](int64_t value, const char16_t* unit) {
    if (value == 0) return;
    if (!isZero) s += u' ';
    if (isBefore && value > 0) s += u'+';
    s += IntToStrW(value) + u" " + unit;
    if (value != 1) s += u's';
    isBefore = value < 0;
    isZero = false;
  };
  // Division and remainder share the sign of months: 14 gives 1 year 2 mons, and -14 gives -1 and
  // -2.
  part(months / 12, u"year");
  part(months % 12, u"mon");
  part(days, u"day");
  bool hasTime = time.Hour != 0 || time.Minute != 0 || time.Second != 0;
  // An interval with no parts at all still prints "00:00:00"; otherwise a zero time is left out.
  if (isZero || hasTime) {
    if (!isZero) s += u' ';
    if (negativeTime && hasTime) s += u'-';
    else if (isBefore) s += u'+';
    auto two = [](int64_t v) { return v < 10 ? u"0" + IntToStrW(v) : IntToStrW(v); };
    s += two(time.Hour) + u":" + two(time.Minute) + u":" + two(time.Second);
  }
  return s;
}

WideString PgBinaryToText(uint32_t oid, const char* data, int length, const TPgDecodeOptions& o) {
  const TFormatSettings& fs = o.Settings ? *o.Settings : FormatSettings();
  // A null pointer or a negative length gives empty text, which the caller cannot tell from an
  // empty string.
  if (!data || length < 0) return {};
  std::string_view bytes(data, size_t(length));
  switch (oid) {
    case kPgBool:
      Need(length, 1, oid);
      return data[0] ? u"True" : u"False";
    case kPgInt2:
      Need(length, 2, oid);
      return IntToStrW(ReadInt16(data));
    case kPgInt4:
      Need(length, 4, oid);
      return IntToStrW(ReadInt32(data));
    case kPgOid:
      Need(length, 4, oid);
      // Object identifiers are unsigned; read as int32_t, those from 2147483648 up would print as
      // negative.
      return IntToStrW(int64_t(uint32_t(ReadBE(data, 4))));
    case kPgInt8:
    case kPgMoney:  // the amount in the smallest currency unit
      Need(length, 8, oid);
      return IntToStrW(ReadInt64(data));
    case kPgFloat4:
      Need(length, 4, oid);
      // A real holds about 7 significant digits; more would show float noise.
      return FloatToStrF(ReadFloat4(data), TFloatFormat::ffGeneral, 7, 0, fs);
    case kPgFloat8:
      Need(length, 8, oid);
      return FloatToStrW(ReadFloat8(data), fs);
    case kPgNumeric:
      return PgNumericToText(bytes, fs.DecimalSeparator);
    case kPgBytea:
      return AnsiToWide(bytes);
    case kPgText:
    case kPgVarchar:
    case kPgBpchar:
    case kPgName:
    case kPgChar:
    case kPgJson:
    case kPgXml:
    case kPgUnknown:
      return Utf8ToWide(bytes);
    case kPgJsonb:  // a version byte, then the text
      return length > 0 ? Utf8ToWide(bytes.substr(1)) : WideString();
    case kPgUuid: {
      Need(length, 16, oid);
      WideString s;
      for (int i = 0; i < 16; ++i) {
        // Puts the dashes after bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += u'-';
        s += HexByte(uint8_t(data[i]));
      }
      return s;
    }
    case kPgDate: {
      Need(length, 4, oid);
      int32_t d = ReadInt32(data);
      // As with timestamps, the extreme values are the infinities and are not day counts. The sum
      // below is widened to 64 bits so that large counts cannot overflow.
      if (d == std::numeric_limits<int32_t>::max()) return u"infinity";
      if (d == std::numeric_limits<int32_t>::min()) return u"-infinity";
      return DateText(JulianToDate(int64_t(d) + kPgEpochJulian), fs);
    }
    case kPgTime:
    case kPgTimeTz: {  // the zone part of a time with time zone is not shown
      // With a zone the value has four more bytes after the eight of the time; they must be
      // present although they are not read.
      Need(length, oid == kPgTimeTz ? 12 : 8, oid);
      TPgTime t = o.IntegerDateTimes ? SplitMicroseconds(ReadInt64(data)) : SplitFloatSeconds(ReadFloat8(data));
      return TimeText(t, fs);
    }
    case kPgTimestamp:
    case kPgTimestampTz:
      return TimestampValue(data, length, oid, o, fs);
    case kPgInterval:
      return IntervalValue(data, length, o);
    default:
      // Other types are taken as text up to the first zero byte. The search is bounded by length,
      // so it does not depend on a terminator.
      return Utf8ToWide(std::string_view(data, strnlen(data, size_t(length))));
  }
}

// ---- parameters -------------------------------------------------------------

namespace {

// A cursor over text it does not own, so the text must outlive it. Char and Number leave the
// position alone when they find nothing, which lets callers try alternatives in turn.
struct TScanner {
  std::u16string_view s;
  size_t pos = 0;
  void Blanks() {
    while (pos < s.size() && s[pos] == u' ') ++pos;
  }
  bool Char(char16_t c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  // Up to 9 digits; Digits receives how many were read.
  bool Number(int& value, int& digits) {
    value = 0;
    digits = 0;
    // Nine digits always fit an int. A tenth stays unread and makes the next step of the scan
    // fail.
    while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9' && digits < 9) {
      value = value * 10 + (s[pos++] - u'0');
      ++digits;
    }
    return digits > 0;
  }
  bool AtEnd() const { return pos == s.size(); }
};

// The order of day, month and year in a short date format, as "DMY", "MDY" or "YMD".
std::string DateOrder(std::u16string_view format) {
  std::string order;
  for (char16_t c : format) {
    char letter = (c == u'd' || c == u'D') ? 'D' : (c == u'm' || c == u'M') ? 'M' : (c == u'y' || c == u'Y') ? 'Y' : 0;
    // Only the first occurrence of a letter counts, so "dd.mm.yyyy" gives "DMY". A format that
    // lacks one of the three falls back to "DMY".
    if (letter && order.find(letter) == std::string::npos) order += letter;
  }
  return order.size() == 3 ? order : "DMY";
}

bool ScanDate(TScanner& sc, const TFormatSettings& fs, TDateTime& out) {
  int n[3], digits[3], count = 0;
  size_t start = sc.pos;
  char16_t separator = 0;
  while (count < 3) {
    if (!sc.Number(n[count], digits[count])) break;
    ++count;
    if (count == 3) break;
    char16_t c = sc.pos < sc.s.size() ? sc.s[sc.pos] : 0;
    // The first separator may be the regional one or a dash, and the second must be the same. In
    // "12:30" the colon stops the loop after one number, so the position is restored and the text
    // can be tried as a time.
    if (!separator && (c == fs.DateSeparator || c == u'-')) separator = c;
    if (!c || c != separator) break;
    ++sc.pos;
  }
  if (count < 2) {
    sc.pos = start;
    return false;
  }
  std::string order = DateOrder(fs.ShortDateFormat);
  // Three or more leading digits can only be a year, so "2024-03-05" is read year first whatever
  // the regional order.
  if (count == 3 && digits[0] > 2) order = "YMD";
  int year = 0, month = 0, day = 0, yearDigits = 0;
  // Two numbers are a day and a month of the current year, ordered as in the regional format.
  // Setting yearDigits to 4 keeps the century rule below from touching that year.
  if (count == 2) {
    int y, m, d;
    DecodeDate(Date(), y, m, d);
    year = y;
    yearDigits = 4;
    bool monthFirst = order.find('M') < order.find('D');
    month = monthFirst ? n[0] : n[1];
    day = monthFirst ? n[1] : n[0];
  } else {
    for (int i = 0; i < 3; ++i) {
      if (order[i] == 'Y') year = n[i], yearDigits = digits[i];
      else if (order[i] == 'M') month = n[i];
      else day = n[i];
    }
  }
  if (yearDigits <= 2) {
    int y, m, d;
    DecodeDate(Date(), y, m, d);
    // Places a short year in the hundred years that start at base. In 2024 with a window of 50,
    // base is 1974: 80 becomes 1980, while 30 first becomes 1930 and then, being below base, 2030.
    // With a window of 0 the current century is used.
    int base = y - fs.TwoDigitYearCenturyWindow;
    year += base / 100 * 100;
    if (fs.TwoDigitYearCenturyWindow > 0 && year < base) year += 100;
  }
  return TryEncodeDate(year, month, day, out);
}

// Hours and minutes are required, seconds and a fraction optional. A colon and a point are
// accepted besides the regional separators.
bool ScanTime(TScanner& sc, const TFormatSettings& fs, TDateTime& out) {
  int h = 0, m = 0, s = 0, ms = 0, digits = 0;
  if (!sc.Number(h, digits)) return false;
  if (!sc.Char(fs.TimeSeparator) && !sc.Char(u':')) return false;
  if (!sc.Number(m, digits)) return false;
  if (sc.Char(fs.TimeSeparator) || sc.Char(u':')) {
    if (!sc.Number(s, digits)) return false;
    if (sc.Char(fs.DecimalSeparator) || sc.Char(u'.')) {
      // The number of digits read gives the fraction its scale in milliseconds: ".5" becomes 500,
      // and ".123456" is cut to 123.
      if (!sc.Number(ms, digits)) return false;
      while (digits > 3) ms /= 10, --digits;
      while (digits < 3) ms *= 10, ++digits;
    }
  }
  return TryEncodeTime(h, m, s, ms, out);
}

}  // namespace

// Accepts a date, a time, or a date followed by a time, with blanks around them. On failure out
// keeps its old value.
bool TryStrToDateTimeRegional(std::u16string_view text, double& out, const TFormatSettings& fs) {
  WideString trimmed = TrimW(text);
  TScanner sc{trimmed};
  TDateTime date = 0, time = 0;
  if (ScanDate(sc, fs, date)) {
    sc.Blanks();
    if (sc.AtEnd()) return out = date, true;
    if (sc.Char(u'T')) sc.Blanks();
    if (!ScanTime(sc, fs, time)) return false;
  } else {
    // ScanDate can also fail after it has moved on, when the numbers form no real date, so the
    // scan goes back to the start.
    sc.pos = 0;
    if (!ScanTime(sc, fs, time)) return false;
  }
  sc.Blanks();
  // Anything left over, such as a zone suffix, makes the whole text invalid.
  if (!sc.AtEnd()) return false;
  out = ComposeDateTime(date, time);
  return true;
}
