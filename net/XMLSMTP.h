// Mail: the SMTP client, its background sending thread, and the stub DNS
// resolver that finds the mail exchangers of a domain for direct delivery.
//
// The resolver speaks the RFC 1035 wire format over UDP to the servers named
// in the DNS setting (never to built-in addresses). Every reply is decoded
// within its own bytes: a truncated or malformed answer fails with a format
// error, and compression pointers must point backwards, so no reply can make
// the decoder loop or read outside the datagram.
//
// A mail without any recipient (To, Cc and Bcc all empty) is refused before
// a connection is made.
//
// A mail with its headers is a MIME message: MIME-Version 1.0, a
// Content-Type (text/plain when the caller gave none) whose text types
// carry the charset of the 8-bit body (windows-1252) unless the caller
// named one, and a Content-Transfer-Encoding: 7bit for a body of short
// ASCII lines, else quoted-printable (8bit for multipart or message types,
// which cannot be encoded). A caller's own MIME-Version or
// Content-Transfer-Encoding header is kept and not doubled. Subject and
// display names that are not plain ASCII go out as encoded words. A mail
// with attachments is multipart/mixed: the body is its first part, with
// the type and encoding above, then each attachment in base64 under its
// file name.
//
// TXMLSMTP records each failure in its Headers as X-ErrorCode, X-ErrorLevel,
// X-ErrorLevelRetry, X-ErrorContext and X-ErrorMessage; the caller (or the
// mail thread, through X-MaxRetries) decides what to do next. Caller values
// that would put a line break into a header or a command are refused; body
// lines starting with "." are dot-stuffed; AUTH LOGIN values are sent in
// Base64 and never reach a trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Threads.h"
#include "net/XMLSocket.h"
#include "platform/win/DateTime.h"
#include "platform/win/WideStrings.h"

DECLARE_EXCEPTION(EDNSError, Exception)
DECLARE_EXCEPTION(ESMTPError, Exception)

// ---- DNS -------------------------------------------------------------------------

// Members of a query-type set; the QTYPE of member i is i + 1, that of qtAll 255.
enum TDNSQueryType : uint8_t {
  qtA,
  qtNS,
  qtMD,
  qtMF,
  qtCNAME,
  qtSOA,
  qtMB,
  qtMG,
  qtMR,
  qtNULL,
  qtWKS,
  qtPTR,
  qtHINFO,
  qtMINFO,
  qtMX,
  qtTXT,
  qtAll
};
using TDNSQueryTypes = uint32_t;  // bit i for member i
constexpr TDNSQueryTypes DNSQueryTypeBit(TDNSQueryType t) { return TDNSQueryTypes(1) << t; }
uint16_t DNSQueryTypeCode(TDNSQueryType t);

// The UDP port of the DNS servers ("53"); tests point it at their own server.
extern WideString DNSServerPort;

// Positions below are 0-based offsets into the reply.
class TResultRecord {
 public:
  virtual ~TResultRecord() = default;
  uint8_t RRType = 0;  // the record type - 1
  uint16_t RRClass = 0;
  AnsiString Name;
  uint32_t TTL = 0;
  AnsiString RData;
  int32_t RDLength = 0;
  // Decodes the type's fields; packet ends with this record's RDATA.
  virtual void ReadData(const AnsiString& /*packet*/, size_t /*rdataPos*/) {}
};

class TRDATARecord : public TResultRecord {
 public:
  AnsiString Address;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};
class TARecord : public TRDATARecord {};

class TNAMERecord : public TResultRecord {
 public:
  AnsiString Target;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};
class TNSRecord : public TNAMERecord {};
class TPTRRecord : public TNAMERecord {};

class TMXRecord : public TResultRecord {
 public:
  AnsiString Exchange;
  uint16_t Preference = 0;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};

class TTextRecord : public TResultRecord {
 public:
  AnsiString Text;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};

class THINFORecord : public TTextRecord {
 public:
  AnsiString CPU;
  AnsiString OS;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};

class TMINFORecord : public TResultRecord {
 public:
  AnsiString RMailBx;
  AnsiString EMailBx;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};

class TSOARecord : public TResultRecord {
 public:
  uint32_t Serial = 0, Minimum = 0, Refresh = 0, Retry = 0;
  AnsiString MName, RName;
  uint32_t Expire = 0;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};

class TWKSRecord : public TResultRecord {
 public:
  AnsiString Address;
  uint8_t Protocol = 0;
  AnsiString Bitmap;
  void ReadData(const AnsiString& packet, size_t rdataPos) override;
};

// The decoded reply: the first question and the records (answers, authority,
// additional) in reply order.
class TQueryResult {
 public:
  explicit TQueryResult(TObject* owner = nullptr) : FOwner(owner) {}
  TObject* GetOwner() const { return FOwner; }
  AnsiString QName;
  uint16_t QClass = 0;
  uint16_t QType = 0;
  int Count() const { return int(FItems.size()); }
  TResultRecord* Items(int index) const { return FItems.at(size_t(index)).get(); }
  // Decodes the resource record at pos and moves pos past it; null for a
  // type without a record class.
  TResultRecord* Add(const AnsiString& reply, size_t& pos);
  void Clear() { FItems.clear(); }

 private:
  TObject* FOwner;
  std::vector<std::unique_ptr<TResultRecord>> FItems;
};

void ReadDomainName(const AnsiString& reply, size_t& pos, AnsiString& name);
void ReadCharacterString(const AnsiString& reply, size_t& pos, AnsiString& text);
AnsiString EncodeDomainName(const AnsiString& name);
AnsiString EncodeReverseName(const AnsiString& name);
WideString DNSRCodeText(int rcode);

class TXMLDNSResolver : public TXMLUDPSocket {
 public:
  TXMLDNSResolver();
  bool RecursionDesired = true;
  uint16_t Flags = 0;
  uint16_t QueryID = 0;  // random, fixed for the object's life
  AnsiString Query;
  TQueryResult QueryResult;
  TDNSQueryTypes QueryTypes = 0;

  void BuildQuery(const WideString& name);
  // One exchange with Host; code stays as it was on success, else
  // "DNS_CONNECT_FAILED" (transport) or "DNS_FAILED" (the reply). An
  // exception raised while a failure is reported comes out with the
  // context "TXMLDNSResolver.Resolve -".
  void Resolve(const WideString& name, WideString& code);
  void ParseHeader(const AnsiString& reply);
  void ParseAnswers(const AnsiString& reply, int count);

 protected:
  // The warning of a failed exchange (to the trace).
  virtual void Warning(const WideString& text);
};

void BuildMXHostList(TXMLDNSResolver& resolver, WideString& code, TWideStrings& hosts, const WideString& domain);
int CompareMXPreference(TWideStrings& list, int index1, int index2);
bool ResolveMXWithServer(TXMLDNSResolver& resolver, const WideString& domain, WideString& code,
                         const WideString& server, TWideStrings& hosts);
// Exchange hosts of the domain by preference (never empty on success), from
// the comma list of DNS servers; code is "DNS_FAILED" when the name failed.
void ResolveMX(const WideString& dnsList, const WideString& domain, int32_t timeoutMs, TWideStrings& hosts,
               WideString& code);

// ---- SMTP --------------------------------------------------------------------------

WideString FormatRFC822Date(TDateTime dt);
int LocalTimeZoneOffset();  // minutes east of UTC, now
WideString FormatZoneOffset(int minutes);
WideString DomainOfAddress(const WideString& address);
// A display name that names no address however it reads: the characters
// that would end it or make an address of it ("<", ">", "@", ",", ";",
// quotes, backslashes, their full-width forms) left out and controls made
// blanks, trimmed.
WideString SafeDisplayName(const WideString& name);
WideString FormatAddressList(const TWideStrings& list);
// A header text as it goes out: as it is when it is printable ASCII, else
// as RFC 2047 encoded words of its UTF-8 bytes.
WideString EncodeHeaderText(const WideString& text);
// Quoted-printable (RFC 2045) of 8-bit text: lines of at most 76
// characters, CR LF kept as the line breaks of the text.
AnsiString QuotedPrintable(const AnsiString& text);
[[noreturn]] void ReRaiseSMTPException(const Exception& e, const WideString& context);

// A file that goes with a mail: its bytes, its type and the name a reader saves it under.
struct TMailAttachment {
  WideString FileName;
  WideString ContentType;
  AnsiString Data;
};

class TXMLSMTP : public TXMLSocket {
 public:
  TXMLSMTP();
  ~TXMLSMTP() override;

  bool Authenticated = false;
  std::vector<TMailAttachment> Attachments;
  TWideStrings BccList;
  AnsiString Body;
  TWideStrings CcList;
  WideString ContentType;
  int32_t DataTimeOut = 0;
  int32_t EndTimeOut = 0;
  bool DirectMail = false;
  WideString DNS;
  TWideStrings Headers;
  WideString FromAddress;
  WideString FromName;
  WideString HeloName;
  int32_t MailTimeOut = 0;
  WideString Password;
  int32_t RcptTimeOut = 0;
  WideString Subject;
  TWideStrings ToList;
  WideString UserName;
  // Direct mail refuses exchangers on this machine (127.x, localhost);
  // tests that run their exchangers on loopback turn this on.
  bool AllowLocalMX = false;

  void AddTo(const WideString& address, const WideString& name);
  void AddCc(const WideString& address, const WideString& name);
  void Clear();
  void Connect();
  void Quit();
  bool NeedsAuth() const;
  void Authenticate();
  void Command(const WideString& command, const WideString& expectedPrefix, const WideString& context, bool reRaise);
  void SetError(const WideString& message, const WideString& code, const WideString& level, const WideString& context,
                bool raise);
  void Send();
  void Send2(bool withHeaders);

 private:
  void CommandLine(const WideString& command, const WideString& expectedPrefix, const WideString& context, bool reRaise,
                   bool secret);
  void GetRemoteHosts(const WideString& receiver, TWideStrings& hosts);
  void SendRecipients(const TWideStrings& list);
  void SendHeaders();
  void SendBody();
  bool SendEndOfData(const WideString& receiver);
  void SendDataLine(const WideString& line);
  void Info(const WideString& text);
  void Debug(const WideString& text);
  void Warning(const WideString& text);

  // The body of the mail being sent goes out in quoted-printable.
  bool FQuotedPrintable = false;
  // The boundary of the parts of a mail with attachments.
  AnsiString FBoundary;
  AnsiString FPartHeaders;
};

class TXMLSMTPThread : public TXMLThread {
 public:
  TXMLSMTPThread();
  ~TXMLSMTPThread() override;

  TMaybeOwned<TObject> Data;
  std::function<void(TXMLSMTPThread* sender, const Exception& e)> OnError;
  TMaybeOwned<TXMLSMTP> SMTP;
  std::function<void(TXMLSMTPThread* sender)> OnSuccess;
  bool WithHeaders = true;

 protected:
  void Execute() override;
};
