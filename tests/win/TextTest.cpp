#include <gtest/gtest.h>

#include "platform/win/Text.h"

TEST(CodePage, EveryByteRoundTripsThroughBothPages) {
  for (CodePage cp : {CodePage::Windows1252, CodePage::CP850}) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    WideString w = AnsiToWide(all, cp);
    ASSERT_EQ(w.size(), 256u);
    EXPECT_EQ(WideToAnsi(w, cp), all);
  }
}

TEST(CodePage, Windows1252Specials) {
  struct {
    unsigned char byte;
    char16_t wide;
  } cases[] = {{0x80, u'\u20AC'}, {0x81, u'\u0081'}, {0x8D, u'\u008D'}, {0x8F, u'\u008F'}, {0x90, u'\u0090'},
               {0x9D, u'\u009D'}, {0x9F, u'\u0178'}, {0xE9, u'\u00E9'}, {0x41, u'A'}};
  for (auto c : cases) {
    EXPECT_EQ(AnsiCharToWide(c.byte), c.wide) << int(c.byte);
    EXPECT_EQ((unsigned char)WideCharToAnsi(c.wide), c.byte) << int(c.byte);
  }
  EXPECT_EQ(WideToAnsi(u"\u0100\u4E2D"), "??");
  EXPECT_EQ(WideToAnsi(u"a\U0001F600b"), "a?b");  // one character, one '?'
}

TEST(CodePage, Cp850) {
  EXPECT_EQ(OemToWide("\x82\x87\x99"), u"\u00E9\u00E7\u00D6");
  EXPECT_EQ(WideToOem(u"\u00E9t\u00E9"), "\x82t\x82");
  EXPECT_EQ(WideToOem(u"\u20AC"), "?");
}

TEST(Utf, RoundTripsAndRepairs) {
  WideString s = u"a\u00E9\u20AC\U0001F600z";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(s)), s);
  EXPECT_EQ(WideToUtf8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(Utf8ToWide("\xC3"), u"\uFFFD");
  WideString lone(1, char16_t(0xD800));
  EXPECT_EQ(WideToUtf8(lone), "\xEF\xBF\xBD");
}

TEST(WideText, CaseIsMappedPerUnit) {
  EXPECT_EQ(UpperW(u"abc\u00E9\u00DF"), u"ABC\u00C9\u00DF");  // sharp s keeps its length
  EXPECT_EQ(LowerW(u"ABC\u00C9"), u"abc\u00E9");
  EXPECT_TRUE(SameTextW(u"VOImport", u"voimport"));
  EXPECT_LT(CompareTextW(u"abc", u"ABD"), 0);
}

TEST(WideText, OneBasedHelpers) {
  EXPECT_EQ(PosW(u"b", u"abcb"), 2u);
  EXPECT_EQ(PosW(u"b", u"abcb", 3), 4u);
  EXPECT_EQ(PosW(u"x", u"abc"), 0u);
  EXPECT_EQ(CopyW(u"abcdef", 2, 3), u"bcd");
  EXPECT_EQ(CopyW(u"abcdef", 5, 10), u"ef");
  EXPECT_EQ(CopyW(u"abc", 10, 1), u"");
  WideString s = u"abcdef";
  DeleteW(s, 2, 2);
  EXPECT_EQ(s, u"adef");
  InsertW(u"XY", s, 2);
  EXPECT_EQ(s, u"aXYdef");
  EXPECT_EQ(TrimW(u"  a b \t"), u"a b");
  EXPECT_EQ(StringReplaceW(u"aXbxc", u"x", u"-", true, true), u"a-b-c");
  EXPECT_EQ(IntToHexW(255, 4), u"00FF");
  int64_t v;
  EXPECT_TRUE(TryStrToInt64W(u"-42", v));
  EXPECT_EQ(v, -42);
  EXPECT_TRUE(TryStrToInt64W(u"$1F", v));
  EXPECT_EQ(v, 31);
  EXPECT_FALSE(TryStrToInt64W(u"12a", v));
  EXPECT_FALSE(TryStrToInt64W(u"", v));
}
