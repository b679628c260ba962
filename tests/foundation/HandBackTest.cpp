#include "foundation/HandBack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records the thread that freed it.
class TFreedOn : public TInterfacedObject {
 public:
  explicit TFreedOn(std::thread::id* freedOn) : FFreedOn(freedOn) {}
  ~TFreedOn() override { *FFreedOn = std::this_thread::get_id(); }

 private:
  std::thread::id* FFreedOn;
};

IUnknown* NewObject(std::thread::id* freedOn) { return static_cast<IUnknown*>(new TFreedOn(freedOn)); }

// A thread that runs the jobs it is given, one at a time, until it is
// stopped; a job is waited for.
class TWorker {
 public:
  TWorker() : FThread([this] { Loop(); }) {}
  ~TWorker() {
    Run(nullptr);
    FThread.join();
  }
  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(FLock);
    FJob = job ? std::move(job) : [this] { FStop = true; };
    FHasJob = true;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return !FHasJob; });
  }
  std::thread::id Id() const { return FThread.get_id(); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStop) {
      FChanged.wait(lock, [this] { return FHasJob; });
      FJob();
      FHasJob = false;
      FChanged.notify_all();
    }
  }
  std::mutex FLock;
  std::condition_variable FChanged;
  std::function<void()> FJob;
  bool FHasJob = false;
  bool FStop = false;
  std::thread FThread;
};

TEST(HandBack, AReferenceReplacedOnAnotherThreadIsFreedByTheThreadThatStoredIt) {
  TWorker storing, replacing;
  THandedRef<IUnknown> ref;
  std::thread::id freedOn;
  storing.Run([&] { ref.Assign(NewObject(&freedOn)); });
  std::thread::id secondFreedOn;
  replacing.Run([&] {
    ref.Assign(NewObject(&secondFreedOn));
    EXPECT_EQ(freedOn, std::thread::id()) << "freed by the replacing thread";
  });
  // The storing thread frees it at its next store (of any reference).
  THandedRef<IUnknown> other;
  std::thread::id otherFreedOn;
  storing.Run([&] {
    EXPECT_EQ(handback::PendingInCurrentInbox(), 1);
    other.Assign(NewObject(&otherFreedOn));
    EXPECT_EQ(handback::PendingInCurrentInbox(), 0);
  });
  EXPECT_EQ(freedOn, storing.Id());
  // Replaced on the thread that stored it: freed at once, there.
  replacing.Run([&] {
    ref.Assign(nullptr);
    EXPECT_EQ(secondFreedOn, std::this_thread::get_id());
  });
  storing.Run([&] { other.Assign(nullptr); });
  EXPECT_EQ(otherFreedOn, storing.Id());
}

TEST(HandBack, ReferencesOfAThreadThatEndsAreFreedAtItsEndOrAtOnce) {
  THandedRef<IUnknown> waiting, late;
  std::thread::id waitingFreedOn, lateFreedOn, stored;
  auto storing = std::make_unique<TWorker>();
  stored = storing->Id();
  storing->Run([&] {
    waiting.Assign(NewObject(&waitingFreedOn));
    late.Assign(NewObject(&lateFreedOn));
  });
  std::thread([&] { waiting.Assign(nullptr); }).join();
  EXPECT_EQ(waitingFreedOn, std::thread::id()) << "waits for the storing thread";
  storing.reset();  // the thread ends: what waits in its inbox is freed there
  EXPECT_EQ(waitingFreedOn, stored);
  // Replaced after the storing thread ended: freed by the replacing thread.
  std::thread::id replacedOn;
  std::thread([&] {
    late.Assign(nullptr);
    replacedOn = std::this_thread::get_id();
  }).join();
  EXPECT_EQ(lateFreedOn, replacedOn);
}

// Many threads storing into and replacing the same few references: every
// object is freed exactly once, none is left over.
TEST(HandBack, EveryObjectIsFreedOnceUnderContention) {
  constexpr int kThreads = 8, kRounds = 2000, kRefs = 4;
  std::atomic<int> made{0}, freed{0};
  class TCounted : public TInterfacedObject {
   public:
    explicit TCounted(std::atomic<int>* freed) : FFreed(freed) {}
    ~TCounted() override { FFreed->fetch_add(1); }

   private:
    std::atomic<int>* FFreed;
  };
  std::vector<THandedRef<IUnknown>> refs(kRefs);
  std::mutex locks[kRefs];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int r = (i + t) % kRefs;
        std::lock_guard<std::mutex> lock(locks[r]);  // one user at a time, as a collection has
        made.fetch_add(1);
        refs[size_t(r)].Assign(static_cast<IUnknown*>(new TCounted(&freed)));
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(freed.load(), made.load() - kRefs);
  refs.clear();
  EXPECT_EQ(freed.load(), made.load());
}

}  // namespace
