// PostgreSQL's binary wire formats, decoded to the texts the driver hands
// out: integers and floats in network byte order, numeric in base-10000
// digits, dates as day numbers and times as microsecond counts (or, on old
// servers built without integer date-times, floating seconds) from
// 2000-01-01. Also the names of the built-in type OIDs and the mapping from
// PostgreSQL type names to the type words of the driver interfaces.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win/Locale.h"
#include "platform/win/Text.h"

// ---- type names and type words --------------------------------------------
// The name of a built-in type OID as the catalog spells it; empty for others.
WideString PgTypeName(uint32_t oid);
// The type word of a PostgreSQL type name; Length is the declared length as
// text, possibly empty.
WideString PgTypeToSQL(std::u16string_view typeName, std::u16string_view length);

// ---- calendar and clock parts ----------------------------------------------
struct TPgDate {
  int64_t Year = 0, Month = 0, Day = 0;
};
struct TPgTime {
  int64_t Hour = 0, Minute = 0, Second = 0, Microsecond = 0;
};

constexpr int64_t kPgEpochJulian = 2451545;  // Julian day of 2000-01-01
constexpr int64_t kPgEpochUnix = 946684800;  // 2000-01-01 in Unix seconds
constexpr int64_t kUSecsPerDay = 86400000000LL;

// The calendar date of a Julian day number; a negative one raises
// "Range check error".
TPgDate JulianToDate(int64_t julian);
TPgTime SplitMicroseconds(int64_t t);
TPgTime SplitFloatSeconds(double t);
TPgTime SplitSeconds(int64_t s);
// A timestamp (time since 2000-01-01 00:00:00) as date and time of day. Both
// forms floor, so -1 µs is 1999-12-31 23:59:59.
void DecodeIntTimestamp(int64_t t, TPgDate& date, TPgTime& time);
void DecodeFloatTimestamp(double t, TPgDate& date, TPgTime& time);

// ---- values -------------------------------------------------------------
// Well-known type OIDs.
enum : uint32_t {
  kPgBool = 16,
  kPgBytea = 17,
  kPgChar = 18,
  kPgName = 19,
  kPgInt8 = 20,
  kPgInt2 = 21,
  kPgInt4 = 23,
  kPgText = 25,
  kPgOid = 26,
  kPgJson = 114,
  kPgXml = 142,
  kPgFloat4 = 700,
  kPgFloat8 = 701,
  kPgUnknown = 705,
  kPgMoney = 790,
  kPgBpchar = 1042,
  kPgVarchar = 1043,
  kPgDate = 1082,
  kPgTime = 1083,
  kPgTimestamp = 1114,
  kPgTimestampTz = 1184,
  kPgInterval = 1186,
  kPgTimeTz = 1266,
  kPgNumeric = 1700,
  kPgUuid = 2950,
  kPgJsonb = 3802
};

// How a binary value of a result column reads as text.
struct TPgDecodeOptions {
  bool IntegerDateTimes = true;               // times are microsecond counts, else float seconds
  const TFormatSettings* Settings = nullptr;  // the process's when none
};

// The text of one binary value of type Oid (Data/Length as libpq hands it).
// Texts are UTF-8 (the connection's client encoding); bytea becomes one
// character per byte through the system code page, so it converts back
// unchanged. Dates and times follow the regional short date and long time
// formats; "infinity" and "-infinity" read as such; timestamptz is shown in
// the local time zone. Types without a decoder give their bytes up to the
// first zero byte, as text. A value too short for its type raises.
WideString PgBinaryToText(uint32_t oid, const char* data, int length, const TPgDecodeOptions& options = {});

// Parts of the decoding, for the tests and the driver.
WideString PgNumericToText(std::string_view bytes, char16_t decimalSeparator);
WideString PgIntervalToText(int64_t months, int64_t days, const TPgTime& time, bool negativeTime);

// ---- parameters ---------------------------------------------------------
// A date and time written in the process's regional short date and long
// time formats (time optional; a date with a four-digit first number reads
// as year-month-day). False when the text does not read.
bool TryStrToDateTimeRegional(std::u16string_view text, double& out, const TFormatSettings& fs);
