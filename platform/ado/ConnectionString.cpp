/*
 * Splits a connection string into key and value pairs in one pass from left to right, and quotes
 * single values for putting back into such a string. The constructor does all the parsing; Has and
 * Value then only search the finished list. QuoteConnectionValue has to follow the same quoting
 * rules as the constructor, so a change to one needs a change to the other.
 */
#include "platform/ado/ConnectionString.h"

namespace ado {

namespace {
// What trimming removes (TrimW): blanks and every control character.
bool IsBlank(char16_t c) { return c <= u' '; }
}  // namespace

ConnectionString::ConnectionString(std::u16string_view text) : text_(text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Key: up to a single "=", "==" standing for one "=" inside the key.
    WideString key;
    bool sawEquals = false;
    while (i < n) {
      char16_t c = text[i];
      if (c == u'=') {
        // "a==b=1" gives the key "a=b" and the value "1". A segment with no single "=", such as
        // "a==b", has no value and is dropped below.
        if (i + 1 < n && text[i + 1] == u'=') {
          key += u'=';
          i += 2;
          continue;
        }
        sawEquals = true;
        ++i;
        break;
      }
      if (c == u';') break;
      key += c;
      ++i;
    }
    key = TrimW(key);
    if (!sawEquals) {  // "junk;" or an empty segment: nothing to record
      if (i < n) ++i;
      continue;
    }
    while (i < n && IsBlank(text[i])) ++i;
    WideString value;
    if (i < n && (text[i] == u'\'' || text[i] == u'"')) {
      const char16_t q = text[i++];
      while (i < n) {
        if (text[i] == q) {
          // A doubled quote stands for one quote; a single one ends the value. A missing closing
          // quote lets the value run to the end of the text.
          if (i + 1 < n && text[i + 1] == q) {
            value += q;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += text[i++];
      }
      while (i < n && text[i] != u';') ++i;  // text after the closing quote is ignored
    } else {
      size_t start = i;
      while (i < n && text[i] != u';') ++i;
      value = TrimW(text.substr(start, i - start));
    }
    if (i < n) ++i;  // the ";"
    // Tested only now, so that the value of a nameless pair has been stepped over.
    if (key.empty()) continue;
    bool replaced = false;
    for (auto& item : items_)
      if (SameTextW(item.first, key)) {
        // The first spelling and position of the key stay; only the value changes.
        item.second = value;
        replaced = true;
        break;
      }
    if (!replaced) items_.emplace_back(std::move(key), std::move(value));
  }
}

bool ConnectionString::Has(std::u16string_view key) const {
  for (const auto& item : items_)
    if (SameTextW(item.first, key)) return true;
  return false;
}

// A key present with an empty value returns that empty value, not def.
WideString ConnectionString::Value(std::u16string_view key, std::u16string_view def) const {
  for (const auto& item : items_)
    if (SameTextW(item.first, key)) return item.second;
  return WideString(def);
}

WideString QuoteConnectionValue(std::u16string_view value) {
  // A leading "=" would read as the "==" of a key.
  bool plain = !value.empty() && !IsBlank(value.front()) && !IsBlank(value.back()) && value.front() != u'\'' &&
               value.front() != u'"' && value.front() != u'=' && value.find(u';') == std::u16string_view::npos;
  if (plain) return WideString(value);
  // Example: a;b"c becomes "a;b""c".
  WideString out = u"\"";
  for (char16_t c : value) {
    out += c;
    if (c == u'"') out += u'"';
  }
  out += u'"';
  return out;
}

}  // namespace ado
