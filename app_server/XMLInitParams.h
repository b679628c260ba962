// The initialization parameters as texts: what an absent (or blank) value
// of a parameter the server reads itself means comes from the settings
// table (foundation/SettingsTable.h), which also types them; request code
// reads the typed settings (ServerSettings), these are for the texts.
#pragma once

#include "foundation/SettingsTable.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// The value of Name in Params; blank or absent: the settings table's
// default (blank for a name the table does not list).
WideString InitParamValue(IXMLContext* Params, const WideString& Name);
// InitParamValue is "1".
bool InitParamOn(IXMLContext* Params, const WideString& Name);
