/*
 * Implements WinInet-style HTTP calls on top of libcurl. A session handle is copied into a
 * connection handle and that into a request handle, so children keep the options their parent had
 * at that moment. A request is sent either whole by HttpSendRequest, or by HttpSendRequestEx,
 * InternetWriteFile and HttpEndRequest in that order, with a worker thread running the transfer.
 * Both ways go through Perform, which collects the whole response in the handle; the query and
 * read functions then serve it from there. Errors are left in a per-thread last error.
 */
#include "platform/inet/WinInet.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/CHandle.h"

namespace inet {

namespace {

// Each thread has its own code, so an error raised in a streaming worker must be carried over
// through TBodyStream::Error.
thread_local uint32_t lastError = 0;

// The constant false lets callers set the error and return in one statement.
bool Fail(uint32_t code) {
  lastError = code;
  return false;
}

std::once_flag curlInit;

enum class TKind { Internet, Connection, Request };

// Proxy credentials the proxy has accepted, kept for the session's later requests.
struct TSessionCredentials {
  bool Known = false;
  std::string UserName;
  std::string Password;
  long Methods = 0;  // the authentication methods the proxy offered (CURLAUTH_*)
};

// A body written while its transfer runs: InternetWriteFile hands each block
// to libcurl's read callback and returns once the transfer reports the block
// sent. Everything but Worker is under Lock.
struct TBodyStream {
  std::mutex Lock;
  std::condition_variable Changed;
  // Borrowed from the caller of InternetWriteFile, and valid only while that call waits.
  const char* Data = nullptr;  // the rest of the block being written
  size_t Left = 0;
  uint64_t Sent = 0;    // body bytes the transfer has sent
  bool Abort = false;   // the writer gave up: the transfer stops
  bool Ended = false;   // the transfer is over
  bool Result = false;  // and its outcome
  uint32_t Error = 0;
  // Must be joined before the stream is destroyed: destroying a joinable std::thread ends the
  // process.
  std::thread Worker;
};

}  // namespace

// One record serves all three kinds of handle. InternetConnect and HttpOpenRequest copy it whole,
// so a field added here is inherited by child handles unless they reset it. Only requests ever get
// a stream or a response, so a copy never shares those.
struct TInternetHandle {
  TKind Kind = TKind::Internet;
  // session
  std::string Agent;
  uint32_t AccessType = INTERNET_OPEN_TYPE_DIRECT;
  std::string Proxy;
  std::string Bypass;
  uint32_t ConnectRetries = 5;
  uint32_t ConnectTimeout = 60000;
  std::shared_ptr<TSessionCredentials> Accepted;  // shared by the session's handles
  // server
  std::string Host;
  uint16_t Port = 80;
  std::string UserName;
  std::string Password;
  // request
  std::string Verb;
  std::string Path;
  std::string Referrer;
  uint32_t Flags = 0;
  std::vector<std::string> Headers;
  std::string ProxyUserName;
  std::string ProxyPassword;
  bool ProxyCredentials = false;
  // a body announced by HttpSendRequestEx, streamed while it is written
  bool Sending = false;
  uint64_t Total = 0;
  uint64_t Written = 0;
  std::shared_ptr<TBodyStream> Stream;  // while its transfer may run
  long AuthOffered = 0;                 // methods the last 401 of this request offered
  long ProxyAuthOffered = 0;            // and its last 407
  uint64_t MaxBody = 0;                 // bytes of the response body; 0: no limit
  bool TooLarge = false;
  // the response
  bool Answered = false;
  long Status = 0;
  std::string RawHeaders;
  std::string Body;
  // Never beyond Body.size(): the readers subtract the two as unsigned numbers.
  size_t ReadPos = 0;
};

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

std::string InternetErrorText(uint32_t code) {
  switch (code) {
    case 0:
      return "";
    case ERROR_INVALID_HANDLE:
      return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_MOD_NOT_FOUND:
      return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND:
      return "The specified procedure could not be found.";
    case ERROR_CAN_NOT_COMPLETE:
      return "Cannot complete this function.";
    case ERROR_TIMEOUT:
      return "This operation returned because the timeout period expired.";
    case ERROR_INTERNET_TIMEOUT:
      return "The operation timed out";
    case ERROR_INTERNET_INTERNAL_ERROR:
      return "An internal error occurred in the internet layer";
    case ERROR_INTERNET_INVALID_URL:
      return "The URL is invalid";
    case ERROR_INTERNET_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_INTERNET_INCORRECT_PASSWORD:
      return "The user name or password was not accepted";
    case ERROR_INTERNET_OPERATION_CANCELLED:
      return "The operation was canceled";
    case ERROR_INTERNET_INCORRECT_HANDLE_TYPE:
      return "The type of handle supplied is incorrect for this operation";
    case ERROR_INTERNET_INCORRECT_HANDLE_STATE:
      return "The handle is in the wrong state for the requested operation";
    case ERROR_INTERNET_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_INTERNET_CONNECTION_ABORTED:
      return "The connection with the server was terminated abnormally";
    case ERROR_INTERNET_INVALID_CA:
      return "The certificate authority is invalid or incorrect";
    case ERROR_HTTP_HEADER_NOT_FOUND:
      return "The requested header could not be located";
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_HTTP_REDIRECT_FAILED:
      return "The redirection failed";
    case ERROR_INTERNET_SECURITY_CHANNEL_ERROR:
      return "A secure channel could not be established";
    case ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION:
      return "The redirection requires user confirmation";
    case ERROR_INTERNET_AUTODETECTION_FAILED:
      return "No proxy configuration script was found";
    case ERROR_INTERNET_RESPONSE_TOO_LARGE:
      return "The response is larger than the limit set for it";
    default:
      return "Error " + std::to_string(code);
  }
}

// ---- URL cracking ----------------------------------------------------------------

namespace {

// On entry length is the buffer's size with room for the terminating zero, on return the text's
// length without it: "http" needs 5 and reports 4. A null buffer only asks for the length. A
// buffer that is too small leaves length unchanged.
bool CopyComponent(const std::string& value, char* buffer, uint32_t& length) {
  if (buffer) {
    if (value.size() >= length) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = 0;
  }
  length = uint32_t(value.size());
  return true;
}

std::string Lower(std::string s) {
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

uint16_t DefaultPort(const std::string& scheme) {
  std::string s = Lower(scheme);
  if (s == "http") return 80;
  if (s == "https") return 443;
  if (s == "ftp") return 21;
  // InternetCrackUrl passes this 0 on as the port of a scheme it does not know, unless the URL
  // names a port.
  return 0;
}

}  // namespace

bool InternetCrackUrl(const char* url, uint32_t length, uint32_t /*flags*/, URL_COMPONENTS* c) {
  if (!url || !c) return Fail(ERROR_INVALID_PARAMETER);
  std::string u = length == 0 ? std::string(url) : std::string(url, length);
  size_t sep = u.find("://");
  if (sep == std::string::npos || sep == 0) return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  std::string scheme = u.substr(0, sep);
  for (char ch : scheme)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  std::string rest = u.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  std::string user, password;
  // The last '@' separates the host while the first ':' separates the password, so a password may
  // contain both characters: "u:p@q@host" gives password "p@q".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    user = info.substr(0, colon);
    if (colon != std::string::npos) password = info.substr(colon + 1);
  }
  std::string host = authority;
  uint16_t port = DefaultPort(scheme);
  size_t portAt = std::string::npos;
  // The colons inside a bracketed IPv6 address must not be taken for the port separator. In
  // "[::1]:8080" the bracket closes at 4, so portAt is 5 and the host keeps its brackets.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return Fail(ERROR_INTERNET_INVALID_URL);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Fail(ERROR_INTERNET_INVALID_URL);
      portAt = close + 1;
    }
  } else {
    portAt = host.rfind(':');
  }
  if (portAt != std::string::npos) {
    std::string digits = host.substr(portAt + 1);
    host = host.substr(0, portAt);
    // A colon with nothing after it, as in "host:", keeps the scheme's default port.
    if (!digits.empty()) {
      // Five digits at most keep stol within range; the test below then rejects values such as
      // 70000.
      if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return Fail(ERROR_INTERNET_INVALID_URL);
      long p = std::stol(digits);
      if (p > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
      port = uint16_t(p);
    }
  }
  if (host.empty()) return Fail(ERROR_INTERNET_INVALID_URL);
  size_t q = tail.find_first_of("?#");
  std::string path = tail.substr(0, q);
  std::string extra = q == std::string::npos ? "" : tail.substr(q);
  c->nPort = port;
  // The copies stop at the first buffer that is too small; the port and the components before it
  // have been written by then.
  return CopyComponent(scheme, c->lpszScheme, c->dwSchemeLength) &&
         CopyComponent(host, c->lpszHostName, c->dwHostNameLength) &&
         CopyComponent(user, c->lpszUserName, c->dwUserNameLength) &&
         CopyComponent(password, c->lpszPassword, c->dwPasswordLength) &&
         CopyComponent(path, c->lpszUrlPath, c->dwUrlPathLength) &&
         CopyComponent(extra, c->lpszExtraInfo, c->dwExtraInfoLength);
}

// ---- handles ----------------------------------------------------------------------

HINTERNET InternetOpen(const std::string& agent, uint32_t accessType, const std::string& proxy,
                       const std::string& bypass, uint32_t /*flags*/) {
  if (accessType != INTERNET_OPEN_TYPE_DIRECT && accessType != INTERNET_OPEN_TYPE_PROXY &&
      accessType != INTERNET_OPEN_TYPE_PRECONFIG) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Every other handle descends from one made here, so libcurl is initialized before any transfer,
  // and once even when threads open sessions together.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto* h = new TInternetHandle;
  h->Kind = TKind::Internet;
  h->Agent = agent;
  // The preconfigured type is accepted but connects directly: the stored proxy settings are not
  // consulted here, so a caller that wants them passes them as type PROXY.
  h->AccessType = accessType == INTERNET_OPEN_TYPE_PROXY ? accessType : INTERNET_OPEN_TYPE_DIRECT;
  h->Proxy = proxy;
  h->Bypass = bypass;
  h->Accepted = std::make_shared<TSessionCredentials>();
  return h;
}

HINTERNET InternetConnect(HINTERNET internet, const std::string& host, uint16_t port, const std::string& userName,
                          const std::string& password, uint32_t service, uint32_t /*flags*/, void* /*context*/) {
  if (!internet || internet->Kind != TKind::Internet) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (service != INTERNET_SERVICE_HTTP) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (host.empty()) {
    Fail(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto* h = new TInternetHandle(*internet);
  h->Kind = TKind::Connection;
  h->Host = host;
  // The secure flag comes only with the request, so port 0 means 80 even for https; such callers
  // give the port themselves.
  h->Port = port == 0 ? 80 : port;
  h->UserName = userName;
  h->Password = password;
  return h;
}

HINTERNET HttpOpenRequest(HINTERNET connection, const std::string& verb, const std::string& path,
                          const std::string& /*version*/, const std::string& referrer, uint32_t flags,
                          void* /*context*/) {
  if (!connection || connection->Kind != TKind::Connection) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* h = new TInternetHandle(*connection);
  h->Kind = TKind::Request;
  h->Verb = verb.empty() ? "GET" : verb;
  h->Path = path.empty() ? "/" : path;
  // Perform puts the path straight after the port, so "a/b" must become "/a/b" to make a valid
  // URL.
  if (h->Path[0] != '/') h->Path = "/" + h->Path;
  h->Referrer = referrer;
  h->Flags = flags;
  return h;
}

namespace {

// Stops a streamed transfer that may still run and waits for its end.
void StopStream(HINTERNET request) {
  // Moving the pointer out marks the request as having no stream, so a second call does nothing,
  // while the local pointer keeps the stream alive until the worker has ended.
  std::shared_ptr<TBodyStream> stream = std::move(request->Stream);
  if (!stream) return;
  {
    std::lock_guard<std::mutex> lock(stream->Lock);
    // Set under the lock so that a ReadBody about to wait cannot miss it. A transfer that has
    // already ended only needs the join.
    if (!stream->Ended) stream->Abort = true;
  }
  stream->Changed.notify_all();
  // Joined without the lock, because the worker takes it to store its outcome and would otherwise
  // never finish.
  if (stream->Worker.joinable()) stream->Worker.join();
}

}  // namespace

bool InternetCloseHandle(HINTERNET handle) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  // Must come before the delete, since the worker writes the response into this handle. Child
  // handles are copies, so closing a session or connection does not disturb its requests.
  StopStream(handle);
  delete handle;
  return true;
}

// Changes this handle alone; children that already exist keep the value they were copied with.
bool InternetSetOption(HINTERNET handle, uint32_t option, uint32_t value) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  switch (option) {
    case INTERNET_OPTION_CONNECT_RETRIES:
      handle->ConnectRetries = value;
      return true;
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      handle->ConnectTimeout = value;
      return true;
    case INTERNET_OPTION_MAX_RESPONSE_SIZE:
      handle->MaxBody = value;
      return true;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

bool InternetSetOption(HINTERNET handle, uint32_t option, const char* value, uint32_t length) {
  if (!handle) return Fail(ERROR_INVALID_HANDLE);
  // A null value gives an empty text, whatever the length says.
  std::string text = value ? std::string(value, length) : std::string();
  switch (option) {
    case INTERNET_OPTION_PROXY_USERNAME:
      handle->ProxyUserName = text;
      break;
    case INTERNET_OPTION_PROXY_PASSWORD:
      handle->ProxyPassword = text;
      break;
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  // Either option switches the handle to its own credentials, and Perform then no longer uses the
  // ones the session has learned.
  handle->ProxyCredentials = true;
  return true;
}

bool HttpAddRequestHeaders(HINTERNET request, const char* headers, int32_t length, uint32_t /*modifiers*/) {
  if (!request || request->Kind != TKind::Request) return Fail(ERROR_INVALID_HANDLE);
  if (!headers) return Fail(ERROR_INVALID_PARAMETER);
  // A negative length means the text ends at its terminating zero.
  std::string text = length < 0 ? std::string(headers) : std::string(headers, size_t(length));
  size_t start = 0;
  while (start < text.size()) {
    // CR and LF each end a line, so "A: 1\r\nB: 2" yields an empty piece between the two headers,
    // which is skipped.
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) {
      // The lines before a malformed one have already been added and stay. Headers are always
      // appended, never replaced, whatever the modifiers ask.
      if (line.find(':') == std::string::npos) return Fail(ERROR_INVALID_PARAMETER);
      request->Headers.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// ---- the transfer ----------------------------------------------------------------------

namespace {

// Cuts at any one of the separator characters and drops empty items, so runs of separators count
// as one.
std::vector<std::string> SplitList(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(separators, start);
    std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!item.empty()) out.push_back(item);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool WildcardMatch(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Lets the star match nothing at first and remembers where it stood, for the retries below.
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // "*.b" and "a.b.b" the first ".b" matches too early and leaves text over, so the star grows
      // from "a" to "a.b" and the match succeeds.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Bypassed(const std::string& bypass, const std::string& host) {
  std::string h = Lower(host);
  for (const std::string& entry : SplitList(bypass, " ;,\t\r\n")) {
    std::string e = Lower(entry);
    // This entry stands for every host name without a dot.
    if (e == "<local>") {
      if (h.find('.') == std::string::npos) return true;
      continue;
    }
    size_t schemeEnd = e.find("://");
    if (schemeEnd != std::string::npos) e = e.substr(schemeEnd + 3);
    if (WildcardMatch(e, h)) return true;
  }
  return false;
}

// The proxy for a scheme from a WinInet proxy list; empty for a direct connection.
std::string ProxyFor(const std::string& list, const std::string& scheme) {
  // An entry for the scheme wins wherever it stands; otherwise the first entry without a scheme is
  // used. In "p3:80;https=p2:80", https gets "p2:80" and http gets "p3:80".
  std::string general;
  for (const std::string& entry : SplitList(list, " ;\t\r\n")) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (Lower(entry) == "direct") continue;
      if (general.empty()) general = entry;
    } else if (Lower(entry.substr(0, eq)) == scheme) {
      return entry.substr(eq + 1);
    }
  }
  return general;
}

// libcurl calls this once per header line. Clearing at each status line leaves only the headers of
// the last response in a chain. Any return value other than n would make libcurl break off the
// transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<TInternetHandle*>(user);
  size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) r->RawHeaders.clear();  // a new response (redirect, proxy answer)
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  r->RawHeaders += line;
  r->RawHeaders += "\r\n";
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<TInternetHandle*>(user);
  // Tested before appending, so Body never grows beyond the limit. libcurl reports the refusal as
  // a general write error, and TooLarge lets Perform recognise it.
  if (r->MaxBody && r->Body.size() + size * count > r->MaxBody) {
    r->TooLarge = true;
    return 0;  // ends the transfer
  }
  r->Body.append(data, size * count);
  return size * count;
}

uint32_t MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    // Results when ReadBody or ReportSent stops the transfer because the writer gave up.
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool HasHeader(const std::string& raw, const std::string& name) {
  std::string lower = Lower(raw);
  // The line break in front keeps "Location" from matching inside "X-Location:". It also means
  // that a header at the very start is found only if the caller puts a break before it.
  return lower.find("\r\n" + Lower(name) + ":") != std::string::npos;
}

// The read callback of a streamed body: waits for the writer's next block.
size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<TBodyStream*>(user);
  std::unique_lock<std::mutex> lock(s->Lock);
  // Waits without a time limit, so whoever stops feeding the stream must set Abort, as StopStream
  // and HttpEndRequest do.
  s->Changed.wait(lock, [s] { return s->Left > 0 || s->Abort; });
  if (s->Abort) return CURL_READFUNC_ABORT;
  // A block larger than libcurl's buffer goes out over several calls: 10000 bytes with room for
  // 4096 go as 4096, 4096 and 1808. The result is never 0 here, which libcurl would take as the
  // end of the body.
  const size_t n = std::min(s->Left, size * count);
  std::memcpy(buffer, s->Data, n);
  s->Data += n;
  s->Left -= n;
  return n;
}

// The transfer's progress: the body bytes it has sent.
int ReportSent(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* s = static_cast<TBodyStream*>(user);
  std::lock_guard<std::mutex> lock(s->Lock);
  // Sent only grows; the notification wakes InternetWriteFile, which waits for it to reach its
  // block's end.
  if (uploaded > 0 && uint64_t(uploaded) > s->Sent) {
    s->Sent = uint64_t(uploaded);
    s->Changed.notify_all();
  }
  // A nonzero result makes libcurl stop, so an abort also takes effect while no body is being
  // read, such as during the wait for the response.
  return s->Abort ? 1 : 0;
}

// A body that cannot be sent twice needs the server's method up front: the
// strongest of those it offered (none known: libcurl's own choice).
long OneMethod(long offered) {
  // The order sets the preference: a server offering Basic and Digest gets Digest.
  for (long m : {long(CURLAUTH_DIGEST), long(CURLAUTH_NTLM), long(CURLAUTH_BASIC)})
    if (offered & m) return m;
  return long(CURLAUTH_ANY);
}

// One whole exchange: the request with the body, the response into the
// handle. A streamed body is read from the stream as the writer gives it.
bool Perform(TInternetHandle* r, const void* body, uint64_t bodyLength, TBodyStream* stream = nullptr) {
  // The old response goes first. Answered turns true only near the end, so after a failure the
  // readers refuse instead of serving an earlier answer.
  r->Answered = false;
  r->Status = 0;
  r->RawHeaders.clear();
  r->Body.clear();
  r->ReadPos = 0;
  // A fresh libcurl handle for each exchange: no option, connection or cookie carries over from an
  // earlier one. The wrapper frees it on every return.
  CHandle<CURL, curl_easy_cleanup> handle(curl_easy_init());
  if (!handle) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
  CURL* curl = handle.get();

  const bool secure = (r->Flags & INTERNET_FLAG_SECURE) != 0;
  const std::string scheme = secure ? "https" : "http";
  std::string host = r->Host.find(':') != std::string::npos && r->Host[0] != '[' ? "[" + r->Host + "]" : r->Host;
  std::string url = scheme + "://" + host + ":" + std::to_string(r->Port) + r->Path;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a redirect from leading to any other protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Hands the body over as the server sent it, compressed or not, so that it agrees with the
  // Content-Length header.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Transfers may run in several threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(r->ConnectTimeout));
  // There is no limit on the whole transfer; it ends with a timeout only after staying below one
  // byte per second for 300 seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);
  r->TooLarge = false;
  // Refuses a response whose announced length is too large before its body arrives; OnBody catches
  // those that announce none. Both end as ERROR_INTERNET_RESPONSE_TOO_LARGE.
  if (r->MaxBody) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(r->MaxBody));
  if (!r->Agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, r->Agent.c_str());
  if (!r->Referrer.empty()) curl_easy_setopt(curl, CURLOPT_REFERER, r->Referrer.c_str());

  // Proxy: never one from the environment; the session's choice only.
  std::string proxy;
  if (r->AccessType == INTERNET_OPEN_TYPE_PROXY && !Bypassed(r->Bypass, r->Host)) proxy = ProxyFor(r->Proxy, scheme);
  // Set even without a proxy: an empty text turns proxies off, while an option left unset would
  // let libcurl take one from http_proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  // Credentials set on the request's own handle come before those the session has learned.
  const bool sessionCredentials = !r->ProxyCredentials && r->Accepted && r->Accepted->Known;
  if (!proxy.empty() && (r->ProxyCredentials || sessionCredentials)) {
    const std::string& user = sessionCredentials ? r->Accepted->UserName : r->ProxyUserName;
    const std::string& password = sessionCredentials ? r->Accepted->Password : r->ProxyPassword;
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
    // What the proxy offered this request in a 407 is preferred to what the session remembers.
    const long offered = r->ProxyAuthOffered ? r->ProxyAuthOffered : r->Accepted ? r->Accepted->Methods : 0;
    // With CURLAUTH_ANY libcurl may have to send the request again after seeing what is offered.
    // That works for a body in memory but not for a streamed one, which is therefore given one
    // method at the start.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, stream ? OneMethod(offered) : long(CURLAUTH_ANY));
  }
  if (!r->UserName.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, r->UserName.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, r->Password.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, stream ? OneMethod(r->AuthOffered) : long(CURLAUTH_ANY));
  }

  const std::string verb = r->Verb;
  const bool getLike = verb == "GET" || verb == "HEAD";
  if (verb == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (verb == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the word in the request line; the POST option below still governs how the body
    // is sent. A PUT thus goes out like a POST under another name.
    if (verb != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl announces this size and stops reading after it, so for a streamed body it must be
    // the total promised to HttpSendRequestEx.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(bodyLength));
    if (stream) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
      curl_easy_setopt(curl, CURLOPT_READDATA, stream);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ReportSent);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stream);
      // libcurl calls the progress function only with this set to 0. Without it Sent would stay 0
      // and InternetWriteFile would wait until the transfer ended.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    } else {
      // libcurl does not copy the body, which therefore has to stay valid until curl_easy_perform
      // returns. An empty body still needs a non-null pointer, because with none libcurl would
      // turn to its read callback.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bodyLength ? body : "");
    }
  }
  // Only GET and HEAD follow redirects by themselves; other verbs get
  // ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION at the end, so a body is not sent elsewhere unasked.
  const bool follow = getLike && !(r->Flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);

  CHandle<curl_slist, curl_slist_free_all> headers;
  auto addHeader = [&headers](const char* header) {
    // A failed append returns null and leaves the old list intact and owned. After a successful
    // one the old pointer is released first, since resetting over it would free the list just
    // extended.
    if (curl_slist* list = curl_slist_append(headers.get(), header)) {
      (void)headers.release();  // the same list, or the first item of a new one
      headers.reset(list);
    }
  };
  for (const std::string& h : r->Headers) addHeader(h.c_str());
  // 13 is the length of "content-type:"; the comparison ignores case.
  const bool typed = std::any_of(r->Headers.begin(), r->Headers.end(),
                                 [](const std::string& h) { return Lower(h.substr(0, 13)) == "content-type:"; });
  // libcurl would otherwise label the body as form data.
  if (!typed && !getLike) addHeader("Content-Type:");  // none unless the caller gives one
  // A name with nothing after the colon removes the header libcurl would add itself; without
  // Expect there is no pause for a 100 answer before a large body.
  addHeader("Expect:");
  addHeader("Accept:");
  if (r->Flags & INTERNET_FLAG_RELOAD) addHeader("Cache-Control: no-cache");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = CURLE_OK;
  // Counts attempts in total, not repeats after the first, and 0 still makes one.
  uint32_t attempts = std::max<uint32_t>(1, r->ConnectRetries);
  for (uint32_t i = 0; i < attempts; ++i) {
    r->RawHeaders.clear();
    r->Body.clear();
    rc = curl_easy_perform(curl);
    // Only a failed connection is tried again: no request has reached the server then, so even a
    // streamed body is still untouched.
    if (rc != CURLE_COULDNT_CONNECT) break;
  }
  long status = 0, offered = 0, proxyOffered = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTPAUTH_AVAIL, &offered);
  curl_easy_getinfo(curl, CURLINFO_PROXYAUTH_AVAIL, &proxyOffered);
  // Freed only now, as libcurl uses the list during the transfer without copying it.
  headers.reset();
  handle.reset();
  // Kept when an answer offers nothing, so a streamed request that met a 401 can be sent again
  // with a method known from the start.
  if (offered) r->AuthOffered = offered;
  if (proxyOffered) r->ProxyAuthOffered = proxyOffered;
  // A streamed body cannot be sent a second time for libcurl's own answer
  // to a 401 or 407: that answer is the response, for the caller to answer.
  if (rc == CURLE_SEND_FAIL_REWIND && (status == 401 || status == 407)) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // Whatever part of the response had arrived is dropped.
    r->RawHeaders.clear();
    r->Body.clear();
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && r->TooLarge))
      return Fail(ERROR_INTERNET_RESPONSE_TOO_LARGE);
    return Fail(MapCurlError(rc));
  }
  r->Status = status;
  r->RawHeaders += "\r\n";
  r->Answered = true;
  // An answer other than 407 is taken to mean that the proxy accepted the request's own
  // credentials. They are stored in the shared record, where the session's other handles find
  // them.
  if (!proxy.empty() && r->ProxyCredentials && status != 407 && r->Accepted)
    *r->Accepted = TSessionCredentials{true, r->ProxyUserName, r->ProxyPassword, r->ProxyAuthOffered};
  // Fails although Answered is already true, so the caller can still read the status and the
  // Location header and decide. The added line break is the one HasHeader looks for.
  if (!follow && !getLike && IsRedirect(status) && HasHeader("\r\n" + r->RawHeaders, "Location"))
    return Fail(ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION);
  return true;
}

bool CheckRequest(HINTERNET request) {
  if (!request) return Fail(ERROR_INVALID_HANDLE);
  // A wrong kind of handle gets its own code, distinct from a missing one.
  if (request->Kind != TKind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  return true;
}

}  // namespace

bool HttpSendRequest(HINTERNET request, const char* headers, int32_t headersLength, const void* body,
                     uint32_t bodyLength) {
  if (!CheckRequest(request)) return false;
  // An earlier streamed transfer must be over first, or two threads would fill the same response
  // fields.
  StopStream(request);
  // Headers given here are added to the request for good and go out with its later sends too.
  if (headers && headersLength != 0 && !HttpAddRequestHeaders(request, headers, headersLength, 0)) return false;
  request->Sending = false;
  return Perform(request, body, bodyLength);
}

namespace {

// Must agree with getLike in Perform, which connects a stream only for the other verbs; a stream
// started for GET or HEAD would never be read.
bool GetLike(const std::string& verb) { return verb == "GET" || verb == "HEAD"; }

}  // namespace

// Returns before the transfer has got anywhere, so a failure to connect shows up only in
// InternetWriteFile or HttpEndRequest. Of the buffers only the total size is used.
bool HttpSendRequestEx(HINTERNET request, const INTERNET_BUFFERS* buffers, uint32_t /*flags*/, void* /*context*/) {
  if (!CheckRequest(request)) return false;
  StopStream(request);
  request->Sending = true;
  request->Total = buffers ? buffers->dwBufferTotal : 0;
  request->Written = 0;
  request->Answered = false;
  if (GetLike(request->Verb)) return true;  // no body goes out: sent at HttpEndRequest
  auto stream = std::make_shared<TBodyStream>();
  // While this is set the query and read functions refuse to work, because the worker is filling
  // the response fields.
  request->Stream = stream;
  // The worker shares ownership of the stream but holds the request as a plain pointer; that is
  // why StopStream joins it before the request is reused or deleted.
  stream->Worker = std::thread([request, stream] {
    const bool ok = Perform(request, nullptr, request->Total, stream.get());
    // Read in the worker, whose last error the caller's thread cannot see.
    const uint32_t error = ok ? 0 : GetLastError();
    std::lock_guard<std::mutex> lock(stream->Lock);
    stream->Ended = true;
    stream->Result = ok;
    stream->Error = error;
    stream->Changed.notify_all();
  });
  return true;
}

bool InternetWriteFile(HINTERNET request, const void* buffer, uint32_t count, uint32_t* written) {
  if (written) *written = 0;
  if (!CheckRequest(request)) return false;
  if (!request->Sending) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // No more than the announced total is taken: with a total of 100 and 80 written, a block of 30
  // is refused whole and nothing of it is sent.
  if (request->Written + count > request->Total) return Fail(ERROR_INVALID_PARAMETER);
  if (!request->Stream) {  // a verb without a body: nothing goes out
    request->Written += count;
    if (written) *written = count;
    return true;
  }
  TBodyStream& s = *request->Stream;
  const uint64_t target = request->Written + count;
  std::unique_lock<std::mutex> lock(s.Lock);
  // Lends the block to ReadBody and wakes it. There is one slot only, so a second thread must not
  // write to the same request at the same time.
  s.Data = static_cast<const char*>(buffer);
  s.Left = count;
  s.Changed.notify_all();
  // Back once the transfer has sent the block, or has ended without it.
  s.Changed.wait(lock, [&] { return s.Ended || (s.Left == 0 && s.Sent >= target); });
  // If the transfer ends with 300 of 1000 bytes left, 700 are reported as written and the call
  // fails. If all were taken it succeeds even though the transfer is over, and HttpEndRequest
  // tells the outcome.
  const uint32_t taken = count - uint32_t(s.Left);
  s.Data = nullptr;  // the block is the caller's again
  s.Left = 0;
  lock.unlock();
  request->Written += taken;
  if (written) *written = taken;
  if (taken < count) return Fail(ERROR_INTERNET_CONNECTION_ABORTED);
  return true;
}

bool HttpEndRequest(HINTERNET request) {
  if (!CheckRequest(request)) return false;
  if (!request->Sending) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // From here on further writes and a second end are refused.
  request->Sending = false;
  const bool complete = request->Written == request->Total;
  if (!request->Stream) {
    if (!complete) return Fail(ERROR_INTERNET_CONNECTION_ABORTED);
    // For GET and HEAD the whole exchange happens here, in the caller's thread.
    return Perform(request, nullptr, 0);
  }
  std::shared_ptr<TBodyStream> stream = request->Stream;
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(stream->Lock);
    // Aborts only a transfer that is still running, since ReadBody would wait forever for the
    // missing bytes. One that has ended early keeps its outcome although the body is incomplete.
    aborted = !complete && !stream->Ended;  // the rest never comes
    if (aborted) stream->Abort = true;
  }
  stream->Changed.notify_all();
  // After the join no other thread uses the stream, so Result and Error are read below without the
  // lock.
  stream->Worker.join();
  // Opens the response to the query and read functions; the local pointer still holds the outcome.
  request->Stream.reset();
  // A server that answered before the body was whole has given its response.
  if (aborted) return Fail(ERROR_INTERNET_CONNECTION_ABORTED);
  // Sets the worker's error code again as the last error of the calling thread.
  if (!stream->Result) return Fail(stream->Error);
  return true;
}

bool InternetQueryDataAvailable(HINTERNET request, uint32_t* available, uint32_t /*flags*/, void* /*context*/) {
  if (!CheckRequest(request)) return false;
  if (request->Stream || !request->Answered) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  size_t left = request->Body.size() - request->ReadPos;
  // The body is already complete in memory, so this is all that remains, capped at 0x7FFFFFFF; 0
  // means the end.
  if (available) *available = uint32_t(std::min<size_t>(left, 0x7FFFFFFF));
  return true;
}

bool InternetReadFile(HINTERNET request, void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  if (!CheckRequest(request)) return false;
  if (request->Stream || !request->Answered) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // A read past the end is not an error: it succeeds with fewer bytes, and finally with 0.
  size_t n = std::min<size_t>(count, request->Body.size() - request->ReadPos);
  std::memcpy(buffer, request->Body.data() + request->ReadPos, n);
  request->ReadPos += n;
  if (read) *read = uint32_t(n);
  return true;
}

namespace {

// The value of the response's first header of that name.
bool HeaderValue(const std::string& raw, const std::string& name, std::string& value) {
  // Starting at the first line break skips the status line. Each round steps over the break and
  // takes one line, so "Content-Type:  text/xml" gives "text/xml", with the blanks after the colon
  // dropped.
  size_t start = raw.find("\r\n");
  while (start != std::string::npos && start + 2 < raw.size()) {
    start += 2;
    size_t end = raw.find("\r\n", start);
    std::string line = raw.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == Lower(name)) {
      size_t v = line.find_first_not_of(" \t", colon + 1);
      value = v == std::string::npos ? "" : line.substr(v);
      return true;
    }
    start = end;
  }
  return false;
}

}  // namespace

bool HttpQueryInfo(HINTERNET request, uint32_t infoLevel, char* buffer, uint32_t* length, uint32_t* /*index*/) {
  if (!CheckRequest(request)) return false;
  if (!length) return Fail(ERROR_INVALID_PARAMETER);
  // A redirect that needs confirmation passes this test, as Perform has marked it answered.
  if (request->Stream || !request->Answered) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::string value;
  const std::string& raw = request->RawHeaders;
  switch (infoLevel) {
    case HTTP_QUERY_STATUS_CODE:
      value = std::to_string(request->Status);
      break;
    case HTTP_QUERY_STATUS_TEXT: {
      // Takes what follows the second blank of the status line: in "HTTP/1.1 404 Not Found" the
      // blanks are at 8 and 12, leaving "Not Found". A line without a reason text gives an empty
      // value.
      std::string first = raw.substr(0, raw.find("\r\n"));
      size_t a = first.find(' ');
      size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
      value = b == std::string::npos ? "" : first.substr(b + 1);
      break;
    }
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      value = raw;
      break;
    case HTTP_QUERY_CONTENT_TYPE:
      if (!HeaderValue(raw, "Content-Type", value)) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
      break;
    case HTTP_QUERY_CONTENT_LENGTH:
      // The header as the server sent it, not the number of bytes held in Body.
      if (!HeaderValue(raw, "Content-Length", value)) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
      break;
    case HTTP_QUERY_LOCATION:
      if (!HeaderValue(raw, "Location", value)) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
      break;
    default:
      return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
  }
  // On failure length becomes the size needed with the terminating zero, on success the text's
  // length without it: "text/xml" asks for 9 and returns 8. Passing no buffer is thus a way to ask
  // for the size.
  if (!buffer || value.size() >= *length) {
    *length = uint32_t(value.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, value.data(), value.size());
  buffer[value.size()] = 0;
  *length = uint32_t(value.size());
  return true;
}

// Succeeds with an empty text and error 0, since no separate server message is kept.
bool InternetGetLastResponseInfo(uint32_t* error, char* buffer, uint32_t* length) {
  if (error) *error = 0;
  if (length) {
    if (buffer && *length > 0) buffer[0] = 0;
    *length = 0;
  }
  return true;
}

}  // namespace inet
