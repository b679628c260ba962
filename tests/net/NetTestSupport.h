// Peers and trace capture for the socket, DNS and SMTP tests. Every peer
// listens on a loopback address only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Trace.h"
#include "net/XMLSMTP.h"
#include "platform/win/Text.h"

namespace nettest {

// Trace switched on at every level; lines are kept in memory.
class TraceCapture {
 public:
  TraceCapture() {
    saved_ = {LogActive, LogLevelError, LogLevelWarning, LogLevelInfo, LogLevelDebug};
    savedSettings_ = LogSettings;
    savedBuffer_ = FileWriteBuffer;
    settings_.DefaultOn = true;
    settings_.Buffered = true;  // into buffer_, never flushed: no files
    settings_.OnLog = [this](const WideString& line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(U8(line));
    };
    LogSettings = &settings_;
    FileWriteBuffer = &buffer_;
    LogActive = LogLevelError = LogLevelWarning = LogLevelInfo = LogLevelDebug = true;
  }
  ~TraceCapture() {
    LogActive = saved_[0];
    LogLevelError = saved_[1];
    LogLevelWarning = saved_[2];
    LogLevelInfo = saved_[3];
    LogLevelDebug = saved_[4];
    LogSettings = savedSettings_;
    FileWriteBuffer = savedBuffer_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  std::string All() {
    std::string s;
    for (const auto& l : Lines()) s += l + "\n";
    return s;
  }

 private:
  std::array<bool, 5> saved_{};
  TLogSettings* savedSettings_;
  TFileWriteBuffer* savedBuffer_;
  TLogSettings settings_;
  TFileWriteBuffer buffer_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

inline sockaddr_in Loopback(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

inline uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP socket bound to a port of 127.0.0.1 the system chose.
inline int BoundLoopbackSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback("127.0.0.1", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A free TCP port on loopback (closed again at once), for a server the test
// starts on it next; for a port that must refuse, see RefusedPort.
inline uint16_t FreePort() {
  int fd = BoundLoopbackSocket();
  const uint16_t p = BoundPort(fd);
  close(fd);
  return p;
}

// A loopback port whose connects are refused for as long as this lives: a
// socket bound to it without listening answers each connect with a reset,
// and keeps the port, so that no server of a test running beside this one
// is given it meanwhile (a port only found free and closed again can be,
// and a connect to it then waits for that server instead of failing).
class RefusedPort {
 public:
  RefusedPort() : fd_(BoundLoopbackSocket()), port_(BoundPort(fd_)) {}
  ~RefusedPort() { close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  uint16_t port() const { return port_; }
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback address whose connects are never answered: a listener with a
// full accept queue drops every further SYN, so a connect to it waits until
// its own time limit. Closing it makes a waiting connect fail at once.
class UnansweredListener {
 public:
  UnansweredListener() {
    fd_ = BoundLoopbackSocket();
    listen(fd_, 0);
    port_ = BoundPort(fd_);
    sockaddr_in a = Loopback("127.0.0.1", port_);
    // Fill the queue; the listener never accepts.
    for (int i = 0; i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    for (int c : fillers_) {  // the first fills the queue; the others wait
      pollfd p{c, POLLOUT, 0};
      poll(&p, 1, 200);
    }
  }
  ~UnansweredListener() {
    Close();
    for (int c : fillers_) close(c);
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// One accepted connection of a peer.
class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection() { Close(); }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }
  // One line without its CR LF; false when the client closed or 5 s passed.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      char c;
      if (recv(fd_, &c, 1, 0) != 1) return false;
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line += c;
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A TCP server on a loopback address that runs a handler for each
// connection, one after the other, on its own thread.
class ScriptedPeer {
 public:
  using Handler = std::function<void(PeerConnection&)>;
  explicit ScriptedPeer(Handler handler, const char* address = "127.0.0.1", uint16_t port = 0)
      : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(address, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = BoundPort(fd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      PeerConnection connection(c);
      handler_(connection);
    }
  }
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A scripted SMTP server: fixed replies per command verb (overridable),
// every received line recorded (data lines included, as on the wire).
using Replies = std::map<std::string, std::string>;

class SmtpPeer {
 public:
  explicit SmtpPeer(std::map<std::string, std::string> replies = {}, const char* address = "127.0.0.1",
                    uint16_t port = 0)
      : replies_(std::move(replies)), peer_([this](PeerConnection& c) { Serve(c); }, address, port) {}
  uint16_t port() const { return peer_.port(); }
  bool ok() const { return peer_.ok(); }
  int connections() const { return peer_.connections(); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  bool Received(const std::string& line) {
    for (const auto& l : Lines())
      if (l == line) return true;
    return false;
  }
  bool ReceivedPrefix(const std::string& prefix) {
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // The data lines of the last message, between DATA and the final ".".
  std::vector<std::string> Data() {
    std::vector<std::string> out, current;
    bool in = false;
    for (const auto& l : Lines()) {
      if (in) {
        if (l == ".") {
          in = false;
          out = current;
        } else {
          current.push_back(l);
        }
      } else if (l == "DATA") {
        in = true;
        current.clear();
      }
    }
    return out;
  }

 private:
  std::string Reply(const std::string& verb, const std::string& fallback) {
    auto it = replies_.find(verb);
    return (it != replies_.end() ? it->second : fallback) + "\r\n";
  }
  void Serve(PeerConnection& c) {
    c.Send(Reply("GREETING", "220 peer.test ESMTP ready"));
    std::string line;
    bool data = false;
    int authStep = 0;
    while (c.ReadLine(line)) {
      {
        std::lock_guard<std::mutex> lock(m_);
        lines_.push_back(line);
      }
      if (data) {
        if (line == ".") {
          data = false;
          c.Send(Reply(".", "250 2.0.0 queued"));
        }
        continue;
      }
      if (authStep == 1) {
        authStep = 2;
        c.Send(Reply("AUTH2", "334 UGFzc3dvcmQ6"));
        continue;
      }
      if (authStep == 2) {
        authStep = 0;
        c.Send(Reply("AUTH3", "235 2.7.0 Authentication successful"));
        continue;
      }
      const std::string verb = line.substr(0, line.find_first_of(" :"));
      if (verb == "QUIT") {
        c.Send(Reply("QUIT", "221 bye"));
        break;
      }
      if (verb == "AUTH") {
        const std::string r = Reply("AUTH", "334 VXNlcm5hbWU6");
        if (r.rfind("334", 0) == 0) authStep = 1;
        c.Send(r);
        continue;
      }
      if (verb == "DATA") {
        const std::string r = Reply("DATA", "354 go ahead");
        if (r.rfind("354", 0) == 0) data = true;
        c.Send(r);
        continue;
      }
      if (verb == "HELO") c.Send(Reply("HELO", "250 peer.test"));
      else if (verb == "RSET") c.Send(Reply("RSET", "250 reset"));
      else if (verb == "MAIL") c.Send(Reply("MAIL", "250 sender ok"));
      else if (verb == "RCPT") c.Send(Reply("RCPT", "250 recipient ok"));
      else c.Send("500 unknown\r\n");
    }
  }
  std::map<std::string, std::string> replies_;
  std::mutex m_;
  std::vector<std::string> lines_;
  ScriptedPeer peer_;  // last: its thread starts once the rest exists
};

// A UDP peer on a loopback address: answers each datagram with what the
// responder returns for it (nothing for an empty answer).
class UdpPeer {
 public:
  using Responder = std::function<std::string(const std::string& query)>;
  UdpPeer(Responder responder, const char* address, uint16_t port) : responder_(std::move(responder)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(address, port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = BoundPort(fd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void Run() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      const std::string answer = responder_(std::string(buf, size_t(n)));
      if (!answer.empty()) sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Responder responder_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The resolver's Port for the duration of a test.
struct DnsPortScope {
  explicit DnsPortScope(uint16_t port) : saved(DNSServerPort) { DNSServerPort = IntToStrW(port); }
  ~DnsPortScope() { DNSServerPort = saved; }
  WideString saved;
};

// ---- DNS messages for the scripted peers ----
inline std::string W16(uint16_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
inline std::string W32(uint32_t v) { return W16(uint16_t(v >> 16)) + W16(uint16_t(v)); }
inline std::string Name(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += char(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}
inline std::string RR(const std::string& name, uint16_t type, const std::string& rdata, uint32_t ttl = 60) {
  return Name(name) + W16(type) + W16(1) + W32(ttl) + W16(uint16_t(rdata.size())) + rdata;
}
inline std::string MX(const std::string& owner, uint16_t preference, const std::string& exchange) {
  return RR(owner, 15, W16(preference) + Name(exchange));
}
inline std::string A(const std::string& owner, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return RR(owner, 1, std::string{char(a), char(b), char(c), char(d)});
}
// A reply to query (its ID and question copied) with the records given.
inline std::string Reply(const std::string& query, int answers, int additional, const std::string& records,
                         int rcode = 0) {
  const std::string question = query.substr(12);
  return query.substr(0, 2) + W16(uint16_t(0x8180 | rcode)) + W16(1) + W16(uint16_t(answers)) + W16(0) +
         W16(uint16_t(additional)) + question + records;
}

}  // namespace nettest
