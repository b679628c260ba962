#include "modules/XMLAdm_Stats.h"

#include "foundation/Errors.h"
#include "modules/XMLAdm_Pages.h"

namespace XMLAdm {

// ---- the statistics model ----

void MergeStats(TStats& Target, const TStats& Source) {
  const auto rd = std::memory_order_relaxed;
  Target.Count.store(Target.Count.load(rd) + Source.Count.load(rd), rd);
  if (Target.Last.load(rd) == 0) Target.Last.store(Source.Last.load(rd), rd);
  Target.Total.store(Target.Total.load(rd) + Source.Total.load(rd), rd);
  const int64_t max = Source.Maximum.load(rd);
  if (max > Target.Maximum.load(rd)) Target.Maximum.store(max, rd);
  const int64_t min = Source.Minimum.load(rd);
  if (min < Target.Minimum.load(rd)) Target.Minimum.store(min, rd);
}

void SetChild(IXMLCursor* Node, const WideString& Name, const WideString& Value) { Node->SetValue(Name, Value); }

TComPtr<IXMLCursor> AddStats(IXMLCursor* Parent, const WideString& Name, const TStats& Stats) {
  TComPtr<IXMLCursor> node = Name.empty() ? TComPtr<IXMLCursor>(Parent) : Parent->AppendChild(Name, WideString());
  for (const auto& [key, value] : StatsValues(Stats, false)) SetChild(node.get(), key, value);
  return node;
}

void ProcessMultiLine(TdmdXMLAdm& Adm, IXMLCursor* Parent, const WideString& Name, const WideString& Text) {
  WithErrorLine(Adm, u"Tavrik_StatsXMLComponent.ProcessMultiLine", [&] {
    if (Text.empty()) return;
    TComPtr<IXMLCursor> node = Parent->AppendChild(Name, WideString());
    size_t start = 0;
    while (start <= Text.size()) {
      size_t end = Text.find_first_of(u"\r\n", start);
      if (end == WideString::npos) end = Text.size();
      node->AppendChild(u"LINE", Text.substr(start, end - start));
      if (end == Text.size()) break;
      start = end + ((Text[end] == u'\r' && end + 1 < Text.size() && Text[end + 1] == u'\n') ? 2 : 1);
      if (start == Text.size()) break;  // a final line break ends the text
    }
  });
}

// ---- the request and the application ----

WideString RequestValue(TdmdXMLAdm& Adm, const WideString& Name) {
  TComPtr<IXMLContext> context = Adm.GetContext();
  return context ? context->GetValue(Name) : WideString();
}

void SetRequestValue(TdmdXMLAdm& Adm, const WideString& Name, const WideString& Value) {
  if (TComPtr<IXMLContext> context = Adm.GetContext()) context->SetValue(Name, Value);
}

TXMLApplication& Application() {
  if (!XMLApplication) throw Exception(u"No application is running");
  return *XMLApplication;
}

TXMLCollectionPool& RequestPool(TdmdXMLAdm& Adm) {
  const WideString name = RequestValue(Adm, u"Tavrik_Pool");
  TXMLCollectionPool* pool = Application().FindPool(name);
  if (!pool) throw Exception(u"Unknown pool: " + name);
  return *pool;
}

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
  return Collection ? dynamic_cast<TXMLModule*>(Collection->FindModule(Name)) : nullptr;
}

void WithErrorLine(TdmdXMLAdm& Adm, const WideString& Line, const std::function<void()>& Body) {
  try {
    Body();
  } catch (...) {
    try {
      if (TComPtr<IXMLRequest> request = Adm.GetXMLRequest()) request->LogError(Line);
    } catch (...) {
      // The trail line is a courtesy; the failure itself goes on.
    }
    throw;
  }
}

// ---- the statistics pages ----

void Tavrik_StatsAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) { NotBuilt(u"Tavrik_Stats"); }

void Tavrik_PoolStatsAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) { NotBuilt(u"Tavrik_PoolStats"); }

void Tavrik_StatsXMLModuleAfterXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*) {
  NotBuilt(u"Tavrik_StatsXMLModule");
}

void Tavrik_ListPerformanceCounterBeforeXMLGram(TdmdXMLAdm&, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
  NotBuilt(u"Tavrik_ListPerformanceCounter");
}

}  // namespace XMLAdm
