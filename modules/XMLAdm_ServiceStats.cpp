// The XML service statistics page: one action over a pool, with its gram and
// instructions.
#include <memory>

#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "modules/XMLAdm_Pages.h"
#include "modules/XMLAdm_Stats.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLInstrData.h"
#include "script_engine/XMLInstruction.h"

namespace XMLAdm {

namespace {

// Start value for a row's minimum. Rows merge with std::min, so starting from 0 would hold the
// result at 0 whatever was measured.
constexpr int64_t kNoMinimum = kStatsNoMinimum;

// The two overloads accept counters of either width and widen them to 64 bits before any summing.
// Each load is atomic by itself, but a count and a total read one after the other may belong to
// slightly different moments if a request is being recorded meanwhile.
int64_t Load(const std::atomic<int64_t>& Value) { return Value.load(std::memory_order_relaxed); }
int64_t Load(const std::atomic<int32_t>& Value) { return Value.load(std::memory_order_relaxed); }

WideString Ms(int64_t Ticks) { return GetAverageTime(1, Ticks); }
WideString PerRequest(int64_t Count, int64_t Divisor) {
  return Divisor == 0 ? WideString() : IntToStrW(Count / Divisor);
}
// An empty figure stays empty, so a missing value does not appear as a bare pair of parentheses.
WideString InParentheses(const WideString& Figure) { return Figure.empty() ? Figure : u"(" + Figure + u")"; }

// A run record with its fetches, merged over collections.
struct TQueryFigures {
  // Merge leaves the name alone; whoever creates or fills the entry sets it.
  WideString Name;
  TStats Run, Open;
  int64_t Fetches = 0;
  // Adds one collection's query to the sums. It must run once per query object for each page,
  // since a second call would count the same runs twice.
  void Merge(TDacQuery& Query) {
    MergeStats(Run, Query.Stats());
    Fetches += Load(Query.Stats().Fetches);
    MergeStats(Open, Query.OpenStats());
  }
};

// One row of the page: the figures of one instruction name.
struct TXMLInstructionStats {
  WideString Operation, Name, Statement;
  // A Last of 0 means that no collection has supplied one yet; MergeInstructions relies on that.
  int64_t RequestCount = 0, Last = 0, Min = kNoMinimum, Max = 0, Total = 0, Fetches = 0;
  TStats BeforeInstruction, BeforeInternalInstruction, AfterInternalInstruction, AfterInstruction;
  std::unique_ptr<TQueryFigures> Query;  // made when a data instruction is first merged
  std::vector<std::unique_ptr<TQueryFigures>> SubQueries;
};

// The nine event records of the page, in their order.
enum TServiceRecord : int {
  srBeforeXMLService,
  srBeforeXMLGram,
  srAfterXMLGram,
  srBeforeXSL,
  srXSL,
  srAfterXSL,
  srAfterXMLService,
  srStandardParams,
  srXMLGram,
  // Gives the size of the record array, so new records belong before it.
  srCount
};

// Collects the figures of one service over a pool and writes them out. Aggregate has to run before
// Write, and only once, because it adds to what is already there. The rows take their shape from
// the first collection whose gram yields instructions, while the figures come from all of them;
// matching between collections is by instruction name.
class TServicePage {
 public:
  TServicePage(TdmdXMLAdm& Adm, const WideString& Service) : FAdm(Adm), FService(Service) {}

  void Aggregate(const TPoolCollections& Collections) {
    for (TXMLCollection* collection : Collections.List()) {
      // The cast gives null both for an unknown name and for a component of another kind; such a
      // collection is passed over without an error.
      auto* action = dynamic_cast<TCustomXMLComponent*>(collection->LookupComponent(FService));
      if (!action) continue;
      TXMLService& service = *action->GetXMLService();
      // The gram may be absent. The service's own records are still merged then, and only the
      // gram's records and instructions are left out.
      auto* gram = dynamic_cast<TXMLGram*>(service.GetXMLGramObject());
      // The collection may be preparing that gram again right now (its
      // file changed): the tree is read only while it cannot be freed.
      if (FRows.empty() && gram) gram->ReadInstructions([&](const TXMLInstructions& Tree) { BuildRows(Tree); });
      MergeStats(FRecords[srBeforeXMLService], service.BeforeXMLServiceStats);
      MergeStats(FRecords[srStandardParams], service.StandardParamsStats);
      MergeStats(FRecords[srBeforeXSL], service.BeforeXSLStats);
      MergeStats(FRecords[srXSL], service.XSLStats);
      MergeStats(FRecords[srAfterXSL], service.AfterXSLStats);
      MergeStats(FRecords[srAfterXMLService], service.AfterXMLServiceStats);
      if (gram) {
        MergeStats(FRecords[srBeforeXMLGram], gram->Stats(geBeforeXMLGram));
        MergeStats(FRecords[srAfterXMLGram], gram->Stats(geAfterXMLGram));
        MergeStats(FRecords[srXMLGram], gram->ProcessStats());
        // This is a second, separate read, and the tree may have been prepared again since the
        // rows were built. That does no harm because the rows hold copied strings, not pointers
        // into the tree, and instructions are found by name.
        gram->ReadInstructions([&](const TXMLInstructions& Tree) { MergeInstructions(Tree); });
      }
      MergeStats(FService_, service.ServiceStats);
    }
  }

  // The children are added in page order: the service figures, the events up to BeforeXMLGram, the
  // instruction rows, the remaining events, then the gram and data sums.
  void Write(IXMLCursor* Node) {
    const int64_t count = Load(FService_.Count), total = Load(FService_.Total);
    SetChild(Node, u"XMLService", FService);
    SetChild(Node, u"CPUTime", GetCPUTime(total));
    SetChild(Node, u"LastCPUTime", Ms(Load(FService_.Last)));
    SetChild(Node, u"MinCPU", Ms(Load(FService_.Minimum)));
    SetChild(Node, u"MaxCPU", Ms(Load(FService_.Maximum)));
    SetChild(Node, u"RequestCount", IntToStrW(count));
    SetChild(Node, u"AverageTime", GetAverageTime(count, total));

    EventRow(Node, u"BeforeXMLService", FRecords[srBeforeXMLService]);
    EventRow(Node, u"StandardParams", FRecords[srStandardParams]);
    EventRow(Node, u"BeforeXMLGram", FRecords[srBeforeXMLGram]);
    // These sums run over every instruction row, nested ones included.
    int64_t dataFetches = 0, dataTicks = 0;
    for (const auto& [name, row] : FRows) {
      WriteRow(Node, *row);
      dataFetches += row->Fetches;
      dataTicks += row->Total;
    }
    EventRow(Node, u"AfterXMLGram", FRecords[srAfterXMLGram]);
    EventRow(Node, u"BeforeXSL", FRecords[srBeforeXSL]);
    EventRow(Node, u"XSL", FRecords[srXSL]);
    EventRow(Node, u"AfterXSL", FRecords[srAfterXSL]);
    EventRow(Node, u"AfterXMLService", FRecords[srAfterXMLService]);

    // The gram's own processing record is written as plain figures of the service, not as an event
    // row, so it appears even with a count of zero.
    const TStats& gram = FRecords[srXMLGram];
    SetChild(Node, u"XMLGramCPUTime", GetCPUTime(Load(gram.Total)));
    SetChild(Node, u"XMLGramLastCPUTime", Ms(Load(gram.Last)));
    SetChild(Node, u"XMLGramMinCPU", Ms(Load(gram.Minimum)));
    SetChild(Node, u"XMLGramMaxCPU", Ms(Load(gram.Maximum)));
    SetChild(Node, u"XMLGramRequestCount", IntToStrW(Load(gram.Count)));
    SetChild(Node, u"XMLGramAverageTime", GetAverageTime(Load(gram.Count), Load(gram.Total)));

    SetChild(Node, u"DataFetches", IntToStrW(dataFetches));
    // The divisor is the number of service requests, not of instruction runs. Two instructions
    // with 30 and 10 fetches over 4 requests give 40 / 4 = 10.
    SetChild(Node, u"DataAverageFetchesPerRequest", PerRequest(dataFetches, count));
    SetChild(Node, u"DataAverageFetchTime", GetAverageTime(dataFetches, dataTicks));
  }

 private:
  // Rows in the order of the tree: each instruction, then its children,
  // before its next sibling.
  void BuildRows(const TXMLInstructions& List) {
    for (int i = 0; i < List.GetCount(); ++i) {
      TXMLInstruction* instruction = List.Items(i);
      if (!instruction) continue;
      auto row = std::make_unique<TXMLInstructionStats>();
      row->Operation = instruction->GetOperation();
      row->Name = instruction->GetName();
      // Only data instructions carry a statement; for others the text stays empty.
      if (auto* data = dynamic_cast<TDataInstruction*>(instruction)) row->Statement = data->Statement();
      // Using the row's name beside std::move(row) is sound: the move is only a cast until the
      // pair is constructed, and the name lives in the heap object, which does not change its
      // address.
      FRows.emplace_back(row->Name, std::move(row));
      if (instruction->Children()) BuildRows(*instruction->Children());
    }
  }

  // Names are compared without regard to case and the first match in tree order wins, so the
  // figures of instructions with equal names are added to one row. The search is linear and runs
  // for each instruction of each collection.
  TXMLInstructionStats* FindRow(const WideString& Name) {
    for (auto& [name, row] : FRows)
      if (SameTextW(name, Name)) return row.get();
    return nullptr;
  }

  // Walks one collection's tree and adds its figures to the rows that BuildRows made. It adds no
  // rows, so an instruction that is unknown to the tree they were built from is ignored.
  void MergeInstructions(const TXMLInstructions& List) {
    for (int i = 0; i < List.GetCount(); ++i) {
      TXMLInstruction* instruction = List.Items(i);
      if (!instruction) continue;
      TXMLInstructionStats* row = FindRow(instruction->GetName());
      if (!row) continue;  // nor its children
      const TStats& process = *instruction->GetProcessStats();
      row->RequestCount += Load(process.Count);
      row->Total += Load(process.Total);
      // The first non-zero value in collection order is kept, which is not necessarily the most
      // recent in time: values 0, 50 and 70 give 50.
      if (row->Last == 0) row->Last = Load(process.Last);
      // Minimum and maximum span the collections: 40 to 90 in one and 25 to 60 in another give 25
      // and 90.
      row->Min = std::min(row->Min, Load(process.Minimum));
      row->Max = std::max(row->Max, Load(process.Maximum));
      row->Fetches += Load(process.Fetches);
      MergeStats(row->BeforeInstruction, *instruction->GetBeforeInstructionStats());
      MergeStats(row->BeforeInternalInstruction, *instruction->GetBeforeInternalInstructionStats());
      MergeStats(row->AfterInternalInstruction, *instruction->GetAfterInternalInstructionStats());
      MergeStats(row->AfterInstruction, *instruction->GetAfterInstructionStats());
      if (auto* data = dynamic_cast<TDataInstruction*>(instruction)) MergeData(*row, *data);
      if (instruction->Children()) MergeInstructions(*instruction->Children());
    }
  }

  static void MergeData(TXMLInstructionStats& Row, TDataInstruction& Data) {
    // The entry is made even when the instruction has no query object, because its presence is
    // what tells WriteRow to add a Query element.
    if (!Row.Query) Row.Query = std::make_unique<TQueryFigures>();
    if (TDacQuery* query = Data.Query()) {
      // The name is set again for each collection, so the last one merged decides it.
      Row.Query->Name = query->Name();
      Row.Query->Merge(*query);
    }
    const TWideStrings* params = Data.ParamQueries();
    // The instruction may have no list of parameter queries at all, which the loop condition
    // checks on each pass.
    for (int i = 0; params && i < params->GetCount(); ++i) {
      auto* query = static_cast<TDacQuery*>(params->GetObject(i));
      if (!query) continue;
      if (size_t(i) >= Row.SubQueries.size()) {
        auto entry = std::make_unique<TQueryFigures>();
        entry->Name = query->Name().empty() ? params->Get(i) : query->Name();
        Row.SubQueries.push_back(std::move(entry));
      }
      Row.SubQueries[size_t(i)]->Merge(*query);
    }
  }

  // An event row; instruction-level rows put the label in Statement and
  // every figure between parentheses.
  static void EventRow(IXMLCursor* Parent, const WideString& Label, const TStats& R, bool Instruction = false) {
    const int64_t count = Load(R.Count), total = Load(R.Total);
    // An event that has not run gets no row, rather than a row of zeros.
    if (count == 0) return;
    TComPtr<IXMLCursor> node = Parent->AppendChild(u"Event", WideString());
    auto figure = [&](const WideString& Text) { return Instruction ? InParentheses(Text) : Text; };
    SetChild(node.get(), Instruction ? u"Statement" : u"Operation", Label);
    SetChild(node.get(), u"CPUTime", figure(GetCPUTime(total)));
    SetChild(node.get(), u"RequestCount", figure(IntToStrW(count)));
    SetChild(node.get(), u"AverageTime", figure(GetAverageTime(count, total)));
    SetChild(node.get(), u"LastCPUTime", figure(Ms(Load(R.Last))));
    SetChild(node.get(), u"MinCPU", figure(Ms(Load(R.Minimum))));
    SetChild(node.get(), u"MaxCPU", figure(Ms(Load(R.Maximum))));
  }

  // Writes an event whose count is shown as fetches, so it needs the instruction's own run count
  // for the per-request figures. With 600 ticks, 30 calls and 10 instruction runs, AverageTime is
  // 600 / 10 = 60 ticks, AverageFetchTime 600 / 30 = 20 and AverageFetchesPerRequest 3.
  static void InternalEventRow(IXMLCursor* Parent, const WideString& Label, const TStats& R,
                               const TXMLInstructionStats& W) {
    const int64_t count = Load(R.Count), total = Load(R.Total);
    if (count == 0) return;
    TComPtr<IXMLCursor> node = Parent->AppendChild(u"Event", WideString());
    SetChild(node.get(), u"Statement", Label);
    SetChild(node.get(), u"CPUTime", InParentheses(GetCPUTime(total)));
    // Left blank because the count is given under Fetches; the element itself is still written.
    SetChild(node.get(), u"RequestCount", WideString());
    SetChild(node.get(), u"AverageTime", InParentheses(GetAverageTime(W.RequestCount, total)));
    SetChild(node.get(), u"LastCPUTime", InParentheses(Ms(Load(R.Last))));
    SetChild(node.get(), u"MinCPU", InParentheses(Ms(Load(R.Minimum))));
    SetChild(node.get(), u"MaxCPU", InParentheses(Ms(Load(R.Maximum))));
    SetChild(node.get(), u"Fetches", InParentheses(IntToStrW(count)));
    SetChild(node.get(), u"AverageFetchTime", InParentheses(GetAverageTime(count, total)));
    SetChild(node.get(), u"AverageFetchesPerRequest", InParentheses(PerRequest(count, W.RequestCount)));
  }

  // Serves both the instruction's main query and its parameter queries. Unlike an event row it is
  // written even when the query has not run.
  static void QueryElement(IXMLCursor* Parent, const TQueryFigures& Q) {
    TComPtr<IXMLCursor> node = Parent->AppendChild(u"Query", WideString());
    const int64_t count = Load(Q.Run.Count), total = Load(Q.Run.Total);
    const int64_t openCount = Load(Q.Open.Count), openTotal = Load(Q.Open.Total);
    SetChild(node.get(), u"Name", Q.Name);
    SetChild(node.get(), u"CPUTime", GetCPUTime(total));
    SetChild(node.get(), u"RequestCount", IntToStrW(count));
    SetChild(node.get(), u"AverageTime", GetAverageTime(count, total));
    SetChild(node.get(), u"LastCPUTime", Ms(Load(Q.Run.Last)));
    SetChild(node.get(), u"MinCPU", Ms(Load(Q.Run.Minimum)));
    SetChild(node.get(), u"MaxCPU", Ms(Load(Q.Run.Maximum)));
    SetChild(node.get(), u"Fetches", IntToStrW(Q.Fetches));
    SetChild(node.get(), u"AverageFetchTime", GetAverageTime(Q.Fetches, total));
    SetChild(node.get(), u"AverageFetchesPerRequest", PerRequest(Q.Fetches, count));
    SetChild(node.get(), u"OpenCPUTime", GetCPUTime(openTotal));
    SetChild(node.get(), u"OpenRequestCount", IntToStrW(openCount));
    SetChild(node.get(), u"OpenAverageTime", GetAverageTime(openCount, openTotal));
    SetChild(node.get(), u"OpenLastCPUTime", Ms(Load(Q.Open.Last)));
    SetChild(node.get(), u"OpenMinCPU", Ms(Load(Q.Open.Minimum)));
    SetChild(node.get(), u"OpenMaxCPU", Ms(Load(Q.Open.Maximum)));
  }

  // Writes one instruction with its events nested in the same element. The events before it come
  // first and those after it follow its figures, so the children read in order of execution.
  void WriteRow(IXMLCursor* Parent, const TXMLInstructionStats& Row) {
    TComPtr<IXMLCursor> node = Parent->AppendChild(u"XMLInstruction", WideString());
    EventRow(node.get(), u"BeforeInstruction", Row.BeforeInstruction, true);
    SetChild(node.get(), u"Operation", Row.Operation);
    SetChild(node.get(), u"Name", Row.Name);
    ProcessMultiLine(FAdm, node.get(), u"Statement", Row.Statement);
    SetChild(node.get(), u"CPUTime", GetCPUTime(Row.Total));
    SetChild(node.get(), u"RequestCount", IntToStrW(Row.RequestCount));
    SetChild(node.get(), u"AverageTime", GetAverageTime(Row.RequestCount, Row.Total));
    SetChild(node.get(), u"LastCPUTime", Ms(Row.Last));
    SetChild(node.get(), u"MinCPU", Ms(Row.Min));
    SetChild(node.get(), u"MaxCPU", Ms(Row.Max));
    SetChild(node.get(), u"Fetches", IntToStrW(Row.Fetches));
    SetChild(node.get(), u"AverageFetchesPerRequest", PerRequest(Row.Fetches, Row.RequestCount));
    SetChild(node.get(), u"AverageFetchTime", GetAverageTime(Row.Fetches, Row.Total));
    InternalEventRow(node.get(), u"BeforeInternalInstruction", Row.BeforeInternalInstruction, Row);
    InternalEventRow(node.get(), u"AfterInternalInstruction", Row.AfterInternalInstruction, Row);
    EventRow(node.get(), u"AfterInstruction", Row.AfterInstruction, true);
    // No entry means this was not a data instruction, and the row ends here.
    if (!Row.Query) return;
    QueryElement(node.get(), *Row.Query);
    if (Row.SubQueries.empty()) return;
    // The Queries wrapper is added only when there are parameter queries to put in it.
    TComPtr<IXMLCursor> queries = node->AppendChild(u"Queries", WideString());
    for (const auto& sub : Row.SubQueries) QueryElement(queries.get(), *sub);
  }

  TdmdXMLAdm& FAdm;
  const WideString FService;
  // A vector keeps the rows in tree order, which is the order Write needs; a map keyed by name
  // would lose it.
  std::vector<std::pair<WideString, std::unique_ptr<TXMLInstructionStats>>> FRows;
  TStats FRecords[srCount];
  TStats FService_;  // the whole-service record, merged
};

}  // namespace

// Without an XMLService value in the request, only the pool is written.
void Tavrik_StatsXMLServiceAfterXMLGram(TdmdXMLAdm& Adm, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
  SetChild(OutputDoc, names::kPool, RequestValue(Adm, names::kPool));
  const WideString service = RequestValue(Adm, u"XMLService");
  if (service.empty()) return;
  TPoolCollections collections(RequestPool(Adm));
  // When the request names no module, it is taken from the owner of the service's component in the
  // first collection. It is stored back into the request, from which the line that writes
  // XMLModule then reads it.
  if (RequestValue(Adm, u"XMLModule").empty())
    if (TXMLCollection* first = collections.First())
      if (TComponent* component = first->LookupComponent(service))
        if (component->GetOwner()) SetRequestValue(Adm, u"XMLModule", component->GetOwner()->GetName());
  SetChild(OutputDoc, u"XMLModule", RequestValue(Adm, u"XMLModule"));
  // Added before anything is looked up, so a service that no collection knows still yields this
  // element, with zero counts and no instruction rows.
  TComPtr<IXMLCursor> node = OutputDoc->AppendChild(u"XMLServiceStats", WideString());
  TServicePage page(Adm, service);
  // The collections object is declared earlier in this function and so stays alive while the page
  // reads from it.
  page.Aggregate(collections);
  page.Write(node.get());
}

}  // namespace XMLAdm
