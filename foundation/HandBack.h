// References that a thread leaves in an object served by other threads
// afterwards (a collection's state between requests, lent to whichever
// thread asks next) and that the next thread replaces. The object behind
// such a reference is best freed by the thread that stored it: its memory
// is still in that processor's cache and goes back to that thread's
// allocator cache. Freed by the thread that replaces it, every line of it
// (a whole document, node by node) crosses from one processor to another,
// and the freed blocks then serve that thread's next allocations from lines
// another processor wrote last.
//
// Every thread that stores such a reference has an inbox. A reference
// replaced on another thread is put in the inbox of the thread that stored
// it, which releases it the next time it stores one (or when it ends). A
// reference replaced on the thread that stored it, or whose thread has
// ended, is released at once.
#pragma once

#include "platform/com/Unknown.h"

class TThreadInbox;

namespace handback {

// The calling thread's inbox (made at its first use, closed when the
// thread ends). Inboxes are never freed: a closed one is given to the next
// thread that asks, so a reference may name an inbox that a later thread
// took over, which only changes which thread releases it.
TThreadInbox* CurrentInbox();
// Releases what other threads handed back to the calling thread.
void DrainCurrentInbox();
// Releases Ref on the thread of Owner: at once when Owner is null, the
// calling thread's inbox or closed; else at that thread's next drain.
void HandBack(TThreadInbox* owner, TComPtr<IUnknown> ref);
// References waiting in the calling thread's inbox (for tests).
int PendingInCurrentInbox();

}  // namespace handback

// A reference that its storing thread releases (see above). Reading it is
// the same as reading the TComPtr it holds.
template <class T>
class THandedRef {
 public:
  THandedRef() = default;
  THandedRef(const THandedRef&) = delete;
  THandedRef& operator=(const THandedRef&) = delete;
  // Released at once: the object holding the reference is going away.
  ~THandedRef() = default;

  // Stores Value; the reference replaced goes back to the thread that
  // stored it.
  void Assign(T* value) {
    handback::DrainCurrentInbox();
    TThreadInbox* owner = handback::CurrentInbox();
    if (FRef.get() == value) {
      FOwner = owner;
      return;
    }
    T* old = FRef.Detach();
    TThreadInbox* oldOwner = FOwner;
    FRef = value;
    FOwner = owner;
    if (old) handback::HandBack(oldOwner, TComPtr<IUnknown>::Attach(static_cast<IUnknown*>(old)));
  }

  T* get() const { return FRef.get(); }
  const TComPtr<T>& Ref() const { return FRef; }
  explicit operator bool() const { return bool(FRef); }

 private:
  TComPtr<T> FRef;
  TThreadInbox* FOwner = nullptr;
};
