// Formatting of dates, times and numbers in a request's culture and
// language.
//
// A culture (request value Tavrik_Culture, default "EN") is a Culture
// element of CultureDoc whose Name child holds its name; its other children
// are formats (ShortDate, LongDate, ShortTime, LongTime, named formats such
// as ShortDateTime) and separators (DecimalSeparator, ThousandSeparator,
// DateSeparator, TimeSeparator). A language (Tavrik_Language, default
// "ENGLISH") is the child element of LanguageMap named like it, holding
// ShortMonthNames/Month, LongMonthNames/Month, ShortDayNames/Day and
// LongDayNames/Day entries with ID and Name children.
//
// Culture and language names come from requests, so they are compared with
// the documents' names as values and never become part of an XPath.
#pragma once

#include "platform/com/StdXML.h"
#include "platform/win/DateTime.h"

// The text of the culture's child element Element (the first of that name);
// empty when CultureDoc is missing or holds no such culture or element.
WideString CultureValue(const WideString& culture, const WideString& element);

// The culture's format when CultureDoc exists and Culture is not empty
// (empty when the culture lacks it); otherwise the process's format.
WideString CultureShortDate(const WideString& culture);
WideString CultureShortTime(const WideString& culture);
WideString CultureLongDate(const WideString& culture);
WideString CultureLongTime(const WideString& culture);

// The names cursor of a language of LanguageMap: positioned on the
// language's element, or without current node (all names empty) when the
// map does not hold it. None when LanguageMap is missing.
TComPtr<IXMLCursor> LanguageNames(const WideString& language);

// The format engine (see FormatDateTime) with month and day names from
// Names (process names when none) and the nested formats c, ddddd, dddddd,
// t and tt from the culture. An empty format means "C".
WideString FormatDateTimeCulture(const WideString& format, IXMLCursor* names, const WideString& culture,
                                 TDateTime value);

// The process's format for ShortDate, LongDate, ShortTime, LongTime,
// ShortDateTime, ShortDateShortTime, ShortDateLongTime, LongDateTime,
// LongDateShortTime, LongDateLongTime (case-insensitive); any other text is
// returned as the format itself.
WideString NamedDateFormat(const WideString& name, TDateTime value);

// Value formatted with a format or format name in the request's culture and
// language; empty text for the value 0. Without request or CultureDoc, the
// process's formats and names apply.
WideString FormatDateTimeByContext(IXMLRequest* request, const WideString& format, TDateTime value);

// Value formatted with Format (a Format directive such as %.2f or %n; empty:
// the general form of up to 15 digits) with the decimal and thousand
// separators of the request's culture. The process settings stay unchanged.
WideString FormatFloatByContext(IXMLRequest* request, const WideString& format, double value);

// The request's context value Name; empty without request or context.
WideString RequestContextValue(IXMLRequest* request, const WideString& name);
