// Reading dates, times and numbers from request text.
//
// ParseDateTime is the framework's own scanner: a date of two or three
// numbers in the order its date format implies (two-digit years within 50
// years of now, a missing year is this year), then a time with hours,
// minutes, seconds, milliseconds and AM/PM markers (the process's AM and PM
// texts and the literal "AM" and "PM"). Blanks (U+0020) between the parts
// are skipped; text after what was read is ignored. Unreadable text gives
// the default, never an error.
#pragma once

#include "platform/com/StdXML.h"
#include "platform/win/DateTime.h"

enum class TDateOrder { MDY, DMY, YMD };

// The first d, e/y or m of the format (any case) decides; MDY without one.
TDateOrder DateOrderOf(std::u16string_view dateFormat);

// Positions are 1-based and move past what was read.
bool ScanDatePart(std::u16string_view s, std::u16string_view dateFormat, int& position, char16_t separator,
                  TDateTime& date);
bool ScanTimePart(std::u16string_view s, int& position, char16_t separator, TDateTime& time);

TDateTime ParseDateTime(std::u16string_view s, std::u16string_view dateFormat, char16_t dateSeparator,
                        char16_t timeSeparator, TDateTime defaultValue);

// ParseDateTime with the date format and separators of the request's
// culture (Tavrik_Culture; no default culture here). Without request,
// CultureDoc or culture: the process's short date format with "/" and ":".
TDateTime StrToDateTimeByContext(IXMLRequest* request, const WideString& s, TDateTime defaultValue);
// S read with the decimal separator of the request's culture (exactly one
// character, else the process's); Default when it is no number.
double StrToFloatByContext(IXMLRequest* request, const WideString& s, double defaultValue);

// A date, optionally followed by a time, or a time alone, read with the
// process settings as Delphi's StrToDateTime reads them (a time alone must
// be the whole text). Default for empty or unreadable text.
TDateTime WideStrToTimeDef(const WideString& s, TDateTime defaultValue);
// A number with the process's decimal separator; Default for empty or
// unreadable text.
double WideStrToFloatDef(const WideString& s, double defaultValue);
