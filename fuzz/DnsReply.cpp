// DNS replies: the header, the questions, every kind of record, and the
// exchange list built from them.
#include "fuzz/FuzzTarget.h"
#include "net/XMLSMTP.h"

TAVRIK_FUZZ_TARGET(DnsReply) {
  const std::string reply(reinterpret_cast<const char*>(Data), Size);
  TXMLDNSResolver resolver;
  // The reply's own id, so that the header is read past its first check.
  resolver.QueryID = Size >= 2 ? uint16_t((uint8_t(reply[0]) << 8) | uint8_t(reply[1])) : 0;
  resolver.QueryTypes = DNSQueryTypeBit(qtMX) | DNSQueryTypeBit(qtA);
  resolver.ParseHeader(reply);
  WideString code;
  TWideStrings hosts;
  BuildMXHostList(resolver, code, hosts, u"example.test");
}
