#include "script_engine/XMLInstrDBExtract.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "data_access/DacDatabase.h"
#include "foundation/Cultures.h"
#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/ServerServices.h"
#include "foundation/Stats.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Format.h"
#include "platform/xml/Dom.h"
#include "script_engine/XMLGramSupport.h"

namespace {

// ---- the record-filter registry ----
struct TRecordFilters {
  std::mutex lock;
  std::map<WideString, WideString> handlerNames;    // upper-cased database name -> Module.Method
  std::map<WideString, TRecordFilterProc> methods;  // upper-cased Module.Method -> filter
};
TRecordFilters& Filters() {
  static TRecordFilters filters;
  return filters;
}

// A name that reads as one child element both as an element name and as a
// path: ASCII letters, digits, "_", "." and "-", not starting with a digit,
// "." or "-".
bool IsPlainChildName(const WideString& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    if (!letter && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'.' || c == u'-'))) return false;
  }
  return true;
}

// A column name that selects where its value goes: element and attribute
// names, and steps of them ("@TOWN", "ADDRESS/CITY"). Other names ("1",
// "count(*)", "ID * 6") select nothing.
bool ReadsAsPath(const WideString& name) {
  size_t start = 0;
  while (true) {
    const size_t end = std::min(name.find(u'/', start), name.size());
    std::u16string_view step(name.data() + start, end - start);
    if (!step.empty() && step.front() == u'@') step.remove_prefix(1);
    if (!xml::IsValidName(step)) return false;
    if (end == name.size()) return true;
    start = end + 1;
  }
}

int32_t IntDef(const WideString& s, int32_t def) {
  int64_t v = 0;
  if (!TryStrToInt64W(TrimW(s), v) || v < INT32_MIN || v > INT32_MAX) return def;
  return int32_t(v);
}

// Delphi's StrToInt: a whole number or EConvertError.
int32_t StrToIntW(const WideString& s) {
  int64_t v = 0;
  if (!TryStrToInt64W(TrimW(s), v) || v < INT32_MIN || v > INT32_MAX)
    throw EConvertError(Format(u"'%s' is not a valid integer value", {s}));
  return int32_t(v);
}

// Delphi's div (truncation toward zero) of a page computation: counted in
// 64 bits, so no configured limit overflows, and kept in 32 bits.
int32_t PageOf(int64_t a, int64_t max) {
  const int64_t page = a / (max - 1) + 1;
  return int32_t(std::clamp<int64_t>(page, INT32_MIN, INT32_MAX));
}

size_t FindNoCase(const WideString& text, std::u16string_view word, size_t from = 0) {
  const WideString upper = UpperW(text);
  return upper.find(word, from);
}

}  // namespace

void SetRecordFilterHandlerName(const WideString& DatabaseName, const WideString& HandlerName) {
  std::lock_guard<std::mutex> guard(Filters().lock);
  if (HandlerName.empty()) Filters().handlerNames.erase(UpperW(DatabaseName));
  else Filters().handlerNames[UpperW(DatabaseName)] = HandlerName;
}

void RegisterRecordFilter(const WideString& ModuleName, const WideString& MethodName, TRecordFilterProc Proc) {
  std::lock_guard<std::mutex> guard(Filters().lock);
  WideString key = UpperW(ModuleName + u"." + MethodName);
  if (Proc) Filters().methods[key] = std::move(Proc);
  else Filters().methods.erase(key);
}

void ClearRecordFilters() {
  std::lock_guard<std::mutex> guard(Filters().lock);
  Filters().handlerNames.clear();
  Filters().methods.clear();
}

TDBField::~TDBField() {
  if (SubFields) FreeStringsObjects(SubFields.get());
}

// What one run works with.
struct TDBExtract::TRun {
  int32_t StartingRow = 0;
  int32_t CurrentRow = 0;
  int32_t RowsOut = 0;
  int32_t RecordCount = 0;
  TComPtr<IXMLCursor> Container;
  bool Multiple = false;
  bool AtLeastOneRow = false;
  bool UseContextValues = false;
  int32_t Max = -1;
  // Set at the first record: when every column is written as a plain
  // element with its text, the columns' names and their element names
  // checked once, so each row makes its elements in one step.
  struct TPlainColumn {
    WideString Name;
    xml::ElementName Element;
    bool FetchedName = false;  // the name the row's fetch gave the context
  };
  bool ColumnsChecked = false;
  std::shared_ptr<const std::vector<TPlainColumn>> Plain;  // none or empty: not plain
  const std::vector<TPlainColumn>& PlainColumns() const {
    static const std::vector<TPlainColumn> none;
    return Plain ? *Plain : none;
  }
  // Nothing runs between the row's fetch and its record (no filter, no
  // SkipFetch, nothing bound to the event before the record): the context
  // still holds the fetched values.
  bool ContextHoldsRow = false;
  // Nothing reads the context while the records go out (no event around a
  // record, no child instruction, no debugged request): the rows' values
  // are not written into it one row after the other; the last record's
  // are, once, at the end, as the row-by-row writes would have left them.
  bool DeferContext = false;
  bool ContextOwed = false;  // a record went out whose values the context lacks
  // The last record's values, by column: the fetched text, in UTF-8 or (when
  // the driver gave UTF-16) as it came, and what became of it.
  enum class TEdit : char { None, Trimmed, Replaced };
  struct TLastValue {
    std::string Utf8;
    WideString Wide;
    bool IsWide = false;
    TEdit Edit = TEdit::None;
  };
  std::vector<TLastValue> Last;
  // With DeferContext, the container's element when it has one: the records
  // are made on it directly (no cursor for each, as nothing uses one).
  xml::Node ContainerNode;
  std::optional<xml::ElementName> RecordElement;  // made at the first such record
  // The columns' and the record's names as the records' document shares
  // them, found once for the run while SharedKey stays the same.
  const void* SharedKey = nullptr;
  std::vector<const xmlChar*> SharedColumns;
  const xmlChar* SharedRecord = nullptr;
  std::string Converted;                // a text the driver gave in UTF-16, in UTF-8
  std::vector<std::string_view> Texts;  // the row's texts in UTF-8, as the driver gave them
  std::string ReplaceBlank8;            // ReplaceBlankValues in UTF-8
};

// The plain columns (CheckPlainColumns) of the names the query fetched last:
// they follow from the names and the instruction's properties alone, so a
// run that fetches the same names takes them as they are.
struct TDBExtract::TPlainCache {
  std::vector<WideString> Fetched;
  std::shared_ptr<const std::vector<TRun::TPlainColumn>> Columns;  // empty: not plain
};

// The keys view the texts, which stay where they are as the names are
// kept behind a pointer. Made at the first run after loading.
struct TDBExtract::TRowNames {
  enum : size_t { RecordsStarting, RecordStarting, NameStarting, NamesMax, NameMax, Count };
  WideString Texts[Count];
  std::vector<TContextKey> Keys;
};

TDBExtract::~TDBExtract() { FreeStringsObjects(&FFields); }

const TDBExtract::TRowNames& TDBExtract::RowNames() const {
  if (FRowNames) return *FRowNames;
  auto names = std::make_shared<TRowNames>();
  names->Texts[TRowNames::RecordsStarting] = FRecordName + u"S_STARTINGROW";
  names->Texts[TRowNames::RecordStarting] = FRecordName + u"_STARTINGROW";
  names->Texts[TRowNames::NameStarting] = FName + u"_STARTINGROW";
  names->Texts[TRowNames::NamesMax] = FName + u"S_MAXROWS";
  names->Texts[TRowNames::NameMax] = FName + u"_MAXROWS";
  names->Keys.reserve(TRowNames::Count);
  for (const WideString& text : names->Texts) names->Keys.emplace_back(text);
  FRowNames = std::move(names);
  return *FRowNames;
}

// ---- preparing ------------------------------------------------------------------------------

WideString TDBExtract::BuildCountStatement(const WideString& Statement) {
  // The words are found ignoring case; the rest of the text keeps its case,
  // so literals and names in the WHERE part count the same rows.
  WideString text = Statement;
  size_t select = FindNoCase(text, u"SELECT");
  if (select != WideString::npos) {
    size_t begin = select + 6;
    size_t from = FindNoCase(text, u"FROM", begin);
    if (from != WideString::npos) text = text.substr(0, begin) + u" COUNT(*) AS RECORDCOUNT " + text.substr(from);
  }
  size_t order = FindNoCase(text, u"ORDER BY");
  if (order != WideString::npos) text.erase(order);
  return text;
}

void TDBExtract::ReadFields(IXMLCursor* FieldElements, TWideStrings& List) {
  if (!FieldElements) return;
  for (FieldElements->First(); !FieldElements->GetEOF(); FieldElements->Next()) {
    auto field = std::make_unique<TDBField>();
    field->FieldType = UpperW(FieldElements->GetValue(u"Type"));
    field->Format = FieldElements->GetValue(u"CustomFormat");
    if (field->Format.empty()) field->Format = FieldElements->GetValue(u"Format");
    field->SourceField = FieldElements->GetValue(u"SourceField");
    field->Select = FieldElements->GetValue(u"Select");
    if (field->FieldType == u"XML" || field->Format == u"XML") {
      field->SubFields = std::make_unique<TWideStrings>();
      ReadFields(FieldElements->Select(u"Fields/Field").get(), *field->SubFields);
    }
    List.AddObject(FieldElements->GetValue(u"Name"), field.release());
  }
}

void TDBExtract::ReadFilter(IXMLCursor* Element) {
  FFilterFields.Clear();
  FFilterHandler = nullptr;
  TComPtr<IXMLCursor> fields = Element->Select(u"Filter/Field");
  for (fields->First(); !fields->GetEOF(); fields->Next()) FFilterFields.Add(fields->GetValue(u"."));
  if (FFilterFields.Count() == 0) return;
  TComPtr<IXMLRequest> request = CurrentRequest();
  TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
  TDacDatabase* database = collection ? collection->FindDatabase(FDataSource) : nullptr;
  if (!database) {
    gram::TraceAt(2, request.get(), ClassName, [&] {
      return u"PrepareFromDOMElement.ReadFilterFields - Cannot find Database component for DataSource[" + FDataSource +
             u"]";
    });
    return;
  }
  std::lock_guard<std::mutex> guard(Filters().lock);
  auto name = Filters().handlerNames.find(UpperW(database->Name()));
  if (name == Filters().handlerNames.end()) return;
  WideString module, method;
  if (!SplitString(name->second, '.', module, method)) {
    gram::TraceAt(2, request.get(), ClassName,
                  [&] { return u"PrepareFromDOMElement.ReadFilterFields - Split error for " + name->second; });
    return;
  }
  auto found = Filters().methods.find(UpperW(module + u"." + method));
  if (found != Filters().methods.end()) FFilterHandler = found->second;
}

void TDBExtract::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TDataInstruction::PrepareFromDOMElement(Element);
        FCreateContainer = UpperW(GetElementValue(Element, u"CreateContainer")) != u"NO";
        ReadDataSource(Element);
        FKind = UpperW(GetElementValue(Element, u"Kind"));
        if (!FKind.empty() && FKind != u"SINGLE" && FKind != u"MULTIPLE" && FKind != u"MULTIPLEWITHATLEASTONEROW")
          throw Exception(u"Kind must be set to Single or Multiple.");
        FreeStringsObjects(&FFields);
        FPlainCache.reset();
        FRowNames.reset();
        ReadFields(Element->Select(u"Fields/Field").get(), FFields);
        ReadFilter(Element);
        FFormatFields = UpperW(GetElementValue(Element, u"FormatFields"));
        WideString generate = GetElementValue(Element, u"GenerateOutput");
        FGenerateOutput = !(generate == u"0" || UpperW(generate) == u"FALSE");
        FMaxRows = IntDef(GetElementValue(Element, u"MaxRows"), -1);
        FStartingRow = std::max(IntDef(GetElementValue(Element, u"StartingRow"), 0), 0);
        FMaxRowsLimit = IntDef(GetElementValue(Element, u"MaxRowsLimit"), 10000);
        FMultipleContainerName = GetElementValue(Element, u"MultipleContainerName");
        if (FMultipleContainerName.empty()) FMultipleContainerName = FName + u"S";
        FRecordName = GetElementValue(Element, u"RecordName");
        if (FRecordName.empty()) FRecordName = FName;
        ReadParams(Element->Select(u"Params/Param").get());
        FReplaceBlankValues = GetElementValue(Element, u"ReplaceBlankValues");
        FTrimFieldValues = GetElementValue(Element, u"TrimFieldValues") == u"1";
        FPreserveContext = UpperW(GetElementValue(Element, u"PreserveContext")) == u"YES";
        FSkipFetchText = GetElementValue(Element, u"SkipFetch");
        FSkipFetchExpression = ParsePropertyEx(FSkipFetchText, kSkipGlobals, &FSkipFetchVariables);
        SetStatement(GetElementValue(Element, u"Statement"));
        FUpperCaseElements = UpperW(GetElementValue(Element, u"UpperCaseElements")) == u"YES";
        WideString exceptionMode = GetElementValue(Element, u"ExceptionMode");
        FExceptionMode = UpperW(exceptionMode) == u"TRUE" || exceptionMode == u"1";
        FExactPaging = GetElementValue(Element, u"ExactPaging") == u"1";
        FCountStatement = GetElementValue(Element, u"ExactPagingStatement");
        FCountStatementGiven = !FCountStatement.empty();
        FExactPagingFishEye = GetElementValue(Element, u"ExactPagingFishEye") == u"1";
        FQueryName = GetElementValue(Element, u"Query");
        CreateQuery();
        if (FExactPaging) {
          FCountQuery = std::make_unique<TDacQuery>();
          FCountQuery->SetName(FName + u"_COUNT");
          if (FQuery) {
            FCountQuery->SetDatabase(FQuery->Database());
            FCountQuery->ParamTypes().AddStrings(FQuery->ParamTypes());
          }
          if (!FCountStatementGiven) FCountStatement = BuildCountStatement(FStatement);
          ExtractVariables(FCountStatement, FCountStatementVariables);
          WideString sql = FCountStatement;
          size_t order = sql.find(u"ORDER BY");
          if (order != WideString::npos) sql.erase(order);
          FCountQuery->SQL().SetText(sql);
        }
      },
      [&] { Log(u"TDBExtract.PrepareFromDOMElement - Name=" + FName); });
}

// ---- running ----------------------------------------------------------------------------------

void TDBExtract::OpenStatement(TRun& Run, IXMLContext* Context, IXMLCursor* Input) {
  LoggedStep(u"TDBExtract.DoProcess.OpenStatement", [&] {
    if (FStatementVariables.Count() > 0) ExpandStatement(FQuery, FStatement, FStatementVariables);
    if (!FQuery->Prepared()) FQuery->Prepare();
    FillParams(FQuery, Input, Context);
    if (FExactPaging && FCountQuery) {
      if (FCountStatementVariables.Count() > 0)
        ExpandStatement(FCountQuery.get(), FCountStatement, FCountStatementVariables, true);
      if (!FCountQuery->Prepared()) FCountQuery->Prepare();
      FillParams(FCountQuery.get(), Input, Context);
      FCountQuery->Open();
      CloseAfter(FCountQuery.get(),
                 [&] { Run.RecordCount = IntDef(FCountQuery->GetFieldAsString(u"RECORDCOUNT"), 0); });
    }
  });
}

void TDBExtract::CreateDataSetElement(TRun& Run, IXMLCursor* Output) {
  LoggedStep(u"TDBExtract.DoProcess.CreateDataSetElement", [&] {
    if (!FGenerateOutput) Run.Container = nullptr;
    else if (Run.Multiple && FCreateContainer && Output)
      Run.Container = Output->AppendChild(FMultipleContainerName, WideString());
    else Run.Container = TComPtr<IXMLCursor>(Output);
  });
}

void TDBExtract::SkipRows(TRun& Run, IXMLContext* Context) {
  LoggedStep(u"TDBExtract.DoProcess.SkipRows", [&] {
    const TRowNames& rowNames = RowNames();
    WideString start = ContextValue(Context, rowNames.Keys[TRowNames::RecordsStarting]);
    if (start.empty()) start = ContextValue(Context, rowNames.Keys[TRowNames::RecordStarting]);
    if (start.empty()) start = ContextValue(Context, rowNames.Keys[TRowNames::NameStarting]);
    Run.StartingRow = start.empty() ? FStartingRow : StrToIntW(start);
    Run.CurrentRow = 0;
    while (!FQuery->Eof() && Run.CurrentRow < Run.StartingRow) {
      ++GetProcessStats()->Fetches;
      FQuery->Next();
      if (!FQuery->Eof()) ++Run.CurrentRow;
    }
  });
}

int32_t TDBExtract::RowLimit(IXMLContext* Context) const {
  const TRowNames& rowNames = RowNames();
  WideString limit = ContextValue(Context, rowNames.Keys[TRowNames::NamesMax]);
  if (limit.empty()) limit = ContextValue(Context, rowNames.Keys[TRowNames::NameMax]);
  if (limit.empty() || limit == u"-1") return FMaxRows;
  // A request's limit is a count of rows: one below -1 means nothing and
  // is refused as one above the MaxRowsLimit property is.
  int64_t v = 0;
  if (!TryStrToInt64W(TrimW(limit), v) || v > FMaxRowsLimit || v < -1) return FMaxRows;
  return int32_t(v);
}

bool TDBExtract::SkipFetch(IXMLCursor* Input, IXMLCursor* Output) {
  if (FSkipFetchExpression) return EvaluateRule(*FSkipFetchExpression, Input, Output, u"SkipFetch");
  if (FSkipFetchVariables.Count() > 0) return ParseAndEvalExpEx(FSkipFetchText, &FSkipFetchVariables);
  return false;
}

bool TDBExtract::ReadsRowsOnce(TRun& Run) {
  // Nothing but the records reads the query or its connection while the
  // rows go by: no filter, SkipFetch or row filter of the query, no event
  // around a record, no child instruction, no debugged request.
  if (Run.UseContextValues || (FFilterFields.Count() > 0 && FFilterHandler) || FSkipFetchExpression ||
      FSkipFetchVariables.Count() > 0 || FQuery->OnFetch)
    return false;
  if (Children() && Children()->Count() > 0) return false;
  if (EventBound(ieBeforeInternalInstruction) || EventBound(ieAfterInternalInstruction)) return false;
  TComPtr<IXMLRequest> request = CurrentRequest();
  TComPtr<IXMLRequest2> request2 = gram::Request2(request.get());
  return !(request2 && request2->GetDebug());
}

bool TDBExtract::RecordsUnobserved(TRun& Run, IXMLRequest2* Request) {
  if (Run.UseContextValues || !Run.Container || !CheckPlainColumns(Run) || !Run.ContextHoldsRow) return false;
  if (Children() && Children()->Count() > 0) return false;
  if (Request && Request->GetDebug()) return false;
  return !EventBound(ieBeforeInternalInstruction) && !EventBound(ieAfterInternalInstruction);
}

void TDBExtract::PayDeferredContext(TRun& Run, IXMLContext* Context) {
  if (!Run.ContextOwed) return;
  Run.ContextOwed = false;
  for (size_t i = 0; i < Run.PlainColumns().size(); ++i) {
    const TRun::TPlainColumn& column = Run.PlainColumns()[i];
    const TRun::TLastValue& last = Run.Last[i];
    const WideString fetched = last.IsWide ? last.Wide : Utf8ToWide(last.Utf8);
    Context->SetValue(FQuery->FieldNameRef(int32_t(i)), fetched);
    if (last.Edit == TRun::TEdit::Trimmed) Context->SetValue(column.Name, TrimW(fetched));
    else if (last.Edit == TRun::TEdit::Replaced) Context->SetValue(column.Name, FReplaceBlankValues);
    else if (!column.FetchedName) Context->SetValue(column.Name, fetched);
  }
}

void TDBExtract::RowLoop(TRun& Run, IXMLContext* Context, IXMLCursor* Input) {
  if (FQuery->Eof() && !Run.AtLeastOneRow) return;
  TComPtr<IXMLRequest> request = CurrentRequest();
  TComPtr<IXMLRequest2> request2 = gram::Request2(request.get());
  Run.DeferContext = RecordsUnobserved(Run, request2.get());
  if (Run.DeferContext)
    if (TComPtr<IXMLCursorNodes> nodes = TComPtr<IXMLCursor>(Run.Container).As<IXMLCursorNodes>())
      if (xml::Node node = nodes->GetNode(); node && node.IsElement()) {
        // The rows' elements share their few names.
        node.Owner()->KeepNamesInDictionary();
        Run.ContainerNode = node;
      }
  try {
    Rows(Run, Context, Input, request2.get());
  } catch (...) {
    PayDeferredContext(Run, Context);  // what a failure's handlers see
    throw;
  }
  PayDeferredContext(Run, Context);
}

void TDBExtract::Rows(TRun& Run, IXMLContext* Context, IXMLCursor* Input, IXMLRequest2* Request) {
  for (;;) {
    ExitIfRequestKilled(Request);
    ++GetProcessStats()->Fetches;
    // (Past the end, which only the first pass meets, every field is
    // fetched empty, whatever the mode.)
    if (!Run.UseContextValues && !(Run.DeferContext && !FQuery->Eof()))
      DAC::Fetch(FQuery, TComPtr<IXMLContext>(Context));
    bool skip = false;
    if (FFilterFields.Count() > 0 && FFilterHandler) FFilterHandler(Context, FQuery, FFilterFields, skip);
    if (!skip) skip = SkipFetch(Input, Run.Container.get());
    // (With the context deferred, nothing is bound to the event and the
    // request is not debugged: the event would do nothing.)
    if (!skip && !Run.DeferContext) DoBeforeInternalInstruction(Input, Run.Container.get(), skip);
    if (!skip && Run.ContainerNode && !FQuery->Eof()) {
      LoggedStep(u"TDBExtract.DoProcess.ProcessRecord", [&] {
        // (The container's document and its dictionary stay for the run.)
        if (!Run.RecordElement) {
          Run.RecordElement.emplace(FRecordName);
          ShareNames(Run, Run.ContainerNode);
        }
        xml::TextElementWriter writer(Run.ContainerNode, *Run.RecordElement, Run.SharedRecord);
        PlainRecord(Run, writer, Context);
      });
      ++Run.RowsOut;
    } else if (!skip && (!FQuery->Eof() || Run.Container)) {
      TComPtr<IXMLCursor> record = Run.Container ? Run.Container->AppendChild(FRecordName, WideString()) : nullptr;
      ProcessRecord(Run, record.get(), Context);
      DoAfterInternalInstruction(Input, record.get());
      TXMLInstruction::DoProcess(Context, Input, record.get());
      ++Run.RowsOut;
    }
    if (FQuery->Eof()) break;
    FQuery->Next();
    if (Run.Max != -1 && Run.RowsOut >= Run.Max) break;
    if (FQuery->Eof()) break;
    ++Run.CurrentRow;
  }
}

void TDBExtract::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  AddFailureContext(
      [&] {
        if (!FQuery) RaiseQueryNotAssigned(u"TDBExtract", FName);
        if (!FQueryBorrowed) CheckQueryDatabase(FQuery, DataSource());
        TRun run;
        run.Multiple = FKind == u"MULTIPLE" || FKind == u"MULTIPLEWITHATLEASTONEROW";
        run.AtLeastOneRow = FKind == u"SINGLE" || FKind == u"MULTIPLEWITHATLEASTONEROW";
        run.UseContextValues = FExceptionMode && !Context->GetValue(names::kException).empty();
        OpenStatement(run, Context, Input);
        CreateDataSetElement(run, Output);
        // The records take their texts in UTF-8 (PlainRecord); a filter
        // reads the query as it always does.
        FQuery->SetKeepUtf8(!(FFilterFields.Count() > 0 && FFilterHandler));
        FQuery->SetReadOnce(ReadsRowsOnce(run));
        FQuery->Open();
        CloseAfter(FQuery, [&] {
          SkipRows(run, Context);
          run.Max = RowLimit(Context);
          run.RowsOut = 0;
          RowLoop(run, Context, Input);
          AddDatasetAttributes(run);
        });
      },
      [&] {
        Log(FQuery ? u"TDBExtract.DoProcess - Name=" + FName + u"\r\n" + FQuery->SQL().GetText()
                   : u"TDBExtract.DoProcess - Name=" + FName + u" Query not assigned");
      });
}

// ---- one record -------------------------------------------------------------------------------

bool TDBExtract::CheckPlainColumns(TRun& Run) {
  if (Run.ColumnsChecked) return !Run.PlainColumns().empty();
  Run.ColumnsChecked = true;
  if (Run.UseContextValues || FFormatFields == u"CDATA") return false;
  const size_t count = size_t(std::max(FQuery->FieldCount(), 0));
  // The plain columns of the fetched names; none when they are not all plain.
  auto FindPlainColumns = [&](const std::vector<WideString>& Fetched) {
    std::vector<TRun::TPlainColumn> columns;
    columns.reserve(Fetched.size());
    for (const WideString& fetched : Fetched) {
      WideString name = FUpperCaseElements ? UpperW(fetched) : fetched;
      if (!IsPlainChildName(name)) return std::vector<TRun::TPlainColumn>();
      for (const TRun::TPlainColumn& c : columns)
        if (c.Name == name) return std::vector<TRun::TPlainColumn>();  // the second one sets the first one's text
      int at = FFields.IndexOf(name);
      if (at >= 0) {
        const TDBField* field = static_cast<TDBField*>(FFields.GetObject(at));
        if (!field->Format.empty() || field->FieldType == u"MULTILINE" || field->FieldType == u"XML")
          return std::vector<TRun::TPlainColumn>();
      }
      xml::ElementName element(name);
      const bool fetchedName = name == fetched;
      columns.push_back({std::move(name), std::move(element), fetchedName});
    }
    return columns;
  };
  if (!FPlainCache) FPlainCache = std::make_shared<TPlainCache>();
  TPlainCache& cache = *FPlainCache;
  bool same = cache.Columns && cache.Fetched.size() == count;
  for (size_t i = 0; same && i < count; ++i) same = cache.Fetched[i] == FQuery->FieldNameRef(int32_t(i));
  if (!same) {
    cache.Columns.reset();
    cache.Fetched.clear();
    for (size_t i = 0; i < count; ++i) cache.Fetched.push_back(FQuery->FieldNameRef(int32_t(i)));
    cache.Columns = std::make_shared<const std::vector<TRun::TPlainColumn>>(FindPlainColumns(cache.Fetched));
  }
  Run.Plain = cache.Columns;
  if (Run.PlainColumns().empty()) return false;
  Run.ContextHoldsRow = !(FFilterFields.Count() > 0 && FFilterHandler) && !FSkipFetchExpression &&
                        FSkipFetchVariables.Count() == 0 && !Handler(ieBeforeInternalInstruction) &&
                        ScriptEvent(ieBeforeInternalInstruction).MethodName.empty() &&
                        !HookFlag(ieBeforeInternalInstruction);
  return true;
}

namespace {

// TrimW of the text the UTF-8 stands for, in UTF-8: the units it removes
// are the bytes up to ' ', which no other character's bytes are.
std::string_view TrimUtf8(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

void TDBExtract::ShareNames(TRun& Run, const xml::Node& Node) {
  const void* key = xml::SharedNamesKey(Node);
  if (key == Run.SharedKey && Run.SharedColumns.size() == Run.PlainColumns().size()) return;
  Run.SharedColumns.clear();
  Run.SharedColumns.reserve(Run.PlainColumns().size());
  for (const TRun::TPlainColumn& column : Run.PlainColumns())
    Run.SharedColumns.push_back(xml::SharedName(Node, column.Element));
  Run.SharedRecord = Run.RecordElement ? xml::SharedName(Node, *Run.RecordElement) : nullptr;
  Run.SharedKey = key;
}

// One record of plain columns on its element (see CheckPlainColumns). The
// texts go from the driver to the document in UTF-8 where it offers them
// so; the context values are what their UTF-16 forms were.
void TDBExtract::PlainRecord(TRun& Run, xml::TextElementWriter& writer, IXMLContext* Context) {
  const bool eof = FQuery->Eof();
  IDacFieldUtf8* utf8 = eof ? nullptr : FQuery->DriverFieldUtf8();
  if (Run.ReplaceBlank8.empty() && !FReplaceBlankValues.empty()) Run.ReplaceBlank8 = WideToUtf8(FReplaceBlankValues);
  if (Run.DeferContext && !eof && Run.Last.size() != Run.PlainColumns().size())
    Run.Last.resize(Run.PlainColumns().size());
  // The row's texts in one call where the driver gives them so; the others one by one.
  const size_t count = Run.PlainColumns().size();
  if (Run.Texts.size() != count) Run.Texts.resize(count);
  const size_t given = utf8 ? size_t(utf8->RowTextsUtf8(Run.Texts.data(), int32_t(count))) : 0;
  for (size_t i = 0; i < count; ++i) {
    const TRun::TPlainColumn& column = Run.PlainColumns()[i];
    std::string_view fetched;
    const WideString* wide = nullptr;
    if (i < given) {
      fetched = Run.Texts[i];
    } else if (!eof && !(utf8 && utf8->FieldTextUtf8(int32_t(i), fetched))) {
      wide = &FQuery->FieldTextRef(int32_t(i));
      Run.Converted = WideToUtf8(*wide);
      fetched = Run.Converted;
    }
    TRun::TEdit edit = TRun::TEdit::None;
    std::string_view value = fetched;
    if (FTrimFieldValues) {
      value = TrimUtf8(fetched);
      if (value.size() != fetched.size()) edit = TRun::TEdit::Trimmed;
    }
    if (!FReplaceBlankValues.empty() && TrimUtf8(value).empty()) {
      value = Run.ReplaceBlank8;
      edit = TRun::TEdit::Replaced;
    }
    writer.Append(column.Element, i < Run.SharedColumns.size() ? Run.SharedColumns[i] : nullptr, value);
    if (Run.DeferContext && !eof) {
      TRun::TLastValue& last = Run.Last[i];
      last.IsWide = wide != nullptr;
      if (wide) last.Wide = *wide;
      else last.Utf8.assign(fetched);
      last.Edit = edit;
    } else if (edit != TRun::TEdit::None || !Run.ContextHoldsRow || !column.FetchedName) {
      if (edit == TRun::TEdit::Replaced) Context->SetValue(column.Name, FReplaceBlankValues);
      else if (wide) Context->SetValue(column.Name, edit == TRun::TEdit::Trimmed ? TrimW(*wide) : *wide);
      else Context->SetValue(column.Name, Utf8ToWide(value));
    }
  }
  if (Run.DeferContext && !eof) Run.ContextOwed = true;
}

void TDBExtract::ProcessRecord(TRun& Run, IXMLCursor* Record, IXMLContext* Context) {
  LoggedStep(u"TDBExtract.DoProcess.ProcessRecord", [&] {
    xml::Node node;
    if (Record && CheckPlainColumns(Run))
      if (TComPtr<IXMLCursorNodes> nodes = TComPtr<IXMLCursor>(Record).As<IXMLCursorNodes>()) node = nodes->GetNode();
    if (node && node.IsElement()) {
      node.Owner()->KeepNamesInDictionary();
      ShareNames(Run, node);
      xml::TextElementWriter writer(node);
      PlainRecord(Run, writer, Context);
      return;
    }
    const int32_t count = FQuery->FieldCount();
    for (int32_t i = 0; i < count; ++i) {
      WideString name = FQuery->GetFieldName(i);
      if (FUpperCaseElements) name = UpperW(name);
      // At the end of the data every field reads empty, whatever the driver
      // gives. A value read back from the context keeps its client mark.
      bool client = false;
      WideString value = Run.UseContextValues ? gram::MarkedValue(Context, name, client)
                         : FQuery->Eof()      ? WideString()
                                              : FQuery->GetFieldNoAsString(i);
      int at = FFields.IndexOf(name);
      TDBField* field = at < 0 ? nullptr : static_cast<TDBField*>(FFields.GetObject(at));
      const WideString type = field ? field->FieldType : WideString();
      const WideString format = field ? field->Format : WideString();
      if (Record) {
        if (FTrimFieldValues) value = TrimW(value);
        if (!FReplaceBlankValues.empty() && TrimW(value).empty()) value = FReplaceBlankValues;
        // A column the statement left unnamed ("SELECT 1", "count(*)") is
        // written under its position, COLUMN1 for the first.
        const WideString element = ReadsAsPath(name) ? name : u"COLUMN" + IntToStrW(i + 1);
        WriteField(Record, element, type, format, value, field, Context, client);
      } else if (type == u"XML" || UpperW(format) == u"XML") {
        ProcessXML(nullptr, name, value, field, Context, client);
      }
      gram::SetMarkedValue(Context, name, value, client);
    }
  });
}

void TDBExtract::WriteField(IXMLCursor* Record, const WideString& Name, const WideString& Type,
                            const WideString& Format, const WideString& Value, TDBField* Field, IXMLContext* Context,
                            bool ClientSupplied) {
  const WideString u = UpperW(Format);
  if (Type == u"MULTILINE" || u == u"MULTILINE") ProcessMultiLine(Record, Name, Value);
  else if (u == u"SINGLELINE") Record->SetValue(Name, EscapeForAttribute(Value));
  else if (Type == u"XML" || u == u"XML") ProcessXML(Record, Name, Value, Field, Context, ClientSupplied);
  else if ((Type == u"DATE" || Type == u"FLOAT") && !Format.empty()) FormatValue(Record, Name, Type, Format, Value);
  else if (u == u"CDATA") Record->SetCDataValue(Name, Value);
  else if (!Format.empty()) FormatValue(Record, Name, Type, Format, Value);
  else if (FFormatFields == u"CDATA") Record->SetCDataValue(Name, Value);
  else Record->SetValue(Name, Value);
}

void TDBExtract::FormatValue(IXMLCursor* Node, const WideString& Name, const WideString& Type, const WideString& Format,
                             const WideString& Value) {
  WideString text = Value;
  TComPtr<IXMLRequest> request = CurrentRequest();
  if (Type == u"INTEGER") text = ::Format(Format, {IntDef(Value, 0)});
  else if (Type == u"DATE") text = FormatDateTimeByContext(request.get(), Format, WideStrToTimeDef(Value, 0));
  else if (Type == u"FLOAT") text = FormatFloatByContext(request.get(), Format, WideStrToFloatDef(Value, 0));
  else if (Type == u"VARCHAR") text = ::Format(Format, {Value});
  if (FFormatFields == u"CDATA") Node->SetCDataValue(Name, text);
  else Node->SetValue(Name, text);
}

void TDBExtract::ProcessMultiLine(IXMLCursor* Node, const WideString& Name, const WideString& Value) {
  LoggedStep(u"TDBExtract.DoProcess.ProcessMultiLine", [&] {
    if (Value.empty()) return;
    TComPtr<IXMLCursor> element = Node->AppendChild(Name, WideString());
    TWideStrings lines;
    lines.SetText(Value);
    for (int i = 0; i < lines.Count(); ++i) element->AppendChild(u"LINE", lines[i]);
  });
}

void TDBExtract::ProcessXML(IXMLCursor* Record, const WideString& Name, const WideString& Value, TDBField* Field,
                            IXMLContext* Context, bool ClientSupplied) {
  LoggedStep(u"TDBExtract.DoProcess.ProcessXML", [&] {
    if (Value.empty()) return;
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->LoadXML(Value);
    Context->SetCursor(Name, doc.get());
    // A relative Select is read from the document node, as the document's own selection would.
    TComPtr<IXMLCursor> sel = doc;
    if (Field && !Field->Select.empty())
      sel = doc->Select(Field->Select[0] == u'/' ? Field->Select : u"/" + Field->Select);
    if (Field && Field->SubFields) {
      for (int i = 0; i < Field->SubFields->Count(); ++i) {
        const WideString sn = (*Field->SubFields)[i];
        auto* sub = static_cast<TDBField*>(Field->SubFields->GetObject(i));
        const WideString src = sub->SourceField.empty() ? sn : sub->SourceField;
        const WideString v = sel->GetValue(src);
        const WideString u = UpperW(sub->Format);
        if (!v.empty()) {
          if (sub->FieldType == u"MULTILINE" || u == u"MULTILINE") {
            TComPtr<IXMLCursor> old = sel->Select(sn);
            if (old && !old->GetEOF()) old->Delete();
            ProcessMultiLine(sel.get(), sn, v);
          } else if (u == u"SINGLELINE") {
            sel->SetValue(sn, EscapeForAttribute(v));
          } else if (!sub->Format.empty()) {
            FormatValue(sel.get(), sn, sub->FieldType, sub->Format, v);
          } else {
            sel->SetValue(sn, v);
          }
        }
        gram::SetMarkedValue(Context, sn, v, ClientSupplied);
      }
    }
    if (Record) Record->AppendXMLCursor(sel.get());
  });
}

// ---- the dataset attributes and the page list -----------------------------------------------

std::vector<int32_t> TDBExtract::ListedPages(int32_t PageCount, int32_t CurrentPage, bool FishEye) {
  std::vector<int32_t> pages;
  if (!FishEye || PageCount < 6) {
    for (int32_t p = 1; p <= PageCount; ++p) pages.push_back(p);
    return pages;
  }
  const int32_t lo = std::max(1, CurrentPage - 3);
  const int32_t hi = std::min(PageCount, CurrentPage + 3);
  // Far from the start the list opens with pages 1 to 3; close to it, with
  // every page before the window, so the first page is always reachable.
  for (int32_t p = 1; p <= (lo > 4 ? 3 : lo - 1); ++p) pages.push_back(p);
  for (int32_t p = lo; p <= hi; ++p) pages.push_back(p);
  for (int32_t p = PageCount - 3 > hi ? PageCount - 3 : hi + 1; p <= PageCount; ++p) pages.push_back(p);
  return pages;
}

void TDBExtract::AddDatasetAttributes(TRun& Run) {
  LoggedStep(u"TDBExtract.DoProcess.AddDatasetAttributes", [&] {
    if (!Run.Container || !Run.Multiple) return;
    IXMLCursor* c = Run.Container.get();
    const int32_t max = Run.Max;
    const int32_t currentPage = max == 1 ? 1 : PageOf(Run.StartingRow, max);
    if (!FExactPaging)
      if (TComPtr<IXMLCursorNodes> nodes = TComPtr<IXMLCursor>(Run.Container).As<IXMLCursorNodes>())
        if (xml::Node node = nodes->GetNode(); node && node.IsElement()) {
          // The same attributes in one step, in UTF-8.
          char digits[5][16];
          auto text = [&](int k, int32_t v) {
            return std::string_view(digits[k], size_t(std::to_chars(digits[k], digits[k] + 16, v).ptr - digits[k]));
          };
          const std::string recordName = WideToUtf8(FRecordName);
          const xml::AttributeUtf8 attributes[] = {{"EOF", FQuery->Eof() ? "1" : "0"},
                                                   {"StartingRow", text(0, Run.StartingRow)},
                                                   {"LastRow", text(1, Run.CurrentRow)},
                                                   {"RowCount", text(2, Run.RowsOut)},
                                                   {"ExactPaging", "0"},
                                                   {"CurrentPage", text(3, currentPage)},
                                                   {"MaxRows", text(4, max)},
                                                   {"RecordName", recordName}};
          xml::SetAttributesUtf8(node, attributes, std::size(attributes));
          return;
        }
    c->SetAttribute(u"EOF", FQuery->Eof() ? u"1" : u"0");
    c->SetAttribute(u"StartingRow", IntToStrW(Run.StartingRow));
    c->SetAttribute(u"LastRow", IntToStrW(Run.CurrentRow));
    if (!FExactPaging) {
      c->SetAttribute(u"RowCount", IntToStrW(Run.RowsOut));
      c->SetAttribute(u"ExactPaging", u"0");
      c->SetAttribute(u"CurrentPage", IntToStrW(currentPage));
      c->SetAttribute(u"MaxRows", IntToStrW(max));
      c->SetAttribute(u"RecordName", FRecordName);
      return;
    }
    const int32_t pageCount = max == 1 ? 1 : PageOf(Run.RecordCount, max);
    const WideString pageId = FName + u"_" + IntToStrW(GetTicks());
    c->SetAttribute(u"ExactPaging", u"1");
    c->SetAttribute(u"RowCount", IntToStrW(Run.RecordCount));
    c->SetAttribute(u"PageCount", IntToStrW(pageCount));
    c->SetAttribute(u"PageID", pageId);
    c->SetAttribute(u"CurrentPage", IntToStrW(currentPage));
    c->SetAttribute(u"MaxRows", IntToStrW(max));
    c->SetAttribute(u"RecordName", FRecordName);
    TComPtr<IXMLCursor> outputDoc = XMLGram() ? XMLGram()->GetOutputDoc() : nullptr;
    TComPtr<IXMLCursor> root = outputDoc ? outputDoc->Select(u"/document") : nullptr;
    if (!root || root->GetEOF()) return;
    TComPtr<IXMLCursor> items = root->AppendChild(u"PageItems", WideString());
    items->SetAttribute(u"PageID", pageId);
    for (int32_t page : ListedPages(pageCount, currentPage, FExactPagingFishEye))
      items->AppendChild(u"Page", IntToStrW(page));
  });
}
