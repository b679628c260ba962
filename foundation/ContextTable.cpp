#include "foundation/ContextTable.h"

#include <cstring>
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

// Names are read four units to a 64-bit word. A word whose units are all
// ASCII is upper-cased at once: in each 16-bit lane, adding 0x1F sets bit 7
// from 'a' up, adding 5 sets it from '{' up, so the lanes of 'a'..'z' lose
// 0x20; no lane carries into the next.
constexpr uint64_t kNonAscii = 0xFF80FF80FF80FF80ULL;

uint64_t UpperAscii4(uint64_t w) {
  const uint64_t fromA = w + 0x001F001F001F001FULL, pastZ = w + 0x0005000500050005ULL;
  return w - (((fromA & ~pastZ) & 0x0080008000800080ULL) >> 2);
}

uint64_t Word4(const char16_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The last one to three units, the lanes above them zero.
uint64_t Tail(const char16_t* p, size_t n) {
  uint64_t w = p[0];
  if (n > 1) w |= uint64_t(p[1]) << 16;
  if (n > 2) w |= uint64_t(p[2]) << 32;
  return w;
}

// A word with a wider unit, upper-cased unit by unit.
[[gnu::noinline]] uint64_t UpperWideWord(uint64_t w) {
  uint64_t out = 0;
  for (int lane = 0; lane < 4; ++lane) out |= uint64_t(UpperChar(char16_t(w >> (16 * lane)))) << (16 * lane);
  return out;
}

// A word of units, upper-cased.
[[gnu::always_inline]] inline uint64_t UpperWord(uint64_t w) {
  return (w & kNonAscii) ? UpperWideWord(w) : UpperAscii4(w);
}

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;

uint64_t Step(uint64_t h, uint64_t w) {
  h = (h ^ w) * kMul;
  return h ^ (h >> 32);
}

// MurmurHash3's 64-bit finish, so that the low bits that pick a slot depend
// on every unit.
uint32_t Finish(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return uint32_t(h);
}

}  // namespace

// The weighted sum of HashName over a name's upper-cased units, a word at a
// time: the units of an ASCII word at places b+1..b+4 add b times their sum
// plus 1*u0 + 2*u1 + 3*u2 + 4*u3, both read from the top lane of a product
// (no lane's partial sum reaches the next lane).
uint8_t BucketOfName(std::u16string_view name) {
  if (name.empty()) return 0;
  const char16_t* p = name.data();
  const size_t n = name.size();
  uint32_t a = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint64_t w = Word4(p + i);
    if (w & kNonAscii) {
      for (size_t k = i; k < i + 4; ++k) a += uint32_t(k + 1) * uint32_t(UpperChar(p[k]));
      continue;
    }
    const uint64_t u = UpperAscii4(w);
    a += uint32_t(i) * uint32_t((u * 0x0001000100010001ULL) >> 48) + uint32_t((u * 0x0001000200030004ULL) >> 48);
  }
  for (; i < n; ++i) a += uint32_t(i + 1) * uint32_t(UpperChar(p[i]));
  return BucketOfSum(a * 256u);
}

uint32_t KeyHashOfName(std::u16string_view name) {
  const char16_t* p = name.data();
  const size_t n = name.size();
  uint64_t h = (uint64_t(n) + 1) * kMul;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) h = Step(h, UpperWord(Word4(p + i)));
  if (i < n) h = Step(h, UpperWord(Tail(p + i, n - i)));
  return Finish(h);
}

bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char16_t *p = a.data(), *q = b.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint64_t x = Word4(p + i), y = Word4(q + i);
    if (x != y && UpperWord(x) != UpperWord(y)) return false;
  }
  if (i < n) {
    const uint64_t x = Tail(p + i, n - i), y = Tail(q + i, n - i);
    if (x != y && UpperWord(x) != UpperWord(y)) return false;
  }
  return true;
}

WideString UpperKeyOf(std::u16string_view name) {
  WideString key(name);
  for (char16_t& c : key) c = UpperChar(c);
  return key;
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
  key.FHash = KeyHashOfName(key.FName);
  key.FBucket = HashName(key.FUpper);
  return key;
}
