#include "host/DispatchShards.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

using host::TDispatchShards;

// Entries added and counts changed on many threads, and ended on others, are
// all seen by the reader, and nothing is left once they end.
TEST(DispatchShards, WhatManyThreadsAddIsSeenWholeAndEndsWhole) {
  TDispatchShards shards;
  constexpr int kThreads = 24, kEach = 50;
  std::vector<std::unique_ptr<TDispatchShards::TEntry>> entries(kThreads * kEach);
  for (auto& e : entries) e = std::make_unique<TDispatchShards::TEntry>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        shards.Count(2);
        shards.Add(*entries[t * kEach + i], entries[t * kEach + i].get());
      }
    });
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(shards.Total(), 2 * kThreads * kEach);
  std::set<void*> seen;
  shards.ForEach([&](void* owner) { seen.insert(owner); });
  EXPECT_EQ(seen.size(), entries.size());
  EXPECT_FALSE(shards.Empty());
  // Ended on other threads than those that added them, in another order; a
  // third of them by going away.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = kEach - 1; i >= 0; --i) {
        auto& entry = entries[((t + 1) % kThreads) * kEach + i];
        if (i % 3) shards.Remove(*entry);
        else entry.reset();
        shards.Count(-1);
        shards.Count(-1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shards.Total(), 0);
  EXPECT_TRUE(shards.Empty());
  // One ended, or never added, ends again as nothing.
  TDispatchShards::TEntry never;
  shards.Remove(never);
  shards.Remove(*entries[1]);
  EXPECT_TRUE(shards.Empty());
}

}  // namespace
