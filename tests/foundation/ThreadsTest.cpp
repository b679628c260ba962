#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include "foundation/Files.h"
#include "foundation/Process.h"
#include "foundation/Stats.h"
#include "foundation/Threads.h"
#include "foundation/Trace.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

namespace tavrik_test {

class TSampleThread : public TXMLThread {
 public:
  using TXMLThread::TXMLThread;
  ~TSampleThread() override { WaitFor(); }
  std::atomic<bool> ran{false};

 protected:
  void Execute() override { ran = true; }
};

// Ends when told and frees itself; Deleted counts the objects gone whole
// (after every destructor, the registry's unlisting included). GCC takes the
// class's own operator delete for a mismatch with the global new it calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
class TLateThread : public TXMLThread {
 public:
  // Made here only: the pairing of new and delete stays in this class.
  static TLateThread* Create(TEvent& go) { return new TLateThread(go); }
  static void* operator new(size_t size) { return ::operator new(size); }
  static void operator delete(void* p) {
    ::operator delete(p);
    ++Deleted;
  }
  static inline std::atomic<int> Deleted{0};
  // Counted as its destruction begins, before the base class unlists it.
  static inline std::atomic<int> Destroyed{0};
  ~TLateThread() override { ++Destroyed; }

 protected:
  void Execute() override {
    FGo.WaitFor(30000);
    if (LogLevelInfo) TraceInfo(LogSettings, nullptr, u"TLateThread", u"ending");
  }

 private:
  explicit TLateThread(TEvent& go) : TXMLThread(u"TLateThread"), FGo(go) { FreeOnTerminate = true; }
  TEvent& FGo;
};

#pragma GCC diagnostic pop

// Its destructor holds the object half destroyed until told.
class TSlowToGo : public TXMLThread {
 public:
  TEvent* inside = nullptr;
  TEvent* go = nullptr;
  ~TSlowToGo() override {
    WaitFor();
    inside->SetEvent();
    go->WaitFor(30000);
  }

 protected:
  void Execute() override {}
};

class TLeafThread final : public TSlowToGo {};

}  // namespace tavrik_test

using tavrik_test::TLateThread;
using tavrik_test::TLeafThread;
using tavrik_test::TSampleThread;

namespace {
// Installs a registry for one test.
struct RegistryScope {
  TThreadRegistry registry;
  TThreadRegistry* saved = ThreadRegistry;
  explicit RegistryScope(int32_t first = 0) : registry(first) { ThreadRegistry = &registry; }
  ~RegistryScope() { ThreadRegistry = saved; }
};
}  // namespace

TEST(Threads, RegistryNumbersAreNeverReused) {
  RegistryScope scope;
  auto a = std::make_unique<TSampleThread>();
  auto b = std::make_unique<TSampleThread>(u"TXMLSMTPThread");
  EXPECT_EQ(a->ID, 0);
  EXPECT_EQ(b->ID, 1);
  EXPECT_EQ(scope.registry.Threads, (std::vector<TXMLThread*>{a.get(), b.get()}));
  a.reset();
  auto c = std::make_unique<TSampleThread>();
  EXPECT_EQ(c->ID, 2);
  EXPECT_EQ(scope.registry.Threads, (std::vector<TXMLThread*>{b.get(), c.get()}));
  EXPECT_EQ(b->ThreadClassName(), u"TXMLSMTPThread");
  EXPECT_EQ(c->ThreadClassName(), u"tavrik_test::TSampleThread");
  EXPECT_LE(std::abs(c->StartTime - Now()), 1.0 / 86400);
  c->Start();
  c->WaitFor();
  EXPECT_TRUE(c->ran);
  UnregisterThread(&scope.registry, 99);  // not listed: nothing
  EXPECT_EQ(scope.registry.Threads.size(), 2u);
}

TEST(Threads, ConcurrentCreationGivesDistinctNumbers) {
  RegistryScope scope(100);
  std::vector<std::unique_ptr<TSampleThread>> made[8];
  std::vector<std::thread> creators;
  for (auto& list : made)
    creators.emplace_back([&list] {
      for (int i = 0; i < 50; ++i) list.push_back(std::make_unique<TSampleThread>());
    });
  for (auto& c : creators) c.join();
  std::set<int32_t> ids;
  for (auto& list : made)
    for (auto& t : list) ids.insert(t->ID);
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(*ids.begin(), 100);
  EXPECT_EQ(scope.registry.Threads.size(), 400u);
  for (auto& list : made) list.clear();
  EXPECT_TRUE(scope.registry.Threads.empty());
}

TEST(Threads, WithoutRegistryThreadsRunWithIDZero) {
  TThreadRegistry* saved = ThreadRegistry;
  ThreadRegistry = nullptr;
  {
    TSampleThread t;
    EXPECT_EQ(t.ID, 0);
    t.Start();
    t.WaitFor();
    EXPECT_TRUE(t.ran);
    // A registry made meanwhile keeps its own thread 0.
    RegistryScope scope;
    TSampleThread listed;
    EXPECT_EQ(listed.ID, 0);
    ThreadRegistry = nullptr;
  }
  ThreadRegistry = saved;
}

// A list read while a thread object is being destroyed gets the class the
// object was made as, never the base its destruction has reached.
TEST(Threads, TheClassNameStaysWholeWhileTheObjectIsDestroyed) {
  RegistryScope scope;
  TEvent inside(true, false), go(true, false);
  auto* t = new TLeafThread;
  t->inside = &inside;
  t->go = &go;
  t->Start();
  std::thread destroyer([t] { delete t; });
  ASSERT_EQ(inside.WaitFor(10000), TWaitResult::wrSignaled);
  std::vector<WideString> names;
  {
    TLock lock(scope.registry.Lock);
    for (TXMLThread* listed : scope.registry.Threads) names.push_back(listed->ThreadClassName());
  }
  go.SetEvent();
  destroyer.join();
  EXPECT_EQ(names, std::vector<WideString>{u"tavrik_test::TLeafThread"});
  EXPECT_TRUE(scope.registry.Threads.empty());
}

TEST(Threads, RequestListAndCounter) {
  auto* r1 = reinterpret_cast<TXMLRequest*>(0x1000);
  auto* r2 = reinterpret_cast<TXMLRequest*>(0x2000);
  RegisterRequest(r1);
  RegisterRequest(r2);
  UnregisterRequest(r1);
  UnregisterRequest(r1);  // absent: nothing
  {
    TLock lock(RequestListLock);
    EXPECT_EQ(std::count(RequestList.begin(), RequestList.end(), r2), 1);
    EXPECT_EQ(std::count(RequestList.begin(), RequestList.end(), r1), 0);
  }
  UnregisterRequest(r2);

  RequestCounter = 0;
  EXPECT_EQ(NewRequestNumber(), 1);
  std::vector<int32_t> numbers[8];
  std::vector<std::thread> threads;
  for (auto& n : numbers)
    threads.emplace_back([&n] {
      for (int i = 0; i < 1000; ++i) n.push_back(NewRequestNumber());
    });
  for (auto& t : threads) t.join();
  std::set<int32_t> all;
  for (auto& n : numbers) all.insert(n.begin(), n.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.rbegin(), 8001);
}

TEST(Process, StartAndStop) {
  ASSERT_FALSE(FoundationStarted());
  TDateTime savedDate = StartDateTime;
  int64_t savedTicks = StartTicks;
  bool savedActive = LogActive;
  TFoundationOptions options;
  options.Log.Buffered = true;
  options.Log.DefaultOn = true;
  options.Log.LogDir = u"C:\\processtest\\" + IntToStrW(getpid());
  options.FlushPeriodMs = 60000;  // only the last pass at shutdown
  options.FirstThreadID = 5;
  win::DeleteTree(options.Log.LogDir);
  StartFoundation(options);
  EXPECT_TRUE(FoundationStarted());
  EXPECT_EQ(TicksPerSecond, QueryPerformanceFrequency());
  EXPECT_EQ(ProcessorCount, GetProcessorCount());
  ASSERT_NE(LogSettings, nullptr);
  ASSERT_NE(FileWriteBuffer, nullptr);
  ASSERT_NE(FileStats, nullptr);
  ASSERT_NE(GZipStats, nullptr);
  ASSERT_NE(ThreadRegistry, nullptr);
  EXPECT_THROW(StartFoundation(options), EInvalidOperation);
  {
    TSampleThread t;
    EXPECT_EQ(t.ID, 5);
  }
  LogActive = true;
  TraceInfo(LogSettings, nullptr, u"Host", u"started");
  WideString file = PathCombine(options.Log.LogDir, GetTraceFileName());
  EXPECT_FALSE(win::FileExists(file));
  StopFoundation();
  LogActive = savedActive;
  EXPECT_FALSE(FoundationStarted());
  EXPECT_EQ(LogSettings, nullptr);
  EXPECT_EQ(ThreadRegistry, nullptr);
  EXPECT_EQ(FileStats, nullptr);
  WideString text;
  ReadStringFromFile(text, file);
  EXPECT_NE(text.find(u" Host 3 started\r\n"), WideString::npos);
  win::DeleteTree(options.Log.LogDir);
  StartDateTime = savedDate;
  StartTicks = savedTicks;
}

namespace {

// Start-up values put back after a test that starts the foundation.
struct FoundationScope {
  TDateTime date = StartDateTime;
  int64_t ticks = StartTicks;
  ~FoundationScope() {
    StopFoundation();
    StartDateTime = date;
    StartTicks = ticks;
  }
};

TFoundationOptions QuickOptions(uint32_t stopWaitMs) {
  TFoundationOptions options;
  options.Log.LogDir = u"C:\\processtest\\" + IntToStrW(getpid());
  options.StopWaitMs = stopWaitMs;
  return options;
}

bool WaitForDeleted(int count) {
  return WaitUntil([&] { return TLateThread::Deleted >= count; }, std::chrono::milliseconds(10000));
}

}  // namespace

// StopFoundation waits for a self-freeing thread that is still at work, so
// it never ends against freed state.
TEST(Process, StopFoundationWaitsForListedThreads) {
  ASSERT_FALSE(FoundationStarted());
  FoundationScope scope;
  StartFoundation(QuickOptions(30000));
  TEvent go(true, false);
  int before = TLateThread::Deleted;
  int destroyedBefore = TLateThread::Destroyed;
  TLateThread::Create(go)->Start();
  std::thread release([&] {
    Sleep(200);
    go.SetEvent();
  });
  StopFoundation();
  // Its destruction had begun and it was unlisted before the state went;
  // the memory is freed just after the unlisting, on its own thread.
  EXPECT_EQ(TLateThread::Destroyed, destroyedBefore + 1);
  EXPECT_TRUE(WaitForDeleted(before + 1));
  release.join();
}

// A thread that outlives StopFoundation's wait unlists itself from nothing:
// neither the freed registry nor the next one, where another thread now has
// its number.
TEST(Process, AThreadThatOutlivesStopFoundationLeavesTheNextRegistryAlone) {
  ASSERT_FALSE(FoundationStarted());
  FoundationScope scope;
  bool savedActive = LogActive, savedInfo = LogLevelInfo;
  LogActive = LogLevelInfo = true;
  StartFoundation(QuickOptions(50));
  TEvent go(true, false);
  int before = TLateThread::Deleted;
  TLateThread* late = TLateThread::Create(go);
  int32_t lateID = late->ID;
  late->Start();
  StopFoundation();  // the wait ends first
  EXPECT_EQ(TLateThread::Deleted, before);
  EXPECT_EQ(ThreadRegistry, nullptr);
  StartFoundation(QuickOptions(50));
  {
    TSampleThread fresh;
    EXPECT_EQ(fresh.ID, lateID);
    go.SetEvent();
    ASSERT_TRUE(WaitForDeleted(before + 1));
    TLock lock(ThreadRegistry->Lock);
    EXPECT_EQ(ThreadRegistry->Threads, std::vector<TXMLThread*>{&fresh});
  }
  LogActive = savedActive;
  LogLevelInfo = savedInfo;
}
