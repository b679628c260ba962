// Month calendars as XML and the date arithmetic around them. Weeks run
// from Monday (1) to Sunday (7); week numbers follow ISO 8601. Texts are
// written with the process's formats.
#pragma once

#include <cstdint>

#include "platform/com/StdXML.h"
#include "platform/win/DateTime.h"

// 28 to 31; 0 for a month number outside 1..12.
int MonthDayCount(int month, int year);
TDateTime FirstDayOfMonth(TDateTime date);  // time dropped
TDateTime LastDayOfMonth(TDateTime date);   // time dropped
int DayOfWeekMonday(TDateTime date);        // 1 = Monday .. 7 = Sunday
int IsoWeekday(TDateTime date);             // the same, counted from 0001-01-01
// The Monday starting the week of the first of the month, and the Sunday
// ending the week of the last day.
TDateTime FirstCalendarDay(TDateTime date);
TDateTime LastCalendarDay(TDateTime date);
// The ISO 8601 week-numbering year and week of a date.
void DecodeIsoWeek(TDateTime date, int& year, int& week);
int IsoWeekNumber(TDateTime date);
// Date moved by Months months (negative: back), over year ends; the day is
// cut to the target month's length and the time of day kept.
TDateTime IncMonth(TDateTime date, int months);

// Appends one Cell (attribute IsInSelectedMonth; children Date, Day, Month,
// Year, DayOfWeek, WeekOfYear) to the calendar's current node.
void AddCalendarCell(int year, int month, int day, IXMLCursor* calendar, bool inMonth);
// Appends a Calendar of whole weeks around the month of Date to the
// cursor's current node; the cell of today gets an empty Today attribute.
void BuildCalendar(const WideString& name, IXMLCursor* cursor, TDateTime date);
// Appends DayNames: seven Day elements, Monday to Sunday, each the day's
// short name in the formats the month names of BuildCalendar come from.
void AddDayNames(IXMLCursor* cursor);
// Appends DateSteps: PrevYear, PrevMonth, PrevWeek, PrevDay, NextDay,
// NextWeek, NextMonth, NextYear; the month steps move by the given counts.
void AddDateSteps(IXMLCursor* cursor, int prevYearMonths, int prevMonthMonths, TDateTime date, int nextMonthMonths,
                  int nextYearMonths);
