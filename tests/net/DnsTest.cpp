/*
 * Tests a DNS resolver from the bytes up: the queries it builds, its parsing of hand-made replies,
 * the mail host list drawn from the parsed records, and whole lookups over UDP on loopback
 * addresses. BuildQuery comes before ParseHeader throughout, because a reply is checked against
 * the id and the length of the query. The lookup tests start a scripted peer, point the DNS port
 * at it with a scoped override and then resolve. They expect error codes, trace texts or
 * exceptions, depending on where the failure arises.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "NetTestSupport.h"
#include "net/XMLSMTP.h"
#include "tests/common/Missing.h"

using namespace nettest;

namespace {

// Each byte becomes two digits and a space, so expected strings end in a space: 0x12 0x34 gives
// "12 34 ". The loop variable is unsigned because a negative char would index before the digit
// table.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// A reply header with the given counts and question section.
std::string Header(uint16_t id, uint16_t flags, int qd, int an, int ns, int ar) {
  return W16(id) + W16(flags) + W16(uint16_t(qd)) + W16(uint16_t(an)) + W16(uint16_t(ns)) + W16(uint16_t(ar));
}

// Type 15 is MX and class 1 is IN. For "x.test" this takes 12 bytes: 8 for the name with its
// length bytes and closing zero, then 4.
std::string Question(const std::string& name) { return Name(name) + W16(15) + W16(1); }

// An empty result means that the reply was accepted. Exceptions outside the Exception hierarchy
// are not caught and fail the calling test.
std::string ParseError(TXMLDNSResolver& r, const std::string& reply) {
  try {
    r.ParseHeader(reply);
  } catch (const Exception& e) {
    return U8(e.Message());
  }
  return "";
}

}  // namespace

TEST(DnsQuery, MXQueryBytes) {
  TXMLDNSResolver r;
  r.QueryID = 0x1234;
  r.QueryTypes = DNSQueryTypeBit(qtMX);
  r.BuildQuery(u"example.com");
  // Id 0x1234, flags 0x0100 (recursion desired), one question and no records. Clearing
  // RecursionDesired below turns the flags into zero.
  EXPECT_EQ(Hex(r.Query.substr(0, 12)), "12 34 01 00 00 01 00 00 00 00 00 00 ");
  // The explicit length 4 is needed because the literal starts with a zero byte, at which a plain
  // C string would end.
  EXPECT_EQ(r.Query.substr(12), Name("example.com") + std::string("\x00\x0f\x00\x01", 4));
  r.RecursionDesired = false;
  r.BuildQuery(u"example.com");
  EXPECT_EQ(Hex(r.Query.substr(2, 2)), "00 00 ");
  // Without a query type there is no bare header either: Query becomes empty, and the bytes of the
  // previous build are gone.
  r.QueryTypes = 0;
  r.BuildQuery(u"example.com");
  EXPECT_EQ(r.Query, "");
}

TEST(DnsQuery, QuestionsInMemberOrderAndReverseNames) {
  TXMLDNSResolver r;
  // The set is a bit mask, so the order written here is lost. The questions come out as A (1), PTR
  // (12), ALL (255), and only the PTR one uses the reversed address.
  r.QueryTypes = DNSQueryTypeBit(qtPTR) | DNSQueryTypeBit(qtA) | DNSQueryTypeBit(qtAll);
  r.BuildQuery(u"192.0.2.1");
  const std::string rev = Name("1.2.0.192.in-addr.arpa");
  EXPECT_EQ(r.Query.substr(4, 2), W16(3));
  EXPECT_EQ(r.Query.substr(12),
            Name("192.0.2.1") + W16(1) + W16(1) + rev + W16(12) + W16(1) + Name("192.0.2.1") + W16(255) + W16(1));
  // A name already in in-addr.arpa form is not reversed a second time.
  r.QueryTypes = DNSQueryTypeBit(qtPTR);
  r.BuildQuery(u"1.2.0.192.in-addr.arpa");
  EXPECT_EQ(r.Query.substr(12), rev + W16(12) + W16(1));
  // The trailing dot adds no empty label, and the 5 bytes hold no closing zero. The literals are
  // split because "\x01a" would be read as one hex escape.
  EXPECT_EQ(EncodeDomainName("a.bc."), std::string("\x01"
                                                   "a"
                                                   "\x02"
                                                   "bc",
                                                   5));
  // A label may have at most 63 bytes, since the top two bits of its length byte mark a
  // compression pointer. 64 is the first length refused.
  EXPECT_THROW(EncodeDomainName(std::string(64, 'x') + ".test"), EDNSError);
}

TEST(DnsParse, MalformedRepliesFailCleanly) {
  TXMLDNSResolver r;
  r.QueryID = 0x4242;
  r.QueryTypes = DNSQueryTypeBit(qtMX);
  r.BuildQuery(u"x.test");
  // Flags 0x8180 mark a response without an error. The low four bits are the result code, so
  // 0x8183, 0x8185 and 0x818B below carry codes 3, 5 and 11.
  const std::string head = Header(0x4242, 0x8180, 1, 1, 0, 0);
  const std::string q = Question("x.test");
  const std::string rr = W16(15) + W16(1) + W32(60);
  const std::string size2 = "Invalid Packet Size 2 (XMLSMTP, line 1090)";
  // Header and question fill 24 bytes, so the first record starts at offset 0x18 and a pointer c0
  // 18 there refers to itself. The forward pointer aims at 0x30, inside the zero padding, so it is
  // refused for its direction and not for leaving the packet. The wrong id is reported as 16962,
  // which is the expected 0x4242 and not the received one. A label that claims 32 bytes with 3
  // left gives size error 3, while a complete label with no length byte after it gives size error
  // 2.
  struct Case {
    const char* what;
    std::string reply;
    std::string error;
  } cases[] = {
      {"another query's id", Header(0x4243, 0x8180, 1, 0, 0, 0) + q, "Invalid Header Id 16962"},
      {"name error", Header(0x4242, 0x8183, 1, 0, 0, 0) + q, "DNS Server Reports Query Name Error"},
      {"refused", Header(0x4242, 0x8185, 1, 0, 0, 0) + q, "DNS Server Reports Query Refused Error"},
      {"unknown rcode", Header(0x4242, 0x818B, 1, 0, 0, 0) + q, "Server Returned Unknown Error"},
      {"shorter than a header", Header(0x4242, 0x8180, 1, 0, 0, 0).substr(0, 8),
       "Received Packet is too small. Less than 12 bytes 29"},
      {"shorter than the query", Header(0x4242, 0x8180, 1, 0, 0, 0) + q.substr(0, 3),
       "Received Packet is too small. Less than 12 bytes 30"},
      {"pointer to itself", head + q + std::string("\xc0\x18", 2) + rr + W16(0), size2},
      {"forward pointer", head + q + std::string("\xc0\x30", 2) + rr + W16(0) + std::string(40, '\0'), size2},
      {"label past the end",
       head + q +
           std::string("\x20"
                       "abc",
                       4),
       "Invalid Packet Size 3"},
      {"name past the end",
       head + q +
           std::string("\x03"
                       "abc",
                       4),
       size2},
      {"fixed fields cut", head + q + Name("x.test") + W16(15) + W16(1), "Invalid Packet Size 3"},
      {"mx preference cut", head + q + Name("x.test") + rr + W16(1), "Invalid Packet Size 3"},
      {"too many records", Header(0x4242, 0x8180, 1, 3, 0, 0) + q + MX("x.test", 1, "m.test"), size2},
      {"ok", head + q + MX("x.test", 1, "m.test"), ""},
  };
  // One resolver takes all the replies in turn, so the accepted one at the end also shows that
  // earlier failures leave nothing behind that blocks a later parse.
  for (const auto& c : cases) EXPECT_EQ(ParseError(r, c.reply), c.error) << c.what;

  // A name that grows past 255 bytes through a pointer back into itself.
  std::string looping = head + q;
  // This is 24, which must fit in the pointer's low byte. The pointer sits at offset 30 and aims
  // backwards, so a check for self or forward references alone would let it through. Each round
  // adds 6 bytes, which passes 255 in the 43rd.
  const size_t start = looping.size();
  looping += std::string(
                 "\x05"
                 "abcde",
                 6) +
             char(0xC0) + char(start);
  looping += rr + W16(0);
  EXPECT_EQ(ParseError(r, looping), size2);
}

TEST(DnsParse, RecordsOfEveryKind) {
  TXMLDNSResolver r;
  r.QueryID = 7;
  r.QueryTypes = DNSQueryTypeBit(qtAll);
  r.BuildQuery(u"x.test");
  const std::string text200(200, 't');
  // The length byte 200 is negative where char is signed, so it must be read as unsigned. The
  // second MX has the pointer c0 0c as its host, which is offset 12, the question name right after
  // the header.
  const std::string records =
      MX("x.test", 10, "mx1.x.test") + A("mx1.x.test", 192, 0, 2, 7) + RR("x.test", 16, char(200) + text200) +
      RR("x.test", 16,
         std::string("\x02"
                     "ab"
                     "\x01"
                     "c",
                     5)) +
      RR("x.test", 5, Name("real.test")) +
      RR("x.test", 13,
         std::string("\x03"
                     "x86"
                     "\x05"
                     "Linux",
                     10)) +
      RR("x.test", 6, Name("ns.test") + Name("admin.test") + W32(1) + W32(2) + W32(3) + W32(4) + W32(5)) +
      RR("x.test", 11, std::string("\x0a\x00\x00\x01\x06\xff", 6)) + RR("x.test", 28, std::string(16, '\1')) +
      RR("x.test", 15, W16(3) + std::string("\xc0\x0c", 2)) + RR("x.test", 14, Name("r.test") + Name("e.test"));
  TraceCapture trace;
  // The count of 11 includes the AAAA record. It is dropped from the result, yet its data has to
  // be stepped over for the two records behind it to be read correctly.
  r.ParseHeader(Header(7, 0x8180, 1, 11, 0, 0) + Question("x.test") + records);
  const TQueryResult& q = r.QueryResult;
  EXPECT_EQ(q.QName, "x.test");
  // The query asked for ALL (255), so this 15 comes from the question section of the reply.
  EXPECT_EQ(q.QType, 15);
  ASSERT_EQ(q.Count(), 10);  // the AAAA record has no class
  EXPECT_TRUE(trace.Has("TQueryResult.Add - Unknown RRType[28] RRName[x.test]"));
  auto* mx = dynamic_cast<TMXRecord*>(q.Items(0));
  ASSERT_NE(mx, nullptr);
  EXPECT_EQ(mx->Preference, 10);
  EXPECT_EQ(mx->Exchange, "mx1.x.test");
  // RRType is not the number on the wire, which is 15 for this record, whereas QType above does
  // hold the wire number.
  EXPECT_EQ(mx->RRType, 14);
  EXPECT_EQ(mx->TTL, 60u);
  EXPECT_EQ(dynamic_cast<TARecord*>(q.Items(1))->Address, "192.0.2.7");
  EXPECT_EQ(dynamic_cast<TTextRecord*>(q.Items(2))->Text, text200);
  // One TXT record may hold several character strings; they are joined with a line break.
  EXPECT_EQ(dynamic_cast<TTextRecord*>(q.Items(3))->Text, "ab\r\nc");
  EXPECT_EQ(dynamic_cast<TNAMERecord*>(q.Items(4))->Target, "real.test");
  auto* hinfo = dynamic_cast<THINFORecord*>(q.Items(5));
  EXPECT_EQ(hinfo->CPU, "x86");
  EXPECT_EQ(hinfo->OS, "Linux");
  auto* soa = dynamic_cast<TSOARecord*>(q.Items(6));
  EXPECT_EQ(soa->MName, "ns.test");
  EXPECT_EQ(soa->RName, "admin.test");
  EXPECT_EQ((std::vector<uint32_t>{soa->Serial, soa->Refresh, soa->Retry, soa->Expire, soa->Minimum}),
            (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  auto* wks = dynamic_cast<TWKSRecord*>(q.Items(7));
  EXPECT_EQ(wks->Address, "10.0.0.1");
  EXPECT_EQ(wks->Protocol, 6);
  // After 4 address bytes and 1 protocol byte, the rest of the data is the bitmap, here a single
  // byte.
  EXPECT_EQ(wks->Bitmap, "\xff");
  EXPECT_EQ(dynamic_cast<TMXRecord*>(q.Items(8))->Exchange, "x.test");  // compressed
  auto* minfo = dynamic_cast<TMINFORecord*>(q.Items(9));
  EXPECT_EQ(minfo->RMailBx, "r.test");
  EXPECT_EQ(minfo->EMailBx, "e.test");
}

TEST(DnsParse, RootNameAndCharacterStrings) {
  // Offset 0 holds the root name, offset 1 a string of 3 bytes, and offset 5 a string that claims
  // 5 bytes where 2 remain.
  const std::string packet = std::string("\x00", 1) +
                             "\x03"
                             "abc" +
                             "\x05"
                             "xy";
  size_t pos = 0;
  // The old content shows that reading a root name clears the output instead of leaving it alone.
  AnsiString name = "junk";
  ReadDomainName(packet, pos, name);
  EXPECT_EQ(name, "");
  EXPECT_EQ(pos, 1u);
  AnsiString text;
  ReadCharacterString(packet, pos, text);
  EXPECT_EQ(text, "abc");
  ReadCharacterString(packet, pos, text);
  EXPECT_EQ(text, "xy");  // as many as are left
  // At the end of the packet the read gives an empty text and no exception, unlike a name that is
  // cut short.
  ReadCharacterString(packet, pos, text);
  EXPECT_EQ(text, "");
}

TEST(DnsMX, HostListsFromReplies) {
  // Feeds a reply straight to the parser, without a network, using a new resolver each time. The
  // result is sorted as text, so these checks say nothing about preference order.
  auto listOf = [](const std::string& records, int an, int ar) {
    TXMLDNSResolver r;
    r.QueryID = 9;
    r.QueryTypes = DNSQueryTypeBit(qtMX);
    r.BuildQuery(u"d.test");
    r.ParseHeader(Header(9, 0x8180, 1, an, 0, ar) + Question("d.test") + records);
    TWideStrings hosts;
    WideString code;
    BuildMXHostList(r, code, hosts, u"d.test");
    EXPECT_EQ(code, u"");
    // Equal preferences come in no defined order.
    std::vector<std::string> items;
    for (int i = 0; i < hosts.Count(); ++i) items.push_back(U8(hosts[i]));
    std::sort(items.begin(), items.end());
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
  };
  // A host with an address record in the reply is replaced by that address; mx1 has none and stays
  // a name.
  EXPECT_EQ(listOf(MX("d.test", 10, "mx1.d.test") + MX("d.test", 5, "mx2.d.test") + A("mx2.d.test", 10, 0, 0, 2), 2, 1),
            "10.0.0.2,mx1.d.test");
  EXPECT_EQ(listOf(MX("d.test", 5, "mx.d.test") + A("mx.d.test", 10, 0, 0, 1) + A("mx.d.test", 10, 0, 0, 9) +
                       A("MX.d.test", 10, 0, 0, 3),
                   1, 3),
            "10.0.0.1,10.0.0.9");  // exact names only
  // Without MX records the domain's own addresses are used, and without any records the domain
  // name itself.
  EXPECT_EQ(listOf(A("d.test", 10, 0, 0, 5) + A("d.test", 10, 0, 0, 6), 2, 0), "10.0.0.5,10.0.0.6");
  EXPECT_EQ(listOf("", 0, 0), "d.test");
}

TEST(DnsResolve, TransportAndReplyFailuresBecomeCodes) {
  TraceCapture trace;
  // The peer's handler picks its reply by this value, which the loop below changes while the peer
  // is in use.
  std::atomic<int> mode{0};
  UdpPeer peer(
      [&](const std::string& query) -> std::string {
        if (mode == 0) return "abc";
        // Overwrites the first two bytes, the id, and keeps the rest of a well-formed reply. The
        // warning then names the expected id: 0x0203 is 515.
        if (mode == 1) return std::string("\x00\x01", 2) + Reply(query, 0, 0, "").substr(2);
        if (mode == 2) return Reply(query, 0, 0, "", 3);
        return Reply(query, 1, 0, MX("d.test", 1, "mx.d.test"));
      },
      "127.0.0.1", 0);
  DnsPortScope port(peer.port());
  TXMLDNSResolver r;
  r.QueryID = 0x0203;  // never equal to the "other" id above
  r.QueryTypes = DNSQueryTypeBit(qtMX);
  r.Timeout = 1000;
  ASSERT_TRUE(r.Open(u"127.0.0.1", true));
  struct Case {
    const char* mode;
    const char16_t* code;
    const char* warning;
  } cases[] = {
      {"short", u"DNS_CONNECT_FAILED", "DNS query failed for DNS 127.0.0.1: TimedOut"},
      {"otherid", u"DNS_FAILED", "DNS resolution failed for DNS 127.0.0.1: Invalid Header Id 515"},
      {"nxdomain", u"DNS_FAILED", "DNS resolution failed for DNS 127.0.0.1: DNS Server Reports Query Name Error"},
      {"ok", u"", nullptr},
  };
  for (const auto& c : cases) {
    // The mode is the index of the case, so the order of the table must match the tests in the
    // peer's handler.
    mode = int(&c - cases);
    WideString code;
    r.Resolve(u"d.test", code);
    EXPECT_EQ(code, c.code) << c.mode;
    if (c.warning) EXPECT_TRUE(trace.Has(c.warning)) << c.mode << "\n" << trace.All();
  }
  // Only the record of the last, successful reply is present.
  ASSERT_EQ(r.QueryResult.Count(), 1);
}

namespace {

// A resolver whose warning fails, as a trace writer might.
class FailingWarnings : public TXMLDNSResolver {
 protected:
  // Throws a class other than EDNSError, so the test can tell whether Resolve passes the original
  // class on.
  void Warning(const WideString& text) override { throw EConvertError(u"warning lost: " + text); }
};

}  // namespace

TEST(DnsResolve, AFailureWhileAFailureIsReportedGetsTheContext) {
  UdpPeer peer([](const std::string& /*query*/) { return "abc"; }, "127.0.0.1", 0);
  DnsPortScope port(peer.port());
  FailingWarnings r;
  r.QueryTypes = DNSQueryTypeBit(qtMX);
  r.Timeout = 1000;
  ASSERT_TRUE(r.Open(u"127.0.0.1", true));
  WideString code = u"unchanged";
  try {
    r.Resolve(u"d.test", code);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {  // the class is kept
    EXPECT_EQ(e.Message(), u"TXMLDNSResolver.Resolve -\r\nwarning lost: DNS query failed for DNS 127.0.0.1: TimedOut");
  }
  // The exception leaves Resolve before the caller's code is written, although the same failure
  // with a working Warning sets DNS_CONNECT_FAILED.
  EXPECT_EQ(code, u"unchanged");
}

TEST(DnsResolveMX, SilentFirstServerThenTheSecond) {
  // Both servers on one port, as real DNS servers are; the first never answers.
  UdpPeer silent([](const std::string&) { return std::string(); }, "127.0.0.5", 0);
  ASSERT_TRUE(silent.ok());
  // Takes the port the system chose for the first peer. That works because the two listen on
  // different loopback addresses.
  UdpPeer answering(
      [](const std::string& q) {
        return Reply(q, 2, 1, MX("d.test", 20, "b.d.test") + MX("d.test", 10, "a.d.test") + A("a.d.test", 10, 1, 1, 1));
      },
      "127.0.0.6", silent.port());
  ASSERT_TRUE(answering.ok());
  DnsPortScope port(silent.port());
  TraceCapture trace;
  TWideStrings hosts;
  // A successful lookup has to clear an old code.
  WideString code = u"stale";
  ResolveMX(u"127.0.0.5,127.0.0.6", u"d.test", 100, hosts, code);
  EXPECT_EQ(code, u"");
  // The reply lists b (20) before a (10), so this order shows sorting by preference, with a
  // replaced by its address.
  EXPECT_EQ(hosts.GetCommaText(), u"10.1.1.1,b.d.test");
  // A silent server is asked three times before the next one gets its turn, with one warning for
  // each attempt.
  EXPECT_EQ(silent.queries(), 3);
  EXPECT_EQ(trace.Count("DNS query failed for DNS 127.0.0.5: Not ready to read"), 3);
  EXPECT_TRUE(trace.Has("DNS Error DNS_CONNECT_FAILED with 127.0.0.5 => trying another DNS"));
  EXPECT_TRUE(trace.Has("MX found: 10.1.1.1,b.d.test for d.testfrom DNS[127.0.0.6]"));
}

TEST(DnsResolveMX, NameErrorStaysOnTheServerAndOtherFailures) {
  UdpPeer peer([](const std::string& q) { return Reply(q, 0, 0, "", 3); }, "127.0.0.1", 0);
  DnsPortScope port(peer.port());
  TWideStrings hosts;
  WideString code;
  ResolveMX(u"127.0.0.1,127.0.0.9", u"none.test", 500, hosts, code);
  EXPECT_EQ(code, u"DNS_FAILED");
  // A name error is also retried up to three queries, but it ends in a code and not in an
  // exception.
  EXPECT_EQ(peer.queries(), 3);
  try {
    ResolveMX(u"", u"d.test", 100, hosts, code);
    FAIL();
  } catch (const EDNSError& e) {
    EXPECT_EQ(e.Message(), u"XMLSMTP.ResolveMX - DNS is empty");
  }
  UdpPeer silent([](const std::string&) { return std::string(); }, "127.0.0.1", 0);
  // Overrides the port a second time within the same test; the scopes end in reverse order.
  DnsPortScope silentPort(silent.port());
  try {
    ResolveMX(u"127.0.0.1", u"d.test", 50, hosts, code);
    FAIL();
  } catch (const EDNSError& e) {
    // When no server answers, the caller gets an exception, so callers must handle both this and
    // the returned code.
    EXPECT_EQ(e.Message(), u"All DNS tried unsuccessfully");
  }
}

TEST(DnsResolveMX, AnswersOfARealServer) {
  const char* port = std::getenv("TAVRIK_DNS_PORT");
  // The std::atoi call below needs a non-null pointer, so it relies on this line leaving the test
  // when the variable is unset.
  if (!port) TAVRIK_MISSING() << "TAVRIK_DNS_PORT is not set (dnsmasq not started by scripts/test)";
  DnsPortScope scope(uint16_t(std::atoi(port)));
  struct Case {
    const char16_t* domain;
    const char16_t* hosts;
    const char16_t* code;
  } cases[] = {
      {u"mail.tavrik.test", u"127.0.0.3,127.0.0.2", u""},  // by preference, addresses from the additional records
      {u"plain.tavrik.test", u"plain.tavrik.test", u""},   // no MX: the domain itself
      {u"nothing.tavrik.test", u"", u"DNS_FAILED"},
  };
  for (const auto& c : cases) {
    TWideStrings hosts;
    WideString code;
    ResolveMX(u"127.0.0.1", c.domain, 2000, hosts, code);
    EXPECT_EQ(code, c.code) << U8(c.domain);
    // Hosts are compared only after success, and unsorted, so the preference order counts here.
    if (code.empty()) EXPECT_EQ(hosts.GetCommaText(), c.hosts) << U8(c.domain);
  }
}
