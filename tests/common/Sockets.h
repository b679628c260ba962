// Raw sockets for the tests: a connection from a chosen loopback address,
// and what a peer sent on a socket.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// What arrived on a socket: waits up to Ms milliseconds for the first bytes,
// then takes what follows within 50 ms of each piece. Ends at end of stream.
std::string Drain(int fd, int ms = 300);

// A socket connected to 127.0.0.1:Port from the loopback address From;
// -1 when it cannot be.
int ConnectLoopback(uint16_t port, const char* from = "127.0.0.1");

// Sends all the bytes; false when the peer stopped taking them.
bool SendAll(int fd, const std::string& bytes);

// What arrives until the peer ends the stream, or Ms milliseconds pass
// without it; Ended tells which.
std::string ReadUntilEnd(int fd, int ms, bool* ended = nullptr);

// Trickles Head's bytes, then a byte of Filler every Ms milliseconds, until
// the peer answers (what it sends until it ends the stream, within 2 s) or
// Most bytes of filler went out, or the peer stops taking them.
std::string TrickleUntilAnswered(int fd, const std::string& head, char filler, int ms, int most);

}  // namespace testsupport
