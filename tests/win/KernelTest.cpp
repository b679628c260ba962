#include <gtest/gtest.h>

#include <atomic>

#include "platform/win/Kernel.h"

TEST(Kernel, SemaphoreOutcomes) {
  TSemaphore s(1, 2);
  EXPECT_EQ(s.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(s.WaitFor(20), TWaitResult::wrTimeout);
  EXPECT_TRUE(s.Release(2));
  EXPECT_FALSE(s.Release(1));  // past the maximum
  EXPECT_EQ(s.Count(), 2);
  TSemaphore t(0, 1);
  TFunctionThread th([&](TThread&) { Sleep(20); t.Abandon(); }, false);
  EXPECT_EQ(t.WaitFor(5000), TWaitResult::wrAbandoned);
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
  for (int i = 0; i < 500 && ended == 0; ++i) Sleep(2);
  EXPECT_EQ(ended.load(), 1);

  Counter c;
  c.Start();
  c.Terminate();
  EXPECT_EQ(c.WaitFor(), 7);
  EXPECT_TRUE(c.Finished());
}

TEST(Kernel, CriticalSectionIsReentrant) {
  TCriticalSection cs;
  TLock a(cs);
  TLock b(cs);
  SUCCEED();
}

TEST(Kernel, TicksRunAtTenMillionPerSecond) {
  EXPECT_EQ(QueryPerformanceFrequency(), 10000000);
  int64_t a = QueryPerformanceCounter();
  Sleep(10);
  int64_t b = QueryPerformanceCounter();
  EXPECT_GE(b - a, 100000);
}
