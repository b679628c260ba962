/*
 * Turns a URL and a set of fields into one HTTP exchange on the inet layer and gives back the body
 * as text. DoRequest leads: it splits the URL into the object's fields, connects, completes the
 * headers and body, sends, then lets GetResponse read the answer, either plainly or through the
 * gzip stream. Both gzip directions move their bytes through InternetCallBack, with a TInternetIO
 * record as their shared state. A redirection re-enters DoRequest, so the fields and RedirectCount
 * carry over from one hop to the next. The last error is thread state that later calls can
 * overwrite, so it is saved before logging or cleanup and put back before its text is read.
 */
#include "net/XMLHTTP.h"

#include <algorithm>
#include <vector>

#include "foundation/Errors.h"
#include "foundation/GZip.h"
#include "foundation/Secrets.h"
#include "platform/win/Escape.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/StringBuilder.h"

using namespace inet;

namespace {

AnsiString A(const WideString& s) { return WideToAnsi(s); }

// The headers of a response as debug text: the values of authentication
// answers and cookies masked.
WideString MaskHeaderText(const WideString& text) {
  // These stay lower case and end in a colon, because they are compared with the lower-cased start
  // of a line.
  static const char16_t* const secret[] = {u"authentication-info:", u"proxy-authentication-info:", u"set-cookie:",
                                           u"set-cookie2:"};
  WideString out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u"\r\n", start);
    // The last line may lack its CR LF. It then runs to the end of the text, and the loop leaves
    // below without adding a line end that was not there.
    size_t stop = end == WideString::npos ? text.size() : end;
    WideString line = text.substr(start, stop - start);
    WideString lower = LowerW(line);
    for (const char16_t* name : secret) {
      std::u16string_view n(name);
      // A line shorter than the name, even an empty one, just compares unequal, so no length check
      // is needed.
      if (lower.compare(0, n.size(), n) == 0) {
        // The name is cut from the original line, not the lower-cased copy: "Set-Cookie: a=1"
        // becomes "Set-Cookie: " and the mask.
        line = line.substr(0, n.size()) + u" " + WideString(kSecretMask);
        break;
      }
    }
    out += line;
    if (end == WideString::npos) break;
    out += u"\r\n";
    start = end + 2;
  }
  return out;
}

// Translates the gzip layer's read/write flag to the modes of InternetCallBack, so only 0 and 1
// arrive there from a gzip stream.
int32_t GzipAdapter(bool write, void* userData, void* buffer, int32_t count) {
  return InternetCallBack(write ? 1 : 0, static_cast<TInternetIO*>(userData), buffer, count);
}

bool AllowedScheme(const WideString& scheme) { return SameTextW(scheme, u"http") || SameTextW(scheme, u"https"); }

}  // namespace

// ---- unit-level helpers ------------------------------------------------------------------

WideString GetWinInetErrorText() {
  // Read first and restored at the end: the queries in between may change the last error, and a
  // caller may still want the number after asking for the text.
  uint32_t code = GetLastError();
  WideString text = AnsiToWide(InternetErrorText(code));
  char info[2048] = {0};
  uint32_t length = sizeof info;
  uint32_t error = 0;
  if (InternetGetLastResponseInfo(&error, info, &length) && length > 0)
    text = AnsiToWide(std::string(info, std::min<size_t>(length, sizeof info - 1)));
  SetLastError(code);
  return text;
}

WideString MaskUrlPassword(const WideString& url) { return MaskSecrets(url); }

AnsiString URLEncodeFormValue(const AnsiString& value) { return EscapeFormValue(value); }

// The name has to include its colon, and the blank after it stays in the result: "Content-Length:
// 42" gives " 42". GetResponse therefore trims the length before parsing it.
WideString GetHeaderValue(const WideString& headers, const WideString& name) {
  size_t at = headers.find(name);
  if (at == WideString::npos) return WideString();
  size_t from = at + name.size();
  size_t cr = headers.find(u'\r', from);
  return headers.substr(from, cr == WideString::npos ? WideString::npos : cr - from);
}

// Reading reports a failure by an exception, while a failed direct write returns -1, which the
// gzip functions' callers see as a negative result.
int32_t InternetCallBack(int32_t mode, TInternetIO* io, void* buffer, int32_t count) {
  if (mode == 0) {
    uint32_t available = 0;
    InternetQueryDataAvailable(io->Request, &available, io->Flags, io->Context);
    // The smallest of block size, bytes available and room in the caller's buffer wins; negative
    // sizes count as 0. With BlockSize 8192, 3000 bytes available and count 4096, 3000 are
    // requested.
    uint32_t n = std::min<uint32_t>({uint32_t(std::max(io->BlockSize, 0)), available, uint32_t(std::max(count, 0))});
    uint32_t read = 0;
    if (!InternetReadFile(io->Request, buffer, n, &read)) {
      uint32_t code = GetLastError();
      // The URL text is shown as it stands, so whoever fills the record has to mask it first, as
      // ProcessGunzipDownload does through RequestUrl.
      throw Exception(Format(u"Error %d (%s) reading URL %s", {int64_t(code), GetWinInetErrorText(), io->Url}));
    }
    return int32_t(read);
  }
  if (mode == 1) {
    if (count <= 0) return 0;
    if (io->Direct) {
      uint32_t written = 0;
      if (!InternetWriteFile(io->Request, buffer, uint32_t(count), &written)) return -1;
      return int32_t(written);
    }
    // The sum is taken in 64 bits, so adding count to a large Used cannot overflow before the
    // comparison.
    int64_t need = int64_t(io->Used) + count;
    int64_t capacity = int64_t(io->Buffer.size());
    // Grows by a quarter, or to the exact need when that is more. Capacity 1000 with need 1100
    // becomes 1250; with need 1500 it becomes 1500. This keeps many small writes from resizing
    // each time.
    if (need > capacity) io->Buffer.resize(size_t(std::max(capacity + capacity / 4, need)));
    std::copy_n(static_cast<const char*>(buffer), count, io->Buffer.data() + io->Used);
    // Used marks the end of the data and Buffer.size() only the room, so the owner must cut the
    // buffer to Used when writing is over.
    io->Used += count;
    return count;
  }
  throw Exception(u"InternetCallBack - Invalid CallbackMode");
}

// ---- the object ------------------------------------------------------------------------------

TXMLHTTP::TXMLHTTP()
    : RequestHeaders(std::make_unique<TWideStrings>()),
      ProxyBypass(std::make_unique<TWideStrings>()),
      FormFields(std::make_unique<TWideStrings>()),
      UploadFiles(std::make_unique<TWideStrings>()),
      ResponseHeaders(std::make_unique<TWideStrings>()) {}

// CloseHandles lets no exception out, which a destructor depends on.
TXMLHTTP::~TXMLHTTP() { CloseHandles(); }

bool TXMLHTTP::CloseHandles() {
  bool ok = true;
  try {
    // Children go before their parents: the request, then its connection, then the internet
    // handle. Each field is nulled even if closing it failed, so a second call closes nothing
    // twice and the next request opens everything anew.
    for (HINTERNET* h : {&RequestHandle, &ConnectionHandle, &InternetHandle}) {
      if (*h && !InternetCloseHandle(*h)) ok = false;
      *h = nullptr;
    }
  } catch (...) {
    ok = false;
  }
  return ok;
}

// The verbs are passed in upper case because DoRequest and BuildPostData compare them exactly.
void TXMLHTTP::Get(const WideString& url, WideString& response) { DoRequest(url, u"GET", response); }
void TXMLHTTP::Post(const WideString& url, WideString& response) { DoRequest(url, u"POST", response); }

void TXMLHTTP::RaiseWinInetError(const WideString& context) {
  WideString text = GetWinInetErrorText();
  if (text.empty()) return;
  LogError(context + u" " + text);
  throw Exception(context + u"\r\n" + text);
}

// Works on the object's fields as well as on its argument: Host, Port, Scheme and the credentials
// are set here for Connect to use, and url is left holding what HttpOpenRequest needs.
bool TXMLHTTP::CrackUrl(WideString& url) {
  if (PosW(u"://", url) == 0) return false;
  AnsiString a = A(url);
  char scheme[512], host[512], user[512], password[512], path[512], extra[512];
  URL_COMPONENTS c;
  c.lpszScheme = scheme;
  // Each length goes in as the room of its buffer and comes back as the length of the part found.
  // Below, 0 therefore means that the URL lacks that part.
  c.dwSchemeLength = sizeof scheme;
  c.lpszHostName = host;
  c.dwHostNameLength = sizeof host;
  c.lpszUserName = user;
  c.dwUserNameLength = sizeof user;
  c.lpszPassword = password;
  c.dwPasswordLength = sizeof password;
  c.lpszUrlPath = path;
  c.dwUrlPathLength = sizeof path;
  c.lpszExtraInfo = extra;
  c.dwExtraInfoLength = sizeof extra;
  if (!InternetCrackUrl(a.c_str(), 0, 0, &c)) {
    uint32_t code = GetLastError();
    WideString message =
        Format(u"Error %d (%s) cracking URL %s", {int64_t(code), GetWinInetErrorText(), MaskUrlPassword(url)});
    LogError(message);
    throw Exception(message);
  }
  Port = c.nPort;
  if (c.dwHostNameLength) Host = AnsiToWide(host);
  if (c.dwSchemeLength) Scheme = AnsiToWide(scheme);
  // Credentials a URL gave belong to its server: a URL (or a redirection)
  // to another host, scheme or port without its own goes without them.
  const WideString origin = LowerW(Scheme) + u"://" + LowerW(Host) + u":" + IntToStrW(Port);
  // One of the two is enough to replace both, so a user name without a password also clears an
  // older password.
  if (c.dwUserNameLength || c.dwPasswordLength) {
    UserName = AnsiToWide(std::string(user, c.dwUserNameLength));
    Password = AnsiToWide(std::string(password, c.dwPasswordLength));
    FCredentialOrigin = origin;
  } else if (!FCredentialOrigin.empty() && FCredentialOrigin != origin) {
    UserName.clear();
    Password.clear();
    FCredentialOrigin.clear();
  }
  // A URL without a path asks for the root.
  url = AnsiToWide(std::string(c.dwUrlPathLength ? path : "/") + extra);
  return true;
}

// Expects Host, Port and the credentials to be set already; url serves only the proxy detection.
void TXMLHTTP::Connect(const WideString& url) {
  // Proxy fields changed after the first request have no effect while this handle lives;
  // CloseHandles makes the next request choose again.
  if (!InternetHandle) {
    uint32_t accessType = INTERNET_OPEN_TYPE_DIRECT;
    AnsiString proxy, bypass;
    // Detection takes precedence over UseProxy. If it finds nothing, the access is direct and
    // ProxyName is not tried.
    if (AutoDetectProxy) {
      if (DetectProxy(*this, url, proxy, bypass)) {
        accessType = INTERNET_OPEN_TYPE_PROXY;
      } else {
        proxy.clear();
        bypass.clear();
      }
    } else {
      if (UseProxy) {
        accessType = INTERNET_OPEN_TYPE_PROXY;
        proxy = A(ProxyName);
      }
      bypass = A(ProxyBypass->GetText());
    }
    LogDebug(u"AccessType[" + IntToStrW(accessType) + u"] ProxyName[" + MaskUrlPassword(AnsiToWide(proxy)) +
             u"] ProxyBypass[" + AnsiToWide(bypass) + u"]");
    InternetHandle = InternetOpen("XMLHTTP", accessType, proxy, bypass, 0);
    if (!InternetHandle) RaiseWinInetError(u"InternetOpen");
  }
  // Set for each request, since the internet handle outlives them: a changed ConnectRetries or
  // ConnectTimeout counts from the next request on. Both must be in place before InternetConnect.
  if (!InternetSetOption(InternetHandle, INTERNET_OPTION_CONNECT_RETRIES, ConnectRetries))
    RaiseWinInetError(u"INTERNET_OPTION_CONNECT_RETRIES");
  if (!InternetSetOption(InternetHandle, INTERNET_OPTION_CONNECT_TIMEOUT, ConnectTimeout))
    RaiseWinInetError(u"INTERNET_OPTION_CONNECT_TIMEOUT");
  // The old connection is tied to the server and credentials it was opened with, and both may have
  // changed since.
  if (ConnectionHandle) {
    InternetCloseHandle(ConnectionHandle);
    ConnectionHandle = nullptr;
  }
  ConnectionHandle = InternetConnect(InternetHandle, A(Host), uint16_t(Port), A(UserName), A(Password),
                                     INTERNET_SERVICE_HTTP, 0, this);
  if (!ConnectionHandle) {
    // Closing the handle may overwrite the last error, from which RaiseWinInetError takes its
    // text. Dropping the internet handle as well makes the next request start over, including the
    // proxy choice.
    uint32_t code = GetLastError();
    InternetCloseHandle(InternetHandle);
    InternetHandle = nullptr;
    SetLastError(code);
    RaiseWinInetError(u"InternetConnect");
  }
}

// Joins the fields as name=value pairs. With EncodeFormValues, the fields a=1 and b=x y give
// "a=1&b=x+y"; names are put in as they are.
AnsiString TXMLHTTP::BuildPostData(const WideString& verb) {
  TWideStringBuilder text;
  text.SetCapacity(4096);
  for (int i = 0; i < FormFields->Count(); ++i) {
    if (i > 0) text.Append(u'&');
    text.Append(FormFields->GetName(i));
    text.Append(u'=');
    WideString value = FormFields->GetValueFromIndex(i);
    text.Append(EncodeFormValues ? AnsiToWide(URLEncodeFormValue(A(value))) : value);
  }
  WideString data = text.GetString();
  // Leaves before the Content-Type line is set, so a request without form data gets none from
  // here.
  if (data.empty() || verb == u"GET") return AnsiString();
  LogDebug(u"PostData: " + MaskSecrets(data));
  if (!ContentType.empty()) SetRequestHeader(u"Content-Type", ContentType);
  return A(data);
}

void TXMLHTTP::SetRequestHeader(const WideString& name, const WideString& value) {
  const WideString prefix = LowerW(name) + u":";
  // Runs from the end, because deleting an item moves the later ones down and a forward loop would
  // skip one. The colon in the prefix keeps a longer name that merely starts the same from
  // matching.
  for (int i = RequestHeaders->Count() - 1; i >= 0; --i)
    if (LowerW(RequestHeaders->Get(i)).compare(0, prefix.size(), prefix) == 0) RequestHeaders->Delete(i);
  RequestHeaders->Add(name + u": " + value);
}

// Compresses in memory before anything is sent, which lets SendPlain announce an exact length and
// repeat the same bytes after a proxy answer.
std::string TXMLHTTP::ProcessGzipUpload(const std::string& body) {
  TInternetIO io;
  io.Request = RequestHandle;
  // A starting size only. A small body can grow, since the gzip header and trailer alone take 18
  // bytes; InternetCallBack then enlarges the buffer.
  io.Buffer.resize(body.size());
  TGZipStream* stream = gzopenCallBack(&io, GzipAdapter, "w3 ", 0);
  if (!stream) throw Exception(u"TXMLHTTP.DoRequest.ProcessGzipUpload - Cannot open gzip");
  if (gzwriteCallBack(&io, GzipAdapter, stream, int32_t(body.size()), body.data()) < 0) {
    gzCloseCallBack(&io, GzipAdapter, stream);
    throw Exception(u"TXMLHTTP.DoRequest.ProcessGzipUpload - gzwriteCallBack");
  }
  // Closing writes the remaining compressed data and the trailer through the callback, so Used is
  // final only after this call.
  if (gzCloseCallBack(&io, GzipAdapter, stream) < 0)
    throw Exception(u"TXMLHTTP.DoRequest.ProcessGzipUpload - gzcloseCallBack");
  io.Buffer.resize(size_t(io.Used));
  // A member is not moved out by a plain return; without std::move the whole body would be copied.
  return std::move(io.Buffer);
}

bool TXMLHTTP::HandleProxyAuth() {
  // Before a response (a body announced with HttpSendRequestEx) there is no status to answer.
  char probe[16];
  uint32_t length = sizeof probe;
  // Only the error code matters here; the probe's text is dropped. QueryInfo below would raise an
  // exception in this state instead of answering false.
  if (!HttpQueryInfo(RequestHandle, HTTP_QUERY_STATUS_CODE, probe, &length, nullptr) &&
      GetLastError() == ERROR_INTERNET_INCORRECT_HANDLE_STATE)
    return false;
  WideString status;
  QueryInfo(HTTP_QUERY_STATUS_CODE, status);
  if (status != u"407") return false;
  // Three retries are allowed: the fourth 407 of a request gives up. SendPlain then ends with a
  // successful send, and the 407 answer is read like any other response.
  if (++FProxyRetries > 3) {
    LogError(u"Max authentication retries");
    return false;
  }
  auto setCredentials = [this](const WideString& user, const WideString& password) {
    AnsiString u = A(user), p = A(password);
    InternetSetOption(RequestHandle, INTERNET_OPTION_PROXY_USERNAME, u.c_str(), uint32_t(u.size()));
    InternetSetOption(RequestHandle, INTERNET_OPTION_PROXY_PASSWORD, p.c_str(), uint32_t(p.size()));
  };
  if (!ProxyUserName.empty()) {
    setCredentials(ProxyUserName, ProxyPassword);
  } else {
    LogDebug(u"Prompt for proxy authentication");
    // No credential dialog on a server: without a handler there are no credentials to try.
    if (!OnProxyAuth) return false;
    // The handler works on copies, so the fields stay as they were if it throws. A user name it
    // supplies is kept and used for later 407 answers without asking again.
    WideString user = ProxyUserName, password = ProxyPassword;
    OnProxyAuth(user, password);
    setCredentials(user, password);
    ProxyUserName = user;
    ProxyPassword = password;
  }
  return true;
}

// Sends the same body up to four times, once and after each of three proxy answers. A failed send
// skips HandleProxyAuth, so its last error is still there for DoRequest.
bool TXMLHTTP::SendPlain(const std::string& body) {
  bool sent;
  do {
    sent = HttpSendRequest(RequestHandle, nullptr, 0, body.data(), uint32_t(body.size()));
  } while (sent && HandleProxyAuth());
  return sent;
}

WideString TXMLHTTP::RequestUrl() const { return MaskUrlPassword(FUrl); }

void TXMLHTTP::DoRequest(const WideString& aUrl, const WideString& verb, WideString& response) {
  auto work = [&] {
    // The old request goes first, because Connect is about to close the connection it belongs to.
    if (RequestHandle) {
      InternetCloseHandle(RequestHandle);
      RequestHandle = nullptr;
    }
    FVerb = verb;
    FUrl = aUrl;
    WideString url = aUrl;
    // The result is not needed: a relative URL stays as it is and uses the Host, Port and Scheme
    // already in the fields.
    CrackUrl(url);
    // Checked before Connect, so nothing is opened for a refused scheme. Redirections come through
    // here too and are held to the same rule.
    if (!Scheme.empty() && !AllowedScheme(Scheme))
      throw Exception(u"URL scheme \"" + Scheme + u"\" is not allowed (only http and https): " + MaskUrlPassword(aUrl));
    Connect(url);

    uint32_t flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION | RequestFlags;
    if (Scheme == u"https") flags |= INTERNET_FLAG_SECURE;
    if (AcceptGzip) SetRequestHeader(u"Accept-Encoding", u"gzip");
    if (GzipUpload && verb == u"POST") SetRequestHeader(u"Content-Encoding", u"gzip");

    RequestHandle = HttpOpenRequest(ConnectionHandle, A(verb), A(url), A(HttpVersion), A(Referrer), flags, this);
    if (!RequestHandle) RaiseWinInetError(u"HttpOpenRequest");
    if (MaxResponseSize && !InternetSetOption(RequestHandle, INTERNET_OPTION_MAX_RESPONSE_SIZE, MaxResponseSize))
      RaiseWinInetError(u"INTERNET_OPTION_MAX_RESPONSE_SIZE");

    // Must come before the header text is taken, since it may add the Content-Type line to
    // RequestHeaders.
    std::string body = BuildPostData(verb);

    WideString headers = RequestHeaders->GetText();
    if (!headers.empty()) {
      AnsiString h = A(headers);
      // The length -1 stands for a text that ends at its terminating zero.
      if (!HttpAddRequestHeaders(RequestHandle, h.c_str(), -1, 0)) {
        uint32_t code = GetLastError();
        throw Exception(Format(u"Error %d (%s) adding post headers", {int64_t(code), GetWinInetErrorText()}));
      }
    }

    // Emptied so that the count after sending tells whether the headers of this response still
    // have to be fetched.
    ResponseHeaders->Clear();
    FProxyRetries = 0;
    LogDebug(u"Before sending request");
    bool sent;
    // The member of the same name hides the free function, hence the leading colons. Upload items
    // come first; the form body is sent by SendPlain only when there are none.
    if (UploadFiles->Count() > 0) sent = StreamUpload ? StreamUploadFile(*this) : ::UploadFiles(*this);
    else if (GzipUpload && verb == u"POST") sent = SendPlain(ProcessGzipUpload(body));
    else sent = SendPlain(body);
    // Taken before LogDebug, whose handler may run code that changes the last error.
    uint32_t code = GetLastError();
    LogDebug(u"After sending request");

    // The nested request reads its own response into the same variable, so this level has nothing
    // left to do.
    if (!sent && code == ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION && FollowRedirects) {
      Redirect(verb, response);
      return;
    }
    if (!sent) {
      SetLastError(code);
      throw Exception(Format(u"Unable to send request to %s (%s)", {Host, GetWinInetErrorText()}));
    }

    LogDebug(u"Before receiving response");
    if (ResponseHeaders->Count() == 0) {
      WideString raw;
      GetRawHeaders(raw);
      ResponseHeaders->SetText(raw);
    }
    LogDebug(u"Headers: " + MaskHeaderText(ResponseHeaders->GetText()));
    // Reset only once an answer is accepted. At the start of DoRequest it would be cleared on each
    // hop, and MaxRedirects would never be reached.
    RedirectCount = 0;
    GetResponse(response);
    LogDebug(u"After receiving response");
  };
  AddFailureContext(work, [&] { LogError(CurrentExceptionMessage()); });
}

void TXMLHTTP::QueryInfo(uint32_t infoLevel, WideString& text) {
  if (!RequestHandle) {
    ResponseHeaders->Clear();
    return;
  }
  std::vector<char> buffer(2048, 0);
  uint32_t length = uint32_t(buffer.size());
  bool ok = HttpQueryInfo(RequestHandle, infoLevel, buffer.data(), &length, nullptr);
  // The failed call leaves the needed size in length: for 5000 the buffer gets 5001 bytes and the
  // query is repeated once.
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Long header blocks (many cookies) get the room they need.
    buffer.assign(length + 1, 0);
    length = uint32_t(buffer.size());
    ok = HttpQueryInfo(RequestHandle, infoLevel, buffer.data(), &length, nullptr);
  }
  if (!ok) throw Exception(u"HttpQueryInfo ERROR_INSUFFICIENT_BUFFER");
  text = AnsiToWide(std::string(buffer.data(), length));
}

void TXMLHTTP::GetRawHeaders(WideString& text) { QueryInfo(HTTP_QUERY_RAW_HEADERS_CRLF, text); }

void TXMLHTTP::Redirect(const WideString& verb, WideString& response) {
  if (!RequestHandle || RedirectCount >= MaxRedirects) return;
  ++RedirectCount;
  WideString location;
  // The target has to be read before DoRequest, which closes the request holding it. A target
  // without "://" stays on the current server, and the verb is kept.
  QueryInfo(HTTP_QUERY_LOCATION, location);
  DoRequest(location, verb, response);
}

void TXMLHTTP::CheckCancelDownload() const {
  if (CancelDownload) throw Exception(u"TXMLHTTP.GetResponse - Download cancelled");
}

// Unpacks the body while it arrives: each gzread pulls compressed blocks through InternetCallBack,
// and OnData receives the unpacked bytes.
void TXMLHTTP::ProcessGunzipDownload(std::string& bytes) {
  TInternetIO io;
  io.BlockSize = int32_t(BufferSize ? BufferSize : 8192);
  io.Request = RequestHandle;
  io.Url = RequestUrl();
  TGZipStream* stream = gzopenCallBack(&io, GzipAdapter, "r", 0);
  if (!stream) throw Exception(u"TXMLHTTP.GetResponse.ProcessGunzipDownload - Cannot open gzip");
  try {
    char block[4096];
    for (;;) {
      int32_t n = gzreadCallBack(&io, GzipAdapter, stream, sizeof block, block);
      // Comes before the tests of n, so a cancel set by a handler also counts when the stream has
      // just ended or failed.
      CheckCancelDownload();
      if (n == 0) break;
      // A damaged body is a failure, not a shorter answer.
      if (n < 0) throw Exception(u"TXMLHTTP.GetResponse.ProcessGunzipDownload - gzreadCallBack");
      bool handled = false;
      if (OnData) OnData(this, reinterpret_cast<const uint8_t*>(block), n, handled);
      if (!handled) bytes.append(block, size_t(n));
    }
  } catch (...) {
    // Frees the stream when a read, a cancel or a handler throws. The close result is ignored here
    // so that the first failure is the one reported.
    gzCloseCallBack(&io, GzipAdapter, stream);
    throw;
  }
  if (gzCloseCallBack(&io, GzipAdapter, stream) < 0)
    throw Exception(u"TXMLHTTP.GetResponse.ProcessGunzipDownload - gzCloseCallBack");
}

void TXMLHTTP::GetResponse(WideString& response) {
  auto work = [&] {
    // A cancel set before this point is forgotten; OnContentLength is the first handler here whose
    // cancel takes effect.
    CancelDownload = false;
    WideString raw = ResponseHeaders->GetText();
    int64_t length = 0;
    // Anything unusable counts as unknown, that is 0. A length of 3000000000 does too, because
    // OnContentLength takes a 32-bit number.
    if (!TryStrToInt64W(TrimW(GetHeaderValue(raw, u"Content-Length:")), length) || length < 0 || length > INT32_MAX)
      length = 0;
    WideString encoding = UpperW(GetHeaderValue(raw, u"Content-Encoding:"));
    if (OnContentLength) OnContentLength(this, int32_t(length));

    std::string bytes;
    if (PosW(u"GZIP", encoding) > 0) {
      ProcessGunzipDownload(bytes);
    } else {
      uint32_t blockSize = BufferSize ? BufferSize : 8192;
      // Reads are capped at blockSize, which never exceeds this buffer: a BufferSize of 100000
      // gets 100000 bytes, one of 8192 gets 16385.
      std::vector<char> block(std::max<uint32_t>(blockSize, 16385));
      for (;;) {
        uint32_t available = 0;
        InternetQueryDataAvailable(RequestHandle, &available, 0, nullptr);
        uint32_t read = 0;
        if (!InternetReadFile(RequestHandle, block.data(), std::min(blockSize, available), &read)) {
          uint32_t code = GetLastError();
          throw Exception(
              Format(u"Error %d (%s) reading URL %s", {int64_t(code), GetWinInetErrorText(), RequestUrl()}));
        }
        CheckCancelDownload();
        if (read == 0) break;
        bool handled = false;
        if (OnData) OnData(this, reinterpret_cast<const uint8_t*>(block.data()), int32_t(read), handled);
        if (!handled) bytes.append(block.data(), read);
        // The total never falls below what is done: 400 bytes of 1000 report 400 and 1000, of an
        // unknown length 400 and 400. Blocks that OnData handled are not counted.
        if (OnProgress) OnProgress(this, int64_t(bytes.size()), std::max<int64_t>(length, int64_t(bytes.size())));
      }
    }
    // The handler runs before response is assigned, so it cannot yet find the text in the caller's
    // variable.
    if (OnComplete) OnComplete(this);
    response = AnsiToWide(bytes);
  };
  AddFailureContext(work, [&] { LogError(CurrentExceptionMessage()); });
}

// ---- one-shot operations ------------------------------------------------------------------

void HttpAction(const WideString& verb, const WideString& url, const WideString& userName, const WideString& password,
                const WideString& formFields, const WideString& requestHeaders, WideString& response) {
  auto work = [&] {
    TXMLHTTP http;
    http.RequestHeaders->SetText(requestHeaders);
    http.FormFields->SetText(formFields);
    http.UserName = userName;
    http.Password = password;
    // Any case of the verb is accepted here; Get and Post then supply the upper-case form.
    if (SameTextW(verb, u"POST")) http.Post(url, response);
    else if (SameTextW(verb, u"GET")) http.Get(url, response);
  };
  AddFailureContext(work,
                    [&] { RaiseCurrentAs(Format(u"Cannot invoke http action (URL=%s) ", {MaskUrlPassword(url)})); });
}

void HttpGet(const WideString& url, WideString& response) {
  HttpAction(u"GET", url, WideString(), WideString(), WideString(), WideString(), response);
}
