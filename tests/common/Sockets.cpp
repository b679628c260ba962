#include "tests/common/Sockets.h"

#include <poll.h>
#include <sys/socket.h>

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
    ms = 50;
  }
}

}  // namespace testsupport
