// A fixed set of threads that run the jobs handed to them, oldest first.
// The web host runs here the dispatches its dispatcher does not run on
// threads of its own, so a slow request holds a worker, never a thread of
// the HTTP server.
//
// Why not host::PoolQueue: these jobs belong to no pool, carry no deadline
// and need no watcher, and any worker may take any of them; a pool's queue
// keeps its threads to its own pool and answers a request whose wait ran
// out. Nor TXMLRequestQueue, which holds requests, not jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads);
  // Runs the jobs still queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; a job that throws ends the process (a job catches what
  // it can raise).
  void Post(std::function<void()> job);
  // Adds threads up to Threads (never fewer).
  void GrowTo(unsigned threads);
  unsigned Size() const { return size_.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> size_{0};
};

}  // namespace host
