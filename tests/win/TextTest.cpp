/*
 * Checks the conversions between UTF-16, UTF-8 and the two 8-bit code pages, then the case and
 * string helpers. Tables fix the edge cases by hand; random texts then compare the library's
 * converters with simple ones written here, in the namespace reference. Those define the expected
 * result, repairs of malformed input included, so a change of the repair rules has to be made in
 * both places.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/win/Text.h"

// Requires each page to map its 256 bytes to 256 different units; two bytes sharing one could not
// both come back.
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
    // 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no printable character in Windows-1252 and map to the
    // control character of the same number, which is what lets them round-trip.
    char16_t wide;
  } cases[] = {{0x80, u'\u20AC'}, {0x81, u'\u0081'}, {0x8D, u'\u008D'}, {0x8F, u'\u008F'}, {0x90, u'\u0090'},
               {0x9D, u'\u009D'}, {0x9F, u'\u0178'}, {0xE9, u'\u00E9'}, {0x41, u'A'}};
  for (auto c : cases) {
    EXPECT_EQ(AnsiCharToWide(c.byte), c.wide) << int(c.byte);
    // The cast keeps bytes from 0x80 up from comparing as negative numbers where char is signed.
    EXPECT_EQ((unsigned char)WideCharToAnsi(c.wide), c.byte) << int(c.byte);
  }
  EXPECT_EQ(WideToAnsi(u"\u0100\u4E2D"), "??");
  EXPECT_EQ(WideToAnsi(u"a\U0001F600b"), "a?b");  // one character, one '?'
}

TEST(CodePage, Cp850) {
  EXPECT_EQ(OemToWide("\x82\x87\x99"), u"\u00E9\u00E7\u00D6");
  EXPECT_EQ(WideToOem(u"\u00E9t\u00E9"), "\x82t\x82");
  // The euro sign exists in Windows-1252, as 0x80, but not in code page 850.
  EXPECT_EQ(WideToOem(u"\u20AC"), "?");
}

TEST(Utf, RoundTripsAndRepairs) {
  WideString s = u"a\u00E9\u20AC\U0001F600z";
  EXPECT_EQ(Utf8ToWide(WideToUtf8(s)), s);
  EXPECT_EQ(WideToUtf8(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(Utf8ToWide("\xC3"), u"\uFFFD");
  // Made from a number, as a literal can't contain a surrogate on its own. It comes out as the
  // three bytes of U+FFFD.
  WideString lone(1, char16_t(0xD800));
  EXPECT_EQ(WideToUtf8(lone), "\xEF\xBF\xBD");
}

// Each malformed UTF-8 sequence, and how many U+FFFD it becomes: a
// well-built 3- or 4-byte sequence that is overlong, a surrogate or past
// U+10FFFF is one; a cut sequence or a byte that starts none is one a byte.
TEST(Utf, EdgeCasesAndInvalidSequences) {
  using namespace std::string_literals;
  const WideString bad(1, u'\uFFFD');
  // The s suffix keeps the zero byte inside the string; a plain literal would end there when
  // converted. Two rows show the counting rule: E2 82 followed by "z" is cut short and gives one
  // U+FFFD for each of its two bytes, while E0 80 80 is complete but overlong and gives a single
  // one.
  const std::pair<std::string, WideString> fromUtf8[] = {
      {"", u""},
      {"plain", u"plain"},
      {"a\0b"s, u"a\0b"s},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xEF\xBB\xBF\xEF\xBF\xBF", u"\uFEFF\uFFFF"},
      {"\xC3", bad},
      {"\xC3z", bad + u"z"},
      {"\xE2\x82z", bad + bad + u"z"},
      {"\xF0\x9F\x98", bad + bad + bad},
      {"\xC0\x80", bad + bad},
      {"\xC1\xBF", bad + bad},
      {"\xE0\x80\x80", bad},
      {"\xE0\x9F\xBF", bad},
      {"\xED\xA0\x80", bad},
      {"\xED\xBF\xBFz", bad + u"z"},
      {"\xF0\x80\x80\x80", bad},
      {"\xF0\x8F\xBF\xBF", bad},
      {"\xF4\x90\x80\x80", bad},
      {"\xF5\x80\x80\x80", bad},
      {"\xF7\xBF\xBF\xBF", bad},
      {"\xF8\x88\x80\x80\x80", bad + bad + bad + bad + bad},
      {"\x80", bad},
      {"\xBF\x80", bad + bad},
      {"\xFE\xFF", bad + bad},
      {"a\xE9t\xE9", u"a" + bad + u"t" + bad},
  };
  for (const auto& [utf8, wide] : fromUtf8) EXPECT_EQ(Utf8ToWide(utf8), wide) << testing::PrintToString(utf8);
  const std::string replacement = "\xEF\xBF\xBD";
  // The third row holds the last and first characters on either side of each change of length: 7F
  // and 80, 7FF and 800, then FFFF, the last with three bytes. Surrogates in the wrong order are
  // two separate errors, and a high one before a valid pair must not swallow half of that pair.
  const std::pair<WideString, std::string> toUtf8[] = {
      {u"", ""},
      {u"a\0b"s, "a\0b"s},
      {u"\u007F\u0080\u07FF\u0800\uFFFF", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {WideString{char16_t(0xD800)}, replacement},
      {WideString{char16_t(0xDC00)}, replacement},
      {WideString{u'a', char16_t(0xDBFF), u'b'}, "a" + replacement + "b"},
      {WideString{char16_t(0xDC00), char16_t(0xD800)}, replacement + replacement},
      {WideString{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)}, replacement + "\xF0\x9F\x98\x80"},
  };
  for (const auto& [wide, utf8] : toUtf8) EXPECT_EQ(WideToUtf8(wide), utf8) << U8(wide).size();
}

namespace {
namespace reference {

// Plain one-character-at-a-time converters: what the fast ones must match.
bool High(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool Low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Joins surrogate pairs first, replaces lone ones with U+FFFD, then writes one to four bytes by
// size. U+20AC becomes E2 82 AC: the top four bits, then twice six bits.
std::string ToUtf8(std::u16string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i consumes the low half,
    // which the loop would otherwise meet again as a lone surrogate.
    if (High(char16_t(c)) && i + 1 < s.size() && Low(s[i + 1])) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (High(char16_t(c)) || Low(char16_t(c))) c = 0xFFFD;
    if (c < 0x80) {
      r += char(c);
    } else if (c < 0x800) {
      r += char(0xC0 | (c >> 6));
      r += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      r += char(0xE0 | (c >> 12));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    } else {
      r += char(0xF0 | (c >> 18));
      r += char(0x80 | ((c >> 12) & 0x3F));
      r += char(0x80 | ((c >> 6) & 0x3F));
      r += char(0x80 | (c & 0x3F));
    }
  }
  return r;
}

// Reads one sequence per turn. The byte checks decide how many bytes are consumed, the value
// checks whether the result is kept, and that split is what sets the number of U+FFFD produced.
WideString FromUtf8(std::string_view s) {
  WideString r;
  size_t i = 0, n = s.size();
  // Also false past the end, so a sequence cut off by the end of the text is treated like one
  // broken by a wrong byte.
  auto cont = [&](size_t k) { return k < n && (((unsigned char)s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char b = (unsigned char)s[i];
    // These two defaults are the answer for a byte that starts no complete sequence: one U+FFFD,
    // one byte consumed. C0 and C1 end here as well, since the two-byte branch begins at C2.
    char32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(i + 1)) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
      // Only the value is replaced; the length stays 3, so an overlong form or a surrogate becomes
      // one U+FFFD rather than three.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
      // Likewise for four bytes. Lead bytes F5 to F7 pass the bit test above and are caught here,
      // their values being past U+10FFFF.
      if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
    }
    if (c >= 0x10000) {
      // For 0x1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
      // ten, 0x200, give DE00.
      r += char16_t(0xD800 + ((c - 0x10000) >> 10));
      r += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      r += char16_t(c);
    }
    i += len;
  }
  return r;
}

}  // namespace reference
}  // namespace

TEST(Utf, ConvertersMatchThePlainOnesOnRandomText) {
  // A fixed seed repeats the same texts on each run, so the round number in a failure message is
  // enough to find the text again.
  std::mt19937 random(7);
  // Units and bytes drawn so that ASCII runs, every length of sequence,
  // surrogate pairs, lone surrogates and broken sequences all occur.
  const char16_t units[] = {u'a',   u'<',   0x7F,   0x80,   0xE9,   0x7FF,  0x800,
                            0x20AC, 0xFFFD, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF};
  const unsigned char bytes[] = {'a', 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    const size_t length = random() % 24;
    WideString w;
    std::string u;
    for (size_t i = 0; i < length; ++i) {
      // Two draws in three are letters, which makes ASCII runs with the special units scattered
      // between them. Neighbouring draws may happen to form a valid pair.
      w += random() % 3 ? char16_t(u'a' + random() % 26) : units[random() % std::size(units)];
      u += random() % 3 ? char('a' + random() % 26) : char(bytes[random() % std::size(bytes)]);
    }
    ASSERT_EQ(WideToUtf8(w), reference::ToUtf8(w)) << round;
    ASSERT_EQ(Utf8ToWide(u), reference::FromUtf8(u)) << round;
    // The random bytes are mostly broken where they aren't ASCII; this adds well-formed input
    // holding the same characters as w.
    ASSERT_EQ(Utf8ToWide(reference::ToUtf8(w)), reference::FromUtf8(reference::ToUtf8(w))) << round;
    std::string ansi;
    for (size_t i = 0; i < w.size(); ++i) {
      // A valid pair is one character and so one '?', which converting unit by unit would double.
      // Lone surrogates go through WideCharToAnsi like other units.
      if (reference::High(w[i]) && i + 1 < w.size() && reference::Low(w[i + 1])) {
        ansi += '?';
        ++i;
      } else {
        ansi += WideCharToAnsi(w[i]);
      }
    }
    ASSERT_EQ(WideToAnsi(w), ansi) << round;
  }
}

// UTF-8 straight to 8-bit text is WideToAnsi of its UTF-16, on both pages,
// for random text with every kind of sequence, broken ones among them.
TEST(Utf, Utf8ToAnsiIsTheAnsiOfTheWideText) {
  std::mt19937 random(11);
  const unsigned char bytes[] = {'a',  '<',  0x7F, 0x80, 0x81, 0x9D, 0xBF, 0xC0, 0xC2, 0xC3, 0xDF,
                                 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF0, 0xF4, 0xF5, 0xFF, 0xA9, 0x82};
  // Whole sequences, since single random bytes seldom line up into one. They include characters
  // that only one page has, one that neither has, a surrogate and an overlong form.
  const std::string pieces[] = {"\xC3\xA9",         "\xE2\x82\xAC", "\xC2\x81", "\xE2\x9C\x93",
                                "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\x80", "\xC5\xB8"};
  for (int round = 0; round < 20000; ++round) {
    const size_t length = random() % 24;
    std::string u;
    for (size_t i = 0; i < length; ++i) {
      // A quarter single bytes, a quarter whole pieces, half letters.
      const unsigned pick = random() % 4;
      if (pick == 0) u += char(bytes[random() % std::size(bytes)]);
      else if (pick == 1) u += pieces[random() % std::size(pieces)];
      else u += char('a' + random() % 26);
    }
    for (CodePage cp : {CodePage::Windows1252, CodePage::CP850})
      ASSERT_EQ(Utf8ToAnsi(u, cp), WideToAnsi(Utf8ToWide(u), cp)) << round;
  }
  EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "caf\xE9 \x80 ?");
}

TEST(WideText, CaseIsMappedPerUnit) {
  // A full uppercase mapping would turn the sharp s into "SS"; working unit by unit can't lengthen
  // the text.
  EXPECT_EQ(UpperW(u"abc\u00E9\u00DF"), u"ABC\u00C9\u00DF");  // sharp s keeps its length
  EXPECT_EQ(LowerW(u"ABC\u00C9"), u"abc\u00E9");
  EXPECT_TRUE(SameTextW(u"VOImport", u"voimport"));
  // Compared by code, "b" comes after "B" and the result would be positive; with case ignored, "c"
  // before "d" decides.
  EXPECT_LT(CompareTextW(u"abc", u"ABD"), 0);
}

// ASCII, cased without the Unicode tables, is cased as the tables case it.
TEST(WideText, AsciiIsCasedAsTheTablesCaseIt) {
  // Guards the ASCII shortcut: each of the 128 characters, letters or not, must come out as the
  // table functions give it.
  for (char16_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(WideUpperChar(c), WideUpperCharBeyondAscii(c)) << int(c);
    EXPECT_EQ(WideLowerChar(c), WideLowerCharBeyondAscii(c)) << int(c);
  }
  EXPECT_EQ(WideUpperChar(u'\u00E9'), u'\u00C9');
  EXPECT_EQ(WideLowerChar(u'\u00C9'), u'\u00E9');
}

TEST(WideText, OneBasedHelpers) {
  // Positions start at 1, which leaves 0 free to mean "not found". The optional third argument is
  // where the search starts, so 3 skips the "b" at 2.
  EXPECT_EQ(PosW(u"b", u"abcb"), 2u);
  EXPECT_EQ(PosW(u"b", u"abcb", 3), 4u);
  EXPECT_EQ(PosW(u"x", u"abc"), 0u);
  EXPECT_EQ(CopyW(u"abcdef", 2, 3), u"bcd");
  // A count running past the end is cut to what is there, and a start past the end gives an empty
  // text rather than an error.
  EXPECT_EQ(CopyW(u"abcdef", 5, 10), u"ef");
  EXPECT_EQ(CopyW(u"abc", 10, 1), u"");
  WideString s = u"abcdef";
  DeleteW(s, 2, 2);
  EXPECT_EQ(s, u"adef");
  // The new text goes in front of the character at the given position, here between "a" and "d".
  InsertW(u"XY", s, 2);
  EXPECT_EQ(s, u"aXYdef");
  EXPECT_EQ(TrimW(u"  a b \t"), u"a b");
  // The two flags replace all occurrences and ignore case; both are needed for "X" and "x" to
  // change.
  EXPECT_EQ(StringReplaceW(u"aXbxc", u"x", u"-", true, true), u"a-b-c");
  EXPECT_EQ(IntToHexW(255, 4), u"00FF");
  int64_t v;
  EXPECT_TRUE(TryStrToInt64W(u"-42", v));
  EXPECT_EQ(v, -42);
  // A leading $ marks hexadecimal: 1F is 16 + 15 = 31.
  EXPECT_TRUE(TryStrToInt64W(u"$1F", v));
  EXPECT_EQ(v, 31);
  // The whole text has to be a number; a valid beginning isn't enough, and neither is an empty
  // text.
  EXPECT_FALSE(TryStrToInt64W(u"12a", v));
  EXPECT_FALSE(TryStrToInt64W(u"", v));
}
