// The PostgreSQL driver's decoding of binary result values, its type names
// and type words, its connection string and its reading of date parameters,
// all on plain buffers (no server needed).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "data_access/DacPostgreSQL.h"
#include "data_access/DacPostgreSQLBinary.h"
#include "data_access/DacPostgreSQLConnInfo.h"
#include "data_access/DacPostgreSQLLib.h"
#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/WideStrings.h"
#include "tests/common/Exceptions.h"

namespace {

// Builds result values byte by byte as a PostgreSQL server sends them in binary form and checks
// the text the driver makes of them; type words, connection strings, date input and library
// loading follow. The small helpers here produce big-endian fields that are joined into whole
// values, and Decode hands them to the driver with a flag for the date and time format. Dates and
// times are tested in both formats, as integer microseconds and as floating-point seconds, against
// the same expected text. BE fills its string from the last byte backwards, taking the lowest
// eight bits each time, so BE(258, 2) gives the bytes 1 and 2.
std::string BE(uint64_t v, int bytes) {
  std::string s(size_t(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) s[size_t(i)] = char(v & 0xFF);
  return s;
}
// The bit pattern is copied unchanged, since a cast to an integer would convert the value and lose
// its fraction.
std::string F8(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return BE(bits, 8);
}
std::string F4(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return BE(bits, 4);
}
std::string I64(int64_t v) { return BE(uint64_t(v), 8); }
std::string I32(int32_t v) { return BE(uint32_t(v), 4); }
// Negative values go through the unsigned type of the same width, so I16(-5) becomes the bytes FF
// FB.
std::string I16(int16_t v) { return BE(uint16_t(v), 2); }

// numeric: digit count, weight, sign, display scale, base-10000 digits.
std::string Numeric(int16_t weight, uint16_t sign, uint16_t dscale, std::initializer_list<int16_t> digits) {
  // The weight is the power of 10000 of the first digit group. Weight 1 with {1, 2345, 6780} means
  // 1 * 10000 + 2345 + 6780 / 10000, which is 12345.678 at scale 3.
  std::string s = I16(int16_t(digits.size())) + I16(weight) + BE(sign, 2) + BE(dscale, 2);
  for (int16_t d : digits) s += I16(d);
  return s;
}

// With integerDateTimes false, the decoder reads the time fields as floating-point seconds, so the
// bytes must come from F8 instead of I64.
WideString Decode(uint32_t oid, const std::string& bytes, bool integerDateTimes = true) {
  TPgDecodeOptions o;
  o.IntegerDateTimes = integerDateTimes;
  return PgBinaryToText(oid, bytes.data(), int(bytes.size()), o);
}

// Microseconds in a day, the unit of the integer time format.
constexpr int64_t kDay = 86400000000LL;
// As timestamps, the two ends of the 64-bit range stand for infinity and -infinity; as int8, the
// lowest value is an ordinary number.
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

}  // namespace

// Fractions are shown with a decimal comma. The float4 case 0.1f must give "0,1", without the
// extra digits that appear when a float is widened to double and printed in full.
TEST(PostgreSQLBinary, NumbersDecodeToTheirValues) {
  struct Case {
    uint32_t oid;
    std::string bytes;
    const char16_t* text;
  } cases[] = {
      {kPgInt2, I16(-5), u"-5"},
      {kPgInt2, I16(32767), u"32767"},
      {kPgInt4, I32(-2147483647 - 1), u"-2147483648"},
      {kPgInt8, I64(1LL << 40), u"1099511627776"},
      {kPgInt8, I64(kMin64), u"-9223372036854775808"},
      {kPgOid, BE(4294967295u, 4), u"4294967295"},
      {kPgBool, std::string(1, '\1'), u"True"},
      {kPgBool, std::string(1, '\0'), u"False"},
      // money travels as 8 bytes: the amount in cents, beyond 32 bits too
      {kPgMoney, I64(123456), u"123456"},
      {kPgMoney, I64(-(1LL << 33)), u"-8589934592"},
      {kPgFloat8, F8(0.5), u"0,5"},
      {kPgFloat8, F8(-1e300), u"-1E300"},
      {kPgFloat4, F4(0.1f), u"0,1"},
      {kPgFloat4, F4(1.25f), u"1,25"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.oid, c.bytes), c.text) << c.oid;
}

// The display scale sets the number of decimals, so zero at scale 2 reads "0,00". The case with
// twenty decimals has more digits than a double can hold, so the text has to be built from the
// digit groups themselves.
TEST(PostgreSQLBinary, NumericKeepsEveryDigitAndTheScale) {
  struct Case {
    std::string bytes;
    const char16_t* text;
  } cases[] = {
      {Numeric(1, 0, 3, {1, 2345, 6780}), u"12345,678"},
      {Numeric(-1, 0x4000, 2, {500}), u"-0,05"},
      {Numeric(0, 0, 0, {}), u"0"},
      {Numeric(0, 0, 2, {}), u"0,00"},
      {Numeric(1, 0, 0, {1}), u"10000"},  // trailing zero groups are implied
      {Numeric(2, 0, 1, {9, 9999}), u"999990000,0"},
      {Numeric(-2, 0, 6, {1200}), u"0,000012"},
      {Numeric(0, 0, 20, {1, 2, 3, 4, 5, 6}), u"1,00020003000400050006"},
      {Numeric(0, 0xC000, 0, {}), u"NaN"},
      {Numeric(0, 0xD000, 0, {}), u"Infinity"},
      {Numeric(0, 0xF000, 0, {}), u"-Infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(kPgNumeric, c.bytes), c.text);
  // The header takes 8 bytes and announces two groups, but the cut at 10 bytes leaves room for
  // one. The decoder has to notice this and not read past the buffer.
  EXPECT_THROW(Decode(kPgNumeric, Numeric(0, 0, 0, {1, 2}).substr(0, 10)), EConvertError);
}

TEST(PostgreSQLBinary, TextsAndBytes) {
  // The length is given explicitly because the constructor would otherwise stop at the zero byte.
  std::string bytes("a\0\x80\xff", 4);
  WideString blob = Decode(kPgBytea, bytes);
  ASSERT_EQ(blob.size(), 4u);  // the zero byte and the rest are kept
  EXPECT_EQ(WideToAnsi(blob), bytes);

  EXPECT_EQ(Decode(kPgText, "caf\xc3\xa9 \xe2\x82\xac"), u"caf\u00e9 \u20ac");
  EXPECT_EQ(Decode(kPgVarchar, ""), u"");
  EXPECT_EQ(Decode(kPgBpchar, "ab  "), u"ab  ");
  EXPECT_EQ(Decode(kPgName, "pg_class"), u"pg_class");
  // The leading byte 1 is the format version of jsonb and is not part of the text.
  EXPECT_EQ(Decode(kPgJsonb, std::string("\1{\"a\": 1}")), u"{\"a\": 1}");
  EXPECT_EQ(Decode(kPgUuid, std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef", 16)),
            u"12345678-9abc-def0-0123-456789abcdef");
  // Types without a decoder: the bytes up to the first zero byte.
  EXPECT_EQ(Decode(99999, std::string("ab\0cd", 5)), u"ab");
  // No data and length 0 give an empty text, while a value with some bytes but too few for its
  // type is refused, as the next test shows.
  EXPECT_EQ(PgBinaryToText(kPgInt4, nullptr, 0), u"");
}

// Every type gets a single byte, which is too short for all of them but bool; bool needs just one
// byte and therefore gets none.
TEST(PostgreSQLBinary, ValuesTooShortForTheirTypeAreRefused) {
  for (uint32_t oid : {kPgBool, kPgInt2, kPgInt4, kPgInt8, kPgFloat8, kPgDate, kPgTime, kPgTimeTz, kPgTimestamp,
                       kPgInterval, kPgUuid, kPgMoney})
    EXPECT_THROW(Decode(oid, std::string(1, '\0').substr(0, oid == kPgBool ? 0 : 1)), EConvertError) << oid;
}

// The value counts days from 1 January 2000. Day 59 is 29 February, since January takes the days 0
// to 30 and February starts at 31. The lowest and highest 32-bit values mean -infinity and
// infinity and are no dates.
TEST(PostgreSQLBinary, Dates) {
  struct Case {
    int32_t days;
    const char16_t* text;
  } cases[] = {
      {0, u"01/01/2000"},
      {-1, u"31/12/1999"},
      {59, u"29/02/2000"},
      {-36524, u"01/01/1900"},
      {-730119, u"01/01/0001"},
      {2921939, u"31/12/9999"},
      {std::numeric_limits<int32_t>::max(), u"infinity"},
      {std::numeric_limits<int32_t>::min(), u"-infinity"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(kPgDate, I32(c.days)), c.text) << c.days;
  // Years the platform's dates cannot hold fail with its encoding error.
  EXPECT_THROW(Decode(kPgDate, I32(-730120)), EConvertError);
  // One day past each end of the range 01/01/0001 to 31/12/9999 has to fail, so an error of a
  // single day in the limits would show.
  EXPECT_THROW(Decode(kPgDate, I32(2921940)), EConvertError);
}

TEST(PostgreSQLBinary, JulianDayNumbers) {
  TPgDate d = JulianToDate(kPgEpochJulian);
  // Packing year, month and day into one number checks all three at once: 2000 * 10000 + 1 * 100 +
  // 1 is 20000101.
  EXPECT_EQ(d.Year * 10000 + d.Month * 100 + d.Day, 20000101);
  d = JulianToDate(0);  // 24 November 4714 BC, proleptic Gregorian
  // Years are counted with a year 0, which is 1 BC, so 4714 BC is -4713.
  EXPECT_EQ(d.Year, -4713);
  EXPECT_EQ(d.Month, 11);
  EXPECT_EQ(d.Day, 24);
  try {
    JulianToDate(-1);
    // FAIL returns from the test without throwing, so the handler below does not mistake it for
    // the expected exception.
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Range check error");
  }
}

// The same time is given in both formats: 37230.75 seconds are 10 hours, 20 minutes and 30
// seconds, and the rest is cut off, not rounded. 23:59:59 would otherwise turn into 24:00:00.
TEST(PostgreSQLBinary, TimesInBothForms) {
  struct Case {
    int64_t micro;
    double seconds;
    const char16_t* text;
  } cases[] = {
      {0, 0.0, u"00:00:00"},
      {86399999999LL, 86399.999, u"23:59:59"},  // the fraction is dropped
      {(10 * 3600 + 20 * 60 + 30) * 1000000LL + 750000, 37230.75, u"10:20:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(kPgTime, I64(c.micro)), c.text);
    EXPECT_EQ(Decode(kPgTime, F8(c.seconds), false), c.text);
    // time with time zone: the zone (seconds west of UTC) is not shown
    EXPECT_EQ(Decode(kPgTimeTz, I64(c.micro) + I32(-3600)), c.text);
    EXPECT_EQ(Decode(kPgTimeTz, F8(c.seconds) + I32(-3600), false), c.text);
  }
  // Exactly one full day is already out of range; the last valid value is one microsecond less.
  EXPECT_THROW(Decode(kPgTime, I64(24 * 3600000000LL)), EConvertError);  // 24:00:00
}

// A time before 2000 must be split by rounding the day down: -1 microsecond is day -1 plus almost
// 24 hours, so 31/12/1999 23:59:59. At midnight the text shows the date alone.
TEST(PostgreSQLBinary, TimestampsInBothForms) {
  struct Case {
    int64_t micro;
    const char16_t* text;
  } cases[] = {
      {0, u"01/01/2000"},
      {kDay, u"02/01/2000"},
      {-1, u"31/12/1999 23:59:59"},
      {-kDay, u"31/12/1999"},
      {-kDay - 1, u"30/12/1999 23:59:59"},
      {-366 * kDay + 3600000000LL, u"31/12/1998 01:00:00"},
      {(1886 * 86400LL + 37230) * 1000000LL + 750000, u"01/03/2005 10:20:30"},
      {kMax64, u"infinity"},
      {kMin64, u"-infinity"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(kPgTimestamp, I64(c.micro)), c.text) << c.micro;
    // In the floating-point format the infinite timestamps are real infinities, so the two integer
    // markers are mapped to HUGE_VAL instead of being divided by a million.
    double seconds = c.micro == kMax64 ? HUGE_VAL : c.micro == kMin64 ? -HUGE_VAL : double(c.micro) / 1e6;
    EXPECT_EQ(Decode(kPgTimestamp, F8(seconds), false), c.text) << seconds;
  }
}

TEST(PostgreSQLBinary, TimestampWithTimeZoneShowsLocalTime) {
  const char* saved = std::getenv("TZ");
  // The text is copied because the setenv below may invalidate the pointer from getenv. The
  // pointer itself then only tells whether TZ was set.
  std::string old = saved ? saved : "";
  // The POSIX form counts the offset westward, so -1 is one hour ahead of UTC, with summer time
  // from the last Sunday of March to the last Sunday of October. Stating the rules here makes the
  // result independent of the machine's own zone.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(Decode(kPgTimestampTz, I64(0)), u"01/01/2000 01:00:00");
  EXPECT_EQ(Decode(kPgTimestampTz, F8(0), false), u"01/01/2000 01:00:00");
  // 23:00 UTC on 31 December is midnight local time, so the shift comes before the choice to leave
  // out the time.
  EXPECT_EQ(Decode(kPgTimestampTz, I64(-3600000000LL)), u"01/01/2000");
  // 2005-07-01 12:00 UTC is summer time
  int64_t july = (2008 * 86400LL + 12 * 3600) * 1000000LL;
  EXPECT_EQ(Decode(kPgTimestampTz, I64(july)), u"01/07/2005 14:00:00");
  EXPECT_EQ(Decode(kPgTimestamp, I64(july)), u"01/07/2005 12:00:00");
  EXPECT_EQ(Decode(kPgTimestampTz, I64(kMax64)), u"infinity");
  // Beyond what a server holds, the shift to local time would overflow.
  EXPECT_EQ(testsupport::MessageOf<EConvertError>([] { Decode(kPgTimestampTz, I64(kMax64 - 1)); }),
            u"Timestamp out of range");
  // 9.3e18 seconds exceed the 64-bit range, which ends near 9.22e18, even before they are turned
  // into microseconds.
  EXPECT_EQ(testsupport::MessageOf<EConvertError>([] { Decode(kPgTimestampTz, F8(9.3e18), false); }),
            u"Timestamp out of range");
  // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
  // "". tzset makes the C library take over the restored zone for later tests.
  if (saved) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(PostgreSQLBinary, IntervalsInPostgreSQLStyle) {
  // An interval is laid out as 8 bytes of time, 4 bytes of days and 4 bytes of months, and the
  // parts must be joined in this order.
  auto interval = [](int64_t micro, int32_t days, int32_t months) { return I64(micro) + I32(days) + I32(months); };
  auto floatInterval = [](double seconds, int32_t days, int32_t months) {
    return F8(seconds) + I32(days) + I32(months);
  };
  // Months, days and time keep their own signs and are not carried into each other: 100 hours stay
  // 100:00:00, and -1 days is followed by a plus sign before a positive time. Only months split
  // into years, so 14 gives 1 year 2 mons and -13 gives -1 years -1 mons.
  struct Case {
    int64_t micro;
    int32_t days, months;
    const char16_t* text;
  } cases[] = {
      {0, 0, 0, u"00:00:00"},
      {(4 * 3600 + 5 * 60 + 6) * 1000000LL, 3, 14, u"1 year 2 mons 3 days 04:05:06"},
      {0, 1, 1, u"1 mon 1 day"},
      {86399000000LL, -1, 0, u"-1 days +23:59:59"},
      {-1000000, 0, 0, u"-00:00:01"},
      {-1, 0, 0, u"00:00:00"},  // -1 µs: the fraction is dropped
      {0, 0, -13, u"-1 years -1 mons"},
      {100 * 3600000000LL, 0, 0, u"100:00:00"},
      {1500000, 2, 0, u"2 days 00:00:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(kPgInterval, interval(c.micro, c.days, c.months)), c.text);
    EXPECT_EQ(Decode(kPgInterval, floatInterval(double(c.micro) / 1e6, c.days, c.months), false), c.text);
  }
}

TEST(PostgreSQLBinary, TypeNamesAndTypeWords) {
  EXPECT_EQ(PgTypeName(1043), u"character varying");
  EXPECT_EQ(PgTypeName(2283), u"anyelement");
  // An id without an entry gives an empty name and raises no error.
  EXPECT_EQ(PgTypeName(2950), u"");
  struct Case {
    const char16_t* name;
    const char16_t* length;
    const char16_t* word;
  } cases[] = {
      {u"character varying", u"40", u"VARCHAR(40)"},
      {u"character varying", u"", u"VARCHAR"},
      {u"bit", u"3", u"VARCHAR(3)"},
      {u"boolean", u"", u"INTEGER"},
      {u"smallint", u"", u"INTEGER"},
      {u"bigserial", u"", u"INT64"},
      {u"text", u"", u"MEMO"},
      {u"money", u"", u"MONEY"},
      {u"numeric", u"", u"FLOAT"},
      {u"interval", u"", u"DATE"},
      {u"timestamp with time zone", u"", u"DATE"},
      {u"bytea", u"", u"BLOB"},
      {u"point", u"", u"BLOB"},
      {u"uuid", u"", u"VARCHAR"},
      {u"Text", u"", u"VARCHAR"},
      {u"", u"", u"VARCHAR"},
  };
  // The match is exact in letter case: "text" is MEMO, but "Text" counts as unknown and falls back
  // to VARCHAR. A length is added in brackets only when one is given.
  for (const Case& c : cases) EXPECT_EQ(PgTypeToSQL(c.name, c.length), c.word) << U8(c.name);
}

// The output order is fixed and does not follow the input: dbname comes first in the settings, yet
// port is written before it. Extra, tty and the empty host are left out.
TEST(PostgreSQLConnInfo, KeysInLibpqOrderQuotedAndAsWritten) {
  TWideStrings params;
  params.SetCommaText(u"dbname=shop,user=web,port=5432,Extra=1,tty=/dev/tty,host=");
  EXPECT_EQ(BuildPgConnInfo(params), u"port='5432' dbname='shop' user='web' ");

  // Key names keep their spelling, so Host stays Host, while quotes and backslashes in a value
  // each get a backslash in front. Without it the quote in "it's" would end the value early.
  params.SetCommaText(u"Host=db,\"password=it's a \\secret\",CheckDuplicatedParams=0");
  EXPECT_EQ(BuildPgConnInfo(params), u"Host='db' password='it\\'s a \\\\secret' ");

  params.SetCommaText(u"dbname=test");
  EXPECT_EQ(BuildPgConnInfo(params), u"dbname='test' ");
  params.Clear();
  EXPECT_EQ(BuildPgConnInfo(params), u"");
}

// Blanks around the text are ignored, and the year-first form with dashes is read although the
// settings say dd/mm/yyyy. Two-digit years fall into different centuries: 99 is 1999 and 24 is
// 2024.
TEST(PostgreSQLParams, RegionalDateTimesRead) {
  TFormatSettings fs;  // dd/mm/yyyy hh:nn:ss
  struct Case {
    const char16_t* text;
    int y, m, d, h, n, s;
  } cases[] = {
      {u"25/12/2024 10:20:30", 2024, 12, 25, 10, 20, 30},
      {u" 25/12/2024 ", 2024, 12, 25, 0, 0, 0},
      {u"1/2/2024 7:05", 2024, 2, 1, 7, 5, 0},
      {u"2024-12-25 10:20:30", 2024, 12, 25, 10, 20, 30},
      {u"25/12/99", 1999, 12, 25, 0, 0, 0},
      {u"25/12/24", 2024, 12, 25, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double v = 0;
    ASSERT_TRUE(TryStrToDateTimeRegional(c.text, v, fs)) << U8(c.text);
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", v),
              Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", {c.y, c.m, c.d, c.h, c.n, c.s}))
        << U8(c.text);
  }
  double v = 0;
  EXPECT_TRUE(TryStrToDateTimeRegional(u"10:20", v, fs));
  // A time alone lands on day 0 of TDateTime, which is 30 December 1899.
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", v), u"1899-12-30 10:20:00");
  for (const char16_t* bad : {u"", u"abc", u"31/02/2024", u"25/12/2024 x", u"25/12/2024 25:00"})
    EXPECT_FALSE(TryStrToDateTimeRegional(bad, v, fs)) << U8(bad);
  // With the month first, 12/25/2024 becomes valid; read by the earlier day-first order it would
  // ask for month 25.
  fs.ShortDateFormat = u"mm/dd/yyyy";
  ASSERT_TRUE(TryStrToDateTimeRegional(u"12/25/2024", v, fs));
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd", v), u"2024-12-25");
}

// The check runs in a child process, so the changed library name does not reach the other tests.
TEST(PostgreSQLLibrary, AMissingLibraryFailsWithTheLoaderMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing loaded yet
  EXPECT_EXIT(
      {
        SetPgLibraryName(u"libpq-missing.so.9");
        try {
          MakeCom<TDacPostgreSQLDatabase>();
        } catch (const Exception& e) {
          // The death test compares its pattern with what the child writes to stderr, so the
          // message has to go there. Exit code 3 marks the caught exception; ending with 0 would
          // mean that creation succeeded, and the test fails.
          fprintf(stderr, "%s\n", U8(e.Message()).c_str());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "^Error loading library libpq-missing.so.9 .*libpq-missing");
}

// Eight threads create their first database in a fresh process, so they compete for the initial
// loading of the library.
TEST(PostgreSQLLibrary, ConcurrentFirstCreationsLoadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::atomic<int> created{0};
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&] {
            auto db = MakeCom<TDacPostgreSQLDatabase>();
            // A thread counts only if its object is unconnected and the connect routine is already
            // filled in, which catches a thread that gets ahead of the loading. The counter is
            // atomic because all threads raise it.
            if (!db->GetConnected() && PgLib().PQconnectdb) ++created;
          });
        for (auto& t : threads) t.join();
        std::exit(created == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Only the exact text "off" selects floating-point times. A null pointer, meaning no reported
// value, and the upper-case "OFF" both leave the integer format on.
TEST(PostgreSQLLibrary, IntegerDateTimesUnlessReportedOff) {
  EXPECT_TRUE(PgIntegerDateTimes(nullptr));
  EXPECT_TRUE(PgIntegerDateTimes("on"));
  EXPECT_TRUE(PgIntegerDateTimes("OFF"));
  EXPECT_FALSE(PgIntegerDateTimes("off"));
}
