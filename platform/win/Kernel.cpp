#include "platform/win/Kernel.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/win/Exceptions.h"

namespace {

template <typename Pred>
TWaitResult WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint32_t timeoutMs, Pred ready,
                      const bool& abandoned) {
  auto done = [&] { return abandoned || ready(); };
  if (timeoutMs == 0) {
    // A poll: no wait on the condition (which would give the lock up and
    // take it again through the kernel).
    if (!done()) return TWaitResult::wrTimeout;
  } else if (timeoutMs == INFINITE) {
    cv.wait(lk, done);
  } else if (!cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done)) {
    return TWaitResult::wrTimeout;
  }
  return abandoned ? TWaitResult::wrAbandoned : TWaitResult::wrSignaled;
}

}  // namespace

void TCriticalSection::Contended() {
  constexpr int kSpins = 100;
  for (int i = 0; i < kSpins; ++i) {
    uint32_t word = FWord.load(std::memory_order_relaxed);
    if (word == 0 && FWord.compare_exchange_weak(word, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marked 2 while anyone may sleep on it, so that the release wakes one;
  // a thread that takes it this way keeps the mark (a spare wake at worst).
  while (FWord.exchange(2, std::memory_order_acquire) != 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FWord), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

void TCriticalSection::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&FWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lk(FMutex);
  FSignalled = true;
  if (FManual) FCondition.notify_all();
  else FCondition.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lk(FMutex);
  FSignalled = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(FMutex);
  TWaitResult r = WaitUntil(
      lk, FCondition, timeoutMs, [&] { return FSignalled; }, FAbandoned);
  if (r == TWaitResult::wrSignaled && !FManual) FSignalled = false;
  return r;
}

void TEvent::Abandon() {
  std::lock_guard<std::mutex> lk(FMutex);
  FAbandoned = true;
  FCondition.notify_all();
}

// A waiter counts itself in FWaiters before it looks at the count, and a
// release adds to the count before it looks at FWaiters (both sequentially
// consistent): a release that sees no waiter is seen by every later look at
// the count, and one that sees a waiter wakes it under the lock, so no
// wake-up is lost.
bool TSemaphore::Release(int32_t count, int32_t* previous) {
  int32_t current = FCount.load();
  do {
    if (previous) *previous = current;
    if (count <= 0 || int64_t(current) + count > FMax) return false;
  } while (!FCount.compare_exchange_weak(current, current + count));
  if (FWaiters.load() > 0) {
    std::lock_guard<std::mutex> lk(FMutex);
    if (count == 1) FCondition.notify_one();
    else FCondition.notify_all();
  }
  return true;
}

bool TSemaphore::TryTake() {
  int32_t current = FCount.load();
  while (current > 0)
    if (FCount.compare_exchange_weak(current, current - 1)) return true;
  return false;
}

TWaitResult TSemaphore::WaitFor(uint32_t timeoutMs) {
  if (FAbandoned.load()) return TWaitResult::wrAbandoned;
  if (TryTake()) return TWaitResult::wrSignaled;
  if (timeoutMs == 0) return TWaitResult::wrTimeout;
  std::unique_lock<std::mutex> lk(FMutex);
  FWaiters.fetch_add(1);
  bool took = false;
  auto done = [&] {
    if (FAbandoned.load()) return true;
    took = TryTake();
    return took;
  };
  bool ended = true;
  if (timeoutMs == INFINITE) FCondition.wait(lk, done);
  else ended = FCondition.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
  FWaiters.fetch_sub(1);
  if (took) return TWaitResult::wrSignaled;
  return ended ? TWaitResult::wrAbandoned : TWaitResult::wrTimeout;
}

void TSemaphore::Abandon() {
  std::lock_guard<std::mutex> lk(FMutex);
  FAbandoned.store(true);
  FCondition.notify_all();
}

int32_t TSemaphore::Count() { return FCount.load(); }

TThread::~TThread() {
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else {
      FTerminated = true;
      FThread.join();
    }
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> lk(FMutex);
  if (FStarted) return;
  BeforeStart();
  FStarted = true;
  FThread = std::thread([this] { Run(); });
  if (FreeOnTerminate) FThread.detach();
}

void TThread::Run() {
  FThreadId = GetCurrentThreadId();
  try {
    Execute();
  } catch (...) {
    FatalException = std::current_exception();
  }
  if (OnTerminate) {
    try {
      OnTerminate(this);
    } catch (...) {  // the thread ends either way; its own failure is in FatalException
      ReportSwallowed(u"TThread", u"Run - OnTerminate");
    }
  }
  bool freeSelf = FreeOnTerminate;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FFinished = true;
  }
  FCondition.notify_all();
  if (freeSelf) delete this;
}

int TThread::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  return ReturnValue;
}

TFunctionThread::~TFunctionThread() {
  if (!FreeOnTerminate) WaitFor();
}

int64_t QueryPerformanceCounter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kPerformanceFrequency + ts.tv_nsec / 100;
}

uint64_t GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec / 1000000);
}

uint32_t GetTickCount() { return uint32_t(GetTickCount64()); }

// Asked for on every request: the kernel is asked once a thread (a child
// the server forks only execs, so no copied thread asks for its id).
uint64_t GetCurrentThreadId() {
  thread_local const uint64_t id = uint64_t(::syscall(SYS_gettid));
  return id;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

uint32_t GetCurrentProcessId() { return uint32_t(::getpid()); }

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
