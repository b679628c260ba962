// The host's name: kept to what fits in a file name, and marked in the
// names of the files the host writes and in its trace lines only once the
// host is one of several.
#include "foundation/HostName.h"

#include <gtest/gtest.h>

#include "foundation/Files.h"
#include "foundation/Trace.h"

namespace {

// Puts the process back to a host that is alone.
struct TAloneAfter {
  ~TAloneAfter() { SetHostName(WideString(), false); }
};

TEST(HostName, KeptToLettersDigitsAndAFewMarks) {
  TAloneAfter alone;
  // What is given, and what is kept of it.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"web-1", u"web-1"}, {u"  web_2.dc  ", u"web_2.dc"}, {u"a b/c\\d:e", u"a_b_c_d_e"}, {u"h\u00f4te", u"h_te"}};
  for (const auto& [given, kept] : cases) {
    SetHostName(given, true);
    EXPECT_EQ(HostName(), kept) << U8(given);
  }
  SetHostName(WideString(200, u'x'), true);
  EXPECT_EQ(HostName().size(), 64u);
  SetHostName(u"   ", true);
  EXPECT_FALSE(HostName().empty());  // the machine's name
}

TEST(HostName, MarkedInFileNamesAndTraceLinesOnlyWhenShown) {
  TAloneAfter alone;
  SetHostName(u"web-1", false);
  EXPECT_EQ(HostNameSuffix(), u"");
  EXPECT_EQ(UniqueFileName(u"", u".log").find(u"web-1"), WideString::npos);
  EXPECT_EQ(FormatTraceLine(nullptr, nullptr, 1, u"Src", u"text").find(u"web-1"), WideString::npos);

  SetHostName(u"web-1", true);
  EXPECT_EQ(HostNameSuffix(), u".web-1");
  const WideString name = UniqueFileName(u"yyyymmdd", u".log");
  EXPECT_EQ(name.substr(name.size() - 10), u".web-1.log") << U8(name);
  // "hh:nn:ss zzz.uuu NAME requestNo action user source level text"
  const WideString line = FormatTraceLine(nullptr, nullptr, 1, u"Src", u"text");
  EXPECT_EQ(line.substr(16), u" web-1 0 - 0 Src 1 text") << U8(line);
}

}  // namespace
