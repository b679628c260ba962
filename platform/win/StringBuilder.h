// Append-only builders for long texts: TStringBuilder (8-bit text) and
// TWideStringBuilder (UTF-16 text). The buffer's length is the capacity; the
// text is its first Length() characters. Growth goes to n + n div 4 where
// n = capacity + the length about to be appended (256 when n is 0), so
// appending n pieces costs about log(n) reallocations.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/Text.h"

template <typename Char>
class TBasicStringBuilder {
 public:
  using String = std::basic_string<Char>;
  using View = std::basic_string_view<Char>;

  void Append(View text) {
    if (text.empty()) return;
    int32_t n = int32_t(text.size());
    if (FUsed + n > Capacity()) Grow(n);
    text.copy(FBuffer.data() + FUsed, text.size());
    FUsed += n;
  }
  void Append(Char c) { Append(View(&c, 1)); }

  // Appends count characters from the 1-based start. Nothing when count is 0
  // or the text is shorter than start; count is clipped to the text's end.
  void AppendSub(View text, int32_t start, int32_t count) {
    if (count <= 0 || start < 1 || int32_t(text.size()) < start) return;
    Append(text.substr(size_t(start - 1), size_t(count)));
  }

  // Cuts the buffer to the used length and returns it; appending may go on.
  String GetString() {
    FBuffer.resize(size_t(FUsed));
    return FBuffer;
  }
  // The text so far, without cutting the buffer.
  View Text() const { return View(FBuffer.data(), size_t(FUsed)); }

  void Grow(int32_t need) {
    int64_t n = int64_t(Capacity()) + need;
    int64_t grown = n == 0 ? 256 : n + n / 4;
    SetCapacity(int32_t(grown > INT32_MAX ? INT32_MAX : grown));
  }
  // Never below the used length; clipped to the largest 32-bit length.
  void SetCapacity(int64_t capacity) {
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    if (capacity < FUsed) capacity = FUsed;
    FBuffer.resize(size_t(capacity));
  }
  int32_t Capacity() const { return int32_t(FBuffer.size()); }
  int32_t Length() const { return FUsed; }
  void Clear() { FUsed = 0; }

 private:
  int32_t FUsed = 0;
  String FBuffer;
};

using TStringBuilder = TBasicStringBuilder<char>;
using TWideStringBuilder = TBasicStringBuilder<char16_t>;
