// Globally unique identifiers, written "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/win/Text.h"

// The defaulted comparisons work field by field from D1 to D4, so reordering the fields would
// change the sort order. A default-constructed value is the null GUID.
struct TGUID {
  uint32_t D1 = 0;
  uint16_t D2 = 0;
  uint16_t D3 = 0;
  std::array<uint8_t, 8> D4{};

  bool IsNull() const { return *this == TGUID{}; }
  friend bool operator==(const TGUID&, const TGUID&) = default;
  friend auto operator<=>(const TGUID&, const TGUID&) = default;
};

using TIID = TGUID;
using TCLSID = TGUID;

// Reads "{...}" (braces optional, hex digits in either case); false when malformed.
bool TryStringToGUID(std::string_view s, TGUID& out);
bool TryStringToGUID(std::u16string_view s, TGUID& out);
// Raises EConvertError "'<text>' is not a valid GUID value".
TGUID StringToGUID(std::u16string_view s);
// "{18537E02-2B5A-11D5-88C0-0060087D03E0}", upper-case.
WideString GUIDToString(const TGUID& g);
std::string GUIDToUtf8(const TGUID& g);
// A fresh random (version 4) GUID.
TGUID CreateGUID();

namespace detail {
constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
// Usable at compile time, which GUIDOf depends on. It collects 16 bytes first and assigns g only
// at the end, so malformed text leaves g untouched.
constexpr bool ParseGUID(std::string_view s, TGUID& g) {
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  }
  if (s.size() != 36) return false;
  uint8_t bytes[16] = {};
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    // Dashes belong at exactly these offsets. The groups between them have even lengths, so the
    // pair read below never runs past the text; the last one is at 34 and 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = uint8_t(hi * 16 + lo);
    i += 2;
  }
  // Bytes are joined in reading order whatever the host's byte order: "18537E02" gives D1 =
  // 0x18537E02.
  g.D1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.D2 = uint16_t(bytes[4] << 8 | bytes[5]);
  g.D3 = uint16_t(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.D4[i] = bytes[8 + i];
  return true;
}
}  // namespace detail

// A GUID constant from its text at compile time: GUIDOf("{...}").
consteval TGUID GUIDOf(const char* text) {
  std::string_view s(text);
  TGUID g;
  // Reaching a throw is not allowed in a constant expression, so a malformed literal stops the
  // build.
  if (!detail::ParseGUID(s, g)) throw "malformed GUID literal";
  return g;
}

template <>
struct std::hash<TGUID> {
  size_t operator()(const TGUID& g) const noexcept {
    uint64_t a = uint64_t(g.D1) << 32 | uint64_t(g.D2) << 16 | g.D3, b = 0;
    for (uint8_t x : g.D4) b = b << 8 | x;
    // Multiplying one half first keeps GUIDs with two equal halves from all hashing alike, as a
    // plain XOR would give 0 for each.
    return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};
