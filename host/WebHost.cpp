// The HTTP side of the web host: the server, its connections and the
// worker pool. Filling the framework's request is WebRequestFill.cpp.
#include "host/WebHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/Files.h"
#include "foundation/PublicMessage.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequest.h"
#include "host/AccessLog.h"
#include "host/AddressText.h"
#include "host/ConnectionWatch.h"
#include "host/ServerLoops.h"
#include "host/WebExchange.h"
#include "host/WorkerPool.h"
#include "platform/web/HttpdRequest.h"
#include "platform/win/Kernel.h"

namespace {

constexpr size_t kPostBufferSize = 64 * 1024;
constexpr size_t kStreamBlockSize = 32 * 1024;

// With their lengths: a query value may hold a NUL ("%00"), which the
// request's text rule replaces rather than ending the value there.
MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize) {
  static_cast<THeaderList*>(cls)->emplace_back(std::string(key ? key : "", key ? keySize : 0),
                                               std::string(value ? value : "", value ? valueSize : 0));
  return MHD_YES;
}

THeaderList Values(MHD_Connection* connection, MHD_ValueKind kind) {
  THeaderList list;
  MHD_get_connection_values_n(connection, kind, &CollectPair, &list);
  return list;
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  size_t end = type.find_last_not_of(" \t");
  return LowerAscii(end == std::string::npos ? std::string() : type.substr(type.find_first_not_of(" \t"), end + 1));
}

bool IsXmlMediaType(const std::string& type) {
  return type == "text/xml" || type == "application/xml" ||
         (type.size() > 4 && type.compare(type.size() - 4, 4, "+xml") == 0);
}

// A request id a progress page can follow an upload by: 1 to 64 letters,
// digits, "_", "." or "-".
bool IsUploadToken(const std::string& value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// One piece of a form field or an uploaded file from the post processor.
MHD_Result PostIterator(void* cls, MHD_ValueKind, const char* key, const char* filename, const char* contentType,
                        const char*, const char* data, uint64_t off, size_t size) {
  auto& in = *static_cast<TWebHost::TIncoming*>(cls);
  std::string name = key ? key : "";
  if (off == 0 && !in.CountField()) return MHD_NO;
  if (!filename) {
    // Fields are held in memory: they have the form's limit.
    in.FormSize += size;
    if (in.FormSize > in.FormLimit) {
      in.Refuse(host::THostFailure::Refusal(MHD_HTTP_CONTENT_TOO_LARGE, "The form fields are too large"));
      return MHD_NO;
    }
    if (off == 0 || in.FormFields.empty() || in.FormFields.back().first != name)
      in.FormFields.emplace_back(name, std::string());
    in.FormFields.back().second.append(data ? data : "", size);
    return MHD_YES;
  }
  using TUpload = TWebHost::TIncoming::TUpload;
  if (off == 0 || in.Uploads.empty() || in.Uploads.back().Field != name || in.Uploads.back().Fd < 0) {
    in.CloseUploads();
    TUpload upload;
    upload.Field = name;
    upload.ClientName = filename;
    upload.ContentType = contentType ? contentType : "";
    // A name of our own: the client's name never reaches the file system.
    std::string path = in.UploadFolder + "/upload-XXXXXX";
    upload.Fd = ::mkstemp(path.data());
    if (upload.Fd < 0) {
      in.Refuse(host::THostFailure::Fault(host::THostFailure::TStep::Read, "The uploaded file could not be stored"));
      return MHD_NO;
    }
    upload.Path = path;
    in.Uploads.push_back(std::move(upload));
  }
  TUpload& upload = in.Uploads.back();
  if (upload.Fd < 0) return MHD_NO;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(upload.Fd, data + done, size - done);
    if (n <= 0) {
      in.Refuse(host::THostFailure::Fault(host::THostFailure::TStep::Read, "The uploaded file could not be stored"));
      return MHD_NO;
    }
    done += size_t(n);
  }
  return MHD_YES;
}

// The headers every answer carries, errors and refusals too: no content-type
// sniffing, no framing by another origin, no address sent to other sites.
// An application's own header of a name goes out instead of the host's, but
// the frame-ancestors rule always goes (beside a policy of its own, both hold).
void AddStandardHeaders(MHD_Response* response, const THeaderList& own = {}) {
  static const std::pair<const char*, const char*> kHeaders[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Referrer-Policy", "same-origin"},
  };
  for (const auto& header : kHeaders)
    if (std::none_of(own.begin(), own.end(), [&](const auto& h) { return SameHeaderName(h.first, header.first); }))
      MHD_add_response_header(response, header.first, header.second);
  MHD_add_response_header(response, "Content-Security-Policy", "frame-ancestors 'self'");
}

MHD_Result QueueText(MHD_Connection* connection, int status, const std::string& text, bool close,
                     const char* contentType = "text/plain") {
  MHD_Response* response =
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", contentType);
  if (close) MHD_add_response_header(response, "Connection", "close");
  AddStandardHeaders(response);
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE)
    MHD_add_response_header(response, "Retry-After", std::to_string(kRetryAfterSeconds).c_str());
  MHD_Result result = MHD_queue_response(connection, unsigned(status), response);
  MHD_destroy_response(response);
  return result;
}

// The first header or cookie with a line break in its name or value.
const std::string* LineBreakIn(const THeaderList& list) {
  for (const auto& [name, value] : list)
    if (HasLineBreak(name) || HasLineBreak(value)) return &name;
  return nullptr;
}

using host::AddressText;

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return AddressText(info ? info->client_addr : nullptr);
}

// Books the time Elapsed gives into Record (none, or the statistics off:
// nothing, and no clock is read).
template <class TElapsed>
void Book(TStats* record, TElapsed elapsed) {
  if (record && StatsActive) record->Book(int64_t(std::chrono::duration<double>(elapsed()).count() * TicksPerSecond));
}

// ---- the body's framing -------------------------------------------------------------

std::string TrimmedLower(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return LowerAscii(std::string(text.substr(start, end - start + 1)));
}

// The elements of a comma list, over every header of the name.
std::vector<std::string> ListValues(const THeaderList& headers, const char* name) {
  std::vector<std::string> items;
  for (const auto& [header, value] : headers) {
    if (!SameHeaderName(header, name)) continue;
    for (size_t at = 0; at <= value.size();) {
      size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      std::string item = TrimmedLower(std::string_view(value).substr(at, comma - at));
      if (!item.empty()) items.push_back(item);
      at = comma + 1;
    }
  }
  return items;
}

// How the body of the request is delimited: one Content-Length (repeated
// only with the same value), or Transfer-Encoding chunked and nothing else.
// Anything else is refused before the body is read (400, or 501 for a
// transfer coding the server does not know), and the connection closes
// after the answer: what follows on it cannot be told from the body, so a
// request smuggled in behind it is never read.
void ReadFraming(TWebHost::TIncoming& in) {
  std::vector<std::string> lengths = ListValues(in.Headers, "Content-Length");
  std::vector<std::string> codings = ListValues(in.Headers, "Transfer-Encoding");
  bool anyLength = false, anyCoding = false;
  for (const auto& [name, value] : in.Headers) {
    anyLength = anyLength || SameHeaderName(name, "Content-Length");
    anyCoding = anyCoding || SameHeaderName(name, "Transfer-Encoding");
  }
  auto refuse = [&](int status, std::string text) {
    in.Refuse(host::THostFailure::Refusal(status, std::move(text), true));
  };
  if (anyCoding) {
    if (anyLength) return refuse(MHD_HTTP_BAD_REQUEST, "The request has both a Transfer-Encoding and a Content-Length");
    if (in.Version == MHD_HTTP_VERSION_1_0)
      return refuse(MHD_HTTP_BAD_REQUEST, "An HTTP/1.0 request cannot have a Transfer-Encoding");
    for (const std::string& coding : codings)
      if (coding != "chunked")
        return refuse(MHD_HTTP_NOT_IMPLEMENTED, "The transfer coding " + coding + " is not supported");
    if (codings.size() != 1) return refuse(MHD_HTTP_BAD_REQUEST, "The request's Transfer-Encoding is not valid");
    in.BodyFollows = true;
    return;
  }
  if (!anyLength) return;
  if (lengths.empty()) return refuse(MHD_HTTP_BAD_REQUEST, "The request's Content-Length is empty");
  for (const std::string& length : lengths) {
    if (length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos)
      return refuse(MHD_HTTP_BAD_REQUEST, "The request's Content-Length is not a number");
    if (length != lengths[0]) return refuse(MHD_HTTP_BAD_REQUEST, "The request has different Content-Length values");
  }
  in.ContentLength = std::strtoull(lengths[0].c_str(), nullptr, 10);
  in.BodyFollows = in.ContentLength > 0;
}

// ---- the connections' deadlines and the server's messages ---------------------------

host::ConnectionWatch::Entry* WatchEntry(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<host::ConnectionWatch::Entry*>(info->socket_context) : nullptr;
}

void ConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) host::ServerLoops::ConnectionClosed();
  host::ConnectionWatch* watch = static_cast<TWebHost*>(cls)->Watch();
  if (!watch) return;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return;
    *socketContext = watch->Claim(info->connect_fd);
    if (!*socketContext) *socketContext = watch->Opened(info->connect_fd, ClientAddress(connection));
  } else {
    watch->Closed(static_cast<host::ConnectionWatch::Entry*>(*socketContext));
    *socketContext = nullptr;
  }
}

// libmicrohttpd's messages on standard error, each kind at most once per
// ten seconds with the count of those held back: a flood of refused
// connections (at a limit, or out of descriptors) writes a line, not a line
// per try.
void LogServerMessage(void*, const char* format, va_list args) {
  struct TSeen {
    std::chrono::steady_clock::time_point last;
    uint64_t held = 0;
  };
  static std::mutex mutex;
  static std::map<std::string, TSeen> seen;
  constexpr auto kInterval = std::chrono::seconds(10);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const auto now = std::chrono::steady_clock::now();
  uint64_t held = 0;
  {
    std::lock_guard lock(mutex);
    auto [at, added] = seen.try_emplace(format);
    if (!added && now - at->second.last < kInterval) {
      ++at->second.held;
      return;
    }
    held = at->second.held;
    at->second = TSeen{now, 0};
  }
  if (held)
    std::fprintf(stderr, "tavrik-host: %s (and %llu more like it)\n", line.c_str(),
                 static_cast<unsigned long long>(held));
  else std::fprintf(stderr, "tavrik-host: %s\n", line.c_str());
}

// The connections served at once: below the descriptor limit, leaving a
// quarter of it (at least 32) to the server's own files, databases and
// uploads.
unsigned ConnectionLimitFor(const TWebHostSettings& settings) {
  rlimit limit{};
  uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    descriptors = limit.rlim_cur == RLIM_INFINITY ? uint64_t(1) << 20 : uint64_t(limit.rlim_cur);
  uint64_t room = descriptors > 64 ? descriptors - std::max<uint64_t>(32, descriptors / 4) : descriptors / 2;
  uint64_t wanted = settings.MaxConnections ? settings.MaxConnections : 4096;
  return unsigned(std::max<uint64_t>(1, std::min(wanted, room)));
}

// ---- a streamed response ----------------------------------------------------------

// The reader side of a response sent while its dispatch still writes.
struct TStreamReader {
  std::shared_ptr<TResponseChannel> Channel;
  MHD_Connection* Connection;
  std::shared_ptr<std::atomic<uint64_t>> Sent;  // bytes read so far
};

ssize_t ReadBody(void* cls, uint64_t, char* buffer, size_t max) {
  auto& reader = *static_cast<TStreamReader*>(cls);
  MHD_Connection* connection = reader.Connection;
  int64_t n = reader.Channel->ReadOrPark(buffer, max, [connection] { MHD_suspend_connection(connection); });
  if (n > 0) reader.Sent->fetch_add(uint64_t(n), std::memory_order_relaxed);
  if (n >= 0) return ssize_t(n);  // 0: parked until the dispatch writes again
  return MHD_CONTENT_READER_END_OF_STREAM;
}

void FreeBody(void* cls) {
  auto* reader = static_cast<TStreamReader*>(cls);
  reader->Channel->Close();  // a dispatch still writing finds the client gone
  delete reader;
}

// ---- the connection handlers ----------------------------------------------------------

using TExchange = TWebHost::TExchange;
using TIncoming = TWebHost::TIncoming;
using TState = TExchange::TState;
using THostFailure = host::THostFailure;

MHD_Result ServerResult(bool goOn) { return goOn ? MHD_YES : MHD_NO; }

// The end of a form body a progress page follows, reported once: when it
// is all in, or when the client went away.
void EndUpload(TWebHost& host, TIncoming& in) {
  if (in.UploadID.empty()) return;
  const WideString id = std::exchange(in.UploadID, WideString());
  host.Dispatcher().UploadProgress(id, in.BodySize, in.ContentLength, true);
}

// The request line is in: the exchange starts with the query as the client
// sent it, which the host reads itself (BeginExchange). The server's own
// copy is cut at its "?", so the server keeps no record per field: a long
// query costs it nothing of the connection's memory, whose end would leave
// the client without an answer.
void* ReadUri(void*, const char* uri, MHD_Connection*) {
  auto exchange = std::make_shared<TExchange>();
  if (const char* query = uri ? std::strchr(uri, '?') : nullptr) {
    exchange->In.Query = query + 1;
    // The server reads its arguments from the text after the "?", which is
    // its own buffer, given here before it reads them.
    const_cast<char*>(query)[1] = '\0';
  }
  return new std::shared_ptr<TExchange>(std::move(exchange));
}

// The first call of a request: what the headers say.
void BeginExchange(TWebHost& host, TExchange* exchange, MHD_Connection* connection, const char* url, const char* method,
                   const char* version) {
  exchange->Connection = connection;
  TIncoming& in = exchange->In;
  in.Method = method ? method : "";
  in.Path = url ? url : "";
  in.Version = version ? version : "";
  in.UploadFolder = host.UploadFolder();
  in.Headers = Values(connection, MHD_HEADER_KIND);
  in.Cookies = Values(connection, MHD_COOKIE_KIND);
  in.RemoteAddr = ClientAddress(connection);
  const TWebHostSettings& settings = host.Settings();
  if (!settings.TrustedProxies.Empty()) {
    std::vector<std::string> forwardedFor;
    std::string forwardedProto;
    for (const auto& [name, value] : in.Headers) {
      if (SameHeaderName(name, "X-Forwarded-For")) forwardedFor.push_back(value);
      else if (SameHeaderName(name, "X-Forwarded-Proto")) forwardedProto = value;
    }
    host::TTrustedProxies::TClient client = settings.TrustedProxies.Client(in.RemoteAddr, forwardedFor, forwardedProto);
    in.RemoteAddr = std::move(client.Address);
    in.ForwardedHttps = client.Https;
  }
  in.FieldLimit = settings.MaxFields;
  const bool queryRead = ParseQueryString(in.Query, settings.MaxFields, in.QueryFields);
  in.Fields = in.QueryFields.size();
  if (host.AccessLog()) exchange->LogTarget = host::AccessTarget(in.Path, in.QueryFields, CurrentHiddenNames());
  host::ConnectionWatch* watch = host.Watch();
  if (host.Stopping()) {
    in.Refuse(THostFailure::Refusal(MHD_HTTP_SERVICE_UNAVAILABLE, "The server is stopping", true));
  } else if (watch && watch->OverAddressLimit(WatchEntry(connection))) {
    in.Refuse(THostFailure::Refusal(MHD_HTTP_SERVICE_UNAVAILABLE, "Too many connections from this address", true));
  } else if (!queryRead) {
    in.Refuse(THostFailure::Refusal(
        MHD_HTTP_URI_TOO_LONG, "The request's query has more than " + std::to_string(settings.MaxFields) + " fields",
        true));
  } else if (const std::string* name = LineBreakIn(in.Headers)) {
    in.Refuse(THostFailure::Refusal(MHD_HTTP_BAD_REQUEST, "The header " + *name + " holds a line break"));
  } else if (const std::string* cookie = LineBreakIn(in.Cookies)) {
    in.Refuse(THostFailure::Refusal(MHD_HTTP_BAD_REQUEST, "The cookie " + *cookie + " holds a line break"));
  }
  if (!in.Refusal) ReadFraming(in);
  if (in.Refusal) return;
  std::string contentType;
  bool soapAction = false;
  for (const auto& [name, value] : in.Headers) {
    if (SameHeaderName(name, "Content-Type")) contentType = value;
    if (SameHeaderName(name, "SOAPAction")) soapAction = true;
  }
  const std::string type = MediaType(contentType);
  // What is held in memory has the form's limit; a multipart body writes
  // its files out and keeps only its fields (counted as they come).
  const bool form = type == "application/x-www-form-urlencoded", multipart = type == "multipart/form-data";
  if (!form && !multipart) {
    if (type == "application/soap+xml" || (soapAction && IsXmlMediaType(type))) in.Body = TIncoming::TBody::Soap;
    else if (IsXmlMediaType(type)) in.Body = TIncoming::TBody::Xml;
  }
  in.BodyLimit = form || in.Body != TIncoming::TBody::None ? std::min(settings.MaxFormSize, settings.MaxBodySize)
                                                           : settings.MaxBodySize;
  in.FormLimit = settings.MaxFormSize;
  if (in.ContentLength > in.BodyLimit) {
    in.Refuse(THostFailure::Refusal(MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large", true));
    return;
  }
  if (form || multipart) {
    in.Post = MHD_create_post_processor(connection, kPostBufferSize, &PostIterator, &in);
    if (!in.Post) {
      // A form that cannot be read (a multipart type without a usable
      // boundary) is refused, never dispatched without its fields.
      in.Refuse(THostFailure::Refusal(MHD_HTTP_BAD_REQUEST,
                                      "The form data cannot be read: its Content-Type has no usable boundary", true));
      return;
    }
    for (const auto& [name, value] : in.QueryFields)
      if (name == names::utf8::kRequestID && IsUploadToken(value)) in.UploadID = Utf8ToWide(value);
    if (!in.UploadID.empty()) host.Dispatcher().UploadProgress(in.UploadID, 0, in.ContentLength, false);
  }
}

// A whole body handed to the server: freed with the server's response.
void FreeWholeBody(void* cls) { delete static_cast<std::string*>(cls); }

// The dispatch's head is there: its answer goes to the server.
MHD_Result QueueAnswer(TExchange& exchange) {
  TResponseChannel& channel = *exchange.Channel;
  auto [status, headers] = channel.TakeHead();
  uint64_t sent = 0;
  uint64_t length = MHD_SIZE_UNKNOWN;
  MHD_Response* response = nullptr;
  if (std::string body; channel.TakeWholeBody(body)) {
    // The dispatch is over: the whole body, with its length, in the buffer
    // the dispatch wrote (no copy); the server frees it with the response.
    auto* held = new std::string(std::move(body));
    sent = held->size();
    response = MHD_create_response_from_buffer_with_free_callback_cls(held->size(), held->data(), &FreeWholeBody, held);
    if (!response) delete held;
  } else {
    // Streams (a file, compressed content) or a body still growing (chunked).
    if (!channel.CompleteLength(length)) length = MHD_SIZE_UNKNOWN;
    exchange.Streamed = std::make_shared<std::atomic<uint64_t>>(0);
    auto* reader = new TStreamReader{exchange.Channel, exchange.Connection, exchange.Streamed};
    response = MHD_create_response_from_callback(length, kStreamBlockSize, &ReadBody, reader, &FreeBody);
    if (!response) FreeBody(reader);
  }
  if (!response) return MHD_NO;
  exchange.Status = status;
  exchange.Sent = sent;
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  AddStandardHeaders(response, headers);
  MHD_Result result = MHD_queue_response(exchange.Connection, unsigned(status), response);
  MHD_destroy_response(response);
  exchange.Enter(TState::Writing);
  return result;
}

// Bytes of the body arrived.
MHD_Result ReadBodyBytes(TWebHost& host, TExchange& exchange, const char* data, size_t size) {
  TIncoming& in = exchange.In;
  if (host::ConnectionWatch* watch = host.Watch()) watch->BodyBytes(WatchEntry(exchange.Connection), size);
  in.BodySize += size;
  if (in.BodySize > in.BodyLimit)
    in.Refuse(THostFailure::Refusal(MHD_HTTP_CONTENT_TOO_LARGE, "The request body is too large"));
  if (!in.Refusal) {
    if (in.Post && MHD_post_process(in.Post, data, size) != MHD_YES)
      in.Refuse(THostFailure::Refusal(MHD_HTTP_BAD_REQUEST, "The form data could not be read"));
    else if (in.Body != TIncoming::TBody::None) in.RawBody.append(data, size);
  }
  if (!in.UploadID.empty()) host.Dispatcher().UploadProgress(in.UploadID, in.BodySize, in.ContentLength, false);
  if (!in.Refusal) return MHD_YES;
  // The rest of the body is not read: the server cannot queue an answer in
  // the middle of a body, so it is written beside it.
  THostFailure failure = *in.Refusal;
  failure.Step = THostFailure::TStep::BesideBody;
  return ServerResult(host.Fail(exchange, failure));
}

// The whole body is in: the request is dispatched, unless refused.
MHD_Result BodyIn(TWebHost& host, const std::shared_ptr<TExchange>& exchange) {
  TIncoming& in = exchange->In;
  MHD_Connection* connection = exchange->Connection;
  if (host::ConnectionWatch* watch = host.Watch()) watch->BodyIn(WatchEntry(connection));
  if (in.Post) {
    MHD_destroy_post_processor(in.Post);  // hands on the last pieces
    in.Post = nullptr;
  }
  in.CloseUploads();
  EndUpload(host, in);
  // Once the server stops, no dispatch starts: Stop waits only for those
  // admitted before it.
  if (!in.Refusal && !host.AdmitDispatch())
    in.Refuse(THostFailure::Refusal(MHD_HTTP_SERVICE_UNAVAILABLE, "The server is stopping", true));
  if (in.Refusal) return ServerResult(host.Fail(*exchange, *in.Refusal));
  exchange->Enter(TState::Queued);
  Book(host.Settings().ReadClientStats, [&] { return exchange->SinceStart(); });
  // Suspended until the dispatch has a head to send; the worker resumes it.
  // A request this thread runs right after its turn leaves the connection as
  // it is: the server's next call finds the head there (or parks it then,
  // when another thread leads the loop while the request still runs).
  exchange->Channel->SetResume([&host, connection] { host.Resume(connection); });
  if (!host.StartDispatch(exchange))
    exchange->Channel->HeadReadyOrPark([connection] { MHD_suspend_connection(connection); });
  return MHD_YES;
}

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, size_t* uploadDataSize, void** state) {
  auto& host = *static_cast<TWebHost*>(cls);
  if (!*state) *state = ReadUri(nullptr, nullptr, connection);  // a request line without a target
  std::shared_ptr<TExchange> exchange = *static_cast<std::shared_ptr<TExchange>*>(*state);
  switch (exchange->State()) {
    case TState::ReadHead:
      BeginExchange(host, exchange.get(), connection, url, method, version);
      // Refused from its head: answered at once, its body never read.
      if (exchange->In.Refusal) return ServerResult(host.Fail(*exchange, *exchange->In.Refusal));
      exchange->Enter(TState::ReadBody);
      if (host::ConnectionWatch* watch = host.Watch()) watch->HeadIn(WatchEntry(connection), exchange->In.BodyFollows);
      return MHD_YES;
    case TState::ReadBody:
      if (*uploadDataSize == 0) return BodyIn(host, exchange);
      {
        const size_t size = std::exchange(*uploadDataSize, 0);
        return ReadBodyBytes(host, *exchange, uploadData, size);
      }
    case TState::Queued:
    case TState::Running:
      // Resumed: the head is there (a spurious wake parks again).
      if (!exchange->Channel->HeadReadyOrPark([connection] { MHD_suspend_connection(connection); })) return MHD_YES;
      return QueueAnswer(*exchange);
    case TState::Writing:
    case TState::Done:
      break;
  }
  return MHD_YES;
}

void RequestCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode code) {
  auto& host = *static_cast<TWebHost*>(cls);
  std::shared_ptr<TExchange> exchange;
  if (auto* held = static_cast<std::shared_ptr<TExchange>*>(*state)) {
    exchange = std::move(*held);
    delete held;
  }
  *state = nullptr;
  // A client that ends its side before the body it announced is answered
  // (it may still read); the connection is closing.
  if (exchange && exchange->State() == TState::ReadBody && exchange->In.BodyFollows &&
      (code == MHD_REQUEST_TERMINATED_READ_ERROR || code == MHD_REQUEST_TERMINATED_CLIENT_ABORT ||
       code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED))
    host.Fail(*exchange, {THostFailure::TStep::BesideBody, MHD_HTTP_BAD_REQUEST,
                          "The request ended before its body was complete", true});
  if (host::ConnectionWatch* watch = host.Watch()) watch->RequestEnded(WatchEntry(connection));
  if (!exchange) return;
  if (exchange->State() == TState::ReadHead) {
    // The server refused the head itself (too large): the request never began.
    exchange->Enter(TState::Done);
    return;
  }
  // The clock is read once for the line and the records, and only for them.
  std::optional<TExchange::TClock::time_point> at;
  auto now = [&at] { return at ? *at : *(at = TExchange::TClock::now()); };
  if (host.AccessLog()) host.LogAccess(*exchange, now());
  const bool counted = exchange->Admitted();
  if (counted) {
    if (exchange->State() == TState::Writing)
      Book(host.Settings().StreamStats, [&] { return exchange->SinceWriting(now()); });
    Book(host.Settings().RequestStats, [&] { return exchange->SinceStart(now()); });
  }
  // A body the client gave up on ends its progress page too.
  EndUpload(host, exchange->In);
  exchange->Enter(TState::Done);
  exchange.reset();
  if (counted) host.EndExchange();
}

std::string ReadWholeFile(const std::string& path, const char* what) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (file) text << file.rdbuf();
  if (!file || text.str().empty())
    throw EWebHostError(u"Cannot read the " + Utf8ToWide(what) + u" file " + Utf8ToWide(path));
  return text.str();
}

unsigned Cores() { return UsableCores(); }

}  // namespace

TWebHost::TIncoming::~TIncoming() {
  if (Post) MHD_destroy_post_processor(Post);
  DeleteUploads();
}

void TNoApplicationDispatcher::DispatchWebRequest(IXMLRequest2* request) {
  request->SetStatusCode(503);
  request->SetContentType(u"text/xml");
  request->SetContent(FormatErrorDocument(u"NO_APPLICATION", u"No application is configured on this host."));
}

// ---- the host -------------------------------------------------------------------

TWebHost::TWebHost(TWebHostSettings settings, std::shared_ptr<IWebDispatcher> dispatcher)
    : FSettings(std::move(settings)), FDispatcher(std::move(dispatcher)) {
  if (!FDispatcher) FDispatcher = std::make_shared<TNoApplicationDispatcher>();
  for (const WideString& folder : {FSettings.RootFolder, FSettings.DataFolder})
    if (!folder.empty()) FFileRoots.push_back(folder);
  FFileRoots.push_back(GetModulePath() + u"Temp");
  FScriptNameText = AnsiToWide(FSettings.ScriptName);
}

TWebHost::~TWebHost() {
  if (!Stop()) {
    // Requests that never ended still use the server: it cannot be freed.
    std::fprintf(stderr, "tavrik-host: requests still running at exit\n");
    std::_Exit(1);
  }
}

void TWebHost::Start() {
  if (!FDaemons.empty()) return;
  FUploadFolder = FSettings.UploadFolder;
  if (FUploadFolder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    FUploadFolder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrik-uploads";
  }
  if (::mkdir(FUploadFolder.c_str(), 0700) != 0 && errno != EEXIST)
    throw EWebHostError(u"Cannot create the upload folder " + Utf8ToWide(FUploadFolder) + u": " +
                        Utf8ToWide(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(FSettings.Port);
  if (inet_pton(AF_INET, FSettings.Address.c_str(), &addr.sin_addr) != 1)
    throw EWebHostError(u"Not an IPv4 address: " + Utf8ToWide(FSettings.Address));
  FSecure = !FSettings.CertificateFile.empty() || !FSettings.KeyFile.empty();
  if (FSecure) {
    if (FSettings.CertificateFile.empty() || FSettings.KeyFile.empty())
      throw EWebHostError(u"HTTPS needs both a certificate file and a key file");
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
      throw EWebHostError(u"This libmicrohttpd has no TLS support");
    FCertificate = ReadWholeFile(FSettings.CertificateFile, "certificate");
    FKey = ReadWholeFile(FSettings.KeyFile, "key");
  }

  if (!FSettings.AccessLogFile.empty()) FAccessLog = std::make_unique<host::TAccessLog>(FSettings.AccessLogFile);
  FStopping = false;
  // The host's workers run what the dispatcher does not queue itself; by
  // default no more at once than the dispatcher can run there.
  unsigned workers = FSettings.Workers;
  if (!workers) workers = FDispatcher->Concurrency();
  if (!workers) workers = std::max(32u, 4 * Cores());
  FWorkers = std::make_unique<host::WorkerPool>(workers);
  FConnectionLimit = ConnectionLimitFor(FSettings);
  // Each thread of the server serves its share of the connections.
  unsigned threads = std::min(FSettings.HttpThreads ? FSettings.HttpThreads : Cores(), FConnectionLimit);
  host::ConnectionWatch::Limits limits;
  limits.headSeconds = FSettings.HeadTimeout;
  limits.bodySeconds = FSettings.BodyTimeout;
  limits.bodyDeadline = FSettings.BodyDeadline;
  limits.minBodyRate = FSettings.MinBodyRate;
  limits.perAddress = FSettings.MaxConnectionsPerAddress;
  FWatch = std::make_unique<host::ConnectionWatch>(limits, !FSecure);
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, intptr_t(&LogServerMessage), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&RequestCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&ConnectionNotice), this},
      {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&ReadUri), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(FSettings.ConnectionTimeout), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, 0, nullptr},
  };
  if (FSecure) {
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, FKey.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, FCertificate.data()});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  unsigned flags =
      MHD_USE_EPOLL | MHD_USE_TURBO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET;
  if (FSecure) flags |= MHD_USE_TLS;
  auto failed = [&] {
    for (MHD_Daemon* daemon : FDaemons) MHD_stop_daemon(daemon);
    FDaemons.clear();
    FWorkers.reset();
    FWatch.reset();
    FAccessLog.reset();
    return EWebHostError(u"Cannot serve on " + Utf8ToWide(FSettings.Address) + u":" + IntToStrW(FSettings.Port) +
                         (FSecure ? u" (check the certificate and key)" : u""));
  };
  // One listening socket, whose connections the loops' acceptor hands out.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) throw failed();
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    ::close(listener);
    throw failed();
  }
  sockaddr_in bound{};
  socklen_t boundSize = sizeof bound;
  FPort = ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0 ? ntohs(bound.sin_port)
                                                                                        : FSettings.Port;
  FPortText = IntToStrW(FPort);
  // Each loop serves its share of the connections.
  std::vector<unsigned> shares;
  for (unsigned i = 0; i < threads; ++i) {
    shares.push_back(FConnectionLimit / threads + (i < FConnectionLimit % threads ? 1 : 0));
    options[5].value = intptr_t(shares.back());
    MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &AccessHandler, this, MHD_OPTION_ARRAY,
                                          options.data(), MHD_OPTION_END);
    if (!daemon) {
      ::close(listener);
      throw failed();
    }
    FDaemons.push_back(daemon);
  }
  host::ServerLoops::THooks hooks;
  hooks.Admit = [this] { return !Stopping(); };
  hooks.Accepted = [this](int fd, const sockaddr* address) { FWatch->Accepted(fd, AddressText(address)); };
  hooks.Dropped = [this](int fd) { FWatch->Dropped(fd); };
  FLoops = std::make_unique<host::ServerLoops>(FDaemons, shares, listener, std::move(hooks));
}

bool TWebHost::WaitUntilIdle(unsigned seconds) {
  std::unique_lock lock(FMutex);
  return FIdle.wait_for(lock, std::chrono::seconds(seconds), [&] { return FDispatches.Total() == 0; });
}

bool TWebHost::Stop() {
  if (FDaemons.empty()) return true;
  FStopping = true;
  if (!WaitUntilIdle(FSettings.GraceTime)) {
    // The grace time is over: the dispatches still running are killed (they
    // stop at their next instruction) and get as long again.
    FDispatches.ForEach([](void* owner) {
      auto& exchange = *static_cast<TExchange*>(owner);
      std::lock_guard own(exchange.Lock);
      if (exchange.Request) exchange.Request->Kill();
    });
    std::unique_lock lock(FMutex);
    if (!FIdle.wait_for(lock, std::chrono::seconds(std::max(FSettings.GraceTime, 1u)),
                        [&] { return FDispatches.Empty(); }))
      return false;
  }
  // No dispatch runs: no connection waits for one, so none is suspended.
  FLoops->Stop();
  FLoops.reset();
  for (MHD_Daemon* daemon : FDaemons) MHD_stop_daemon(daemon);
  FDaemons.clear();
  FWorkers.reset();
  FWatch.reset();
  FAccessLog.reset();
  return true;
}

// An exchange ends twice: when its dispatch is over and when its response
// went out (or the connection went away), in either order.
//
// The count goes up before the stop is looked at, and Stop sets the stop
// before it looks at the count: either the stop sees this dispatch counted
// and waits for it, or this dispatch sees the stop and counts itself out.
bool TWebHost::AdmitDispatch() {
  FDispatches.Count(2);
  if (FStopping.load()) {
    EndExchange();
    EndExchange();
    return false;
  }
  return true;
}

namespace {

// The text of the exception being handled (inside a catch block only).
std::string CurrentFailure() {
  try {
    throw;
  } catch (const Exception& e) {
    return WideToUtf8(e.Message());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// The exchange was admitted (AdmitDispatch). Called on the server's thread.
bool TWebHost::StartDispatch(std::shared_ptr<TExchange> exchange) {
  FDispatches.Add(exchange->Running, exchange.get());
  std::optional<host::THostFailure> failure = Fill(*exchange);
  TExchange* raw = exchange.get();
  // Nothing of a half-filled request is dispatched; its failure is answered
  // on the dispatching thread, as a failure of its run would be.
  const bool dispatch = !failure && !raw->Work->Answered;
  std::function<void()> job = [this, exchange = std::move(exchange), failure = std::move(failure)] {
    RunAndEnd(*exchange, failure);
  };
  bool here = false;
  if (dispatch && FDispatcher->Enqueue(raw->Work->Request.get(), job, host::ServerLoops::InTurn() ? &here : nullptr)) {
    if (!here) return false;
    if (host::ServerLoops::RunHere(job)) return true;
  }
  // Collections added while the host runs get their workers.
  if (!FSettings.Workers)
    if (unsigned wanted = FDispatcher->Concurrency(); wanted > FWorkers->Size()) FWorkers->GrowTo(wanted);
  FWorkers->Post(std::move(job));
  return false;
}

std::optional<host::THostFailure> TWebHost::Fill(TExchange& exchange) {
  try {
    FillRequest(exchange);
    return std::nullopt;
  } catch (...) {
    return host::THostFailure::Fault(host::THostFailure::TStep::Run, CurrentFailure());
  }
}

void TWebHost::RunAndEnd(TExchange& exchange, std::optional<host::THostFailure> failure) {
  exchange.Enter(TState::Running);
  if (!failure) try {
      RunRequest(exchange);
    } catch (...) {
      failure = host::THostFailure::Fault(host::THostFailure::TStep::Run, CurrentFailure());
    }
  // The dispatch's one end, however it went: the request can no longer be
  // killed and goes with its web objects, a failure is answered, the
  // uploads go and the response ends.
  exchange.EndWork();
  if (failure) Fail(exchange, *failure);
  exchange.In.DeleteUploads();
  exchange.Channel->Finish();
  FDispatches.Remove(exchange.Running);
  NoticeStop();
  EndExchange();
}

// The one answer of a failure, whatever the exchange's state; the only
// place that makes a 500 of the host's own.
bool TWebHost::Fail(TExchange& exchange, const host::THostFailure& failure) {
  using TStep = host::THostFailure::TStep;
  const int status = failure.Status ? failure.Status : MHD_HTTP_INTERNAL_SERVER_ERROR;
  switch (failure.Step) {
    case TStep::Read: {
      // Answered now, with no dispatch. Refused from its head, its body is
      // never read: no deadline runs, and the connection closes after it.
      const bool fromHead = exchange.State() == TState::ReadHead;
      if (fromHead && FWatch) FWatch->HeadIn(WatchEntry(exchange.Connection), false);
      exchange.Enter(TState::Writing);
      exchange.Status = status;
      exchange.Sent = failure.Reason.size();
      return QueueText(exchange.Connection, status, failure.Reason, fromHead || failure.Close) == MHD_YES;
    }
    case TStep::BesideBody:
      // The rest of the body is not read: the answer is written beside it
      // and the connection shut.
      std::string().swap(exchange.In.RawBody);
      exchange.Enter(TState::Writing);
      if (FWatch) {
        FWatch->Refuse(WatchEntry(exchange.Connection), status, failure.Reason);
        exchange.Status = status;
      }
      return false;
    case TStep::Dispatch:
      // The dispatch raised before anything went out: the request's own
      // XML error document.
      if (TWork* work = exchange.Work.get(); work && !work->Response.Sent()) {
        SendErrorResponse(work->Request.get(), Exception(Utf8ToWide(failure.Reason)));
        work->Request->SetStatusCode(status);
      }
      return true;
    case TStep::Send:
      // What the dispatch made cannot go out (a header with a line break, a
      // failed compression): a plain error document instead.
      if (TWork* work = exchange.Work.get(); work && !work->Response.Sent()) {
        THttpdWebResponse& response = work->Response;
        while (!response.CustomHeaders().empty()) response.SetCustomHeader(response.CustomHeaders()[0].first, "");
        response.Cookies.clear();
        response.SetContentStream(nullptr);
        response.ContentEncoding.clear();
        response.ContentType = "text/xml";
        response.Content = WideToAnsi(
            FormatErrorDocument(u"Server", PublicErrorMessage(Utf8ToWide(failure.Reason), CurrentHiddenNames())));
        response.StatusCode = status;
      }
      return true;
    case TStep::Run: {
      // A request that could not be filled or run gets a plain answer,
      // unless its head went out already: the failure as anybody may see it
      // (no server paths), the whole of it in the trace.
      TResponseChannel& channel = *exchange.Channel;
      if (channel.HeadSet()) return true;
      const WideString text = Utf8ToWide(failure.Reason);
      if (LogLevelError) TraceError(LogSettings, nullptr, u"TWebHost", u"The request could not be run: " + text);
      channel.SetHead(status, {{"Content-Type", "text/plain"}});
      channel.Append("The request could not be run: " + WideToUtf8(PublicErrorMessage(text, CurrentHiddenNames())));
      return true;
    }
  }
  return true;
}

void TWebHost::Resume(MHD_Connection* connection) {
  MHD_resume_connection(connection);
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON))
    FLoops->Resumed(info->daemon);
}

void TWebHost::LogAccess(TExchange& exchange, std::chrono::steady_clock::time_point now) {
  const TIncoming& in = exchange.In;
  host::TAccessEntry entry;
  entry.RemoteAddr = in.RemoteAddr;
  entry.Method = in.Method;
  entry.Target = exchange.LogTarget;
  entry.Version = in.Version;
  entry.Status = exchange.Status;
  entry.Bytes = exchange.Streamed ? exchange.Streamed->load(std::memory_order_relaxed) : exchange.Sent;
  if (in.Method == "HEAD") entry.Bytes = 0;  // a head has no body
  const auto taken = exchange.SinceStart(now);
  entry.Arrived =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(taken);
  entry.Milliseconds = std::chrono::duration<double, std::milli>(taken).count();
  {
    std::lock_guard own(exchange.Lock);
    entry.User = exchange.User;
  }
  FAccessLog->Write(entry);
}

unsigned TWebHost::WorkerCount() const { return FWorkers ? FWorkers->Size() : 0; }

void TWebHost::EndExchange() {
  FDispatches.Count(-1);
  NoticeStop();
}

// Stop waits (under FMutex) for the dispatches to end: each end that follows
// the stop tells it. The stop is set before Stop looks at the shards, and an
// end changes its shard before it looks at the stop, so one of the two sees
// the other.
void TWebHost::NoticeStop() {
  if (!FStopping.load()) return;
  std::lock_guard lock(FMutex);
  FIdle.notify_all();
}
