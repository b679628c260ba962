// The stub DNS resolver and the MX lookup of direct mail delivery.
#include <sys/random.h>

#include <algorithm>

#include "foundation/Buffer.h"
#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "net/XMLSMTP.h"
#include "platform/win/Format.h"

// Turns a domain into the mail hosts to try, by sending one UDP query and decoding the reply into
// typed records. ResolveMX walks the server list, and ResolveMXWithServer runs Resolve and then
// BuildMXHostList for each attempt. Resolve builds the query, waits for one datagram and hands it
// to ParseHeader, which goes on to ParseAnswers and TQueryResult::Add. The steps share the
// resolver's QueryID, Query, Flags and QueryResult, so BuildQuery has to run before a reply is
// checked. Failures inside an exchange become a text in code, which decides between giving up and
// asking the next server.
WideString DNSServerPort = u"53";

namespace {

const WideString kSource = u"TXMLSMTP";

// A name that runs outside the reply, points forwards or grows too long.
[[noreturn]] void FailAssert() { throw EDNSError(Format(u"Invalid Packet Size %d", {2}) + u" (XMLSMTP, line 1090)"); }
// A label or a fixed-size field that runs past the end of the reply.
[[noreturn]] void FailShort() { throw EDNSError(Format(u"Invalid Packet Size %d", {3})); }

// Guards the unchecked reads of Word and Long. Testing pos first keeps the unsigned subtraction
// from wrapping when pos is already past the end.
void Need(const AnsiString& packet, size_t pos, size_t count) {
  if (pos > packet.size() || packet.size() - pos < count) FailShort();
}

// Network byte order, high byte first: 0x01 0x2C gives 300. The casts matter because a signed char
// above 127 would otherwise spread its sign into the high bits. Callers check the bounds
// beforehand.
uint16_t Word(const AnsiString& p, size_t pos) { return uint16_t((uint8_t(p[pos]) << 8) | uint8_t(p[pos + 1])); }

uint32_t Long(const AnsiString& p, size_t pos) { return (uint32_t(Word(p, pos)) << 16) | Word(p, pos + 2); }

// Reads four bytes unconditionally, so callers make sure that the data has at least that many.
AnsiString Dotted(const AnsiString& bytes) {
  return WideToAnsi(
      Format(u"%d.%d.%d.%d", {uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2]), uint8_t(bytes[3])}));
}

void AppendWord(AnsiString& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xFF);
}

// Draws again on 65535. When the system gives no random bytes, the low 16 bits of the tick count
// stand in.
uint16_t RandomQueryID() {
  uint16_t v = 0;
  do {
    if (getrandom(&v, sizeof v, 0) != sizeof v) v = uint16_t(GetTickCount64());
  } while (v == 65535);  // 0..65534
  return v;
}

void Warn(const WideString& text) {
  if (LogLevelWarning) TraceWarning(LogSettings, nullptr, kSource, text);
}

void Inform(const WideString& text) {
  if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, text);
}

}  // namespace

// Members count from 0 and wire codes from 1: qtMX is 14 and goes out as 15. qtAll is 16 in the
// enum but has the code 255.
uint16_t DNSQueryTypeCode(TDNSQueryType t) { return t == qtAll ? 255 : uint16_t(t + 1); }

// ---- wire format --------------------------------------------------------------------

void ReadDomainName(const AnsiString& reply, size_t& pos, AnsiString& name) {
  name.clear();
  size_t p = pos;
  bool jumped = false;
  size_t after = 0;
  // Counts across jumps, so it measures the expanded name and not the bytes it takes up at pos.
  size_t wire = 0;  // length bytes and label bytes so far
  for (;;) {
    if (p >= reply.size()) FailAssert();
    const uint8_t len = uint8_t(reply[p]);
    // The two top bits set mark a compression pointer, whose other 14 bits are an offset from the
    // start of the reply: 0xC0 0x0C points to 12, right behind the header.
    if (len >= 192) {
      if (p + 1 >= reply.size()) FailAssert();
      const size_t offset = (size_t(len & 0x3F) << 8) | uint8_t(reply[p + 1]);
      if (offset >= p) FailAssert();  // only backwards: decoding always ends
      // The caller goes on behind the first pointer; later jumps must not change that place.
      if (!jumped) after = p + 2;
      jumped = true;
      p = offset;
      continue;
    }
    // A zero length byte ends the name; met at once, it is the root, and name stays empty.
    if (len == 0) break;
    if (p + 1 + len > reply.size()) FailShort();
    wire += 1 + len;
    // The extra 1 is the closing zero byte. This limit also ends a cycle through labels: a pointer
    // at 20 back to a 7-byte label at 12 arrives at 20 again, but each round adds 8 to wire, and
    // the 32nd fails.
    if (wire + 1 > 255) FailAssert();
    name.append(reply, p + 1, len);
    name += '.';
    p += 1 + len;
  }
  if (!name.empty()) name.pop_back();
  // pos moves only once the whole name has been decoded; after an exception it still has its old
  // value.
  pos = jumped ? after : p + 1;
}

// Reads one length byte and that many characters, cut at the end of the packet. With fewer than
// two bytes left, text is empty and pos stays put, which is how TTextRecord notices the end.
void ReadCharacterString(const AnsiString& reply, size_t& pos, AnsiString& text) {
  text.clear();
  if (pos + 1 >= reply.size()) return;
  const size_t len = uint8_t(reply[pos]);
  const size_t count = std::min(len, reply.size() - pos - 1);
  text = reply.substr(pos + 1, count);
  pos += 1 + count;
}

// Writes each label behind its length byte: "example.com" becomes 7 "example" 3 "com". The closing
// zero byte is left to BuildQuery. A single trailing dot changes nothing, since the rest after it
// is empty.
AnsiString EncodeDomainName(const AnsiString& name) {
  AnsiString out;
  AnsiString rest = name;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const AnsiString piece = rest.substr(0, dot);
    // A length byte from 64 up would no longer read as a plain label, because its top bits have
    // another meaning on the wire.
    if (piece.size() > 63) throw EDNSError(u"Invalid Domain Name " + AnsiToWide(name));
    out += char(piece.size());
    out += piece;
    rest = dot == AnsiString::npos ? AnsiString() : rest.substr(dot + 1);
  }
  return out;
}

AnsiString EncodeReverseName(const AnsiString& name) {
  std::vector<AnsiString> pieces;
  AnsiString rest = name;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    rest = dot == AnsiString::npos ? AnsiString() : rest.substr(dot + 1);
  }
  AnsiString reversed;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) reversed += *it + ".";
  return EncodeDomainName(reversed + "in-addr.arpa");
}

WideString DNSRCodeText(int rcode) {
  switch (rcode) {
    case 0:
      return u"RCode NO Error";
    case 1:
      return u"DNS Server Reports Query Format Error";
    case 2:
      return u"DNS Server Reports Query Server Error";
    case 3:
      return u"DNS Server Reports Query Name Error";
    case 4:
      return u"DNS Server Reports Query Not Implemented Error";
    case 5:
      return u"DNS Server Reports Query Refused Error";
    default:
      return u"Server Returned Unknown Error";
  }
}

// ---- records -------------------------------------------------------------------------

void TRDATARecord::ReadData(const AnsiString& /*packet*/, size_t /*rdataPos*/) {
  if (RData.size() >= 4) Address = Dotted(RData);
}

void TNAMERecord::ReadData(const AnsiString& packet, size_t rdataPos) { ReadDomainName(packet, rdataPos, Target); }

void TMXRecord::ReadData(const AnsiString& packet, size_t rdataPos) {
  Need(packet, rdataPos, 2);
  Preference = Word(packet, rdataPos);
  size_t pos = rdataPos + 2;
  ReadDomainName(packet, pos, Exchange);
}

// Joins the strings of the record with CR LF. The loop relies on the packet ending with this
// RDATA; otherwise it would read on into the next record. An empty string ends it as well.
void TTextRecord::ReadData(const AnsiString& packet, size_t rdataPos) {
  Text.clear();
  size_t pos = rdataPos;
  for (bool first = true;; first = false) {
    AnsiString piece;
    ReadCharacterString(packet, pos, piece);
    if (piece.empty()) break;
    if (!first) Text += "\r\n";
    Text += piece;
  }
}

void THINFORecord::ReadData(const AnsiString& packet, size_t rdataPos) {
  // Text receives both strings joined; the same bytes are then read again from rdataPos to fill
  // CPU and OS separately.
  TTextRecord::ReadData(packet, rdataPos);
  size_t pos = rdataPos;
  ReadCharacterString(packet, pos, CPU);
  ReadCharacterString(packet, pos, OS);
}

void TMINFORecord::ReadData(const AnsiString& packet, size_t rdataPos) {
  size_t pos = rdataPos;
  ReadDomainName(packet, pos, RMailBx);
  ReadDomainName(packet, pos, EMailBx);
}

void TSOARecord::ReadData(const AnsiString& packet, size_t rdataPos) {
  size_t pos = rdataPos;
  ReadDomainName(packet, pos, MName);
  ReadDomainName(packet, pos, RName);
  // The five 32-bit numbers follow the two names, whose encoded length varies, so their place is
  // known only now.
  Need(packet, pos, 20);
  Serial = Long(packet, pos);
  Refresh = Long(packet, pos + 4);
  Retry = Long(packet, pos + 8);
  Expire = Long(packet, pos + 12);
  Minimum = Long(packet, pos + 16);
}

void TWKSRecord::ReadData(const AnsiString& /*packet*/, size_t /*rdataPos*/) {
  if (RData.size() < 5) return;
  Address = Dotted(RData);
  Protocol = uint8_t(RData[4]);
  Bitmap = RData.substr(5);
}

// The record is owned by FItems; the returned pointer is valid until Clear or the destruction of
// the result.
TResultRecord* TQueryResult::Add(const AnsiString& reply, size_t& pos) {
  AnsiString name;
  ReadDomainName(reply, pos, name);
  // The fixed part behind the name: type 2, class 2, TTL 4 and data length 2 bytes.
  Need(reply, pos, 10);
  const uint16_t type = Word(reply, pos);
  const uint16_t rrClass = Word(reply, pos + 2);
  const uint32_t ttl = Long(reply, pos + 4);
  const uint16_t rdLength = Word(reply, pos + 8);
  const size_t rdataPos = pos + 10;
  // A record may announce more data than the reply holds. RData is cut to what is there, while
  // RDLength keeps the announced number.
  const size_t available = std::min<size_t>(rdLength, reply.size() - rdataPos);
  // Moved before the type is looked at, so that a skipped record still leaves pos at the next one.
  // It may land past the end, in which case reading another record fails.
  pos = rdataPos + rdLength;
  std::unique_ptr<TResultRecord> record;
  switch (type) {
    case 1:
      record = std::make_unique<TARecord>();
      break;
    case 2:
      record = std::make_unique<TNSRecord>();
      break;
    case 5:
      record = std::make_unique<TNAMERecord>();
      break;
    case 6:
      record = std::make_unique<TSOARecord>();
      break;
    case 11:
      record = std::make_unique<TWKSRecord>();
      break;
    case 12:
      record = std::make_unique<TPTRRecord>();
      break;
    case 13:
      record = std::make_unique<THINFORecord>();
      break;
    case 14:
      record = std::make_unique<TMINFORecord>();
      break;
    case 15:
      record = std::make_unique<TMXRecord>();
      break;
    case 16:
      record = std::make_unique<TTextRecord>();
      break;
    default:
      Warn(u"TQueryResult.Add - Unknown RRType[" + IntToStrW(type) + u"] RRName[" + AnsiToWide(name) + u"]");
      return nullptr;
  }
  // Stored in the numbering of TDNSQueryType, so an MX record (15) has RRType 14.
  record->RRType = uint8_t(type - 1);
  record->RRClass = rrClass;
  record->Name = name;
  record->TTL = ttl;
  record->RData = reply.substr(rdataPos, available);
  record->RDLength = rdLength;
  TResultRecord* added = record.get();
  FItems.push_back(std::move(record));
  // Decoding gets the reply from its start, because compression pointers count from there, but cut
  // behind this RDATA so that no field reads into the next record. The record is already in the
  // list, so it stays there if decoding throws.
  added->ReadData(reply.substr(0, rdataPos + available), rdataPos);
  return added;
}

// ---- the resolver --------------------------------------------------------------------------

TXMLDNSResolver::TXMLDNSResolver() {
  LogSource = u"TXMLDNSResolver";
  QueryID = RandomQueryID();
  Port = DNSServerPort;
}

void TXMLDNSResolver::BuildQuery(const WideString& name) {
  // 0x0100 is the recursion desired bit. ParseHeader later overwrites Flags with those of the
  // reply.
  Flags = RecursionDesired ? 0x0100 : 0x0000;
  Query.clear();
  AppendWord(Query, QueryID);
  AppendWord(Query, Flags);
  int count = 0;
  for (int i = 0; i <= qtAll; ++i)
    if (QueryTypes & DNSQueryTypeBit(TDNSQueryType(i))) ++count;
  // Without a query type Query stays empty, which Resolve reports as a failure before anything is
  // sent.
  if (count == 0) {
    Query.clear();
    return;
  }
  AppendWord(Query, uint16_t(count));
  // The answer, authority and additional counts, all zero in a query; they complete the 12-byte
  // header.
  Query.append(6, '\0');
  const AnsiString name8 = WideToAnsi(name);
  for (int i = 0; i <= qtAll; ++i) {
    if (!(QueryTypes & DNSQueryTypeBit(TDNSQueryType(i)))) continue;
    // A PTR name that already contains "in-addr" is taken as reversed and encoded as it stands.
    if (i == qtPTR && name8.find("in-addr") == AnsiString::npos) Query += EncodeReverseName(name8);
    else Query += EncodeDomainName(name8);
    Query += '\0';
    AppendWord(Query, DNSQueryTypeCode(TDNSQueryType(i)));
    // Class 1 is the Internet class. A single MX question for "example.com" gives 12 + 13 + 4 = 29
    // bytes.
    AppendWord(Query, 1);
  }
}

void TXMLDNSResolver::Resolve(const WideString& name, WideString& code) {
  AnsiString reply;
  try {
    BuildQuery(name);
    if (Query.empty()) throw EDNSError(Format(u"Invalid Query Count %d", {0}));
    IBufferPtr buffer = NewBuffer();
    buffer->SetCapacity(int32_t(Query.size()));
    buffer->SetData(Query.data(), int32_t(Query.size()));
    SendBuffer(*buffer, int32_t(Query.size()), 0);
    // Both flags go in as the conditions to wait for and are tested afterwards for what happened.
    bool read = true, except = true;
    if (!Select(&read, nullptr, Timeout, &except)) throw EDNSError(u"Timeout");
    if (except) throw EDNSError(u"Error occured while waiting for response");
    if (!read) throw EDNSError(u"Not ready to read");
    // Room for the largest possible UDP datagram, so that a long reply is not cut.
    buffer->SetCapacity(65536);
    const int32_t n = Receive(*buffer, 65536, 0);
    if (n <= 4) throw EDNSError(u"TimedOut");
    reply.assign(static_cast<const char*>(buffer->GetData()), size_t(n));
  } catch (const Exception& e) {
    AddFailureContext(
        [&] {
          Warning(u"DNS query failed for DNS " + Host + u": " + e.Message());
          code = u"DNS_CONNECT_FAILED";
        },
        [] { ReRaiseCurrentWithContext(u"TXMLDNSResolver.Resolve -"); });
    // There is no reply to parse; going on would replace the transport code with "DNS_FAILED".
    return;
  }
  // Kept apart from the exchange above because ResolveMX treats the two codes differently: a bad
  // reply ends the lookup, a transport failure leads to the next server.
  try {
    ParseHeader(reply);
  } catch (const Exception& e) {
    AddFailureContext(
        [&] {
          Warning(u"DNS resolution failed for DNS " + Host + u": " + e.Message());
          code = u"DNS_FAILED";
        },
        [] { ReRaiseCurrentWithContext(u"TXMLDNSResolver.Resolve -"); });
  }
}

void TXMLDNSResolver::Warning(const WideString& text) { Warn(text); }

void TXMLDNSResolver::ParseHeader(const AnsiString& reply) {
  // Four bytes are enough for the ID and flags, so a very short error reply is still reported by
  // its response code; the full 12 are required only after that.
  if (reply.size() < 4) throw EDNSError(Format(u"Received Packet is too small. Less than 12 bytes %d", {29}));
  if (Word(reply, 0) != QueryID) throw EDNSError(Format(u"Invalid Header Id %d", {QueryID}));
  Flags = Word(reply, 2);
  if (const int rcode = Flags & 0x0F) throw EDNSError(DNSRCodeText(rcode));
  if (reply.size() < 12) throw EDNSError(Format(u"Received Packet is too small. Less than 12 bytes %d", {29}));
  // A reply repeats the question behind a header of the same size, so it cannot be shorter than
  // the query.
  if (reply.size() < Query.size())
    throw EDNSError(Format(u"Received Packet is too small. Less than 12 bytes %d", {30}));
  const uint16_t count = uint16_t(Word(reply, 6) + Word(reply, 8) + Word(reply, 10));
  // Without records ParseAnswers is not called, and QueryResult keeps what it had; ResolveMX
  // clears it before the attempts with a server.
  if (count > 0 && reply.size() > 12) ParseAnswers(reply, count);
}

void TXMLDNSResolver::ParseAnswers(const AnsiString& reply, int count) {
  QueryResult.Clear();
  // The first question starts right behind the 12-byte header.
  size_t pos = 12;
  const int questions = Word(reply, 4);
  // Every question has to be decoded, though only the first is kept, because the records begin
  // where the last one ends.
  for (int i = 0; i < questions; ++i) {
    AnsiString name;
    ReadDomainName(reply, pos, name);
    Need(reply, pos, 4);
    if (i == 0) {
      QueryResult.QName = name;
      QueryResult.QType = Word(reply, pos);
      QueryResult.QClass = Word(reply, pos + 2);
    }
    pos += 4;
  }
  // Add moves pos from record to record; unknown types are skipped, while a malformed one throws
  // and ends the parse.
  for (int i = 0; i < count; ++i) QueryResult.Add(reply, pos);
}

// ---- MX lookup ------------------------------------------------------------------------------

int CompareMXPreference(TWideStrings& list, int index1, int index2) {
  return int(list.GetItemValue(index1) - list.GetItemValue(index2));
}

// Gives the hosts in the order to try them. An exchanger whose addresses came in the same reply is
// listed by address, which saves looking it up: one with preference 10 and two addresses yields
// two entries of 10. Without an address its name stays.
void BuildMXHostList(TXMLDNSResolver& resolver, WideString& /*code*/, TWideStrings& hosts, const WideString& domain) {
  hosts.Clear();
  TWideStrings addresses;
  const TQueryResult& result = resolver.QueryResult;
  bool anyMX = false;
  for (int i = 0; i < result.Count(); ++i) {
    TResultRecord* record = result.Items(i);
    if (auto* mx = dynamic_cast<TMXRecord*>(record)) {
      anyMX = true;
      const int item = hosts.AddWithValue(AnsiToWide(mx->Exchange), mx->Preference);
      bool first = true;
      for (int j = 0; j < result.Count(); ++j) {
        auto* a = dynamic_cast<TARecord*>(result.Items(j));
        if (!a || a->Name != mx->Exchange) continue;
        if (first) hosts.Put(item, AnsiToWide(a->Address));
        else hosts.AddWithValue(AnsiToWide(a->Address), mx->Preference);
        first = false;
      }
    } else if (auto* a = dynamic_cast<TARecord*>(record)) {
      addresses.Add(AnsiToWide(a->Address));
    }
  }
  // With no MX record the domain is its own mail host: by the addresses found in the reply, else
  // by its name.
  if (!anyMX) {
    for (int i = 0; i < addresses.Count(); ++i) hosts.AddWithValue(addresses[i], 0);
    if (hosts.Count() == 0) hosts.AddWithValue(domain, 0);
  }
  // Sorting comes last because item above is a position in the unsorted list.
  hosts.CustomSort(CompareMXPreference);
}

bool ResolveMXWithServer(TXMLDNSResolver& resolver, const WideString& domain, WideString& code,
                         const WideString& server, TWideStrings& hosts) {
  try {
    // Resolve leaves code alone on success, so text from an earlier attempt would look like a new
    // failure.
    code.clear();
    resolver.Resolve(domain, code);
    if (code.empty()) BuildMXHostList(resolver, code, hosts, domain);
    if (!code.empty()) return false;
    Inform(u"MX found: " + hosts.GetCommaText() + u" for " + domain + u"from DNS[" + server + u"]");
    return true;
  } catch (...) {
    // Set for exceptions that escape; they still reach the caller of ResolveMX, which does not
    // catch them.
    code = u"400";
    throw;
  }
}

void ResolveMX(const WideString& dnsList, const WideString& domain, int32_t timeoutMs, TWideStrings& hosts,
               WideString& code) {
  if (dnsList.empty()) throw EDNSError(u"XMLSMTP.ResolveMX - DNS is empty");
  hosts.Clear();
  // One resolver serves the whole list, so every attempt carries the same QueryID.
  TXMLDNSResolver resolver;
  TWideStrings servers;
  servers.SetCommaText(dnsList);
  for (int i = 0; i < servers.Count(); ++i) {
    const WideString server = servers[i];
    // The second argument is true for the last server alone; a server that cannot be opened is
    // passed over.
    if (!resolver.Open(server, i == servers.Count() - 1)) {
      Inform(u"Cannot connect to DNS " + server);
      continue;
    }
    resolver.QueryResult.Clear();
    resolver.RecursionDesired = true;
    resolver.QueryTypes = DNSQueryTypeBit(qtMX);
    resolver.Timeout = timeoutMs;
    // Up to three exchanges over the same open socket; the first success returns with hosts
    // filled.
    for (int attempt = 0; attempt < 3; ++attempt)
      if (ResolveMXWithServer(resolver, domain, code, server, hosts)) return;
    // Judged by the last of the three attempts. The server did answer, so the others are not
    // asked, and the caller learns of the failure from code instead of an exception.
    if (code == u"DNS_FAILED") return;
    Inform(u"DNS Error " + code + u" with " + server + u" => trying another DNS");
    resolver.Disconnect();
  }
  throw EDNSError(u"All DNS tried unsuccessfully");
}
