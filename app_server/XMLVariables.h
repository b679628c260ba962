// Variable references in texts, written "{$", a name and "}", and the
// application's init parameters that the services read.
//
// ExpandVariables replaces each reference by the request context's value
// of the name, else the application's init parameter of that name, else
// the text of the standard-parameters node at the path Name (a path that
// does not evaluate gives an empty value). Values are put in as they are,
// never expanded again, so a "{$...}" inside a value stays text. An
// unterminated "{$" is copied unchanged with everything after it.
#pragma once

#include <functional>

#include "foundation/ContextTable.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// The installed application's init parameter ('' without an application).
WideString XMLInitParam(const WideString& Name);
// The same for a name cut and hashed once (a constant of the program).
WideString XMLInitParam(const TContextKey& Key);

WideString ExpandVariables(const WideString& Text, IXMLContext* Context);

// The same, with every value taken from a context item that a client
// supplied passed through EscapeClientValue before it is put in.
WideString ExpandVariables(const WideString& Text, IXMLContext* Context,
                           const std::function<WideString(const WideString&)>& EscapeClientValue);
