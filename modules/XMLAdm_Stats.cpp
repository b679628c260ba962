/*
 * Builds the statistics pages as XML elements under OutputDoc, from records the server books while
 * it runs. A page about one pool resolves it from the request, holds its lock through
 * TPoolCollections, merges the like-named records of its collections into a local TStats and
 * writes the result with AddStats. The module and query names come from the first collection,
 * while performance counters are gathered from whichever collection has them. The application page
 * works on whole-pool records instead and merges no collections. Page sections run inside
 * WithErrorLine, which notes where a failure happened and lets it go on to the caller. The request
 * and pool helpers also serve the snapshot and WSDL pages.
 */
#include "modules/XMLAdm_Stats.h"

#include <algorithm>
#include <memory>

#include "app_server/DataComponents.h"
#include "app_server/XMLComponent.h"
#include "foundation/Errors.h"
#include "foundation/HostName.h"
#include "foundation/ServerNames.h"
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

// ---- the statistics model ----

void MergeStats(TStats& Target, const TStats& Source) {
  // Each sum is a separate load and store, not one atomic step, so Target must belong to the
  // calling thread alone; the callers here pass local records. Source may be booked meanwhile, so
  // its count and total can stem from slightly different moments.
  const auto rd = std::memory_order_relaxed;
  Target.Count.store(Target.Count.load(rd) + Source.Count.load(rd), rd);
  // Merging records whose Last is 0, 40 and 70 in that order leaves 40: a zero is passed over, and
  // a later value never replaces one already taken.
  if (Target.Last.load(rd) == 0) Target.Last.store(Source.Last.load(rd), rd);
  Target.Total.store(Target.Total.load(rd) + Source.Total.load(rd), rd);
  const int64_t max = Source.Maximum.load(rd);
  if (max > Target.Maximum.load(rd)) Target.Maximum.store(max, rd);
  const int64_t min = Source.Minimum.load(rd);
  if (min < Target.Minimum.load(rd)) Target.Minimum.store(min, rd);
}

void SetChild(IXMLCursor* Node, const WideString& Name, const WideString& Value) { Node->SetValue(Name, Value); }

TComPtr<IXMLCursor> AddStats(IXMLCursor* Parent, const WideString& Name, const TStats& Stats) {
  // With an empty Name the returned element is Parent itself, so a caller can go on adding
  // children to it either way.
  TComPtr<IXMLCursor> node = Name.empty() ? TComPtr<IXMLCursor>(Parent) : Parent->AppendChild(Name, WideString());
  for (const auto& [key, value] : StatsValues(Stats, false)) SetChild(node.get(), key, value);
  return node;
}

void ProcessMultiLine(TdmdXMLAdm& Adm, IXMLCursor* Parent, const WideString& Name, const WideString& Text) {
  WithErrorLine(Adm, names::kStatsXMLComponentProcessMultiLine, [&] {
    if (Text.empty()) return;
    TComPtr<IXMLCursor> node = Parent->AppendChild(Name, WideString());
    size_t start = 0;
    // "a\n\nb" gives the lines "a", "" and "b", so blank lines inside the text are kept, while
    // "a\n" gives just "a". A text that is a single line break gives one empty LINE.
    while (start <= Text.size()) {
      size_t end = Text.find_first_of(u"\r\n", start);
      if (end == WideString::npos) end = Text.size();
      node->AppendChild(u"LINE", Text.substr(start, end - start));
      if (end == Text.size()) break;
      // CR LF counts as one break: in "a\r\nb" end is 1 and start becomes 3. Stepping by one there
      // would add an empty LINE between the two. The size check keeps a CR at the very end from
      // reading past the text.
      start = end + ((Text[end] == u'\r' && end + 1 < Text.size() && Text[end + 1] == u'\n') ? 2 : 1);
      if (start == Text.size()) break;  // a final line break ends the text
    }
  });
}

// ---- the request and the application ----

WideString RequestValue(TdmdXMLAdm& Adm, const WideString& Name) {
  // A request without a context reads as empty, so callers cannot tell it from an empty value.
  TComPtr<IXMLContext> context = Adm.GetContext();
  return context ? context->GetValue(Name) : WideString();
}

void SetRequestValue(TdmdXMLAdm& Adm, const WideString& Name, const WideString& Value) {
  // Without a context the value is dropped silently.
  if (TComPtr<IXMLContext> context = Adm.GetContext()) context->SetValue(Name, Value);
}

TXMLApplication& Application() {
  if (!XMLApplication) throw Exception(u"No application is running");
  return *XMLApplication;
}

TXMLCollectionPool& RequestPool(TdmdXMLAdm& Adm) {
  const WideString name = RequestValue(Adm, names::kPool);
  // The name goes to FindPool as it stands, blank included; only a null answer is refused here.
  TXMLCollectionPool* pool = Application().FindPool(name);
  if (!pool) throw Exception(u"Unknown pool: " + name);
  return *pool;
}

// FLock is declared before FList, so the lock is taken before the list is copied, and on
// destruction it is released last. Swapping the two members would copy the list unguarded.
TPoolCollections::TPoolCollections(TXMLCollectionPool& Pool) : FLock(Pool.Lock), FList(Pool.Collections) {}

void TPoolCollections::Merge(TStats& Target, const std::function<const TStats*(TXMLCollection*)>& RecordOf,
                             int64_t* Fetches) const {
  for (TXMLCollection* collection : FList) {
    const TStats* record = RecordOf(collection);
    if (!record) continue;
    MergeStats(Target, *record);
    if (Fetches) *Fetches += record->Fetches.load(std::memory_order_relaxed);
  }
}

TXMLModule* ModuleOf(TXMLCollection* Collection, const WideString& Name) {
  // A null collection, an unknown name and a module of another class all end as nullptr, so
  // callers need one check.
  return Collection ? dynamic_cast<TXMLModule*>(Collection->FindModule(Name)) : nullptr;
}

void WithErrorLine(TdmdXMLAdm& Adm, const WideString& Line, const std::function<void()>& Body) {
  // When calls are nested, the inner line is logged before the outer one, as the failure passes
  // outwards. A failure of LogError itself is caught, since it would otherwise replace the one
  // being reported.
  AddFailureContext(Body, [&] {
    try {
      if (TComPtr<IXMLRequest> request = Adm.GetXMLRequest()) request->LogError(Line);
    } catch (...) {
      // The trail line is a courtesy; the failure itself goes on.
      TraceSwallowed(u"TdmdXMLAdm", u"WithErrorLine - LogError");
    }
  });
}

// ---- the statistics pages ----

namespace {

// Names sorted as the pages list them: without regard to case.
void SortNames(std::vector<WideString>& Names) {
  // The sort is stable, so names that differ only in case keep the order they were gathered in.
  std::stable_sort(Names.begin(), Names.end(),
                   [](const WideString& a, const WideString& b) { return UpperW(a) < UpperW(b); });
}

const TStats& ProcessRecord(const TGlobalPtr<TStats>& Record) {
  // The static record outlives the call, so the returned reference stays valid when the global
  // record does not exist, and the page still gets its element.
  static const TStats none;
  return Record ? *Record : none;
}

// XMLApplicationStats with StartTime (and, for the application page, the
// rest of the application's figures and the count of dropped failures).
void AddApplicationStats(IXMLCursor* Root, bool Full) {
  TXMLApplication& app = Application();
  TComPtr<IXMLCursor> node = AddStats(Root, u"XMLApplicationStats", app.Stats);
  SetChild(node.get(), u"StartTime", DateTimeToStr(StartDateTime));
  SetChild(node.get(), u"HostName", HostName());
  // The pool page stops here, with just the application's record, start time and host name.
  if (!Full) return;
  SetChild(node.get(), u"XMLServicesCount", IntToStrW(app.GetActionPoolCount()));
  AddStats(node.get(), u"ReadClientStats", app.ReadClientStats);
  AddStats(node.get(), u"StreamStats", app.StreamStats);
  AddStats(node.get(), u"StatsGZip", ProcessRecord(GZipStats));
  AddStats(node.get(), u"InitializeStats", app.InitializeStats);
  AddStats(node.get(), u"StatsIO", ProcessRecord(FileStats));
  // The failures the server dropped on purpose since it started (each with its warning trace line).
  SetChild(node.get(), u"SwallowedFailures", IntToStrW(SwallowedFailureCount()));
}

// With a shared store: this host's figures written there first, then every
// host's row and their sum (AllHostsStats: RequestCount, AverageTime, and a
// Host per row with its HostName, StartTime, RequestCount, AverageTime and
// Updated, the seconds since its row was written).
void AddAllHostsStats(IXMLCursor* Root) {
  TXMLApplication& app = Application();
  // The copied shared_ptr keeps the store alive until the function returns, even if the
  // application lets go of it meanwhile.
  const std::shared_ptr<TSharedSecurityStore> store = app.SharedStore;
  if (!store) return;
  store->PublishFigures(app.HostFigures());
  TComPtr<IXMLCursor> node = Root->AppendChild(u"AllHostsStats", WideString());
  int64_t count = 0, ticks = 0;
  const int64_t now = UnixSeconds();
  for (const TSharedSecurityStore::THostFigures& figures : store->AllFigures()) {
    count += figures.Requests;
    ticks += figures.TotalTicks;
    TComPtr<IXMLCursor> host = node->AppendChild(u"Host", WideString());
    SetChild(host.get(), u"HostName", figures.HostName);
    SetChild(host.get(), u"StartTime", figures.Started);
    SetChild(host.get(), u"RequestCount", IntToStrW(figures.Requests));
    SetChild(host.get(), u"AverageTime", GetAverageTime(figures.Requests, figures.TotalTicks));
    // A row can be stamped later than now, by a host whose clock runs ahead or by a write after
    // now was read. With now 1000 and a row at 1003 the difference of -3 is shown as 0.
    SetChild(host.get(), u"Updated", IntToStrW(std::max<int64_t>(0, now - figures.Updated)));
  }
  SetChild(node.get(), u"RequestCount", IntToStrW(count));
  // The overall average comes from the summed ticks and requests, so busy hosts weigh more. Hosts
  // with 10 requests in 100 ticks and 30 in 900 give 1000 / 40 = 25 ticks a request, where the
  // mean of their own averages would be 20.
  SetChild(node.get(), u"AverageTime", GetAverageTime(count, ticks));
}

WideString WaitingAverageTime(TXMLCollectionPool& Pool) {
  // The waiting ticks are spread over the whole count of PoolStats, so requests that did not wait
  // lower the average.
  return GetAverageTime(Pool.PoolStats.Count.load(), Pool.WaitingTicks.load());
}

}  // namespace

void Tavrik_StatsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  TXMLApplication& app = Application();
  AddApplicationStats(OutputDoc, true);
  WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_Stats.AddAllHostsStats", [&] { AddAllHostsStats(OutputDoc); });
  TComPtr<IXMLCursor> pools = OutputDoc->AppendChild(u"PoolsStats", WideString());
  WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_Stats.AddPoolStats", [&] {
    for (int32_t i = 0; i < app.GetPoolCount(); ++i) {
      TXMLCollectionPool& pool = *app.GetPool(i);
      TComPtr<IXMLCursor> node = AddStats(pools.get(), u"PoolStats", pool.PoolStats);
      SetChild(node.get(), u"Name", pool.Name);
      SetChild(node.get(), u"Count", IntToStrW(pool.Count()));
      SetChild(node.get(), u"OverHeadAverageTime",
               GetAverageTime(pool.OverheadStats.Count.load(), pool.OverheadStats.Total.load()));
      SetChild(node.get(), u"WaitingAverageTime", WaitingAverageTime(pool));
      // The database time is divided by the pool's count, not by the count of DBStats, which makes
      // it a time per request. With 10 requests and 40 database bookings totalling 200 ticks it is
      // 20, not 5. The overhead average above uses its own record's count.
      SetChild(node.get(), u"DBAverageTime", GetAverageTime(pool.PoolStats.Count.load(), pool.DBStats.Total.load()));
    }
  });
}

void Tavrik_PoolStatsAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  // The pool is resolved before anything is written, so an unknown name fails with OutputDoc
  // untouched.
  TXMLCollectionPool& pool = RequestPool(Adm);
  // This repeats the name as the request gave it: it stays blank when a blank name chose the pool.
  SetChild(OutputDoc, names::kPool, RequestValue(Adm, names::kPool));
  AddApplicationStats(OutputDoc, false);
  // The pool's lock is held from here to the end of the handler, so slow work added below would
  // hold up requests that need a collection.
  TPoolCollections collections(pool);
  TXMLCollection* first = collections.First();

  WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_PoolStats.AddXMLCollectionStats", [&] {
    TComPtr<IXMLCursor> node = AddStats(OutputDoc, u"PoolStats", pool.PoolStats);
    SetChild(node.get(), u"Count", IntToStrW(collections.Count()));
    SetChild(node.get(), u"WaitingAverageTime", WaitingAverageTime(pool));
    AddStats(node.get(), u"OverheadStats", pool.OverheadStats);
    AddStats(node.get(), u"DBStats", pool.DBStats);
    // This leaves only the lambda: for a pool without collections the module section below still
    // runs and writes a Count of 0.
    if (!first) return;
    SetChild(node.get(), u"ComponentCount", IntToStrW(first->GetComponentCount()));
    SetChild(node.get(), u"QueriesCount", IntToStrW(first->Queries().Count()));
    SetChild(node.get(), u"DatabaseCount", IntToStrW(first->GetDatabaseCount()));
    AddStats(node.get(), u"OnAuthenticateStats", first->OnAuthenticateStats);
    AddStats(node.get(), u"OnAuthorizeStats", first->OnAuthorizeStats);
    AddStats(node.get(), u"OnByPassStats", first->OnByPassStats);
    AddStats(node.get(), u"BeforeDispatchStats", first->BeforeDispatchStats);
    AddStats(node.get(), u"AfterDispatchStats", first->AfterDispatchStats);
  });

  // Declared outside the lambda because the sum over the modules is written after the Modules
  // element is finished.
  TStats all;
  WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_PoolStats.AddModules", [&] {
    TComPtr<IXMLCursor> modules = OutputDoc->AppendChild(u"Modules", WideString());
    std::vector<WideString> names;
    // Empty module slots are skipped, so Count is the number of modules listed and can be below
    // GetModuleCount.
    for (int32_t i = 0; first && i < first->GetModuleCount(); ++i)
      if (TXMLModule* module = first->GetModuleNo(i)) names.push_back(module->GetName());
    SetChild(modules.get(), u"Count", IntToStrW(int32_t(names.size())));
    for (const WideString& name : names) {
      WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_PoolStats.AddStatsForModule - Name=" + name, [&] {
        TStats merged;
        // The module of this name is looked up in every collection of the pool. Counts of 5, 0 and
        // 7 in three collections show as 12, and a collection without the module adds nothing.
        collections.Merge(merged, [&](TXMLCollection* c) -> const TStats* {
          TXMLModule* module = ModuleOf(c, name);
          return module ? &module->GetStats() : nullptr;
        });
        MergeStats(all, merged);
        SetChild(AddStats(modules.get(), u"Module", merged).get(), u"Name", name);
      });
    }
  });
  AddStats(OutputDoc, u"XMLModulesStats", all);
}

void Tavrik_StatsXMLModuleAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  TXMLCollectionPool& pool = RequestPool(Adm);
  const WideString moduleName = RequestValue(Adm, u"XMLModule");
  TComPtr<IXMLCursor> moduleNode = OutputDoc->AppendChild(u"XMLModule", WideString());
  SetChild(OutputDoc, names::kPool, RequestValue(Adm, names::kPool));
  SetChild(moduleNode.get(), u"Name", moduleName);
  TComPtr<IXMLCursor> services = moduleNode->AppendChild(u"XMLServices", WideString());
  TComPtr<IXMLCursor> queries = moduleNode->AppendChild(u"Queries", WideString());

  TPoolCollections collections(pool);
  TXMLCollection* first = collections.First();
  // A pool without collections yields a page with empty XMLServices and Queries elements rather
  // than an error.
  if (!first) return;
  TXMLModule* module = ModuleOf(first, moduleName);
  if (!module) throw Exception(u"Cannot find XMLModule: " + moduleName);
  std::vector<WideString> serviceNames, queryNames;
  for (int32_t i = 0; i < module->GetComponentCount(); ++i) {
    TComponent* component = module->GetComponent(i);
    // A component that is neither an action nor a query is left off the page.
    if (dynamic_cast<TCustomXMLComponent*>(component)) serviceNames.push_back(component->GetName());
    else if (dynamic_cast<TDacQueryComponent*>(component)) queryNames.push_back(component->GetName());
  }
  SortNames(serviceNames);
  SortNames(queryNames);

  for (const WideString& name : serviceNames) {
    WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_StatsXMLModule.AddStatsForXMLService - Name=" + name, [&] {
      TStats merged;
      collections.Merge(merged, [&](TXMLCollection* c) -> const TStats* {
        auto* action = dynamic_cast<TCustomXMLComponent*>(c->LookupComponent(name));
        return action ? &action->GetXMLService()->ServiceStats : nullptr;
      });
      TComPtr<IXMLCursor> node = AddStats(services.get(), u"XMLService", merged);
      SetChild(node.get(), u"Name", name);
      // The stylesheet mark is read from the first collection alone; the figures above are merged
      // from all of them.
      auto* action = dynamic_cast<TCustomXMLComponent*>(first->LookupComponent(name));
      if (action && !action->GetXSL().empty()) SetChild(node.get(), u"XSL", u"1");
    });
  }
  for (const WideString& name : queryNames) {
    WithErrorLine(Adm, u"TdmdXMLAdm.Tavrik_StatsXMLModule.AddStatsForQuery - Name=" + name, [&] {
      TStats merged;
      collections.Merge(merged, [&](TXMLCollection* c) -> const TStats* {
        // Queries are looked up inside the named module, not through the collection's
        // LookupComponent as services are. A collection without the module fails the page here,
        // while one that merely lacks the query is skipped.
        TXMLModule* owner = ModuleOf(c, moduleName);
        if (!owner) throw Exception(u"Cannot find XMLModule: " + moduleName);
        auto* query = dynamic_cast<TDacQueryComponent*>(owner->FindComponent(name));
        return query ? &query->Query()->Stats() : nullptr;
      });
      SetChild(AddStats(queries.get(), u"Query", merged).get(), u"Name", name);
    });
  }
}

void Tavrik_ListPerformanceCounterBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  TXMLCollectionPool& pool = RequestPool(Adm);
  TPoolCollections collections(pool);
  // Name -> merged record, in first-seen order; sorted below.
  std::vector<std::pair<WideString, std::unique_ptr<TStats>>> counters;
  // Collections can hold different counters, so all of them are walked instead of taking the names
  // from the first.
  for (TXMLCollection* collection : collections.List()) {
    TComPtr<IXMLContext2> named = collection->GetNamedStats();
    for (int32_t i = 0; named && i < named->GetCount(); ++i) {
      TComPtr<IUnknown> object = named->GetObjectByIndex(i);
      auto* stats = dynamic_cast<TNamedStats*>(object.get());
      if (!stats) continue;
      const WideString name = named->GetName(i);
      // Names are matched without regard to case and keep their first spelling: "Load" with count
      // 3 and then "LOAD" with count 4 become one record "Load" with count 7.
      auto it = std::find_if(counters.begin(), counters.end(),
                             [&](const auto& entry) { return SameTextW(entry.first, name); });
      // The records sit behind pointers because their atomic fields cannot be moved: growing and
      // sorting the vector moves only the pointers. The insert may reallocate, so the iterator is
      // taken from its result.
      if (it == counters.end()) it = counters.insert(counters.end(), {name, std::make_unique<TStats>()});
      MergeStats(*it->second, stats->Stats);
    }
  }
  std::stable_sort(counters.begin(), counters.end(),
                   [](const auto& a, const auto& b) { return UpperW(a.first) < UpperW(b.first); });
  for (const auto& [name, record] : counters)
    SetChild(AddStats(OutputDoc, u"PerformanceCounterStats", *record).get(), u"Name", name);
}

}  // namespace XMLAdm
