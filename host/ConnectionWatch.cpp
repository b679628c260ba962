#include "host/ConnectionWatch.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

const char* ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Bytes the client sent that wait unread on the socket: while there are
// some, the host is behind, not the client.
bool HasUnreadBytes(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

}  // namespace

struct ConnectionWatch::Entry {
  enum class Phase { Head, Body, None };
  int fd = -1;
  Phase phase = Phase::Head;
  Clock::time_point since = Clock::now();
  std::string address;
  bool overLimit = false;  // one connection too many of its address
  // The body's deadline counts from bodyStart, moved on by the time the
  // host was behind (checked at lastCheck), with the bytes received so far.
  Clock::time_point bodyStart, lastCheck;
  uint64_t received = 0;
  bool answered = false;  // an answer of ours went out on the socket
  bool reused = false;    // a request ended on it: it may be an idle keep-alive connection
  // Since when the client has ended its side while its request is still
  // being read.
  std::optional<Clock::time_point> ended;
  bool shut = false;
};

ConnectionWatch::ConnectionWatch(const Limits& limits, bool plain) : limits_(limits), plain_(plain) {
  if (limits_.headSeconds || limits_.bodySeconds || limits_.bodyDeadline) thread_ = std::thread([this] { Run(); });
}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (Entry* entry : entries_) delete entry;  // the accepted ones among them
}

ConnectionWatch::Entry* ConnectionWatch::Opened(int fd, const std::string& address) {
  auto* entry = new Entry;
  entry->fd = fd;
  entry->address = address;
  std::lock_guard lock(mutex_);
  entries_.insert(entry);
  const unsigned open = ++perAddress_[address];
  if (limits_.perAddress && open > limits_.perAddress) {
    entry->overLimit = true;
    // Told at once on plain HTTP; over TLS the host answers its request.
    if (plain_) RefuseLocked(*entry, 503, "Too many connections from this address");
  }
  return entry;
}

void ConnectionWatch::Accepted(int fd, const std::string& address) {
  Entry* entry = Opened(fd, address);
  Entry* stale = nullptr;
  {
    std::lock_guard lock(mutex_);
    Entry*& slot = accepted_[fd];
    stale = slot;  // a socket of that number the server never took
    slot = entry;
  }
  Closed(stale);
}

ConnectionWatch::Entry* ConnectionWatch::Claim(int fd) {
  std::lock_guard lock(mutex_);
  auto at = accepted_.find(fd);
  if (at == accepted_.end()) return nullptr;
  Entry* entry = at->second;
  accepted_.erase(at);
  return entry;
}

void ConnectionWatch::Dropped(int fd) { Closed(Claim(fd)); }

bool ConnectionWatch::OverAddressLimit(Entry* entry) const {
  if (!entry) return false;
  std::lock_guard lock(mutex_);
  return entry->overLimit;
}

void ConnectionWatch::Closed(Entry* entry) {
  if (!entry) return;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
    auto at = perAddress_.find(entry->address);
    if (at != perAddress_.end() && --at->second == 0) perAddress_.erase(at);
  }
  delete entry;
}

void ConnectionWatch::HeadIn(Entry* entry, bool bodyFollows) {
  if (!entry) return;
  std::lock_guard lock(mutex_);
  entry->phase = bodyFollows ? Entry::Phase::Body : Entry::Phase::None;
  entry->since = entry->bodyStart = entry->lastCheck = Clock::now();
  entry->received = 0;
  entry->ended.reset();
}

void ConnectionWatch::BodyBytes(Entry* entry, uint64_t bytes) {
  if (!entry) return;
  std::lock_guard lock(mutex_);
  if (entry->phase != Entry::Phase::Body) return;
  entry->since = Clock::now();
  entry->received += bytes;
}

void ConnectionWatch::BodyIn(Entry* entry) {
  if (!entry) return;
  std::lock_guard lock(mutex_);
  if (entry->phase == Entry::Phase::Body) entry->phase = Entry::Phase::None;
}

void ConnectionWatch::RequestEnded(Entry* entry) {
  if (!entry) return;
  std::lock_guard lock(mutex_);
  entry->phase = Entry::Phase::Head;
  entry->since = Clock::now();
  entry->reused = true;
  entry->ended.reset();
}

void ConnectionWatch::Refuse(Entry* entry, int status, const std::string& text) {
  if (!entry) return;
  std::lock_guard lock(mutex_);
  RefuseLocked(*entry, status, text);
}

uint64_t ConnectionWatch::Cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

void ConnectionWatch::RefuseLocked(Entry& entry, int status, const std::string& text) {
  entry.phase = Entry::Phase::None;
  if (entry.shut) return;
  if (plain_ && !entry.answered) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                         "\r\nConnection: close\r\nContent-Type: text/plain\r\n" +
                         (status == 503 ? "Retry-After: " + std::to_string(kRetryAfterSeconds) + "\r\n" : "") +
                         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    // Best effort: the socket's buffer is empty while a request is read.
    (void)::send(entry.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    entry.answered = true;
  }
  // The server's thread reads the end of the stream and closes the connection.
  ::shutdown(entry.fd, SHUT_RDWR);
  entry.shut = true;
}

void ConnectionWatch::Run() {
  std::unique_lock lock(mutex_);
  std::vector<pollfd> reading;
  std::vector<Entry*> readers;
  while (!stop_) {
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    const Clock::time_point now = Clock::now();
    // A client that ended its side in the middle of its request: the server
    // does not always notice (it may hold the connection until its idle
    // timeout), so after a moment the request is refused here.
    reading.clear();
    readers.clear();
    for (Entry* entry : entries_)
      if (!entry->shut && entry->phase != Entry::Phase::None) {
        reading.push_back(pollfd{entry->fd, POLLRDHUP, 0});
        readers.push_back(entry);
      }
    if (!reading.empty() && ::poll(reading.data(), reading.size(), 0) > 0)
      for (size_t i = 0; i < reading.size(); ++i) {
        Entry& entry = *readers[i];
        if (!(reading[i].revents & (POLLRDHUP | POLLHUP))) continue;
        // What the client sent before its end is still to be read: the host is behind.
        if (HasUnreadBytes(entry.fd)) {
          entry.ended.reset();
          continue;
        }
        if (!entry.ended) entry.ended = now;
        else if (now - *entry.ended >= std::chrono::seconds(1) &&
                 !(entry.reused && entry.phase == Entry::Phase::Head)) {
          RefuseLocked(entry, 400, "The request ended before it was complete");
          ++cut_;
        }
      }
    for (Entry* entry : entries_) {
      if (entry->shut) continue;
      if (entry->phase == Entry::Phase::Body) {
        // Bytes waiting for the host: its clocks stand still meanwhile.
        if (HasUnreadBytes(entry->fd)) {
          entry->since = now;
          entry->bodyStart += now - entry->lastCheck;
        }
        entry->lastCheck = now;
      }
      if (entry->phase == Entry::Phase::Head && limits_.headSeconds &&
          now - entry->since >= std::chrono::seconds(limits_.headSeconds)) {
        // A connection kept open after its request ends quietly, as at an
        // idle timeout; a first request that is late is told why.
        if (entry->reused) entry->answered = true;
        RefuseLocked(*entry, 408, "The request head did not arrive in time");
        ++cut_;
      } else if (entry->phase == Entry::Phase::Body && limits_.bodySeconds &&
                 now - entry->since >= std::chrono::seconds(limits_.bodySeconds)) {
        RefuseLocked(*entry, 400, "The request body did not arrive in time");
        ++cut_;
      } else if (entry->phase == Entry::Phase::Body && limits_.bodyDeadline &&
                 now - entry->bodyStart >=
                     std::chrono::seconds(limits_.bodyDeadline + entry->received / std::max(1u, limits_.minBodyRate))) {
        RefuseLocked(*entry, 408, "The request body did not arrive within its deadline");
        ++cut_;
      }
    }
  }
}

}  // namespace host
