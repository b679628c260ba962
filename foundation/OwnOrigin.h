// Where a browser goes for an address a client gave as a page to return
// to: read the way the browser's URL parser reads it (blanks and controls
// at either end dropped, tabs and line breaks dropped anywhere, "\" taken
// as "/" before the query), so that what passes the check is where the
// browser goes.
#pragma once

#include <optional>
#include <vector>

#include "platform/win/Text.h"

// An origin as "scheme://host[:port]", lower case, the scheme's default
// port left out; empty when Address is no http or https address.
WideString OriginOf(const WideString& Address);

// The origin of a request made to Host (the Host header) over https or
// plain http.
WideString RequestOrigin(const WideString& Host, bool HTTPS);

// Target as the browser reads it, when it is a page of this server: a path
// ("/List", "List?x=1") or an http(s) address of one of Origins. Nothing
// for an address of another server ("//host", "/\host", another host or
// port, user info before the host), another scheme or a control character.
std::optional<WideString> OwnOriginTarget(const WideString& Target, const std::vector<WideString>& Origins);
