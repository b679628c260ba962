// The proxies a host trusts (WebHost TrustedProxies: addresses and CIDR
// ranges, IPv4 or IPv6), and the client address and scheme a request from
// one of them carries in X-Forwarded-For and X-Forwarded-Proto.
//
// Only a connection from a trusted proxy is read this way: X-Forwarded-For
// is walked from the right, past the trusted proxies, and its first
// untrusted hop is the client (each proxy appends the address it saw, so the
// hops on the left are whatever the client wrote). A connection from any
// other address keeps its own address, and its headers change nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class TTrustedProxies {
 public:
  // Parses a list of addresses and ranges separated by commas or blanks;
  // fails (std::invalid_argument) naming the entry that is neither.
  static TTrustedProxies Parse(std::string_view List);
  bool Empty() const { return ranges_.empty(); }
  bool Contains(std::string_view Address) const;

  struct TClient {
    std::string Address;
    bool Https = false;  // the proxy was reached over https
  };
  // The client of a connection from Peer: the Forwarded header values are
  // every X-Forwarded-For value in order and the last X-Forwarded-Proto.
  // Https is false unless a trusted proxy says "https".
  TClient Client(const std::string& Peer, const std::vector<std::string>& ForwardedFor,
                 const std::string& ForwardedProto) const;

 private:
  struct TRange {
    bool V6 = false;
    uint8_t Bytes[16] = {};
    int Bits = 0;
  };
  std::vector<TRange> ranges_;
};

}  // namespace host
