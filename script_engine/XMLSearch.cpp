/*
 * Turns a user's search text into index queries and writes the hits as XML records. DoProcess
 * splits the text into words and calls InternalSearch, changing the number of words left out,
 * until a search has a hit or a limit ends the loop. InternalSearch builds restriction, scope and
 * columns, fills the one TXMLSearch that the instruction owns, and has FetchRows copy the rows
 * through the context to the output. A TRun carries depth, row count and container between these
 * steps, and AddDataSetAttributes reports its closing state on the container.
 */
#include "script_engine/XMLSearch.h"

#include <algorithm>
#include <bit>

#include "foundation/Cultures.h"
#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLRequest.h"
#include "foundation/XMLUtils.h"
#include "platform/ado/ContentIndex.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

// ---- the searcher ---------------------------------------------------------------------------

void TXMLSearch::Execute() {
  // Dropping the old result first means that a failing query leaves no recordset, so Eof answers
  // true instead of showing rows of the search before.
  Close();
  ado::ContentQuery query;
  query.Query = Query;
  query.Columns = Columns.GetCommaText();
  query.CiScope = CiScope;
  query.SortBy = SortBy;
  query.MaxRecords = MaxRecords;
  AddFailureContext([&] { FRecordset = query.CreateRecordSet(u"nonsequential"); },
                    [] { RaiseCurrentAs(u"Index Server Error : "); });
}

// No recordset counts as the end, so a loop on Eof also stops after Close or before the first
// Execute.
bool TXMLSearch::Eof() const { return !FRecordset || FRecordset->IsEOF(); }

WideString TXMLSearch::GetValue(const WideString& Column) const {
  if (!FRecordset) throw Exception(u"TXMLSearch.GetValue - there is no result");
  return VarToStr(FRecordset->GetFields().Item(Column).Value());
}

bool TXMLSearch::HasColumn(const WideString& Column) const {
  return FRecordset && FRecordset->GetFields().Find(Column) != nullptr;
}

void TXMLSearch::Next() {
  if (FRecordset) FRecordset->MoveNext();
}

void TXMLSearch::Close() { FRecordset.reset(); }

// ---- words and combinations ------------------------------------------------------------------

namespace {

// Built on first call rather than as a plain global, so an initialiser in another unit can ask for
// the words before this unit's own globals are set up.
const TWideStrings& StopWordList() {
  static TWideStrings* words = [] {
    auto* list = new TWideStrings;  // kept for the life of the process
    for (const char16_t* w : {u"AND", u"OR", u"NOT", u"ET", u"OU", u"NON"}) list->Add(w);
    return list;
  }();
  return *words;
}
// Filled when the unit is initialised.
[[maybe_unused]] const TWideStrings& kStopWordsAtStart = StopWordList();

// Caps the cost of BuildSearchRestriction, which goes through every subset of the words: 11 words
// give 2048 masks, and each further word would double that.
constexpr size_t kMaxWords = 11;
constexpr int kMaxSearches = 7;

// Text that is no number, or lies outside 32 bits, gives the fallback and is not clamped:
// "3000000000" with fallback 100 reads as 100.
int32_t IntOr(const WideString& text, int32_t fallback) {
  int64_t v = 0;
  if (!TryStrToInt64W(TrimW(text), v) || v < INT32_MIN || v > INT32_MAX) return fallback;
  return int32_t(v);
}

// A row count within 0 .. TCIExtract::MaxRowsLimit.
int32_t RowCountWithinLimit(int64_t rows) { return int32_t(std::clamp<int64_t>(rows, 0, TCIExtract::MaxRowsLimit)); }

}  // namespace

const TWideStrings& SearchStopWords() { return StopWordList(); }

// Words come back in upper case, in the order typed and without the stop words. The text "the
// "blue sky" of" gives THE and BLUE SKY: the quotes hold the phrase together, and OF is too short.
std::vector<WideString> SearchWords(const WideString& Text) {
  TWideStrings list;
  // Blanks become commas so that the comma-text reader does the splitting. Inside quotes the comma
  // stays part of the item, and the loop below turns it back into a blank.
  list.SetCommaText(UpperW(StringReplaceW(Text, u" ", u",")));
  std::vector<WideString> words;
  for (int i = 0; i < list.Count(); ++i) {
    WideString w = StringReplaceW(list[i], u",", u" ");
    // A user's word is a word: what the index's query language reads as an
    // operator or a property becomes a blank.
    for (char16_t& c : w)
      if (std::u16string_view(u"&|!()\"@#").find(c) != std::u16string_view::npos) c = u' ';
    // Length is measured after the operators are blanked and the ends trimmed: "R&D" becomes "R
    // D", three characters, and stays as one word, while "A&" shrinks to "A" and is dropped.
    w = TrimW(w);
    if (w.size() > 2) words.push_back(w);
  }
  const TWideStrings& stop = SearchStopWords();
  for (int s = 0; s < stop.Count(); ++s) {
    auto it = std::find(words.begin(), words.end(), stop[s]);
    if (it != words.end()) words.erase(it);
  }
  // Cut after the stop words are removed, so those do not use up places among the 11.
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  return words;
}

// Depth is the number of words left out. For words A, B, C and Depth 1 the masks 3, 5 and 6
// remain, giving A & B, A & C, B & C joined by "|"; Depth 0 asks for all three at once. A Depth
// below 0, or one that reaches the word count, matches no usable subset and returns an empty text,
// which InternalSearch takes as nothing to search.
WideString BuildSearchRestriction(const std::vector<WideString>& Words, int Depth, const WideString& Extra) {
  size_t n = std::min(Words.size(), kMaxWords);
  // Every subset as a mask, keyed by the number of words left out, in the
  // order of the key's text ("10" and "11" sort between "1" and "2").
  std::vector<std::pair<WideString, uint32_t>> combinations;
  for (uint32_t mask = 0; mask < (1u << n); ++mask)
    combinations.emplace_back(IntToStrW(int64_t(n) - std::popcount(mask)), mask);
  std::stable_sort(combinations.begin(), combinations.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  WideString key = IntToStrW(Depth), texts;
  for (const auto& [k, mask] : combinations) {
    if (k != key) continue;
    WideString text;
    for (size_t i = 0; i < n; ++i)
      if (mask & (1u << i)) text += (text.empty() ? u"" : u" & ") + (u"(@CONTENTS " + Words[i] + u")");
    // Leaving every word out leaves nothing to search for.
    if (text.empty()) continue;
    texts += (texts.empty() ? u"" : u" |") + (u" (" + text + u")");
  }
  if (texts.empty()) return {};
  WideString restriction = u"( " + texts + u" ) ";
  // Extra is joined outside the brackets, so it narrows each of the alternatives and not just the
  // last.
  if (!Extra.empty()) restriction += u" & " + Extra;
  return restriction;
}

// ---- the instruction ----------------------------------------------------------------------------

struct TCIExtract::TRun {
  // State of one DoProcess call. Context and Input are plain pointers borrowed from the caller for
  // that call; Request and Container hold references of their own.
  IXMLContext* Context = nullptr;
  IXMLCursor* Input = nullptr;
  TComPtr<IXMLRequest> Request;
  TComPtr<IXMLCursor> Container;
  std::vector<WideString> Words;
  int32_t Depth = 0, IncDepth = 0, RowCount = 0, MaxRows = 0;
  bool PassThru = false;
};

TCIExtract::TCIExtract() : TXMLInstruction(ClassName), FSearch(std::make_unique<TXMLSearch>()) {
  static const char16_t* map[][2] = {{u"Author", u"DocAuthor"},
                                     {u"Description", u"Characterization"},
                                     {u"Keywords", u"DocKeywords"},
                                     {u"LastUpdate", u"write"},
                                     {u"Path", u"path"},
                                     {u"Rank", u"rank"},
                                     {u"Subject", u"DocSubject"},
                                     {u"Title", u"DocTitle"},
                                     {u"VPath", u"vpath"}};
  for (auto& [field, column] : map) FColumnMap.Add(WideString(field) + u"=" + column);
}

// A name missing from the map serves as the column name itself: Title gives DocTitle, while a
// field called filename asks for filename. BuildColumns and FetchRows both go through here, so the
// column read is the one that was requested.
WideString TCIExtract::ColumnOf(const WideString& FieldName) const {
  int i = FColumnMap.IndexOfName(FieldName);
  return i < 0 ? FieldName : FColumnMap.GetValue(FieldName);
}

void TCIExtract::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FMaxRows = RowCountWithinLimit(IntOr(GetElementValue(Element, u"MaxRows"), 100));
        FSort = GetElementValue(Element, u"Sort");
        FScopeAlias = GetElementValue(Element, u"ScopeAlias");
        FScopeDir = GetElementValue(Element, u"ScopeDir");
        ReadFieldsFromDOMElement(Element);
      },
      [&] { LogError(CurrentRequest().get(), u"TCIExtract.PrepareFromDOMElement - Name=" + FName); });
}

void TCIExtract::ReadFieldsFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        // Cleared first, so preparing the instruction again does not list the fields twice.
        FFields.Clear();
        for (TComPtr<IXMLCursor> field = Element->Select(u"Fields/Field"); !field->GetEOF(); field->Next())
          FFields.Add(field->Select(u".")->GetValue(u"Name"));
      },
      [&] { LogError(CurrentRequest().get(), u"TCIExtract.ReadFieldsFromDOMElement - Name=" + FName); });
}

void TCIExtract::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  WideString text = RemoveAccents(Context->GetValue(u"CIRestriction"));
  // Without search text the output stays untouched: no container, no attributes and no call of the
  // inherited processing.
  if (text.empty()) return;
  TRun run;
  run.Context = Context;
  run.Input = Input;
  run.Request = CurrentRequest();
  run.IncDepth = IntOr(Context->GetValue(u"IncDepth"), 0);
  // IncDepth is a step relative to the Depth sent along: Depth 1 with IncDepth 1 starts at 2, and
  // IncDepth -1 starts at 0 and moves towards requiring more words. With no step given the search
  // starts at Depth itself, and the line below makes later tries advance by 1.
  run.Depth = IntOr(Context->GetValue(u"Depth"), 0) + run.IncDepth;
  if (run.IncDepth == 0) run.IncDepth = 1;
  run.PassThru = Context->GetValue(u"CIRestrictionPassThru") == u"1";
  run.Words = SearchWords(text);
  // Needed before the loop, because a search with a blank restriction returns before it sets
  // MaxRows, and the attributes report the value all the same.
  run.MaxRows = EffectiveMaxRows(Context);
  run.Container = Output->AppendChild(FName + u"S", u"");
  AddFailureContext(
      [&] {
        for (int search = 0; search < kMaxSearches; ++search) {
          // A passed-through restriction does not depend on Depth, so another try would only
          // repeat the same query.
          if (InternalSearch(run) || run.PassThru) break;
          run.Depth += run.IncDepth;
          // Three words searched from depth 0 in steps of 1 get depths 0, 1 and 2; at 3 no word
          // would be left.
          if (run.Depth < 0 || run.Depth >= int32_t(run.Words.size())) break;
        }
      },
      [&] { LogError(run.Request.get(), u"TCIExtract.DoProcess.MainLoop"); });
  AddDataSetAttributes(run);
  TXMLInstruction::DoProcess(Context, Input, Output);
}

// A value in the context wins over the configured one and is held to the same limits: "-5" gives 0
// rows, "abc" gives FMaxRows.
int32_t TCIExtract::EffectiveMaxRows(IXMLContext* Context) const {
  WideString maxRows = Context->GetValue(u"MaxRows");
  return maxRows.empty() ? FMaxRows : RowCountWithinLimit(IntOr(maxRows, FMaxRows));
}

WideString TCIExtract::BuildColumns(IXMLRequest* Request) const {
  return AddFailureContext(
      [&]() -> WideString {
        if (FFields.Count() == 0)
          return u"filename,write,rank,path,vpath,characterization,DocTitle,DocSubject,DocAuthor,DocKeywords";
        WideString columns;
        for (int i = 0; i < FFields.Count(); ++i) columns += (i ? u"," : u"") + ColumnOf(FFields[i]);
        return columns;
      },
      [&] { LogError(Request, u"TCIExtract.DoProcess.BuildColumns"); });
}

// Builds the scope path from alias and folder, each taken from the context or, when empty there,
// from the configuration. It returns only a scope whose folder lies inside one of the allowed
// roots and throws otherwise.
WideString TCIExtract::SearchScope(TRun& Run) const {
  TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
  // A value the client sent is taken as it is: never expanded as a template.
  auto value = [&](const WideString& name, const WideString& configured) {
    bool client = false;
    WideString v = ContextValueAndMark(Run.Context, name, client);
    if (v.empty()) {
      // The configured text replaces an empty value, so the client mark is dropped with it and the
      // text may be expanded.
      v = configured;
      client = false;
    }
    return client || !collection ? v : collection->ExpandVariables(v);
  };
  WideString alias = value(u"ScopeAlias", FScopeAlias);
  WideString dir = value(u"ScopeDir", FScopeDir);
  // Alias "docs" with folder "news" gives "/docs/news"; without an alias the folder hangs directly
  // under the root, "/news".
  WideString scope = alias.empty() ? u"/" + dir : u"/" + alias + u"/" + dir;

  // The scope comes from the request: its folder must lie inside the
  // application's root or data folder.
  std::vector<WideString> allowed;
  if (auto* request = dynamic_cast<TXMLRequest*>(Run.Request.get())) allowed = request->FileRoots();
  if (IXMLGramApplication* app = XMLGramApplication())
    if (TComPtr<IXMLContext> init = app->GetInitParams()) allowed.push_back(init->GetValue(names::kDefaultDataDir));
  WideString folder;
  try {
    // A scope that cannot be resolved leaves the folder empty, and the check below then refuses it
    // like one that lies outside.
    folder = ado::ContentIndexScopeFolder(scope);
  } catch (const Exception&) {}
  // Empty roots are passed over, so an unset data folder allows nothing.
  bool inside = !folder.empty() && std::any_of(allowed.begin(), allowed.end(), [&](const WideString& root) {
    return !root.empty() && win::InsideFolder(folder, root);
  });
  if (!inside) {
    WideString log = u"TCIExtract - the search scope lies outside the application's folders: " + scope;
    if (Run.Request) Run.Request->RaiseError(u"ERR_SCOPE_NOT_ALLOWED", log);
    throw Exception(log);
  }
  return scope;
}

// Returns whether the index had a hit, which ends the loop in DoProcess; a hit counts even if no
// record is written for it, as with MaxRows 0 or rows that are skipped.
bool TCIExtract::InternalSearch(TRun& Run) {
  return AddFailureContext(
      [&] {
        WideString restriction;
        AddFailureContext(
            [&] {
              if (Run.PassThru) {
                restriction = Run.Context->GetValue(u"CIRestriction");
                WideString extra = Run.Context->GetValue(u"CIRestrictionX");
                if (!extra.empty()) restriction += u" & " + extra;
              } else {
                restriction = BuildSearchRestriction(Run.Words, Run.Depth, Run.Context->GetValue(u"CIRestrictionX"));
              }
            },
            [&] { LogError(Run.Request.get(), u"TCIExtract.DoProcess.BuildRestriction"); });
        if (TrimW(restriction).empty()) return false;

        WideString scope = SearchScope(Run);
        WideString sort = Run.Context->GetValue(u"Sort");
        if (sort.empty()) sort = FSort;
        Run.MaxRows = EffectiveMaxRows(Run.Context);
        WideString columns = BuildColumns(Run.Request.get());

        FSearch->Query = restriction;
        FSearch->Columns.SetCommaText(columns);
        FSearch->CiScope = scope;
        FSearch->SortBy = sort;
        // Twice the rows shown (the limit keeps it in range), at least one hit to tell whether any was found.
        FSearch->MaxRecords = std::max<int32_t>(1, 2 * Run.MaxRows);
        TraceAt(4, Run.Request.get(), FOperation, [&] {
          return u"Will execute search Scope[" + scope + u"] Restriction[" + restriction + u"] Columns[" + columns +
                 u"] Sort[" + sort + u"] MaxRecords[" + IntToStrW(Run.MaxRows) + u"]";
        });
        if (Debugging(Run.Request.get())) {
          Run.Context->SetValue(u"CIExtract.ScopeDir", scope);
          Run.Context->SetValue(u"CIExtract.Scope", scope);
          Run.Context->SetValue(u"CIExtract.ScopeAlias", Run.Context->GetValue(u"ScopeAlias"));
          Run.Context->SetValue(u"CIExtract.Columns", columns);
          Run.Context->SetValue(u"CIExtract.Sort", sort);
          Run.Context->SetValue(u"CIExtract.Restriction", restriction);
          Run.Context->SetValue(u"CIExtract.MaxRecords", IntToStrW(FSearch->MaxRecords));
        }
        bool found = false;
        try {
          FSearch->Execute();
          // Read before FetchRows, which moves the cursor on and may leave it at the end even
          // after many hits.
          found = !FSearch->Eof();
          FetchRows(Run);
        } catch (...) {
          // The searcher is a member that later searches use again, so its recordset is released
          // on failure as well as on success.
          FSearch->Close();
          throw;
        }
        FSearch->Close();
        return found;
      },
      [&] { LogError(Run.Request.get(), u"TCIExtract.DoProcess.InternalSearch"); });
}

void TCIExtract::FetchRows(TRun& Run) {
  static const char16_t* dateFormats[] = {u"ShortDate", u"ShortDateShortTime", u"LongDate", u"LongDateShortTime"};
  // Skipped hits do not raise RowCount, so the spare hits requested by InternalSearch can take
  // their places: with MaxRows 100 up to 200 hits are asked for.
  for (; !FSearch->Eof() && Run.RowCount < Run.MaxRows; FSearch->Next()) {
    ++GetProcessStats()->Fetches;
    for (int i = 0; i < FFields.Count(); ++i)
      Run.Context->SetValue(FFields[i], FSearch->GetValue(ColumnOf(FFields[i])));
    bool skip = false;
    DoBeforeInternalInstruction(Run.Input, Run.Container.get(), skip);
    if (skip) continue;
    TComPtr<IXMLCursor> record = Run.Container->AppendChild(FName, u"");
    ++Run.RowCount;
    // A hit without a rank column counts as rank 1.
    int32_t rank = FSearch->HasColumn(u"rank") ? IntOr(FSearch->GetValue(u"rank"), 1) : 1;
    // Whole-number division: rank 850 gives picture 8, and the default rank 1 gives 0.
    record->AppendChild(u"PictureNb", IntToStrW(rank / 100));
    record->AppendChild(u"RECORDNO", IntToStrW(Run.RowCount));
    for (int i = 0; i < FFields.Count(); ++i) {
      const WideString& name = FFields[i];
      // Read back from the context, not from the recordset, so a value changed there since the row
      // was fetched is the one that reaches the record.
      WideString value = Run.Context->GetValue(name);
      record->AppendChild(name, value);
      if (name == u"LastUpdate") {
        // A date that cannot be read becomes 0, and the four formatted elements are still written
        // from it.
        TDateTime when = WideStrToTimeDef(value, 0);
        for (const char16_t* format : dateFormats)
          record->AppendChild(format, FormatDateTimeByContext(Run.Request.get(), format, when));
      }
    }
    DoAfterInternalInstruction(Run.Input, record.get());
    TXMLInstruction::DoProcess(Run.Context, Run.Input, record.get());
  }
}

void TCIExtract::AddDataSetAttributes(TRun& Run) {
  AddFailureContext(
      [&] {
        IXMLCursor* c = Run.Container.get();
        IXMLContext* ctx = Run.Context;
        int32_t words = int32_t(Run.Words.size());
        c->SetAttribute(u"RecordName", FName);
        c->SetAttribute(u"Depth", IntToStrW(Run.Depth));
        // These two marks tell whether the depth can go down or up. With three words, depth 0 sets
        // only BlockIncDepth, depth 1 sets both and depth 2 only BlockDecDepth; a single word sets
        // neither, having nothing to leave out.
        if (Run.Depth > 0 && words >= 2) c->SetAttribute(u"BlockDecDepth", u"1");
        if (Run.Depth < words - 1 && words >= 2) c->SetAttribute(u"BlockIncDepth", u"1");
        c->SetAttribute(u"RowCount", IntToStrW(Run.RowCount));
        c->SetAttribute(u"MaxRows", IntToStrW(Run.MaxRows));
        // Judged by the row limit alone: 40 rows of 100 give "1", 100 of 100 give "0".
        c->SetAttribute(u"EOF", Run.RowCount < Run.MaxRows ? u"1" : u"0");
        c->SetAttribute(u"Sort", ctx->GetValue(u"Sort"));
        c->SetAttribute(u"CiRestriction", ctx->GetValue(u"CIRestriction"));
        c->SetAttribute(u"CiRestrictionX", ctx->GetValue(u"CIRestrictionX"));
        c->SetAttribute(u"CiRestrictionNOT", ctx->GetValue(u"CIRestrictionNOT"));
        c->SetAttribute(u"CiRestriction_DocType", ctx->GetValue(u"CiRestriction_DocType"));
        WideString alias = ctx->GetValue(u"ScopeAlias"), dir = ctx->GetValue(u"ScopeDir");
        c->SetAttribute(u"ScopeAlias", alias.empty() ? FScopeAlias : alias);
        c->SetAttribute(u"ScopeDir", dir.empty() ? FScopeDir : dir);
      },
      [&] { LogError(Run.Request.get(), u"TCIExtract.DoProcess.AddDataSetAttributes"); });
}
