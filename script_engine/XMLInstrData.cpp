/*
 * Prepares a parameterised SQL statement from an instruction's XML element, then fills in its
 * parameters and executes it. Prepare order matters: data source, parameters, statement and query
 * name are read before CreateQuery, which uses them. At run time statement variables are expanded
 * before the query is prepared, and FillParams follows, because it works on the parameters the
 * query then holds. Parameter values come from the input node or the request context, together
 * with a flag telling whether the client supplied them; documents built from several values carry
 * that flag on into the context.
 */
#include "script_engine/XMLInstrData.h"

#include "data_access/DacDatabase.h"
#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/Secrets.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "platform/win/Format.h"
#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLInstructionHost.h"
#include "script_engine/XMLUpdater.h"

namespace {

// Adapts a parsed boolean expression to the condition interface. Evaluate needs a root, which
// ParseConstraint makes sure of by throwing when the parser returns none.
class TConstraintTree : public TConditionTree {
 public:
  bool Evaluate() override {
    // Evaluation stores its result in the root node, so Value is meaningful after this call and
    // reflects the latest run.
    root->Evaluate();
    return root->Value;
  }
  std::shared_ptr<TBoolExpression> root;
};

// Delphi's StrToIntDef: a 32-bit whole number, else the default.
int32_t StrToIntDefW(const WideString& s, int32_t def) {
  int64_t v = 0;
  // Parsing in 64 bits lets the range test see an overflow: "3000000000" is read correctly,
  // exceeds INT32_MAX and gives the default instead of wrapping to a negative number.
  if (!TryStrToInt64W(TrimW(s), v) || v < INT32_MIN || v > INT32_MAX) return def;
  return int32_t(v);
}

// "true" counts in any letter case and "1" exactly as written; anything else, including an empty
// or absent value, is off.
bool IsOn(const WideString& s) { return UpperW(s) == u"TRUE" || s == u"1"; }

// A value as it may appear in a message or a log line.
WideString Shown(const WideString& name, const WideString& value) {
  // Without log settings the default list of names applies, so masking doesn't depend on the
  // settings being loaded.
  const std::vector<WideString>& hidden = LogSettings ? LogSettings->HiddenNames : DefaultHiddenNames();
  return IsSecretName(name, hidden) ? WideString(kSecretMask) : value;
}

// For use in a failure handler: whether the failure being handled is a
// scanner's or a parser's, which already carries its context line.
bool HandlingParseFailure() {
  try {
    // Rethrows the exception in flight so that the handlers below can sort it by type. It must run
    // while an exception is being handled; with none active, a bare throw terminates the program.
    throw;
  } catch (const EParser&) {
    return true;
  } catch (const EScanner&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

[[noreturn]] void RaiseQueryNotAssigned(const WideString& ClassName, const WideString& Name) {
  throw EDatabaseError(ClassName + u".DoProcess - Query not assigned for instruction " + Name +
                       u" (the collection holds no query of that name)");
}

void CheckQueryDatabase(TDacQuery* Query, const WideString& DataSource) {
  // A null query passes here. TDBBatch::DoProcess reports that case beforehand through
  // RaiseQueryNotAssigned, so this check deals with the missing database alone.
  if (!Query || Query->Database()) return;
  throw EDatabaseError(
      u"Database not assigned for query " + Query->Name() + u"\r\n" +
      (DataSource.empty()
           ? WideString(u"The instruction names no DataSource and its collection has no data source")
           : u"Its DataSource \"" + DataSource +
                 u"\" names no data source of the collection (the DataSource elements of the main configuration)"));
}

// ---- life ---------------------------------------------------------------------------------

TDataInstruction::TDataInstruction(std::u16string_view ClassName)
    : TXMLInstruction(ClassName), FHost(std::make_unique<TExpressionHostOfInstruction>(this)) {}

TDataInstruction::~TDataInstruction() {
  // The string lists hold plain pointers to their parameters and queries, so these are freed by
  // hand before the lists go.
  FreeStringsObjects(&FParams);
  if (FParamQueries) FreeStringsObjects(FParamQueries.get());
  // A borrowed query belongs to the collection; deleting it here would leave the collection with a
  // dangling pointer.
  if (!FQueryBorrowed) delete FQuery;
}

void TDataInstruction::Log(const WideString& Text) const {
  TComPtr<IXMLRequest> request = CurrentRequest();
  gram::LogError(request.get(), Text);
}

// ---- preparing ------------------------------------------------------------------------------

void TDataInstruction::ReadDataSource(IXMLCursor* Element) {
  // The upper-cased name is the one registered with the gram and later passed to FindDatabase by
  // CreateQuery.
  FDataSource = UpperW(GetElementValue(Element, u"DataSource"));
  if (!FDataSource.empty() && XMLGram()) XMLGram()->AddDataSource(FDataSource);
}

void TDataInstruction::ReadParams(IXMLCursor* ParamElements) {
  if (!ParamElements) return;
  for (ParamElements->First(); !ParamElements->GetEOF(); ParamElements->Next()) {
    // The unique_ptr keeps ownership until the parameter is complete, so a constraint or pattern
    // that fails to parse frees it and leaves no half-read entry in FParams.
    auto param = std::make_unique<TDBParam>();
    param->ParamType = UpperW(ParamElements->GetValue(u"Type"));
    if (param->ParamType == u"XML") {
      param->UpdateMode = UpperW(ParamElements->GetValue(u"UpdateMode"));
      // The selected cursor is kept with the parameter, and UnpivotParam walks it again on each
      // run, starting from First.
      param->Fields = ParamElements->Select(u"Fields/Field");
      param->Statement = ParamElements->GetValue(u"Statement");
    } else if (param->ParamType == u"FRAGMENTS") {
      param->Fragments = ParamElements->Select(u"Fragments");
      param->Statement = ParamElements->GetValue(u"Statement");
    }
    const WideString name = ParamElements->GetValue(u"Name");
    param->CheckConstraint = IsOn(ParamElements->GetValue(u"CheckConstraint"));
    if (param->CheckConstraint) {
      param->ConstraintVariables = std::make_unique<TWideStrings>();
      const WideString constraint = ParamElements->GetValue(u"Constraint");
      ExtractVariables(constraint, *param->ConstraintVariables);
      // A constraint with variables can't be parsed yet, as its text changes with the request, so
      // the text is kept for EvalConstraintText. One without variables is parsed once, here. A
      // blank constraint sets neither, which makes CheckConstraint fall back to its test by type.
      if (param->ConstraintVariables->Count() > 0) param->ConstraintText = constraint;
      else if (!TrimW(constraint).empty())
        param->ConstraintExpression = ParseConstraint(constraint, u"TXMLInstruction.ParsePropertyEx");
      param->ConstraintException = ParamElements->GetValue(u"ConstraintException");
    }
    param->CheckPattern = IsOn(ParamElements->GetValue(u"CheckPattern"));
    if (param->CheckPattern) {
      param->PatternExpr = std::make_unique<TRegExpr>(ParamElements->GetValue(u"Pattern"));
      param->PatternExpr->Compile();  // a bad pattern fails the prepare
      param->PatternException = ParamElements->GetValue(u"PatternException");
    }
    // Ownership passes to FParams, whose objects the destructor frees.
    FParams.AddObject(name, param.release());
  }
}

std::unique_ptr<TConditionTree> TDataInstruction::ParseConstraint(const WideString& Text, const WideString& Method) {
  auto work = [&] {
    auto tree = std::make_unique<TConstraintTree>();
    TExpressionParser parser;
    parser.SetGlobals(WideString(kParamGlobals));
    parser.DefaultGlobal = WideString(kParamDefaultGlobal);
    // The callback captures this instruction, and so do the Params lookups that BindGlobal
    // installs. The resulting tree must therefore not be evaluated after the instruction is gone.
    parser.OnGlobalParse = [this](TGlobalExpression& global, const WideString& name) { BindGlobal(global, name); };
    tree->root = parser.Parse(Text);
    if (!tree->root) throw Exception(u"The condition gave no expression");
    return tree;
  };
  return AddFailureContext(work, [&] { RaiseConditionError(Method, FName, Text, StandardConditionLanguage()); });
}

void TDataInstruction::BindGlobal(TGlobalExpression& Global, const WideString& Name) {
  // Params is resolved by the instruction itself, since it needs the declared parameters and the
  // current row; other globals go to the standard host.
  if (SameTextW(Name, u"Params")) {
    Global.EvalGlobal = [this](TGlobalExpression& g, WideString& value) { EvalParams(g.Arg, value); };
    return;
  }
  BindStandardGlobal(FHost.get(), Global, Name);
}

void TDataInstruction::EvalParams(const WideString& Member, WideString& Value) {
  // A name that isn't declared as a parameter is an error, so a misspelt member fails the
  // condition instead of comparing against an empty value.
  if (FParams.IndexOf(Member) < 0) throw Exception(u"TDataInstruction.EvalParams - Unknown Parameter: " + Member);
  Value.clear();
  // The row wins over the context. An empty value in the row counts as absent, so the context is
  // asked for the same name next.
  if (FCurrentRow) Value = FCurrentRow->GetValue(Member);
  if (Value.empty()) {
    TComPtr<IXMLRequest> request = CurrentRequest();
    TComPtr<IXMLContext> context = request ? request->GetContext() : nullptr;
    if (context) Value = context->GetValue(Member);
  }
}

void TDataInstruction::SetStatement(const WideString& Text, bool ClientSupplied) {
  // The statistics pages copy the statement from other threads.
  TXMLGramTreeChange change(XMLGram());
  FStatement = Text;
  FStatementVariables.Clear();
  // With no variables recorded, TDBBatch::DoProcess skips ExpandStatement, so text from the client
  // is not expanded as a template.
  if (!ClientSupplied) ExtractVariables(Text, FStatementVariables);
  // CreateQuery copies FStatement once, so a query that already exists has to be given the new
  // text here.
  if (FQuery) FQuery->SQL().SetText(Text);
}

TDBParam* TDataInstruction::AddParam(const WideString& Name, const WideString& Type) {
  auto* param = new TDBParam();
  param->ParamType = UpperW(Type);
  // FParams owns the new object; the pointer returned is for setting further properties and must
  // not be deleted by the caller.
  FParams.AddObject(Name, param);
  return param;
}

TDBParam* TDataInstruction::FindParam(const WideString& Name) const {
  int i = FParams.IndexOf(Name);
  // Null means the name is not declared. PlainValue and ParamValue accept that and treat the value
  // as untyped text.
  return i < 0 ? nullptr : static_cast<TDBParam*>(FParams.GetObject(i));
}

void TDataInstruction::CreateQuery() {
  // Makes repeated calls harmless: the first query stays, whether owned or borrowed.
  if (FQuery) return;
  TXMLGramTreeChange change(XMLGram());
  AddFailureContext(
      [&] {
        TWideStrings types;
        // Builds name and type pairs for the query, such as "ID=INTEGER" for a parameter ID of
        // type INTEGER.
        for (int i = 0; i < FParams.Count(); ++i)
          types.Add(FParams[i] + u"=" + static_cast<TDBParam*>(FParams.GetObject(i))->ParamType);
        TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
        // A named query is taken from the collection as it stands: neither the types gathered
        // above nor FStatement is applied to it. If there is no collection FQuery becomes null,
        // which DoProcess reports at run time.
        if (!FQueryName.empty()) {
          FQueryBorrowed = true;
          FQuery = collection ? collection->FindQuery(FQueryName) : nullptr;
          return;
        }
        FQueryBorrowed = false;
        auto query = std::make_unique<TDacQuery>();
        query->SetName(FName);
        // The database may be null here without failing the prepare; CheckQueryDatabase turns that
        // into a readable error when the instruction runs.
        query->SetDatabase(collection ? collection->FindDatabase(FDataSource) : nullptr);
        query->ParamTypes().AddStrings(types);
        query->SQL().SetText(FStatement);
        FQuery = query.release();
      },
      [&] { Log(u"TDataInstruction.CreateQuery"); });
}

TDacQuery* TDataInstruction::GetParamQuery(const WideString& Name, TDacDatabase* Database,
                                           const TWideStrings& ParamTypes, const WideString& Statement) {
  if (!FParamQueries) {
    TXMLGramTreeChange change(XMLGram());
    FParamQueries = std::make_unique<TWideStrings>();
  }
  int i = FParamQueries->IndexOf(Name);
  // Queries are cached by name alone. On a hit the database, types and statement passed in are
  // ignored, so one name must stand for one statement.
  if (i >= 0) return static_cast<TDacQuery*>(FParamQueries->GetObject(i));
  TXMLGramTreeChange change(XMLGram());
  auto query = std::make_unique<TDacQuery>();
  query->SetName(Name);
  query->SetDatabase(Database);
  query->ParamTypes().AddStrings(ParamTypes);
  query->SQL().SetText(Statement);
  // The list gets the pointer before the unique_ptr lets go, so the query is still freed if adding
  // it throws.
  FParamQueries->AddObject(Name, query.get());
  return query.release();
}

// ---- running ----------------------------------------------------------------------------------

void TDataInstruction::ExpandStatement(TDacQuery* Query, const WideString& Text, const TWideStrings& /*Variables*/,
                                       bool CutOrderBy) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  TComPtr<IXMLContext> context = request ? request->GetContext() : nullptr;
  // Client values first become numbers or bound parameters; the rest is
  // expanded as the application expands it.
  gram::TSQLBindings& bindings = FSQLBindings[Query];
  // The bindings collected here are filed under the query, where FillParams looks them up by
  // parameter name. This must precede ExpandVariables, which would otherwise put the client's
  // values into the SQL as text.
  WideString sql = gram::BindClientValues(Text, context.get(), bindings);
  TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
  if (collection) sql = collection->ExpandVariables(sql);
  if (CutOrderBy) {
    // Cuts from the first upper-case ORDER BY to the end: "SELECT ID FROM T ORDER BY ID" becomes
    // "SELECT ID FROM T ".
    size_t at = sql.find(u"ORDER BY");
    if (at != WideString::npos) sql.erase(at);
  }
  // The query receives freshly expanded text while the template stays in FStatement, so the next
  // run can expand it again with other values.
  Query->SQL().SetText(sql);
}

WideString TDataInstruction::PlainValue(const WideString& Name, IXMLCursor* Input, IXMLContext* Context) const {
  bool client = false;
  return PlainValue(FindParam(Name), Name, Input, Context, client);
}

WideString TDataInstruction::PlainValue(const TDBParam* Param, const WideString& Name, IXMLCursor* Input,
                                        IXMLContext* Context, bool& ClientSupplied) const {
  WideString value;
  ClientSupplied = false;
  // FromContext keeps the input node out of the lookup, so it can't override such a parameter. An
  // undeclared parameter, where Param is null, does read the input.
  if (Input && !(Param && Param->FromContext)) {
    value = GetElementValue(Input, Name);
    // Anything found in the input node counts as the client's; for a value from the context, the
    // mark stored with it decides.
    ClientSupplied = !value.empty();
  }
  if (value.empty() && Context) value = gram::MarkedValue(Context, Name, ClientSupplied);
  return value;
}

void TDataInstruction::CheckPattern(TDBParam& Param, const WideString& Value, const WideString& Name) {
  AddFailureContext(
      [&] {
        // PatternExpr must exist, which ReadParams ensures whenever it turns CheckPattern on.
        if (Param.PatternExpr->Exec(Value)) return;
        if (!Param.PatternException.empty()) throw EConstraint(Param.PatternException);
        throw EConstraint(Format(u"Check pattern on param '%s' of type '%s'. Value '%s' is not correct.",
                                 {Name, Param.ParamType, Shown(Name, Value)}));
      },
      [&] { Log(u"TDataInstruction.CheckPattern"); });
}

void TDataInstruction::CheckConstraint(TDBParam& Param, IXMLCursor* Input, const WideString& Value,
                                       const WideString& Name) {
  AddFailureContext(
      [&] {
        bool ok = true;
        if (Param.ConstraintExpression) {
          // EvalParams reads this row while the condition runs. It is cleared on both the normal
          // and the failing path, so that a later evaluation can't reach a row that is no longer
          // valid.
          FCurrentRow = Input;
          try {
            TComPtr<IXMLCursor> outputDoc = XMLGram() ? XMLGram()->GetOutputDoc() : nullptr;
            ok = EvaluateRule(*Param.ConstraintExpression, Input, outputDoc.get(), Name + u".Constraint");
          } catch (...) {
            FCurrentRow = nullptr;
            throw;
          }
          FCurrentRow = nullptr;
        } else if (Param.ConstraintVariables && Param.ConstraintVariables->Count() > 0) {
          // Here the condition is expanded and parsed anew for this call, without FCurrentRow
          // being set by this method.
          ok = EvalConstraintText(Param.ConstraintText);
        } else {
          const WideString& t = Param.ParamType;
          // The default 0 stands for unreadable, so zero is refused as well: "12" passes, while
          // "0", "abc" and an empty value fail. A type not listed in this chain passes with any
          // value.
          if (t == u"INTEGER") ok = !Value.empty() && StrToIntDefW(Value, 0) != 0;
          else if (t == u"DATE") ok = !Value.empty() && WideStrToTimeDef(Value, 0) != 0;
          else if (t == u"FLOAT") ok = !Value.empty() && WideStrToFloatDef(Value, 0) != 0;
          else if (t == u"VARCHAR") ok = !Value.empty();
        }
        if (ok) return;
        if (!Param.ConstraintException.empty()) throw EConstraint(Param.ConstraintException);
        throw EConstraint(Format(u"Check constraint on param '%s' of type '%s'. Value '%s' is not correct.",
                                 {Name, Param.ParamType, Shown(Name, Value)}));
      },
      [&] { Log(u"TDataInstruction.CheckConstraint"); });
}

bool TDataInstruction::EvalConstraintText(const WideString& Text) {
  auto work = [&] {
    TComPtr<IXMLRequest> request = CurrentRequest();
    // A value from the client may only stand in the condition as a plain token.
    if (request) CheckConditionVariables(Text, request->GetContext().get());
    TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
    // Expansion must follow the check above, since afterwards a client's value can't be told apart
    // from the condition's own text.
    WideString expanded = collection ? collection->ExpandVariables(Text) : Text;
    std::unique_ptr<TConditionTree> tree = ParseConstraint(expanded, u"TXMLInstruction.ParseAndEvalExpEx");
    return tree->Evaluate();
  };
  return AddFailureContext(work, [&] {
    if (!HandlingParseFailure())
      RaiseConditionError(u"TXMLInstruction.ParseAndEvalExpEx", FName, Text, StandardConditionLanguage());
  });
}

void TDataInstruction::FillParams(TDacQuery* Query, IXMLCursor* Input, IXMLContext* Context) {
  // Declared outside the work so that the failure handler can name the parameter being handled
  // when something throws.
  WideString name, value;
  AddFailureContext(
      [&] {
        for (int i = 0; i < FParams.Count(); ++i) {
          auto* param = static_cast<TDBParam*>(FParams.GetObject(i));
          // This first pass checks declared parameters before any value is bound, so a refusal
          // leaves the query's parameters untouched. It sees the plain value, before ParamValue
          // converts it.
          if (!param->CheckPattern && !param->CheckConstraint) continue;
          name = FParams[i];
          value = PlainValue(name, Input, Context);
          try {
            if (param->CheckPattern) CheckPattern(*param, value, name);
            if (param->CheckConstraint) CheckConstraint(*param, Input, value, name);
          } catch (const EConstraint&) {
            // The answer names the field that was refused (a 400 with it).
            if (Context) Context->SetValue(names::kExceptionField, name);
            throw;
          }
        }
        const auto bound = FSQLBindings.find(Query);
        // The second pass follows the parameters the query holds, not the declared ones, so names
        // that are bound but undeclared are filled too.
        const int32_t count = Query->ParamCount();
        for (int32_t i = 0; i < count; ++i) {
          name = Query->GetParamName(i);
          value.clear();
          const std::pair<WideString, WideString>* binding = nullptr;
          if (bound != FSQLBindings.end())
            for (const auto& b : bound->second)
              if (SameTextW(b.first, name)) binding = &b;
          // A client value bound during expansion takes precedence and is passed as it is, without
          // conversion by type. Should a name occur twice in the bindings, the last one counts.
          value = binding ? binding->second : ParamValue(FindParam(name), name, Input, Context);
          Query->SetParamNoAsString(i, value);
        }
      },
      [&] { Log(u"TDataInstruction.FillParams - ParamName=" + name + u" ParamValue=" + Shown(name, value)); });
}

WideString TDataInstruction::ParamValue(TDBParam* Param, const WideString& Name, IXMLCursor* Input,
                                        IXMLContext* Context) {
  const WideString type = Param ? Param->ParamType : WideString();
  if (type == u"XML" || type == u"FRAGMENTS") {
    // The document keeps the mark of the values it took in.
    bool client = false;
    WideString xml = type == u"XML" ? UnpivotParam(*Param, Name, Context, Input, client)
                                    : Fragments2XML(*Param, Name, Context, client);
    // The finished document replaces the context value of the same name, so later readers see what
    // was stored, along with its mark.
    gram::SetMarkedValue(Context, Name, xml, client);
    return xml;
  }
  if (type == u"XMLCURSOR") {
    TComPtr<IXMLCursor> cursor = Context->GetCursor(Name);
    return cursor ? cursor->GetNodeXML() : WideString();
  }
  bool client = false;
  WideString value = PlainValue(Param, Name, Input, Context, client);
  TComPtr<IXMLRequest> request = CurrentRequest();
  // A blank date is no date: it stays empty, which the drivers store as NULL.
  if (type == u"DATE")
    return TrimW(value).empty() ? WideString() : DateTimeToStr(StrToDateTimeByContext(request.get(), value, 0));
  if (type == u"FLOAT") return FloatToStrW(StrToFloatByContext(request.get(), value, 0));
  return value;
}

// The query that fetches the stored document of an XML or FRAGMENTS parameter.
TDacQuery* TDataInstruction::StoredDocumentQuery(TDBParam& Param, const WideString& Name) {
  // The stored document is read through the main query's database and parameter types, and the
  // query is cached under the parameter's name.
  TDacDatabase* database = FQuery ? FQuery->Database() : nullptr;
  TWideStrings none;
  return GetParamQuery(Name, database, FQuery ? FQuery->ParamTypes() : none, Param.Statement);
}

// The document an XML or FRAGMENTS parameter starts from: the context value
// of Name parsed, or a new document whose root element is Name. The cursor
// stands on the root element.
TComPtr<IXMLCursor> TDataInstruction::StoredDocument(TDBParam& Param, const WideString& Name, IXMLContext* Context,
                                                     const char16_t* Method, bool& ClientSupplied) {
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  const WideString stored = gram::MarkedValue(Context, Name, ClientSupplied);
  // Refused before parsing: a FromContext parameter promises a value of the application's own, and
  // the mark shows that this one isn't.
  if (ClientSupplied && Param.FromContext)
    throw EConstraint(WideString(Method) + u" - The document " + Name +
                      u" comes from the client and may not be stored as the instruction's own");
  if (stored.empty()) return doc->AppendChild(Name, WideString());
  AddFailureContext([&] { doc->LoadXML(stored); },
                    [&] { Log(WideString(Method) + u" - Invalid XML document in " + Name + u" - " + stored); });
  // Moves from the document to its root element, so both paths return a cursor on which fields can
  // be set directly.
  return doc->Select(u"/*");
}

WideString TDataInstruction::UnpivotParam(TDBParam& Param, const WideString& Name, IXMLContext* Context,
                                          IXMLCursor* Input, bool& ClientSupplied) {
  // Tells the outer handler that an inner step has dealt with the logging, so it doesn't add a
  // second, less precise entry.
  bool logged = false;
  try {
    // In update mode the stored document is fetched first, because StoredDocument takes its
    // starting point from the context. Fields not listed then keep their stored content.
    if (Param.UpdateMode == u"UPDATE") DAC::Extract(StoredDocumentQuery(Param, Name), Context);
    TComPtr<IXMLCursor> root;
    try {
      root = StoredDocument(Param, Name, Context, u"TDataInstruction.UnpivotParam.Unpivot", ClientSupplied);
    } catch (...) {
      logged = true;
      throw;
    }
    if (IXMLCursor* fields = Param.Fields.get()) {
      for (fields->First(); !fields->GetEOF(); fields->Next()) {
        WideString field = fields->GetValue(u"Name");
        // A field may be given as plain text instead of a Name element, and its source defaults to
        // the field itself: a Field holding just TOWN copies TOWN to TOWN.
        if (field.empty()) field = fields->GetValue(u".");
        WideString source = fields->GetValue(u"SourceField");
        if (source.empty()) source = field;
        bool client = false;
        WideString value = Input && !Param.FromContext ? Input->GetValue(source) : WideString();
        if (!value.empty()) client = true;  // the input node is the client's
        else value = gram::MarkedValue(Context, source, client);
        // The mark is raised and not lowered again: one client value among many marks the whole
        // document.
        if (client) ClientSupplied = true;
        try {
          root->SetValue(field, value);
        } catch (...) {
          logged = true;
          Log(u"TDataInstruction.UnpivotParam.Unpivot - " + field + u" into " + Name);
          throw;
        }
      }
    }
    return root->GetNodeXML();
  } catch (...) {
    if (!logged) Log(u"TDataInstruction.UnpivotParam - ParamName=" + Name);
    throw;
  }
}

WideString TDataInstruction::Fragments2XML(TDBParam& Param, const WideString& Name, IXMLContext* Context,
                                           bool& ClientSupplied) {
  bool logged = false;
  try {
    // Fragments are applied on top of the stored document, so it is fetched on each call, whatever
    // the parameter's UpdateMode.
    DAC::Extract(StoredDocumentQuery(Param, Name), Context);
    TComPtr<IXMLCursor> root;
    try {
      root = StoredDocument(Param, Name, Context, u"TDataInstruction.Fragments2XML", ClientSupplied);
    } catch (...) {
      logged = true;
      throw;
    }
    TXMLUpdater updater;
    updater.Fragments = Param.Fragments;
    // The updater works directly on this root, which is why the result is read back from root
    // after Apply.
    updater.Destination = root;
    updater.Apply(Context, nullptr, nullptr);
    // Adds to the mark StoredDocument may have set; assigning the updater's flag outright could
    // lose it.
    if (updater.ClientSupplied) ClientSupplied = true;
    return root->GetNodeXML();
  } catch (...) {
    if (!logged) Log(u"TDataInstruction.Fragments2XML - ParamName=" + Name);
    throw;
  }
}

// ---- DBBatch ----------------------------------------------------------------------------------

void TDBBatch::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TDataInstruction::PrepareFromDOMElement(Element);
        ReadDataSource(Element);
        ReadParams(Element->Select(u"Params/Param").get());
        SetStatement(Element->GetValue(u"Statement"));
        FQueryName = GetElementValue(Element, u"Query");
        // Must stay last, as it copies the types, statement and data source read above and chooses
        // by FQueryName between borrowing a query and making one.
        CreateQuery();
      },
      [&] { Log(u"TDBBatch.PrepareFromDOMElement - Name=" + FName); });
}

void TDBBatch::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  AddFailureContext(
      [&] {
        if (!FQuery) RaiseQueryNotAssigned(u"TDBBatch", FName);
        // A borrowed query was not given its database by this instruction, so FDataSource would
        // say nothing useful about it.
        if (!FQueryBorrowed) CheckQueryDatabase(FQuery, FDataSource);
        ++GetProcessStats()->Fetches;
        // A statement without variables keeps the text set at prepare, so the query can stay
        // prepared from one run to the next.
        if (FStatementVariables.Count() > 0) ExpandStatement(FQuery, FStatement, FStatementVariables);
        if (!FQuery->Prepared()) FQuery->Prepare();
        FillParams(FQuery, Input, Context);
        FQuery->ExecSQL();
        // Runs after the statement, so a refused parameter or a failed execution keeps the base
        // processing from starting.
        TXMLInstruction::DoProcess(Context, Input, Output);
      },
      [&] {
        // Tests the query again because a missing one leads here too, and its SQL text can't be
        // read then.
        Log(FQuery ? u"TDBBatch.DoProcess - Name=" + FName + u"\r\n" + FQuery->SQL().GetText()
                   : u"TDBBatch.DoProcess - Name=" + FName + u" Query not assigned");
      });
}
