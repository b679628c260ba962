#include "foundation/ContextTable.h"

#include <mutex>
#include <unordered_set>

namespace {

char16_t UpperChar(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  return WideUpperChar(c);
}

}  // namespace

// The bucket is the first 8 bits of the fraction of Sum * 0.6180339887,
// the product taken in 80-bit extended precision (a 64-bit significand,
// rounded to nearest, ties to even). The product is computed here in
// integers, bit for bit the same, since the x87 instructions that compute it
// in long double were a sixth of a request's processor time.
uint8_t BucketOfSum(uint32_t sum) {
  // 0.6180339887 as an extended value: a 64-bit significand, times 2^-64.
  constexpr uint64_t kGolden = 0x9e3779b9486e555fULL;
  unsigned __int128 p = static_cast<unsigned __int128>(sum) * kGolden;
  if (const uint64_t high = uint64_t(p >> 64)) {
    // Keep 64 significant bits: drop the lowest Cut bits, rounding.
    const int cut = 64 - __builtin_clzll(high);
    const unsigned __int128 one = static_cast<unsigned __int128>(1) << cut;
    const unsigned __int128 rest = p & (one - 1);
    p -= rest;
    const unsigned __int128 half = one >> 1;
    if (rest > half || (rest == half && (p & one))) p += one;
  }
  return uint8_t(uint64_t(p) >> 56);  // the fraction's first 8 bits
}

// The weighted sum of a name's units, Sum((i + 1) * unit * 256), is taken
// as 256 * Sum((i + 1) * unit): the same modulo 2^32.
uint8_t HashName(std::u16string_view key) {
  if (key.empty()) return 0;
  // The weighted sum wraps modulo 2^32 and is read unsigned, so long names
  // in any script still land in 0..255.
  uint32_t a = 0;
  for (size_t i = 0; i < key.size(); ++i) a += uint32_t(i + 1) * uint32_t(key[i]);
  return BucketOfSum(a * 256u);
}

namespace {

// FNV-1a over the units, then mixed (MurmurHash3's finish), so that the low
// bits that pick a slot depend on every unit.
constexpr uint32_t kFnvBasis = 2166136261u, kFnvPrime = 16777619u;

uint32_t MixHash(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t KeyHash(std::u16string_view key) {
  uint32_t h = kFnvBasis;
  for (char16_t c : key) h = (h ^ uint32_t(c)) * kFnvPrime;
  return MixHash(h);
}

uint32_t KeyHashAndBucket(std::u16string_view key, uint8_t& bucket) {
  uint32_t h = kFnvBasis, sum = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    h = (h ^ uint32_t(key[i])) * kFnvPrime;
    sum += uint32_t(i + 1) * uint32_t(key[i]);
  }
  bucket = key.empty() ? 0 : BucketOfSum(sum * 256u);
  return MixHash(h);
}

// Names are ASCII nearly always: those units are upper-cased in line, the
// rest through the table.
uint32_t KeyHashOfName(std::u16string_view name) {
  uint32_t h = kFnvBasis;
  size_t i = 0;
  for (; i < name.size(); ++i) {
    uint32_t c = name[i];
    if (c >= 0x80) break;
    if (c - u'a' < 26u) c -= 32;
    h = (h ^ c) * kFnvPrime;
  }
  for (; i < name.size(); ++i) h = (h ^ uint32_t(UpperChar(name[i]))) * kFnvPrime;
  return MixHash(h);
}

WideString UpperKeyOf(std::u16string_view name) {
  WideString key(name);
  for (char16_t& c : key) c = UpperChar(c);
  return key;
}

bool IsUpperKeyOf(std::u16string_view key, std::u16string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (key[i] != UpperChar(name[i])) return false;
  return true;
}

namespace {

// The copies of the known keys: each name, cut, followed by its upper-cased
// form. The set's nodes keep their places, so the views stay good; it is
// never destroyed, as keys in other statics may be used until the end.
struct TKnownNames {
  std::mutex Lock;
  std::unordered_set<WideString> Texts;
};

TKnownNames& KnownNames() {
  static TKnownNames* const names = new TKnownNames;
  return *names;
}

}  // namespace

TContextKey TContextKey::Known(std::u16string_view name) {
  name = Cut(name);
  WideString text(name);
  text += UpperKeyOf(name);
  const WideString* kept = nullptr;
  {
    TKnownNames& names = KnownNames();
    std::lock_guard<std::mutex> lock(names.Lock);
    kept = &*names.Texts.insert(std::move(text)).first;
  }
  TContextKey key;
  key.FName = std::u16string_view(kept->data(), name.size());
  key.FUpper = std::u16string_view(kept->data() + name.size(), name.size());
  key.FHash = KeyHashAndBucket(key.FUpper, key.FBucket);
  return key;
}
