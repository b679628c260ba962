#include "foundation/ContextTable.h"

#include <cmath>

namespace {

char16_t UpperChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  return WideUpperChar(c);
}

uint8_t BucketOfSum(uint32_t a) {
  long double x = static_cast<long double>(a) * 0.6180339887L;
  long double frac = x - std::floor(x);
  int h = static_cast<int>(frac * 256.0L);
  return uint8_t(std::clamp(h, 0, 255));
}

}  // namespace

uint8_t HashName(std::u16string_view key) {
  if (key.empty()) return 0;
  // The weighted sum wraps modulo 2^32 and is read unsigned, so long names
  // in any script still land in 0..255.
  uint32_t a = 0;
  for (size_t i = 0; i < key.size(); ++i) a += uint32_t(i + 1) * uint32_t(key[i]) * 256u;
  return BucketOfSum(a);
}

uint8_t HashNameUpper(std::u16string_view name) {
  if (name.empty()) return 0;
  uint32_t a = 0;
  for (size_t i = 0; i < name.size(); ++i) a += uint32_t(i + 1) * uint32_t(UpperChar(name[i])) * 256u;
  return BucketOfSum(a);
}

bool IsUpperKeyOf(std::u16string_view key, std::u16string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (key[i] != UpperChar(name[i])) return false;
  return true;
}
