// The web request and web response objects a host hands to the framework.
//
// The host that receives an HTTP request creates one TWebRequest and one
// TWebResponse for it, keeps them alive until the request object that uses
// them is gone, and gives them to that request object. The framework reaches
// the client only through these two classes:
//  - of the request: the method, a raw header field by name and the raw
//    write to the client;
//  - of the response: the text fields, the date fields, the status code, the
//    content text and stream, the cookies, the custom headers, sending,
//    redirecting and the sent flag.
// Everything handed to them is 8-bit text of the system code page. The
// response's fields are plain state here; a host implements the sending
// side (SendResponse, SendRedirect, Sent, WriteClient) and turns the state
// into header text its own way.
//
// Objects of a host are used by the thread that runs the request only.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/DateTime.h"
#include "platform/win/Streams.h"
#include "platform/win/Text.h"

class TWebRequest {
 public:
  virtual ~TWebRequest() = default;
  // "GET", "POST", "HEAD", ... as the client sent it.
  virtual AnsiString GetMethod() const = 0;
  // The raw header field of that name (compared without regard to case);
  // empty when the client sent none.
  virtual AnsiString GetFieldByName(const AnsiString& name) const = 0;
  // Writes the bytes straight to the client, ahead of and apart from the
  // response. Answers the number of bytes written.
  virtual int32_t WriteClient(const AnsiString& bytes) = 0;
};

// A cookie to send. Expires 0 means a session cookie (no expiry sent).
struct TWebCookie {
  AnsiString Name;
  AnsiString Value;
  AnsiString Domain;
  AnsiString Path;
  TDateTime Expires = 0;
  bool Secure = false;
  // Kept from scripts in the browser.
  bool HttpOnly = false;
  // "Lax", "Strict" or "None"; empty: not sent.
  AnsiString SameSite;
  // Seconds the cookie lives (0: remove it now); below 0: not sent.
  int32_t MaxAge = -1;
};

class TWebResponse {
 public:
  explicit TWebResponse(TWebRequest* httpRequest) : FHttpRequest(httpRequest) {}
  virtual ~TWebResponse() = default;
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;

  // The web request this response answers (never owned).
  TWebRequest* HTTPRequest() const { return FHttpRequest; }

  // ---- text fields ----
  AnsiString ReasonString;
  AnsiString ContentEncoding;
  AnsiString ContentType;
  // ---- date fields (0: not sent) ----
  TDateTime Date = 0;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  int32_t StatusCode = 200;
  // The body as text; a content stream, when set, is sent instead.
  AnsiString Content;

  // Takes the stream over (none releases the current one).
  void SetContentStream(std::unique_ptr<TStream> stream) { FContentStream = std::move(stream); }
  TStream* ContentStream() const { return FContentStream.get(); }
  // Hands the stream over (a host that sends it after the response is gone).
  std::unique_ptr<TStream> TakeContentStream() { return std::move(FContentStream); }

  std::vector<TWebCookie> Cookies;

  // Custom headers, in the order first set. Names compare without regard to
  // case; setting an empty value removes the header.
  void SetCustomHeader(const AnsiString& name, const AnsiString& value);
  AnsiString GetCustomHeader(const AnsiString& name) const;
  const std::vector<std::pair<AnsiString, AnsiString>>& CustomHeaders() const { return FHeaders; }

  // ---- the host's side ----
  // Sends status, headers and body to the client.
  virtual void SendResponse() = 0;
  // Sends a redirect to the URI instead of the response.
  virtual void SendRedirect(const AnsiString& uri) = 0;
  // True once the response (or a redirect) went out.
  virtual bool Sent() const = 0;

 private:
  TWebRequest* FHttpRequest;
  std::unique_ptr<TStream> FContentStream;
  std::vector<std::pair<AnsiString, AnsiString>> FHeaders;
};

// Case-insensitive comparison of two header names (ASCII letters).
bool SameHeaderName(std::string_view a, std::string_view b);

// True when the text is an HTTP token, as header and cookie names must be:
// one or more of the ASCII letters, digits and !#$%&'*+-.^_`|~.
inline bool IsHttpToken(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          kSymbols.find(c) != std::string_view::npos))
      return false;
  return true;
}

inline void TWebResponse::SetCustomHeader(const AnsiString& name, const AnsiString& value) {
  for (auto it = FHeaders.begin(); it != FHeaders.end(); ++it) {
    if (!SameHeaderName(it->first, name)) continue;
    if (value.empty()) FHeaders.erase(it);
    else it->second = value;
    return;
  }
  if (!value.empty()) FHeaders.emplace_back(name, value);
}

inline AnsiString TWebResponse::GetCustomHeader(const AnsiString& name) const {
  for (const auto& [n, v] : FHeaders)
    if (SameHeaderName(n, name)) return v;
  return {};
}

inline bool SameHeaderName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}
