// Kernel objects: critical sections, events, semaphores, threads and the
// performance counter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win/Text.h"

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Re-entrant, as the framework enters its sections recursively.
class TCriticalSection {
 public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }
  bool TryEnter() { return m_.try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// A process-wide pointer that one thread sets (start-up, shutdown) while
// others read it: every read and write is atomic, so a reader sees the old
// or the new object, never a torn or stale value. Reads like a plain pointer.
template <class T>
class TGlobalPtr {
 public:
  constexpr TGlobalPtr(T* p = nullptr) noexcept : p_(p) {}
  TGlobalPtr(const TGlobalPtr& other) noexcept : p_(other.get()) {}
  TGlobalPtr& operator=(const TGlobalPtr& other) noexcept {
    p_.store(other.get(), std::memory_order_release);
    return *this;
  }
  TGlobalPtr& operator=(T* p) noexcept {
    p_.store(p, std::memory_order_release);
    return *this;
  }
  T* get() const noexcept { return p_.load(std::memory_order_acquire); }
  operator T*() const noexcept { return get(); }
  T* operator->() const noexcept { return get(); }

 private:
  std::atomic<T*> p_;
};

// Scoped Enter/Leave.
class TLock {
 public:
  explicit TLock(TCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~TLock() { cs_.Leave(); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

 private:
  TCriticalSection& cs_;
};

// An event: auto-reset (one waiter released per SetEvent) or manual-reset.
class TEvent {
 public:
  explicit TEvent(bool manualReset = false, bool initialState = false)
      : manual_(manualReset), signalled_(initialState) {}
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  // Wakes every waiter with wrAbandoned; later waits answer wrAbandoned too.
  void Abandon();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool signalled_;
  bool abandoned_ = false;
};

// A counting semaphore with a maximum count.
class TSemaphore {
 public:
  TSemaphore(int32_t initialCount, int32_t maximumCount)
      : count_(initialCount), max_(maximumCount) {}
  // False (and no change) when the count would pass the maximum.
  bool Release(int32_t count = 1, int32_t* previous = nullptr);
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  void Abandon();
  int32_t Count();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int32_t count_;
  int32_t max_;
  bool abandoned_ = false;
};

// Thread base. Always created suspended (a base class cannot start a thread
// before the derived object exists); Start runs Execute
// on a new thread. With FreeOnTerminate the object deletes itself when
// Execute has returned and OnTerminate has run. An exception that escapes
// Execute is kept in FatalException.
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Calls BeforeStart, then runs Execute on a new thread (once).
  void Start();
  void Resume() { Start(); }
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_; }
  // Waits for Execute to end and returns ReturnValue. Not for self-freeing threads.
  int WaitFor();

  bool FreeOnTerminate = false;
  std::function<void(TThread*)> OnTerminate;
  std::exception_ptr FatalException;
  uint64_t ThreadID() const { return threadId_.load(); }

 protected:
  virtual void Execute() = 0;
  // Called by Start on the starting thread, before the new thread exists:
  // the object is whole here (constructed, not being destroyed).
  virtual void BeforeStart() {}
  int ReturnValue = 0;

 private:
  void Run();
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint64_t> threadId_{0};
  bool started_ = false;
};

// A thread running a function, for small jobs.
class TFunctionThread final : public TThread {
 public:
  explicit TFunctionThread(std::function<void(TThread&)> f, bool createSuspended = true)
      : f_(std::move(f)) {
    if (!createSuspended) Start();
  }
  ~TFunctionThread() override;

 protected:
  void Execute() override { f_(*this); }

 private:
  std::function<void(TThread&)> f_;
};

// Performance counter: ticks of CLOCK_MONOTONIC at 10,000,000 per second.
constexpr int64_t kPerformanceFrequency = 10000000;
int64_t QueryPerformanceCounter();
inline int64_t QueryPerformanceFrequency() { return kPerformanceFrequency; }
uint64_t GetTickCount64();  // milliseconds since an arbitrary start
uint32_t GetTickCount();
uint64_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
void Sleep(uint32_t ms);
