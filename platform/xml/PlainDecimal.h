#pragma once
// format-number() for the patterns pages use most ('#,##0.00', '0.###'):
// digits, grouping separators and one decimal point, read with the default
// symbols, written with exactly the digits and the rounding of libxslt's
// own conversion (the same floating-point steps, with the digits taken by
// integer arithmetic where that gives the same ones), without its pattern
// reading, buffer and copies. Any other pattern, decimal format or number
// (NaN, an infinity, one too large for the integer steps) is left to
// libxslt.

#include <cstddef>

struct _xsltDecimalFormat;

namespace xml {

// Room enough for every text FormatPlainDecimal writes.
constexpr size_t kPlainDecimalRoom = 128;

// The text of Number in Pattern with the
// decimal format Format, written to Out with a terminating zero; its
// length, or 0 where libxslt is to format it.
size_t FormatPlainDecimal(const _xsltDecimalFormat* format, const unsigned char* pattern, double number,
                          char (&out)[kPlainDecimalRoom]);

}  // namespace xml
