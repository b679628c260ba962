// What the host keeps of its dispatches under way, spread over shards so
// that the threads serving requests at once do not all write one cache line
// (a count, a lock, a set) per request: each thread writes the shard it was
// given on its first use, and the rare readers (the host's stop) go over
// every shard.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace host {

class TDispatchShards {
 public:
  static constexpr unsigned kShards = 16;

  // A dispatch's place among those under way (one per dispatch, kept by it;
  // one that goes while it is under way leaves them).
  struct TEntry {
    TEntry() = default;
    TEntry(const TEntry&) = delete;
    TEntry& operator=(const TEntry&) = delete;
    ~TEntry() {
      if (In) In->Remove(*this);
    }
    TDispatchShards* In = nullptr;  // under way there
    TEntry* Prev = nullptr;
    TEntry* Next = nullptr;
    unsigned Shard = 0;
    void* Owner = nullptr;  // what the entry stands for
  };

  TDispatchShards() = default;
  TDispatchShards(const TDispatchShards&) = delete;
  TDispatchShards& operator=(const TDispatchShards&) = delete;

  // Adds Delta to the count (of the calling thread's shard).
  void Count(int64_t delta) { FShards[ThreadShard()].Count.fetch_add(delta); }
  // The count over every shard.
  int64_t Total() const;

  // Entry (standing for Owner) is under way from now on, until Remove.
  void Add(TEntry& entry, void* owner);
  // Entry is no longer under way (nothing when it was not).
  void Remove(TEntry& entry);
  // Whether no entry is under way.
  bool Empty() const;
  // Calls Visit(Owner) for each entry under way, its shard locked.
  template <class TVisit>
  void ForEach(TVisit&& visit) {
    for (TShard& shard : FShards) {
      std::lock_guard lock(shard.Mutex);
      for (TEntry* e = shard.Head; e; e = e->Next) visit(e->Owner);
    }
  }

 private:
  struct alignas(64) TShard {
    std::atomic<int64_t> Count{0};
    mutable std::mutex Mutex;  // over Head and the entries' links
    TEntry* Head = nullptr;
  };
  static unsigned ThreadShard();
  std::array<TShard, kShards> FShards;
};

}  // namespace host
