#include "foundation/MD5.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The RFC 1321 context: state, bit count and the pending 64-byte block.
struct MD5Context {
  uint32_t state[4];
  uint64_t bits;
  uint8_t buffer[64];
};

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
                            4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kT[i] + x[g], kShift[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

void Update(MD5Context& ctx, const uint8_t* data, size_t length) {
  size_t have = size_t(ctx.bits / 8 % 64);
  ctx.bits += uint64_t(length) * 8;
  if (have) {
    size_t take = std::min(length, 64 - have);
    std::memcpy(ctx.buffer + have, data, take);
    data += take;
    length -= take;
    if (have + take < 64) return;
    Transform(ctx.state, ctx.buffer);
  }
  for (; length >= 64; data += 64, length -= 64) Transform(ctx.state, data);
  std::memcpy(ctx.buffer, data, length);
}

}  // namespace

AnsiString MD5String(const AnsiString& data) {
  MD5Context ctx{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {}};
  Update(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  uint64_t bits = ctx.bits;
  uint8_t pad[72] = {0x80};
  size_t have = size_t(bits / 8 % 64);
  size_t padLength = have < 56 ? 56 - have : 120 - have;
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = uint8_t(bits >> (8 * i));
  Update(ctx, pad, padLength);
  Update(ctx, length, 8);
  static const char kHex[] = "0123456789abcdef";
  AnsiString r(32, '0');
  for (int i = 0; i < 16; ++i) {
    uint8_t byte = uint8_t(ctx.state[i / 4] >> (8 * (i % 4)));
    r[2 * i] = kHex[byte >> 4];
    r[2 * i + 1] = kHex[byte & 15];
  }
  // Wipe the context; volatile so the stores are not elided.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i) p[i] = 0;
  return r;
}

WideString MD5Hex(const WideString& text) { return AnsiToWide(MD5String(WideToAnsi(text))); }
