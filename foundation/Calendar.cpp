/*
 * Computes calendar dates and writes them as XML for a month view and for previous/next
 * navigation. The month view is a run of whole weeks from Monday to Sunday: the tail of the
 * previous month, the month itself, then the head of the next. Its bounds come from the first and
 * last day of the month moved outward to the week's edge, and each day passes through one cell
 * writer that also adds the ISO week number. The cell for the current day is found afterwards by
 * querying the finished cells, so that step has to come last.
 */
#include "foundation/Calendar.h"

#include <cmath>

#include "foundation/Cultures.h"
#include "platform/win/Exceptions.h"

namespace {

// The process's formats: no names cursor, no culture.
WideString Text(const WideString& format, TDateTime value) {
  return FormatDateTimeCulture(format, nullptr, u"", value);
}

TDateTime LastOfYear(int year) { return EncodeDate(year, 12, 31); }

}  // namespace

int MonthDayCount(int month, int year) { return DaysInAMonth(year, month); }

TDateTime FirstDayOfMonth(TDateTime date) {
  int y, m, d;
  DecodeDate(date, y, m, d);
  return EncodeDate(y, m, 1);
}

TDateTime LastDayOfMonth(TDateTime date) {
  int y, m, d;
  DecodeDate(date, y, m, d);
  return EncodeDate(y, m, MonthDayCount(m, y));
}

// With DayOfWeek counting from Sunday = 1, Sunday gives (1 + 5) % 7 + 1 = 7 and Monday (2 + 5) % 7
// + 1 = 1.
int DayOfWeekMonday(TDateTime date) { return (DayOfWeek(date) + 5) % 7 + 1; }

int IsoWeekday(TDateTime date) {
  int64_t days = int64_t(std::trunc(date)) + DateDelta - 1;  // since 0001-01-01, a Monday
  // The remainder of a negative number is negative in C++, so 7 is added and the remainder taken
  // again: -1 becomes 6 and the result is 7, a Sunday.
  return int(((days % 7) + 7) % 7) + 1;
}

TDateTime FirstCalendarDay(TDateTime date) {
  TDateTime first = FirstDayOfMonth(date);
  // June 2024 starts on a Saturday (6), so five days are subtracted and the view begins on Monday,
  // 27 May. A month starting on Monday is not moved.
  return first - (IsoWeekday(first) - 1);
}

TDateTime LastCalendarDay(TDateTime date) {
  TDateTime last = LastDayOfMonth(date);
  // February 2024 ends on Thursday the 29th (4), so three days are added, giving Sunday, 3 March.
  return last + (7 - IsoWeekday(last));
}

// The year returned is the one the ISO week belongs to, which can differ from the date's own year
// around New Year.
void DecodeIsoWeek(TDateTime date, int& year, int& week) {
  int m, d;
  DecodeDate(date, year, m, d);
  TDateTime jan1 = EncodeDate(year, 1, 1);
  int dayNo = int(std::trunc(date) - jan1) + 1;
  int w1 = IsoWeekday(jan1);
  // Shifts the day number so that 1 is the Monday of week 1. If 1 January falls on Friday to
  // Sunday, its week still belongs to the old year and the days before the first Monday drop to
  // zero or below; otherwise its week is week 1 and the days missing before it are added.
  if (w1 >= 5) dayNo -= 8 - w1;
  else dayNo += w1 - 1;
  if (dayNo <= 0) {
    // The date shares the week of the previous 31 December. For 2021-01-01 the day number is 1 - 3
    // = -2, and 2020-12-31 gives week 53 of 2020. The recursion goes one level deep, as the day
    // number of a 31 December is always positive.
    DecodeIsoWeek(LastOfYear(year - 1), year, week);
    return;
  }
  week = dayNo / 7 + (dayNo % 7 != 0 ? 1 : 0);
  if (week > 52) {
    // A common year ends on the weekday it began with, a leap year one day later. If 31 December
    // is a Monday to Wednesday, its week has its Thursday in the next year and is week 1 there:
    // 2024-12-31 is a Tuesday and gives week 1 of 2025.
    int dec31 = IsLeapYear(year) ? w1 % 7 + 1 : w1;
    if (dec31 <= 3) {
      ++year;
      week = 1;
    }
  }
}

int IsoWeekNumber(TDateTime date) {
  int year, week;
  DecodeIsoWeek(date, year, week);
  return week;
}

TDateTime IncMonth(TDateTime date, int months) {
  int y, m, d;
  DecodeDate(date, y, m, d);
  int64_t index = int64_t(y) * 12 + (m - 1) + months;
  // Divides rounding down for negative values too, so the month below stays within 1 to 12: index
  // -1 gives year -1 and month 12.
  int64_t ny = index >= 0 ? index / 12 : -((-index + 11) / 12);
  int nm = int(index - ny * 12) + 1;
  // The day is cut to the target month's length: 31 January 2024 plus one month is 29 February.
  // The time of day is kept.
  int nd = std::min(d, MonthDayCount(nm, int(ny)));
  return ComposeDateTime(EncodeDate(int(ny), nm, nd), TimeOf(date));
}

// Year is the calendar year while WeekOfYear follows the ISO rule, so the cell for 2024-12-31
// pairs 2024 with week 1.
void AddCalendarCell(int year, int month, int day, IXMLCursor* calendar, bool inMonth) {
  TDateTime date = EncodeDate(year, month, day);
  TComPtr<IXMLCursor> cell = calendar->AppendChild(u"Cell", u"");
  cell->SetAttribute(u"IsInSelectedMonth", inMonth ? u"1" : u"0");
  cell->SetValue(u"Date", Text(FormatSettings().ShortDateFormat, date));
  cell->SetValue(u"Day", Text(u"dd", date));
  cell->SetValue(u"Month", Text(u"mm", date));
  cell->SetValue(u"Year", IntToStrW(year));
  cell->SetValue(u"DayOfWeek", IntToStrW(DayOfWeekMonday(date)));
  cell->SetValue(u"WeekOfYear", IntToStrW(IsoWeekNumber(date)));
}

void AddDayNames(IXMLCursor* cursor) {
  TComPtr<IXMLCursor> names = cursor->AppendChild(u"DayNames", u"");
  // 2024-01-01 is a Monday.
  for (int i = 0; i < 7; ++i) names->AppendChild(u"Day", Text(u"ddd", EncodeDate(2024, 1, 1 + i)));
}

void BuildCalendar(const WideString& name, IXMLCursor* cursor, TDateTime date) {
  TComPtr<IXMLCursor> calendar = cursor->AppendChild(u"Calendar", u"");
  calendar->SetAttribute(u"Name", name);

  int y, m, d;
  TDateTime first = FirstCalendarDay(date);
  DecodeDate(first, y, m, d);
  // A first day other than 1 means the view starts in the previous month. If the month itself
  // starts on a Monday, no leading cells are written.
  if (d != 1)
    for (int day = d, n = MonthDayCount(m, y); day <= n; ++day) AddCalendarCell(y, m, day, calendar.get(), false);

  TDateTime monthStart = FirstDayOfMonth(date);
  DecodeDate(monthStart, y, m, d);
  calendar->SetAttribute(u"MonthDate", Text(FormatSettings().ShortDateFormat, monthStart));
  calendar->SetAttribute(u"MonthName", Text(u"mmmm", monthStart));
  calendar->SetAttribute(u"Month", Text(u"mm", monthStart));
  calendar->SetAttribute(u"Year", IntToStrW(y));
  int length = MonthDayCount(m, y);
  for (int day = 1; day <= length; ++day) AddCalendarCell(y, m, day, calendar.get(), true);

  TDateTime last = LastCalendarDay(date);
  // y, m and length must still describe the selected month here; the decode below replaces them
  // with the next month. Equality means the month ends on a Sunday and needs no trailing cells.
  if (last != EncodeDate(y, m, length)) {
    DecodeDate(last, y, m, d);
    for (int day = 1; day <= d; ++day) AddCalendarCell(y, m, day, calendar.get(), false);
  }

  TDateTime today = ::Date();
  DecodeDate(today, y, m, d);
  // The day and month texts must use the same "dd" and "mm" formats that AddCalendarCell wrote, as
  // the query compares strings. Today may also match a leading or trailing cell.
  TComPtr<IXMLCursor> cell = calendar->Select(u"Cell[(Day='" + Text(u"dd", today) + u"') and (Month='" +
                                              Text(u"mm", today) + u"') and (Year='" + IntToStrW(y) + u"')]");
  // The attribute's presence is the mark, its value is empty. When today lies outside the view, no
  // cell is marked.
  if (cell && !cell->GetEOF()) cell->SetAttribute(u"Today", u"");
}

// The month counts are signed and used as passed, so the two previous steps need negative numbers
// to go back. Day and week steps rely on one day being 1.0 in a TDateTime, which leaves the time
// of day unchanged.
void AddDateSteps(IXMLCursor* cursor, int prevYearMonths, int prevMonthMonths, TDateTime date, int nextMonthMonths,
                  int nextYearMonths) {
  TComPtr<IXMLCursor> steps = cursor->AppendChild(u"DateSteps", u"");
  struct {
    const char16_t* name;
    TDateTime value;
  } list[] = {{u"PrevYear", IncMonth(date, prevYearMonths)},
              {u"PrevMonth", IncMonth(date, prevMonthMonths)},
              {u"PrevWeek", date - 7},
              {u"PrevDay", date - 1},
              {u"NextDay", date + 1},
              {u"NextWeek", date + 7},
              {u"NextMonth", IncMonth(date, nextMonthMonths)},
              {u"NextYear", IncMonth(date, nextYearMonths)}};
  for (const auto& step : list) steps->SetValue(step.name, Text(u"c", step.value));
}
