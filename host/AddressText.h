// The text of a client's address, as the access log, the connection limits
// and Request.RemoteAddr show it: dotted decimal for IPv4, inet_ntop's form
// for IPv6, empty for anything else.
#pragma once

#include <string>

struct sockaddr;

namespace host {

std::string AddressText(const sockaddr* address);

}  // namespace host
