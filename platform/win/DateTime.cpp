/*
 * Converts between a floating-point day count and calendar fields, and formats it by a pattern.
 * The whole part counts days and the fraction is the time of day; for negative days the fraction
 * is subtracted, not added. Decoding goes through ToStamp, which rounds to whole milliseconds, and
 * encoding through the TryEncode functions, whose false the throwing forms turn into
 * EConvertError. FormatDateTime hands the pattern to Engine, which decodes date and time on first
 * need and expands the standard formats by calling Append again.
 */
#include "platform/win/DateTime.h"

#include <sys/time.h>
#include <time.h>

#include <cmath>

#include "platform/win/Exceptions.h"

namespace {

// Row 1 is for leap years. Entry m - 1 holds the days before month m and entry m those up to its
// end, so their difference is the month's length.
constexpr int kDaysBefore[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

// Whole milliseconds of a date-time: day number since 0001-01-01 (day 1)
// and milliseconds of the day, rounded as a whole.
void ToStamp(TDateTime dt, int64_t& date, int64_t& time) {
  int64_t ms = std::llround(dt * double(MSecsPerDay));
  int64_t days = ms / MSecsPerDay;  // truncates toward zero, as the day part does
  // The remainder of a negative value is negative, but the time is not: -1.25 gives day -1 and
  // 21600000 ms, which is 06:00.
  time = std::llabs(ms % MSecsPerDay);
  date = DateDelta + days;
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInAMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  int leap = IsLeapYear(year) ? 1 : 0;
  return kDaysBefore[leap][month] - kDaysBefore[leap][month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInAMonth(year, month)) return false;
  int leap = IsLeapYear(year) ? 1 : 0;
  int64_t y = year - 1;
  // Counts 0001-01-01 as day 1 and adds the leap days of the earlier years. For 2000-03-01: 1 + 60
  // + 729635 + 499 - 19 + 4 = 730180.
  int64_t days = day + kDaysBefore[leap][month - 1] + y * 365 + y / 4 - y / 100 + y / 400;
  out = double(days - DateDelta);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out) {
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
  // Summed in whole milliseconds and divided once, so 06:00 gives exactly 0.25.
  out = double(int64_t(hour) * 3600000 + int64_t(min) * 60000 + int64_t(sec) * 1000 + msec) / double(MSecsPerDay);
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError(u"Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError(u"Invalid argument to time encode");
  return r;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
  date = std::trunc(date);
  time = std::fabs(time - std::trunc(time));
  // The time moves a negative day away from zero, the way ToStamp reads it back: day -1 at 06:00
  // is -1.25.
  return date < 0 ? date - time : date + time;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) { DecodeDateFully(dt, year, month, day); }

int DecodeDateFully(TDateTime dt, int& year, int& month, int& day) {
  int64_t date, time;
  ToStamp(dt, date, time);
  int64_t t = date;
  // Days before 0001-01-01 get 0 in each field and as weekday, which Engine tests before it looks
  // up a name.
  if (t <= 0) {
    year = month = day = 0;
    return 0;
  }
  // Day 1 yields 2, a Monday, so 1 is Sunday and 7 is Saturday.
  int dow = int(t % 7) + 1;
  // From here t counts from zero, and the divisions take off 400, 100, 4 and single years. Day
  // 730180 becomes 730179 and leads to 1601, 1901, 1997 and then 2000 with d = 60, which is March
  // 1.
  --t;
  int64_t y = 1;
  while (t >= 146097) {
    t -= 146097;
    y += 400;
  }
  int64_t i = t / 36524, d = t % 36524;
  // The fourth century of a cycle has one day more than 36524. Its last day, t = 146096, divides
  // to 4 and would start a fifth century, so it is put back into the fourth. The test after the
  // single years does the same for December 31 of a leap year.
  if (i == 4) {
    i = 3;
    d += 36524;
  }
  y += i * 100;
  i = d / 1461;
  d = d % 1461;
  y += i * 4;
  i = d / 365;
  d = d % 365;
  if (i == 4) {
    i = 3;
    d += 365;
  }
  y += i;
  int leap = IsLeapYear(int(y)) ? 1 : 0;
  int m = 1;
  while (d >= kDaysBefore[leap][m]) ++m;
  year = int(y);
  month = m;
  day = int(d - kDaysBefore[leap][m - 1] + 1);
  return dow;
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  int64_t date, time;
  ToStamp(dt, date, time);
  hour = int(time / 3600000);
  min = int(time / 60000 % 60);
  sec = int(time / 1000 % 60);
  msec = int(time % 1000);
}

int DayOfWeek(TDateTime dt) {
  int y, m, d;
  return DecodeDateFully(dt, y, m, d);
}

TDateTime DateOf(TDateTime dt) { return std::trunc(dt); }
TDateTime TimeOf(TDateTime dt) { return std::fabs(dt - std::trunc(dt)); }

TDateTime UnixToDateTime(int64_t unixSeconds, bool localTime) {
  time_t t = time_t(unixSeconds);
  struct tm tm;
  if (localTime) localtime_r(&t, &tm);
  else gmtime_r(&t, &tm);
  return ComposeDateTime(EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, 0));
}

TDateTime Now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // The local time of the second is kept per thread: the C library's local
  // time takes one process-wide lock, and a busy server asks many times a
  // second (a change of the local offset falls on a whole second).
  thread_local time_t keptSecond = -1;
  thread_local struct tm kept;
  time_t t = tv.tv_sec;
  if (t != keptSecond) {
    localtime_r(&t, &kept);
    keptSecond = t;
  }
  const struct tm& tm = kept;
  // The milliseconds come from tv and not from the kept time, so they stay current within one
  // second.
  return ComposeDateTime(EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                         EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000)));
}

TDateTime Date() { return std::trunc(Now()); }
TDateTime Time() { return TimeOf(Now()); }

namespace {

// State of one FormatDateTime call. Nested Append calls share it, so a 12-hour marker found in an
// expanded format still holds after it.
struct Engine {
  const TFormatSettings& fs;
  const TDateFormatNames* names;
  TDateTime dt;
  WideString out;
  int level = 0;
  bool use12 = false;
  char16_t lastToken = u' ';  // the last letter, across nested formats
  bool haveDate = false, haveTime = false;
  int year = 0, month = 0, day = 0, dow = 0;
  int hour = 0, minute = 0, second = 0, msec = 0;

  void GetDate() {
    if (!haveDate) {
      dow = DecodeDateFully(dt, year, month, day);
      haveDate = true;
    }
  }
  void GetTime() {
    if (!haveTime) {
      DecodeTime(dt, hour, minute, second, msec);
      haveTime = true;
    }
  }
  void Number(int v, int digits) {
    // The width is a minimum: 5 with two digits gives "05", while 12 with one stays "12".
    WideString s = IntToStrW(v < 0 ? -v : v);
    while (int(s.size()) < digits) s.insert(s.begin(), u'0');
    if (v < 0) s.insert(s.begin(), u'-');
    out += s;
  }
  // A hook in names wins over the settings; names itself and each hook may be unset. Months count
  // from 1, the array from 0.
  WideString ShortMonth(int m) { return names && names->ShortMonth ? names->ShortMonth(m) : fs.ShortMonthNames[m - 1]; }
  WideString LongMonth(int m) { return names && names->LongMonth ? names->LongMonth(m) : fs.LongMonthNames[m - 1]; }
  WideString ShortDay(int d) { return names && names->ShortDay ? names->ShortDay(d) : fs.ShortDayNames[d - 1]; }
  WideString LongDay(int d) { return names && names->LongDay ? names->LongDay(d) : fs.LongDayNames[d - 1]; }
  WideString ShortDateFormat() {
    return names && names->ShortDateFormat ? names->ShortDateFormat() : fs.ShortDateFormat;
  }
  WideString LongDateFormat() { return names && names->LongDateFormat ? names->LongDateFormat() : fs.LongDateFormat; }
  WideString ShortTimeFormat() {
    return names && names->ShortTimeFormat ? names->ShortTimeFormat() : fs.ShortTimeFormat;
  }
  WideString LongTimeFormat() { return names && names->LongTimeFormat ? names->LongTimeFormat() : fs.LongTimeFormat; }

  static bool StartsNoCase(std::u16string_view s, size_t at, std::u16string_view what) {
    if (at + what.size() > s.size()) return false;
    return SameTextW(s.substr(at, what.size()), what);
  }

  void Append(std::u16string_view f) {
    // The caller's format runs at level 1 and a standard format it names at level 2. Anything
    // deeper is dropped, so a short date format that itself contains "ddddd" cannot recurse
    // without end.
    if (f.empty() || level >= 2) return;
    ++level;
    size_t i = 0, n = f.size();
    while (i < n) {
      char16_t starter = f[i++];
      char16_t token = starter;
      if (token >= u'a' && token <= u'z') token = char16_t(token - 32);
      if (token >= u'A' && token <= u'Z') {
        // M right after an hour means minutes: in "hh:mm" the last letter is still H, as the colon
        // is none. In "hh:nn mm" it is N, so mm stays the month.
        if (token == u'M' && lastToken == u'H') token = u'N';
        lastToken = token;
      }
      auto count = [&]() {
        int c = 1;
        // Compares with the letter as written, so "yyYY" is read as two tokens.
        while (i < n && f[i] == starter) {
          ++c;
          ++i;
        }
        return c;
      };
      switch (token) {
        case u'Y': {
          int c = count();
          GetDate();
          if (c <= 2) Number(year % 100, 2);
          else Number(year, 4);
          break;
        }
        case u'G':
        case u'E':
          count();
          break;
        case u'M': {
          int c = count();
          GetDate();
          // Month 0 stands for a day before 0001-01-01 and would index in front of the name
          // arrays.
          if (month < 1) break;
          if (c <= 2) Number(month, c);
          else if (c == 3) out += ShortMonth(month);
          else out += LongMonth(month);
          break;
        }
        case u'D': {
          int c = count();
          GetDate();
          if (c <= 2) Number(day, c);
          else if (c == 3) {
            if (dow) out += ShortDay(dow);
          } else if (c == 4) {
            if (dow) out += LongDay(dow);
          } else if (c == 5) Append(ShortDateFormat());
          else Append(LongDateFormat());
          break;
        }
        case u'H': {
          int c = count();
          GetTime();
          // an AM/PM marker later in the format (outside quotes) means a 12-hour clock
          bool quotes = false;
          // Looks ahead because the hour is written before the marker is reached. The search ends
          // at the first unquoted A, marker or not, or at the next H, which searches for itself.
          for (size_t p = i; p < n; ++p) {
            char16_t ch = f[p];
            if ((ch == u'A' || ch == u'a') && !quotes) {
              if (StartsNoCase(f, p, u"AM/PM") || StartsNoCase(f, p, u"A/P") || StartsNoCase(f, p, u"AMPM"))
                use12 = true;
              break;
            }
            if (ch == u'H' || ch == u'h') break;
            if (ch == u'\'' || ch == u'"') quotes = !quotes;
          }
          int h = hour;
          // Midnight becomes 12 and 15 becomes 3, while noon stays 12.
          if (use12) {
            if (h == 0) h = 12;
            else if (h > 12) h -= 12;
          }
          Number(h, c > 2 ? 2 : c);
          break;
        }
        case u'N': {
          int c = count();
          GetTime();
          Number(minute, c > 2 ? 2 : c);
          break;
        }
        case u'S': {
          int c = count();
          GetTime();
          Number(second, c > 2 ? 2 : c);
          break;
        }
        case u'T': {
          int c = count();
          Append(c == 1 ? ShortTimeFormat() : LongTimeFormat());
          break;
        }
        case u'Z': {
          int c = count();
          GetTime();
          Number(msec, c > 3 ? 3 : c);
          break;
        }
        case u'A': {
          GetTime();
          // i has already passed the A, so the match starts one back, and each branch skips one
          // character less than its marker's length.
          size_t p = i - 1;
          if (StartsNoCase(f, p, u"AM/PM")) {
            // Copies the format's own letters, so "am/pm" gives "pm" and "AM/PM" gives "PM"; AMPM
            // takes its texts from the settings instead.
            out += f.substr(hour >= 12 ? p + 3 : p, 2);
            i += 4;
            use12 = true;
          } else if (StartsNoCase(f, p, u"A/P")) {
            out += f.substr(hour >= 12 ? p + 2 : p, 1);
            i += 2;
            use12 = true;
          } else if (StartsNoCase(f, p, u"AMPM")) {
            out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
            i += 3;
            use12 = true;
          } else if (StartsNoCase(f, p, u"AAAA")) {
            // AAAA is tried before AAA, which would match it too and leave an A over.
            GetDate();
            if (dow) out += LongDay(dow);
            i += 3;
          } else if (StartsNoCase(f, p, u"AAA")) {
            GetDate();
            if (dow) out += ShortDay(dow);
            i += 2;
          } else {
            out.push_back(starter);
          }
          break;
        }
        case u'C': {
          count();
          Append(ShortDateFormat());
          GetTime();
          // Midnight shows the date alone; milliseconds do not count, so half a second past it
          // does too.
          if (hour != 0 || minute != 0 || second != 0) {
            out.push_back(u' ');
            Append(LongTimeFormat());
          }
          break;
        }
        case u'/':
          if (fs.DateSeparator) out.push_back(fs.DateSeparator);
          break;
        case u':':
          if (fs.TimeSeparator) out.push_back(fs.TimeSeparator);
          break;
        case u'\'':
        case u'"': {
          // Quoted text does not touch lastToken, so "hh 'x' mm" still ends in minutes. An
          // unclosed quote runs to the end of the format.
          size_t start = i;
          while (i < n && f[i] != starter) ++i;
          out += f.substr(start, i - start);
          if (i < n) ++i;
          break;
        }
        default:
          out.push_back(starter);
      }
    }
    --level;
  }
};

}  // namespace

WideString FormatDateTime(std::u16string_view format, TDateTime dt, const TFormatSettings& fs,
                          const TDateFormatNames* names) {
  Engine e{fs, names, dt, {}};
  if (format.empty()) e.Append(u"C");
  else e.Append(format);
  return e.out;
}

WideString DateTimeToStr(TDateTime dt, const TFormatSettings& fs) { return FormatDateTime(u"c", dt, fs); }
WideString DateToStr(TDateTime dt, const TFormatSettings& fs) { return FormatDateTime(u"ddddd", dt, fs); }
WideString TimeToStr(TDateTime dt, const TFormatSettings& fs) { return FormatDateTime(u"tt", dt, fs); }

TDateTime FileTimeToDateTime(int64_t fileTime) {
  if (fileTime < 0) throw EConvertError(u"Invalid file time");
  // File times count 100-nanosecond units; what is left below a millisecond is cut off.
  constexpr int64_t kPerMs = 10000, kPerDay = kPerMs * MSecsPerDay;
  constexpr int kDay1601 = -109205;  // 1601-01-01
  int64_t days = fileTime / kPerDay;
  int64_t ms = fileTime % kPerDay / kPerMs;
  TDateTime date = kDay1601 + double(days);
  if (date > 2958465) throw EConvertError(u"Invalid file time");  // after 9999-12-31
  // The day may be negative, so ComposeDateTime must join the parts: noon on 1601-01-01 is
  // -109205.5, where plain addition would give -109204.5, noon of the next day.
  return ComposeDateTime(date, double(ms) / double(MSecsPerDay));
}
