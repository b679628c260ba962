#include "platform/win/Kernel.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace {

template <typename Pred>
TWaitResult WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint32_t timeoutMs,
                      Pred ready, const bool& abandoned) {
  auto done = [&] { return abandoned || ready(); };
  if (timeoutMs == INFINITE) {
    cv.wait(lk, done);
  } else if (!cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done)) {
    return TWaitResult::wrTimeout;
  }
  return abandoned ? TWaitResult::wrAbandoned : TWaitResult::wrSignaled;
}

}  // namespace

void TEvent::SetEvent() {
  std::lock_guard<std::mutex> lk(m_);
  signalled_ = true;
  if (manual_) cv_.notify_all();
  else cv_.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard<std::mutex> lk(m_);
  signalled_ = false;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(m_);
  TWaitResult r = WaitUntil(lk, cv_, timeoutMs, [&] { return signalled_; }, abandoned_);
  if (r == TWaitResult::wrSignaled && !manual_) signalled_ = false;
  return r;
}

void TEvent::Abandon() {
  std::lock_guard<std::mutex> lk(m_);
  abandoned_ = true;
  cv_.notify_all();
}

bool TSemaphore::Release(int32_t count, int32_t* previous) {
  std::lock_guard<std::mutex> lk(m_);
  if (previous) *previous = count_;
  if (count <= 0 || count_ + count > max_) return false;
  count_ += count;
  if (count == 1) cv_.notify_one();
  else cv_.notify_all();
  return true;
}

TWaitResult TSemaphore::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lk(m_);
  TWaitResult r = WaitUntil(lk, cv_, timeoutMs, [&] { return count_ > 0; }, abandoned_);
  if (r == TWaitResult::wrSignaled) --count_;
  return r;
}

void TSemaphore::Abandon() {
  std::lock_guard<std::mutex> lk(m_);
  abandoned_ = true;
  cv_.notify_all();
}

int32_t TSemaphore::Count() {
  std::lock_guard<std::mutex> lk(m_);
  return count_;
}

TThread::~TThread() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else {
      terminated_ = true;
      thread_.join();
    }
  }
}

void TThread::Start() {
  std::lock_guard<std::mutex> lk(m_);
  if (started_) return;
  BeforeStart();
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  if (FreeOnTerminate) thread_.detach();
}

void TThread::Run() {
  threadId_ = GetCurrentThreadId();
  try {
    Execute();
  } catch (...) {
    FatalException = std::current_exception();
  }
  if (OnTerminate) {
    try {
      OnTerminate(this);
    } catch (...) {
    }
  }
  bool freeSelf = FreeOnTerminate;
  {
    std::lock_guard<std::mutex> lk(m_);
    finished_ = true;
  }
  cv_.notify_all();
  if (freeSelf) delete this;
}

int TThread::WaitFor() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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

uint64_t GetCurrentThreadId() { return uint64_t(::syscall(SYS_gettid)); }

uint32_t GetCurrentProcessId() { return uint32_t(::getpid()); }

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
