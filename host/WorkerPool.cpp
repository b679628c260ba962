/*
 * Workers take jobs from one shared queue under the mutex and run them with it released, so a
 * running job can post another. Shutdown sets the flag under the same mutex, wakes all the workers
 * and joins them once the queue is drained.
 */
#include "host/WorkerPool.h"

namespace host {

// A count of 0 becomes 1, since without a worker a posted job would wait forever.
WorkerPool::WorkerPool(unsigned threads) { GrowTo(threads ? threads : 1); }

void WorkerPool::GrowTo(unsigned threads) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  while (threads_.size() < threads) threads_.emplace_back([this] { Run(); });
  size_.store(unsigned(threads_.size()), std::memory_order_relaxed);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread is added once stopping is set.
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace host
