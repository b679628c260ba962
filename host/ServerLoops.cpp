#include "host/ServerLoops.h"

#include <microhttpd.h>
#include <poll.h>

#include <chrono>

namespace host {

namespace {

// The longest turn of a loop with nothing to do, so that it sees the stop.
constexpr int64_t kTurnMs = 100;
// How often the watcher looks at the loops.
constexpr int64_t kWatchMs = 2;

// The loop whose turn the thread is in.
thread_local void* tTurn = nullptr;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether the server's connections or its listening socket have something
// to be done (its epoll set has events ready).
bool HasEvents(MHD_Daemon* daemon) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) return true;
  pollfd p{info->epoll_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

ServerLoops::ServerLoops(const std::vector<MHD_Daemon*>& daemons) {
  for (MHD_Daemon* daemon : daemons) {
    loops_.push_back(std::make_unique<TLoop>());
    loops_.back()->Daemon = daemon;
  }
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->Mutex);
    AddLeader(*loop);
  }
  watcher_ = std::thread([this] { Watch(); });
}

ServerLoops::~ServerLoops() { Stop(); }

void ServerLoops::Stop() {
  if (stopping_.exchange(true)) return;
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->Mutex);
    loop->Wake.notify_all();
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
}

bool ServerLoops::CanRunHere() {
  auto* loop = static_cast<TLoop*>(tTurn);
  if (!loop) return false;
  std::lock_guard lock(loop->Mutex);
  return loop->Pending.empty();
}

bool ServerLoops::RunHere(std::function<void()>& job) {
  auto* loop = static_cast<TLoop*>(tTurn);
  if (!loop) return false;
  std::lock_guard lock(loop->Mutex);
  loop->Pending.push_back(std::move(job));
  return true;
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

void ServerLoops::Serve(TLoop& loop, TThread& self) {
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
      loop.Wake.wait(lock, [&] { return stopping_ || !loop.Leader; });
      --loop.Standing;
      continue;
    }
    if (loop.Pending.empty()) {
      lock.unlock();
      tTurn = &loop;
      MHD_run_wait(loop.Daemon, int32_t(kTurnMs));
      tTurn = nullptr;
      lock.lock();
      continue;
    }
    std::function<void()> job = std::move(loop.Pending.front());
    loop.Pending.pop_front();
    loop.Away = &self;
    loop.AwaySince = NowMs();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    loop.Away = nullptr;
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
      std::lock_guard lock(loop->Mutex);
      if (!loop->Away || loop->Away != loop->Leader || now - loop->AwaySince < kBusyTakeOverMs) continue;
      if (now - loop->AwaySince < kTakeOverMs && !HasEvents(loop->Daemon)) continue;
      loop->Leader = nullptr;
      if (loop->Standing) loop->Wake.notify_one();
      else AddLeader(*loop);
    }
  }
}

}  // namespace host
