#include <gtest/gtest.h>

#include "platform/win/Escape.h"

namespace {

using EscapeFunction = WideString (*)(std::u16string_view);

struct EscapeCase {
  const char* Kind;
  EscapeFunction Escape;
  std::u16string_view Text;
  std::u16string_view Expected;
};

// Every character an XML, HTML or script kind gives meaning to, and a few plain ones.
constexpr std::u16string_view kAll = u"a&b<c>d\"e'f{g}\th\ni\rj\u00e9";

const EscapeCase kCases[] = {
    {"XmlText", EscapeXmlText, kAll, u"a&amp;b&lt;c&gt;d\"e'f{g}\th\ni\rj\u00e9"},
    {"XmlAttribute", EscapeXmlAttribute, kAll, u"a&amp;b&lt;c>d&quot;e'f{g}\th\ni\rj\u00e9"},
    {"XmlAttributeAndWhitespace", EscapeXmlAttributeAndWhitespace, kAll,
     u"a&amp;b&lt;c>d&quot;e'f{g}&#9;h&#10;i&#13;j\u00e9"},
    {"XmlSingleQuotedAttribute", EscapeXmlSingleQuotedAttribute, kAll, u"a&amp;b&lt;c>d\"e&apos;f{g}\th\ni\rj\u00e9"},
    {"HtmlText", EscapeHtmlText, kAll, u"a&amp;b&lt;c&gt;d&quot;e&#39;f{g}\th\ni\rj\u00e9"},
    {"HtmlTextAndBrace", EscapeHtmlTextAndBrace, kAll, u"a&amp;b&lt;c&gt;d&quot;e&#39;f&#123;g}\th\ni\rj\u00e9"},
    {"ScriptStringText", EscapeScriptStringText, kAll,
     u"a\\u0026b\\u003Cc\\u003Ed\\u0022e\\u0027f\\u007Bg}\th\\u000Ai\\u000Dj\u00e9"},
    {"ScriptStringText", EscapeScriptStringText, u"\\ \u2028\u2029</script>",
     u"\\u005C \\u2028\\u2029\\u003C/script\\u003E"},
    {"ScriptStringTextAndControls", EscapeScriptStringTextAndControls, kAll,
     u"a\\x26b\\x3Cc\\x3Ed\\\"e\\'f{g}\\x09h\\ni\\rj\u00e9"},
    {"ScriptStringTextAndControls", EscapeScriptStringTextAndControls, u"\\ \u2028\u2029</script>",
     u"\\\\ \\u2028\\u2029\\x3C/script\\x3E"},
    // The other characters below the blank in the short form as well, up to U+001F; DEL is kept.
    {"ScriptStringTextAndControls", EscapeScriptStringTextAndControls, std::u16string_view(u"\0\x01\x1F\x7F", 4),
     u"\\x00\\x01\\x1F\x7F"},
    {"UrlComponent", EscapeUrlComponent, u"AZaz09-_.~", u"AZaz09-_.~"},
    {"UrlComponent", EscapeUrlComponent, u"a b&c=d/e?f#g%h+i'", u"a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2Bi%27"},
    {"UrlComponent", EscapeUrlComponent, u"caf\u00e9 \u20ac", u"caf%C3%A9%20%E2%82%AC"},
    // A reference already in the text is escaped again, never kept.
    {"XmlText", EscapeXmlText, u"&amp;", u"&amp;amp;"},
    {"HtmlText", EscapeHtmlText, u"&#39;", u"&amp;#39;"},
    // Empty text and text without special characters come back unchanged.
    {"XmlAttribute", EscapeXmlAttribute, u"", u""},
    {"HtmlTextAndBrace", EscapeHtmlTextAndBrace, u"plain text 123", u"plain text 123"},
    // Characters outside the basic plane pass through whole.
    {"XmlSingleQuotedAttribute", EscapeXmlSingleQuotedAttribute, u"\U0001F600<", u"\U0001F600&lt;"},
};

TEST(Escape, EachKindReplacesExactlyItsCharacters) {
  for (const EscapeCase& c : kCases)
    EXPECT_EQ(c.Escape(c.Text), WideString(c.Expected)) << c.Kind << ": " << U8(c.Text);
}

// The form encoding works on bytes already in the page's code page.
TEST(Escape, FormValueKeepsItsSafeBytesAndWritesTheSpaceAsPlus) {
  struct {
    std::string_view Bytes;
    const char* Expected;
  } cases[] = {
      {"AZaz09!$'()*-.@_", "AZaz09!$'()*-.@_"},
      {"a b", "a+b"},
      {"a+b&c=d%e/f~g\"h", "a%2Bb%26c%3Dd%25e%2Ff%7Eg%22h"},
      {"\r\n\t", "%0D%0A%09"},
      {"caf\xE9\xFF", "caf%E9%FF"},
      {std::string_view("\0x", 2), "%00x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFormValue(c.Bytes), c.Expected) << c.Bytes;
}

}  // namespace
