// Jet SQL to SQLite, and the date text the SQLite engines store.
//
// The rewrite walks the statement token by token, so nothing inside a
// quoted literal, a [bracketed name] or a comment is ever changed:
//   - "DELETE * FROM" (and "DELETE t.* FROM") becomes "DELETE FROM";
//   - a #date# literal (#mm/dd/yyyy#, optionally with a time, or
//     #yyyy-mm-dd#) becomes the quoted date text below;
//   - [bracketed names] stay as they are (SQLite reads them).
#pragma once

#include <string_view>

#include "platform/win/DateTime.h"
#include "platform/win/Text.h"

namespace ado {

struct JetRewrite {
  WideString Sql;
  int Markers = 0;  // "?" parameter markers outside literals
};
JetRewrite RewriteJetSql(std::u16string_view sql);

// "?" markers outside literals, names and comments.
int CountMarkers(std::u16string_view sql);

// Dates are stored as text "yyyy-mm-dd hh:nn:ss", with ".zzz" when the
// milliseconds are not zero; the form sorts and compares as the dates do.
WideString DateToIsoText(TDateTime dt);
std::string DateToIsoUtf8(TDateTime dt);
// Reads "yyyy-mm-dd", optionally followed by " " or "T" and "hh:nn[:ss[.fff]]".
bool TryIsoTextToDate(std::string_view text, TDateTime& out);
// Reads a Jet date literal's content: "mm/dd/yyyy" (or with "-"), or
// "yyyy-mm-dd", optionally followed by "hh:nn[:ss]" and AM/PM.
bool TryJetDateToDate(std::u16string_view text, TDateTime& out);

}  // namespace ado
