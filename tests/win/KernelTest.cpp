#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/win/Kernel.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

TEST(Kernel, SemaphoreOutcomes) {
  TSemaphore s(1, 2);
  EXPECT_EQ(s.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(s.WaitFor(20), TWaitResult::wrTimeout);
  EXPECT_TRUE(s.Release(2));
  EXPECT_FALSE(s.Release(1));  // past the maximum
  EXPECT_EQ(s.Count(), 2);
  TSemaphore t(0, 1);
  TFunctionThread th(
      [&](TThread&) {
        Sleep(20);
        t.Abandon();
      },
      false);
  EXPECT_EQ(t.WaitFor(5000), TWaitResult::wrAbandoned);
}

// Units taken without the lock and waits on it side by side: never more
// holders than units, every wait woken by a release, the count whole at
// the end.
TEST(Kernel, SemaphoreLosesNoUnitAndNoWakeUpUnderContention) {
  constexpr int kUnits = 3, kThreads = 8, kRounds = 20000;
  TSemaphore s(kUnits, kUnits);
  std::atomic<int> holders{0}, most{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Odd threads poll first, as a pool does before it waits.
        const bool polled = (t % 2 == 1) && s.WaitFor(0) == TWaitResult::wrSignaled;
        if (!polled && s.WaitFor(10000) != TWaitResult::wrSignaled) {
          ++failures;
          continue;
        }
        const int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        --holders;
        if (!s.Release()) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, kUnits);
  EXPECT_EQ(s.Count(), kUnits);
  EXPECT_FALSE(s.Release());
}

TEST(Kernel, AutoResetEventReleasesOneWait) {
  TEvent e(false, false);
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), TWaitResult::wrTimeout);
  TEvent m(true, false);
  m.SetEvent();
  EXPECT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(m.WaitFor(0), TWaitResult::wrSignaled);
  m.ResetEvent();
  EXPECT_EQ(m.WaitFor(10), TWaitResult::wrTimeout);
}

namespace {
struct Counter : TThread {
  std::atomic<int>* done;
  void Execute() override {
    while (!Terminated()) Sleep(1);
    ReturnValue = 7;
  }
};
}  // namespace

TEST(Kernel, ThreadsStartSuspendedAndFreeThemselves) {
  std::atomic<int> ended{0};
  auto* t = new Counter;
  t->FreeOnTerminate = true;
  t->OnTerminate = [&](TThread*) { ended++; };
  EXPECT_FALSE(t->Started());
  t->Start();
  t->Terminate();
  WaitUntil([&] { return ended != 0; }, std::chrono::milliseconds(1000));
  EXPECT_EQ(ended.load(), 1);

  Counter c;
  c.Start();
  c.Terminate();
  EXPECT_EQ(c.WaitFor(), 7);
  EXPECT_TRUE(c.Finished());
}

// The owner enters twice without blocking (a fault shows as a timeout, not a
// hang of the test program), and the section stays closed to another thread
// until the owner has left as often as it entered.
TEST(Kernel, CriticalSectionIsReentrant) {
  struct TShared {
    TCriticalSection cs;
    TEvent twice{true, false}, leaveOnce{true, false}, leftOnce{true, false}, leaveAll{true, false},
        leftAll{true, false};
  };
  auto shared = std::make_shared<TShared>();  // a hung owner keeps what it uses
  std::thread owner([shared] {
    shared->cs.Enter();
    shared->cs.Enter();
    shared->twice.SetEvent();
    shared->leaveOnce.WaitFor(10000);
    shared->cs.Leave();
    shared->leftOnce.SetEvent();
    shared->leaveAll.WaitFor(10000);
    shared->cs.Leave();
    shared->leftAll.SetEvent();
  });
  struct TDetachOnFailure {
    std::thread& thread;
    ~TDetachOnFailure() {
      if (thread.joinable()) thread.detach();
    }
  } detach{owner};
  ASSERT_EQ(shared->twice.WaitFor(5000), TWaitResult::wrSignaled) << "the owner could not enter its section again";
  EXPECT_FALSE(shared->cs.TryEnter());  // held twice
  shared->leaveOnce.SetEvent();
  ASSERT_EQ(shared->leftOnce.WaitFor(5000), TWaitResult::wrSignaled);
  EXPECT_FALSE(shared->cs.TryEnter());  // still held once
  shared->leaveAll.SetEvent();
  ASSERT_EQ(shared->leftAll.WaitFor(5000), TWaitResult::wrSignaled);
  owner.join();
  EXPECT_TRUE(shared->cs.TryEnter());
  shared->cs.Leave();
}

// Threads fighting for one section, some of them holding it long enough
// that the others give up spinning and sleep on it: every increment made
// under it counts, nested entries included, and every sleeper wakes.
TEST(Kernel, CriticalSectionExcludesAndWakesUnderContention) {
  TCriticalSection cs;
  int64_t counter = 0;  // written only under cs
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        TLock lock(cs);
        if (i % 1000 == t) {
          TLock again(cs);
          ++counter;
        } else {
          ++counter;
        }
        if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t(kThreads) * kRounds);
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

TEST(Kernel, TicksRunAtTenMillionPerSecond) {
  EXPECT_EQ(QueryPerformanceFrequency(), 10000000);
  int64_t a = QueryPerformanceCounter();
  Sleep(10);
  int64_t b = QueryPerformanceCounter();
  EXPECT_GE(b - a, 100000);
}

// "One per core" counts the processors the process may run on, as taskset
// or a container leaves them, not the machine's.
TEST(Kernel, UsableCoresCountsTheAffinityNotTheMachine) {
  unsigned inside = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    inside = UsableCores();
  });
  pinned.join();
  EXPECT_EQ(inside, 1u);
  EXPECT_GE(UsableCores(), 1u);
  EXPECT_LE(UsableCores(), std::max(1u, std::thread::hardware_concurrency()));
}
