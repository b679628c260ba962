/*
 * Parses query strings, formats HTTP dates, and carries a response from the dispatching thread to
 * the connection's thread. The writer sets a head, queues byte or stream pieces and calls Finish;
 * the reader takes the head, then the whole finished body or piece after piece, and parks when
 * nothing is there. FMutex guards the channel's state, and the suspend, resume and close callbacks
 * run with it locked, so they must not call back into the channel. THttpdWebResponse turns its
 * fields into the head once, in CommitHead, before its body is queued.
 */
#include "platform/web/HttpdRequest.h"

#include <locale.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/win/Format.h"

// Asked of every header and cookie: memchr looks at many bytes at once.
bool HasLineBreak(std::string_view text) {
  // An empty view may hold a null pointer, which memchr must not be given even with length zero.
  return !text.empty() && (std::memchr(text.data(), '\r', text.size()) || std::memchr(text.data(), '\n', text.size()));
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs on one name or value after the split, so an escaped separator stays data: "a%26b" becomes
// "a&b". In "%G1" the digit test fails and the "%" is copied as it is.
std::string UnescapeQueryPart(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '+') out += ' ';
    else if (c == '%' && i + 2 < part.size() && HexValue(part[i + 1]) >= 0 && HexValue(part[i + 2]) >= 0) {
      out += char(HexValue(part[i + 1]) * 16 + HexValue(part[i + 2]));
      i += 2;
    } else out += c;
  }
  return out;
}

}  // namespace

bool ParseQueryString(std::string_view query, size_t maxFields, THeaderList& fields) {
  size_t at = 0;
  while (at < query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    // Tested before adding, so exactly maxFields fields still succeed. Fields already in the list
    // count too, since it is not cleared.
    if (fields.size() >= maxFields) return false;
    const std::string_view piece = query.substr(at, end - at);
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) fields.emplace_back(UnescapeQueryPart(piece), std::string());
    else fields.emplace_back(UnescapeQueryPart(piece.substr(0, equals)), UnescapeQueryPart(piece.substr(equals + 1)));
    // Steps over the "&", or past the end after the last piece. "a=1&" therefore yields one field,
    // and "a=1&&b" three, the middle one without a name.
    at = end + 1;
  }
  return true;
}

// Goes from local time through mktime to UTC, because the text is labelled GMT. Milliseconds are
// decoded but dropped, as the HTTP form ends at seconds.
std::string HttpDate(TDateTime t) {
  // The C locale, for the English day and month names whatever the process's locale.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  int y, mo, d, h, mi, s, ms;
  DecodeDate(t, y, mo, d);
  DecodeTime(t, h, mi, s, ms);
  std::tm local{};
  local.tm_year = y - 1900;
  local.tm_mon = mo - 1;
  local.tm_mday = d;
  local.tm_hour = h;
  local.tm_min = mi;
  local.tm_sec = s;
  // -1 lets mktime find out whether daylight saving time applied on that date; a fixed value could
  // put the result an hour off.
  local.tm_isdst = -1;
  std::time_t when = std::mktime(&local);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  // %04Y: four digits before the year 1000 too.
  const size_t length = strftime_l(text, sizeof text, "%a, %d %b %04Y %H:%M:%S GMT", &utc, c);
  return std::string(text, length);
}

// ---- the channel ----------------------------------------------------------------

void TResponseChannel::WakeLocked() {
  // FParked stays set while the response is held and unfinished, so the later call from Finish
  // still finds a reader to wake.
  if (!FParked || (FHeld && !FFinished)) return;
  FParked = false;
  if (FResume) FResume();
}

// The caller holds FMutex from its test for data up to this suspend, so the writer cannot slip a
// change and its wake-up in between.
void TResponseChannel::Park(const std::function<void()>& suspend) {
  FParked = true;
  suspend();
}

void TResponseChannel::SetResume(std::function<void()> resume) {
  std::lock_guard lock(FMutex);
  FResume = std::move(resume);
}

void TResponseChannel::SetHead(int32_t status, THeaderList headers) {
  std::lock_guard lock(FMutex);
  if (FHeadSet) return;
  FStatus = status;
  FHeaders = std::move(headers);
  FHeadSet = true;
  WakeLocked();
}

bool TResponseChannel::Append(std::string bytes) {
  std::lock_guard lock(FMutex);
  if (FClosed || FFinished) return false;
  if (bytes.empty()) return true;
  FPieces.push_back(TPiece{std::move(bytes), 0, nullptr});
  WakeLocked();
  return true;
}

bool TResponseChannel::Append(std::unique_ptr<TStream> stream) {
  std::lock_guard lock(FMutex);
  if (FClosed || FFinished) return false;
  if (!stream) return true;
  FPieces.push_back(TPiece{{}, 0, std::move(stream)});
  WakeLocked();
  return true;
}

void TResponseChannel::Hold() {
  std::lock_guard lock(FMutex);
  FHeld = true;
}

void TResponseChannel::Finish() {
  std::lock_guard lock(FMutex);
  FHeadSet = true;  // a head never set keeps the status 500 and no headers
  // Set before WakeLocked, which would otherwise leave the reader of a held response parked.
  FFinished = true;
  WakeLocked();
}

bool TResponseChannel::HeadSet() const {
  std::lock_guard lock(FMutex);
  return FHeadSet;
}

bool TResponseChannel::HeadReadyOrPark(const std::function<void()>& suspend) {
  std::lock_guard lock(FMutex);
  if (FHeadSet) return true;
  Park(suspend);
  return false;
}

std::pair<int32_t, THeaderList> TResponseChannel::Head() const {
  std::lock_guard lock(FMutex);
  return {FStatus, FHeaders};
}

std::pair<int32_t, THeaderList> TResponseChannel::TakeHead() {
  std::lock_guard lock(FMutex);
  return {FStatus, std::move(FHeaders)};
}

bool TResponseChannel::TakeWholeBody(std::string& body) {
  std::lock_guard lock(FMutex);
  // Close drops the pieces, so without the second test a closed channel would pass for a complete,
  // empty body.
  if (!FFinished || FClosed) return false;
  for (const TPiece& piece : FPieces)
    if (piece.stream) return false;
  body.clear();
  // Only a single unread piece can hand over its buffer. Several pieces, or one partly read, are
  // joined from their offsets on; no pieces give an empty body.
  if (FPieces.size() == 1 && FPieces.front().offset == 0) {
    body = std::move(FPieces.front().bytes);
  } else {
    for (const TPiece& piece : FPieces) body.append(piece.bytes, piece.offset);
  }
  FPieces.clear();
  return true;
}

bool TResponseChannel::CompleteLength(uint64_t& length) {
  std::lock_guard lock(FMutex);
  if (!FFinished || FClosed) return false;
  length = 0;
  for (const TPiece& piece : FPieces) {
    if (piece.stream) {
      // Counts from the stream's current position, as reading may have begun: 100 bytes at
      // position 30 add 70.
      int64_t left = piece.stream->Size() - piece.stream->Position();
      if (left > 0) length += uint64_t(left);
    } else {
      length += piece.bytes.size() - piece.offset;
    }
  }
  return true;
}

// Serves the front piece only, so a call may answer fewer than max bytes while more pieces wait: a
// 10-byte piece read with max 4 comes out as 4, 4 and 2.
int64_t TResponseChannel::ReadOrPark(char* buffer, size_t max, const std::function<void()>& suspend) {
  std::lock_guard lock(FMutex);
  while (!FClosed && !FPieces.empty()) {
    TPiece& piece = FPieces.front();
    if (piece.stream) {
      // A stream holds what was there when it was handed over (a file or
      // memory): it is read at once.
      int32_t n = piece.stream->Read(buffer, int32_t(std::min<size_t>(max, 1 << 20)));
      // The cap of 1 << 20 keeps the count within 32 bits; a longer stream stays in front for the
      // next call.
      if (n > 0) return n;
    } else if (piece.offset < piece.bytes.size()) {
      size_t n = std::min(max, piece.bytes.size() - piece.offset);
      piece.bytes.copy(buffer, n, piece.offset);
      piece.offset += n;
      if (piece.offset == piece.bytes.size()) FPieces.pop_front();
      return int64_t(n);
    }
    FPieces.pop_front();  // a stream at its end, or an empty piece
  }
  if (FClosed || FFinished) return -1;
  Park(suspend);
  return 0;
}

void TResponseChannel::Close() {
  std::lock_guard lock(FMutex);
  if (FClosed) return;
  FClosed = true;
  FPieces.clear();
  if (FOnClose) FOnClose();
}

void TResponseChannel::SetOnClose(std::function<void()> onClose) {
  std::lock_guard lock(FMutex);
  FOnClose = std::move(onClose);
}

bool TResponseChannel::Closed() const {
  std::lock_guard lock(FMutex);
  return FClosed;
}

// ---- the web request ------------------------------------------------------------

AnsiString THttpdWebRequest::GetFieldByName(const AnsiString& name) const {
  for (const auto& [n, v] : FHeaders)
    if (SameHeaderName(n, name)) return v;
  return {};
}

int32_t THttpdWebRequest::WriteClient(const AnsiString& bytes) {
  // The head goes first, with the response's fields as they stand now, so later changes to status
  // or headers no longer reach the client. The answer is 0 once the channel refuses bytes.
  if (FResponse) FResponse->CommitHead();
  else FChannel->SetHead(200, {});
  return FChannel->Append(bytes) ? int32_t(bytes.size()) : 0;
}

// ---- the web response -----------------------------------------------------------

THttpdWebResponse::THttpdWebResponse(THttpdWebRequest* request) : TWebResponse(request), FRequest(request) {
  // Lets the request's WriteClient commit this response's head. The destructor clears the pointer
  // again, so the request must outlive the response.
  FRequest->SetResponse(this);
}

THttpdWebResponse::~THttpdWebResponse() { FRequest->SetResponse(nullptr); }

THeaderList THttpdWebResponse::BuildHeaders() const {
  THeaderList headers;
  auto add = [&](const std::string& name, const std::string& value) {
    if (HasLineBreak(name) || HasLineBreak(value))
      throw EWebResponseError(u"The response header " + AnsiToWide(name) + u" holds a line break");
    if (!IsHttpToken(name))
      throw EWebResponseError(u"The response header name " + AnsiToWide(name) + u" is not a token");
    headers.emplace_back(name, value);
  };
  if (!ContentType.empty()) add("Content-Type", ContentType);
  if (!ContentEncoding.empty()) add("Content-Encoding", ContentEncoding);
  if (Date != 0) add("Date", HttpDate(Date));
  if (Expires != 0) add("Expires", HttpDate(Expires));
  if (LastModified != 0) add("Last-Modified", HttpDate(LastModified));
  for (const auto& [name, value] : CustomHeaders()) add(name, value);
  for (const TWebCookie& c : Cookies) {
    std::string text = c.Name + "=" + c.Value;
    if (!c.Domain.empty()) text += "; domain=" + c.Domain;
    if (!c.Path.empty()) text += "; path=" + c.Path;
    if (c.Expires != 0) text += "; expires=" + HttpDate(c.Expires);
    if (c.MaxAge >= 0) text += "; Max-Age=" + std::to_string(c.MaxAge);
    if (c.Secure) text += "; secure";
    if (c.HttpOnly) text += "; HttpOnly";
    if (!c.SameSite.empty()) text += "; SameSite=" + c.SameSite;
    bool unsafe = HasLineBreak(text) || !IsHttpToken(c.Name);
    // The semicolon is searched in each part, since the joined text holds those added above. A
    // path of "/; secure" would otherwise add an attribute of its own.
    for (const std::string* part : {&c.Name, &c.Value, &c.Domain, &c.Path, &c.SameSite})
      unsafe = unsafe || part->find(';') != std::string::npos;
    if (unsafe)
      throw EWebResponseError(u"The response cookie " + AnsiToWide(c.Name) + u" holds a line break or a separator");
    headers.emplace_back("Set-Cookie", text);
  }
  return headers;
}

void THttpdWebResponse::CommitHead() {
  if (FRequest->Channel().HeadSet()) return;
  // Runs before the status and fields are read, so what the hook changes still goes out.
  if (BeforeHead) BeforeHead(*this);
  FRequest->Channel().SetHead(StatusCode, BuildHeaders());
}

void THttpdWebResponse::SendResponse() {
  if (FSent) return;
  CommitHead();
  // Set only after CommitHead returned: when it throws over a bad header, the response still
  // counts as unsent and no body is queued.
  FSent = true;
  TResponseChannel& channel = FRequest->Channel();
  if (ContentStream()) {
    ContentStream()->SetPosition(0);
    // The channel reads the stream later, on the connection's thread; it
    // takes the stream over, and the response keeps none.
    channel.Append(TakeContentStream());
  } else {
    // The text goes over as it is, without a copy: nothing reads it once
    // the response went out.
    channel.Append(std::move(Content));
    Content.clear();
  }
}

void THttpdWebResponse::SendRedirect(const AnsiString& uri) {
  if (FSent) return;
  // Tested before the status and Location change, so a refused target leaves the response as it
  // was.
  if (HasLineBreak(uri)) throw EWebResponseError(u"The redirect target holds a line break");
  StatusCode = 302;
  SetCustomHeader("Location", uri);
  CommitHead();
  FSent = true;
}
