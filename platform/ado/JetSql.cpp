/*
 * Translates Jet SQL into text SQLite accepts, and converts dates to and from their stored text
 * form. RewriteJetSql splits a statement into tokens, then walks them once and copies each to the
 * output, changing only star deletes, date literals and GROUP BY items. CountMarkers steps through
 * the same tokenizer, so both agree on what counts as a parameter. The date readers share one
 * convention: each takes the text and an index, moves the index past what it has consumed, and
 * leaves it to the caller to check that nothing is left over.
 */
#include "platform/ado/JetSql.h"

#include <cmath>
#include <cstdio>

namespace ado {

namespace {

enum class Tok { Space, Word, Quoted, Bracketed, Comment, Date, Marker, Other };

struct Token {
  Tok kind;
  size_t begin, end;  // [begin, end) in the statement
};

// Everything from 0x80 up counts as part of a word, so accented letters and both halves of a
// surrogate pair stay inside one token.
bool IsWordChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'$' ||
         c >= 0x80;
}
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f'; }

// The next token at position i. An unterminated literal runs to the end.
Token NextToken(std::u16string_view s, size_t i) {
  const size_t n = s.size();
  const char16_t c = s[i];
  if (IsSpace(c)) {
    size_t j = i;
    while (j < n && IsSpace(s[j])) ++j;
    return {Tok::Space, i, j};
  }
  if (c == u'\'' || c == u'"' || c == u'`') {
    size_t j = i + 1;
    while (j < n) {
      if (s[j] == c) {
        // A doubled quote is an escaped one and does not end the literal. In 'it''s' the pair at 3
        // and 4 is jumped over and the token is [0, 7).
        if (j + 1 < n && s[j + 1] == c) {
          j += 2;
          continue;
        }
        ++j;
        return {Tok::Quoted, i, j};
      }
      ++j;
    }
    return {Tok::Quoted, i, n};
  }
  if (c == u'[') {
    size_t j = s.find(u']', i + 1);
    return {Tok::Bracketed, i, j == std::u16string_view::npos ? n : j + 1};
  }
  // The comment stops before the line break, which becomes a blank token of its own and still
  // separates the words around it.
  if (c == u'-' && i + 1 < n && s[i + 1] == u'-') {
    size_t j = s.find(u'\n', i);
    return {Tok::Comment, i, j == std::u16string_view::npos ? n : j};
  }
  if (c == u'/' && i + 1 < n && s[i + 1] == u'*') {
    size_t j = s.find(u"*/", i + 2);
    return {Tok::Comment, i, j == std::u16string_view::npos ? n : j + 2};
  }
  // Only a pair of # on one line makes a date. A lone # is passed through as a single character,
  // so the rest of the statement is still split normally.
  if (c == u'#') {
    size_t j = s.find(u'#', i + 1);
    if (j != std::u16string_view::npos && s.substr(i + 1, j - i - 1).find(u'\n') == std::u16string_view::npos)
      return {Tok::Date, i, j + 1};
    return {Tok::Other, i, i + 1};
  }
  if (c == u'?') return {Tok::Marker, i, i + 1};
  // Digits are word characters too, so a number such as 2024 is also a Word.
  if (IsWordChar(c)) {
    size_t j = i;
    while (j < n && IsWordChar(s[j])) ++j;
    return {Tok::Word, i, j};
  }
  return {Tok::Other, i, i + 1};
}

std::vector<Token> Tokenize(std::u16string_view s) {
  std::vector<Token> out;
  // Each token is at least one character long, so the loop always moves forward.
  for (size_t i = 0; i < s.size();) {
    Token t = NextToken(s, i);
    out.push_back(t);
    i = t.end;
  }
  return out;
}

std::u16string_view Text(std::u16string_view s, const Token& t) { return s.substr(t.begin, t.end - t.begin); }

// Index of the next token that is neither blank nor a comment, from k.
size_t Significant(const std::vector<Token>& toks, size_t k) {
  while (k < toks.size() && (toks[k].kind == Tok::Space || toks[k].kind == Tok::Comment)) ++k;
  return k;
}

bool IsWord(std::u16string_view s, const std::vector<Token>& toks, size_t k, std::u16string_view w) {
  return k < toks.size() && toks[k].kind == Tok::Word && SameTextW(Text(s, toks[k]), w);
}
bool IsChar(std::u16string_view s, const std::vector<Token>& toks, size_t k, char16_t c) {
  return k < toks.size() && toks[k].kind == Tok::Other && s[toks[k].begin] == c;
}

// After DELETE at index k: the index of FROM when "[name.]*" stands between, else npos.
size_t DeleteStarFrom(std::u16string_view s, const std::vector<Token>& toks, size_t k) {
  size_t j = Significant(toks, k + 1);
  // A name is taken as a qualifier only when a dot follows it. In "DELETE Orders.* FROM" j moves
  // from Orders to the star, while in a plain "DELETE FROM" it stays on FROM and the star test
  // fails.
  if (j < toks.size() && (toks[j].kind == Tok::Word || toks[j].kind == Tok::Bracketed) &&
      IsChar(s, toks, Significant(toks, j + 1), u'.'))
    j = Significant(toks, Significant(toks, j + 1) + 1);
  if (!IsChar(s, toks, j, u'*')) return std::u16string_view::npos;
  size_t from = Significant(toks, j + 1);
  return IsWord(s, toks, from, u"FROM") ? from : std::u16string_view::npos;
}

// Reads digits from s at i; false when there are none.
bool ReadInt(std::u16string_view s, size_t& i, int& out, int maxDigits = 9) {
  size_t start = i;
  out = 0;
  // Stopping at nine digits keeps the value within an int. Digits past the limit are left for the
  // caller to meet.
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9' && i - start < size_t(maxDigits))
    out = out * 10 + (s[i++] - u'0');
  return i > start;
}

// Hours and minutes are required, the rest is optional. On failure the index may already have
// moved, so a caller that wants to try another form has to restore it.
bool ReadTime(std::u16string_view s, size_t& i, TDateTime& time) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (!ReadInt(s, i, h, 2) || i >= s.size() || s[i] != u':') return false;
  ++i;
  if (!ReadInt(s, i, m, 2)) return false;
  if (i < s.size() && s[i] == u':') {
    ++i;
    if (!ReadInt(s, i, sec, 2)) return false;
    if (i < s.size() && s[i] == u'.') {
      ++i;
      size_t start = i;
      int frac = 0;
      if (!ReadInt(s, i, frac, 3)) return false;
      // Scales a short fraction to milliseconds: ".5" reads 5 and becomes 500, ".25" becomes 250.
      // Digits after the third are skipped without rounding.
      for (size_t d = i - start; d < 3; ++d) frac *= 10;
      ms = frac;
      while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') ++i;
    }
  }
  while (i < s.size() && s[i] == u' ') ++i;
  if (i + 1 < s.size() && (s[i] == u'A' || s[i] == u'a' || s[i] == u'P' || s[i] == u'p') &&
      (s[i + 1] == u'M' || s[i + 1] == u'm')) {
    bool pm = s[i] == u'P' || s[i] == u'p';
    if (h < 1 || h > 12) return false;
    // 12 AM becomes hour 0 and 12 PM becomes 0 + 12 = 12, while 1 PM becomes 13.
    if (h == 12) h = 0;
    if (pm) h += 12;
    i += 2;
  }
  return TryEncodeTime(h, m, sec, ms, time);
}

// Date [time]: the date part is read by ReadDate.
template <typename ReadDate>
bool ReadDateTime(std::u16string_view s, ReadDate readDate, bool allowT, TDateTime& out) {
  size_t i = 0;
  TDateTime date;
  if (!readDate(s, i, date)) return false;
  // Stays midnight when the text ends after the date.
  TDateTime time = 0;
  if (i < s.size()) {
    if (s[i] != u' ' && !(allowT && s[i] == u'T')) return false;
    while (i < s.size() && (s[i] == u' ' || s[i] == u'T')) ++i;
    if (i < s.size() && !ReadTime(s, i, time)) return false;
    while (i < s.size() && s[i] == u' ') ++i;
    // Anything left after the time makes the whole text invalid.
    if (i != s.size()) return false;
  }
  out = ComposeDateTime(date, time);
  return true;
}

bool ReadIsoDate(std::u16string_view s, size_t& i, TDateTime& out) {
  int y, m, d;
  if (!ReadInt(s, i, y, 4) || i >= s.size() || s[i] != u'-') return false;
  ++i;
  if (!ReadInt(s, i, m, 2) || i >= s.size() || s[i] != u'-') return false;
  ++i;
  return ReadInt(s, i, d, 2) && TryEncodeDate(y, m, d, out);
}

bool ReadUsDate(std::u16string_view s, size_t& i, TDateTime& out) {
  size_t save = i;
  if (ReadIsoDate(s, i, out)) return true;
  // The ISO attempt may have moved the index. For "12/31/1999" it reads 12, stops at the slash and
  // fails, so the month-first form has to start again from the saved position.
  i = save;
  int m, d, y;
  if (!ReadInt(s, i, m, 2) || i >= s.size() || (s[i] != u'/' && s[i] != u'-')) return false;
  // The second separator must equal the first, so "12/31-1999" is refused.
  const char16_t sep = s[i++];
  if (!ReadInt(s, i, d, 2) || i >= s.size() || s[i] != sep) return false;
  ++i;
  size_t ystart = i;
  if (!ReadInt(s, i, y, 4)) return false;
  // 29 becomes 2029 and 30 becomes 1930. The test is on the number of digits typed, so "0029"
  // stays year 29.
  if (i - ystart <= 2) y += y < 30 ? 2000 : 1900;  // Jet's two-digit year window
  return TryEncodeDate(y, m, d, out);
}

// Words that end a GROUP BY list at its own level.
bool EndsGroupBy(std::u16string_view word) {
  for (std::u16string_view w : {u"HAVING", u"ORDER", u"UNION", u"INTERSECT", u"EXCEPT", u"LIMIT", u"WINDOW", u"WITH"})
    if (SameTextW(word, w)) return true;
  return false;
}

}  // namespace

// "GROUP BY City , Name" comes out as "GROUP BY City COLLATE NOCASE , Name COLLATE NOCASE". The
// end of an item is known only once the token after it is seen, so the collation is inserted back
// at the remembered position.
JetRewrite RewriteJetSql(std::u16string_view sql) {
  JetRewrite r;
  std::vector<Token> toks = Tokenize(sql);
  r.Sql.reserve(sql.size() + 16);
  // Jet groups text without regard to case: each GROUP BY item compares
  // with NOCASE (a number is not affected). groupDepth is the parenthesis
  // depth of the list being read, -1 outside one; itemEnd is where the
  // current item's last significant token ends in the output.
  int depth = 0, groupDepth = -1;
  size_t itemEnd = std::u16string::npos;
  bool itemCollated = false;
  auto endItem = [&] {
    if (itemEnd != std::u16string::npos && !itemCollated) r.Sql.insert(itemEnd, u" COLLATE NOCASE");
    itemEnd = std::u16string::npos;
    itemCollated = false;
  };
  for (size_t k = 0; k < toks.size(); ++k) {
    const Token& t = toks[k];
    std::u16string_view text = Text(sql, t);
    // This runs before the depth changes, so the parenthesis closing a subquery is still seen at
    // the level of its list. In "GROUP BY Left(a, 1)" the comma is one level deeper and does not
    // split the item.
    if (groupDepth == depth) {
      const bool closes = t.kind == Tok::Other && (text == u")" || text == u";");
      if (closes || (t.kind == Tok::Other && text == u",") || (t.kind == Tok::Word && EndsGroupBy(text))) {
        endItem();
        if (!(t.kind == Tok::Other && text == u",")) groupDepth = -1;
      }
    }
    if (t.kind == Tok::Other && text == u"(") ++depth;
    if (t.kind == Tok::Other && text == u")") --depth;
    switch (t.kind) {
      case Tok::Word:
        if (SameTextW(text, u"DELETE")) {
          size_t from = DeleteStarFrom(sql, toks, k);
          if (from != std::u16string_view::npos) {
            r.Sql += text;
            r.Sql += u' ';
            k = from - 1;  // the loop copies FROM next
            continue;
          }
        }
        // An item that names its own collation keeps it.
        if (groupDepth >= 0 && SameTextW(text, u"COLLATE")) itemCollated = true;
        if (SameTextW(text, u"GROUP") && IsWord(sql, toks, Significant(toks, k + 1), u"BY")) {
          const size_t by = Significant(toks, k + 1);
          // Copies everything from GROUP to BY unchanged, including blanks and comments between
          // them, and continues with the first item.
          r.Sql.append(sql.substr(t.begin, toks[by].end - t.begin));
          k = by;
          groupDepth = depth;
          itemEnd = std::u16string::npos;
          itemCollated = false;
          continue;
        }
        r.Sql += text;
        break;
      case Tok::Date: {
        TDateTime dt;
        // The outer # signs are cut off first. #1/2/2024# becomes '2024-01-02 00:00:00'.
        if (TryJetDateToDate(TrimW(text.substr(1, text.size() - 2)), dt)) {
          r.Sql += u'\'';
          r.Sql += DateToIsoText(dt);
          r.Sql += u'\'';
        } else {
          r.Sql += text;  // left for the engine to refuse
        }
        break;
      }
      case Tok::Marker:
        ++r.Markers;
        r.Sql += text;
        break;
      default:
        r.Sql += text;
    }
    // Blanks and comments do not move the mark, so the collation lands right after the item. A
    // comma of the list itself is left out because it belongs to no item.
    if (groupDepth >= 0 && t.kind != Tok::Space && t.kind != Tok::Comment &&
        !(groupDepth == depth && t.kind == Tok::Other && text == u","))
      itemEnd = r.Sql.size();
  }
  // A list that runs to the end of the statement has no closing token, so its last item is
  // finished here.
  if (groupDepth >= 0) endItem();
  return r;
}

int CountMarkers(std::u16string_view sql) {
  int n = 0;
  for (size_t i = 0; i < sql.size();) {
    Token t = NextToken(sql, i);
    if (t.kind == Tok::Marker) ++n;
    i = t.end;
  }
  return n;
}

std::string DateToIsoUtf8(TDateTime dt) {
  int y, m, d, h, n, s, ms;
  // Round to the millisecond first, so 23:59:59.9999 does not print as 24:00.
  double rounded = dt;
  {
    // A TDateTime before day zero has a negative whole part, but its fraction still counts forward
    // from midnight. -1.25 is split into day -1 and 0.25 of a day, then put together again as
    // -1.25.
    double days = std::trunc(dt);
    double frac = std::fabs(dt - days);
    double msecs = std::round(frac * MSecsPerDay);
    // A time that rounds up to a full day carries over: day 10 at 23:59:59.9999 becomes day 11 at
    // midnight.
    if (msecs >= MSecsPerDay) {
      days += dt < 0 ? -1 : 1;
      msecs = 0;
    }
    rounded = dt < 0 ? days - msecs / MSecsPerDay : days + msecs / MSecsPerDay;
  }
  DecodeDate(rounded, y, m, d);
  DecodeTime(rounded, h, n, s, ms);
  char buf[40];
  if (ms) std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, m, d, h, n, s, ms);
  else std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, h, n, s);
  return buf;
}

WideString DateToIsoText(TDateTime dt) { return Utf8ToWide(DateToIsoUtf8(dt)); }

bool TryIsoTextToDate(std::string_view text, TDateTime& out) {
  // Eight characters is the shortest full date, such as "2024-1-2". The upper limit is the size of
  // the array below.
  if (text.size() < 8 || text.size() > 40) return false;
  char16_t w[40];  // only ASCII can match
  // The cast through unsigned char maps bytes from 0x80 up to values that match no digit or
  // separator.
  for (size_t i = 0; i < text.size(); ++i) w[i] = char16_t(static_cast<unsigned char>(text[i]));
  return ReadDateTime(std::u16string_view(w, text.size()), ReadIsoDate, true, out);
}

bool TryJetDateToDate(std::u16string_view text, TDateTime& out) {
  size_t i = 0;
  // A literal holding only a time is a time on day zero.
  if (text.find(u':') != std::u16string_view::npos && (text.find(u'/') == std::u16string_view::npos) &&
      text.find(u'-') == std::u16string_view::npos) {
    // "14:30" gives 14.5 / 24, about 0.604, with no whole days.
    TDateTime t;
    if (!ReadTime(text, i, t)) return false;
    while (i < text.size() && text[i] == u' ') ++i;
    if (i != text.size()) return false;
    out = t;
    return true;
  }
  return ReadDateTime(text, ReadUsDate, false, out);
}

}  // namespace ado
