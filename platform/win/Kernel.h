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
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Scoped Enter/Leave.
class TLock {
 public:
  explicit TLock(TCriticalSection& cs) : FSection(cs) { FSection.Enter(); }
  ~TLock() { FSection.Leave(); }
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

 private:
  TCriticalSection& FSection;
};

// An event: auto-reset (one waiter released per SetEvent) or manual-reset.
class TEvent {
 public:
  explicit TEvent(bool manualReset = false, bool initialState = false)
      : FManual(manualReset), FSignalled(initialState) {}
  void SetEvent();
  void ResetEvent();
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  // Wakes every waiter with wrAbandoned; later waits answer wrAbandoned too.
  void Abandon();

 private:
  std::mutex FMutex;
  std::condition_variable FCondition;
  bool FManual;
  bool FSignalled;
  bool FAbandoned = false;
};

// A counting semaphore with a maximum count.
class TSemaphore {
 public:
  TSemaphore(int32_t initialCount, int32_t maximumCount)
      : FCount(initialCount), FMax(maximumCount) {}
  // False (and no change) when the count would pass the maximum.
  bool Release(int32_t count = 1, int32_t* previous = nullptr);
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  void Abandon();
  int32_t Count();

 private:
  std::mutex FMutex;
  std::condition_variable FCondition;
  int32_t FCount;
  int32_t FMax;
  bool FAbandoned = false;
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

  void Start();
  void Resume() { Start(); }
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.load(); }
  bool Started() const { return FStarted; }
  // Waits for Execute to end and returns ReturnValue. Not for self-freeing threads.
  int WaitFor();

  bool FreeOnTerminate = false;
  std::function<void(TThread*)> OnTerminate;
  std::exception_ptr FatalException;
  uint64_t ThreadID() const { return FThreadId.load(); }

 protected:
  virtual void Execute() = 0;
  int ReturnValue = 0;

 private:
  void Run();
  std::thread FThread;
  std::mutex FMutex;
  std::condition_variable FCondition;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<uint64_t> FThreadId{0};
  bool FStarted = false;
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
