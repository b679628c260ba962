// Date-time values: a double counting days since 1899-12-30, the fraction
// being the time of day. Negative values follow Delphi's rule: the integer
// part is the day, the fraction's magnitude is the time (-1.25 is
// 1899-12-29 06:00).
//
// FormatDateTime is the format engine. The culture-aware formatting of a
// request builds on it through TDateFormatNames. It stays hand-written, not
// strftime: Delphi's letters ("dddddd", "am/pm", "z", quoted runs) and the
// names and separators of the configured settings have no strftime form.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/win/Locale.h"
#include "platform/win/Text.h"

using TDateTime = double;

constexpr int64_t MSecsPerDay = 86400000;
constexpr int DateDelta = 693594;  // days from 0001-01-01 to 1899-12-31

bool IsLeapYear(int year);
int DaysInAMonth(int year, int month);

bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& out);
// Raise EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int min, int sec, int msec);
// Date plus time, with the rule for days before 1899-12-30.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);

void DecodeDate(TDateTime dt, int& year, int& month, int& day);
void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
// Returns the day of the week, 1 = Sunday .. 7 = Saturday.
int DecodeDateFully(TDateTime dt, int& year, int& month, int& day);
int DayOfWeek(TDateTime dt);  // 1 = Sunday
TDateTime DateOf(TDateTime dt);
TDateTime TimeOf(TDateTime dt);

// The wall clock in local time.
TDateTime Now();
TDateTime Date();
TDateTime Time();
// Unix seconds (UTC) to a local date-time and back.
TDateTime UnixToDateTime(int64_t unixSeconds, bool localTime = true);
// A Windows file time (100 ns units since 1601-01-01), field by field and
// without time-zone conversion, to the millisecond. EConvertError for a
// negative file time.
TDateTime FileTimeToDateTime(int64_t fileTime);

// Names and formats the engine reads; by default those of the process
// settings. A culture-aware caller overrides any of them.
struct TDateFormatNames {
  std::function<WideString(int month)> ShortMonth;  // 1..12
  std::function<WideString(int month)> LongMonth;
  std::function<WideString(int weekday)> ShortDay;  // 1 = Sunday .. 7
  std::function<WideString(int weekday)> LongDay;
  std::function<WideString()> ShortDateFormat;
  std::function<WideString()> LongDateFormat;
  std::function<WideString()> ShortTimeFormat;
  std::function<WideString()> LongTimeFormat;
};

// Delphi's format letters: c d dd ddd dddd ddddd dddddd e ee g gg m mm mmm
// mmmm yy yyyy h hh n nn s ss z zzz t tt am/pm a/p ampm / : and quoted
// text. An m after h is minutes. Nested formats go two levels deep.
WideString FormatDateTime(std::u16string_view format, TDateTime dt, const TFormatSettings& fs = FormatSettings(),
                          const TDateFormatNames* names = nullptr);
WideString DateTimeToStr(TDateTime dt, const TFormatSettings& fs = FormatSettings());
WideString DateToStr(TDateTime dt, const TFormatSettings& fs = FormatSettings());
WideString TimeToStr(TDateTime dt, const TFormatSettings& fs = FormatSettings());
