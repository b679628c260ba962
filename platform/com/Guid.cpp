/*
 * Converts GUIDs to and from text and creates random ones. Both Try overloads end in
 * detail::ParseGUID, which writes its output only once the whole text has passed, so a failed call
 * leaves the caller's GUID unchanged. GUIDToUtf8 does the printing, and its text parses back to
 * the same value.
 */
#include "platform/com/Guid.h"
#include <sys/random.h>
#include <cerrno>

#include <random>

#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

bool TryStringToGUID(std::string_view s, TGUID& out) { return detail::ParseGUID(s, out); }

bool TryStringToGUID(std::u16string_view s, TGUID& out) {
  std::string narrow;
  for (char16_t c : s) {
    // Narrowing drops the high byte, so without this test U+0141 would be read as 0x41, the digit
    // A.
    if (c > 0x7F) return false;
    narrow.push_back(char(c));
  }
  return detail::ParseGUID(narrow, out);
}

TGUID StringToGUID(std::u16string_view s) {
  TGUID g;
  if (!TryStringToGUID(s, g)) throw EConvertError(Format(u"'%s' is not a valid GUID value", {WideString(s)}));
  return g;
}

std::string GUIDToUtf8(const TGUID& g) {
  static const char* hex = "0123456789ABCDEF";
  std::string s = "{";
  auto put = [&](uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) s.push_back(hex[(v >> (4 * i)) & 15]);
  };
  put(g.D1, 8);
  s.push_back('-');
  put(g.D2, 4);
  s.push_back('-');
  put(g.D3, 4);
  s.push_back('-');
  put(g.D4[0], 2);
  put(g.D4[1], 2);
  s.push_back('-');
  for (int i = 2; i < 8; ++i) put(g.D4[i], 2);
  s.push_back('}');
  return s;
}

WideString GUIDToString(const TGUID& g) { return Utf8ToWide(GUIDToUtf8(g)); }

TGUID CreateGUID() {
  uint64_t words[2];
  unsigned char* p = reinterpret_cast<unsigned char*>(words);
  size_t got = 0;
  while (got < sizeof words) {
    // The call may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from what it has.
    ssize_t n = ::getrandom(p + got, sizeof words - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EOleSysError(u"CreateGUID - no random source", int32_t(0x80004005));
    }
    got += size_t(n);
  }
  uint64_t a = words[0], b = words[1];
  TGUID g;
  g.D1 = uint32_t(a >> 32);
  g.D2 = uint16_t(a >> 16);
  // The top nibble becomes the version: low bits 0xABC give 0x4ABC.
  g.D3 = uint16_t((a & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.D4[i] = uint8_t(b >> (8 * (7 - i)));
  // The top two bits become the variant 10, so 0xFF turns into 0xBF.
  g.D4[0] = uint8_t((g.D4[0] & 0x3F) | 0x80);
  return g;
}
