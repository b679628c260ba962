// Scripted peers for the messenger tests: a notification or switchboard
// server speaking the messaging protocol on loopback, and a Passport login
// endpoint over HTTP on loopback.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "tests/common/Wait.h"

namespace msntest {

using nettest::BoundPort;
using nettest::Loopback;

inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t at = line.find(' ', start);
    f.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return f;
    start = at + 1;
  }
}

inline std::string FieldOf(const std::string& line, size_t i) {
  auto f = Fields(line);
  return i < f.size() ? f[i] : std::string();
}

// A server of the messaging protocol. Each received command (MSG and QRY
// with their payload, as "line|payload") is recorded and passed to the rule,
// whose answer is sent back. Connections are served one after the other.
class MsnPeer {
 public:
  using Rule = std::function<std::string(const std::string& line)>;
  explicit MsnPeer(Rule rule) : rule_(std::move(rule)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback("127.0.0.1", 0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    port_ = BoundPort(fd_);
    thread_ = std::thread([this] { Run(); });
  }
  ~MsnPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string port() const { return std::to_string(port_); }
  int connections() const { return connections_; }
  // Sends bytes on the current connection.
  void Push(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_);
    if (client_ >= 0) ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Closes the current connection.
  void Drop() {
    std::lock_guard<std::mutex> lock(m_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  // The first received line starting with prefix, waiting for it up to 5 s.
  std::string Await(const std::string& prefix, int ms = 5000) {
    std::string found;
    testsupport::WaitUntil(
        [&] {
          for (const auto& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0) {
              found = l;
              return true;
            }
          return false;
        },
        std::chrono::milliseconds(ms));
    return found;
  }
  bool Connected() {
    std::lock_guard<std::mutex> lock(m_);
    return client_ >= 0;
  }
  // While set, a connection the client shut down is kept open (and the next
  // one waits) instead of being closed at once.
  std::atomic<bool> HoldOnEnd{false};

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> lock(m_);
        client_ = c;
      }
      ++connections_;
      Serve(c);
      std::lock_guard<std::mutex> lock(m_);
      close(c);
      client_ = -1;
    }
  }
  void Serve(int c) {
    std::string buffer;
    while (!stop_) {
      size_t eol;
      while ((eol = buffer.find("\r\n")) != std::string::npos) {
        std::string line = buffer.substr(0, eol);
        std::string word = FieldOf(line, 0);
        size_t take = eol + 2;
        if (word == "MSG" || word == "QRY") {
          size_t n = size_t(std::stoul(FieldOf(line, 3)));
          if (buffer.size() < take + n) break;  // wait for the payload
          line += "|" + buffer.substr(take, n);
          take += n;
        }
        buffer.erase(0, take);
        {
          std::lock_guard<std::mutex> lock(m_);
          lines_.push_back(line);
        }
        std::string answer = rule_ ? rule_(line) : std::string();
        if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[4096];
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) {
        testsupport::WaitUntil([&] { return !HoldOnEnd || stop_; }, std::chrono::seconds(60));
        return;
      }
      buffer.append(chunk, size_t(n));
    }
  }
  Rule rule_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  int client_ = -1;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// An HTTP endpoint answering each request with the next of its answers
// (the last one repeats); every request head is recorded.
class HttpPeer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  explicit HttpPeer(Answer answer)
      : answer_(std::move(answer)), peer_([this](nettest::PeerConnection& c) { Serve(c); }) {}
  std::string port() const { return std::to_string(peer_.port()); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }

 private:
  void Serve(nettest::PeerConnection& c) {
    std::string head, line;
    while (c.ReadLine(line) && !line.empty()) head += line + "\r\n";
    {
      std::lock_guard<std::mutex> lock(m_);
      requests_.push_back(head);
    }
    std::string body = answer_(head);
    c.Send(body);
    c.Close();
  }
  Answer answer_;
  std::mutex m_;
  std::vector<std::string> requests_;
  nettest::ScriptedPeer peer_;
};

inline std::string HttpAnswer(const std::string& status, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace msntest
