/*
 * Turns address text into 16 comparable bytes plus a family flag, and both the configured ranges
 * and the addresses tested against them go through that one conversion, so differently written
 * forms of an address still match. Parsing builds the range list once; the lookups are const and
 * only read it. Finding a request's client tests the peer first, then applies the same range test
 * to the forwarded hops.
 */
#include "host/TrustedProxies.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace host {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The bytes of an address (an IPv6 form of an IPv4 address counts as IPv4).
bool AddressBytes(std::string_view text, bool& v6, uint8_t bytes[16]) {
  // inet_pton needs a terminated string, which a view into a longer list is not, hence the copy.
  std::string s(Trimmed(text));
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::memset(bytes, 0, 16);
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) != 1) return false;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, mapped, 12) == 0) {
    std::memmove(bytes, bytes + 12, 4);
    std::memset(bytes + 4, 0, 12);
    v6 = false;
  } else {
    v6 = true;
  }
  return true;
}

}  // namespace

TTrustedProxies TTrustedProxies::Parse(std::string_view List) {
  TTrustedProxies proxies;
  size_t at = 0;
  while (at < List.size()) {
    const size_t end = List.find_first_of(", \t\r\n", at);
    const std::string_view item = List.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? List.size() : end + 1;
    // Separators in a row, as in "a, b", leave empty items between them.
    if (item.empty()) continue;
    TRange range;
    const size_t slash = item.find('/');
    if (!AddressBytes(item.substr(0, slash), range.V6, range.Bytes))
      throw std::invalid_argument("TrustedProxies: " + std::string(item) + " is no address or range");
    const int width = range.V6 ? 128 : 32;
    range.Bits = width;
    if (slash != std::string_view::npos) {
      const std::string bits(item.substr(slash + 1));
      char* stop = nullptr;
      const long n = std::strtol(bits.c_str(), &stop, 10);
      if (bits.empty() || *stop || n < 0 || n > width)
        throw std::invalid_argument("TrustedProxies: " + std::string(item) + " is no address or range");
      range.Bits = int(n);
    }
    proxies.ranges_.push_back(range);
  }
  return proxies;
}

bool TTrustedProxies::Contains(std::string_view Address) const {
  bool v6 = false;
  uint8_t bytes[16];
  if (!AddressBytes(Address, v6, bytes)) return false;
  for (const TRange& range : ranges_) {
    if (range.V6 != v6) continue;
    int bits = range.Bits, i = 0;
    for (; bits >= 8; bits -= 8, ++i)
      if (bytes[i] != range.Bytes[i]) break;
    // Eight or more bits left means the loop broke off at a differing byte.
    if (bits >= 8) continue;
    // Ends /0 and whole-byte prefixes here; after a /128, i is 16, past the array.
    if (bits == 0) return true;
    const uint8_t mask = uint8_t(0xFF << (8 - bits));
    if ((bytes[i] & mask) == (range.Bytes[i] & mask)) return true;
  }
  return false;
}

TTrustedProxies::TClient TTrustedProxies::Client(const std::string& Peer, const std::vector<std::string>& ForwardedFor,
                                                 const std::string& ForwardedProto) const {
  TClient client{Peer, false};
  if (!Contains(Peer)) return client;
  std::vector<std::string> hops;
  for (const std::string& value : ForwardedFor) {
    size_t at = 0;
    while (at <= value.size()) {
      const size_t comma = value.find(',', at);
      const std::string_view hop =
          Trimmed(std::string_view(value).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (!hop.empty()) hops.emplace_back(hop);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  // From the right: past the trusted proxies, the first hop that is not one.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    bool v6 = false;
    uint8_t bytes[16];
    if (!AddressBytes(*hop, v6, bytes)) break;  // garbage: the last proxy's peer stands
    // Set before the trust test, so when every hop is trusted the leftmost one is the client.
    client.Address = *hop;
    if (!Contains(*hop)) break;
  }
  std::string proto(Trimmed(ForwardedProto));
  for (char& c : proto) c = char(std::tolower(static_cast<unsigned char>(c)));
  client.Https = proto == "https";
  return client;
}

}  // namespace host
