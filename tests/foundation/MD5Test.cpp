#include <gtest/gtest.h>

#include "foundation/MD5.h"

TEST(MD5, Rfc1321Vectors) {
  struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto c : cases) {
    EXPECT_EQ(MD5String(c.text), c.digest) << c.text;
    EXPECT_EQ(MD5Hex(W(c.text)), W(c.digest)) << c.text;
  }
}

// The padding boundaries, cross-checked against python3's hashlib.
TEST(MD5, PaddingBoundaries) {
  struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"}, {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"}, {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"}, {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (auto c : cases) EXPECT_EQ(MD5String(std::string(c.length, 'a')), c.digest) << c.length;
}

TEST(MD5, HexGoesThroughTheSystemCodePage) {
  EXPECT_EQ(MD5Hex(u"caf\u00e9"), W(MD5String("caf\xE9")));
  EXPECT_EQ(MD5Hex(u"\u0416"), W(MD5String("?")));
  EXPECT_EQ(MD5String(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  EXPECT_NE(MD5String(std::string("a\0b", 3)), MD5String("a"));
}
