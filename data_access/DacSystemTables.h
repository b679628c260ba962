// Loading of the SystemTables description of a server into a database, and
// the expansion of its statement macros.
#pragma once

#include <utility>
#include <vector>

#include "data_access/DacXml.h"
#include "platform/win/WideStrings.h"

class TDacDatabase;

// Selects the SystemTables element whose Server is the given name under
// Root and stores its three queries and type map in the database. An
// unknown server leaves empty statements (the driver's lists are used).
void LoadSystemTables(const IXMLCursorPtr& root, const WideString& server, TDacDatabase* database);

// The Name=Value macros under Path: a Source of "DataSource" takes the
// database's Params value for SourceField; any other leaves no item.
void ReadSystemQueryParams(TWideStrings& list, const IXMLCursorPtr& cursor, const WideString& path,
                           TDacDatabase* database);

// Parameters that stand for macros between single quotes: name, value.
using TMacroBindings = std::vector<std::pair<WideString, WideString>>;

// Replaces every "{$name}" of the list in Statement (without regard to
// case). A macro alone between single quotes becomes the parameter
// ":SysMacroN" and its value goes to Bindings; any other macro takes the
// value as text, which must then be a plain name. Macros without an item stay.
WideString ExpandStatementParams(TDacDatabase* database, const TWideStrings& params, const WideString& statement,
                                 TMacroBindings& bindings);
