#include "foundation/HandBack.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

class TThreadInbox {
 public:
  // False when the inbox is closed: the caller keeps the reference.
  bool Put(TComPtr<IUnknown>& ref) {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOpen) return false;
    FItems.push_back(std::move(ref));
    FCount.store(int(FItems.size()), std::memory_order_release);
    return true;
  }

  // Releases the waiting references outside the lock: releasing one may
  // hand back another. Only the inbox's thread drains. The two lists swap
  // and keep their room, so no list is freed by another thread than the one
  // that grew it.
  void Drain() {
    if (FInDrain || FCount.load(std::memory_order_acquire) == 0) return;
    FInDrain = true;  // a release that stores a reference drains no further
    {
      std::lock_guard<std::mutex> lock(FLock);
      FItems.swap(FDraining);
      FCount.store(0, std::memory_order_relaxed);
    }
    FDraining.clear();
    FInDrain = false;
  }

  void Open() {
    std::lock_guard<std::mutex> lock(FLock);
    FOpen = true;
  }

  // Closes and releases what waits; later hand-backs release at once.
  void Close() {
    std::vector<TComPtr<IUnknown>> items;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FOpen = false;
      items.swap(FItems);
      FCount.store(0, std::memory_order_relaxed);
    }
  }

  int Pending() const { return FCount.load(std::memory_order_acquire); }

  TThreadInbox* NextFree = nullptr;  // in the list of closed inboxes

 private:
  std::mutex FLock;
  std::vector<TComPtr<IUnknown>> FItems;
  std::vector<TComPtr<IUnknown>> FDraining;  // the inbox thread's
  bool FInDrain = false;                     // the inbox thread's
  std::atomic<int> FCount{0};
  bool FOpen = false;
};

namespace {

std::mutex gFreeLock;
TThreadInbox* gFree = nullptr;  // closed inboxes, for the next threads

TThreadInbox* TakeInbox() {
  TThreadInbox* inbox = nullptr;
  {
    std::lock_guard<std::mutex> lock(gFreeLock);
    if ((inbox = gFree)) gFree = inbox->NextFree;
  }
  if (!inbox) inbox = new TThreadInbox();  // never freed (see the header)
  inbox->NextFree = nullptr;
  inbox->Open();
  return inbox;
}

void GiveBackInbox(TThreadInbox* inbox) {
  inbox->Close();
  std::lock_guard<std::mutex> lock(gFreeLock);
  inbox->NextFree = gFree;
  gFree = inbox;
}

thread_local TThreadInbox* tInbox = nullptr;
thread_local bool tEnded = false;

// Closes the thread's inbox and gives it back when the thread ends.
struct TThreadEnd {
  ~TThreadEnd() {
    tEnded = true;
    if (TThreadInbox* inbox = std::exchange(tInbox, nullptr)) GiveBackInbox(inbox);
  }
};

}  // namespace

namespace handback {

TThreadInbox* CurrentInbox() {
  if (!tInbox) {
    if (tEnded) return nullptr;  // the thread's objects are being destroyed
    thread_local TThreadEnd end;
    tInbox = TakeInbox();
  }
  return tInbox;
}

void DrainCurrentInbox() {
  if (tInbox) tInbox->Drain();
}

void HandBack(TThreadInbox* owner, TComPtr<IUnknown> ref) {
  if (!owner || owner == tInbox) return;  // released here
  owner->Put(ref);                        // when closed, ref is still ours and released here
}

int PendingInCurrentInbox() { return tInbox ? tInbox->Pending() : 0; }

}  // namespace handback
