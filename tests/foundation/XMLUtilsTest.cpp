/*
 * Checks text helpers against tables of exact results: escaping, accent and namespace removal,
 * search and replace, byte conversions, template variables and the repair of serialised XML.
 * Functions of one shape share a table through function pointers, and the others have their own
 * loop or direct calls. Many results are compared through U8, so that a failure prints as readable
 * text. Each test builds its own input and needs none of the others to run first.
 */
#include "foundation/XMLUtils.h"

#include <gtest/gtest.h>

#include "platform/win/WideStrings.h"

namespace {

// One row for a function that maps text to text. The name is printed on failure, since a function
// pointer would not tell which row broke.
struct TextCase {
  const char* name;
  WideString (*fn)(std::u16string_view);
  WideString in;
  WideString out;
};

// These wrappers have exactly the signature of TextCase::fn; a function pointer adapts neither
// parameter types nor default arguments.
WideString Escape(std::u16string_view s) { return EscapeForAttribute(s); }
WideString Cdata(std::u16string_view s) { return EscapeCDATA(s); }
WideString Accents(std::u16string_view s) { return RemoveAccents(s); }
WideString NoNs(std::u16string_view s) { return RemoveXMLNS(s); }

// EscapeCDATA closes and reopens the section after every "]]", whether or not ">" follows, so
// "]]]]" is split twice. EscapeForAttribute drops CR and LF and doubles backslashes. RemoveXMLNS
// takes out only default declarations with a closing quote and leaves the space before them.
TEST(XMLUtils, TextFunctionTable) {
  const TextCase cases[] = {
      {"cdata", Cdata, u"a]]>b", u"a]]]]><![CDATA[>b"},
      {"cdata-none", Cdata, u"a]b", u"a]b"},
      {"cdata-twice", Cdata, u"]]]]", u"]]]]><![CDATA[]]]]><![CDATA["},
      {"attr", Escape, u"a\r\nb\"c'd\\e", u"ab&quot;c&#39;d\\\\e"},
      {"attr-lf-only", Escape, u"\n\n", u""},
      {"accents", Accents, W("Crème brûlée"), u"Creme brulee"},
      {"accents-marks", Accents, u"l'a@b", u"l_a_b"},
      {"accents-capitals", Accents, W("ÀÉÎÕÜÇÑÝ"), u"aeioucny"},
      {"accents-kept", Accents, W("ÐßÞð÷×þ"), W("ÐßÞð÷×þ")},
      {"accents-c1", Accents, WideString{char16_t(138), char16_t(140), char16_t(159)}, u"soy"},
      {"accents-beyond", Accents, u"\u0160\u0152", u"\u0160\u0152"},
      {"xmlns", NoNs, u"<a xmlns=\"urn:x\" b=\"1\">", u"<a  b=\"1\">"},
      {"xmlns-prefixed", NoNs, u"<a xmlns:p=\"urn:p\" xmlns=\"u\"/>", u"<a xmlns:p=\"urn:p\" />"},
      {"xmlns-several", NoNs, u"<a xmlns=\"1\"><b xmlns=\"2\"/></a>", u"<a ><b /></a>"},
      {"xmlns-unterminated", NoNs, u"<a xmlns=\"urn", u"<a xmlns=\"urn"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(c.fn(c.in)), U8(c.out)) << c.name;
}

TEST(XMLUtils, RemoveAccentsKeepsLength) {
  WideString all;
  // Starts at 1, so code unit i sits at index i - 1 of the result.
  for (int i = 1; i < 512; ++i) all += char16_t(i);
  WideString r = RemoveAccents(all);
  ASSERT_EQ(r.size(), all.size());
  for (int i = 1; i < 512; ++i) {
    char16_t c = r[i - 1];
    bool changed = c != char16_t(i);
    // Only the table's code units change, and they become "_" or a lower-case letter.
    if (changed) {
      EXPECT_TRUE(c == u'_' || (c >= u'a' && c <= u'z')) << i;
    }
    if (i >= 256) {
      EXPECT_FALSE(changed) << i;
    }
  }
}

// The search ignores case and goes left to right without overlap: in "aaa" the first "aa" becomes
// "b" and the last "a" stays, giving "ba". An empty search text changes nothing.
TEST(XMLUtils, WideStringReplace) {
  struct {
    WideString text, oldText, newText, out;
  } cases[] = {
      {u"aXbxc", u"X", u"-", u"a-b-c"},
      {u"abc", u"", u"z", u"abc"},
      {u"", u"a", u"z", u""},
      {u"aaa", u"aa", u"b", u"ba"},
      {u"Hello HELLO", u"hello", u"bye", u"bye bye"},
      {u"keep Case x", u"X", u"Y", u"keep Case Y"},
      {u"abc", u"abcd", u"z", u"abc"},
      {u"a b[c]", u" ", u"_", u"a_b[c]"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(WideStringReplace(c.text, c.oldText, c.newText)), U8(c.out)) << U8(c.text);
}

// Positions count from 1 and 0 means not found. From 3, the next "b" of "abcb" is at 4; a start
// below 1 searches from the beginning, and one past the end finds nothing.
TEST(XMLUtils, WidePosEx) {
  EXPECT_EQ(WidePosEx(u"b", u"abcb", 1), 2);
  EXPECT_EQ(WidePosEx(u"b", u"abcb", 3), 4);
  EXPECT_EQ(WidePosEx(u"b", u"abcb", -5), 2);
  EXPECT_EQ(WidePosEx(u"b", u"abcb", 5), 0);
  EXPECT_EQ(WidePosEx(u"", u"abcb", 1), 0);
  EXPECT_EQ(WidePosEx(u"B", u"abcb", 1), 0);  // exact code units
}

TEST(XMLUtils, HexAndUtf8Forms) {
  // The explicit length is needed because the first byte is 0, which would end a C string.
  EXPECT_EQ(StrToHex(std::string("\x00\x1F\xFF", 3)), u"001FFF");
  EXPECT_EQ(StrToHex(""), u"");
  EXPECT_EQ(CharToUTF8('A'), u"A");
  EXPECT_EQ(WideToAnsi(Latin1ToUTF8("\xE9")), "\xC3\xA9");
  std::string all;
  for (int i = 1; i < 256; ++i) all += char(i);
  // Read back as 8-bit text, the result is the UTF-8 encoding of the bytes as ISO-8859-1.
  std::u16string asLatin1;
  // An ISO-8859-1 byte equals its Unicode code point, so widening each byte gives the expected
  // text. Reading it as unsigned char keeps E9 from turning into FFE9 where char is signed.
  for (unsigned char b : all) asLatin1 += char16_t(b);
  EXPECT_EQ(WideToAnsi(Latin1ToUTF8(all)), U8(asLatin1));
}

TEST(XMLUtils, RemoveCharSplitAndIdent) {
  EXPECT_EQ(RemoveChar(u"a-b-c", '-'), u"abc");
  EXPECT_EQ(RemoveChar(W("caf\xC3\xA9!"), '\xE9'), u"caf!");  // 8-bit é
  // Preset so that the failing call below can show it leaves both outputs untouched. A successful
  // split cuts at the first separator only.
  WideString l = u"unset", r = u"unset";
  EXPECT_TRUE(SplitString(u"key=value=x", '=', l, r));
  EXPECT_EQ(l, u"key");
  EXPECT_EQ(r, u"value=x");
  l = r = u"unset";
  EXPECT_FALSE(SplitString(u"key", '=', l, r));
  EXPECT_EQ(l, u"unset");
  EXPECT_EQ(r, u"unset");
  for (char16_t c : WideString(u"azAZ09_")) EXPECT_TRUE(IsIdentChar(c)) << int(c);
  for (char16_t c : W("- .$é\xC3\x80\xC3\xBF")) EXPECT_FALSE(IsIdentChar(c)) << int(c);
}

// Copies the list into a vector, which gtest can compare and print whole.
std::vector<WideString> Items(const TWideStrings& l) {
  std::vector<WideString> out;
  for (int i = 0; i < l.Count(); ++i) out.push_back(l[i]);
  return out;
}

TEST(XMLUtils, ExtractVariablesTable) {
  // Names that differ only in case count as one and keep the first spelling, so {$a}, {$B}, {$A}
  // give a and B. After a match the search goes on inside the name just found, which is why
  // "{$a{$b}" also gives b.
  struct {
    WideString text;
    std::vector<WideString> names;
  } cases[] = {
      {u"no variables here", {}},
      {u"", {}},
      {u"{$a} and {$B} then {$A}", {u"a", u"B"}},
      {u"x{$first}y{$second}", {u"first", u"second"}},
      {u"{$open and no close", {}},
      {u"{$a}{$b", {u"a"}},
      {u"{$}", {u""}},
      {u"{$a{$b}", {u"a{$b", u"b"}},  // the name runs to the first "}"
      {u"$a} {a}", {}},
  };
  TWideStrings list;
  for (const auto& c : cases) {
    // The old entry must disappear even when the text has no variables.
    list.Add(u"stale");
    ExtractVariables(c.text, list);
    EXPECT_EQ(Items(list), c.names) << U8(c.text);
  }
}

// Keeps a count of living instances in the test's own variable, which must outlive them.
struct Counted : TObject {
  explicit Counted(int& n) : n_(n) { ++n_; }
  ~Counted() override { --n_; }
  int& n_;
};

TEST(XMLUtils, FreeStringsObjects) {
  int alive = 0;
  TWideStrings list;
  list.AddObject(u"a", new Counted(alive));
  // An entry without an object must be passed over, not freed.
  list.Add(u"no object");
  list.AddObject(u"c", new Counted(alive));
  ASSERT_EQ(alive, 2);
  FreeStringsObjects(&list);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(list.Count(), 0);
  FreeStringsObjects(nullptr);  // nothing for no list
}

}  // namespace

// Serialised XML with forbidden characters, raw or as references (which
// serialisers write for them), becomes a document that reads back; CDATA
// sections and comments keep their text, references included.
TEST(XMLUtils, WellFormedXMLTextReplacesForbiddenCharacters) {
  // 1114112 is 0x110000, one past the last code point, and 65534 is U+FFFE. A forbidden reference
  // becomes the reference &#xFFFD;, a raw character becomes U+FFFD itself. "&amp;#1;" and the
  // incomplete forms are no references and stay.
  struct Case {
    std::u16string_view xml, expected;
  } cases[] = {
      {u"<a>x&#1;y</a>", u"<a>x&#xFFFD;y</a>"},
      {u"<a b=\"&#x1F;&#9;&#xD7FF;&#65534;\"/>", u"<a b=\"&#xFFFD;&#9;&#xD7FF;&#xFFFD;\"/>"},
      {u"<a>&#1114112;&#x10FFFF;&#0;</a>", u"<a>&#xFFFD;&#x10FFFF;&#xFFFD;</a>"},
      {u"<a>\u0001</a>", u"<a>\uFFFD</a>"},
      {u"<a><![CDATA[&#1;\u0002]]><!-- &#1; -->&#1;</a>", u"<a><![CDATA[&#1;\uFFFD]]><!-- &#1; -->&#xFFFD;</a>"},
      {u"<a>&amp;#1; &#; &#x; &#12</a>", u"<a>&amp;#1; &#; &#x; &#12</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(WellFormedXMLText(c.xml), c.expected) << U8(WideString(c.xml));
  // Half a surrogate pair at the end of the text counts as forbidden too.
  EXPECT_EQ(ReplaceNonXMLChars(WideString(u"a") + char16_t(0xDBFF)), u"a\uFFFD");
  EXPECT_EQ(EscapeCDATA(u"x]]>\u0008"), u"x]]]]><![CDATA[>\uFFFD");
}

// Under a declared encoding, the characters it lacks become references in
// text and attribute values only; markup, comments, CDATA sections and
// processing instructions are left as they are.
TEST(XMLUtils, TheCharactersAnEncodingLacksBecomeReferences) {
  // References are decimal: U+20AC is 8364, and the pair for U+1D11E becomes the single 119070. In
  // the last row the quoted ">" does not end the tag, so the euro sign after it is still part of
  // the attribute value.
  struct {
    const char16_t* encoding;
    const char16_t* xml;
    const char16_t* expected;
  } cases[] = {
      {u"ISO-8859-1", u"<a t=\"\u20AC\u00E9\">caf\u00E9 \u20AC</a>", u"<a t=\"&#8364;\u00E9\">caf\u00E9 &#8364;</a>"},
      {u"iso-8859-1", u"<a>\u0085</a>", u"<a>&#133;</a>"},         // a C1 control: the pages differ there
      {u"ISO-8859-1", u"<a>\U0001D11E</a>", u"<a>&#119070;</a>"},  // a surrogate pair: one reference
      {u"UTF-8", u"<a>\u00E9</a>", u"<a>&#233;</a>"},
      {u"windows-1252", u"<a>\u20AC\u0100</a>", u"<a>\u20AC&#256;</a>"},
      {u"ISO-8859-1", u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- \u20AC --><a><![CDATA[\u20AC]]>\u20AC</a>",
       u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- \u20AC --><a><![CDATA[\u20AC]]>&#8364;</a>"},
      {u"ISO-8859-1", u"<a b='x>\u20AC'>\u20AC</a>", u"<a b='x>&#8364;'>&#8364;</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.xml));
    EXPECT_EQ(U8(ReferenceWhatTheEncodingLacks(c.xml, c.encoding)), U8(c.expected));
  }
}
