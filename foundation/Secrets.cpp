#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"

#include <algorithm>
#include <cstdint>

namespace {

bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' ||
         c == u'-';
}

bool EndsUnquoted(char16_t c) {
  return c <= u' ' || c == u'&' || c == u';' || c == u',' || c == u'"' || c == u'\'' || c == u'<' || c == u'>' ||
         c == u']' || c == u')';
}

size_t SkipBlanks(std::u16string_view text, size_t i) {
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  return i;
}

// At i, blanks and the attribute "value" up to its "=": the position of the
// "=", else npos. So the value of <param name="Password" value="x"/> is found.
size_t AfterValueAttribute(std::u16string_view text, size_t i) {
  static constexpr std::u16string_view kValue = u"value";
  size_t k = SkipBlanks(text, i);
  if (k == i || k >= text.size() || !SameTextW(text.substr(k, kValue.size()), kValue)) return std::u16string_view::npos;
  k = SkipBlanks(text, k + kValue.size());
  return k < text.size() && text[k] == u'=' ? k : std::u16string_view::npos;
}

// The parts of a name that make it secret wherever they stand in it, in
// capitals.
constexpr std::u16string_view kSecretNameParts[] = {
    u"PASSWORD", u"PASSWD",  u"PWD",        u"SECRET",    u"TOKEN",       u"APIKEY",
    u"API_KEY",  u"API-KEY", u"ACCESS_KEY", u"ACCESSKEY", u"PRIVATE_KEY", u"PRIVATEKEY",
    u"AUTH_KEY", u"AUTHKEY", u"CREDENTIAL", u"SESSION",   u"SESSID"};

}  // namespace

const std::vector<WideString>& DefaultHiddenNames() {
  static const std::vector<WideString> names = {names::kPassword,
                                                names::kSession,
                                                names::kSupervisorEmail,
                                                names::kSupervisorPassword,
                                                u"Password",
                                                u"CurrentPassword",
                                                u"Confirm",
                                                u"Authorization",
                                                u"Cookie"};
  return names;
}

bool IsSecretName(std::u16string_view name, const std::vector<WideString>& hidden) {
  if (name.empty()) return false;
  std::u16string_view last = name;
  if (size_t dot = name.rfind(u'.'); dot != std::u16string_view::npos) last = name.substr(dot + 1);
  for (const auto& h : hidden)
    if (!h.empty() && (SameTextW(name, h) || SameTextW(last, h))) return true;
  // The request headers that carry credentials and sessions, whatever the
  // list given.
  for (std::u16string_view h : {u"Authorization", u"Proxy-Authorization", u"Cookie", u"Set-Cookie"})
    if (SameTextW(name, h) || SameTextW(last, h)) return true;
  // Names that say what they hold: passwords, keys, tokens, sessions and
  // credentials of every kind ("access_token", "X-Api-Key", "PHPSESSID").
  const WideString upper = UpperW(name);
  for (std::u16string_view part : kSecretNameParts)
    if (upper.find(part) != WideString::npos) return true;
  // "auth" alone, or as a word of the name ("X-Auth", "basic_auth"), not
  // inside another word ("Tavrik_Authenticated", "Author").
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find_first_of(u"_-.", start);
    if (end == std::u16string_view::npos) end = name.size();
    if (SameTextW(name.substr(start, end - start), u"auth")) return true;
    start = end + 1;
  }
  return false;
}

namespace {

// The text of an element's markup, raw ("<", ">") or escaped as element
// text inside another document ("&lt;", "&gt;").
struct TMarkup {
  std::u16string_view open, close;
  bool raw;
};
constexpr TMarkup kRawMarkup{u"<", u">", true}, kEscapedMarkup{u"&lt;", u"&gt;", false};

bool StartsWith(std::u16string_view text, size_t i, std::u16string_view with) {
  return text.size() - std::min(i, text.size()) >= with.size() && text.substr(i, with.size()) == with;
}

bool IsQNameChar(char16_t c) { return IsNameChar(c) || c == u':'; }

// The end of the start or end tag whose name ends at i: the position after
// its closing markup, npos when the text ends first. Quoted attribute values
// are skipped in raw markup. selfClosing tells "/>".
size_t TagEnd(std::u16string_view text, size_t i, const TMarkup& m, bool& selfClosing) {
  char16_t quote = 0;
  for (size_t n = text.size(); i < n; ++i) {
    char16_t c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (m.raw && (c == u'"' || c == u'\'')) {
      quote = c;
    } else if (StartsWith(text, i, m.close)) {
      selfClosing = i > 0 && text[i - 1] == u'/';
      return i + m.close.size();
    }
  }
  return std::u16string_view::npos;
}

// A tag of the element named qname at i ("<qname" followed by a blank, "/"
// or the closing markup); closing tells "</qname".
bool IsTagOf(std::u16string_view text, size_t i, const TMarkup& m, std::u16string_view qname, bool closing) {
  size_t p = i + m.open.size();
  if (!StartsWith(text, i, m.open)) return false;
  if (closing) {
    if (p >= text.size() || text[p] != u'/') return false;
    ++p;
  }
  if (!StartsWith(text, p, qname)) return false;
  p += qname.size();
  if (p >= text.size()) return false;
  char16_t c = text[p];
  return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || (!closing && c == u'/') || StartsWith(text, p, m.close);
}

// The element whose start tag opens at i, when its name (without prefix) is
// secret and it is not empty: true, with contentFrom the position after the
// start tag and contentTo that of the matching end tag (the end of the text
// when there is none). Nested elements of the same name are counted, and
// CDATA sections and comments are skipped, so everything the element holds
// is found, children and all.
bool SecretElementAt(std::u16string_view text, size_t i, const TMarkup& m, const std::vector<WideString>& hidden,
                     size_t& contentFrom, size_t& contentTo) {
  const size_t n = text.size();
  size_t p = i + m.open.size();
  size_t nameStart = p;
  while (p < n && IsQNameChar(text[p])) ++p;
  if (p == nameStart) return false;
  std::u16string_view qname = text.substr(nameStart, p - nameStart);
  std::u16string_view local = qname.substr(qname.rfind(u':') == std::u16string_view::npos ? 0 : qname.rfind(u':') + 1);
  if (local.empty() || !IsSecretName(local, hidden) || !IsTagOf(text, i, m, qname, false)) return false;
  bool selfClosing = false;
  size_t from = TagEnd(text, p, m, selfClosing);
  if (from == std::u16string_view::npos || selfClosing) return false;
  int depth = 1;
  for (size_t q = from; q < n;) {
    if (m.raw && StartsWith(text, q, u"<![CDATA[")) {
      size_t e = text.find(u"]]>", q);
      q = e == std::u16string_view::npos ? n : e + 3;
    } else if (m.raw && StartsWith(text, q, u"<!--")) {
      size_t e = text.find(u"-->", q);
      q = e == std::u16string_view::npos ? n : e + 3;
    } else if (IsTagOf(text, q, m, qname, true)) {
      if (--depth == 0) {
        contentFrom = from;
        contentTo = q;
        return true;
      }
      q += m.open.size() + 1 + qname.size();
    } else if (IsTagOf(text, q, m, qname, false)) {
      bool empty = false;
      size_t e = TagEnd(text, q + m.open.size() + qname.size(), m, empty);
      if (e == std::u16string_view::npos) break;
      if (!empty) ++depth;
      q = e;
    } else {
      ++q;
    }
  }
  contentFrom = from;
  contentTo = n;  // no end tag: everything after the start tag is the value
  return true;
}

// An HTTP authentication scheme, which the credentials follow after a blank.
bool IsAuthScheme(std::u16string_view word) {
  for (std::u16string_view s : {u"Basic", u"Bearer", u"Digest", u"NTLM", u"Negotiate"})
    if (SameTextW(word, s)) return true;
  return false;
}

}  // namespace

WideString MaskSecrets(std::u16string_view text, const std::vector<WideString>& hidden) {
  WideString out;
  out.reserve(text.size());
  size_t i = 0, n = text.size();
  while (i < n) {
    // A secret element, raw or escaped: its whole content goes, so the
    // masked text stays well-formed whatever the element held.
    if (text[i] == u'<' || text[i] == u'&') {
      const TMarkup& m = text[i] == u'<' ? kRawMarkup : kEscapedMarkup;
      size_t from = 0, to = 0;
      if (StartsWith(text, i, m.open) && SecretElementAt(text, i, m, hidden, from, to)) {
        out.append(text.substr(i, from - i));
        if (to > from) out += kSecretMask;
        i = to;
        continue;
      }
    }
    if (!IsNameChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < n && IsNameChar(text[i])) ++i;
    std::u16string_view name = text.substr(start, i - start);
    out += name;
    // An address with user information, scheme://user:password@host: the
    // password goes, the user and the rest stay.
    if (StartsWith(text, i, u"://")) {
      out += u"://";
      i += 3;
      size_t end = i;
      while (end < n && !EndsUnquoted(text[end]) && text[end] != u'/' && text[end] != u'?' && text[end] != u'#') ++end;
      size_t at = text.substr(i, end - i).rfind(u'@');
      size_t colon = at == std::u16string_view::npos ? at : text.substr(i, at).find(u':');
      if (colon != std::u16string_view::npos) {
        out.append(text.substr(i, colon + 1));
        if (at > colon + 1) out += kSecretMask;
        i += at;
      }
      continue;
    }
    if (i >= n || !IsSecretName(name, hidden)) continue;
    // The separator that introduces the value: right after the name, after
    // blanks ("Password = x"), or after the closing quote of a quoted name
    // ("password": "x", name="Password" value="x").
    size_t sep = i;
    const char16_t quote = start > 0 ? text[start - 1] : u'\0';
    if ((quote == u'"' || quote == u'\'') && text[i] == quote) {
      size_t k = SkipBlanks(text, i + 1);
      if (k < n && (text[k] == u'=' || text[k] == u':')) {
        sep = k;
      } else if (k < n && text[k] == u',' && SkipBlanks(text, k + 1) < n &&
                 (text[SkipBlanks(text, k + 1)] == u'"' || text[SkipBlanks(text, k + 1)] == u'\'')) {
        // A quoted pair, "Password","value", as argument lists are written.
        sep = k;
      } else if (size_t v = AfterValueAttribute(text, i + 1); v != std::u16string_view::npos) {
        sep = v;
      } else {
        continue;
      }
    } else if (size_t k = SkipBlanks(text, i); k > i && k < n && (text[k] == u'=' || text[k] == u':')) {
      sep = k;
    }
    out.append(text.substr(i, sep - i));
    i = sep;
    // The value that follows the name, as [from, to) of text.
    size_t from = i, to = i;
    char16_t c = text[i];
    if (c == u'=' || c == u':' || c == u'[' || (c == u',' && sep > start + name.size())) {
      out += c;
      from = to = i + 1;
      if (c == u'[') {
        while (to < n && text[to] != u']') ++to;
      } else {
        while (from < n && text[from] == u' ') out += text[from++];
        to = from;
        if (to < n && (text[to] == u'"' || text[to] == u'\'')) {
          char16_t q = text[to];
          out += q;
          from = ++to;
          while (to < n && text[to] != q) ++to;
        } else if (c == u':' && from > i + 1 && quote != u'"' && quote != u'\'') {
          // "Name: value", as header lines are written: the rest of the line.
          while (to < n && text[to] != u'\r' && text[to] != u'\n') ++to;
        } else if (c == u':') {
          while (to < n && text[to] > u' ') ++to;
        } else {
          while (to < n && !EndsUnquoted(text[to])) ++to;
          // "Authorization=Basic xyz": the credentials after the scheme too.
          if (to < n && text[to] == u' ' && IsAuthScheme(text.substr(from, to - from))) {
            ++to;
            while (to < n && !EndsUnquoted(text[to])) ++to;
          }
        }
      }
      if (to > from) out += kSecretMask;
      i = to;
    }
  }
  return out;
}

bool ConstantTimeEquals(std::u16string_view a, std::u16string_view b) {
  size_t n = std::max(a.size(), b.size());
  uint32_t diff = uint32_t(a.size() ^ b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = i < a.size() ? a[i] : 0;
    char16_t y = i < b.size() ? b[i] : 0;
    diff |= uint32_t(x ^ y);
  }
  return diff == 0;
}
