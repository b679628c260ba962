// A value that every request reads and that seldom changes (a file read
// again when it changed). Each thread keeps the version it read last and,
// while nothing changed, only compares a version number: readers take no
// lock and write nothing, so the threads of a busy server do not pass one
// cache line from processor to processor at every check.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <class T>
class TReadMostly {
 public:
  TReadMostly() : FValue(std::make_shared<const T>()) {}
  explicit TReadMostly(T value) : FValue(std::make_shared<const T>(std::move(value))) {}
  TReadMostly(const TReadMostly&) = delete;
  TReadMostly& operator=(const TReadMostly&) = delete;

  // The current value. The reference stays good while this thread does not
  // read this object again (it may read others).
  const T& Read() const {
    TSeen& seen = Seen();
    const uint64_t version = FVersion.load(std::memory_order_acquire);
    if (seen.Version != version) {
      std::lock_guard<std::mutex> lock(FLock);
      seen.Value = FValue;
      seen.Version = FVersion.load(std::memory_order_relaxed);
    }
    return *seen.Value;
  }

  // Replaces the value; a reader sees the new one at its next Read.
  void Write(T value) {
    std::shared_ptr<const T> next = std::make_shared<const T>(std::move(value));
    std::lock_guard<std::mutex> lock(FLock);
    FValue.swap(next);
    FVersion.fetch_add(1, std::memory_order_release);
  }  // the old value goes when the last thread that read it reads again

 private:
  struct TSeen {
    uint64_t Id = 0;
    uint64_t Version = 0;
    std::shared_ptr<const T> Value;
  };
  static constexpr size_t kSeenPerThread = 16;

  // This thread's record of this object. A thread keeps a few; the oldest
  // goes when one more is needed (objects that went away leave theirs).
  TSeen& Seen() const {
    thread_local std::vector<TSeen> seen;
    for (TSeen& s : seen)
      if (s.Id == FId) return s;
    if (seen.size() >= kSeenPerThread) seen.erase(seen.begin());
    seen.push_back(TSeen{FId, 0, nullptr});
    return seen.back();
  }
  static uint64_t NewId() {
    static std::atomic<uint64_t> ids{0};
    return ids.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // What readers look at, on a cache line of its own.
  alignas(64) const uint64_t FId = NewId();
  std::atomic<uint64_t> FVersion{1};
  alignas(64) mutable std::mutex FLock;
  std::shared_ptr<const T> FValue;
};
