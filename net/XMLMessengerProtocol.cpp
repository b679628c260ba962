// The vocabulary, text functions, contact lists and the connection base the
// messenger and its switchboard sessions share.
#include <map>

#include "foundation/Buffer.h"
#include "foundation/Secrets.h"
#include "foundation/Trace.h"
#include "net/XMLMessenger.h"

namespace {

// Holds the lookup data for MSNCommands, IsMSNCommand and MSNErrorText. Those functions only read
// it, so any thread may call them without a lock.
struct TMSNTables {
  std::vector<WideString> Commands;
  std::map<WideString, WideString> Errors;
  TMSNTables() {
    for (const char16_t* w : {u"ACK", u"ADD", u"ANS", u"BLP", u"BPR", u"BYE", u"CAL", u"CHG", u"CHL", u"CVR",
                              u"FLN", u"GTC", u"INF", u"ILN", u"IRO", u"JOI", u"LSG", u"LST", u"MSG", u"NAK",
                              u"NLN", u"OUT", u"PRP", u"QRY", u"REM", u"RNG", u"SYN", u"USR", u"VER", u"XFR"})
      Commands.emplace_back(w);
    // Codes are kept as text and found by exact comparison, so "200" matches while " 200" or
    // "0200" does not.
    const std::pair<const char16_t*, const char16_t*> errors[] = {
        {u"200", u"Syntax error."},
        {u"201", u"Invalid parameter."},
        {u"205", u"Invalid User."},
        {u"206", u"FQDN Missing."},
        {u"207", u"Already logged in."},
        {u"208", u"Invalid UserName."},
        {u"209", u"Invalid Friendly Name."},
        {u"210", u"List is full."},
        {u"215", u"Already there."},
        {u"216", u"Not on list."},
        {u"217", u"Session opening error."},
        {u"218", u"Already in the mode."},
        {u"219", u"Already in opposite list."},
        {u"280", u"Switchboard failed."},
        {u"281", u"Transfer failed."},
        {u"300", u"Required fields are missing."},
        {u"302", u"Not logged in."},
        {u"500", u"Internal Server Error."},
        {u"501", u"Database Server Error."},
        {u"510", u"File Operation Error."},
        {u"520", u"Memory Allocation Error."},
        {u"540", u"Challenge error."},
        {u"600", u"Server is busy."},
        {u"601", u"Server is unavailable."},
        {u"602", u"Notification Server is down."},
        {u"603", u"Database Connection Error."},
        {u"604", u"Server is going down."},
        {u"707", u"Connection Creation Error."},
        {u"711", u"Write is being blocked."},
        {u"712", u"Session Overload."},
        {u"713", u"User is too active."},
        {u"714", u"Too many sessions."},
        {u"715", u"Unexpected Error."},
        {u"717", u"Bad Friend File."},
        {u"911", u"Authentication Failed."},
        {u"913", u"Command not allowed while Offline."},
        {u"920", u"Not accepting new users."},
        {u"921", u"Already logged in."},
    };
    for (const auto& [code, text] : errors) Errors.emplace(code, text);
  }
};

// Filled when the unit is initialised, read only afterwards.
const TMSNTables tables;

// Indexed by the numeric value of TMSNStatus, so the order must follow the enum: msBSY is 3 and
// entry 3 is "BSY". A new status needs its place here and a change to the bound 9 in both
// conversion functions.
const char16_t* const kStatusCodes[9] = {u"NLN", u"FLN", u"HDN", u"BSY", u"IDL", u"BRB", u"AWY", u"PHN", u"LUN"};

// The 15 characters display names escape, with their codes.
constexpr std::pair<char16_t, const char16_t*> kEscapes[15] = {
    {u' ', u"%20"}, {u'"', u"%22"}, {u'#', u"%23"},  {u'%', u"%25"}, {u'<', u"%3C"},
    {u'>', u"%3E"}, {u'[', u"%5B"}, {u'\\', u"%5C"}, {u']', u"%5D"}, {u'^', u"%5E"},
    {u'`', u"%60"}, {u'{', u"%7B"}, {u'|', u"%7C"},  {u'}', u"%7D"}, {u'~', u"%7E"},
};

// Lines of a text split at CR LF.
std::vector<WideString> CrLfLines(const WideString& text) {
  // The piece after the last CR LF is added too, even when empty: "a\r\n" gives "a" and "", and an
  // empty text gives one empty line. A lone CR or LF does not split and stays in its line.
  std::vector<WideString> lines;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(u"\r\n", start);
    if (at == WideString::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, at - start));
    start = at + 2;
  }
}

}  // namespace

int IndexOfExact(const TWideStrings& list, const WideString& text) {
  for (int i = 0; i < list.Count(); ++i)
    if (list[i] == text) return i;
  return -1;
}

TMSNSettings& MSNSettings() {
  // Built on the first call and returned by reference. Later reads and writes of its fields take
  // no lock, which is why they must be set before messengers exist.
  static TMSNSettings settings;
  return settings;
}

// ---- vocabulary ---------------------------------------------------------------------------

const std::vector<WideString>& MSNCommands() { return tables.Commands; }

// The word is trimmed and upper-cased before the comparison, so " usr " counts as "USR".
bool IsMSNCommand(const WideString& word) {
  const WideString w = UpperW(TrimW(word));
  for (const WideString& c : tables.Commands)
    if (c == w) return true;
  return false;
}

// The length comes from the trimmed word but the characters from the untrimmed one: "200 " trims
// to 3, its first three characters are digits and it passes, while a leading space fails the test
// at once.
bool IsMSNErrorCode(const WideString& word) {
  const size_t n = TrimW(word).size();
  for (size_t i = 0; i < n; ++i)
    if (word[i] < u'0' || word[i] > u'9') return false;
  return true;
}

WideString MSNErrorText(const WideString& code) {
  const auto it = tables.Errors.find(code);
  return it == tables.Errors.end() ? WideString(u"Unknown error code") : it->second;
}

// A code outside the table counts as offline.
TMSNStatus MSNStatusFromCode(const WideString& code) {
  for (int i = 0; i < 9; ++i)
    if (code == kStatusCodes[i]) return TMSNStatus(i);
  return msFLN;
}

// The enum's base type is unsigned, so the upper bound alone protects the array access.
WideString MSNStatusCode(TMSNStatus status) { return status < 9 ? kStatusCodes[status] : u"FLN"; }

// ---- text functions ---------------------------------------------------------------------------

void SplitText(const WideString& text, WideChar separator, TWideStrings& list) {
  // The list is cleared before the text is read, so the text must not be a reference to one of the
  // list's own items. Repeated separators give empty items ("a  b" split at the space gives "a",
  // "", "b"), which keeps field positions stable for callers that index them.
  list.Clear();
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == WideString::npos) {
      list.Add(text.substr(start));
      return;
    }
    list.Add(text.substr(start, at - start));
    start = at + 1;
  }
}

// A line without a space comes back unchanged, including any line end it carries: "OUT\r\n" stays
// "OUT\r\n".
WideString MSNFirstWord(const WideString& line) {
  const size_t at = line.find(u' ');
  return at == WideString::npos ? line : line.substr(0, at);
}

int32_t MSNPayloadLength(const WideString& line) {
  TWideStrings fields;
  SplitText(TrimW(line), u' ', fields);
  int64_t n = -1;
  // Parsing in 64 bits lets a length above INT32_MAX be rejected instead of wrapping. For "MSG a@b
  // Bob 133" the fields are counted from 0, so field 3 is 133.
  if (fields.Count() < 4 || !TryStrToInt64W(fields[3], n) || n < 0 || n > INT32_MAX)
    throw EConvertError(u"Invalid MSG payload length: " + TrimW(line));
  return int32_t(n);
}

// Collects lines up to the first empty one and gives each its CR LF back. A payload without an
// empty line is all header.
WideString MimeHeaderPart(const WideString& payload) {
  WideString part;
  for (const WideString& line : CrLfLines(payload)) {
    if (line.empty()) break;
    part += line + u"\r\n";
  }
  return part;
}

WideString MimeBodyPart(const WideString& payload) {
  WideString part;
  bool inBody = false;
  for (const WideString& line : CrLfLines(payload)) {
    // Testing inBody first keeps later empty lines as part of the body; only the first one is the
    // divider. Each line gets a CR LF, the last included: "A: b\r\n\r\nhi" yields "hi\r\n".
    if (inBody) part += line + u"\r\n";
    else if (line.empty()) inBody = true;
  }
  return part;
}

WideString MimeHeaderValue(const WideString& text, const WideString& name) {
  for (const WideString& line : CrLfLines(MimeHeaderPart(text))) {
    const size_t colon = line.find(u':');
    // The header part ends in CR LF, so its last piece is empty and has no colon. Reaching it
    // returns an empty string, which is how an absent name is reported. An earlier line without a
    // colon also stops the search and is returned whole.
    if (colon == WideString::npos) return line;
    // The name must match exactly, case included, unlike in HeaderLineValue.
    if (line.compare(0, colon, name) == 0) return TrimW(line.substr(colon + 1));
  }
  return WideString();
}

WideString MimeVersion(const WideString& payload) { return MimeHeaderValue(payload, u"MIME-Version"); }

WideString MimeContentType(const WideString& payload) {
  const WideString value = MimeHeaderValue(payload, u"Content-Type");
  // Without a semicolon find gives npos and the whole value is kept; "text/plain; charset=UTF-8"
  // gives "text/plain".
  return value.substr(0, value.find(u';'));
}

WideString MimeCharset(const WideString& payload) {
  WideString value = MimeHeaderValue(payload, u"Content-Type");
  const size_t semi = value.find(u';');
  if (semi == WideString::npos) return value;
  WideString charset = TrimW(value.substr(semi + 1));
  // 8 is the length of "charset=", so "charset=UTF-8" becomes "UTF-8".
  if (charset.find(u"charset=") != WideString::npos) charset.erase(0, std::min<size_t>(8, charset.size()));
  return charset;
}

// Escaping the space keeps a name within one field of a space-separated line, and escaping the
// percent sign keeps the result decodable: "a b%" becomes "a%20b%25". Characters outside the table
// pass through unchanged.
WideString MSNEncode(const WideString& text) {
  WideString r;
  r.reserve(text.size());
  for (char16_t c : text) {
    const char16_t* code = nullptr;
    for (const auto& [ch, esc] : kEscapes)
      if (ch == c) code = esc;
    if (code) r += code;
    else r += c;
  }
  return r;
}

WideString MSNDecode(const WideString& text) {
  WideString r;
  r.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A code needs three characters, so a "%" with fewer than two after it is copied as it is.
    // Codes are compared exactly, with upper-case hex digits. Decoded output is not scanned again:
    // "%2520" gives "%20", not a space.
    if (text[i] == u'%' && i + 2 < text.size()) {
      const WideString code = text.substr(i, 3);
      for (const auto& [ch, esc] : kEscapes)
        if (code == esc) r += ch;
      i += 3;  // an unknown code is dropped whole
    } else {
      r += text[i++];
    }
  }
  return r;
}

WideString HeaderLineValue(const WideString& headers, const WideString& name) {
  for (const WideString& line : CrLfLines(headers)) {
    const size_t colon = line.find(u':');
    if (colon != WideString::npos && SameTextW(TrimW(line.substr(0, colon)), name))
      return TrimW(line.substr(colon + 1));
  }
  return WideString();
}

WideString CommaValue(const WideString& text, const WideString& name) {
  TWideStrings items;
  SplitText(text, u',', items);
  for (int i = 0; i < items.Count(); ++i) {
    const WideString& item = items[i];
    const size_t eq = item.find(u'=');
    // Only the first "=" separates name and value, so in "a=1,b=x=y" the value of b is "x=y". The
    // name is trimmed and the value is not.
    if (eq != WideString::npos && TrimW(item.substr(0, eq)) == name) return item.substr(eq + 1);
  }
  return WideString();
}

WideString UrlHost(const WideString& url) {
  size_t start = url.find(u"://");
  start = start == WideString::npos ? 0 : start + 3;
  const size_t end = url.find(u'/', start);
  return url.substr(start, end == WideString::npos ? WideString::npos : end - start);
}

int32_t MSNToInt(const WideString& text, int32_t fallback) {
  int64_t n = 0;
  // The range check on the 64-bit result makes a number too large for 32 bits yield the fallback
  // instead of a wrapped value.
  return TryStrToInt64W(text, n) && n >= INT32_MIN && n <= INT32_MAX ? int32_t(n) : fallback;
}

void SplitHostPort(const WideString& text, WideString& host, WideString& port) {
  const size_t colon = text.find(u':');
  // The text is read again after host is assigned, so host must not be the same object as text.
  host = text.substr(0, colon);
  port = colon == WideString::npos ? WideString() : text.substr(colon + 1);
  if (port.empty()) port = u"1863";
}

WideString MaskMSNLine(const WideString& line, int direction) {
  TWideStrings f;
  SplitText(line, u' ', f);
  const WideString word = f.Count() > 0 ? TrimW(f[0]) : WideString();
  int secret = -1;
  if (direction == 1 && word == u"USR" && f.Count() >= 5 && f[2] == u"TWN" && f[3] == u"S")
    secret = 4;  // the Passport ticket
  else if (direction == 1 && word == u"USR" && f.Count() >= 4 && f[2] != u"TWN")
    secret = 3;  // a switchboard login: user and cookie
  else if (direction == 1 && word == u"ANS" && f.Count() >= 4) secret = 3;
  else if (direction == 0 && word == u"XFR" && f.Count() >= 6 && f[2] == u"SB") secret = 5;
  else if (direction == 0 && word == u"RNG" && f.Count() >= 5) secret = 4;
  if (secret < 0) return line;
  WideString masked;
  for (int i = 0; i < f.Count(); ++i) {
    if (i > 0) masked += u' ';
    if (i != secret) {
      masked += f[i];
      continue;
    }
    // Keep a line end that was part of the field.
    const WideString& v = f[i];
    size_t keep = v.size();
    while (keep > 0 && (v[keep - 1] == u'\r' || v[keep - 1] == u'\n')) --keep;
    masked += WideString(kSecretMask) + v.substr(keep);
  }
  return masked;
}

// ---- contacts --------------------------------------------------------------------------------

int TMSNUsers::Add(TMSNUser* user) {
  // Ownership passes to the list, so the user must come from new and be added to one list, once; a
  // second entry would be deleted twice. It must not be null, because Find reads the Email of the
  // entries.
  FItems.push_back(user);
  return int(FItems.size()) - 1;
}

void TMSNUsers::Clear() {
  // Pointers obtained earlier from Find or GetItem are invalid after this.
  for (TMSNUser* u : FItems) delete u;
  FItems.clear();
}

void TMSNUsers::Delete(int index) {
  if (index < 0 || index >= Count()) throw EListError(u"List index out of bounds (" + IntToStrW(index) + u")");
  // The user is freed before its slot is erased, and later users then move down by one index.
  delete FItems[size_t(index)];
  FItems.erase(FItems.begin() + index);
}

// Looks for this very object, not for an equal email. A user that is not in the list is left alone
// and not freed.
void TMSNUsers::Remove(TMSNUser* user) {
  const int i = IndexOf(user);
  if (i >= 0) Delete(i);
}

int TMSNUsers::IndexOf(const TMSNUser* user) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == user) return int(i);
  return -1;
}

TMSNUser* TMSNUsers::GetItem(int index) const {
  if (index < 0 || index >= Count()) throw EListError(u"List index out of bounds (" + IntToStrW(index) + u")");
  // The list keeps ownership; the caller must not delete the result.
  return FItems[size_t(index)];
}

TMSNUser* TMSNUsers::Find(const WideString& email, bool ignoreCase) const {
  for (TMSNUser* u : FItems)
    if (ignoreCase ? SameTextW(u->Email, email) : u->Email == email) return u;
  return nullptr;
}

// ---- the masking socket ----------------------------------------------------------------------

void TMSNSocket::Trace(int direction, bool enabled, const WideString& text, int level) {
  // The secret is masked before the base class receives the text. A disabled trace does not reach
  // the base class at all.
  if (enabled) TXMLSocket::Trace(direction, enabled, MaskMSNLine(text, direction), level);
}

// ---- the connection base ----------------------------------------------------------------------

TMSNConnection::TMSNConnection() : Socket(std::make_unique<TMSNSocket>()) {
  // Threaded mode supplies the reader thread on which the connection's handlers run.
  Socket->Mode = smThreaded;
  Socket->Port = u"1863";
}

TMSNConnection::~TMSNConnection() = default;

const WideString& TMSNConnection::Field(const TWideStrings& fields, int index) {
  // Handlers index fields by position, so a line that is too short ends in an exception instead of
  // a read beyond the list.
  if (index < 0 || index >= fields.Count())
    throw EStringListError(u"List index out of bounds (" + IntToStrW(index) + u")");
  return fields[index];
}

// Takes no lock itself: the caller must hold SendLock, or two commands could get the same id.
WideString TMSNConnection::NextTrID() { return IntToStrW(++TrIDCounter); }

// The rest follows the id directly, so it must be empty or start with its own space: "CHG" with "
// NLN" and id 8 is sent as "CHG 8 NLN". The raw path returns before locking because SendRaw takes
// SendLock itself.
void TMSNConnection::SendCommand(const WideString& word, const WideString& rest, bool raw) {
  if (raw) {
    SendRaw(word, WideToAnsi(rest));
    return;
  }
  TLock lock(SendLock);
  const WideString trid = NextTrID();
  // Booked before the send, because the reply may reach the reader thread before the send returns.
  // Holding the lock across both steps also makes ids leave in ascending order.
  PendingTrIDs.Add(trid + u"=" + word);
  const WideString text = word + u" " + trid + rest;
  Socket->SendLn(text);
  TraceText(1, TrimW(text));
}

void TMSNConnection::SendRaw(const WideString& word, const AnsiString& rest) {
  TLock lock(SendLock);
  const WideString trid = NextTrID();
  PendingTrIDs.Add(trid + u"=" + word);
  // Only the word and id are converted; the rest keeps its exact bytes, so a byte length stated in
  // it stays true. No line end is added here, so the rest must bring the one it needs.
  const AnsiString bytes = WideToAnsi(word + u" " + trid) + rest;
  IBufferPtr buffer = NewBuffer();
  buffer->SetCapacity(int32_t(bytes.size()));
  buffer->SetData(bytes.data(), int32_t(bytes.size()));
  Socket->SendBuffer(*buffer, int32_t(bytes.size()), 0);
  TraceText(1, TrimW(AnsiToWide(bytes)));
}

// A match is used up, so a second reply with the same id fails. Use HasPendingTrID to look without
// consuming.
bool TMSNConnection::CheckTrID(const WideString& word, const WideString& trid) {
  bool found = false;
  if (!trid.empty()) {
    TLock lock(SendLock);
    const int i = IndexOfExact(PendingTrIDs, trid + u"=" + word);
    if (i >= 0) {
      PendingTrIDs.Delete(i);
      found = true;
    }
  }
  // Called after SendLock is released, so the error handler does not run under it. An empty id is
  // reported the same way.
  if (!found) ReportError(u"Could not process " + word + u" command.");
  return found;
}

bool TMSNConnection::HasPendingTrID(const WideString& word, const WideString& trid) {
  if (trid.empty()) return false;
  TLock lock(SendLock);
  return IndexOfExact(PendingTrIDs, trid + u"=" + word) >= 0;
}

void TMSNConnection::ResetTrIDs() {
  TLock lock(SendLock);
  PendingTrIDs.Clear();
  // NextTrID increments before use, so zero makes the next id 1. Replies to commands sent earlier
  // no longer match any entry.
  TrIDCounter = 0;
}

// OnLog gets the text whatever the debug level. For sent commands it runs while SendLock is held,
// so a slow handler delays other senders.
void TMSNConnection::TraceText(int direction, const WideString& text) {
  const WideString masked = MaskMSNLine(text, direction);
  if (LogLevelDebug)
    TraceDebug(LogSettings, nullptr, Source, (direction == 0 ? u"Read - " : u"Write - ") + TraceLabel() + masked);
  if (OnLog) OnLog(this, direction, masked);
}

void TMSNConnection::ResetInput() {
  std::lock_guard<std::mutex> lock(FInputLock);
  FInput.clear();
  // Clearing is not enough when a handler calls this from within SocketRead, which has already
  // taken the input into a local text. The changed count tells it not to store that old rest
  // again.
  ++FInputGeneration;
}

// Handles one receive of at most 4096 bytes: takes the kept input, runs every complete line or
// message through ProcessCommand or CommandMSG, then stores what remains. A single receive may
// therefore run several handlers, or none.
void TMSNConnection::SocketRead(TObject*, TXMLSocket* socket) {
  IBufferPtr buffer = NewBuffer();
  buffer->SetCapacity(4096);
  const int32_t n = socket->Receive(*buffer, 4096, 0);
  const AnsiString received(static_cast<const char*>(buffer->GetData()), size_t(n > 0 ? n : 0));
  // Gets the bytes exactly as received, before any splitting, and is called even when the receive
  // gave nothing.
  Received(received);
  // What an earlier receive left incomplete comes first.
  AnsiString text;
  uint64_t generation;
  {
    // The lock covers only the hand-over, not the handlers. A handler may call ResetInput, and
    // this mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> lock(FInputLock);
    text = std::move(FInput) + received;
    FInput.clear();
    generation = FInputGeneration;
  }
  size_t pos = 0;
  // Ending is asked again before each command, because the previous handler may have begun to end
  // the owner.
  while (pos < text.size() && !Ending()) {
    const size_t end = text.find("\r\n", pos);
    if (end == AnsiString::npos) break;  // an incomplete line waits for the next receive
    const WideString line = AnsiToWide(text.substr(pos, end + 2 - pos));
    if (MSNFirstWord(line) == u"MSG") {
      size_t length;
      try {
        length = size_t(MSNPayloadLength(line));
      } catch (...) {
        pos = end + 2;  // the line is dropped, what follows is kept
        std::lock_guard<std::mutex> lock(FInputLock);
        // The text is local, so without this the commands after the bad line would be lost when
        // the exception leaves.
        if (generation == FInputGeneration) FInput = text.substr(pos);
        throw;
      }
      // The length counts bytes, so it is compared before conversion to wide text. The position
      // still points at the MSG line, so line and partial payload are kept together: "MSG a b
      // 10\r\n" is 12 bytes, and with 6 payload bytes all 18 wait for the next receive.
      if (text.size() - (end + 2) < length) break;  // so does an incomplete payload, with its line
      const WideString payload = AnsiToWide(text.substr(end + 2, length));
      pos = end + 2 + length;
      if (text.size() - pos == 2) pos = text.size();
      TraceText(0, TrimW(line) + u", Data: " + payload);
      CommandMSG(line, payload);
    } else {
      pos = end + 2;
      TraceText(0, TrimW(line));
      ProcessCommand(line);
    }
  }
  if (Ending()) return;
  std::lock_guard<std::mutex> lock(FInputLock);
  // A command that reconnected (a transfer to another server) dropped the old input.
  if (generation != FInputGeneration) return;
  FInput = text.substr(pos);
  // Complete commands are already consumed, so the limit of 1,048,576 bytes applies to the
  // unfinished rest alone. Clearing before the throw lets the next receive start empty instead of
  // failing again on the same data.
  if (FInput.size() > kMaxPendingInput) {
    FInput.clear();
    throw ESocketError(u"MSN input without an end: more than " + IntToStrW(int64_t(kMaxPendingInput)) +
                       u" bytes of one line or payload");
  }
}
