#include "foundation/OwnOrigin.h"

#include <algorithm>

namespace {

bool IsAlpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool IsSlash(char16_t c) { return c == u'/' || c == u'\\'; }

WideString LowerAscii(WideString text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  return text;
}

// The scheme before the first ":" (letters, then letters, digits, "+",
// "-" or "."), lower-cased; empty when the text starts with none.
WideString SchemeOf(const WideString& text) {
  if (text.empty() || !IsAlpha(text[0])) return WideString();
  size_t i = 1;
  while (i < text.size() && (IsAlpha(text[i]) || (text[i] >= u'0' && text[i] <= u'9') || text[i] == u'+' ||
                             text[i] == u'-' || text[i] == u'.'))
    ++i;
  return i < text.size() && text[i] == u':' ? LowerAscii(text.substr(0, i)) : WideString();
}

// "host[:port]" with the port as a number (none for the scheme's default
// port); empty for user info, escapes, a blank host or a port that is no
// number up to 65535.
WideString NormalAuthority(const WideString& authority, const WideString& scheme) {
  if (authority.find_first_of(u"@%") != WideString::npos) return WideString();
  const size_t colon = authority.rfind(u':');
  const bool hasPort = colon != WideString::npos && authority.find(u']', colon) == WideString::npos;
  WideString host = hasPort ? authority.substr(0, colon) : authority;
  if (host.empty() || (host[0] != u'[' && host.find(u':') != WideString::npos)) return WideString();
  if (!hasPort || colon + 1 == authority.size()) return host;
  long port = 0;
  for (size_t i = colon + 1; i < authority.size(); ++i) {
    if (authority[i] < u'0' || authority[i] > u'9') return WideString();
    port = port * 10 + (authority[i] - u'0');
    if (port > 65535) return WideString();
  }
  if (port == (scheme == u"https" ? 443 : 80)) return host;
  return host + u":" + IntToStrW(int32_t(port));
}

// What the browser's parser makes of the text before it reads it: C0
// controls and blanks at either end dropped, tabs and line breaks dropped
// anywhere.
WideString ParserInput(const WideString& text) {
  size_t start = 0, end = text.size();
  while (start < end && text[start] <= 0x20) ++start;
  while (end > start && text[end - 1] <= 0x20) --end;
  WideString out;
  for (size_t i = start; i < end; ++i)
    if (text[i] != u'\t' && text[i] != u'\n' && text[i] != u'\r') out += text[i];
  return out;
}

// An http(s) address's origin, where Text starts with its scheme and ":".
// Like the browser, any run of "/" and "\" may stand before the host.
WideString AbsoluteOrigin(const WideString& text, const WideString& scheme) {
  size_t start = scheme.size() + 1;
  while (start < text.size() && IsSlash(text[start])) ++start;
  size_t stop = start;
  while (stop < text.size() && !IsSlash(text[stop]) && text[stop] != u'?' && text[stop] != u'#') ++stop;
  const WideString authority = NormalAuthority(LowerAscii(text.substr(start, stop - start)), scheme);
  return authority.empty() ? WideString() : scheme + u"://" + authority;
}

}  // namespace

WideString OriginOf(const WideString& Address) {
  const WideString text = ParserInput(Address);
  const WideString scheme = SchemeOf(text);
  if (scheme != u"http" && scheme != u"https") return WideString();
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return WideString();
  return AbsoluteOrigin(text, scheme);
}

WideString RequestOrigin(const WideString& Host, bool HTTPS) {
  const WideString host = TrimW(Host);
  if (host.empty()) return WideString();
  return OriginOf((HTTPS ? u"https://" : u"http://") + host + u"/");
}

std::optional<WideString> OwnOriginTarget(const WideString& Target, const std::vector<WideString>& Origins) {
  WideString text = ParserInput(Target);
  if (text.empty()) return std::nullopt;
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  const WideString scheme = SchemeOf(text);
  if (!scheme.empty()) {
    if (scheme != u"http" && scheme != u"https") return std::nullopt;
    const WideString origin = AbsoluteOrigin(text, scheme);
    if (origin.empty() || std::find(Origins.begin(), Origins.end(), origin) == Origins.end()) return std::nullopt;
  } else if (text.size() >= 2 && IsSlash(text[0]) && IsSlash(text[1])) {
    return std::nullopt;  // another host, on the page's scheme
  }
  // Before the query, "\" is "/" to the browser: it is written so.
  const size_t query = text.find_first_of(u"?#");
  std::replace(text.begin(), query == WideString::npos ? text.end() : text.begin() + ptrdiff_t(query), u'\\', u'/');
  return text;
}
