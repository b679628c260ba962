#include "host/PoolQueue.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "foundation/Stats.h"

namespace host {

namespace {

// How often the watcher looks at the queued requests: a killed or timed-out
// one is answered within this time.
constexpr int64_t kWatchMs = 100;

}  // namespace

PoolQueue::PoolQueue() : watcher_([this] { Watch(); }) {}

PoolQueue::~PoolQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  std::vector<TIdle*> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  for (TIdle* thread : idle) thread->Wake.release();  // without a job: it ends
  watch_.notify_all();
  watcher_.join();
  // No thread is added once stopping is set.
  for (std::thread& t : threads_) t.join();
  // A pool without threads: what is left runs here.
  for (TItem& item : items_) item.Job();
}

void PoolQueue::Push(IXMLRequest2* request, std::function<void()> job) {
  // Due one millisecond after the waiting time is up, so that the wait the
  // job runs finds none left and takes no collection.
  const int64_t deadline = request->GetAsync() ? INT64_MAX
                                               : request->GetWaitStart() + (int64_t(request->GetMaxWaitingTime()) + 1) *
                                                                               TicksPerSecond / 1000;
  TIdle* taker = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      taker = idle_.back();
      idle_.pop_back();
      taker->Job = std::move(job);
    } else {
      items_.push_back(TItem{TComPtr<IXMLRequest2>(request), std::move(job), deadline});
      queued_.store(items_.size(), std::memory_order_relaxed);
    }
  }
  if (taker) taker->Wake.release();
}

void PoolQueue::GrowTo(unsigned threads) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  while (threads_.size() < threads) threads_.emplace_back([this] { Run(); });
}

unsigned PoolQueue::Threads() {
  std::lock_guard lock(mutex_);
  return unsigned(threads_.size());
}

size_t PoolQueue::Count() {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// The oldest queued request first; with none, the thread waits idle until
// a request is handed to it (or the queue stops: what is queued runs first).
void PoolQueue::Run() {
  TIdle self;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        job = std::move(items_.front().Job);
        items_.pop_front();
        queued_.store(items_.size(), std::memory_order_relaxed);
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&self);
      }
    }
    if (!job) {
      self.Wake.acquire();
      if (!self.Job) return;  // the queue stops
      job = std::move(self.Job);
      self.Job = nullptr;
    }
    job();
  }
}

// The watcher looks every 100 ms; nothing wakes it for a request, so that
// queuing one costs no thread switch.
void PoolQueue::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    watch_.wait_for(lock, std::chrono::milliseconds(kWatchMs));
    if (stopping_ || items_.empty()) continue;
    const int64_t now = NowTicks();
    std::vector<std::function<void()>> due;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->Request->GetKilled() || now >= it->Deadline) {
        due.push_back(std::move(it->Job));
        it = items_.erase(it);
        queued_.store(items_.size(), std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
    if (due.empty()) continue;
    lock.unlock();
    for (std::function<void()>& job : due) job();
    lock.lock();
  }
}

}  // namespace host
