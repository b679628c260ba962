#include "foundation/Secrets.h"

namespace {

bool IsNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'.' || c == u'-';
}

bool ContainsText(std::u16string_view s, std::u16string_view sub) {
  return PosW(UpperW(sub), UpperW(s)) > 0;
}

bool EndsUnquoted(char16_t c) {
  return c <= u' ' || c == u'&' || c == u';' || c == u',' || c == u'"' || c == u'\'' ||
         c == u'<' || c == u'>' || c == u']' || c == u')';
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

}  // namespace

const std::vector<WideString>& DefaultHiddenNames() {
  static const std::vector<WideString> names = {
      u"Tavrik_Password",           u"Tavrik_Session",  u"Tavrik_SupervisorEmail",
      u"Tavrik_SupervisorPassword", u"Password",        u"CurrentPassword",
      u"Confirm"};
  return names;
}

bool IsSecretName(std::u16string_view name, const std::vector<WideString>& hidden) {
  if (name.empty()) return false;
  std::u16string_view last = name;
  if (size_t dot = name.rfind(u'.'); dot != std::u16string_view::npos) last = name.substr(dot + 1);
  for (const auto& h : hidden)
    if (!h.empty() && (SameTextW(name, h) || SameTextW(last, h))) return true;
  return ContainsText(name, u"password") || ContainsText(name, u"passwd") ||
         ContainsText(name, u"pwd");
}

WideString MaskSecrets(std::u16string_view text, const std::vector<WideString>& hidden) {
  WideString out;
  out.reserve(text.size());
  size_t i = 0, n = text.size();
  while (i < n) {
    if (!IsNameChar(text[i])) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < n && IsNameChar(text[i])) ++i;
    std::u16string_view name = text.substr(start, i - start);
    out += name;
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
    bool element = start > 0 && text[start - 1] == u'<' && c == u'>';
    if (c == u'=' || c == u':' || c == u'[' || element) {
      out += c;
      from = to = i + 1;
      if (c == u'[') {
        while (to < n && text[to] != u']') ++to;
      } else if (element) {
        size_t close = text.find(u"</", from);
        to = close == std::u16string_view::npos ? n : close;
      } else {
        while (from < n && text[from] == u' ') out += text[from++];
        to = from;
        if (to < n && (text[to] == u'"' || text[to] == u'\'')) {
          char16_t q = text[to];
          out += q;
          from = ++to;
          while (to < n && text[to] != q) ++to;
        } else if (c == u':') {
          while (to < n && text[to] > u' ') ++to;
        } else {
          while (to < n && !EndsUnquoted(text[to])) ++to;
        }
      }
      if (to > from) out += kSecretMask;
      i = to;
    }
  }
  return out;
}
