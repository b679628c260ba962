// A small HTTP/1.1 peer on a loopback port for the SOAP and HTTPInvoke
// tests: every request is recorded (method, target, headers, body) and
// answered by a handler with a 200 status (or the status it sets) and
// Connection: close.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Accepts connections one at a time on a background thread, reads one request from each, records
// it and sends back what the handler returns. The constructor binds port zero, so the system picks
// a free port, and reads that port back before the thread starts. Serve stores the exchange before
// it calls the handler, so a client that has its answer can already find its request in the
// record. The handler runs on the peer's thread outside FMutex and must guard whatever it shares
// with the test. The destructor raises a flag, waits for the loop to see it, then closes the
// listener.
struct THttpExchange {
  std::string Method, Target, Headers, Body;
};

class TLoopbackHttpPeer {
 public:
  struct TAnswer {
    int Status = 200;
    std::string Body;
    std::string ContentType = "text/xml";
  };
  using THandler = std::function<TAnswer(const THttpExchange&)>;

  explicit TLoopbackHttpPeer(THandler handler) : FHandler(std::move(handler)) {
    FHandle = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(FHandle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FHandle, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FHandle, 16);
    socklen_t len = sizeof a;
    getsockname(FHandle, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started in the body, not the initializer list: FMutex and FExchanges are declared after
    // FThread and must exist before Loop can use them.
    FThread = std::thread([this] { Loop(); });
  }
  ~TLoopbackHttpPeer() {
    stop_ = true;
    FThread.join();
    close(FHandle);
  }
  int Port() const { return FPort; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(FPort); }
  std::vector<THttpExchange> Exchanges() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FExchanges;
  }
  THttpExchange Last() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FExchanges.empty() ? THttpExchange{} : FExchanges.back();
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{FHandle, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again; a bare accept would block and leave the
      // destructor waiting in join.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(FHandle, nullptr, nullptr);
      if (c >= 0) Serve(c);
    }
  }
  void Serve(int c) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t need = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, size_t(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, headerEnd);
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = lower.find("content-length:");
        // The total length to wait for: with headerEnd at 100 and a Content-Length of 20, need is
        // 100 + 4 + 20 = 124. Without that header the request ends at the blank line.
        need = headerEnd + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
      }
      if (headerEnd != std::string::npos && data.size() >= need) break;
    }
    // If the headers never completed, x stays blank but is still recorded and handed to the
    // handler.
    THttpExchange x;
    if (headerEnd != std::string::npos) {
      std::string head = data.substr(0, headerEnd);
      size_t sp1 = head.find(' '), eol = head.find("\r\n");
      // Searching backwards from the line end finds the space before the version. In "POST /a
      // HTTP/1.1" sp1 is 4 and sp2 is 7, so the target is the 2 characters from 5, "/a".
      size_t sp2 = head.rfind(' ', eol);
      x.Method = head.substr(0, sp1);
      x.Target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      x.Headers = eol == std::string::npos ? std::string() : head.substr(eol + 2);
      x.Body = data.substr(headerEnd + 4);
    }
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FExchanges.push_back(x);
    }
    TAnswer a = FHandler(x);
    std::string out = "HTTP/1.1 " + std::to_string(a.Status) + " X\r\nContent-Type: " + a.ContentType +
                      "\r\nContent-Length: " + std::to_string(a.Body.size()) + "\r\nConnection: close\r\n\r\n" + a.Body;
    // With MSG_NOSIGNAL a client that has already gone makes send fail instead of ending the test
    // program with SIGPIPE.
    send(c, out.data(), out.size(), MSG_NOSIGNAL);
    close(c);
  }

  THandler FHandler;
  int FHandle = -1;
  int FPort = 0;
  std::atomic<bool> stop_{false};
  std::thread FThread;
  std::mutex FMutex;
  std::vector<THttpExchange> FExchanges;
};

// A loopback port nobody listens on (bound once, then released).
inline int UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
