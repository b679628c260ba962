// TXMLCollectionPool: one named pool of collections, with the bookkeeping
// the application's wait reads: which collections are idle and lendable,
// the semaphore with one unit per idle collection, the requests waiting
// for one, and the pool's statistics records.
//
// Lifetime: the application owns its pools (TXMLApplication::AddPool); a
// pool owns its collections and frees them when it goes. Threads: any;
// Lock guards what the comments below say it guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "app_server/XMLCollection.h"
#include "app_server/XMLRequestQueue.h"
#include "foundation/Stats.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

class TXMLCollectionPool {
 public:
  explicit TXMLCollectionPool(const WideString& Name);
  // Frees the pool's collections (their modules detached first).
  ~TXMLCollectionPool();
  TXMLCollectionPool(const TXMLCollectionPool&) = delete;
  TXMLCollectionPool& operator=(const TXMLCollectionPool&) = delete;

  const WideString Name;
  // Guards Collections, Takeable, IdleCount and the collections' Busy,
  // Enabled and KillWhenIdle flags.
  TCriticalSection Lock;
  std::vector<TXMLCollection*> Collections;  // owned
  // One entry per entry of Collections: whether it is Enabled and not Busy,
  // so that the scan for a free collection reads the pool alone and not
  // each collection (whose flags other threads keep writing).
  std::vector<uint8_t> Takeable;
  int32_t IdleCount = 0;
  // One unit per collection given to the pool or given back to it.
  TSemaphore Semaphore;
  // The requests now waiting for a collection of this pool.
  TXMLRequestQueue WaitingQueue;
  TStats PoolStats;      // each dispatch on the pool
  TStats OverheadStats;  // from a request's start to the moment it got its collection
  TStats DBStats;        // database time of the pool's collections
  std::atomic<int64_t> WaitingTicks{0};

  // The collection at Index; the list's range error outside.
  TXMLCollection* GetXMLCollection(int32_t Index);
  int32_t Count();
  // The idle count and the semaphore's units, read under the lock (for
  // administration pages and tests).
  int32_t GetIdleCount();
  int32_t GetUnits() { return Semaphore.Count(); }
  // Takeable read again from the collections; under Lock, after a change
  // of Collections or of a collection's Enabled.
  void RefreshTakeable();
  // Takeable of Collection set to Value (under Lock).
  void SetTakeable(TXMLCollection* Collection, bool Value);
  // Asserts (in builds with assertions, the sanitizer build) that the
  // counts agree with the collections: IdleCount is the number of
  // collections not Busy, and a Takeable entry is set only for an Enabled
  // collection that is not Busy. Under Lock, after each change of them.
  void CheckInvariants() const;
};
