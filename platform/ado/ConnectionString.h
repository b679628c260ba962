// OLE DB connection strings: ";"-separated Key=Value pairs.
//
// Keys compare without regard to case; an "=" inside a key is written "==".
// A value may be quoted with ' or ", a quote of the same kind inside being
// doubled; unquoted keys and values are trimmed. A key given twice keeps its
// last value. The original text is kept as it was given.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/Text.h"

namespace ado {

class ConnectionString {
 public:
  ConnectionString() = default;
  explicit ConnectionString(std::u16string_view text);

  const WideString& Text() const { return text_; }
  bool Has(std::u16string_view key) const;
  // The value of Key, or Default when the key is absent.
  WideString Value(std::u16string_view key, std::u16string_view def = {}) const;
  // Every pair in the order of the text (a repeated key appears once, where it first stood).
  const std::vector<std::pair<WideString, WideString>>& Items() const { return items_; }

 private:
  WideString text_;
  std::vector<std::pair<WideString, WideString>> items_;
};

// A value written so that the parser above reads it back unchanged.
WideString QuoteConnectionValue(std::u16string_view value);

}  // namespace ado
