// Text types and conversions shared by every layer.
//
// WideString is UTF-16 (std::u16string); positions and lengths count code
// units. "8-bit text" is Windows-1252 through our own table (the five
// unassigned bytes 81, 8D, 8F, 90 and 9D map to U+0081.. and back); the OEM
// code page is CP850. Characters a code page lacks become '?'. The OS, libxml2
// and the database client libraries speak UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using WideString = std::u16string;
using WideChar = char16_t;
using AnsiString = std::string;  // 8-bit text in the system code page

// ---- code pages -----------------------------------------------------------
enum class CodePage { Windows1252, CP850 };

// The system code page. One setting, used by every 8-bit conversion below.
constexpr CodePage SystemCodePage = CodePage::Windows1252;

WideString AnsiToWide(std::string_view s, CodePage cp = SystemCodePage);
AnsiString WideToAnsi(std::u16string_view s, CodePage cp = SystemCodePage);
inline WideString OemToWide(std::string_view s) { return AnsiToWide(s, CodePage::CP850); }
inline AnsiString WideToOem(std::u16string_view s) { return WideToAnsi(s, CodePage::CP850); }
// One character of a code page; '?' when the page lacks it.
char WideCharToAnsi(char32_t c, CodePage cp = SystemCodePage);
char16_t AnsiCharToWide(unsigned char c, CodePage cp = SystemCodePage);

// ---- UTF-8 ----------------------------------------------------------------
// Unpaired surrogates become U+FFFD; malformed UTF-8 bytes become U+FFFD.
std::string WideToUtf8(std::u16string_view s);
WideString Utf8ToWide(std::string_view s);
// WideToAnsi(Utf8ToWide(S)) in one pass.
AnsiString Utf8ToAnsi(std::string_view s, CodePage cp = SystemCodePage);
// Short forms for literals and messages.
inline WideString W(std::string_view utf8) { return Utf8ToWide(utf8); }
inline std::string U8(std::u16string_view w) { return WideToUtf8(w); }

// ---- case, one code unit at a time (the length never changes) -------------
// ASCII is cased here, without a call; other units by the Unicode tables.
char16_t WideUpperCharBeyondAscii(char16_t c);
char16_t WideLowerCharBeyondAscii(char16_t c);
inline char16_t WideUpperChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  return WideUpperCharBeyondAscii(c);
}
inline char16_t WideLowerChar(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  return WideLowerCharBeyondAscii(c);
}
WideString UpperW(std::u16string_view s);
WideString LowerW(std::u16string_view s);
// Whether two texts are the same unit for unit, as == tells, compared as
// bytes (char16_t's own comparison goes one unit at a time).
inline bool SameUnits(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}
// Ordinal comparison after per-unit upper-casing; <0, 0, >0.
int CompareTextW(std::u16string_view a, std::u16string_view b);
bool SameTextW(std::u16string_view a, std::u16string_view b);

// ---- 1-based helpers, as the Delphi text functions count ------------------
// Pos: 1-based index of Sub in S, 0 when absent (or when Sub is empty).
size_t PosW(std::u16string_view sub, std::u16string_view s, size_t offset = 1);
// Copy: Count units from 1-based Index; clipped, never throws.
WideString CopyW(std::u16string_view s, ptrdiff_t index, ptrdiff_t count);
// Delete Count units from 1-based Index in place; clipped.
void DeleteW(WideString& s, ptrdiff_t index, ptrdiff_t count);
// Insert Sub before 1-based Index (clipped to the ends).
void InsertW(std::u16string_view sub, WideString& s, ptrdiff_t index);

WideString TrimW(std::u16string_view s);  // removes units <= ' ' at both ends
WideString TrimLeftW(std::u16string_view s);
WideString TrimRightW(std::u16string_view s);
// Replace every occurrence (or the first), case-sensitive or not.
WideString StringReplaceW(std::u16string_view s, std::u16string_view from, std::u16string_view to, bool all = true,
                          bool ignoreCase = false);

WideString IntToStrW(int64_t v);
WideString IntToHexW(uint64_t v, int digits);
// Strict decimal integer (optional sign, optional "$"/"0x" hex as Delphi); false when not a number.
bool TryStrToInt64W(std::u16string_view s, int64_t& out);
int64_t StrToInt64DefW(std::u16string_view s, int64_t def);
