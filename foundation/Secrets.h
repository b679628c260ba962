// Masking of secrets in diagnostic text.
//
// Passwords, session values, the supervisor pair, the request headers that
// carry credentials and sessions ("Authorization", "Proxy-Authorization",
// "Cookie", "Set-Cookie") and the names the host lists (the application's
// HiddenParams) never reach a trace line, a log or a dump in the clear.
// MaskSecrets finds a secret name followed by its value in one of the forms
// diagnostic text uses and replaces the value by kSecretMask:
//   Name=value          (up to & ; , blank, quote, < > ] ) or the end; after
//                        an authentication scheme, "Basic xyz", the
//                        credentials too)
//   Name="value"  Name='value'
//   Name[value]
//   "Name","value"      (a quoted pair, as argument lists are written)
//   scheme://user:value@host  (the password of an address's user information)
//   Name:value          (up to a blank or the end)
//   Name: value         (a header line: up to the end of the line)
//   <Name>...</Name>    (an element, also with a prefix, <m:Name>, and with
//                        attributes: everything it holds, child elements
//                        included, so masked XML stays well-formed; the same
//                        written as escaped text, &lt;Name&gt;...)
// Names are compared without regard to case; a name is secret when it is
// listed (also as the last part of a dotted name such as
// "Request.Tavrik_Session"), when it is one of the headers above, when it
// contains "password", "passwd", "pwd", "secret", "token", "apikey",
// "api_key", "api-key", "access_key", "accesskey", "private_key",
// "privatekey", "auth_key", "authkey", "credential", "session" or "sessid",
// or when one of its words (the parts between "_", "-" and ".") is "auth".
#pragma once

#include <string_view>
#include <vector>

#include "platform/win/Text.h"

inline constexpr std::u16string_view kSecretMask = u"********";

// Tavrik_Password, Tavrik_Session, Tavrik_SupervisorEmail,
// Tavrik_SupervisorPassword, Password, CurrentPassword, Confirm,
// Authorization, Cookie.
const std::vector<WideString>& DefaultHiddenNames();

bool IsSecretName(std::u16string_view name, const std::vector<WideString>& hidden = DefaultHiddenNames());
WideString MaskSecrets(std::u16string_view text, const std::vector<WideString>& hidden = DefaultHiddenNames());

// Equal texts, in a time that depends on the lengths only, never on where
// the texts first differ (for passwords, session values and the supervisor pair).
bool ConstantTimeEquals(std::u16string_view a, std::u16string_view b);
