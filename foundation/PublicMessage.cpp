#include "foundation/PublicMessage.h"

#include <algorithm>

namespace {

bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' ||
         c == u'-' || c >= 0x80;
}

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Where a path that starts at i ends: at a blank, a quote, a bracket, a
// list separator or a colon (the one of a drive, at skip, excepted).
size_t PathEnd(std::u16string_view text, size_t i) {
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c <= u' ' || std::u16string_view(u"\"'`<>|[](){},;*?:").find(c) != std::u16string_view::npos) break;
  }
  // A full stop after the path ends the sentence.
  while (i > 0 && text[i - 1] == u'.') --i;
  return i;
}

// The length of the path's beginning (drive, "\\", "file:", "/") when an
// absolute path starts at i, else 0.
size_t PathStart(std::u16string_view text, size_t i) {
  const size_t n = text.size();
  if (i > 0 && IsWordChar(text[i - 1])) return 0;
  if (i + 2 < n && IsLetter(text[i]) && text[i + 1] == u':' && IsSeparator(text[i + 2])) return 3;
  if (i + 2 < n && text[i] == u'\\' && text[i + 1] == u'\\' && IsWordChar(text[i + 2])) return 2;
  if (i + 6 < n && SameTextW(text.substr(i, 6), u"file:/")) return 5;
  // POSIX: not the "//" of an address, and two parts at least ("/List" is
  // an action's address, not a file).
  if (text[i] != u'/' || (i > 0 && (text[i - 1] == u'/' || text[i - 1] == u'\\'))) return 0;
  if (i + 1 >= n || !IsWordChar(text[i + 1])) return 0;
  const size_t end = PathEnd(text, i + 1);
  const std::u16string_view rest = text.substr(i + 1, end > i + 1 ? end - i - 1 : 0);
  const size_t slash = rest.find(u'/');
  return slash != std::u16string_view::npos && slash + 1 < rest.size() ? 1 : 0;
}

// The last part of a path: its file's (or folder's) name.
std::u16string_view BaseName(std::u16string_view path) {
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  const size_t at = path.find_last_of(u"\\/");
  return at == std::u16string_view::npos ? path : path.substr(at + 1);
}

// A line a database adds to quote the statement or the data ("LINE 1:
// SELECT ...", the caret under it, "DETAIL:", "QUERY:", "CONTEXT:",
// "STATEMENT:").
bool IsStatementLine(std::u16string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  line.remove_prefix(i);
  if (line.empty()) return false;
  if (line.find_first_not_of(u" \t^") == std::u16string_view::npos) return true;
  for (std::u16string_view head : {u"DETAIL:", u"QUERY:", u"CONTEXT:", u"STATEMENT:"})
    if (line.size() >= head.size() && SameTextW(line.substr(0, head.size()), head)) return true;
  if (line.size() > 5 && SameTextW(line.substr(0, 5), u"LINE ")) {
    size_t k = 5;
    while (k < line.size() && line[k] >= u'0' && line[k] <= u'9') ++k;
    return k > 5 && k < line.size() && line[k] == u':';
  }
  return false;
}

// The statement text a database quotes after "near", as "...": near
// "FROM", near 'SELECT x' at line 1 (the quote itself may hold quotes;
// MySQL ends it with "' at line").
WideString WithoutQuotedStatements(std::u16string_view text) {
  static constexpr std::u16string_view kNear = u"near ";
  WideString out;
  size_t i = 0;
  for (;;) {
    size_t at = i;
    while (at + kNear.size() < text.size() && !SameTextW(text.substr(at, kNear.size()), kNear)) ++at;
    if (at + kNear.size() >= text.size()) break;
    const size_t open = at + kNear.size();
    const char16_t quote = text[open];
    if (quote != u'"' && quote != u'\'') {
      out.append(text.substr(i, open - i));
      i = open;
      continue;
    }
    size_t close = quote == u'\'' ? text.find(u"' at line", open + 1) : std::u16string_view::npos;
    if (close == std::u16string_view::npos) close = text.find(quote, open + 1);
    if (close == std::u16string_view::npos) close = text.size();
    out.append(text.substr(i, open + 1 - i));
    out += u"...";
    i = close;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

WideString WithoutServerPaths(std::u16string_view text) {
  WideString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t head = PathStart(text, i);
    if (head == 0) {
      out += text[i++];
      continue;
    }
    const size_t end = std::max(PathEnd(text, i + head), i + head);
    const std::u16string_view base = BaseName(text.substr(i + head, end - i - head));
    out += base.empty() ? std::u16string_view(u"...") : base;
    i = end;
  }
  return out;
}

WideString PublicErrorMessage(std::u16string_view message, const std::vector<WideString>& hidden) {
  WideString kept;
  for (size_t i = 0; i <= message.size();) {
    size_t end = message.find_first_of(u"\r\n", i);
    if (end == std::u16string_view::npos) end = message.size();
    size_t next = end;
    if (next < message.size() && message[next] == u'\r') ++next;
    if (next < message.size() && message[next] == u'\n') ++next;
    if (!IsStatementLine(message.substr(i, end - i))) kept.append(message.substr(i, next - i));
    if (next == end) break;
    i = next;
  }
  while (!kept.empty() && (kept.back() == u'\r' || kept.back() == u'\n')) kept.pop_back();
  return WithoutQuotedStatements(WithoutServerPaths(MaskSecrets(kept, hidden)));
}
