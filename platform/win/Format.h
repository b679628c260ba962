// Delphi-style Format and float-to-text conversion, written here so that a
// format string from configuration or a script never reaches printf (whose
// directives, rounding and "%n"/"%m" also differ from Delphi's).
//
// Directives: "%" [index ":"] ["-"] [width] ["." precision] type, with "*"
// for index, width or precision taken from the arguments, and "%%".
// Types: d u x (upper-case hex) e f g n m p s.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/win/Locale.h"
#include "platform/win/Text.h"

struct FormatArg {
  enum Kind { kInt, kFloat, kString, kPointer };
  Kind kind;
  int64_t i = 0;
  bool isInt64 = false;  // wider than 32 bits (for %x and %u of negative values)
  double f = 0;
  WideString s;
  const void* p = nullptr;

  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             !std::is_same_v<T, char16_t> && !std::is_same_v<T, char>,
                                         int> = 0>
  FormatArg(T v) : kind(kInt), i(int64_t(v)), isInt64(sizeof(T) > 4) {}
  FormatArg(bool v) : kind(kInt), i(v ? 1 : 0) {}
  FormatArg(double v) : kind(kFloat), f(v) {}
  FormatArg(float v) : kind(kFloat), f(v) {}
  FormatArg(long double v) : kind(kFloat), f(double(v)) {}
  FormatArg(const WideString& v) : kind(kString), s(v) {}
  FormatArg(std::u16string_view v) : kind(kString), s(v) {}
  FormatArg(const char16_t* v) : kind(kString), s(v ? v : u"") {}
  FormatArg(char16_t c) : kind(kString), s(1, c) {}
  FormatArg(char c) : kind(kString), s(1, AnsiCharToWide((unsigned char)c)) {}
  // Narrow text arguments are UTF-8.
  FormatArg(const std::string& v) : kind(kString), s(Utf8ToWide(v)) {}
  FormatArg(const char* v) : kind(kString), s(Utf8ToWide(v ? v : "")) {}
  FormatArg(const void* v) : kind(kPointer), p(v) {}
};

// Raises EConvertError "Format '%s' invalid or incompatible with argument"
// or "No argument for format '%s'".
WideString Format(std::u16string_view fmt, const std::vector<FormatArg>& args,
                  const TFormatSettings& fs = FormatSettings());
inline WideString Format(std::u16string_view fmt, std::initializer_list<FormatArg> args) {
  return Format(fmt, std::vector<FormatArg>(args));
}
// UTF-8 format strings, for messages written in code.
inline WideString Format(const char* fmt, std::initializer_list<FormatArg> args) {
  return Format(Utf8ToWide(fmt), std::vector<FormatArg>(args));
}

enum class TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber, ffCurrency };

WideString FloatToStrF(double value, TFloatFormat format, int precision, int digits,
                       const TFormatSettings& fs = FormatSettings());
// FloatToStrF(value, ffGeneral, 15, 0).
WideString FloatToStrW(double value, const TFormatSettings& fs = FormatSettings());
// FloatToStrW's text in UTF-8, made without a string in between; false (Out
// untouched) for NaN, the infinities and a decimal separator beyond ASCII.
bool FloatToStrUtf8(double value, std::string& out, const TFormatSettings& fs = FormatSettings());
// Reads a decimal number: optional sign, digits, the settings' decimal
// separator, optional exponent; surrounding blanks allowed. No thousands.
bool TryStrToFloatW(std::u16string_view s, double& out, const TFormatSettings& fs = FormatSettings());
