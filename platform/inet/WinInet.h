// A small internet-client layer in the manner of WinInet, over libcurl.
//
// Handles: InternetOpen gives the session (agent, proxy choice, options),
// InternetConnect a server (host, port, credentials), HttpOpenRequest one
// request. HttpSendRequest transfers the request and its whole response;
// the body is then read with InternetQueryDataAvailable and
// InternetReadFile. HttpSendRequestEx / InternetWriteFile / HttpEndRequest
// send a body announced in advance and written in blocks: the transfer
// starts at HttpSendRequestEx and each block goes out as it is written
// (nothing of the body is kept), so a server may answer before the body is
// whole. Since such a body cannot be sent twice, a 401 or 407 that asks for
// credentials is the response, and the next attempt of the request uses the
// strongest method that answer offered.
//
// Transfers use HTTP/1.1 only, the schemes http and https only, and never
// decode a Content-Encoding (callers decode gzip themselves). GET and HEAD
// follow redirects by themselves unless INTERNET_FLAG_NO_AUTO_REDIRECT is
// given; any other verb stops at a redirect with the error
// ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION and leaves its headers to query.
//
// Failures return false (or no handle) and set the thread's last error to a
// WinInet code; InternetErrorText gives its message.
#pragma once

#include <cstdint>
#include <string>

namespace inet {

struct TInternetHandle;
using HINTERNET = TInternetHandle*;

// ---- constants ---------------------------------------------------------------
inline constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr uint32_t INTERNET_OPEN_TYPE_PROXY = 3;
inline constexpr uint32_t INTERNET_SERVICE_HTTP = 3;

inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr uint32_t INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
inline constexpr uint32_t INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;

inline constexpr uint32_t INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr uint32_t INTERNET_OPTION_CONNECT_RETRIES = 3;
inline constexpr uint32_t INTERNET_OPTION_PROXY_USERNAME = 43;
inline constexpr uint32_t INTERNET_OPTION_PROXY_PASSWORD = 44;
inline constexpr uint32_t INTERNET_OPTION_PER_CONNECTION_OPTION = 75;
// This layer's own: the most bytes a request's response body may have (0:
// no limit); a longer one fails with ERROR_INTERNET_RESPONSE_TOO_LARGE.
inline constexpr uint32_t INTERNET_OPTION_MAX_RESPONSE_SIZE = 0x10001;

inline constexpr uint32_t HTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr uint32_t HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr uint32_t HTTP_QUERY_STATUS_CODE = 19;
inline constexpr uint32_t HTTP_QUERY_STATUS_TEXT = 20;
inline constexpr uint32_t HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr uint32_t HTTP_QUERY_LOCATION = 33;

// Error codes (the Win32 ones the layer uses, then WinInet's).
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_CAN_NOT_COMPLETE = 1003;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
inline constexpr uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr uint32_t ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
inline constexpr uint32_t ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION = 12168;
inline constexpr uint32_t ERROR_INTERNET_AUTODETECTION_FAILED = 12180;
inline constexpr uint32_t ERROR_INTERNET_RESPONSE_TOO_LARGE = 12300;  // this layer's own

// The thread's last error.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// The system message of a code (empty for 0), without a trailing line end.
std::string InternetErrorText(uint32_t code);

// ---- URL cracking --------------------------------------------------------------
// Each component is copied into its buffer (when given) with a terminating
// zero; a component that does not fit fails with ERROR_INSUFFICIENT_BUFFER.
// On return each length holds the component's length.
struct URL_COMPONENTS {
  uint32_t dwStructSize = sizeof(URL_COMPONENTS);
  char* lpszScheme = nullptr;
  uint32_t dwSchemeLength = 0;
  uint16_t nPort = 0;
  char* lpszHostName = nullptr;
  uint32_t dwHostNameLength = 0;
  char* lpszUserName = nullptr;
  uint32_t dwUserNameLength = 0;
  char* lpszPassword = nullptr;
  uint32_t dwPasswordLength = 0;
  char* lpszUrlPath = nullptr;
  uint32_t dwUrlPathLength = 0;
  char* lpszExtraInfo = nullptr;  // "?query" and "#fragment"
  uint32_t dwExtraInfoLength = 0;
};
// length 0: url is zero-terminated.
bool InternetCrackUrl(const char* url, uint32_t length, uint32_t flags, URL_COMPONENTS* components);

// ---- handles -------------------------------------------------------------------
// proxy: "host:port" or a list of entries separated by blanks or ";", each
// "server" or "scheme=server"; "DIRECT" entries and an empty list mean no
// proxy. bypass: entries separated by blanks, ";", "," or line ends, with
// "*" wildcards; "<local>" stands for host names without a dot.
HINTERNET InternetOpen(const std::string& agent, uint32_t accessType, const std::string& proxy,
                       const std::string& bypass, uint32_t flags);
HINTERNET InternetConnect(HINTERNET internet, const std::string& host, uint16_t port, const std::string& userName,
                          const std::string& password, uint32_t service, uint32_t flags, void* context);
// version empty: HTTP/1.1.
HINTERNET HttpOpenRequest(HINTERNET connection, const std::string& verb, const std::string& path,
                          const std::string& version, const std::string& referrer, uint32_t flags, void* context);
bool InternetCloseHandle(HINTERNET handle);

// Numeric options: connect retries and time-out on a session; the response
// size limit on a request.
bool InternetSetOption(HINTERNET handle, uint32_t option, uint32_t value);
// Text options (proxy user name and password) on a request. Credentials the
// proxy accepts are kept by the session and sent with its later requests.
bool InternetSetOption(HINTERNET handle, uint32_t option, const char* value, uint32_t length);

// headers: lines ended by CR LF; length -1: the whole text.
bool HttpAddRequestHeaders(HINTERNET request, const char* headers, int32_t length, uint32_t modifiers);
bool HttpSendRequest(HINTERNET request, const char* headers, int32_t headersLength, const void* body,
                     uint32_t bodyLength);

struct INTERNET_BUFFERS {
  uint32_t dwStructSize = 40;
  uint32_t dwBufferTotal = 0;
};
bool HttpSendRequestEx(HINTERNET request, const INTERNET_BUFFERS* buffers, uint32_t flags, void* context);
// Returns once the transfer has sent the block. Writing beyond the announced
// total fails with ERROR_INVALID_PARAMETER; a transfer that ended first (the
// server answered, or the connection failed) with
// ERROR_INTERNET_CONNECTION_ABORTED, written telling how much it took.
bool InternetWriteFile(HINTERNET request, const void* buffer, uint32_t count, uint32_t* written);
// Waits for the response. Fewer bytes written than announced fail with
// ERROR_INTERNET_CONNECTION_ABORTED, unless the server answered before.
// Until then the request's response cannot be queried or read.
bool HttpEndRequest(HINTERNET request);

bool InternetQueryDataAvailable(HINTERNET request, uint32_t* available, uint32_t flags, void* context);
bool InternetReadFile(HINTERNET request, void* buffer, uint32_t count, uint32_t* read);

// The text of an info level with a terminating zero; length: the buffer's
// size in, the text's length out (or the size needed, with
// ERROR_INSUFFICIENT_BUFFER). Before a response: ERROR_INTERNET_INCORRECT_HANDLE_STATE.
bool HttpQueryInfo(HINTERNET request, uint32_t infoLevel, char* buffer, uint32_t* length, uint32_t* index);

// Extended response text of the last failure; none for HTTP, so it answers
// with an empty text.
bool InternetGetLastResponseInfo(uint32_t* error, char* buffer, uint32_t* length);

}  // namespace inet
