// The SMTP client and the mail thread.
#include "net/XMLSMTP.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include "foundation/Errors.h"
#include "foundation/Secrets.h"
#include "foundation/Trace.h"
#include "platform/win/Format.h"

namespace {

// Sends mail over SMTP, through a fixed relay or straight to the hosts of the recipient's domain,
// and repeats failed sends on a thread. Send2 finds the hosts and, for each in turn, connects,
// logs in if needed, names sender and recipients and sends headers and body until one host accepts
// the mail. Failures are recorded by SetError in the mail's own Headers, where Send2 reads whether
// to go on to the next host. TXMLSMTPThread keeps its count of tries there too. SendHeaders must
// run before SendBody, because it picks the encoding and the boundary that the body uses.
const WideString kSource = u"TXMLSMTP";
// These entries live among the mail's headers, so the outcome of a try stays with the mail.
// SendHeaders writes them out as well, except X-ErrorContext and X-MaxRetries.
const WideString kErrorCode = u"X-ErrorCode";
const WideString kErrorLevel = u"X-ErrorLevel";
const WideString kErrorLevelRetry = u"X-ErrorLevelRetry";
const WideString kErrorContext = u"X-ErrorContext";
const WideString kErrorMessage = u"X-ErrorMessage";
const WideString kRemoteHost = u"X-RemoteHost";
const WideString kMaxRetries = u"X-MaxRetries";

bool HasLineBreak(std::u16string_view s) { return s.find_first_of(u"\r\n") != std::u16string_view::npos; }

// Our own bookkeeping values (a recorded multi-line reply, a host name from
// a DNS answer) go out on one line: line breaks become blanks.
WideString OneLine(WideString s) {
  for (auto& c : s)
    if (c == u'\r' || c == u'\n') c = u' ';
  return s;
}

// Data transparency: a line that starts with "." gets one more in front.
WideString DotStuff(const WideString& text) {
  WideString out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    // The start of the text counts as the start of a line, so callers must pass whole lines.
    // ".a\r\n.b" becomes "..a\r\n..b"; the receiver takes the extra dots off again.
    if (text[i] == u'.' && (i == 0 || text[i - 1] == u'\n')) out += u'.';
    out += text[i];
  }
  return out;
}

// Base64 on one line, padded with "=" (EVP_EncodeBlock adds no line breaks:
// the caller cuts a body's lines). EVP_EncodeBlock counts in int, so a large
// text goes through in pieces of whole 3-byte groups.
AnsiString Base64(const std::string& bytes) {
  // 805306368 bytes, which encode to 1073741824 characters and so fit an int. The size is a
  // multiple of 3, so no "=" padding can appear between two pieces.
  constexpr size_t kPiece = size_t(3) << 28;
  // Five bytes need 4 * ((5 + 2) / 3) = 8 characters, plus 1 for the terminator. The next piece
  // overwrites the terminator of the one before, and the final resize cuts off the last.
  AnsiString out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // + the terminator it writes
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    written += size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + at), int(n)));
  }
  out.resize(written);
  return out;
}

bool IsPlainASCII(std::u16string_view s) {
  for (char16_t c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool StartsWithText(const WideString& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && SameTextW(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

// A file name as it goes into the headers of a part: printable ASCII
// without quotes, backslashes or path separators ("attachment" for none).
AnsiString AttachmentFileName(const WideString& name) {
  AnsiString out;
  // Only the part after the last separator is kept: "C:\docs\a.pdf" gives "a.pdf". Without a
  // separator, npos + 1 wraps to 0 and the whole name is used. Other unfit characters turn into
  // "_", so the name cannot break out of its quotes in the header.
  for (char16_t c : name.substr(std::min(name.size(), name.find_last_of(u"\\/") + 1)))
    out += (c >= 0x20 && c <= 0x7E && c != u'"' && c != u'\\' && c != u'/') ? char(c) : '_';
  return TrimW(AnsiToWide(out)).empty() ? AnsiString("attachment") : out;
}

// A body that may go out as it is: ASCII lines of at most 998 characters.
bool IsSevenBitText(const AnsiString& text) {
  size_t length = 0;
  for (char c : text) {
    if (uint8_t(c) > 0x7E || c == 0) return false;
    // The count restarts after a line feed only, so a carriage return counts as one of the 998
    // characters.
    length = (c == '\n') ? 0 : length + 1;
    if (length > 998) return false;
  }
  return true;
}

// An address with its display name, quoted, or encoded words when it is
// not ASCII; the bare address when the name is empty.
WideString Mailbox(const WideString& name, const WideString& address) {
  const WideString safe = SafeDisplayName(name);
  if (safe.empty()) return address;
  return (IsPlainASCII(safe) ? u"\"" + safe + u"\"" : EncodeHeaderText(safe)) + u" <" + address + u">";
}

// The address of an address=name item (the whole item without a "=").
WideString AddressAt(const TWideStrings& list, int i) {
  const WideString& item = list[i];
  const size_t eq = item.find(list.NameValueSeparator());
  return eq == WideString::npos ? item : item.substr(0, eq);
}

WideString NameAt(const TWideStrings& list, int i) {
  const WideString& item = list[i];
  const size_t eq = item.find(list.NameValueSeparator());
  return eq == WideString::npos ? WideString() : item.substr(eq + 1);
}

int64_t NumberOr(const WideString& text, int64_t fallback) {
  int64_t v = 0;
  // Blank or unreadable text gives the fallback, so a damaged header entry cannot raise an error
  // here.
  return TryStrToInt64W(TrimW(text), v) ? v : fallback;
}

// Restores a timeout when a step ends.
class TTimeoutScope {
 public:
  // A replacement of 0 means that the step has no timeout of its own and keeps the current one.
  TTimeoutScope(int32_t& timeout, int32_t replacement) : timeout_(timeout), saved_(timeout) {
    if (replacement != 0) timeout_ = replacement;
  }
  // Runs on exceptions too, so a rejected command does not leave its step's timeout behind for the
  // next one.
  ~TTimeoutScope() { timeout_ = saved_; }

 private:
  int32_t& timeout_;
  int32_t saved_;
};

WideString MessageOf(const std::exception& e) {
  if (auto* x = dynamic_cast<const Exception*>(&e)) return x->Message();
  return W(e.what());
}

}  // namespace

// ---- unit functions ----------------------------------------------------------------

int LocalTimeZoneOffset() {
  const time_t now = time(nullptr);
  tm local{};
  if (!localtime_r(&now, &local)) throw ESMTPError(u"FailedTimeZoneInfo");
  // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes. The offset is the one in force
  // now, summer time included.
  return int(local.tm_gmtoff / 60);
}

WideString FormatZoneOffset(int minutes) {
  const int a = minutes < 0 ? -minutes : minutes;
  // The leading blank holds the place of the sign. For -210 the digits are 210 / 60 = 3 and 210 %
  // 60 = 30, so " 0330" becomes "-0330".
  WideString s = Format(u" %0.2d%0.2d", {a / 60, a % 60});
  s[0] = minutes >= 0 ? u'+' : u'-';
  return s;
}

WideString FormatRFC822Date(TDateTime dt) {
  static const char16_t* days[] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  static const char16_t* months[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                     u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  int year, month, day;
  DecodeDate(dt, year, month, day);
  // The day and month names are fixed English ones, as mail dates require, whatever the locale.
  // The zone is today's, so dt has to be a local time close to the present.
  return Format(u"%s, %d %s %d %s %s",
                {days[DayOfWeek(dt) - 1], day, months[month - 1], year, FormatDateTime(u"HH\":\"NN\":\"SS", dt),
                 FormatZoneOffset(LocalTimeZoneOffset())});
}

WideString DomainOfAddress(const WideString& address) {
  const size_t at = address.find(u'@');
  if (at == WideString::npos) return {};
  WideString domain = address.substr(at + 1);
  for (auto& c : domain)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return domain;
}

WideString SafeDisplayName(const WideString& name) {
  WideString out;
  for (char16_t c : name) {
    const bool dropped = c == u'<' || c == u'>' || c == u'@' || c == u',' || c == u';' || c == u'"' || c == u'\\' ||
                         c == 0xFF1C || c == 0xFF1E || c == 0xFF20;
    if (c < 0x20 || c == 0x7F) {
      // A run of control characters becomes a single blank: "A\r\nB" turns into "A B". A name
      // therefore cannot start a new header line.
      if (!out.empty() && out.back() != u' ') out += u' ';
    } else if (!dropped) {
      out += c;
    }
  }
  return TrimW(out);
}

WideString FormatAddressList(const TWideStrings& list) {
  WideString out;
  for (int i = 0; i < list.Count(); ++i) {
    if (i > 0) out += u", ";
    const WideString name = NameAt(list, i);
    const WideString address = AddressAt(list, i);
    out += Mailbox(name, address);
  }
  return out;
}

WideString EncodeHeaderText(const WideString& text) {
  if (IsPlainASCII(text)) return text;
  const std::string bytes = WideToUtf8(text);
  WideString out;
  size_t start = 0;
  while (start < bytes.size()) {
    // At most 45 bytes a word (75 characters encoded), never inside a character.
    size_t end = std::min(bytes.size(), start + 45);
    while (end < bytes.size() && end > start + 1 && (uint8_t(bytes[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += u' ';
    // 45 bytes make 60 Base64 characters, 72 with the frame around them. Mail readers drop the
    // blank between neighbouring encoded words, so the pieces join up again.
    out += u"=?UTF-8?B?" + AnsiToWide(Base64(bytes.substr(start, end - start))) + u"?=";
    start = end;
  }
  return out;
}

AnsiString QuotedPrintable(const AnsiString& text) {
  static const char* hex = "0123456789ABCDEF";
  AnsiString out;
  size_t column = 0;
  auto put = [&](const std::string& piece) {
    // The 75 leaves room for the "=" of a soft break, which makes 76 characters at most. A piece
    // is never split: at column 74 a "=E9" would reach 77, so the break comes before it.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = uint8_t(text[i]);
    // Both CRLF and a lone line feed come out as CRLF; a lone carriage return is no line end and
    // is encoded as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      column = 0;
      continue;
    }
    // A blank or tab at the end of a line may be stripped on the way, so it is written as "=20" or
    // "=09".
    const bool lineEnd = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd)) {
      put(std::string(1, char(c)));
    } else {
      put(std::string{'=', hex[c >> 4], hex[c & 15]});
    }
  }
  return out;
}

void ReRaiseSMTPException(const Exception& e, const WideString& context) {
  // Raising the given exception again makes it the current one, so that the second function can
  // add the context to it.
  AddFailureContext([&] { e.Raise(); }, [&] { ReRaiseCurrentWithContext(context); });
  std::terminate();  // not reached: the work always raises
}

// ---- TXMLSMTP ------------------------------------------------------------------------

TXMLSMTP::TXMLSMTP() {
  LogSource = kSource;
  Port = u"25";
}

TXMLSMTP::~TXMLSMTP() = default;

void TXMLSMTP::Info(const WideString& text) {
  if (LogLevelInfo) TraceInfo(LogSettings, nullptr, kSource, text);
}
void TXMLSMTP::Debug(const WideString& text) {
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, kSource, text);
}
void TXMLSMTP::Warning(const WideString& text) {
  if (LogLevelWarning) TraceWarning(LogSettings, nullptr, kSource, text);
}

void TXMLSMTP::AddTo(const WideString& address, const WideString& name) {
  // The address is the key of the stored "address=name" item, so a blank one is refused here
  // rather than at the server. The name may be empty.
  if (address.empty()) throw ESMTPError(u"TXMLSMTP.AddTo - Blank To");
  ToList.Add(address + u"=" + name);
}

void TXMLSMTP::AddCc(const WideString& address, const WideString& name) {
  if (address.empty()) throw ESMTPError(u"TXMLSMTP.AddCc - Blank CC");
  CcList.Add(address + u"=" + name);
}

// Empties the mail but not the client: host, login and ContentType stay as they were. With Headers
// the recorded errors and the number of tries go too.
void TXMLSMTP::Clear() {
  Attachments.clear();
  Body.clear();
  BccList.Clear();
  CcList.Clear();
  Headers.Clear();
  FromName.clear();
  FromAddress.clear();
  Subject.clear();
  ToList.Clear();
}

// The login belongs to a connection: Quit resets Authenticated, so a new connection logs in again.
// Without both a user name and a password no login is tried.
bool TXMLSMTP::NeedsAuth() const { return !Authenticated && !UserName.empty() && !Password.empty(); }

void TXMLSMTP::SetError(const WideString& message, const WideString& code, const WideString& level,
                        const WideString& context, bool raise) {
  WideString l = level.empty() ? code : level;
  // The level is one digit: code "550" with a blank level gives "5". By SMTP's rule 4 is a
  // temporary failure and 5 a permanent one.
  l = l.substr(0, std::min<size_t>(1, l.size()));
  Headers.SetValue(kErrorCode, code);
  Headers.SetValue(kErrorLevel, l);
  // A 4 is written in any case, a 5 only when there is no entry yet. If one host fails with 4 and
  // the next with 5, the 4 stays and the mail still counts as worth another try.
  if (l == u"4") Headers.SetValue(kErrorLevelRetry, u"4");
  else if (l == u"5" && Headers.IndexOfName(kErrorLevelRetry) < 0) Headers.SetValue(kErrorLevelRetry, u"5");
  Headers.SetValue(kErrorContext, context);
  Headers.SetValue(kErrorMessage, message);
  if (raise) throw ESMTPError(message);
}

void TXMLSMTP::Command(const WideString& command, const WideString& expectedPrefix, const WideString& context,
                       bool reRaise) {
  CommandLine(command, expectedPrefix, context, reRaise, false);
}

void TXMLSMTP::CommandLine(const WideString& command, const WideString& expectedPrefix, const WideString& context,
                           bool reRaise, bool secret) {
  WideString code, reply;
  try {
    // A line break would end the command early and let the rest of the text go out as a command of
    // its own.
    if (HasLineBreak(command)) throw ESMTPError(u"TXMLSMTP.Command - Line break refused in command");
    if (secret) {
      SendLine(command, false, 3);
      // The line itself was sent with tracing off; the mask is traced in its place, so logins do
      // not reach the log.
      Trace(1, LogLevelInfo, WideString(kSecretMask), 3);
      ReadReply(WideString(), false, reply, code);
    } else {
      SendCommand(command, code, reply);
    }
    // The reply code must begin with the prefix: "2" accepts 250 and 251, "354" nothing but 354.
    // An empty prefix accepts any reply.
    if (code.compare(0, expectedPrefix.size(), expectedPrefix) != 0 || code.size() < expectedPrefix.size())
      throw ESMTPError(TrimW(reply));
  } catch (const Exception& e) {
    // When the send itself fails, the code is still empty and so is the level. Send2 does not take
    // that for a permanent failure and goes on to the next host.
    SetError(e.Message(), code, code.substr(0, std::min(code.size(), expectedPrefix.size())), context, false);
    if (reRaise) throw;
  }
}

void TXMLSMTP::Connect() {
  if (Connected) return;
  try {
    TXMLSocket::Connect();
    if (!Connected) throw ESMTPError(u"Not connected to remote host: " + Host);
    Info(u"Connected to RemoteHost[" + Host + u"]");
  } catch (const Exception& e) {
    // A host that cannot be reached is recorded as temporary, so Send2 tries the next one.
    SetError(e.Message(), u"400", u"4", u"CONNECT_FAILED", true);
  }
  WideString reply, code;
  try {
    ReadReply(u"220", true, reply, code);
  } catch (const Exception& e) {
    // The level is left blank, so SetError takes it from the reply code, if there is one.
    SetError(e.Message(), code, WideString(), u"CONNECT_FAILED", true);
  }
  // HELO needs a name: the configured one, then this machine's, then the sender's domain, and
  // "localhost" when all of those are empty.
  WideString name = HeloName;
  if (name.empty()) name = GetLocalHostName();
  if (name.empty()) name = DomainOfAddress(FromAddress);
  if (name.empty()) name = u"localhost";
  Command(u"HELO " + name, u"2", u"HELO_FAILED", true);
}

void TXMLSMTP::Quit() {
  try {
    SendLine(u"QUIT", LogLevelInfo, 3);
  } catch (const Exception& e) {
    // A failed QUIT is only logged, since the connection is closed next in any case.
    Warning(u"Disconnect - RemoteHost[" + Host + u"] Error while sending QUIT: " + e.Message());
  }
  Info(u"Disconnecting from RemoteHost[" + Host + u"]");
  Disconnect();
  Info(u"Disconnected from RemoteHost[" + Host + u"]");
  Authenticated = false;
}

void TXMLSMTP::Authenticate() {
  auto work = [&] {
    // AUTH LOGIN asks twice with 334, for the user name and then the password, each answered in
    // Base64, and confirms with 235. Both answers go out as secret lines.
    Command(u"AUTH LOGIN", u"334", u"LOGIN_REJECTED", true);
    CommandLine(AnsiToWide(Base64(WideToUtf8(UserName))), u"334", u"LOGIN_REJECTED", true, true);
    CommandLine(AnsiToWide(Base64(WideToUtf8(Password))), u"235", u"LOGIN_REJECTED", true, true);
    Authenticated = true;
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLSMTP.Authenticate - "); });
}

void TXMLSMTP::Send() { Send2(true); }

void TXMLSMTP::GetRemoteHosts(const WideString& receiver, TWideStrings& hosts) {
  hosts.Clear();
  // With a relay there is nothing to look up, and the check for local hosts below is not reached,
  // so a relay on this machine is allowed.
  if (!DirectMail) {
    hosts.Add(Host);
    return;
  }
  const WideString domain = DomainOfAddress(receiver);
  if (IsIPAddress(domain)) {
    hosts.Add(domain);
  } else {
    Debug(u"Resolving MX for Domain[" + domain + u"]");
    WideString code;
    try {
      ResolveMX(DNS, domain, Timeout, hosts, code);
    } catch (const Exception& e) {
      // SetError only records here, so the throw below passes the original exception on with its
      // type intact.
      SetError(e.Message(), u"400", u"4", u"DNS_FAILED", false);
      throw;
    }
    if (code == u"DNS_FAILED")
      SetError(u"DNS resolution failed for Domain " + domain, u"500", u"5", u"MX_FAILED", true);
    Debug(u"Resolving MX for Domain[" + domain + u"] resolved to RemoteHost[" + hosts.GetCommaText() + u"]");
  }
  if (AllowLocalMX) return;
  // One local name among the hosts stops the whole send; it is not just left out of the list.
  // Delivering there would bring the mail back to this machine.
  for (int i = hosts.Count() - 1; i >= 0; --i) {
    const WideString host = UpperW(hosts[i]);
    if (host == u"127.0.0.1") SetError(u"127.0.0.1 is invalid for MX address", u"400", u"4", u"INVALID_MX", true);
    else if (host.starts_with(u"127."))
      SetError(host + u" is invalid for MX address", u"400", u"4", u"INVALID_MX", true);
    else if (host == u"LOCALHOST") SetError(u"localhost is invalid for MX address", u"400", u"4", u"INVALID_MX", true);
  }
}

void TXMLSMTP::SendRecipients(const TWideStrings& list) {
  TTimeoutScope scope(Timeout, RcptTimeOut);
  // The first recipient refused ends the try on this host for the others as well. Bcc addresses
  // are sent to the server here and are not written into the headers.
  for (int i = 0; i < list.Count(); ++i)
    Command(u"RCPT TO:<" + AddressAt(list, i) + u">", u"2", u"RCPT_REJECTED", true);
}

// The text may hold many lines, as the whole body does when SendBody passes it; DotStuff looks at
// each of them.
void TXMLSMTP::SendDataLine(const WideString& line) { SendLn(DotStuff(line)); }

void TXMLSMTP::SendHeaders() {
  try {
    // Values that the caller gave go out as they are or not at all.
    auto refuse = [](const WideString& header, const WideString& value) {
      if (HasLineBreak(value)) throw ESMTPError(u"TXMLSMTP.SendHeaders - Line break refused in header " + header);
    };
    // These checks come before the first line is written, so a refused value here leaves no
    // partial header behind.
    refuse(u"From", FromName);
    refuse(u"From", FromAddress);
    refuse(u"Subject", Subject);
    for (int i = 0; i < ToList.Count(); ++i) refuse(u"To", ToList[i]);
    for (int i = 0; i < CcList.Count(); ++i) refuse(u"Cc", CcList[i]);
    refuse(u"Content-Type", ContentType);
    // These values come from replies and host names, so they are flattened by OneLine instead of
    // being refused for a line break.
    static const WideString ours[] = {kErrorCode, kErrorLevel, kErrorLevelRetry, kErrorMessage, kRemoteHost};
    auto isOurs = [](const WideString& name) {
      for (const auto& o : ours)
        if (name == o) return true;
      return false;
    };
    for (int i = 0; i < Headers.Count(); ++i) {
      const WideString name = Headers.GetName(i);
      if (!isOurs(name)) refuse(name, Headers[i]);
    }

    SendDataLine(u"From: " + Mailbox(FromName, FromAddress));
    SendDataLine(u"Subject: " + EncodeHeaderText(Subject));
    if (ToList.Count() > 0) SendDataLine(u"To: " + FormatAddressList(ToList));
    if (CcList.Count() > 0) SendDataLine(u"Cc: " + FormatAddressList(CcList));
    // The body is 8-bit text of the system code page: its type says so, and
    // the transfer encoding carries it through any relay.
    WideString contentType = TrimW(ContentType);
    if (contentType.empty()) contentType = u"text/plain";
    // Only text types get a charset, and only if they name none: "text/html" becomes "text/html;
    // charset=windows-1252".
    if (StartsWithText(contentType, u"text/") && PosW(u"CHARSET=", UpperW(contentType)) == 0)
      contentType += u"; charset=windows-1252";
    WideString encoding = u"7bit";
    if (!IsSevenBitText(Body)) {
      const bool composite = StartsWithText(contentType, u"multipart/") || StartsWithText(contentType, u"message/");
      // MIME does not allow quoted-printable on multipart and message types, so such a body goes
      // out as it is, marked 8bit. SendBody reads the flag and must encode as announced here.
      FQuotedPrintable = !composite;
      encoding = composite ? u"8bit" : u"quoted-printable";
    }
    // An empty boundary tells SendBody that the mail has one part, so a boundary left from an
    // earlier mail has to go.
    FBoundary.clear();
    if (Attachments.empty()) {
      SendDataLine(u"Content-Type: " + contentType);
      if (Headers.IndexOfName(u"Content-Transfer-Encoding") < 0)
        SendDataLine(u"Content-Transfer-Encoding: " + encoding);
    } else {
      for (const TMailAttachment& a : Attachments) refuse(u"Content-Type", a.ContentType);
      // The body becomes the first part; the boundary appears in none of the parts.
      const AnsiString body = FQuotedPrintable ? QuotedPrintable(Body) : Body;
      // The first pass always makes a boundary; while the body contains it, the next number is
      // tried. Attachment data needs no search, as Base64 has no underscore.
      for (int n = 0; FBoundary.empty() || body.find(FBoundary) != AnsiString::npos; ++n)
        FBoundary = "=_part_" + std::to_string(n) + "_" + std::to_string(uint64_t(std::time(nullptr)));
      // With attachments the body's type and encoding move from the mail's header to that of its
      // first part.
      FPartHeaders = "Content-Type: " + WideToAnsi(contentType) +
                     "\r\nContent-Transfer-Encoding: " + WideToAnsi(encoding) + "\r\n";
      // The quotes are required because the boundary contains "=".
      SendDataLine(u"Content-Type: multipart/mixed; boundary=\"" + AnsiToWide(FBoundary) + u"\"");
      if (Headers.IndexOfName(u"Content-Transfer-Encoding") < 0)
        SendDataLine(u"Content-Transfer-Encoding: " + WideString(encoding == u"8bit" ? u"8bit" : u"7bit"));
    }
    if (Headers.IndexOfName(u"MIME-Version") < 0) SendDataLine(u"MIME-Version: 1.0");
    SendDataLine(u"Date: " + FormatRFC822Date(Now()));
    for (int i = 0; i < Headers.Count(); ++i) {
      const WideString name = Headers.GetName(i);
      if (name == kErrorContext || name == kMaxRetries) continue;
      const WideString value = Headers.GetValueFromIndex(i);
      SendDataLine(name + u": " + (isOurs(name) ? OneLine(value) : value));
    }
    // The blank line ends the headers; what follows is read as the body.
    SendDataLine(WideString());
  } catch (const Exception& e) {
    SetError(e.Message(), u"400", u"4", u"HEADER_FAILED", true);
  }
}

void TXMLSMTP::SendBody() {
  try {
    const AnsiString body = FQuotedPrintable ? QuotedPrintable(Body) : Body;
    if (FBoundary.empty()) {
      SendDataLine(AnsiToWide(body));
      return;
    }
    // The text before the first boundary is shown only by mail readers that do not know MIME. The
    // blank line after the part's headers separates them from the body.
    AnsiString mail = "This is a multipart message in MIME format.\r\n\r\n--" + FBoundary + "\r\n" + FPartHeaders +
                      "\r\n" + body + "\r\n";
    for (const TMailAttachment& a : Attachments) {
      const AnsiString name = AttachmentFileName(a.FileName);
      const WideString type = TrimW(a.ContentType);
      mail += "--" + FBoundary +
              "\r\nContent-Type: " + (type.empty() ? AnsiString("application/octet-stream") : WideToAnsi(type)) +
              "; name=\"" + name +
              "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
              "\"\r\n\r\n";
      const AnsiString data = Base64(a.Data);
      // Base64 is cut into lines of 76 characters, the MIME limit: 100 bytes encode to 136
      // characters, in lines of 76 and 60.
      for (size_t at = 0; at < data.size(); at += 76) mail += data.substr(at, 76) + "\r\n";
    }
    // The two dashes after the boundary mark the end of the last part.
    mail += "--" + FBoundary + "--";
    SendDataLine(AnsiToWide(mail));
  } catch (const Exception& e) {
    SetError(e.Message(), u"400", u"4", u"BODY_FAILED", true);
  }
}

bool TXMLSMTP::SendEndOfData(const WideString& receiver) {
  TTimeoutScope scope(Timeout, EndTimeOut);
  try {
    // The closing dot goes through Command and not SendDataLine, which would double it and leave
    // the server waiting for the end.
    Command(u".", u"2", u"END_FAILED", true);
    Debug(u"Mail relayed successfully Sender[" + FromAddress + u"] Receiver[" + receiver + u"]");
    return true;
  } catch (const Exception& e) {
    Debug(u"Mail body sent but final 250 expected not obtained Sender[" + FromAddress + u"] Receiver[" + receiver +
          u"] -> raise exception");
    // This refusal counts as delivered. The error stays recorded in Headers, but Send2 looks at
    // the returned value first and does not try again.
    if (LowerW(e.Message()).find(u"circular relaying detected") != WideString::npos) {
      Debug(u"Sender[" + FromAddress + u"] Receiver[" + receiver +
            u"] \"circular relaying detected\" pattern found in exception message -> catch exception and "
            u"consider mail relayed successfully");
      return true;
    }
    throw;
  }
}

void TXMLSMTP::Send2(bool withHeaders) {
  const WideString receiver = ToList.Count() > 0 ? AddressAt(ToList, 0) : WideString();
  Debug(u"Send2 Sender[" + FromAddress + u"] Receiver[" + receiver + u"]");
  // Its destructor writes the closing trace on every way out, exceptions included. It refers to
  // receiver, which is declared earlier and so outlives it.
  struct TExitLine {
    TXMLSMTP* smtp;
    const WideString& receiver;
    ~TExitLine() { smtp->Debug(u"Send2 Exiting - Sender[" + smtp->FromAddress + u"] Receiver[" + receiver + u"]"); }
  } exitLine{this, receiver};
  // Clears the levels of an earlier send, which would otherwise decide how a new failure is
  // handled.
  Headers.SetValue(kErrorLevel, WideString());
  Headers.SetValue(kErrorLevelRetry, WideString());
  FQuotedPrintable = false;
  // A server would take the sender and then refuse DATA, or worse, accept
  // a mail that goes nowhere: no recipient fails here, before any connection.
  if (ToList.Count() + CcList.Count() + BccList.Count() == 0)
    SetError(u"TXMLSMTP.Send - " + FromAddress + u" -> no recipient: the mail has no To, Cc or Bcc address", u"500",
             u"5", u"NO_RECIPIENT", true);

  TWideStrings hosts;
  // In direct mode the hosts are those of the first To address, and the Cc and Bcc recipients are
  // handed to the same host.
  GetRemoteHosts(receiver, hosts);

  for (int i = 0; i < hosts.Count(); ++i) {
    const WideString host = hosts[i];
    Host = host;
    // Only a connection opened in this round is closed below; one that the caller had already
    // opened stays open for further mails.
    const bool wasConnected = Connected;
    Headers.SetValue(kErrorContext, WideString());
    Headers.SetValue(kRemoteHost, host);
    bool delivered = false;
    std::unique_ptr<Exception> failure;
    try {
      if (!Connected) {
        Debug(u"Try to connect to RemoteHost[" + Host + u"]");
        Connect();
        if (!Connected) throw ESMTPError(u"TXMLSMTP.Send - Not connected to remote host: " + Host);
      }
      // Drops what an earlier mail may have left unfinished on an open connection. Any reply will
      // do, and a failure is recorded but not thrown.
      Command(u"RSET", WideString(), u"RSET_FAILED", false);
      if (NeedsAuth()) Authenticate();
      {
        TTimeoutScope scope(Timeout, MailTimeOut);
        Command(u"MAIL FROM:<" + FromAddress + u">", u"2", u"MAIL_REJECTED", true);
      }
      SendRecipients(ToList);
      SendRecipients(CcList);
      SendRecipients(BccList);
      {
        TTimeoutScope scope(Timeout, DataTimeOut);
        Command(u"DATA", u"354", u"DATA_FAILED", true);
      }
      if (withHeaders) SendHeaders();
      SendBody();
      delivered = SendEndOfData(receiver);
    } catch (const Exception& e) {
      // The caught exception ends with its handler, so a copy is kept for the trace and the Raise
      // further down.
      failure = e.CloneWithMessage(e.Message());
    } catch (const std::exception& e) {
      failure = std::make_unique<ESMTPError>(MessageOf(e));
    }
    if (!wasConnected && Connected) {
      try {
        Debug(u"Disconnecting from RemoteHost[" + Host + u"]");
        Quit();
        Debug(u"Disconnected from RemoteHost[" + Host + u"]");
      } catch (const Exception& e) {
        Debug(u"Error while disconnecting from RemoteHost[" + Host + u"]");
        // A failure to disconnect after the mail was accepted is ignored; reporting it would make
        // the thread send the mail twice.
        if (!delivered) failure = e.CloneWithMessage(e.Message());
      }
    }
    if (delivered) return;
    const WideString level = Headers.GetValue(kErrorLevel);
    Warning(u"Send2 Exception RemoteHost[" + OneLine(host) + u"] ErrorContext[" + Headers.GetValue(kErrorContext) +
            u"] ErrorCode[" + Headers.GetValue(kErrorCode) + u"] ErrorLevel[" + level + u"] MaxRetries[" +
            Headers.GetValue(kMaxRetries) + u"] Sender[" + FromAddress + u"] Receiver[" + receiver + u"] - " +
            (failure ? failure->Message() : WideString()));
    // A permanent refusal ends the search: 550 to RCPT gives level 5 and is raised at once, while
    // 451 gives level 4 and moves on to the next host.
    if (level == u"5" && failure) failure->Raise();
  }
  if (DirectMail) {
    Warning(u"Send2 Sender[" + FromAddress + u"] Receiver[" + receiver + u"] All MX tried unsuccessfully");
    throw ESMTPError(u"TXMLSMTP.Send - " + FromAddress + u" -> " + receiver + u" All MX tried unsuccessfully");
  }
  throw ESMTPError(u"TXMLSMTP.Send - " + FromAddress + u" -> " + receiver + u" Unsuccessfull");
}

// ---- TXMLSMTPThread ----------------------------------------------------------------------

TXMLSMTPThread::TXMLSMTPThread() : TXMLThread(u"TXMLSMTPThread") { FreeOnTerminate = true; }

TXMLSMTPThread::~TXMLSMTPThread() {
  // An exception leaving a destructor would end the program, so a failed release is only logged.
  try {
    SMTP.Reset();
    Data.Reset();
  } catch (const std::exception& e) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, nullptr, u"TXMLSMTPThread",
                   u"Destroy - Exception while releasing field members: " + MessageOf(e));
  }
}

void TXMLSMTPThread::Execute() {
  auto debug = [](const WideString& text) {
    if (LogLevelDebug) TraceDebug(LogSettings, nullptr, kSource, text);
  };
  if (!SMTP) return;
  TWideStrings& headers = SMTP->Headers;
  // Without a readable entry one try is made. The number is written back, because the loop counts
  // down in the header entry and not in n.
  int64_t n = NumberOr(headers.GetValue(kMaxRetries), 1);
  headers.SetValue(kMaxRetries, IntToStrW(n));
  debug(u"TXMLSMTPThread.Execute - Will send MaxRetries[" + IntToStrW(n) + u"] Sender[" + SMTP->FromAddress + u"]");
  // The count includes the first try: 3 allows three sends, with the entry going to 2, 1 and 0. A
  // stop request takes effect between two tries.
  while (n > 0 && !Terminated()) {
    std::unique_ptr<Exception> failure;
    try {
      SMTP->Send2(WithHeaders);
    } catch (const Exception& e) {
      failure = e.CloneWithMessage(e.Message());
    } catch (const std::exception& e) {
      failure = std::make_unique<ESMTPError>(MessageOf(e));
    }
    if (!failure) {
      // The handler runs outside the try block, so an exception from it is not taken for a failed
      // send and does not lead to a second one.
      if (OnSuccess) OnSuccess(this);
      debug(u"TXMLSMTPThread.Execute - Mail relayed sucessfully Sender[" + SMTP->FromAddress + u"]");
      break;
    }
    const int64_t left = NumberOr(headers.GetValue(kMaxRetries), 0);
    // The count drops before OnError is called, and n is read again afterwards. The handler can
    // therefore change the entry, for instance to 0 to give the mail up.
    if (left > 0) headers.SetValue(kMaxRetries, IntToStrW(left - 1));
    if (OnError) {
      try {
        OnError(this, *failure);
      } catch (...) {  // the mail's own failure goes on to the retry below
        TraceSwallowed(u"TXMLSMTPThread", u"Execute - OnError");
      }
    }
    n = NumberOr(headers.GetValue(kMaxRetries), 0);
    if (n == 0 && LogLevelWarning)
      TraceWarning(LogSettings, nullptr, u"TXMLSMTPThread",
                   u"Send2 Sender[" + SMTP->FromAddress + u"] MaxRetries=0 -> will exit. Mail not sent.");
    debug(u"TXMLSMTPThread.Execute - Handling exception ErrorCode[" + headers.GetValue(kErrorContext) + u"] Sender[" +
          SMTP->FromAddress + u"] MaxRetries[" + IntToStrW(n) + u"]");
    // Blanked after the trace above has used it, so the next try does not start with the old
    // context.
    headers.SetValue(kErrorContext, WideString());
  }
}
