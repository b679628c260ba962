/*
 * Plain blocking TCP helpers for tests that speak to a server byte by byte. Waiting is done with
 * poll before each recv, so a silent peer cannot hold a test longer than its limit. The functions
 * do not close a descriptor handed to them; it stays the caller's.
 */
#include "tests/common/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace testsupport {

std::string Drain(int fd, int ms) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return got;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, size_t(n));
    // The long wait is for the first piece only; later gaps end the read after 50 ms.
    ms = 50;
  }
}

int ConnectLoopback(uint16_t port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The port is left 0, so the system picks a free one at bind.
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE that would end
    // the test process. A send may take part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

std::string ReadUntilEnd(int fd, int ms, bool* ended) {
  using Clock = std::chrono::steady_clock;
  std::string reply;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
  if (ended) *ended = false;
  for (;;) {
    // Worked out again on each pass, so many small pieces cannot stretch the total time.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (left <= 0) return reply;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A receive error counts as the end of the stream too.
    if (n <= 0) {
      if (ended) *ended = true;
      return reply;
    }
    reply.append(buffer, size_t(n));
  }
}

std::string TrickleUntilAnswered(int fd, const std::string& head, char filler, int ms, int most) {
  if (!SendAll(fd, head)) return {};
  for (int i = 0; i < most; ++i) {
    if (!SendAll(fd, std::string(1, filler))) return {};
    pollfd p{fd, POLLIN, 0};
    // Waiting for an answer is also what paces the filler bytes.
    if (::poll(&p, 1, ms) > 0) return ReadUntilEnd(fd, 2000);
  }
  return {};
}

}  // namespace testsupport
