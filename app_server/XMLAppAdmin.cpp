// The administration operations: collections added, removed, enabled,
// disabled, suspended and resumed; requests killed; re-initialization;
// the upload registry. A collection is addressed by its pool's name (blank:
// the first pool) and its index in the pool's list.
#include <algorithm>
#include <vector>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppRegistriesPrivate.h"
#include "foundation/Errors.h"
#include "foundation/XMLRequest.h"

namespace {

int32_t IndexOf(const WideString& Index) {
  int64_t value = 0;
  if (!TryStrToInt64W(TrimW(Index), value)) throw EConvertError(u"'" + Index + u"' is not a valid integer value");
  return int32_t(value);
}

}  // namespace

void TXMLApplication::AddNewXMLCollection(IXMLRequest2* Request, const WideString& PoolName) {
  TXMLCollectionPool* pool = FindPool(PoolName);
  if (!pool) return;
  AddXMLCollection(pool, CreateNewXMLCollection(Request, PoolName.empty() ? WideString(u"User") : PoolName, pool));
}

namespace {

// Runs Action on the collection at Index of the named pool, under the pool's
// lock; nothing for an unknown pool. Failures are raised again under Context.
template <class F>
void OnCollection(TXMLApplication& App, const WideString& PoolName, int32_t Index, const WideString& Context,
                  F&& Action) {
  auto work = [&] {
    TXMLCollectionPool* pool = App.FindPool(PoolName);
    if (!pool) return;
    TLock lock(pool->Lock);
    Action(*pool, pool->GetXMLCollection(Index));
  };
  AddFailureContext(work, [&] { ReRaiseCurrentWithContext(Context); });
}

}  // namespace

void TXMLApplication::KillModule(const WideString& PoolName, int32_t Index) {
  OnCollection(*this, PoolName, Index,
               u"TXMLApplication.KillModule - PoolName[" + PoolName + u"] ModuleIndex[" + IntToStrW(Index) + u"]",
               [this](TXMLCollectionPool& pool, TXMLCollection* collection) {
                 if (collection->Busy) collection->KillWhenIdle = true;
                 else RemoveXMLCollection(&pool, collection);
               });
}

void TXMLApplication::RemoveXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection) {
  auto work = [&] {
    TLock lock(Pool->Lock);
    auto& list = Pool->Collections;
    auto it = std::find(list.begin(), list.end(), Collection);
    if (it == list.end()) return;
    list.erase(it);
    Pool->RefreshTakeable();
    FCollectionCount.fetch_sub(1, std::memory_order_relaxed);
    // The collection was idle; the unit that stood for it stays in the
    // semaphore, and a waiter that takes it finds nothing and gives it back.
    --Pool->IdleCount;
    Pool->CheckInvariants();
    FreeCollection(Collection);
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLApplication.RemoveXMLCollection"); });
}

// Busy and the current request are read under the pool's lock, so the
// collection cannot be given back and lent to another request between the
// test and the kill.
void TXMLApplication::KillRequest(const WideString& PoolName, const WideString& Index) {
  int32_t index = 0;
  AddFailureContext([&] { index = IndexOf(Index); }, [] { ReRaiseCurrentWithContext(u"TXMLApplication.KillRequest"); });
  OnCollection(*this, PoolName, index, u"TXMLApplication.KillRequest", [](TXMLCollectionPool&, TXMLCollection* c) {
    if (!c->Busy) return;
    if (TComPtr<IXMLRequest> request = c->GetXMLRequest()) request->Kill();
  });
}

void TXMLApplication::SuspendModule(const WideString& PoolName, int32_t Index) {
  OnCollection(*this, PoolName, Index, u"TXMLApplication.SuspendModule", [](TXMLCollectionPool&, TXMLCollection* c) {
    c->Suspended = true;
    c->DispatchGate.Suspend();
  });
}

void TXMLApplication::ResumeModule(const WideString& PoolName, int32_t Index) {
  OnCollection(*this, PoolName, Index, u"TXMLApplication.ResumeModule", [](TXMLCollectionPool&, TXMLCollection* c) {
    c->Suspended = false;
    c->DispatchGate.Resume();
  });
}

void TXMLApplication::SetModuleStatus(const WideString& PoolName, int32_t Index, bool Enabled) {
  OnCollection(*this, PoolName, Index, u"TXMLApplication.SetModuleStatus",
               [Enabled](TXMLCollectionPool& pool, TXMLCollection* c) {
                 c->Enabled = Enabled;
                 pool.RefreshTakeable();
                 pool.CheckInvariants();
               });
}

void TXMLApplication::SetNeedToInitialize(bool Value) {
  auto work = [&] {
    TLock guard(FNeedToInitializeLock);
    if (FNeedToInitialize.load() && !Value) {
      FNeedToInitialize.store(false);
      // Requests queued meanwhile did not wake the asynchronous thread.
      if (FAsyncThread) FAsyncThread->Wake();
      return;
    }
    FNeedToInitialize.store(true);
    const int32_t pools = GetPoolCount();
    for (int32_t p = 0; p < pools; ++p) {
      TXMLCollectionPool* pool = GetPool(p);
      TLock lock(pool->Lock);
      for (TXMLCollection* collection : pool->Collections) collection->SetNeedToInitialize(true);
    }
    // The asynchronous thread re-initialises the idle collections and holds
    // the queue until every collection has.
    if (FAsyncThread) FAsyncThread->Wake();
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLApplication.SetNeedToInitialize"); });
}

bool TXMLApplication::ReinitializeCollections(bool TraceFailures) {
  if (!FNeedToInitialize.load()) return true;
  TComPtr<TXMLRequest> created = MakeCom<TXMLRequest>(nullptr, nullptr);
  IXMLRequest2* request = static_cast<IXMLRequest2*>(created.get());
  request->SetGlobalParams(InitParams.get());
  if (TComPtr<IXMLContext3> own = request->GetContext().As<IXMLContext3>())
    own->SetGlobalParams(TComPtr<IXMLContext>(Context).As<IXMLContext2>().get());
  const int32_t pools = GetPoolCount();
  for (int32_t p = 0; p < pools; ++p) {
    TXMLCollectionPool* pool = GetPool(p);
    std::vector<TXMLCollection*> marked;
    {
      TLock lock(pool->Lock);
      for (TXMLCollection* collection : pool->Collections)
        if (collection->GetNeedToInitialize()) marked.push_back(collection);
    }
    for (TXMLCollection* collection : marked) {
      if (!LendIdleXMLCollection(pool, collection, request)) continue;
      try {
        collection->Initialize(request, DataSourcesConfig.get(), ModulesConfig.get());
      } catch (const Exception& e) {
        if (TraceFailures && LogLevelError)
          TraceError(LogSettings, nullptr, u"TXMLApplication",
                     u"ReinitializeCollections - Pool[" + pool->Name + u"] - " + e.Message());
      } catch (...) {
        if (TraceFailures && LogLevelError)
          TraceError(LogSettings, nullptr, u"TXMLApplication",
                     u"ReinitializeCollections - Pool[" + pool->Name + u"] - " + CurrentExceptionMessage());
      }
      UnacquireXMLCollection(pool, collection, request);
    }
  }
  // The flag is cleared only when no collection is marked any more.
  TLock guard(FNeedToInitializeLock);
  for (int32_t p = 0; p < pools; ++p) {
    TXMLCollectionPool* pool = GetPool(p);
    TLock lock(pool->Lock);
    for (TXMLCollection* collection : pool->Collections)
      if (collection->GetNeedToInitialize()) return false;
  }
  FNeedToInitialize.store(false);
  return true;
}

// ---- the registries (XMLAppRegistries.cpp) ----

bool TXMLApplication::UploadRegister(const WideString& RequestID, TXMLUploadProgress* Progress) {
  return FUploads->UploadRegister(RequestID, Progress, UploadKeepTime, MaxUploads);
}

TXMLUploadProgress* TXMLApplication::FindUpload(const WideString& RequestID) { return FUploads->FindUpload(RequestID); }

size_t TXMLApplication::UploadCount() { return FUploads->UploadCount(); }

void TXMLApplication::LinkReplaySession(const WideString& Owner, const WideString& ID) {
  FReplaySessions->LinkReplaySession(Owner, ID);
}

WideString TXMLApplication::ReplaySessionOf(const WideString& Owner) { return FReplaySessions->ReplaySessionOf(Owner); }
