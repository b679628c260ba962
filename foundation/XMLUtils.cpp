/*
 * Converts and repairs text around XML: name and value lists to and from contexts, escapes for
 * attributes and CDATA, accent removal, searching and splitting. One group replaces characters,
 * and references to characters, that XML does not allow, one character at a time through a common
 * step. A separate scanner follows the markup by state and writes what the declared encoding
 * cannot carry as numeric references. The functions share no changing state; the accent table is a
 * constant.
 */
#include "foundation/XMLUtils.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "foundation/Errors.h"
#include "platform/com/StdXML.h"
#include "platform/win/Exceptions.h"
#include "platform/win/WideStrings.h"
#include "platform/win/WideText.h"

namespace {

// Starts as the identity, so an entry not set below maps to itself. Each entry is a single
// character, which keeps the length of a text. Accented capitals go to lower-case letters: 201 and
// 233 both give e.
constexpr std::array<char16_t, 256> MakeAccentTable() {
  std::array<char16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = char16_t(i);
  auto set = [&t](int from, int to, char16_t c) {
    for (int i = from; i <= to; ++i) t[i] = c;
  };
  set(39, 39, u'_');
  set(64, 64, u'_');
  set(138, 138, u's');
  set(154, 154, u's');
  set(142, 142, u'z');
  set(158, 158, u'z');
  set(159, 159, u'y');
  set(221, 221, u'y');
  set(253, 253, u'y');
  set(255, 255, u'y');
  set(140, 140, u'o');
  set(210, 214, u'o');
  set(216, 216, u'o');
  set(242, 246, u'o');
  set(248, 248, u'o');
  set(192, 198, u'a');
  set(224, 230, u'a');
  set(199, 199, u'c');
  set(231, 231, u'c');
  set(200, 203, u'e');
  set(232, 235, u'e');
  set(204, 207, u'i');
  set(236, 239, u'i');
  set(209, 209, u'n');
  set(241, 241, u'n');
  set(217, 220, u'u');
  set(249, 252, u'u');
  return t;
}

constexpr std::array<char16_t, 256> kAccentTable = MakeAccentTable();

}  // namespace

void StringsToContext(IXMLContext* context, const TWideStrings& list) {
  for (int i = 0; i < list.Count(); ++i) {
    // An item with an empty name is stored under its whole text with an empty value, so a bare
    // "abc" becomes the name abc.
    WideString name = list.GetName(i);
    if (!name.empty()) context->Set_Values(name, list.GetValueFromIndex(i));
    else context->Set_Values(list[i], WideString());
  }
}

void ContextToStrings(TWideStrings& list, IXMLContext* context) {
  list.Clear();
  const int32_t count = context->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    WideString name = context->GetName(i);
    list.Add(name + u"=" + context->GetValue(name));
  }
}

WideString StrToHex(std::string_view bytes) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  WideString out;
  out.reserve(bytes.size() * 2);
  // Taken as unsigned, since a negative char would index outside the digits. Byte 0xAF gives A
  // from the high half and F from the low one.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Removes default namespace declarations in double quotes by plain text search; a prefixed one
// such as xmlns:a does not match. The blank in front of a removed declaration stays.
WideString RemoveXMLNS(std::u16string_view text) {
  static constexpr std::u16string_view kDecl = u"xmlns=\"";
  WideString out;
  out.reserve(text.size());
  size_t p = 0;
  for (;;) {
    size_t q = text.find(kDecl, p);
    if (q == std::u16string_view::npos) break;
    size_t close = text.find(u'"', q + kDecl.size());
    if (close == std::u16string_view::npos) break;  // unterminated: keep the rest as it is
    out.append(text.substr(p, q - p));
    p = close + 1;
  }
  out.append(text.substr(p));
  return out;
}

// Answers one wide character per UTF-8 byte, not the decoded letter. For 233, 233 / 64 is 3 and
// 233 % 64 is 41, giving the bytes C3 and A9, each widened through AnsiCharToWide.
WideString CharToUTF8(unsigned char c) {
  if (c < 128) return WideString(1, char16_t(c));
  WideString out;
  out += AnsiCharToWide((unsigned char)(0xC0 + c / 64));
  out += AnsiCharToWide((unsigned char)(0x80 + c % 64));
  return out;
}

WideString Latin1ToUTF8(std::string_view bytes) {
  WideString out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += CharToUTF8(b);
  return out;
}

WideString RemoveChar(std::u16string_view text, char c) {
  char16_t w = AnsiCharToWide((unsigned char)c);
  WideString out;
  out.reserve(text.size());
  for (char16_t ch : text)
    if (ch != w) out += ch;
  return out;
}

WideString EscapeForAttribute(std::u16string_view text) {
  WideString out;
  out.reserve(text.size() + text.size() / 8 + 8);
  for (char16_t ch : text) {
    switch (ch) {
      // Line breaks are dropped, not replaced, so the words on either side of one run together.
      case u'\n':
      case u'\r':
        break;
      case u'"':
        out += u"&quot;";
        break;
      case u'\'':
        out += u"&#39;";
        break;
      case u'\\':
        out += u"\\\\";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Treats the list as owner of its objects: each must come from new and stand in one slot only,
// since every filled slot is deleted. The list itself stays with the caller, emptied.
void FreeStringsObjects(TWideStrings* list) {
  if (!list) return;
  auto work = [&] {
    for (int i = 0; i < list->Count(); ++i) {
      TObject* object = list->GetObject(i);
      if (!object) continue;
      list->PutObject(i, nullptr);  // never leave a freed object in the list
      delete object;
    }
    list->Clear();
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.FreeStringsObjects"); });
}

void ExtractVariables(std::u16string_view text, TWideStrings& list) {
  list.Clear();
  std::u16string_view rest = text;
  for (;;) {
    size_t open = rest.find(u"{$");
    if (open == std::u16string_view::npos) return;
    // Only the opening mark is skipped, so the next search also looks inside the name just read:
    // "{$a{$b}" gives "a{$b" and then "b". An opening without a closing brace ends the scan.
    rest.remove_prefix(open + 2);
    size_t close = rest.find(u'}');
    if (close == std::u16string_view::npos) return;
    WideString name(rest.substr(0, close));
    if (list.IndexOf(name) == -1) list.Add(name);
  }
}

bool IsIdentChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_';
}

// Positions count from 1, and 0 means not found. Looking for "b" in "abcb" from 3 searches from
// index 2, finds index 3 and answers 4.
int32_t WidePosEx(std::u16string_view sub, std::u16string_view text, int32_t start) {
  if (sub.empty()) return 0;
  if (start < 1) start = 1;
  if (size_t(start) > text.size()) return 0;
  size_t q = text.find(sub, size_t(start - 1));
  return q == std::u16string_view::npos ? 0 : int32_t(q + 1);
}

WideString EscapeCDATA(std::u16string_view text) {
  // Cuts the section after every "]]", so that no "]]>" from the text can end it early: "a]]>b"
  // becomes "a]]]]><![CDATA[>b", which a parser reads back as the same text. The caller writes the
  // outer opening and closing marks.
  return WideStringReplace(ReplaceNonXMLChars(text), u"]]", u"]]]]><![CDATA[");
}

bool IsXMLChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

namespace {

constexpr char16_t kReplacementChar = 0xFFFD;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends text[i] (with its low surrogate) or the replacement; answers the
// code units taken.
size_t AppendXMLChar(std::u16string_view text, size_t i, WideString& out) {
  char16_t c = text[i];
  // A valid pair is copied whole, as its halves tested singly would each become the replacement.
  if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    out += c;
    out += text[i + 1];
    return 2;
  }
  out += IsXMLChar(c) ? c : kReplacementChar;  // a lone surrogate is no character either
  return 1;
}

// The code point of a character reference "&#...;" at i and its length, or
// false when none stands there.
bool CharReferenceAt(std::u16string_view text, size_t i, char32_t& code, size_t& length) {
  if (text.compare(i, 2, u"&#") != 0) return false;
  size_t p = i + 2;
  bool hex = p < text.size() && text[p] == u'x';
  if (hex) ++p;
  uint64_t v = 0;
  size_t digits = 0;
  // Ten digits at most keep the value far inside 64 bits, even in hex. A longer run leaves a digit
  // where the semicolon must be and is not taken as a reference.
  for (; p < text.size() && digits < 10; ++p, ++digits) {
    char16_t c = text[p];
    int d = c >= u'0' && c <= u'9'          ? c - u'0'
            : hex && c >= u'a' && c <= u'f' ? c - u'a' + 10
            : hex && c >= u'A' && c <= u'F' ? c - u'A' + 10
                                            : -1;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + uint64_t(d);
  }
  if (digits == 0 || p >= text.size() || text[p] != u';') return false;
  // Anything beyond the last code point becomes 0x110000, which IsXMLChar refuses, so the
  // narrowing cannot wrap a huge number into a valid character.
  code = v > 0x10FFFF ? 0x110000 : char32_t(v);
  length = p + 1 - i;
  return true;
}

}  // namespace

WideString ReplaceNonXMLChars(std::u16string_view text) {
  WideString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) i += AppendXMLChar(text, i, out);
  return out;
}

WideString WellFormedXMLText(std::u16string_view xml) {
  static constexpr std::pair<std::u16string_view, std::u16string_view> kVerbatim[] = {{u"<![CDATA[", u"]]>"},
                                                                                      {u"<!--", u"-->"}};
  WideString out;
  out.reserve(xml.size());
  for (size_t i = 0; i < xml.size();) {
    // CDATA sections and comments hold no references: only their characters count.
    size_t end = 0;
    for (const auto& [open, close] : kVerbatim)
      if (xml.compare(i, open.size(), open) == 0) {
        size_t at = xml.find(close, i + open.size());
        // An unterminated section or comment runs to the end of the text. A match always gives an
        // end above zero, so zero can mean that none opens here.
        end = at == std::u16string_view::npos ? xml.size() : at + close.size();
      }
    if (end > 0) {
      while (i < end) i += AppendXMLChar(xml, i, out);
      continue;
    }
    char32_t code = 0;
    size_t length = 0;
    // Only a reference to a forbidden character is rewritten: "&#0;" becomes "&#xFFFD;". A
    // permitted one falls to the other branch, which copies its ampersand and leaves the rest to
    // later rounds.
    if (CharReferenceAt(xml, i, code, length) && !IsXMLChar(code)) {
      out += u"&#xFFFD;";
      i += length;
    } else {
      i += AppendXMLChar(xml, i, out);
    }
  }
  return out;
}

WideString RemoveAccents(std::u16string_view text) {
  auto work = [&] {
    WideString out(text);
    // Units from 256 up stay as they are, which also keeps the index inside the table. "D'Été"
    // becomes "D_ete".
    for (char16_t& ch : out)
      if (ch < 256) ch = kAccentTable[ch];
    return out;
  };
  return AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"XMLUtils.RemoveAccents"); });
}

bool SplitString(std::u16string_view text, char c, WideString& left, WideString& right) {
  size_t q = text.find(AnsiCharToWide((unsigned char)c));
  if (q == std::u16string_view::npos) return false;
  // Splits at the first separator: "a=b=c" at "=" gives "a" and "b=c". The text must not be a view
  // of left, which is overwritten before right is cut; without a separator both stay untouched.
  left = WideString(text.substr(0, q));
  right = WideString(text.substr(q + 1));
  return true;
}

WideString WideStringReplace(std::u16string_view text, std::u16string_view oldText, std::u16string_view newText) {
  if (oldText.empty()) return WideString(text);
  // Per-unit upper-casing keeps the length, so positions in the upper-cased
  // copy are positions in the given text.
  const WideString t = WideUpperCase(text);
  const WideString o = WideUpperCase(oldText);
  WideString out;
  out.reserve(2 * (text.size() + newText.size()));
  size_t p = 0;
  for (;;) {
    size_t q = t.find(o, p);
    if (q == WideString::npos) {
      out.append(text.substr(p));
      return out;
    }
    out.append(text.substr(p, q - p));
    out.append(newText);
    // Goes on after the match in the source, so inserted text is never searched again. EscapeCDATA
    // depends on this, as its replacement contains the very "]]" it looks for.
    p = q + o.size();
  }
}

// ---- characters an encoding lacks -------------------------------------------------------------

namespace {

// What an 8-bit page of the host sends as it is under a declared encoding:
// ASCII, and for ISO-8859-1 the Latin-1 letters (the bytes of the system
// code page and of Latin-1 agree from A0 to FF); for the system code page
// itself, what it holds. Any other encoding gets ASCII only, which every
// ASCII-based encoding reads alike.
enum class TEncodingReach { Ascii, Latin1, SystemCodePage };

TEncodingReach ReachOf(const WideString& Encoding) {
  const WideString e = UpperW(TrimW(Encoding));
  if (e == u"ISO-8859-1" || e == u"ISO_8859-1" || e == u"LATIN1" || e == u"LATIN-1" || e == u"L1")
    return TEncodingReach::Latin1;
  if (e == u"WINDOWS-1252" || e == u"CP1252") return TEncodingReach::SystemCodePage;
  return TEncodingReach::Ascii;
}

bool Holds(TEncodingReach Reach, char32_t c) {
  if (c < 0x80) return true;
  switch (Reach) {
    case TEncodingReach::Latin1:
      // The range 80 to 9F is left out, because there the system code page and Latin-1 differ.
      return c >= 0xA0 && c <= 0xFF;
    case TEncodingReach::SystemCodePage:
      // A "?" from the conversion counts as not held; the real question mark has already passed as
      // ASCII. The range test comes first, so no code point above FFFF reaches the conversion.
      return c <= 0xFFFF && WideCharToAnsi(c) != '?';
    case TEncodingReach::Ascii:
      break;
  }
  return false;
}

}  // namespace

WideString ReferenceWhatTheEncodingLacks(const WideString& Xml, const WideString& Encoding) {
  const TEncodingReach reach = ReachOf(Encoding);
  WideString out;
  out.reserve(Xml.size());
  // Only Text and Quoted characters can become references. Markup in Tag and Verbatim is copied
  // unchanged, since a reference in a name, comment or CDATA section would not be read as one.
  enum { Text, Tag, Quoted, Verbatim } state = Text;
  char16_t quote = 0;
  std::u16string_view verbatimEnd;
  for (size_t i = 0; i < Xml.size(); ++i) {
    const char16_t c = Xml[i];
    if (state == Verbatim) {
      out += c;
      if (Xml.compare(i, verbatimEnd.size(), verbatimEnd) == 0) {
        // The first unit of the end mark is already written, so the remainder is added and the
        // index moved to its last unit.
        out.append(verbatimEnd.substr(1));
        i += verbatimEnd.size() - 1;
        state = Text;
      }
      continue;
    }
    if (state == Text && c == u'<') {
      // The order matters: "<!" also begins a comment and a CDATA section, and tested earlier it
      // would end them at their first ">".
      for (auto [open, close] : {std::pair<std::u16string_view, std::u16string_view>{u"<!--", u"-->"},
                                 {u"<![CDATA[", u"]]>"},
                                 {u"<?", u"?>"},
                                 {u"<!", u">"}})
        if (Xml.compare(i, open.size(), open) == 0) {
          state = Verbatim;
          verbatimEnd = close;
          out.append(open);
          i += open.size() - 1;
          break;
        }
      if (state == Verbatim) continue;
      state = Tag;
      out += c;
      continue;
    }
    if (state == Tag) {
      if (c == u'"' || c == u'\'') {
        state = Quoted;
        quote = c;
      } else if (c == u'>') {
        state = Text;
      }
      out += c;
      continue;
    }
    // Only the quote that opened the value closes it; the other kind, or a ">", is content here.
    if (state == Quoted && c == quote) {
      state = Tag;
      out += c;
      continue;
    }
    char32_t code = c;
    // Joins a surrogate pair into one code point, as a reference must name the whole character:
    // D83D DE00 gives 1F600, written "&#128512;".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < Xml.size() && Xml[i + 1] >= 0xDC00 && Xml[i + 1] <= 0xDFFF)
      code = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(Xml[i + 1]) - 0xDC00);
    if (Holds(reach, code)) {
      out += c;
      continue;
    }
    out += u"&#" + IntToStrW(int64_t(code)) + u";";
    // The reference covers both halves of the pair, so the low one is skipped.
    if (code > 0xFFFF) ++i;
  }
  return out;
}
