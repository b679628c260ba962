// Culture and language documents and a request whose context selects
// them, for the tests of formatting and parsing by request.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "foundation/Process.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "platform/com/AutoObject.h"

// A request that answers GetContext with its own context and nothing else.
class TRequestDouble : public TAutoIntfObject<DualImpl<IXMLRequest>> {
 public:
  TRequestDouble() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLRequest::IID) {}
  TComPtr<TXMLContext> Context = MakeCom<TXMLContext>();

  // Generated from the interface's table, which names every parameter; the
  // answers read none of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define TAVRIK_TEST_REQUEST_METHOD(X, R, Name, Params, Args) \
  R Name Params override { return Answer<R>(); }
  TAVRIK_IXMLREQUEST(TAVRIK_TEST_REQUEST_METHOD, _)
#undef TAVRIK_TEST_REQUEST_METHOD
#pragma GCC diagnostic pop

 private:
  template <class R>
  R Answer() {
    if constexpr (std::is_same_v<R, TComPtr<IXMLContext>>) return TComPtr<IXMLContext>(Context.get());
    else if constexpr (!std::is_void_v<R>) return R{};
  }
};

inline TComPtr<IXMLRequest> RequestFor(const WideString& culture, const WideString& language = u"") {
  auto r = MakeCom<TRequestDouble>();
  if (!culture.empty()) r->Context->Set_Values(u"Tavrik_Culture", culture);
  if (!language.empty()) r->Context->Set_Values(u"Tavrik_Language", language);
  return TComPtr<IXMLRequest>(r.get());
}

inline TComPtr<IXMLCursor> CursorOf(const WideString& xml) {
  auto c = MakeCom<TXMLCursor>();
  c->LoadXML(xml);
  return TComPtr<IXMLCursor>(c.get());
}

// EN: month-first dates, 12-hour times, "." and ","; FR: day-first dates
// with ".", 24-hour times, "," and no thousand separator.
inline const char16_t* kCultures =
    u"<Cultures>"
    u"<Culture><Name>EN</Name><ShortDate>mm/dd/yyyy</ShortDate><LongDate>dddd d mmmm yyyy</LongDate>"
    u"<ShortTime>h:nn AM/PM</ShortTime><LongTime>h:nn:ss AM/PM</LongTime>"
    u"<ShortDateTime>mm/dd/yyyy h:nn AM/PM</ShortDateTime><Compact>yyyymmdd</Compact>"
    u"<DecimalSeparator>.</DecimalSeparator><ThousandSeparator>,</ThousandSeparator>"
    u"<DateSeparator>/</DateSeparator><TimeSeparator>:</TimeSeparator></Culture>"
    u"<Culture><Name>FR</Name><ShortDate>dd.mm.yyyy</ShortDate><LongDate>dddd d mmmm yyyy</LongDate>"
    u"<ShortTime>hh'h'nn</ShortTime><LongTime>hh:nn:ss</LongTime>"
    u"<DecimalSeparator>,</DecimalSeparator><DateSeparator>.</DateSeparator><TimeSeparator>h</TimeSeparator>"
    u"</Culture>"
    u"<Culture><Name>XX</Name><DecimalSeparator>dot</DecimalSeparator></Culture>"
    u"</Cultures>";

inline WideString LanguageXML() {
  const char16_t* months[] = {u"January", u"February", u"March",     u"April",   u"May",      u"June",
                              u"July",    u"August",   u"September", u"October", u"November", u"December"};
  const char16_t* days[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
  auto list = [](const char16_t* tag, const char16_t* item, const char16_t* const* names, int n, bool shortForm) {
    WideString s = u"<" + WideString(tag) + u">";
    for (int i = 0; i < n; ++i)
      s += u"<" + WideString(item) + u"><ID>" + IntToStrW(i + 1) + u"</ID><Name>" +
           (shortForm ? WideString(names[i]).substr(0, 3) : WideString(names[i])) + u"</Name></" + item + u">";
    return s + u"</" + tag + u">";
  };
  return u"<Languages><ENGLISH>" + list(u"ShortMonthNames", u"Month", months, 12, true) +
         list(u"LongMonthNames", u"Month", months, 12, false) + list(u"ShortDayNames", u"Day", days, 7, true) +
         list(u"LongDayNames", u"Day", days, 7, false) + u"</ENGLISH><EMPTY/></Languages>";
}

// Installs the two documents for one test and removes them after it; the
// process settings are restored too.
class CultureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = FormatSettings();
    CultureDoc = CursorOf(kCultures);
    LanguageMap = CursorOf(LanguageXML());
  }
  void TearDown() override {
    CultureDoc = nullptr;
    LanguageMap = nullptr;
    FormatSettings() = saved_;
  }

 private:
  TFormatSettings saved_;
};
