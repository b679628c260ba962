/*
 * Keeps a pool's collections together with one flag per collection and an idle count. Entry i of
 * Takeable describes entry i of Collections, so a change to the list must be followed by
 * RefreshTakeable, while a change to one collection's state needs only SetTakeable. The three
 * getters here take Lock themselves; the other bookkeeping methods rely on the caller holding it.
 */
#include "app_server/XMLCollectionPool.h"

#include <algorithm>
#include <cassert>
#include <climits>

#include "foundation/Errors.h"
#include "foundation/Trace.h"

namespace {

// Room for the excess units a removed idle collection leaves behind.
constexpr int32_t kSemaphoreMaximum = INT32_MAX / 2;

}  // namespace

TXMLCollectionPool::TXMLCollectionPool(const WideString& PoolName) : Name(PoolName), Semaphore(0, kSemaphoreMaximum) {}

TXMLCollectionPool::~TXMLCollectionPool() {
  for (TXMLCollection* collection : Collections) {
    // Caught per collection, so that one failing detach neither leaves the later collections
    // unfreed nor lets an exception out of the destructor.
    try {
      collection->DetachModules();
    } catch (...) {
      TraceSwallowed(u"TXMLCollectionPool", u"Destroy - DetachModules");
    }
    collection->Free();
  }
  Collections.clear();
}

TXMLCollection* TXMLCollectionPool::GetXMLCollection(int32_t Index) {
  TLock lock(Lock);
  if (Index < 0 || size_t(Index) >= Collections.size())
    throw EListError(u"List index out of bounds (" + IntToStrW(Index) + u")");
  // The pointer is used after the lock is gone; the pool still owns the collection.
  return Collections[size_t(Index)];
}

int32_t TXMLCollectionPool::Count() {
  TLock lock(Lock);
  return int32_t(Collections.size());
}

void TXMLCollectionPool::RefreshTakeable() {
  Takeable.resize(Collections.size());
  for (size_t i = 0; i < Collections.size(); ++i)
    Takeable[i] = Collections[i]->Enabled && !Collections[i]->Busy ? 1 : 0;
}

void TXMLCollectionPool::SetTakeable(TXMLCollection* Collection, bool Value) {
  auto it = std::find(Collections.begin(), Collections.end(), Collection);
  if (it != Collections.end()) Takeable[size_t(it - Collections.begin())] = Value ? 1 : 0;
}

void TXMLCollectionPool::CheckInvariants() const {
#ifndef NDEBUG
  assert(Takeable.size() == Collections.size());
  // Disabled collections count too: of three, one busy and one disabled, two are idle but at most
  // one is takeable.
  int32_t idle = 0;
  for (size_t i = 0; i < Collections.size(); ++i) {
    if (!Collections[i]->Busy) ++idle;
    // Checked one way only: a 0 for a collection that could be lent passes.
    assert(!Takeable[i] || (Collections[i]->Enabled && !Collections[i]->Busy));
  }
  assert(IdleCount == idle);
#endif
}

int32_t TXMLCollectionPool::GetIdleCount() {
  TLock lock(Lock);
  return IdleCount;
}
