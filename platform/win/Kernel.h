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

#include <pthread.h>

#include "platform/win/Text.h"

constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// Re-entrant, as the framework enters its sections recursively.
//
// The lock word is 0 (free), 1 (held) or 2 (held, and a thread may sleep on
// it). A thread that finds the section held spins a short while, reading
// the word and trying to take it only when it reads free, before it sleeps
// on the word (a futex): the sections are short, a sleep and its wake cost
// far more than the wait, and spinning on reads leaves the line to the
// holder instead of taking it away at each try.
class TCriticalSection {
 public:
  TCriticalSection() = default;
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void Enter() { lock(); }
  void Leave() { unlock(); }
  bool TryEnter() { return try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() {
    if (try_lock()) return;
    Contended();
    Own();
  }
  void unlock() {
    if (--FDepth > 0) return;
    FOwner.store(0, std::memory_order_relaxed);
    if (FWord.exchange(0, std::memory_order_release) == 2) WakeOne();
  }
  // Fails only when another thread holds the section.
  bool try_lock() {
    if (FOwner.load(std::memory_order_relaxed) == ThisThread()) {
      ++FDepth;
      return true;
    }
    uint32_t free = 0;
    if (!FWord.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    Own();
    return true;
  }

 private:
  // A value that tells this thread from every other running one, the same
  // in every module of the process (a library loaded at run time included).
  static uintptr_t ThisThread() { return static_cast<uintptr_t>(pthread_self()); }
  void Own() {  // the word just taken: this thread holds the section once
    FOwner.store(ThisThread(), std::memory_order_relaxed);
    FDepth = 1;
  }
  void Contended();  // takes the word, spinning, then sleeping on it
  void WakeOne();

  std::atomic<uint32_t> FWord{0};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");
  // The holder (0: none). Only the holder writes its own value; another
  // thread reads someone else's value or 0, never its own.
  std::atomic<uintptr_t> FOwner{0};
  int32_t FDepth = 0;  // the holder's nesting; only the holder touches it
};

// A process-wide pointer that one thread sets (start-up, shutdown) while
// others read it: every read and write is atomic, so a reader sees the old
// or the new object, never a torn or stale value. Reads like a plain pointer.
template <class T>
class TGlobalPtr {
 public:
  constexpr TGlobalPtr(T* p = nullptr) noexcept : FPtr(p) {}
  TGlobalPtr(const TGlobalPtr& other) noexcept : FPtr(other.get()) {}
  TGlobalPtr& operator=(const TGlobalPtr& other) noexcept {
    FPtr.store(other.get(), std::memory_order_release);
    return *this;
  }
  TGlobalPtr& operator=(T* p) noexcept {
    FPtr.store(p, std::memory_order_release);
    return *this;
  }
  T* get() const noexcept { return FPtr.load(std::memory_order_acquire); }
  operator T*() const noexcept { return get(); }
  T* operator->() const noexcept { return get(); }

 private:
  std::atomic<T*> FPtr;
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

// A counting semaphore with a maximum count. Taking a unit that is there
// and giving one back are one atomic step each; only a thread that has to
// wait, and a release while one waits, take the lock.
class TSemaphore {
 public:
  TSemaphore(int32_t initialCount, int32_t maximumCount) : FCount(initialCount), FMax(maximumCount) {}
  // False (and no change) when the count would pass the maximum.
  bool Release(int32_t count = 1, int32_t* previous = nullptr);
  TWaitResult WaitFor(uint32_t timeoutMs = INFINITE);
  void Abandon();
  int32_t Count();
  // A unit is there and no thread waits for one (a hint: it may change at once).
  bool Free() { return FCount.load(std::memory_order_relaxed) > 0 && FWaiters.load(std::memory_order_relaxed) == 0; }

 private:
  bool TryTake();  // one unit when there is one

  std::mutex FMutex;
  std::condition_variable FCondition;
  std::atomic<int32_t> FCount;
  std::atomic<int32_t> FWaiters{0};  // threads waiting on FCondition (or about to)
  const int32_t FMax;
  std::atomic<bool> FAbandoned{false};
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
  // Called by Start on the starting thread, before the new thread exists:
  // the object is whole here (constructed, not being destroyed).
  virtual void BeforeStart() {}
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
  explicit TFunctionThread(std::function<void(TThread&)> f, bool createSuspended = true) : FFunction(std::move(f)) {
    if (!createSuspended) Start();
  }
  ~TFunctionThread() override;

 protected:
  void Execute() override { FFunction(*this); }

 private:
  std::function<void(TThread&)> FFunction;
};

// Performance counter: ticks of CLOCK_MONOTONIC at 10,000,000 per second.
constexpr int64_t kPerformanceFrequency = 10000000;
int64_t QueryPerformanceCounter();
inline int64_t QueryPerformanceFrequency() { return kPerformanceFrequency; }
uint64_t GetTickCount64();  // milliseconds since an arbitrary start
uint32_t GetTickCount();
uint64_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
// The processors this process may run on (its affinity, as taskset or a
// container sets it), at least 1: what thread counts "one per core" mean.
unsigned UsableCores();
void Sleep(uint32_t ms);
