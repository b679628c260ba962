// Text work of the MySQL driver that needs no connection: version numbers,
// client flag names, column type words, the parameter markers of a
// statement, number literals, quoted identifiers and date reading.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win/DateTime.h"
#include "platform/win/Locale.h"
#include "platform/win/Text.h"

namespace dacmysql {

// A version text's major and minor numbers as major * 100 + minor
// ("4.1.22" 401, "10.11.6-MariaDB" 1011); -1 when it does not begin with
// digits, a point and digits.
int VersionNumber(std::u16string_view version);
// 3.23 and 4.0 know only the text protocol; 4.1 and later add transaction
// calls and prepared statements.
inline bool IsTextProtocolVersion(int number) { return number >= 0 && number < 401; }
inline bool IsPreparedVersion(int number) { return number >= 401; }

// The bits of a comma text of client flag names (any case); unknown names
// add nothing.
uint32_t ClientFlagBits(const WideString& names);

// The type word of a column: Type is the column's type code, Length its
// declared length in characters. Layout41 picks the 4.1 row for decimals
// ("MONEY"; "FLOAT" otherwise).
WideString FieldTypeWord(unsigned type, uint64_t length, bool layout41);

// Byte offsets of the "?" parameter markers of a statement, skipping
// quoted literals and identifiers ('..', "..", `..`, with backslash escapes
// and doubled quotes) and comments ("-- " and "#" to the end of the line,
// "/* */").
std::vector<size_t> FindMarkers(std::string_view sql);

// An optional sign, digits, optionally a point and digits, optionally E or
// e with an optional sign and digits.
bool IsNumberLiteral(std::u16string_view text);

// a.b -> `a`.`b`, a backquote inside a part doubled.
WideString QuotedIdentifier(std::u16string_view name);

// A date with an optional time ("hh:nn" or "hh:nn:ss") in the order of
// DateFormat's d, m and y letters, parts separated by DateSeparator and
// TimeSeparator. A two-digit year falls in the settings' century window.
bool TryReadDateTime(std::u16string_view text, const WideString& dateFormat, char16_t dateSeparator,
                     char16_t timeSeparator, TDateTime& out, int centuryWindow = 50);
// The same in the process's regional short date format and separators.
bool TryReadRegionalDateTime(std::u16string_view text, TDateTime& out);

}  // namespace dacmysql
