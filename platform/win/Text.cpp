// Text conversions. UTF-8 goes through ICU (with a hand-written repair of
// malformed input, see RepairUtf8). The code pages keep tables of their own:
// ICU's converters put their substitution byte (1A for windows-1252, 7F for
// ibm-850) where a page lacks a character, where the framework writes '?'.
#include "platform/win/Text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace {

// 0x80..0x9F of Windows-1252; the unassigned bytes map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// 0x80..0xFF of CP850.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C,
    0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580, 0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6,
    0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

struct Page {
  std::array<char16_t, 256> toWide{};
  std::unordered_map<char32_t, unsigned char> fromWide;
};

Page MakePage(CodePage cp) {
  Page p;
  for (int b = 0; b < 256; ++b) {
    char16_t c;
    if (b < 0x80) c = char16_t(b);
    else if (cp == CodePage::CP850) c = kCp850High[b - 0x80];
    else if (b < 0xA0) c = kCp1252High[b - 0x80];
    else c = char16_t(b);
    p.toWide[b] = c;
    p.fromWide.emplace(c, (unsigned char)b);
  }
  return p;
}

const Page& GetPage(CodePage cp) {
  static const Page cp1252 = MakePage(CodePage::Windows1252);
  static const Page cp850 = MakePage(CodePage::CP850);
  return cp == CodePage::CP850 ? cp850 : cp1252;
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

char16_t AnsiCharToWide(unsigned char c, CodePage cp) { return GetPage(cp).toWide[c]; }

char WideCharToAnsi(char32_t c, CodePage cp) {
  if (c < 0x80) return char(c);
  const auto& m = GetPage(cp).fromWide;
  auto it = m.find(c);
  return it == m.end() ? '?' : char(it->second);
}

WideString AnsiToWide(std::string_view s, CodePage cp) {
  const Page& p = GetPage(cp);
  WideString r;
  r.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) r[i] = p.toWide[(unsigned char)s[i]];
  return r;
}

// The converters write through a pointer into a string sized for the
// longest result and cut it to length at the end: pages of output go
// through them on every request.

AnsiString WideToAnsi(std::u16string_view s, CodePage cp) {
  AnsiString r;
  r.resize(s.size());
  char* out = r.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t c = s[i];
    if (c < 0x80) {
      *out++ = char(c);
    } else if (IsHigh(c) && i + 1 < n && IsLow(s[i + 1])) {
      // a character outside the BMP is one '?', as one character
      *out++ = '?';
      ++i;
    } else {
      *out++ = WideCharToAnsi(c, cp);
    }
  }
  r.resize(size_t(out - r.data()));
  return r;
}

// ---- UTF-8, through ICU ------------------------------------------------------

namespace {

// ICU counts in int32_t: longer texts go through it in pieces of this size
// (three bytes a unit at the most still fit).
constexpr size_t kIcuPiece = size_t(1) << 29;

// Appends the UTF-8 form of a piece of at most kIcuPiece units; an unpaired
// surrogate becomes U+FFFD, as ICU's substitution gives it. One pass into
// room for the longest result (measuring first costs a second pass).
void AppendUtf8(std::u16string_view s, std::string& out) {
  const size_t at = out.size();
  out.resize(at + 3 * s.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + at, int32_t(3 * s.size()), &length, s.data(), int32_t(s.size()), 0xFFFD, nullptr,
                     &status);
  out.resize(at + size_t(length));
}

// The code point of the sequence at s[i], non-ASCII, and the bytes it takes,
// as RepairUtf8 reads it: a malformed sequence is U+FFFD and takes one byte
// (so a sequence never takes an ASCII byte: text splits at ASCII bytes
// without changing).
inline char32_t DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  const size_t n = s.size();
  auto cont = [&](size_t k) { return k < n && (((unsigned char)s[k]) & 0xC0) == 0x80; };
  const unsigned char b = (unsigned char)s[i];
  char32_t c;
  if ((b & 0xE0) == 0xC0 && b >= 0xC2 && cont(i + 1)) {
    c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    len = 2;
  } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    len = 3;
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    len = 4;
    if (c < 0x10000 || c > 0x10FFFF) c = 0xFFFD;
  } else {
    c = 0xFFFD;
    len = 1;
  }
  return c;
}

// The repair of malformed UTF-8 that the framework has always made: a
// complete 3- or 4-byte sequence that is overlong, a surrogate or past
// U+10FFFF becomes one U+FFFD, and a 2-byte lead C0 or C1, a cut sequence or
// a byte that starts none becomes one U+FFFD a byte. ICU's substitution
// follows the Unicode practice of one U+FFFD a maximal subpart (one for a cut
// sequence, one a byte for an overlong one), so it cannot give this; only
// text that ICU refuses comes here.
WideString RepairUtf8(std::string_view s) {
  // Every byte gives at most one unit (four bytes give two).
  WideString r;
  r.resize(s.size());
  char16_t* out = r.data();
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = (unsigned char)s[i];
    if (b < 0x80) {
      *out++ = char16_t(b);
      ++i;
      continue;
    }
    size_t len;
    char32_t c = DecodeUtf8(s, i, len);
    if (c >= 0x10000) {
      c -= 0x10000;
      *out++ = char16_t(0xD800 + (c >> 10));
      *out++ = char16_t(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = char16_t(c);
    }
    i += len;
  }
  r.resize(size_t(out - r.data()));
  return r;
}

}  // namespace

std::string WideToUtf8(std::u16string_view s) {
  // Text in ASCII (names, numbers, most values) is copied unit by unit, into
  // a string of its own size.
  size_t ascii = 0;
  while (ascii < s.size() && s[ascii] < 0x80) ++ascii;
  if (ascii == s.size()) {
    std::string r(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) r[i] = char(s[i]);
    return r;
  }
  std::string r;
  while (s.size() > kIcuPiece) {
    // A piece never ends between the two halves of a pair.
    const size_t cut = IsHigh(s[kIcuPiece - 1]) && IsLow(s[kIcuPiece]) ? kIcuPiece - 1 : kIcuPiece;
    AppendUtf8(s.substr(0, cut), r);
    s.remove_prefix(cut);
  }
  AppendUtf8(s, r);
  r.shrink_to_fit();
  return r;
}

WideString Utf8ToWide(std::string_view s) {
  if (s.size() > kIcuPiece) return RepairUtf8(s);
  WideString r;
  r.resize(s.size());
  size_t ascii = 0;
  for (; ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80; ++ascii) r[ascii] = char16_t(s[ascii]);
  if (ascii == s.size()) return r;
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // U_SENTINEL: malformed text is refused, not substituted.
  u_strFromUTF8WithSub(r.data(), int32_t(r.size()), &length, s.data(), int32_t(s.size()), U_SENTINEL, nullptr, &status);
  if (U_FAILURE(status)) return RepairUtf8(s);
  r.resize(size_t(length));
  return r;
}

AnsiString Utf8ToAnsi(std::string_view s, CodePage cp) {
  AnsiString r;
  r.resize(s.size());
  char* out = r.data();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of ASCII are copied as they are (looked for eight bytes at a time).
    size_t j = i;
    for (uint64_t word; j + 8 <= n; j += 8) {
      std::memcpy(&word, s.data() + j, 8);
      if (word & 0x8080808080808080ULL) break;
    }
    while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    std::memcpy(out, s.data() + i, j - i);
    out += j - i;
    i = j;
    if (i == n) break;
    size_t len;
    const char32_t c = DecodeUtf8(s, i, len);
    // A character outside the BMP is one '?', as WideToAnsi writes its pair.
    *out++ = c >= 0x10000 ? '?' : WideCharToAnsi(c, cp);
    i += len;
  }
  r.resize(size_t(out - r.data()));
  return r;
}

char16_t WideUpperCharBeyondAscii(char16_t c) {
  if (IsHigh(c) || IsLow(c)) return c;
  UChar32 u = u_toupper(c);
  return u <= 0xFFFF ? char16_t(u) : c;
}

char16_t WideLowerCharBeyondAscii(char16_t c) {
  if (IsHigh(c) || IsLow(c)) return c;
  UChar32 u = u_tolower(c);
  return u <= 0xFFFF ? char16_t(u) : c;
}

WideString UpperW(std::u16string_view s) {
  WideString r(s);
  for (auto& c : r) c = WideUpperChar(c);
  return r;
}

WideString LowerW(std::u16string_view s) {
  WideString r(s);
  for (auto& c : r) c = WideLowerChar(c);
  return r;
}

int CompareTextW(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = WideUpperChar(a[i]), y = WideUpperChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SameTextW(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && CompareTextW(a, b) == 0; }

size_t PosW(std::u16string_view sub, std::u16string_view s, size_t offset) {
  if (sub.empty() || offset < 1 || offset > s.size()) return 0;
  size_t p = s.find(sub, offset - 1);
  return p == std::u16string_view::npos ? 0 : p + 1;
}

WideString CopyW(std::u16string_view s, ptrdiff_t index, ptrdiff_t count) {
  if (index < 1) index = 1;
  if (count <= 0 || size_t(index) > s.size()) return {};
  size_t start = size_t(index - 1);
  size_t len = std::min(size_t(count), s.size() - start);
  return WideString(s.substr(start, len));
}

void DeleteW(WideString& s, ptrdiff_t index, ptrdiff_t count) {
  if (index < 1 || count <= 0 || size_t(index) > s.size()) return;
  size_t start = size_t(index - 1);
  s.erase(start, std::min(size_t(count), s.size() - start));
}

void InsertW(std::u16string_view sub, WideString& s, ptrdiff_t index) {
  if (index < 1) index = 1;
  size_t at = std::min(size_t(index - 1), s.size());
  s.insert(at, sub);
}

WideString TrimLeftW(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] <= u' ') ++i;
  return WideString(s.substr(i));
}

WideString TrimRightW(std::u16string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] <= u' ') --n;
  return WideString(s.substr(0, n));
}

WideString TrimW(std::u16string_view s) { return TrimRightW(TrimLeftW(s)); }

WideString StringReplaceW(std::u16string_view s, std::u16string_view from, std::u16string_view to, bool all,
                          bool ignoreCase) {
  if (from.empty()) return WideString(s);
  WideString hay = ignoreCase ? UpperW(s) : WideString(s);
  WideString needle = ignoreCase ? UpperW(from) : WideString(from);
  WideString r;
  size_t pos = 0;
  while (true) {
    size_t p = hay.find(needle, pos);
    if (p == WideString::npos) break;
    r.append(s.substr(pos, p - pos));
    r.append(to);
    pos = p + from.size();
    if (!all) break;
  }
  r.append(s.substr(pos));
  return r;
}

WideString IntToStrW(int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return WideString(buf, res.ptr);
}

WideString IntToHexW(uint64_t v, int digits) {
  static const char* hex = "0123456789ABCDEF";
  WideString r;
  do {
    r.insert(r.begin(), char16_t(hex[v & 15]));
    v >>= 4;
  } while (v);
  while (int(r.size()) < digits) r.insert(r.begin(), u'0');
  return r;
}

bool TryStrToInt64W(std::u16string_view s, int64_t& out) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == u' ') ++i;
  bool neg = false;
  if (i < n && (s[i] == u'-' || s[i] == u'+')) {
    neg = s[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i < n && s[i] == u'$') {
    base = 16;
    ++i;
  } else if (i + 1 < n && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i >= n) return false;
  unsigned __int128 v = 0;
  for (; i < n; ++i) {
    char16_t c = s[i];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    v = v * base + d;
    if (v > ((unsigned __int128)1 << 64)) return false;
  }
  if (base == 10) {
    if (!neg && v > (unsigned __int128)INT64_MAX) return false;
    if (neg && v > (unsigned __int128)INT64_MAX + 1) return false;
    out = neg ? int64_t(-(__int128)v) : int64_t(v);
  } else {
    if (v > (unsigned __int128)UINT64_MAX) return false;
    out = int64_t(uint64_t(v));
    if (neg) out = -out;
  }
  return true;
}

int64_t StrToInt64DefW(std::u16string_view s, int64_t def) {
  int64_t v;
  return TryStrToInt64W(s, v) ? v : def;
}
