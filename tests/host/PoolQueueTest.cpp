// The queue of one pool's web requests: every job runs once, on a thread of
// the pool, oldest first while no thread is idle, and what is queued when
// the queue ends still runs.
#include "host/PoolQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Stats.h"
#include "foundation/XMLRequest.h"

namespace {

// A request as the dispatcher queues it: its wait starts now and lasts a
// minute, so the watcher never takes it in these tests.
TComPtr<TXMLRequest> WaitingRequest() {
  TComPtr<TXMLRequest> request = MakeCom<TXMLRequest>(nullptr, nullptr);
  request->SetMaxWaitingTime(60000);
  request->SetWaitStart(NowTicks());
  return request;
}

// Counts jobs done; waits for a number of them with a bound.
struct TDone {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void Add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool WaitFor(int wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= wanted; });
  }
};

}  // namespace

TEST(PoolQueue, EveryJobRunsOnceOnAThreadOfThePool) {
  struct TCase {
    unsigned threads;
    int producers;
  };
  for (const TCase& c : {TCase{1, 1}, TCase{1, 4}, TCase{4, 4}, TCase{8, 3}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.producers << " producers");
    constexpr int kPerProducer = 2000;
    const int total = kPerProducer * c.producers;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(total));
    std::atomic<int> onProducer{0};
    TDone done;
    host::PoolQueue queue;
    queue.GrowTo(c.threads);
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p)
      producers.emplace_back([&, p] {
        const std::thread::id self = std::this_thread::get_id();
        for (int i = 0; i < kPerProducer; ++i) {
          const int index = p * kPerProducer + i;
          TComPtr<TXMLRequest> request = WaitingRequest();
          queue.Push(request.get(), [&, index, self] {
            if (std::this_thread::get_id() == self) ++onProducer;
            ++runs[size_t(index)];
            done.Add();
          });
          // Now and then the pool runs dry, so its threads go idle and get
          // the next request handed to them.
          if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(done.WaitFor(total)) << done.count << " of " << total << " jobs ran";
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(queue.Threads(), c.threads);
    int wrong = 0;
    for (const std::atomic<int>& n : runs) wrong += n.load() != 1;
    EXPECT_EQ(wrong, 0) << "jobs that did not run exactly once";
    EXPECT_EQ(onProducer.load(), 0) << "jobs run on the thread that queued them";
  }
}

TEST(PoolQueue, QueuedJobsRunOldestFirstOnceAThreadIsFree) {
  host::PoolQueue queue;
  queue.GrowTo(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, release = false;
  std::vector<int> order;
  TDone done;
  TComPtr<TXMLRequest> first = WaitingRequest();
  queue.Push(first.get(), [&] {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  });
  {
    // The pool's one thread holds the first job; the others queue.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return started; }));
  }
  std::vector<TComPtr<TXMLRequest>> requests;
  for (int i = 1; i <= 6; ++i) {
    requests.push_back(WaitingRequest());
    queue.Push(requests.back().get(), [&, i] {
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      done.Add();
    });
  }
  EXPECT_EQ(queue.Count(), 6u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(done.WaitFor(6));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(PoolQueue, WhatIsQueuedRunsBeforeTheQueueEnds) {
  std::atomic<int> ran{0};
  std::vector<TComPtr<TXMLRequest>> requests;
  {
    host::PoolQueue queue;
    queue.GrowTo(2);
    for (int i = 0; i < 50; ++i) {
      requests.push_back(WaitingRequest());
      queue.Push(requests.back().get(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
  // A queue without threads runs what it holds when it ends.
  {
    host::PoolQueue queue;
    for (int i = 0; i < 5; ++i) {
      requests.push_back(WaitingRequest());
      queue.Push(requests.back().get(), [&] { ++ran; });
    }
  }
  EXPECT_EQ(ran.load(), 55);
}
