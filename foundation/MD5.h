// The MD5 message digest (RFC 1321) of a text as 32 lower-case hexadecimal
// digits. MD5Hex digests the text's form in the system 8-bit code page
// (Windows-1252; characters it lacks become '?').
#pragma once

#include "platform/win/Text.h"

AnsiString MD5String(const AnsiString& data);
WideString MD5Hex(const WideString& text);
