// What a client without the full error report sees of a failure's message.
//
// The full report (the request log, the dumps, the server's paths, the SQL
// text) is for a logged-in administrator, or for everybody on a server in
// development. Everybody else gets the first line of the failure's message
// (the lines that follow give a parser's position, a database's quote of the
// statement, ...), with:
//   - every secret masked (MaskSecrets);
//   - every absolute path replaced by its last part, the file's base name:
//     drive paths ("Z:\srv\app\x.xml", "C:/x"), network paths
//     ("\\host\share\x"), POSIX paths of two parts or more ("/srv/app/x.xml")
//     and file addresses ("file:///srv/x");
//   - the statement text a database quotes after "near" ("near 'SELECT
//     ...'", near "FROM") replaced by "...".
#pragma once

#include <string_view>
#include <vector>

#include "foundation/Secrets.h"

WideString PublicErrorMessage(std::u16string_view message,
                              const std::vector<WideString>& hidden = DefaultHiddenNames());

// Only the paths replaced by their base names, as above; the rest of Text as it is.
WideString WithoutServerPaths(std::u16string_view text);
