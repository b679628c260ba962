/*
 * Keeps one doubly linked list per shard under that shard's mutex, and sums the atomic counts
 * without locking.
 */
#include "host/DispatchShards.h"

namespace host {

unsigned TDispatchShards::ThreadShard() {
  static std::atomic<unsigned> next{0};
  // Threads are numbered from 0 at their first call: the 17th gets 16 % 16 = 0 and shares the
  // first shard.
  thread_local const unsigned shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

int64_t TDispatchShards::Total() const {
  int64_t total = 0;
  // A single shard may be negative: +1 on one thread and -1 on another still sum to 0.
  for (const TShard& shard : FShards) total += shard.Count.load();
  return total;
}

void TDispatchShards::Add(TEntry& entry, void* owner) {
  entry.In = this;
  entry.Shard = ThreadShard();
  entry.Owner = owner;
  TShard& shard = FShards[entry.Shard];
  std::lock_guard lock(shard.Mutex);
  entry.Prev = nullptr;
  entry.Next = shard.Head;
  if (shard.Head) shard.Head->Prev = &entry;
  shard.Head = &entry;
}

void TDispatchShards::Remove(TEntry& entry) {
  if (entry.In != this) return;
  // The shard stored by Add, not the caller's: another thread may remove the entry.
  TShard& shard = FShards[entry.Shard];
  std::lock_guard lock(shard.Mutex);
  entry.In = nullptr;
  if (entry.Prev) entry.Prev->Next = entry.Next;
  else shard.Head = entry.Next;
  if (entry.Next) entry.Next->Prev = entry.Prev;
  entry.Prev = entry.Next = nullptr;
}

bool TDispatchShards::Empty() const {
  for (const TShard& shard : FShards) {
    std::lock_guard lock(shard.Mutex);
    if (shard.Head) return false;
  }
  return true;
}

}  // namespace host
