#include "host/AddressText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

std::string Ntop(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, address, text, sizeof text);
  return text;
}

// An IPv4 address reads as inet_ntop writes it, for every byte value in
// every place; an IPv6 one too; anything else is empty.
TEST(AddressText, AddressesReadAsInetNtopWritesThem) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  for (unsigned place = 0; place < 4; ++place)
    for (unsigned value = 0; value < 256; ++value) {
      unsigned char bytes[4] = {1, 20, 200, 7};
      bytes[place] = static_cast<unsigned char>(value);
      std::memcpy(&v4.sin_addr, bytes, 4);
      ASSERT_EQ(host::AddressText(reinterpret_cast<const sockaddr*>(&v4)), Ntop(AF_INET, &v4.sin_addr));
    }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  for (const char* text : {"::1", "fe80::1:2", "2001:db8::ff00:42:8329", "::ffff:10.0.0.1"}) {
    ASSERT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1);
    EXPECT_EQ(host::AddressText(reinterpret_cast<const sockaddr*>(&v6)), Ntop(AF_INET6, &v6.sin6_addr)) << text;
  }
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(host::AddressText(&other), "");
  EXPECT_EQ(host::AddressText(nullptr), "");
}

}  // namespace
