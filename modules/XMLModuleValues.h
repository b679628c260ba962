// What the standard modules share when they take values from a request:
// form decoding, the names a client may give a context value, and the
// values of the security file's users.
#pragma once

#include <optional>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TWideStrings;

// A web form's encoding undone: "+" is a space and %XX escapes are bytes of
// UTF-8 text (an escape that is not one stays as written).
WideString FormDecode(const WideString& Text);

// Whether a value a client names may go into the request context under
// Name: the names the host accepts from a client (no framework name outside
// its list, no "Request." value, no ACTION), and none of the security
// file's group flags.
bool ClientMayName(const WideString& Name);

// Each Name=Value item into the context, every value keeping the client's
// mark; an item whose name a client may not give fails with
// "Tavrik_RESERVED_NAME" before anything is stored.
void ClientItemsToContext(IXMLContext* Context, const TWideStrings& Items);

// One user of the security file.
struct TSecurityUser {
  WideString Name;
  WideString Email;  // the Email child, else the name
  WideString Messenger;
  WideString FullName;
};
// The users of the application's security document, in file order (none
// without one).
std::vector<TSecurityUser> SecurityUsers();

// The user of the security file named Name (in any case); none when there
// is no such user.
std::optional<TSecurityUser> SecurityUser(const WideString& Name);

// The server's public address, with no "/" at its end: the initialization
// parameter Tavrik_BaseURL (an http or https address; any other fails),
// else the scheme, host (the Host header, when it names a plain host) and
// script name of the request. Empty when there is neither.
WideString ServerBaseURL(IXMLContext* Context);

// The origins of this server: the one the request came to, and that of
// Tavrik_BaseURL when it is set.
std::vector<WideString> OwnOrigins(IXMLContext* Context);
