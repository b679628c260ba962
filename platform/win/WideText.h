// The wide compare, case and quoting functions the whole framework uses.
//
// Comparison is locale-aware, through an ICU collator of the user's default
// locale (fr-FR, the locale the process settings assume):
//   WideCompareStr  tertiary strength: case and accents both count;
//   WideCompareText secondary strength: accents count, case does not.
// Strings the collator finds equal but that differ in their code units
// (such as completely ignorable control characters) compare as equal, as
// the platform's locale comparison does. Results are -1, 0 or 1.
#pragma once

#include <cstddef>

#include "platform/win/Text.h"

int WideCompareStr(std::u16string_view a, std::u16string_view b);
int WideCompareText(std::u16string_view a, std::u16string_view b);

// A copy converted one code unit at a time over its whole length.
WideString WideUpperCase(std::u16string_view s);
WideString WideLowerCase(std::u16string_view s);

// q + s with every q doubled + q.
WideString WideQuotedStr(std::u16string_view s, WideChar quote);

// Reads the quoted string that starts at the 1-based position and moves the
// position after its closing quote. A doubled quote inside stands for one
// quote. When the text ends without a closing quote, the characters after
// the last doubled quote are dropped and the position ends past the text.
// When the character at the position is not the quote, the result is empty
// and the position does not move.
WideString WideExtractQuotedStr(std::u16string_view s, WideChar quote, size_t& position);
