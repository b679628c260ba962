/*
 * Turns a socket address into text, writing IPv4 digit by digit and leaving IPv6 to inet_ntop.
 */
#include "host/AddressText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace host {

std::string AddressText(const sockaddr* address) {
  if (address && address->sa_family == AF_INET) {
    // Every request asks: four numbers written here, not through inet_ntop.
    const auto* bytes =
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    char text[INET_ADDRSTRLEN];
    char* at = text;
    for (int i = 0; i < 4; ++i) {
      if (i) *at++ = '.';
      const unsigned value = bytes[i];
      if (value >= 100) *at++ = char('0' + value / 100);
      // The tens digit is written for 10 and above, so 107 keeps its inner zero ("107") while 7
      // stays "7".
      if (value >= 10) *at++ = char('0' + value / 10 % 10);
      *at++ = char('0' + value % 10);
    }
    // No terminator is written; the end pointer gives the length.
    return std::string(text, at);
  }
  // Starts empty, so a null address or another family returns an empty string.
  char text[INET6_ADDRSTRLEN] = "";
  if (address && address->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace host
