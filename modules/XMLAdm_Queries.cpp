// Query statistics: one query of a module over a pool, and every query of a pool.
#include <algorithm>

#include "app_server/DataComponents.h"
#include "app_server/XMLModule.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"

namespace XMLAdm {

namespace {

// One query of the list page: the module that owns its component (empty
// for a query of the configuration) and its name.
struct TQueryRec {
  // An empty Module also decides the sort key: such a query is listed under its bare name.
  WideString Module;
  WideString Query;
};

// Counts are written as plain whole numbers, without the time conversion that tick figures get.
WideString Int(int64_t Value) { return IntToStrW(Value); }

// Count divided by Divisor as a whole number; empty without a divisor.
WideString PerRequest(int64_t Count, int64_t Divisor) { return Divisor == 0 ? WideString() : Int(Count / Divisor); }

// A single tick figure is shown in the same form as the averages by averaging it over one run. The
// relaxed load is enough because the value is used alone and orders no other memory.
WideString Ms(const std::atomic<int64_t>& Ticks) { return GetAverageTime(1, Ticks.load(std::memory_order_relaxed)); }

}  // namespace

// Adds up one query's figures over the collections of the requested pool and writes them as one
// Query element. Without a Query value in the request the page stays empty.
void Tavrik_StatsQueryBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  WideString query = RequestValue(Adm, u"Query");
  if (query.empty()) return;
  WideString module = RequestValue(Adm, u"XMLModule");
  // With no module in the request, a qualified name is split at its first dot: "Orders.ByDate"
  // gives module "Orders" and query "ByDate", and "A.B.C" gives "A" and "B.C". A name without a
  // dot is looked up among the configuration's own queries. When the request does name a module,
  // the query name is taken whole, dots included.
  if (module.empty()) {
    const size_t dot = query.find(u'.');
    if (dot != WideString::npos) {
      module = query.substr(0, dot);
      query = query.substr(dot + 1);
    }
  }
  TStats run, open;
  int64_t fetches = 0;
  WideString statement;
  {
    // The block ends the collections object before any output is written; only merged figures and
    // the copied statement text leave it.
    TPoolCollections collections(RequestPool(Adm));
    for (TXMLCollection* collection : collections.List()) {
      TDacQuery* found = nullptr;
      if (!module.empty()) {
        TXMLModule* owner = ModuleOf(collection, module);
        // A missing module or component is an error as soon as one collection lacks it, even if
        // earlier collections had it. A component of another kind is not an error: found stays
        // null and the page is left empty.
        if (!owner) throw Exception(u"Cannot find XMLModule: " + module);
        TComponent* component = owner->FindComponent(query);
        if (!component) throw Exception(u"Cannot find Query: " + query);
        if (auto* queryComponent = dynamic_cast<TDacQueryComponent*>(component)) found = queryComponent->Query();
      } else {
        // Configuration queries are held as the objects of a string list, so the cast relies on
        // that list holding nothing but TDacQuery objects.
        const int index = collection->Queries().IndexOf(query);
        if (index >= 0) found = static_cast<TDacQuery*>(collection->Queries().GetObject(index));
      }
      // A collection without the query leaves the page empty.
      if (!found) return;
      MergeStats(run, found->Stats());
      // Fetches are summed in their own variable beside the merged record, and the figures below
      // are taken from that sum.
      fetches += found->Stats().Fetches.load(std::memory_order_relaxed);
      MergeStats(open, found->OpenStats());
      // The text comes from the first collection that has any; later ones add only their figures.
      // Every line, the last included, ends with CR LF.
      if (statement.empty())
        for (int i = 0; i < found->SQL().GetCount(); ++i) statement += found->SQL().Get(i) + u"\r\n";
    }
  }
  // No output is added before this point, so an early return or an exception in the loop leaves no
  // half-written page.
  SetChild(OutputDoc, u"XMLModule", module);
  SetChild(OutputDoc, names::kPool, RequestValue(Adm, names::kPool));
  TComPtr<IXMLCursor> node = OutputDoc->AppendChild(u"Query", WideString());
  const int64_t count = run.Count.load(), total = run.Total.load();
  const int64_t openCount = open.Count.load(), openTotal = open.Total.load();
  SetChild(node.get(), u"Name", query);
  SetChild(node.get(), u"CPUTime", GetCPUTime(total));
  SetChild(node.get(), u"RequestCount", Int(count));
  SetChild(node.get(), u"AverageTime", GetAverageTime(count, total));
  SetChild(node.get(), u"LastCPUTime", Ms(run.Last));
  SetChild(node.get(), u"MinCPU", Ms(run.Minimum));
  SetChild(node.get(), u"MaxCPU", Ms(run.Maximum));
  SetChild(node.get(), u"OpenCPUTime", GetCPUTime(openTotal));
  SetChild(node.get(), u"OpenRequestCount", Int(openCount));
  SetChild(node.get(), u"OpenAverageTime", GetAverageTime(openCount, openTotal));
  SetChild(node.get(), u"OpenLastCPUTime", Ms(open.Last));
  SetChild(node.get(), u"OpenMaxCPU", Ms(open.Maximum));
  SetChild(node.get(), u"OpenMinCPU", Ms(open.Minimum));
  SetChild(node.get(), u"Fetches", Int(fetches));
  // Fetches are divided by runs, rounding down: 11 fetches in 4 runs give 2. The next figure
  // divides the run ticks by the fetches instead.
  SetChild(node.get(), u"AverageFetchesPerRequest", PerRequest(fetches, count));
  SetChild(node.get(), u"AverageFetchTime", GetAverageTime(fetches, total));
  ProcessMultiLine(Adm, node.get(), u"Statement", statement);
}

// Lists the queries known to the pool's first collection, each with its figures merged over all
// the collections, followed by the totals.
void Tavrik_StatsQueriesBeforeXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc, bool&) {
  // The element is added before the pool is looked at, so a pool without collections still yields
  // an empty Queries element.
  TComPtr<IXMLCursor> queries = OutputDoc->AppendChild(u"Queries", WideString());
  SetChild(OutputDoc, names::kPool, RequestValue(Adm, names::kPool));
  TPoolCollections collections(RequestPool(Adm));
  TXMLCollection* first = collections.First();
  if (!first) return;

  std::vector<std::pair<WideString, TQueryRec>> list;
  // Only the first collection supplies names; a query found solely in another one gets no row.
  const TWideStrings& names = first->Queries();
  for (int i = 0; i < names.GetCount(); ++i) {
    TQueryRec rec;
    auto* query = static_cast<TDacQuery*>(names.GetObject(i));
    // The list's own name stands in when there is no query object or the object has no name.
    rec.Query = query && !query->Name().empty() ? query->Name() : names.Get(i);
    // The component must hold this very query object. Otherwise a configuration query that shares
    // its name with a module's component would be shown under that module.
    if (auto* component = dynamic_cast<TDacQueryComponent*>(first->LookupComponent(rec.Query)))
      if (component->Query() == query && component->GetOwner()) rec.Module = component->GetOwner()->GetName();
    list.emplace_back(rec.Module.empty() ? rec.Query : rec.Module + u"." + rec.Query, rec);
  }
  // Sorting ignores case and uses the qualified key, which keeps a module's queries together. Keys
  // that differ only in case keep their list order.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return UpperW(a.first) < UpperW(b.first); });

  int64_t totalTicks = 0, totalCount = 0, totalFetches = 0;
  for (const auto& [key, rec] : list) {
    TStats run;
    int64_t fetches = 0;
    // Each collection has its own query object, so it is looked up again by key; a null result
    // means that collection has nothing to add. The key is captured through an initializer because
    // a plain capture of a structured binding is not allowed in C++17.
    collections.Merge(
        run,
        [&, &key = key](TXMLCollection* c) -> const TStats* {
          TDacQuery* query = c->FindQuery(key);
          return query ? &query->Stats() : nullptr;
        },
        &fetches);
    const int64_t count = run.Count.load(), total = run.Total.load();
    TComPtr<IXMLCursor> node = queries->AppendChild(u"Query", WideString());
    SetChild(node.get(), u"Name", rec.Query);
    SetChild(node.get(), u"XMLModule", rec.Module);
    SetChild(node.get(), u"CPUTime", GetCPUTime(total));
    // A query that has not run shows a blank here, and likewise for fetches below, while the
    // single-query page prints 0.
    SetChild(node.get(), u"RequestCount", count < 1 ? WideString() : Int(count));
    SetChild(node.get(), u"AverageTime", GetAverageTime(count, total));
    SetChild(node.get(), u"LastCPUTime", Ms(run.Last));
    SetChild(node.get(), u"MinCPU", Ms(run.Minimum));
    SetChild(node.get(), u"MaxCPU", Ms(run.Maximum));
    SetChild(node.get(), u"Fetches", fetches < 1 ? WideString() : Int(fetches));
    SetChild(node.get(), u"AverageFetchesPerRequest", PerRequest(fetches, count));
    SetChild(node.get(), u"AverageFetchTime", GetAverageTime(fetches, total));
    totalTicks += total;
    totalCount += count;
    totalFetches += fetches;
  }
  SetChild(queries.get(), u"TotalCPUTime", GetCPUTime(totalTicks));
  SetChild(queries.get(), u"TotalRequestCount", Int(totalCount));
  // The overall average is weighted by runs. One run of 100 ticks and nine runs totalling 180 give
  // 280 / 10 = 28 ticks, not the mean of 100 and 20.
  SetChild(queries.get(), u"TotalAverageTime", GetAverageTime(totalCount, totalTicks));
  SetChild(queries.get(), u"TotalFetches", Int(totalFetches));
  SetChild(queries.get(), u"TotalAverageFetchesPerRequest", PerRequest(totalFetches, totalCount));
  SetChild(queries.get(), u"TotalAverageFetchTime", GetAverageTime(totalFetches, totalTicks));
}

}  // namespace XMLAdm
