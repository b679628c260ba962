/*
 * Lends pooled module collections to requests and runs queued requests in the background. A pool's
 * semaphore counts its idle collections: a request first takes a unit, then marks a collection
 * busy under the pool's lock, and UnacquireXMLCollection reverses both. GetAvailableXMLCollection
 * tries this without waiting before it joins the waiting queue. The dispatch itself is FDispatch's
 * work, on the requesting thread or on a collection's own thread. ExecuteAsync fills a queue that
 * one TXMLAsyncThread empties through the same dispatch. A collection built by
 * CreateNewXMLCollection can be taken only after AddXMLCollection has listed it and released its
 * unit.
 */
#include "app_server/XMLApp.h"

#include <algorithm>
#include <cmath>

#include "app_server/XMLAppEvents.h"
#include "app_server/XMLAppRegistriesPrivate.h"
#include "app_server/XMLCollectionConfig.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLGramSupport.h"

TXMLApplication* XMLApplication = nullptr;

namespace {

constexpr std::u16string_view kSource = u"TXMLApplication";
// How long a waiter sleeps after a wake-up that found no collection.
constexpr uint32_t kRetrySleepMs = 100;
// The longest single wait on a pool's semaphore, so that a killed waiter
// notices within this time.
constexpr int64_t kKillPollMs = 100;

bool Exists(IXMLCursor* cursor) { return cursor && !cursor->GetEOF(); }

// A missing document and a Select that throws both come back as null, which Exists reads as "no
// such node". Callers therefore fall back to their defaults when the configuration cannot be read,
// and need no handling of their own.
TComPtr<IXMLCursor> SelectIn(IXMLCursor* doc, const WideString& path) {
  if (!doc) return nullptr;
  try {
    return doc->Select(path);
  } catch (...) {
    return nullptr;
  }
}

[[noreturn]] void RaiseSemaphoreError() { throw EOSError(u"The pool's semaphore cannot be released"); }

// One unit stands for one idle collection. A release that fails would leave the count short for
// good, so it raises instead of returning a result that a caller could ignore.
void ReleaseUnit(TXMLCollectionPool* Pool) {
  if (!Pool->Semaphore.Release()) RaiseSemaphoreError();
}

}  // namespace

// ---- TXMLUploadProgress ---------------------------------------------------------------------

TXMLUploadProgress::TXMLUploadProgress(const WideString& RequestID)
    : Name(u"TXMLUploadProgress." + RequestID), Event(false, false) {}

TXMLUploadProgress::~TXMLUploadProgress() = default;

// ---- the application --------------------------------------------------------------------------

TXMLApplication::TXMLApplication()
    : FUploads(std::make_unique<TXMLUploadRegistry>()),
      FReplaySessions(std::make_unique<TReplaySessionLinks>()),
      FDispatch(*this, *this, Security, FDispatchOwner) {
  // These callbacks capture this, so the application has to outlive whatever calls them. FDispatch
  // was given Security before its two hooks were set, so nothing may be dispatched until this
  // constructor has finished.
  ReportSystemLog = [](const WideString& Ident, const WideString& Message) { WriteSystemLog(Ident, Message); };
  ApplicationObject = NewApplicationObject(this);
  Security.CheckAuthentication = [this](TXMLCollection* Collection, IXMLRequest2* Request) {
    CheckAuthentication(Collection, Request);
  };
  Security.CheckAuthorization = [this](TXMLCollection* Collection, TCustomXMLComponent* Component,
                                       const WideString& ActionName, IXMLRequest2* Request) {
    CheckAuthorization(Collection, Component, ActionName, Request);
  };
}

TXMLApplication::~TXMLApplication() {
  try {
    // The thread goes first, because the request it is running may still use the pools cleared
    // below. A failure here is only traced, so that the rest of the teardown still takes place.
    StopAsyncThread();
  } catch (...) {
    TraceSwallowed(u"TXMLApplication", u"Destroy - StopAsyncThread");
  }
  {
    TLock lock(FPoolsLock);
    FPools.clear();
    FCollectionCount.store(0);
  }
  DetachApplicationObject(ApplicationObject.get());
  // Another application may have been installed since; the global pointer is cleared only while it
  // still points to this one.
  if (XMLApplication == this) Install(nullptr);
}

void TXMLApplication::Install(TXMLApplication* Application) {
  XMLApplication = Application;
  TXMLApplicationState::Install(Application);
  if (Application && Application->Generator) SetTavrikGenerator(Application->Generator.get());
}

WideString TXMLApplication::InitParam(const WideString& Name) { return InitParamValue(InitParams.get(), Name); }

// Only the exact text "1" switches a parameter on; "true", "01" or an absent parameter leaves it
// off.
bool TXMLApplication::InitParamOn(const WideString& Name) { return InitParam(Name) == u"1"; }

// ---- pools ----------------------------------------------------------------------------------------

TXMLCollectionPool* TXMLApplication::AddPool(const WideString& Name) {
  // The vector holds pointers to the pools, not the pools themselves, so the pointer returned
  // stays valid when later calls make the vector grow. It ends with the application, whose
  // destructor clears the list.
  TLock lock(FPoolsLock);
  FPools.push_back(std::make_unique<TXMLCollectionPool>(Name));
  return FPools.back().get();
}

TXMLCollectionPool* TXMLApplication::FindPool(const WideString& Name) {
  TLock lock(FPoolsLock);
  if (FPools.empty()) return nullptr;
  // An empty name means the first pool added, which thus serves as the default. Among pools with
  // the same name the one added first is found; an unknown name gives null.
  if (Name.empty()) return FPools.front().get();
  for (auto& pool : FPools)
    if (SameTextW(pool->Name, Name)) return pool.get();
  return nullptr;
}

TXMLCollectionPool* TXMLApplication::GetPool(int32_t Index) {
  TLock lock(FPoolsLock);
  // Valid indexes run from 0 to GetPoolCount() - 1. The sign is tested first because a negative
  // index cast to size_t would turn into a huge number.
  if (Index < 0 || size_t(Index) >= FPools.size())
    throw EListError(u"List index out of bounds (" + IntToStrW(Index) + u")");
  return FPools[size_t(Index)].get();
}

int32_t TXMLApplication::GetPoolCount() {
  TLock lock(FPoolsLock);
  return int32_t(FPools.size());
}

// An action without a pool gives an empty name, which FindPool answers with the first pool. A
// result here is therefore no proof that the action exists; ResolveAction tests the name for that.
TXMLCollectionPool* TXMLApplication::PoolOfAction(const WideString& Action) { return FindPool(GetActionPool(Action)); }

// ---- collections -------------------------------------------------------------------------------

TXMLCollection* TXMLApplication::CreateNewXMLCollection(IXMLRequest2* Request, const WideString& PoolName,
                                                        TXMLCollectionPool* Pool) {
  // Held by a plain pointer until it is returned, so each step below may throw: the failure
  // handler at the end detaches the modules and frees the collection. On success the caller
  // receives it, not yet listed in the pool.
  TXMLCollection* collection = new TXMLCollection();
  auto work = [&]() -> TXMLCollection* {
    if (Pool) collection->DBStats = &Pool->DBStats;
    collection->PoolName = PoolName;

    // Whether the configuration defines pools at all is asked apart from whether it defines this
    // one, because AdmitsModule takes the answer into account for each module.
    const bool hasPoolElements = Exists(SelectIn(ServerConfig.get(), u"/*/Pool").get());
    // The name goes in as an XPath literal, so that a quote inside it cannot end the string and
    // break the path.
    TComPtr<IXMLCursor> poolNode = SelectIn(ServerConfig.get(), u"/*/Pool[Name=" + XPathStringLiteral(PoolName) + u"]");
    const bool pooled = Exists(poolNode.get());

    // Affinity.
    collection->ThreadsAffinity =
        (pooled && poolNode->GetValue(u"ThreadsAffinity") == u"1") || ServerSettings().ThreadsAffinity;
    if (collection->ThreadsAffinity) {
      const WideString mask = pooled ? TrimW(poolNode->GetValue(u"ThreadsAffinityMask")) : WideString();
      if (!mask.empty()) {
        // A mask that is not a number becomes 0, and the choice by processor below is not made
        // then; only an empty mask leads to it.
        collection->AffinityMask = int32_t(StrToInt64DefW(mask, 0));
      } else {
        const int32_t processors = ProcessorCount > 0 ? ProcessorCount : GetProcessorCount();
        const int32_t already = Pool ? Pool->Count() : 0;
        // Spreads the collections over the processors in turn, one bit each. With 4 processors and
        // 5 collections already in the pool, 5 % 4 = 1 gives the mask 2, the second processor. The
        // limit of 31 keeps the shift below the sign bit of the int32_t, and the lower limit of 1
        // rules out a division by zero.
        collection->AffinityMask = int32_t(1u << uint32_t(already % std::max(1, std::min(processors, 31))));
      }
    }

    // The dispatch thread.
    const bool threaded =
        (pooled && poolNode->GetValue(u"DispatchThread") == u"1") || ServerSettings().UseActiveScript.value_or(false);
    if (threaded) {
      auto* thread = new TXMLCollectionThread(*this, u"Pool[" + PoolName + u"]");
      // Set before Start, since Execute reads Collection as soon as it is woken and treats null as
      // an error.
      thread->Collection = collection;
      collection->SetDispatchThread(thread);
      thread->Start();
    }

    // The modules admitted to the pool, in registry order.
    if (TWideStrings* registry = ModuleClassRegistry()) {
      for (int i = 0; i < registry->Count(); ++i) {
        const WideString fullName = registry->Get(i);
        auto* item = static_cast<TModuleClassItem*>(registry->GetObject(i));
        WideString moduleName = fullName;
        // Cuts everything up to the first dot, then the leading T of a compiled module.
        // "Shop.TOrders" becomes "Orders" when it is compiled and stays "TOrders" in any other
        // language. The short form is what the configuration is searched for and what the module
        // is named.
        if (size_t dot = moduleName.find(u'.'); dot != WideString::npos) moduleName.erase(0, dot + 1);
        if (item && item->Language == kCompiledModuleTag && !moduleName.empty() && moduleName[0] == u'T')
          moduleName.erase(0, 1);
        TComPtr<IXMLCursor> moduleNode =
            SelectIn(ModulesConfig.get(), u"//XMLModule[Name=" + XPathStringLiteral(moduleName) + u"]");
        if (!AdmitsModule(moduleName, moduleNode.get(), PoolName, hasPoolElements)) continue;
        std::unique_ptr<TXMLModule> module(CreateModule(fullName, item));
        // A class that yields no module is skipped, and the collection is built without it.
        if (!module) continue;
        module->SetName(moduleName);
        if (ModulesConfig) CheckIfNotRegistered(ModulesConfig.get(), module.get());
        // The collection owns the module from Add on, also when one of its
        // components cannot be registered: it is listed by then.
        collection->Add(module.release());
      }
    }

    if (collection->GetNeedToInitialize())
      collection->Initialize(Request, DataSourcesConfig.get(), ModulesConfig.get());
    return collection;
  };
  return AddFailureContext(work, [&] {
    try {
      // The modules are detached before the collection is freed, the same order as in
      // FreeCollection. FDispatch need not forget this collection, as no request has been able to
      // take it yet.
      collection->DetachModules();
    } catch (...) {  // the collection's own failure is the one that goes on
      TraceSwallowed(u"TXMLApplication", u"CreateXMLCollection - DetachModules");
    }
    collection->Free();
    if (Request) gram::LogError(Request, u"TXMLApplication.CreateNewXMLCollection");
  });
}

void TXMLApplication::AddXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection) {
  auto work = [&] {
    TLock lock(Pool->Lock);
    Pool->Collections.push_back(Collection);
    // Takeable runs parallel to Collections, index by index, so it is rebuilt whenever the list
    // gains or loses an entry.
    Pool->RefreshTakeable();
    FCollectionCount.fetch_add(1, std::memory_order_relaxed);
    ++Pool->IdleCount;
    Pool->CheckInvariants();
    // Comes last, when the collection is listed and counted as idle. A waiter woken by the unit
    // still needs Pool->Lock, so it cannot see the pool half changed.
    ReleaseUnit(Pool);
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLApplication.AddXMLCollection"); });
}

void TXMLApplication::FreeCollection(TXMLCollection* Collection) {
  // FDispatch is told while the collection still exists and its modules are still attached; after
  // Free the pointer must not be used by anyone.
  FDispatch.ForgetCollection(Collection);
  Collection->DetachModules();
  Collection->Free();
}

TXMLCollection* TXMLApplication::GetAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request) {
  auto work = [&]() -> TXMLCollection* {
    if (!Pool) throw Exception(u"Unavailable Module");
    static const WideString kLine = u"TXMLApplication.GetAvailableXMLCollection";
    gram::TCallStackLine line(Request, kLine);
    // A request listed here since its arrival waits on from then; one
    // listed in another pool (its action moved meanwhile) starts again here.
    TXMLRequest* self = Request->GetSelf();
    // The exchange clears ArrivalQueue, so from here on this method alone answers for the queue
    // entry, and a later LeaveWaitingQueue finds nothing to remove.
    auto* arrival = self ? static_cast<TXMLCollectionPool*>(std::exchange(self->ArrivalQueue, nullptr)) : nullptr;
    if (arrival && arrival != Pool) {
      arrival->WaitingQueue.Dequeue(Request);
      arrival = nullptr;
    }
    // A request that has waited in this pool since its arrival keeps its earlier start, so that
    // time counts against its limit.
    if (!arrival) Request->SetWaitStart(NowTicks());
    if (TXMLCollection* collection = TakeFreeXMLCollection(Pool, Request)) {
      if (arrival) Pool->WaitingQueue.Dequeue(Request);
      return collection;
    }
    // A request that came through EnterWaitingQueue is already listed in this pool; adding it
    // again would leave an entry behind after the single Dequeue below.
    if (!arrival) Pool->WaitingQueue.Enqueue(Request);
    TXMLCollection* collection = nullptr;
    try {
      collection = WaitForAvailableXMLCollection(Pool, Request);
    } catch (...) {
      // Every way out of the wait removes the entry, a timeout or a kill included; otherwise the
      // queue would go on showing a request that no longer waits.
      Pool->WaitingQueue.Dequeue(Request);
      throw;
    }
    Pool->WaitingQueue.Dequeue(Request);
    if (!collection) throw Exception(u"Unavailable Module");
    return collection;
  };
  return AddFailureContext(work, [&] { gram::LogError(Request, u"TXMLApplication.GetAvailableXMLCollection"); });
}

void TXMLApplication::EnterWaitingQueue(TXMLCollectionPool* Pool, IXMLRequest2* Request) {
  if (!Pool || !Request) return;
  // Starts the clock that GetAvailableXMLCollection and the wait measure from. ArrivalQueue
  // remembers the pool, so that either GetAvailableXMLCollection or LeaveWaitingQueue can remove
  // the entry later.
  Request->SetWaitStart(NowTicks());
  Pool->WaitingQueue.Enqueue(Request);
  if (TXMLRequest* self = Request->GetSelf()) self->ArrivalQueue = Pool;
}

void TXMLApplication::LeaveWaitingQueue(IXMLRequest2* Request) noexcept {
  TXMLRequest* self = Request ? Request->GetSelf() : nullptr;
  // Nothing is left to do when GetAvailableXMLCollection has already taken over the entry, so this
  // can be called at the end of any request.
  if (!self || !self->ArrivalQueue) return;
  try {
    static_cast<TXMLCollectionPool*>(std::exchange(self->ArrivalQueue, nullptr))->WaitingQueue.Dequeue(Request);
  } catch (...) {  // on the way out of a request nothing may fail; the warning trace tells
    TraceSwallowed(u"TXMLApplication", u"LeaveWaitingQueue");
  }
}

// A request that finds a unit and a collection free at once does not wait,
// so it is not queued among the waiting requests. Anything else (no unit,
// no collection for the unit, the request killed or out of time) gives the
// unit back and leaves the request to the wait, which answers it as before.
TXMLCollection* TXMLApplication::TakeFreeXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request) {
  // A wait of 0 ms only asks whether a unit is there. Once it is taken, each path below must
  // either return a collection or give the unit back.
  if (Pool->Semaphore.WaitFor(0) != TWaitResult::wrSignaled) return nullptr;
  TXMLCollection* collection = nullptr;
  try {
    // An asynchronous request has no time limit. For others the ticks since the wait start are
    // turned into milliseconds: with 1,000,000 ticks a second, 250,000 ticks are 250 ms.
    const bool inTime =
        Request->GetAsync() || double(NowTicks() - Request->GetWaitStart()) / double(TicksPerSecond) * 1000.0 <=
                                   double(Request->GetMaxWaitingTime());
    if (inTime && !Request->GetKilled()) collection = InternalGetAvailableXMLCollection(Pool, Request);
  } catch (...) {
    collection = nullptr;  // the wait meets the failure again and reports it
  }
  if (!collection) ReleaseUnit(Pool);
  return collection;
}

bool TXMLApplication::LendIdleXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection,
                                            IXMLRequest2* Request) {
  // A unit stands for some idle collection, not for a particular one. It is taken first, so that
  // lending this collection lowers the semaphore and IdleCount together.
  if (Pool->Semaphore.WaitFor(0) != TWaitResult::wrSignaled) return false;
  bool lent = false;
  try {
    TLock lock(Pool->Lock);
    const auto& list = Pool->Collections;
    // The collection is looked up in the list before any of its fields is read, because the pool
    // may have freed it in the meantime; the pointer may be used only once it is found there.
    if (std::find(list.begin(), list.end(), Collection) != list.end() && Collection->Enabled && !Collection->Busy &&
        !Collection->KillWhenIdle) {
      lent = AcquireXMLCollection(Pool, Collection, Request);
      if (lent) Pool->SetTakeable(Collection, false);
      Pool->CheckInvariants();
    }
  } catch (...) {
    lent = false;
  }
  // Collection gone, disabled, busy or marked to be killed: the unit goes back, after the lock has
  // been left, and the caller learns only that nothing was lent.
  if (!lent) ReleaseUnit(Pool);
  return lent;
}

// The wait keeps the semaphore's count: a pass takes at most one unit and
// gives it back unless it leaves with a collection, and a pass whose wait
// timed out took none and looks at no collection, so no request ever holds
// a collection without the unit that stood for it.
TXMLCollection* TXMLApplication::WaitForAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request) {
  static const WideString kLine = u"TXMLApplication.GetAvailableXMLCollection.WaitForAvailableXMLCollection";
  gram::TCallStackLine line(Request, kLine);
  auto work = [&]() -> TXMLCollection* {
    const int64_t maxWait = Request->GetMaxWaitingTime();
    const bool async = Request->GetAsync();
    // The wait counts from the wait start: a request that waited since its
    // arrival has only the rest, and none left is a wait that timed out.
    int64_t remaining = maxWait;
    if (!async) {
      // With a limit of 250 ms and 30 ms already spent, 220 ms remain, and the loop below waits in
      // slices of 100, 100 and 20 ms. If no unit comes in that time, the request ends with
      // WAIT_TIMEOUT.
      remaining = maxWait - int64_t(double(NowTicks() - Request->GetWaitStart()) / double(TicksPerSecond) * 1000.0);
      if (remaining <= 0) throw ETavrikExit(u"WAIT_TIMEOUT");
    }
    for (;;) {
      // Killed before the wait (while it waited in the host's list): no unit is taken.
      if (Request->GetKilled()) throw ETavrikExit(u"RequestKilled");
      // The wait, in slices short enough to notice a kill.
      TWaitResult result = TWaitResult::wrTimeout;
      int64_t left = std::max<int64_t>(remaining, 0);
      for (;;) {
        const int64_t slice = std::min(left, kKillPollMs);
        result = Pool->Semaphore.WaitFor(uint32_t(slice));
        if (result != TWaitResult::wrTimeout) break;
        left -= slice;
        if (Request->GetKilled()) throw ETavrikExit(u"RequestKilled");
        if (left <= 0) break;
      }
      const bool took = result == TWaitResult::wrSignaled;
      switch (result) {
        case TWaitResult::wrError:
          RaiseLastOSError();
        case TWaitResult::wrAbandoned:
          throw ETavrikExit(u"WAIT_ABANDONED");
        case TWaitResult::wrTimeout:
          // For an asynchronous request a timeout only ends the pass: the next one waits the full
          // maxWait again, until a collection is found, the request is killed or the wait itself
          // fails.
          if (!async) throw ETavrikExit(u"WAIT_TIMEOUT");
          break;
        case TWaitResult::wrSignaled:
          break;
      }
      try {
        if (!async) {
          const double elapsed = double(NowTicks() - Request->GetWaitStart()) / double(TicksPerSecond) * 1000.0;
          // The limit is checked again after the wait, since the thread may have been resumed
          // late. A unit that arrived too late is given back by the handler below, for another
          // waiter to use.
          if (elapsed > double(maxWait)) throw ETavrikExit(u"Timeout");
          remaining = maxWait - int64_t(elapsed);
        }
        if (Request->GetKilled()) throw ETavrikExit(u"RequestKilled");
        if (took) {
          if (TXMLCollection* collection = InternalGetAvailableXMLCollection(Pool, Request)) return collection;
          ReleaseUnit(Pool);
        }
      } catch (...) {
        if (took) ReleaseUnit(Pool);
        throw;
      }
      // The unit just given back may satisfy the next wait at once. Without this pause a pool
      // whose idle collections are all disabled would keep the loop spinning.
      if (took) Sleep(kRetrySleepMs);
    }
  };
  return AddFailureContext(work, [&] { gram::LogError(Request, kLine); });
}

TXMLCollection* TXMLApplication::InternalGetAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request) {
  static const WideString kLine = u"TXMLApplication.RequestHandling.InternalGetAvailableXMLCollection";
  gram::TCallStackLine line(Request, kLine);
  TLock lock(Pool->Lock);
  // One index reads both lists, so the shorter one sets the bound. The scan starts at the front:
  // later collections are used only while the earlier ones cannot be taken.
  const size_t count = std::min(Pool->Collections.size(), Pool->Takeable.size());
  for (size_t i = 0; i < count; ++i) {
    if (!Pool->Takeable[i]) continue;
    TXMLCollection* collection = Pool->Collections[i];
    // Takeable only narrows the search; Enabled and Busy decide. A null result is normal even
    // though the caller holds a unit, because a disabled collection that is idle has a unit too.
    if (collection->Enabled && !collection->Busy && AcquireXMLCollection(Pool, collection, Request)) {
      Pool->Takeable[i] = 0;
      Pool->CheckInvariants();
      return collection;
    }
  }
  return nullptr;
}

bool TXMLApplication::AcquireXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection,
                                           IXMLRequest2* Request) {
  auto work = [&] {
    // The caller must hold Pool->Lock and one unit of the semaphore, as both callers here do.
    // Clearing the Takeable entry is also left to them, since one knows the index and the other
    // only the collection.
    Collection->AcquireTicks = NowTicks();
    Collection->Busy = true;
    --Pool->IdleCount;
    Collection->SetXMLRequest(Request);
    return true;
  };
  return AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLApplication.AcquireXMLCollection"); });
}

void TXMLApplication::UnacquireXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection,
                                             IXMLRequest2* Request) {
  if (!Collection) return;
  auto work = [&] {
    bool idle = false;
    {
      TLock lock(Pool->Lock);
      // The link to the request is cut first, under the lock, so a collection is never offered to
      // the next request with the previous one still attached.
      Collection->SetXMLRequest(nullptr);
      // The collection leaves for good, and the unit taken for it is not given back. With 3
      // collections, 2 of them idle and 2 units, removing the busy one leaves 2 collections, 2
      // idle and 2 units. IdleCount stays as it is because AcquireXMLCollection already lowered
      // it.
      if (Collection->KillWhenIdle) {
        auto& list = Pool->Collections;
        list.erase(std::remove(list.begin(), list.end(), Collection), list.end());
        Pool->RefreshTakeable();
        FCollectionCount.fetch_sub(1, std::memory_order_relaxed);
        FreeCollection(Collection);
      } else {
        Collection->Busy = false;
        // A collection disabled while it was busy becomes idle but not takeable. It still gets its
        // unit back, which is why a waiter can hold a unit and find no collection.
        Pool->SetTakeable(Collection, Collection->Enabled);
        ++Pool->IdleCount;
        idle = true;
      }
      Pool->CheckInvariants();
    }
    // The unit is given back after the lock, so that the waiter it wakes
    // does not wait for the lock next; until then the pool has one idle
    // collection more than units, which only delays a waiter.
    if (idle) ReleaseUnit(Pool);
  };
  AddFailureContext(work, [&] {
    if (LogLevelError)
      TraceError(LogSettings, Request ? Request->GetSelf() : nullptr, kSource,
                 u"UnacquireXMLCollection - " + CurrentExceptionMessage());
    ReRaiseCurrentWithContext(u"TXMLApplication.UnacquireXMLCollection");
  });
}

// ---- the dispatch thread of a collection ---------------------------------------------------------

TXMLCollectionThread::TXMLCollectionThread(TXMLApplication& Application, const WideString& ThreadName)
    : TCustomXMLCollectionThread(ThreadName), FApplication(Application) {}

void TXMLCollectionThread::Execute() {
  while (!Terminated()) {
    StartEvent.WaitFor(INFINITE);
    // Looked at again after the wake-up, because the event also has to be set to end the thread,
    // and then there is no request to run.
    if (Terminated()) break;
    TComPtr<IXMLRequest2> request = Request;
    TXMLCollection* collection = Collection.load();
    if (!request || !collection) {
      if (LogLevelError) TraceError(LogSettings, nullptr, u"TXMLCollectionThread", u"Execute - XMLRequest is nil");
      // Signalled in this case too; DispatchOnThread waits without a time limit and would
      // otherwise never return.
      FinishEvent.SetEvent();
      continue;
    }
    try {
      gram::TCallStackLine line(request.get(), u"TXMLCollectionThread.Execute");
      // The dispatch works on a copy, so Handled changes only when it returns normally.
      bool handled = Handled;
      FApplication.XMLCollectionDispatchRequest(collection, request.get(), handled);
      Handled = handled;
    } catch (const Exception& e) {
      if (LogLevelError)
        TraceError(LogSettings, request->GetSelf(), u"TXMLCollectionThread",
                   u"Execute - Exception in XMLApplication.XMLCollectionDispatchRequest: " + e.Message());
      // The exception must not leave the thread. It is kept here, and DispatchOnThread throws it
      // again on the requesting thread.
      LastException = std::current_exception();
    } catch (...) {
      LastException = std::current_exception();
    }
    Request = nullptr;
    // The thread's own reference is dropped before the signal, so that once the requesting thread
    // goes on, this one no longer keeps the request alive.
    request = nullptr;
    FinishEvent.SetEvent();
  }
}

void TXMLApplication::DispatchOnThread(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled) {
  TCustomXMLCollectionThread* thread = Collection->GetDispatchThread();
  // Everything Execute reads is set before StartEvent, and the results are read only after
  // FinishEvent. These two events are the hand-over between the threads, so the fields must not be
  // touched in between.
  thread->Request = Request;
  thread->Handled = Handled;
  thread->LastException = nullptr;
  {
    gram::TCallStackLine line(
        Request, u"TXMLApplication.DispatchRequest.InternalXMLCollectionDispatchRequest - Resuming Thread");
    thread->StartEvent.SetEvent();
    thread->FinishEvent.WaitFor(INFINITE);
    thread->Request = nullptr;
  }
  // The exchange also empties LastException, so that the thread does not hold on to the exception
  // between requests. When it is thrown, the caller's Handled keeps the value it came with.
  if (std::exception_ptr failure = std::exchange(thread->LastException, nullptr)) std::rethrow_exception(failure);
  Handled = thread->Handled;
}

// ---- dispatch (the dispatch part, XMLAppDispatchPrivate.h) ------------------------------------

void TXMLApplication::DispatchLocalRequest(IXMLRequest2* Request, const WideString& Action) {
  FDispatch.DispatchLocalRequest(Request, Action);
}

bool TXMLApplication::DispatchRequest(IXMLRequest2* Request) { return FDispatch.DispatchRequest(Request); }

void TXMLApplication::GetAvailableXMLCollectionAndDispatchRequest(TXMLCollectionPool* Pool, IXMLRequest2* Request,
                                                                  bool& Handled) {
  FDispatch.GetAvailableXMLCollectionAndDispatchRequest(Pool, Request, Handled);
}

void TXMLApplication::XMLCollectionDispatchRequest(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled) {
  // Also called by TXMLCollectionThread::Execute, so it can run on the collection's thread while
  // the requesting thread waits in DispatchOnThread.
  FDispatch.XMLCollectionDispatchRequest(Collection, Request, Handled);
}

void TXMLApplication::ExecuteActionComponent(TXMLCollection* Collection, IXMLRequest2* Request, TXMLModule* Module,
                                             bool& Handled, TComponent* Component) {
  FDispatch.ExecuteActionComponent(Collection, Request, Module, Handled, Component);
}

// ---- the asynchronous thread ----------------------------------------------------------------------

TXMLAsyncThread::TXMLAsyncThread(TXMLApplication& Application, bool Persistent, const WideString& Directory,
                                 const WideString& ListFileName)
    : TXMLThread(u"TXMLAsyncThread"),
      Queue(Persistent, Directory, ListFileName),
      FApplication(Application),
      FWake(false, false) {
  // Taken once, when the thread object is made: InitParams and Context must be in place before
  // StartAsyncThread or StartAsyncThreadInDatabase is called.
  Queue.InitParams = Application.InitParams;
  Queue.AppContext = TComPtr<IXMLContext>(Application.Context).As<IXMLContext2>();
}

TXMLAsyncThread::~TXMLAsyncThread() { Stop(); }

void TXMLAsyncThread::Stop() {
  // The flag is set before the wake-up, so the loop sees it when it comes out of its wait. A
  // request already running is finished first. Stop may be called twice, as StopAsyncThread and
  // the destructor do: the second call finds the thread finished and does not wait.
  Terminate();
  FWake.SetEvent();
  if (Started() && !Finished()) WaitFor();
}

void TXMLAsyncThread::Execute() {
  int32_t reinitializations = 0;
  while (!Terminated()) {
    // The queue waits while the collections re-initialise (a failure is
    // traced on the first pass only).
    if (FApplication.GetNeedToInitialize()) {
      bool done = false;
      try {
        // The argument is true for the first attempt of a series only. The counter goes back to 0
        // once the collections are ready, so a later series reports its first failure again.
        done = FApplication.ReinitializeCollections(reinitializations++ == 0);
      } catch (...) {
        done = false;
      }
      if (!done) {
        FWake.WaitFor(ReinitializePollMs);
        continue;
      }
    }
    reinitializations = 0;
    TComPtr<IXMLRequest2> request;
    try {
      request = Queue.Dequeue(nullptr);
    } catch (...) {
      // A queue that cannot be read is treated as an empty one: the thread waits and tries again
      // instead of ending.
      request = nullptr;
    }
    if (!request) {
      // True only while the thread waits for want of requests; the pause between attempts to
      // re-initialise does not count as idle.
      FIdle.store(true);
      // A queue in the database also holds what other hosts queued.
      FWake.WaitFor(Queue.IdleWaitMs());
      FIdle.store(false);
      continue;
    }
    FApplication.RunAsyncRequest(request.get());
    // Until its file is let go, a crash runs the request again after the
    // restart, whatever it had committed: at least once, never lost.
    Queue.Done(request.get());
    FRunCount.fetch_add(1);
  }
}

void TXMLApplication::StartAsyncThread(bool Persistent, const WideString& Directory, const WideString& ListFileName) {
  // A thread that is still running is stopped first, which waits for its current request, so two
  // threads never work for one application.
  StopAsyncThread();
  FAsyncThread = std::make_unique<TXMLAsyncThread>(*this, Persistent, Directory, ListFileName);
  // Restored before the thread starts, so the first Dequeue already finds the earlier requests and
  // nothing else uses the queue meanwhile.
  if (Persistent) FAsyncThread->Queue.Restore();
  FAsyncThread->Start();
}

void TXMLApplication::StartAsyncThreadInDatabase(std::shared_ptr<TDacOwnConnection> Connection, const WideString& Table,
                                                 int32_t LeaseSeconds, int32_t PollMs) {
  StopAsyncThread();
  FAsyncThread = std::make_unique<TXMLAsyncThread>(*this, false, WideString(), WideString());
  // The queue is switched to the database before Start, so the thread never reads from the one in
  // memory.
  FAsyncThread->Queue.UseDatabase(std::move(Connection), Table, LeaseSeconds, PollMs);
  FAsyncThread->Start();
}

void TXMLApplication::StopAsyncThread() {
  if (!FAsyncThread) return;
  FAsyncThread->Stop();
  FAsyncThread.reset();
}

// Null while no thread has been started. The pointer leads into the thread object and must not be
// kept beyond StopAsyncThread, nor beyond a new start, which replaces the object.
TXMLRequestQueue* TXMLApplication::GetRequestQueue() { return FAsyncThread ? &FAsyncThread->Queue : nullptr; }

// No action is passed: one named to ExecuteAsync was resolved and written into the request's
// context before the request was queued.
void TXMLApplication::RunAsyncRequest(IXMLRequest2* Request) { DispatchLocalRequest(Request, WideString()); }

// ---- asynchronous execution ---------------------------------------------------------------------

void TXMLApplication::ExecuteAsync(IXMLRequest2* Request, const WideString& Action) {
  // This is the request that gets queued, whether given or created below. Request itself stays
  // null when the caller gave none, and the debug step and the failure handler rely on that.
  TComPtr<IXMLRequest2> request(Request);
  auto work = [&] {
    if (!FAsyncThread) throw Exception(u"No Async thread");
    TComPtr<IXMLContext3> appContext = TComPtr<IXMLContext>(Context).As<IXMLContext3>();
    // A given request keeps the global parameters it already has and receives only the missing
    // ones; a newly created request always gets the application's.
    auto giveGlobals = [&](IXMLRequest2* r, bool onlyMissing) {
      if (!onlyMissing || !r->GetGlobalParams()) r->SetGlobalParams(InitParams.get());
      if (TComPtr<IXMLContext3> own = r->GetContext().As<IXMLContext3>())
        if (!onlyMissing || !own->GetGlobalParams())
          own->SetGlobalParams(TComPtr<IXMLContext>(Context).As<IXMLContext2>().get());
    };
    auto setLocalAddress = [](IXMLContext* context) {
      context->SetValue(u"Request.RemoteAddr", u"127.0.0.1");
      context->SetValue(u"Request.RemoteHost", u"localhost");
    };
    if (request) {
      giveGlobals(request.get(), true);
      if (!Action.empty()) {
        request->GetContext()->SetValue(u"Action", Action);
        ResolveAction(request.get());
        setLocalAddress(request->GetContext().get());
      }
    } else {
      TComPtr<TXMLRequest> created = MakeCom<TXMLRequest>(nullptr, nullptr);
      request = TComPtr<IXMLRequest2>(static_cast<IXMLRequest2*>(created.get()));
      request->GetContext()->SetValue(u"Action", Action);
      ResolveAction(request.get());
      giveGlobals(request.get(), false);
      setLocalAddress(request->GetContext().get());
    }
    TComPtr<IXMLContext> context = request->GetContext();
    // A given request may bring follow-up actions from its earlier use; they are emptied so that
    // they do not go into the queue with it.
    context->SetValue(u"NextAction", WideString());
    context->SetValue(u"ExceptionAction", WideString());
    context->SetValue(names::kAsync, u"1");
    if (!Action.empty()) {
      // Read back from the context, not taken from Action, because ResolveAction may have put
      // another action in its place.
      const WideString resolved = UpperW(context->GetValue(u"Action"));
      context->SetValue(u"Action", resolved);
      request->SetAction(resolved);
    }
    request->SetAsync(true);
    if (Request && Request->GetDebug())
      Request->DebugStep(u"TXMLService", u"ExecuteAsync", Action + u" Async", false, nullptr, WideString(), nullptr,
                         nullptr, nullptr, nullptr);
    // An event handler that reports the request as handled has taken it over; it is then neither
    // logged as queued nor put into the queue here.
    if (DoEnqueueAsyncRequest(request.get())) return;
    // Ticks become seconds and then days: 43,200 seconds give 0.5.
    request->SetStartTime(double(NowTicks()) / double(TicksPerSecond) / 86400.0);
    LogRequest(request.get(), u"Enqueue");
    FAsyncThread->Queue.Enqueue(request.get());
    // While re-initialisation is due, Execute leaves the queue alone, and a wake-up would only cut
    // short its pause between two attempts.
    if (!FNeedToInitialize.load()) FAsyncThread->Wake();
  };
  AddFailureContext(work, [&] {
    const WideString context = u"TXMLApplication.ExecuteAsync - XMLService: " + Action;
    // Without a request of the caller's there is nothing to log the failure on, so it goes on with
    // the context added.
    if (!Request) ReRaiseCurrentWithContext(context);
    gram::LogError(Request, context);
  });
}

void TXMLApplication::ResolveAction(IXMLRequest2* Request) {
  TComPtr<IXMLContext> context = Request->GetContext();
  WideString action = context->GetValue(u"Action");
  // Each replacement is tested like the original. If A has no pool and the handlers answer B, B is
  // looked up next, and they are asked again if it has none either. No answer, or the same name
  // again, ends the search with an error; the context is changed only once an action with a pool
  // is found.
  while (GetActionPool(action).empty()) {
    WideString replacement;
    if (!DoActionNotFound(Request, action, replacement) || replacement == action)
      throw ETavrikExit(u"Component \"" + action + u"\" not found.");
    action = replacement;
  }
  context->SetValue(u"Action", action);
}

bool TXMLApplication::DoActionNotFound(IXMLRequest2* Request, const WideString& Action, WideString& NewAction) {
  TActionNotFoundEventArgs args;
  const bool decided = FireApplicationEvent<TActionNotFoundEventArgs>(
      *this, Request, aeOnActionNotFound, args,
      [](TCustomXMLApplicationEvents* l, IDispatch* sender, TActionNotFoundEventArgs* a) {
        l->OnActionNotFound(sender, a);
      },
      [&] {
        args.Handled = false;
        args.Action = Action;
      },
      [&] { return args.Handled && args.NewAction != Action; }, {u"ActionNotFound", u"OnActionNotFound"});
  // NewAction is written only when a handler marked the event as handled and named a different
  // action; otherwise the caller's variable stays untouched.
  if (decided) NewAction = args.NewAction;
  return decided;
}

// The decision carries over from one member to the next.
bool TXMLApplication::DoEnqueueAsyncRequest(IXMLRequest2* Request) {
  TEnqueueAsyncRequestEventArgs args;
  return FireApplicationEvent<TEnqueueAsyncRequestEventArgs>(
      *this, Request, aeOnEnqueueAsyncRequest, args,
      [](TCustomXMLApplicationEvents* l, IDispatch* sender, TEnqueueAsyncRequestEventArgs* a) {
        l->OnEnqueueAsyncRequest(sender, a);
      },
      [] {}, [&] { return args.Handled; });
}

// ---- module classes ---------------------------------------------------------------------------------

void RegisterModuleClasses(const std::vector<TModuleClass>& Classes) {
  // Added one by one in the order given; if one of them throws, those before it have already been
  // added.
  for (const TModuleClass& moduleClass : Classes) AddModuleClass(moduleClass);
}
