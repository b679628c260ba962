// Reading what a peer sent on a socket.
#pragma once

#include <string>

namespace testsupport {

// What arrived on a socket: waits up to Ms milliseconds for the first bytes,
// then takes what follows within 50 ms of each piece. Ends at end of stream.
std::string Drain(int fd, int ms = 300);

}  // namespace testsupport
