/*
 * Escapes text by copying it character by character and swapping reserved characters for a longer
 * spelling. The XML and HTML functions differ only in the replacement list they hand to Replace,
 * while the script, URL and form functions run their own loops. No state is kept between calls.
 * Escaping is not idempotent: a second pass turns "&amp;" into "&amp;amp;", so a value must be
 * escaped once, where it is pasted in.
 */
#include "platform/win/Escape.h"

#include <initializer_list>

namespace {

struct Replacement {
  char16_t Character;
  std::u16string_view Text;
};

// Makes one pass over the input and never rescans what it has appended, so the "&" of an inserted
// "&lt;" is not escaped again, wherever the ampersand stands in the list.
WideString Replace(std::u16string_view text, std::initializer_list<Replacement> replacements) {
  WideString out;
  out.reserve(text.size() + text.size() / 8);
  for (char16_t c : text) {
    const Replacement* found = nullptr;
    for (const Replacement& r : replacements)
      if (r.Character == c) {
        found = &r;
        break;
      }
    if (found) out += found->Text;
    else out += c;
  }
  return out;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The byte is unsigned so that values from 0x80 up index the table correctly: 0xE9 gives 14 and 9,
// hence "%E9".
void AppendPercentEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr Replacement kAmpersand{u'&', u"&amp;"};
constexpr Replacement kLess{u'<', u"&lt;"};
constexpr Replacement kGreater{u'>', u"&gt;"};
constexpr Replacement kQuote{u'"', u"&quot;"};

}  // namespace

WideString EscapeXmlText(std::u16string_view text) { return Replace(text, {kAmpersand, kLess, kGreater}); }

WideString EscapeXmlAttribute(std::u16string_view text) { return Replace(text, {kAmpersand, kLess, kQuote}); }

WideString EscapeXmlAttributeAndWhitespace(std::u16string_view text) {
  return Replace(text, {kAmpersand, kLess, kQuote, {u'\t', u"&#9;"}, {u'\n', u"&#10;"}, {u'\r', u"&#13;"}});
}

WideString EscapeXmlSingleQuotedAttribute(std::u16string_view text) {
  return Replace(text, {kAmpersand, kLess, {u'\'', u"&apos;"}});
}

WideString EscapeHtmlText(std::u16string_view text) {
  return Replace(text, {kAmpersand, kLess, kGreater, kQuote, {u'\'', u"&#39;"}});
}

WideString EscapeHtmlTextAndBrace(std::u16string_view text) {
  return Replace(text, {kAmpersand, kLess, kGreater, kQuote, {u'\'', u"&#39;"}, {u'{', u"&#123;"}});
}

WideString EscapeScriptStringText(std::u16string_view text) {
  WideString out;
  out.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'\\':
      case u'\'':
      case u'"':
      case u'<':
      case u'>':
      case u'&':
      case u'\r':
      case u'\n':
      case u'{':
      case u'\u2028':
      case u'\u2029':
        out += u"\\u" + IntToHexW(uint64_t(c), 4);
        break;
      default:
        out += c;
    }
  }
  return out;
}

WideString EscapeScriptStringTextAndControls(std::u16string_view text) {
  WideString out;
  out.reserve(text.size());
  for (char16_t c : text) {
    // Carriage return and line feed are tested before the range below 0x20, which would otherwise
    // catch them and write the \x form.
    if (c == u'\\' || c == u'"' || c == u'\'') out += {u'\\', c};
    else if (c == u'\r') out += u"\\r";
    else if (c == u'\n') out += u"\\n";
    else if (c < 0x20 || c == u'<' || c == u'>' || c == u'&') out += u"\\x" + IntToHexW(c, 2);
    else if (c == u'\u2028' || c == u'\u2029') out += u"\\u" + IntToHexW(c, 4);
    else out += c;
  }
  return out;
}

WideString EscapeUrlComponent(std::u16string_view text) {
  std::string out;
  // Percent-encoding works on UTF-8 bytes, not on UTF-16 units: U+00E9 becomes "%C3%A9".
  for (unsigned char c : WideToUtf8(text)) {
    if (IsAsciiAlphanumeric(c) || c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
    else AppendPercentEscape(out, c);
  }
  return Utf8ToWide(out);
}

std::string EscapeFormValue(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // A literal "+" is not in the kept set and becomes "%2B", so a "+" in the result can only
    // stand for a space.
    if (IsAsciiAlphanumeric(c) || std::string_view("!$'()*-.@_").find(char(c)) != std::string_view::npos)
      out += char(c);
    else if (c == ' ') out += '+';
    else AppendPercentEscape(out, c);
  }
  return out;
}
