// The web requests of one pool that have arrived and wait for a thread of
// the pool, and those threads: as many as the pool has collections, so that
// every collection can serve a request at once and one pool's load never
// takes another pool's threads. A request waits here without a thread (its
// connection is suspended); the application lists it among the pool's
// waiting requests from its arrival (TXMLApplication::EnterWaitingQueue).
//
// A thread takes the oldest request and runs its job: the wait for a
// collection (with what is left of its waiting time), the dispatch and the
// response. A request that arrives while a thread of the pool is idle is
// handed to that thread directly (the one idle last, whose caches are
// warm), which is woken alone: no queue and no shared condition between. A request that no thread took before its
// waiting time was up, or that was killed while it waited here, is run by the queue's watcher instead, whose run ends
// at once with the wait's answer ("WAIT_TIMEOUT", "RequestKilled"); the watcher looks at least every 100 ms.
//
// Why a queue of its own, beside host::WorkerPool and TXMLRequestQueue: its
// items carry a deadline that a watcher enforces, and its threads belong to
// one pool; the worker pool's jobs have neither, and the application's
// request queue holds requests (possibly saved to files or a table) for
// the asynchronous thread, not jobs for threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/com/StdXML.h"

namespace host {

class PoolQueue {
 public:
  PoolQueue();
  // Runs what is still queued, then joins the threads.
  ~PoolQueue();
  PoolQueue(const PoolQueue&) = delete;
  PoolQueue& operator=(const PoolQueue&) = delete;

  // Queues the request's job (its wait start and waiting time are set).
  void Push(IXMLRequest2* request, std::function<void()> job);
  // Adds threads up to Threads (never fewer).
  void GrowTo(unsigned threads);
  unsigned Threads();
  // Requests queued and not yet taken.
  size_t Count();
  // Whether none is (read without the lock: a hint).
  bool Empty() const { return queued_.load(std::memory_order_relaxed) == 0; }

 private:
  struct TItem {
    TComPtr<IXMLRequest2> Request;
    std::function<void()> Job;
    int64_t Deadline;  // ticks; the request is due to the watcher after it
  };
  // A thread waiting for a job: woken by its own semaphore, with the job
  // handed over (none: the queue stops).
  struct TIdle {
    std::binary_semaphore Wake{0};
    std::function<void()> Job;
  };
  void Run();
  void Watch();

  std::mutex mutex_;
  std::condition_variable watch_;  // the watcher: the end
  std::deque<TItem> items_;
  std::atomic<size_t> queued_{0};  // items_.size()
  std::vector<TIdle*> idle_;       // the idle threads, the one idle last at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
};

}  // namespace host
