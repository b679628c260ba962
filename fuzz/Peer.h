// The far end of a socket, for the readers of network replies: it sends the
// fuzz input, then closes its sending side, and reads (and drops) whatever
// the reader sends back until the reader's side closes.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/XMLSocket.h"

namespace fuzz {

class Peer {
 public:
  // Connects the socket to this peer (a socket pair), as if it had connected.
  Peer(TXMLSocket& socket, std::string bytes) : bytes_(std::move(bytes)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    fd_ = fds[1];
    socket.Handle = fds[0];
    socket.Allocated = true;
    socket.Connected = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // True once everything was handed to the socket and the sending side closed.
  bool Sent() const { return sent_; }

  // Calls read while the socket has bytes to read, until the peer has sent
  // everything and the socket is drained or closed, or read answers false
  // (the socket is gone).
  template <typename Read>
  static void Pump(const TXMLSocket& socket, const Peer& peer, Read read) {
    for (;;) {
      const int h = socket.Handle;
      if (h < 0) return;
      pollfd p{h, POLLIN, 0};
      ::poll(&p, 1, 100);
      int pending = 0;
      if (::ioctl(h, FIONREAD, &pending) != 0) return;
      if (pending == 0) {
        if (peer.Sent()) return;
        continue;
      }
      if (!read()) return;
    }
  }

 private:
  void Run() {
    size_t at = 0;
    while (at < bytes_.size()) {
      const ssize_t n = ::send(fd_, bytes_.data() + at, bytes_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::shutdown(fd_, SHUT_WR);
    sent_ = true;
    char sink[4096];
    while (::recv(fd_, sink, sizeof sink, 0) > 0) {}
  }

  std::string bytes_;
  int fd_ = -1;
  std::atomic<bool> sent_{false};
  std::thread thread_;
};

}  // namespace fuzz
