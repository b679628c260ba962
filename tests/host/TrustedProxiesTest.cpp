// The client a request from a trusted proxy carries: X-Forwarded-For is
// believed from the right, past the trusted proxies only, and a peer that is
// no trusted proxy keeps its own address whatever it sends.
#include "host/TrustedProxies.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using host::TTrustedProxies;

TEST(TrustedProxies, AddressesAndRanges) {
  const TTrustedProxies proxies = TTrustedProxies::Parse("10.0.0.5, 192.168.0.0/16 fd00::/8\t::1");
  struct TCase {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.0.0.5", true},
      {"10.0.0.6", false},
      {"192.168.200.1", true},
      {"192.169.0.1", false},
      {"fd12::7", true},
      {"fe80::1", false},
      {"::1", true},
      {"::ffff:10.0.0.5", true},
      {"[::1]", true},
      {"not an address", false},
      {"", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(proxies.Contains(c.address), c.trusted) << c.address;
  EXPECT_TRUE(TTrustedProxies::Parse("").Empty());
  EXPECT_TRUE(TTrustedProxies::Parse("0.0.0.0/0").Contains("8.8.8.8"));
  EXPECT_TRUE(TTrustedProxies::Parse("10.1.2.0/23").Contains("10.1.3.255"));
  EXPECT_FALSE(TTrustedProxies::Parse("10.1.2.0/23").Contains("10.1.4.0"));
}

TEST(TrustedProxies, AnEntryThatIsNoAddressOrRangeIsRefused) {
  for (const char* list : {"10.0.0.1, proxy.example", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x"}) {
    try {
      TTrustedProxies::Parse(list);
      ADD_FAILURE() << list;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is no address or range"), std::string::npos) << e.what();
    }
  }
}

TEST(TrustedProxies, TheClientIsTheFirstUntrustedHopFromTheRight) {
  const TTrustedProxies proxies = TTrustedProxies::Parse("10.0.0.0/24");
  struct TCase {
    const char* peer;
    std::vector<std::string> forwardedFor;
    const char* proto;
    const char* client;
    bool https;
  } cases[] = {
      {"10.0.0.1", {"203.0.113.7"}, "https", "203.0.113.7", true},
      // A hop the client wrote itself, in front, is not believed.
      {"10.0.0.1", {"6.6.6.6, 203.0.113.7"}, "http", "203.0.113.7", false},
      // Two proxies of ours: the hop before them.
      {"10.0.0.1", {"203.0.113.7, 10.0.0.2"}, "HTTPS", "203.0.113.7", true},
      // Several headers count as one list, in order.
      {"10.0.0.1", {"6.6.6.6", "203.0.113.7"}, "", "203.0.113.7", false},
      // Only proxies of ours: the leftmost of them.
      {"10.0.0.1", {"10.0.0.3, 10.0.0.2"}, "", "10.0.0.3", false},
      // A hop that is no address ends the walk: the proxy itself stands.
      {"10.0.0.1", {"203.0.113.7, garbage"}, "", "10.0.0.1", false},
      {"10.0.0.1", {}, "https", "10.0.0.1", true},
      // An untrusted peer keeps its address, and its scheme.
      {"198.51.100.1", {"203.0.113.7"}, "https", "198.51.100.1", false},
  };
  for (const TCase& c : cases) {
    const TTrustedProxies::TClient client = proxies.Client(c.peer, c.forwardedFor, c.proto);
    EXPECT_EQ(client.Address, c.client) << c.peer << " " << (c.forwardedFor.empty() ? "" : c.forwardedFor.back());
    EXPECT_EQ(client.Https, c.https) << c.peer << " " << c.proto;
  }
}

}  // namespace
