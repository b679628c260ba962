#include "host/ServerLoops.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace host {

namespace {

// The longest turn of a loop with nothing to do, so that it sees the stop.
constexpr int kTurnMs = 100;
// How often the watcher looks at the loops.
constexpr int64_t kWatchMs = 2;

// The loop whose turn the thread is in.
thread_local void* tTurn = nullptr;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the server's connections have something to be done (its epoll set
// has events ready).
bool HasEvents(MHD_Daemon* daemon) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) return true;
  pollfd p{info->epoll_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Whether the thread runs or is ready to (it is not waiting).
bool Computing(int tid) {
  if (!tid) return true;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return true;
  text[n] = 0;
  // "tid (name) S ...": the state follows the name's last parenthesis.
  const char* end = std::strrchr(text, ')');
  return !end || end[1] != ' ' || end[2] == 'R';
}

}  // namespace

ServerLoops::ServerLoops(const std::vector<MHD_Daemon*>& daemons, const std::vector<unsigned>& limits, int listener,
                         THooks hooks)
    : listener_(listener), hooks_(std::move(hooks)) {
  for (size_t i = 0; i < daemons.size(); ++i) {
    auto loop = std::make_unique<TLoop>();
    loop->Daemon = daemons[i];
    loop->Limit = i < limits.size() ? limits[i] : 1;
    loop->Owner = this;
    loop->Wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    loop->Events = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = loop->Wake;
    ::epoll_ctl(loop->Events, EPOLL_CTL_ADD, loop->Wake, &wake);
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(loop->Daemon, MHD_DAEMON_INFO_EPOLL_FD)) {
      epoll_event server{};
      server.events = EPOLLIN;
      server.data.fd = info->epoll_fd;
      ::epoll_ctl(loop->Events, EPOLL_CTL_ADD, info->epoll_fd, &server);
    }
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->Mutex);
    AddLeader(*loop);
  }
  watcher_ = std::thread([this] { Watch(); });
  acceptor_ = std::thread([this] { Accept(); });
}

ServerLoops::~ServerLoops() { Stop(); }

void ServerLoops::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(acceptMutex_);
    room_.notify_all();
  }
  acceptor_.join();
  ::close(listener_);
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->Mutex);
    loop->Standby.notify_all();
  }
  {
    std::lock_guard lock(threadsMutex_);
    watch_.notify_all();
  }
  watcher_.join();
  // No thread is added once stopping is set.
  std::vector<std::unique_ptr<TThread>> threads;
  {
    std::lock_guard lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->Thread.join();
  for (auto& loop : loops_) {
    for (TLoop::TGiven& given : loop->Given) {
      ::close(given.Fd);
      hooks_.Dropped(given.Fd);
    }
    loop->Given.clear();
    ::close(loop->Events);
    ::close(loop->Wake);
  }
}

bool ServerLoops::InTurn() { return tTurn != nullptr; }

bool ServerLoops::RunHere(std::function<void()>& job) {
  auto* loop = static_cast<TLoop*>(tTurn);
  if (!loop) return false;
  std::lock_guard lock(loop->Mutex);
  loop->Pending.push_back(std::move(job));
  return true;
}

void ServerLoops::ConnectionClosed() {
  auto* loop = static_cast<TLoop*>(tTurn);
  if (!loop) return;
  loop->Connections.fetch_sub(1, std::memory_order_acq_rel);
  ServerLoops& owner = *loop->Owner;
  if (owner.full_.load(std::memory_order_acquire)) {
    std::lock_guard lock(owner.acceptMutex_);
    owner.room_.notify_one();
  }
}

void ServerLoops::Resumed(MHD_Daemon* daemon) {
  for (auto& loop : loops_)
    if (loop->Daemon == daemon) {
      {
        // While its leader runs a request no thread waits on the loop: the
        // next turn (of that thread, or of one that takes over) is told
        // instead, and nothing has to be woken.
        std::lock_guard lock(loop->Mutex);
        if (loop->Away && loop->Away == loop->Leader) {
          loop->Resumed = true;
          return;
        }
      }
      ::eventfd_write(loop->Wake, 1);
      return;
    }
}

void ServerLoops::AddLeader(TLoop& loop) {
  std::lock_guard lock(threadsMutex_);
  if (stopping_) return;
  // Threads that ended (standing by was taken) are joined here.
  for (auto it = threads_.begin(); it != threads_.end();)
    if ((*it)->Ended.load()) {
      (*it)->Thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  threads_.push_back(std::make_unique<TThread>());
  TThread& self = *threads_.back();
  loop.Leader = &self;
  self.Thread = std::thread([this, &loop, &self] { Serve(loop, self); });
}

// The connections given first, then a wait for the server's events (or the
// next connection given, or its next deadline), then the server's work.
void ServerLoops::Turn(TLoop& loop) {
  std::vector<TLoop::TGiven> given;
  bool resumed = false;
  {
    std::lock_guard lock(loop.Mutex);
    given.swap(loop.Given);
    resumed = std::exchange(loop.Resumed, false);
  }
  for (TLoop::TGiven& g : given) {
    // A connection the server could not take it closed.
    if (MHD_add_connection(loop.Daemon, g.Fd, reinterpret_cast<const sockaddr*>(g.Address.data()),
                           socklen_t(g.Address.size())) == MHD_YES)
      continue;
    loop.Connections.fetch_sub(1, std::memory_order_acq_rel);
    loop.Owner->hooks_.Dropped(g.Fd);
  }
  // The wait, unless the server has work already (a connection resumed, or
  // one it has more to do for: its timeout is 0). A wake missed that way
  // stays in Wake and only ends a later wait early.
  if (given.empty() && !resumed) {
    int wait = kTurnMs;
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    if (MHD_get_timeout(loop.Daemon, &timeout) == MHD_YES && timeout < static_cast<MHD_UNSIGNED_LONG_LONG>(wait))
      wait = int(timeout);
    if (wait > 0) {
      epoll_event events[2];
      const int n = ::epoll_wait(loop.Events, events, 2, wait);
      for (int i = 0; i < n; ++i)
        if (events[i].data.fd == loop.Wake) {
          eventfd_t count = 0;
          ::eventfd_read(loop.Wake, &count);
        }
    }
  }
  MHD_run_wait(loop.Daemon, 0);
}

void ServerLoops::Serve(TLoop& loop, TThread& self) {
  self.Tid = int(::syscall(SYS_gettid));
  std::unique_lock lock(loop.Mutex);
  while (!stopping_) {
    if (loop.Leader != &self) {
      // Another leads: this thread stands by, unless one does already.
      if (!loop.Leader) {
        loop.Leader = &self;
        continue;
      }
      if (loop.Standing) break;
      ++loop.Standing;
      loop.Standby.wait(lock, [&] { return stopping_ || !loop.Leader; });
      --loop.Standing;
      continue;
    }
    if (loop.Pending.empty()) {
      lock.unlock();
      tTurn = &loop;
      Turn(loop);
      tTurn = nullptr;
      lock.lock();
      continue;
    }
    std::function<void()> job = std::move(loop.Pending.front());
    loop.Pending.pop_front();
    loop.Away = &self;
    loop.AwaySince = NowMs();
    loop.Busy.store(true, std::memory_order_release);
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    loop.Away = nullptr;
    loop.Busy.store(false, std::memory_order_release);
  }
  self.Ended = true;
}

void ServerLoops::Watch() {
  for (;;) {
    {
      std::unique_lock lock(threadsMutex_);
      watch_.wait_for(lock, std::chrono::milliseconds(kWatchMs), [&] { return stopping_.load(); });
      if (stopping_) return;
    }
    const int64_t now = NowMs();
    for (auto& loop : loops_) {
      // A loop whose leader runs no request has nothing to look at (one that
      // starts now is seen at the next look, long before it is due).
      if (!loop->Busy.load(std::memory_order_acquire)) continue;
      std::lock_guard lock(loop->Mutex);
      if (!loop->Away || loop->Away != loop->Leader || now - loop->AwaySince < kBusyTakeOverMs) continue;
      if (now - loop->AwaySince < kTakeOverMs && (!HasEvents(loop->Daemon) || Computing(loop->Away->Tid))) continue;
      loop->Leader = nullptr;
      if (loop->Standing) loop->Standby.notify_one();
      else AddLeader(*loop);
    }
  }
}

void ServerLoops::Accept() {
  // The loop of the last connection and its client's address: a client's
  // next connection goes to the same loop while that serves at most
  // kNearlyFewest more than the fewest, so that its exchanges end in the
  // order it made them.
  constexpr unsigned kNearlyFewest = 2;
  TLoop* last = nullptr;
  std::vector<char> lastAddress;
  while (!stopping_) {
    // The loop with the fewest connections, below its limit.
    TLoop* target = nullptr;
    unsigned fewest = 0;
    for (auto& loop : loops_) {
      const unsigned n = loop->Connections.load(std::memory_order_acquire);
      if (n < loop->Limit && (!target || n < fewest)) {
        target = loop.get();
        fewest = n;
      }
    }
    if (!target) {
      // Every loop at its limit: the connections wait to be accepted.
      std::unique_lock lock(acceptMutex_);
      full_.store(true, std::memory_order_release);
      room_.wait_for(lock, std::chrono::milliseconds(kTurnMs));
      full_.store(false, std::memory_order_release);
      continue;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kTurnMs) <= 0) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors (or the client went): a moment for the others.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!hooks_.Admit()) {
      ::close(fd);
      continue;
    }
    // (The address without its port.)
    const char* bytes = reinterpret_cast<const char*>(&address);
    const size_t hostBytes = address.ss_family == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
    const char* host = address.ss_family == AF_INET6
                           ? reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr)
                           : reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
    if (last && lastAddress.size() == hostBytes && std::equal(host, host + hostBytes, lastAddress.begin())) {
      const unsigned n = last->Connections.load(std::memory_order_acquire);
      if (n < last->Limit && n <= fewest + kNearlyFewest) target = last;
    }
    last = target;
    lastAddress.assign(host, host + hostBytes);
    hooks_.Accepted(fd, reinterpret_cast<const sockaddr*>(&address));
    target->Connections.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard lock(target->Mutex);
      target->Given.push_back({fd, std::vector<char>(bytes, bytes + size)});
    }
    ::eventfd_write(target->Wake, 1);
  }
}

}  // namespace host
