/*
 * Pins down the regular expression dialect behind TRegExpr: which texts match, where matches and
 * groups lie, how modifiers change the meaning, and how failures are raised. An object holds its
 * expression, its modifiers and the last text searched, so ExecNext and ExecPos continue on the
 * text given to Exec. Positions count from 1, with -1 for a group that took no part.
 */
#include "platform/win/RegExpr.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool matches;
};

// Patterns of the kind constraints and parameter checks use.
TEST(RegExpr, ConstraintPatterns) {
  const Case cases[] = {
      {"^[0-9]+$", "12", true},
      {"^[0-9]+$", "12a", false},
      {"^[0-9]+$", "", false},
      {"^[0-9]+$", "12\n", false},  // "$" is the very end of the text
      {"[0-9]+", "ab12cd", true},   // a match anywhere succeeds
      {"^\\d{5}$", "75001", true},
      {"^\\d{5}$", "7500", false},
      {"^[A-Z][a-z]+$", "Dupont", true},
      {"^[A-Z][a-z]+$", "dupont", false},
      {"^[\\w.+-]+@[\\w-]+(\\.[\\w-]+)+$", "jean.dupont@example.fr", true},
      {"^[\\w.+-]+@[\\w-]+(\\.[\\w-]+)+$", "jean.dupont@", false},
      {"^\\d{2}/\\d{2}/\\d{4}$", "19/12/2026", true},
      {"^(oui|non)$", "oui", true},
      {"^(oui|non)$", "ouinon", false},
      {"^a.b$", "a\nb", true},  // "." takes line breaks by default
      {"(?i)^abc$", "ABC", true},
      {"(?-i)^abc$", "ABC", false},
      {"(?i)^\u00e9t\u00e9$", "\u00c9T\u00c9", true},
      {"^\\w+$", "\u00e9t\u00e9", false},  // \w is ASCII
      {"^.{3}$", "\u20ac\u00e9x", true},   // code units, not bytes
      {"(?r)^[a-c]+$", "abc", true},       // r is accepted and ignored
      {"[(?g)]", "g", true},               // inside a class nothing is translated
  };
  for (const Case& c : cases) {
    // A new object for each row, so that an inline modifier such as (?i) can't carry over into the
    // next one.
    TRegExpr re(W(c.pattern));
    EXPECT_EQ(re.Exec(W(c.text)), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(RegExpr, MatchPositionsAndTexts) {
  TRegExpr re(u"(\\d+)-(\\d+)?(x)?");
  ASSERT_TRUE(re.Exec(u"ab 12-345 and 6-"));
  // Three characters, "ab ", come before the match, so it starts at 4.
  EXPECT_EQ(re.MatchPos(0), 4);
  EXPECT_EQ(re.MatchLen(0), 6);
  EXPECT_EQ(re.Match(0), u"12-345");
  EXPECT_EQ(re.Match(2), u"345");
  EXPECT_EQ(re.MatchPos(3), -1);
  EXPECT_EQ(re.Match(3), u"");
  // The number of the last group that took part, not of those in the expression: (x) found nothing
  // here, and in the next match the second group is missing as well.
  EXPECT_EQ(re.SubExprMatchCount(), 2);
  ASSERT_TRUE(re.ExecNext());
  EXPECT_EQ(re.Match(0), u"6-");
  EXPECT_EQ(re.MatchPos(2), -1);
  EXPECT_EQ(re.SubExprMatchCount(), 1);
  EXPECT_FALSE(re.ExecNext());
  // A failed search clears the previous match instead of leaving it readable.
  EXPECT_EQ(re.MatchPos(0), -1);
  // Searches the same text again from its fifth character, the 2 of "12", even after ExecNext has
  // run out.
  ASSERT_TRUE(re.ExecPos(5));
  EXPECT_EQ(re.Match(0), u"2-345");
}

TEST(RegExpr, EmptyMatchesAdvance) {
  TRegExpr re(u"x*");
  ASSERT_TRUE(re.Exec(u"axb"));
  // x* matches empty before "a", takes the "x" at 2, then matches empty before "b" and at the end.
  // After an empty match the search must step one character on, or this loop would never finish.
  std::vector<std::pair<int, int>> seen;
  do seen.emplace_back(re.MatchPos(), re.MatchLen());
  while (re.ExecNext());
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 0}, {4, 0}}));
}

TEST(RegExpr, Modifiers) {
  TRegExpr re(u"^a.+?c");
  EXPECT_EQ(re.ModifierStr(), u"rsg-imx");
  ASSERT_TRUE(re.Exec(u"abcbc"));
  EXPECT_EQ(re.Match(), u"abc");
  re.SetModifierG(false);  // repeats turn lazy: "+?" becomes greedy
  ASSERT_TRUE(re.Exec(u"abcbc"));
  EXPECT_EQ(re.Match(), u"abcbc");
  // Letters before the minus are switched on and those after it off; letters not named keep their
  // state.
  re.SetModifierStr(u"i-s");
  EXPECT_TRUE(re.ModifierI());
  EXPECT_FALSE(re.ModifierS());
  EXPECT_FALSE(re.Exec(u"A\nbc"));
  EXPECT_TRUE(re.Exec(u"Abc"));
  EXPECT_THROW(re.SetModifierStr(u"q"), ERegExpr);

  // The inline form of the same switch: a plain + now stops after one "a".
  TRegExpr lazy(u"(?-g)a+");
  ASSERT_TRUE(lazy.Exec(u"aaa"));
  EXPECT_EQ(lazy.Match(), u"a");

  // Without m, ^ and $ hold only at the ends of the whole text; with it they also hold at line
  // breaks.
  TRegExpr lines(u"^b$");
  EXPECT_FALSE(lines.Exec(u"a\nb\nc"));
  lines.SetModifierM(true);
  EXPECT_TRUE(lines.Exec(u"a\nb\nc"));
}

TEST(RegExpr, BadExpressionsFailToCompile) {
  for (const char16_t* bad : {u"[0-9", u"(ab", u"a{2,1}", u"*a", u""}) {
    // Construction accepts a bad expression; the error comes from Compile. An empty expression
    // counts as bad too.
    TRegExpr re(bad);
    EXPECT_THROW(re.Compile(), ERegExpr) << U8(bad);
  }
  TRegExpr re(u"(ab");
  try {
    // Exec compiles on first use, so it raises the same error, with the expression quoted in the
    // message.
    re.Exec(u"ab");
    FAIL();
  } catch (const ERegExpr& e) {
    EXPECT_NE(e.Message().find(u"(ab"), WideString::npos);
  }
}

TEST(RegExpr, MatchLimitStopsCatastrophicBacktracking) {
  // The nested repeats can divide 40 letters in 2^39 ways, and the final "b" makes each of them
  // fail. Hitting the limit raises an error rather than reporting "no match", which would be a
  // false answer.
  TRegExpr re(u"^(a+)+$");
  WideString text(40, u'a');
  text += u'b';
  EXPECT_THROW(re.Exec(text), ERegExpr);
  // The same expression stays usable on ordinary texts.
  EXPECT_TRUE(re.Exec(u"aaaa"));
  re.SetMatchLimit(50);
  EXPECT_THROW(re.Exec(WideString(30, u'a') + u'b'), ERegExpr);
}

TEST(RegExpr, LoneSurrogatesDoNotBreakTheSearch) {
  TRegExpr re(u"^a.b$");
  // Built unit by unit, because a string literal can't hold half a surrogate pair.
  WideString text = u"a";
  text += char16_t(0xD800);
  text += u"b";
  EXPECT_FALSE(re.Exec(text));            // an invalid unit matches nothing
  EXPECT_TRUE(re.Exec(u"a\U0001F600b"));  // a pair is one character
}

}  // namespace
