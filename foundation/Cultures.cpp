/*
 * Turns dates and numbers into text, using formats, separators and month and day names looked up
 * in two shared documents, CultureDoc and LanguageMap. The by-context functions take the culture
 * and language names from the request and look up the matching entries. Dates then go through
 * FormatDateTimeCulture, whose hooks come back to the culture for nested formats; numbers are
 * formatted with a changed copy of the process settings. Without CultureDoc or a request, the
 * process settings serve instead. Lookups are not cached, so each one searches its document again.
 */
#include "foundation/Cultures.h"

#include <cmath>

#include "foundation/Process.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Format.h"

namespace {

// The first element among the children of Parent's current node whose name
// is Name, as a cursor positioned on it; none when there is none.
TComPtr<IXMLCursor> ChildNamed(IXMLCursor* parent, const WideString& name) {
  TComPtr<IXMLCursor> c = parent->Select(u"*");
  for (; c && !c->GetEOF(); c->Next())
    if (c->GetName() == name) return c;
  return nullptr;
}

// Names are compared exactly, so "en" does not find "EN"; of two cultures with the same name the
// first one counts.
TComPtr<IXMLCursor> FindCulture(const WideString& culture) {
  if (!CultureDoc) return nullptr;
  TComPtr<IXMLCursor> c = CultureDoc->Select(u"Culture");
  for (; c && !c->GetEOF(); c->Next())
    if (c->GetValue(u"Name") == culture) return c;
  return nullptr;
}

WideString CultureFormat(const WideString& culture, const WideString& element, const WideString& process) {
  if (CultureDoc && !culture.empty()) return CultureValue(culture, element);
  return process;
}

bool HasTimePart(TDateTime value) { return value - std::trunc(value) != 0; }

// Builds a path such as ShortMonthNames/Month[ID="3"]/Name. List and Item are literals of the
// callers here and N is a number, so no request text gets into the path.
WideString NameEntry(IXMLCursor* names, const char16_t* list, const char16_t* item, int n) {
  return names->GetValue(WideString(list) + u"/" + item + u"[ID=\"" + IntToStrW(n) + u"\"]/Name");
}

}  // namespace

WideString CultureValue(const WideString& culture, const WideString& element) {
  TComPtr<IXMLCursor> c = FindCulture(culture);
  if (!c) return {};
  TComPtr<IXMLCursor> e = ChildNamed(c.get(), element);
  return e ? e->GetValue(u".") : WideString();
}

WideString CultureShortDate(const WideString& culture) {
  return CultureFormat(culture, u"ShortDate", FormatSettings().ShortDateFormat);
}
WideString CultureShortTime(const WideString& culture) {
  return CultureFormat(culture, u"ShortTime", FormatSettings().ShortTimeFormat);
}
WideString CultureLongDate(const WideString& culture) {
  return CultureFormat(culture, u"LongDate", FormatSettings().LongDateFormat);
}
WideString CultureLongTime(const WideString& culture) {
  return CultureFormat(culture, u"LongTime", FormatSettings().LongTimeFormat);
}

TComPtr<IXMLCursor> LanguageNames(const WideString& language) {
  if (!LanguageMap) return nullptr;
  if (TComPtr<IXMLCursor> c = ChildNamed(LanguageMap.get(), language)) return c;
  // Returning null here would make FormatDateTimeCulture leave its name hooks unset and use the
  // process's names.
  return TComPtr<IXMLCursor>(MakeCom<TXMLCursor>().get());  // no current node: every name is empty
}

WideString FormatDateTimeCulture(const WideString& format, IXMLCursor* names, const WideString& culture,
                                 TDateTime value) {
  TDateFormatNames hooks;
  if (names) {
    hooks.ShortMonth = [names](int m) { return NameEntry(names, u"ShortMonthNames", u"Month", m); };
    hooks.LongMonth = [names](int m) { return NameEntry(names, u"LongMonthNames", u"Month", m); };
    hooks.ShortDay = [names](int d) { return NameEntry(names, u"ShortDayNames", u"Day", d); };
    hooks.LongDay = [names](int d) { return NameEntry(names, u"LongDayNames", u"Day", d); };
  }
  // The hooks hold Culture by reference and Names as a bare pointer, so they must not outlive this
  // call.
  hooks.ShortDateFormat = [&culture] { return CultureShortDate(culture); };
  hooks.LongDateFormat = [&culture] { return CultureLongDate(culture); };
  hooks.ShortTimeFormat = [&culture] { return CultureShortTime(culture); };
  hooks.LongTimeFormat = [&culture] { return CultureLongTime(culture); };
  return FormatDateTime(format, value, FormatSettings(), &hooks);
}

WideString NamedDateFormat(const WideString& name, TDateTime value) {
  const TFormatSettings& fs = FormatSettings();
  auto is = [&name](const char16_t* n) { return SameTextW(name, n); };
  if (is(u"ShortDate")) return fs.ShortDateFormat;
  if (is(u"LongDate")) return fs.LongDateFormat;
  if (is(u"ShortTime")) return fs.ShortTimeFormat;
  if (is(u"LongTime")) return fs.LongTimeFormat;
  // The two DateTime names drop the time at midnight, while the names that spell out a time part
  // keep it. The pairing differs as well: ShortDateTime takes the long time, LongDateTime the
  // short one.
  if (is(u"ShortDateTime"))
    return HasTimePart(value) ? fs.ShortDateFormat + u" " + fs.LongTimeFormat : fs.ShortDateFormat;
  if (is(u"ShortDateShortTime")) return fs.ShortDateFormat + u" " + fs.ShortTimeFormat;
  if (is(u"ShortDateLongTime")) return fs.ShortDateFormat + u" " + fs.LongTimeFormat;
  if (is(u"LongDateTime"))
    return HasTimePart(value) ? fs.LongDateFormat + u" " + fs.ShortTimeFormat : fs.LongDateFormat;
  if (is(u"LongDateShortTime")) return fs.LongDateFormat + u" " + fs.ShortTimeFormat;
  if (is(u"LongDateLongTime")) return fs.LongDateFormat + u" " + fs.LongTimeFormat;
  return name;
}

WideString RequestContextValue(IXMLRequest* request, const WideString& name) {
  if (!request) return {};
  TComPtr<IXMLContext> context = request->GetContext();
  return context ? context->Get_Values(name) : WideString();
}

WideString FormatDateTimeByContext(IXMLRequest* request, const WideString& format, TDateTime value) {
  if (value == 0) return {};
  // The empty culture makes CultureFormat choose the process's formats for the nested ones too.
  if (!CultureDoc || !request) return FormatDateTimeCulture(NamedDateFormat(format, value), nullptr, u"", value);

  WideString culture = RequestContextValue(request, names::kCulture);
  if (culture.empty()) culture = u"EN";
  WideString language = RequestContextValue(request, names::kLanguage);
  if (language.empty()) language = u"ENGLISH";
  TComPtr<IXMLCursor> names = LanguageNames(language);

  WideString name = format;
  // This must come before the culture lookup: NamedDateFormat drops a midnight time just for the
  // process's formats, so a culture's own ShortDateTime would still print 00:00.
  if (!HasTimePart(value)) {
    if (SameTextW(name, u"ShortDateTime")) name = u"ShortDate";
    else if (SameTextW(name, u"LongDateTime")) name = u"LongDate";
  }
  WideString cultureFormat;
  // Text with a colon or slash, such as dd/mm/yyyy, is taken as a format and not looked up. Text
  // such as dd.mm.yyyy is looked up as a name; when the culture has no such element,
  // NamedDateFormat hands it back unchanged.
  if (name.find_first_of(u":/") != WideString::npos) cultureFormat = name;
  else if (!name.empty()) cultureFormat = CultureValue(culture, name);
  WideString f = cultureFormat.empty() ? NamedDateFormat(name, value) : cultureFormat;
  return FormatDateTimeCulture(f, names.get(), culture, value);
}

WideString FormatFloatByContext(IXMLRequest* request, const WideString& format, double value) {
  TFormatSettings fs = FormatSettings();  // this call's separators only
  if (CultureDoc && request) {
    WideString culture = RequestContextValue(request, names::kCulture);
    if (culture.empty()) culture = u"EN";
    WideString decimal = CultureValue(culture, u"DecimalSeparator");
    WideString thousand = CultureValue(culture, u"ThousandSeparator");
    // A culture without a thousand separator gets a blank, whereas a missing decimal separator
    // leaves the process's in place. A separator text longer than one character is not used
    // either.
    if (thousand.empty()) thousand = u" ";
    if (decimal.size() == 1) fs.DecimalSeparator = decimal[0];
    if (thousand.size() == 1) fs.ThousandSeparator = thousand[0];
  }
  if (format.empty()) return FloatToStrW(value, fs);
  return Format(format, {FormatArg(value)}, fs);
}
