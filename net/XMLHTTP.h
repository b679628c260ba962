// TXMLHTTP: the framework's HTTP and HTTPS client, on the internet layer of
// platform/inet.
//
// One object serves one caller at a time. The internet handle is opened by
// the first request and kept (so the proxy choice is made once per object);
// the connection is reopened by every request; the request handle lives
// until the next request or the object's end. Host, Port, Scheme, UserName
// and Password keep the values of the last absolute URL, which a later
// relative URL (without "://") uses; but a user name and password that a
// URL gave are dropped as soon as a URL without them (a later request or a
// redirection) names another scheme, host or port. Only the schemes http and
// https are accepted.
//
// The headers the object adds itself (Content-Type, Accept-Encoding,
// Content-Encoding) replace a line of the same name in RequestHeaders, so a
// request, redirected or repeated, carries each once.
//
// Every failure raises Exception with the framework's texts; DoRequest,
// GetResponse and ResolvePACFile report it to OnLogError first. Diagnostic
// texts never carry passwords or cookie values in the clear.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/inet/WinInet.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

class TXMLHTTP;
class TStream;

// The I/O record the gzip stream layer hands to InternetCallBack.
struct TInternetIO {
  int32_t BlockSize = 0;
  void* Context = nullptr;
  uint32_t Flags = 0;
  inet::HINTERNET Request = nullptr;
  std::string Buffer;  // Buffer.size() is the capacity
  int32_t Used = 0;
  bool Direct = false;  // written bytes go straight to the request
  WideString Url;       // for the read error text
};

// Mode 0 reads from the request, 1 writes (to the request or the buffer);
// returns a byte count. Raises "Error %d (%s) reading URL %s" and
// "InternetCallBack - Invalid CallbackMode".
int32_t InternetCallBack(int32_t mode, TInternetIO* io, void* buffer, int32_t count);

class TXMLHTTP : public TObject {
 public:
  using TSenderEvent = std::function<void(TXMLHTTP* sender)>;
  using TContentLengthEvent = std::function<void(TXMLHTTP* sender, int32_t length)>;
  // Handled = true keeps the block out of the response.
  using TDataEvent = std::function<void(TXMLHTTP* sender, const uint8_t* buffer, int32_t count, bool& handled)>;
  using TProgressEvent = std::function<void(TXMLHTTP* sender, int64_t done, int64_t total)>;
  using TProxyAuthEvent = std::function<void(WideString& userName, WideString& password)>;
  using TLogEvent = std::function<void(TXMLHTTP* sender, const WideString& text)>;

  TXMLHTTP();
  ~TXMLHTTP() override;
  TXMLHTTP(const TXMLHTTP&) = delete;
  TXMLHTTP& operator=(const TXMLHTTP&) = delete;

  // ---- fields --------------------------------------------------------------------
  bool UseProxy = false;
  TSenderEvent OnComplete;
  bool FollowRedirects = false;
  bool AutoDetectProxy = false;
  TContentLengthEvent OnContentLength;
  uint32_t BufferSize = 8192;
  WideString ContentType;
  bool CancelDownload = false;
  bool EncodeFormValues = false;
  uint32_t RequestFlags = 0;
  bool AcceptGzip = false;
  bool GzipUpload = false;
  inet::HINTERNET ConnectionHandle = nullptr;
  inet::HINTERNET InternetHandle = nullptr;
  inet::HINTERNET RequestHandle = nullptr;
  std::unique_ptr<TWideStrings> RequestHeaders;
  WideString Host;
  TDataEvent OnData;
  TProgressEvent OnProgress;
  TProxyAuthEvent OnProxyAuth;
  TLogEvent OnLogError;
  TLogEvent OnLogWarning;
  TLogEvent OnLogInfo;
  TLogEvent OnLogDebug;
  TProgressEvent OnUploadProgress;
  WideString Password;
  std::unique_ptr<TWideStrings> ProxyBypass;
  WideString ProxyName;
  WideString ProxyPassword;
  WideString ProxyUserName;
  WideString Referrer;
  int32_t Port = 80;
  std::unique_ptr<TWideStrings> FormFields;
  // Item text: the file name; item object: a TStream (a class deriving from
  // both TStream and TObject, such as TUploadStream). The caller owns the streams.
  std::unique_ptr<TWideStrings> UploadFiles;
  int32_t RedirectCount = 0;
  int32_t MaxRedirects = 10;
  std::unique_ptr<TWideStrings> ResponseHeaders;
  uint32_t ConnectRetries = 3;
  WideString Scheme;
  bool StreamUpload = false;
  uint32_t ConnectTimeout = 300000;
  bool CancelUpload = false;
  WideString UserName;
  WideString HttpVersion;
  // The most bytes a response body may have; 0: no limit. A longer one
  // fails the request ("The response is larger than the limit set for it").
  uint32_t MaxResponseSize = 0;

  // ---- operations -------------------------------------------------------------------
  void Get(const WideString& url, WideString& response);
  void Post(const WideString& url, WideString& response);
  void DoRequest(const WideString& url, const WideString& verb, WideString& response);
  void Connect(const WideString& url);
  // Splits an absolute URL into the fields and replaces it by its path and
  // query; false (and nothing changed) when it has no "://".
  bool CrackUrl(WideString& url);
  // Replaces the RequestHeaders lines of that name (any case) by "name: value".
  void SetRequestHeader(const WideString& name, const WideString& value);
  // Without a request: clears ResponseHeaders and leaves text unchanged.
  void QueryInfo(uint32_t infoLevel, WideString& text);
  void GetRawHeaders(WideString& text);
  void Redirect(const WideString& verb, WideString& response);
  bool CloseHandles();
  void GetResponse(WideString& response);
  // Nothing when the error text is empty; else logs "context text" and
  // raises "context" CR LF "text".
  void RaiseWinInetError(const WideString& context);
  // Evaluates one proxy script for one URL; the proxy text without its
  // "PROXY " (or "SOCKS ") prefix, upper-cased; empty for other answers.
  AnsiString ResolvePACFile(const WideString& pacUrl, const WideString& url, const WideString& host);

  // The body of a form (8-bit); empty for GET. Adds the Content-Type line.
  AnsiString BuildPostData(const WideString& verb);
  // Answers a 407 status: true to send again.
  bool HandleProxyAuth();
  // The body as one gzip member (level 3).
  std::string ProcessGzipUpload(const std::string& body);

  // The verb of the request in progress.
  const WideString& RequestVerb() const { return FVerb; }

  void LogError(const WideString& text) {
    if (OnLogError) OnLogError(this, text);
  }
  void LogInfo(const WideString& text) {
    if (OnLogInfo) OnLogInfo(this, text);
  }
  void LogDebug(const WideString& text) {
    if (OnLogDebug) OnLogDebug(this, text);
  }

 private:
  friend bool DetectProxy(TXMLHTTP& http, const WideString& path, AnsiString& proxyName, AnsiString& bypass);
  bool SendPlain(const std::string& body);
  void ProcessGunzipDownload(std::string& bytes);
  void CheckCancelDownload() const;
  WideString RequestUrl() const;

  int32_t FProxyRetries = 0;
  WideString FVerb;
  WideString FUrl;
  WideString FCredentialOrigin;  // the server whose URL gave UserName and Password
};

// A stream an upload item can carry.
template <typename Stream>
class TUploadStreamOf : public Stream, public TObject {
 public:
  using Stream::Stream;
};

// ---- unit-level operations -------------------------------------------------------------
// Windows-1252 bytes: letters, digits and ! $ ' ( ) * - . @ _ kept, a space as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
AnsiString URLEncodeFormValue(const AnsiString& value);
// The text after name (case-sensitive) up to the next CR; empty when absent.
WideString GetHeaderValue(const WideString& headers, const WideString& name);
// The message of the thread's last internet error, or the server's response
// text when it gives one.
WideString GetWinInetErrorText();
// The URL with the password of its user information, and any other secret
// it holds, masked (MaskSecrets).
WideString MaskUrlPassword(const WideString& url);

// One request with a new object (verb "POST" or "GET"; others do nothing).
// Raises "Cannot invoke http action (URL=%s) %s".
void HttpAction(const WideString& verb, const WideString& url, const WideString& userName, const WideString& password,
                const WideString& formFields, const WideString& requestHeaders, WideString& response);
void HttpGet(const WideString& url, WideString& response);

// ---- proxy discovery and proxy scripts ----------------------------------------------------
// Runs inside TXMLHTTP::Connect on its object; true when a proxy was found.
bool DetectProxy(TXMLHTTP& http, const WideString& path, AnsiString& proxyName, AnsiString& bypass);
// The most bytes a downloaded proxy script may have (default 1 MiB; 0 sets
// the default); ResolvePACFile fails on a longer one.
void SetPACFileSizeLimit(uint32_t bytes);
uint32_t PACFileSizeLimit();
// The script library: loaded once under the process-wide lock, freed at the end.
void LoadJSPRoxy();
void UnloadJSProxy();
// The module name LoadJSPRoxy loads ("JSProxy.dll").
extern std::string JSProxyModuleName;

bool PacIsResolvable(const char* host);
uint32_t PacGetIPAddress(char* buffer, uint32_t* length);
uint32_t PacResolveHostName(const char* host, char* buffer, uint32_t* length);
bool PacIsInNet(const char* address, const char* net, const char* mask);

// ---- uploads ------------------------------------------------------------------------------
// The first upload item as one raw stream (fields in the "TavrikFields" header).
bool StreamUploadFile(TXMLHTTP& http);
// Every upload item and the form fields as one multipart/form-data body.
bool UploadFiles(TXMLHTTP& http);
// The multipart boundary line: 27 hyphens, two random numbers in upper-case
// hexadecimal, CR LF.
std::string MultipartBoundaryLine();
