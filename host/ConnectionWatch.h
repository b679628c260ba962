// The deadlines of the web host's connections, which libmicrohttpd's idle
// timeout cannot give: a client that trickles its request one byte at a
// time is never idle.
//  - The head: a request's head must be in within the head time of the
//    connection's start, or of the end of the request before it on the same
//    connection.
//  - The body: once the head is in, the body must not pause longer than the
//    body time (a body shorter than its Content-Length is refused then,
//    not at the end of the idle timeout), and must be in within the body's
//    deadline, which grows with what arrived (a second for every
//    MinBodyRate bytes): a body trickled a byte at a time ends there.
//    The body's clocks run only while the host waits on the client: while
//    bytes the client sent wait unread on the socket (the host's thread is
//    busy with other connections), the pause starts again and the deadline
//    moves on by as long.
//  - The connections of one client address: those beyond the limit are
//    answered 503 with Retry-After as soon as they are accepted, and shut
//    down (on TLS, the host answers their request so; OverAddressLimit).
// A connection past its deadline gets its answer (408 for the head of its
// first request, 400 for a pause in the body, 408 for the body's deadline;
// on plain HTTP only, a TLS stream cannot be written beside its session)
// and is shut down, so its server thread sees the end and closes it. A
// connection kept open after a request is closed quietly at the head's
// deadline, as at an idle timeout.
//
// Thread-safe. The entries are made and dropped by the server's connection
// callbacks: an entry lives until its connection closes, and its socket is
// shut down only while the entry is there (the server closes the socket
// after it reported the close), so a number reused by a later socket is
// never touched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/Errors.h"

namespace host {

class ConnectionWatch {
 public:
  struct Entry;

  // Seconds for the head, for a pause in the body and for the whole body
  // (with a second more for every minBodyRate bytes; 0: no deadline); the
  // connections of one address (0: no limit).
  struct Limits {
    unsigned headSeconds = 0, bodySeconds = 0, bodyDeadline = 0, minBodyRate = 1, perAddress = 0;
  };
  // Plain: the sockets carry HTTP itself, so answers can be written to them.
  ConnectionWatch(const Limits& limits, bool plain);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A connection on the socket was accepted from the address; the head's
  // deadline runs.
  Entry* Opened(int fd, const std::string& address);
  // The same, on the thread that accepts the connections, in the order they
  // arrive (so the ones past an address's limit are its last ones); the
  // server's notice of the connection then claims the entry (nullptr: none
  // for the socket), or the entry goes when the server could not take it.
  void Accepted(int fd, const std::string& address);
  Entry* Claim(int fd);
  void Dropped(int fd);
  // The connection is one too many of its address (it is answered 503).
  bool OverAddressLimit(Entry* entry) const;
  // The server closes it (the socket is still open).
  void Closed(Entry* entry);
  // The head is in: no deadline while the request is dispatched and
  // answered, but the body's, when one follows.
  void HeadIn(Entry* entry, bool bodyFollows);
  // Bytes of the body arrived: the pause starts again.
  void BodyBytes(Entry* entry, uint64_t bytes);
  // The whole body is in.
  void BodyIn(Entry* entry);
  // The request ended; the next one's head has its deadline.
  void RequestEnded(Entry* entry);
  // Answers Status with Text on the socket and shuts it down, unless an
  // answer went out already (plain HTTP only; the shutdown in any case).
  void Refuse(Entry* entry, int status, const std::string& text);

  // How many connections were cut at a deadline.
  uint64_t Cut() const;

 private:
  void Run();
  void RefuseLocked(Entry& entry, int status, const std::string& text);

  const Limits limits_;
  const bool plain_;
  std::map<std::string, unsigned> perAddress_;  // open connections of each address
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::set<Entry*> entries_;
  std::map<int, Entry*> accepted_;  // accepted, not claimed yet
  uint64_t cut_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace host
