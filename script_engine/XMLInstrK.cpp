/*
 * Builds and runs fixed statements that insert, change and disable the objects of table K and
 * insert their links in K2. Preparation reads the properties, declares the parameters and creates
 * the query; a run puts the column values into the context under the parameter names, fills the
 * query from there and executes it. Values marked as the client's are refused where they would
 * name the user, a right or a new object's id. KInsert and KUpdate run their children before the
 * write, so children can still change what is stored; KDelete and K2Insert write first.
 */
#include "script_engine/XMLInstrK.h"

#include "data_access/DacDatabase.h"
#include "foundation/Cultures.h"
#include "foundation/DateParse.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"
#include "script_engine/TavrikGenID.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

namespace {

// ---- the fixed statements ----

WideString InsertStatement(const WideString& dataRoot) {
  // The K_DATA column is fed by a parameter named after the data root. With the root Doc the value
  // list holds :Doc, so the document is looked up under the name the gram gave it.
  return u"INSERT INTO K( K_ID, K_SCOPE, K_VERSION, K_ENABLED, KKND_ID1, KKND_ID2, KKND_ID3,\r\n"
         u" K_STATUS, K_NAME_, K_VALUE_, K_SYSTEM, K_DATA, K_RIGHT)\r\n"
         u"VALUES ( :K_ID, :K_SCOPE, :K_VERSION, :K_ENABLED, :KKND_ID1, :KKND_ID2, :KKND_ID3,\r\n"
         u" :K_STATUS, :K_NAME_, :K_VALUE_, :K_SYSTEM, :" +
         dataRoot + u", :K_RIGHT)";
}

WideString UpdateStatement(const WideString& dataRoot, const WideString& setList) {
  WideString sql =
      u"UPDATE K \r\nSET \r\n  K_VERSION = :K_VERSION, \r\n  K_SYSTEM = :K_SYSTEM, \r\n  K_DATA = :" + dataRoot + u" ";
  // The comma is joined on together with the list: an empty list leaves the three fixed columns,
  // and a comma without a column behind it would be a syntax error.
  if (!setList.empty()) sql += u", \r\n" + setList;
  return sql + u" \r\nWHERE K_ID = :K_ID";
}

// The row stays in the table and is just switched off. The id parameter is :Tavrik_K_ID here but
// :K_ID in the update, so the two runs set different context names.
constexpr std::u16string_view kDeleteStatement =
    u"UPDATE K \r\nSET K_ENABLED = 0, \r\n  K_VERSION = :K_VERSION, \r\n  K_SYSTEM = :K_SYSTEM \r\nWHERE K_ID = "
    u":Tavrik_K_ID";
// K2_VERSION is fed from :K_VERSION, the parameter of the object's own statement, so the links get
// the version of the deletion without a value of their own.
constexpr std::u16string_view kDeleteLinksFrom =
    u"UPDATE K2 \r\nSET K2_ENABLED = 0, \r\n  K2_VERSION = :K_VERSION \r\nWHERE K_ID1 = :Tavrik_K_ID";
constexpr std::u16string_view kDeleteLinksTo =
    u"UPDATE K2 \r\nSET K2_ENABLED = 0, \r\n  K2_VERSION = :K_VERSION \r\nWHERE K_ID2 = :Tavrik_K_ID";
constexpr std::u16string_view kLinkInsert =
    u"INSERT INTO K2( K2_ID, K_ID1, K_ID2, K2KND_ID, K2_SCOPE, K2_VERSION, K2_ENABLED, K2_SORT, K2_DATE, "
    u"K2_STARTING, K2_ENDING )\r\n"
    u"VALUES ( :Tavrik_K2_ID, :Tavrik_K_ID1, :Tavrik_K_ID2, :Tavrik_K2KND_ID, :Tavrik_K2_SCOPE, "
    u":Tavrik_K2_VERSION, 1, :Tavrik_K2_SORT, :Tavrik_K2_DATE, :Tavrik_K2_STARTING, :Tavrik_K2_ENDING)";

constexpr std::u16string_view kSystemOfK_ID = u"SELECT K_SYSTEM FROM K WHERE K_ID = :K_ID";

// The column is renamed to the data root, so extracting the row into the context puts the stored
// document under the name its parameter uses.
WideString DataOfK_ID(const WideString& dataRoot) {
  return u"SELECT K_DATA AS " + dataRoot + u" FROM K WHERE K_ID = :K_ID";
}

// ---- shared steps ----

// DataSource read from the child element only, upper-cased and announced to the gram.
WideString ReadChildDataSource(IXMLGram2* gram, IXMLCursor* element) {
  WideString name = UpperW(element->GetValue(u"DataSource"));
  if (!name.empty() && gram) gram->AddDataSource(name);
  return name;
}

// A new id of the generator "GENERAL". An object or link without id would
// be stored unreachable, so a generator that gives none fails the run.
WideString NewGeneralID(std::u16string_view className) {
  TComPtr<TTavrikGenerator> generator = GetTavrikGenerator();
  if (!generator) throw Exception(WideString(className) + u" - The ID generator has not been created");
  // Through the dual interface: a failure status becomes EOleException with its message.
  TComPtr<ITavrikGenerator> intf(static_cast<ITavrikGenerator*>(generator.get()));
  WideString id = intf->GetNewID(u"GENERAL");
  if (id.empty()) throw Exception(WideString(className) + u" - The ID generator gave no id for GENERAL");
  return id;
}

constexpr std::u16string_view kUserOrRight = u"set the user or the right of an object";
constexpr std::u16string_view kObjectId = u"choose the id of an object";

// A value that names the user, grants a right or chooses an id: it must be
// the application's (profile, script, a row it read), never one the client
// sent or one derived from it.
WideString TrustedValue(IXMLContext* context, const WideString& name, std::u16string_view what = kUserOrRight) {
  bool clientSupplied = false;
  WideString value = gram::MarkedValue(context, name, clientSupplied);
  // The mark alone decides: a marked value is refused even when it is empty. An unmarked empty
  // value is returned, and callers can take it as "not given".
  if (clientSupplied)
    throw EConstraint(u"The value of " + name + u" comes from the client and may not " + WideString(what));
  return value;
}

// Every declared parameter but the data document is a value the
// instruction sets in the context itself: the input node never gives it.
void OwnParams(const TDataInstruction& self, const WideString& dataRoot) {
  // Has to follow the last AddParam, as a parameter declared later would not be reached. A blank
  // data root means there is no exception and each parameter is owned.
  const TWideStrings& params = self.Params();
  for (int i = 0; i < params.Count(); ++i)
    if (dataRoot.empty() || !SameTextW(params[i], dataRoot))
      static_cast<TDBParam*>(params.GetObject(i))->FromContext = true;
}

// A context value set from an expansion keeps the expansion's mark.
void SetExpanded(IXMLContext* context, const WideString& name, const gram::TExpansion& value, bool upper = false) {
  // Upper-casing changes the text alone; the mark of the expansion goes along, so a later check
  // still sees where the value came from.
  gram::SetMarkedValue(context, name, upper ? UpperW(value.Text) : value.Text, value.ClientSupplied);
}

WideString NowText() { return DateTimeToStr(Now()); }

WideString RunFailureLine(std::u16string_view className, const WideString& name, TDacQuery* query) {
  WideString line = WideString(className) + u".DoProcess - Name=" + name;
  return query ? line + u"\r\n" + query->SQL().GetText() : line + u" Query not assigned";
}

// The prepare of an instruction; a failure adds its request-log line.
template <class Work>
void PrepareFrame(TDataInstruction& self, std::u16string_view className, Work&& work) {
  AddFailureContext([&] { work(); },
                    [&] {
                      gram::LogError(self.CurrentRequest().get(),
                                     WideString(className) + u".PrepareFromDOMElement - Name=" + self.GetName());
                    });
}

// A run: counted, the query prepared when it is not, then the work; a
// failure adds its request-log line.
template <class Work>
void RunFrame(TDataInstruction& self, std::u16string_view className, Work&& work) {
  AddFailureContext(
      [&] {
        TDacQuery* query = self.Query();
        // Raised inside the frame, so that this failure gets its request-log line as well; that
        // line then says that the query is missing instead of showing its SQL.
        if (!query) RaiseQueryNotAssigned(WideString(className), self.GetName());
        ++self.GetProcessStats()->Fetches;
        // The first run prepares the query; later runs reuse it for as long as it stays prepared.
        if (!query->Prepared()) query->Prepare();
        work();
      },
      [&] { gram::LogError(self.CurrentRequest().get(), RunFailureLine(className, self.GetName(), self.Query())); });
}

// The text of 0.5 that the request's culture reads back as 0.5.
WideString DefaultSortText(IXMLRequest* request) {
  WideString text = FloatToStrW(0.5);
  // The reading falls back to 0, so unreadable text also differs from 0.5. If the plain text is
  // "0.5" and the request's culture expects a decimal comma, the test fails and the culture's own
  // form, such as "0,5", is used. Comparing exactly is sound because 0.5 has an exact binary form.
  if (StrToFloatByContext(request, text, 0) != 0.5) text = FormatFloatByContext(request, u"", 0.5);
  return text;
}

}  // namespace

// ---- TKDataInstruction ------------------------------------------------------------------------

void TKDataInstruction::ReadKProperties(IXMLCursor* Element) {
  FFields = Element->Select(u"Fields/Field");
  FFragments = Element->Select(u"Fragments");
  FDataRoot = GetElementValue(Element, u"K_DATA_ROOT");
  FIdProperty = GetElementValue(Element, u"K_ID");
  FKKND_ID1 = GetElementValue(Element, u"KKND_ID1");
  FKKND_ID2 = GetElementValue(Element, u"KKND_ID2");
  FKKND_ID3 = GetElementValue(Element, u"KKND_ID3");
  FK_NAME_ = GetElementValue(Element, u"K_NAME_");
  FK_VALUE_ = GetElementValue(Element, u"K_VALUE_");
  FK_STATUS = GetElementValue(Element, u"K_STATUS");
  // The kind depends on the Field elements alone: one or more of them means a document built from
  // fields, even if Fragments is there too; none means a document built by fragments.
  FDataKind = FFields->GetEOF() ? u"FRAGMENTS" : u"";
}

void TKDataInstruction::AddSystemParam(std::initializer_list<std::u16string_view> FieldNames,
                                       const WideString& UpdateMode, const WideString& Statement) {
  // Each field is named by its own text; its value comes from the input
  // node, else from the context value the instruction set.
  WideString xml = u"<Fields>";
  // The names are put into the XML unescaped, so they must be plain column names.
  for (std::u16string_view name : FieldNames) xml += u"<Field>" + WideString(name) + u"</Field>";
  TComPtr<IXMLCursor> doc(new TXMLCursor());
  doc->LoadXML(xml + u"</Fields>");
  // The member keeps the small document with the instruction, while the parameter holds a cursor
  // selected from it.
  FSystemFields = doc;
  TDBParam* param = AddParam(u"K_SYSTEM", u"XML");
  param->Fields = doc->Select(u"/Fields/Field");
  // Callers pair the mode with the statement: RESET comes with an empty one, for an object that
  // has no stored document, and UPDATE with the query that reads the stored one.
  param->UpdateMode = UpdateMode;
  param->Statement = Statement;
}

void TKDataInstruction::AddDataRootParam(const WideString& UpdateMode, const WideString& Statement) {
  // A document built by fragments is taken whole from the context's cursor, so it needs no fields,
  // no mode and no statement.
  if (FDataKind == u"FRAGMENTS") {
    AddParam(FDataRoot, u"XMLCURSOR");
    return;
  }
  TDBParam* param = AddParam(FDataRoot, u"XML");
  param->Fields = FFields;
  param->UpdateMode = UpdateMode;
  param->Statement = Statement;
}

void TKDataInstruction::AttachFragmentsDocument(const WideString& Stored, IXMLContext* Context, IXMLCursor* Input,
                                                IXMLCursor* Output) {
  TComPtr<IXMLCursor> document(new TXMLCursor());
  // Empty stored text leaves the new document empty, so the fragments build it from nothing;
  // otherwise they change the parsed copy of what was stored.
  if (!Stored.empty()) document->LoadXML(Stored);
  TXMLUpdater updater;
  updater.Fragments = FFragments;
  updater.Destination = document;
  updater.Apply(Context, Input, Output);
  // Set under the data root's name, which is where the XMLCURSOR parameter of AddDataRootParam
  // looks for it.
  Context->SetCursor(FDataRoot, document.get());
}

void TKDataInstruction::RunChildrenAndWrite(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  bool skip = false;
  DoBeforeInternalInstruction(Input, Output, skip);
  // A skip also leaves out the children and the after-hook, not just the statement.
  if (skip) return;  // nothing is written
  TXMLInstruction::DoProcess(Context, Input, Output);
  DoAfterInternalInstruction(Input, Output);
  // Filled after the children and the after-hook, so context values they change still reach the
  // statement. AddExtraData must come later still, because it replaces a parameter that is filled
  // here.
  FillParams(FQuery, Input, Context);
  AddExtraData(Context, Input);
  FQuery->ExecSQL();
}

void TKDataInstruction::AddExtraData(IXMLContext* Context, IXMLCursor* Input) {
  // The list of extra names is itself a context value: an instruction named Save reads
  // Save_ExtraData. Without it the parameters stay as FillParams left them.
  const WideString names = Context->GetValue(FName + u"_ExtraData");
  if (names.empty()) return;
  if (FDataKind == u"FRAGMENTS") {
    // The object's data is made of request values: it is marked as the client's.
    TComPtr<IXMLCursor> document = Context->GetCursor(FDataRoot);
    // The document built by fragments lives in a cursor; it is turned into text here because the
    // steps below work on the context value. A missing document gives empty text.
    gram::SetMarkedValue(Context, FDataRoot, document ? document->GetNodeXML() : WideString(), true);
  }
  if (!Input) {
    TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
    if (collection) collection->Unpivot(names, FDataRoot);
  }
  // FillParams has already run, so the parameter is set again to carry the changed text.
  FQuery->SetParamAsString(FDataRoot, Context->GetValue(FDataRoot));
}

gram::TExpansion TKDataInstruction::Expand(const WideString& Text, IXMLContext* Context) {
  return gram::ExpandMarked(*this, Context, Text);
}

// ---- KInsert ----------------------------------------------------------------------------------

void TKInsert::PrepareFromDOMElement(IXMLCursor* Element) {
  PrepareFrame(*this, ClassName, [&] {
    TKDataInstruction::PrepareFromDOMElement(Element);
    FDataSource = ReadChildDataSource(XMLGram(), Element);
    ReadKProperties(Element);
    for (const char16_t* name : {u"K_ID", u"K_VERSION", u"KKND_ID1", u"KKND_ID2", u"KKND_ID3", u"K_STATUS", u"K_SCOPE",
                                 u"K_ENABLED", u"K_RIGHT"})
      AddParam(name, u"INTEGER");
    // An insert writes the whole system block: the right, the owner, and the user and time of both
    // insertion and last update. An update names just the last two, so the others come from the
    // stored block.
    AddSystemParam({u"KRH_ID", u"KUSR_RIGHT_ID", u"KUSR_OWNER_ID", u"KUSR_INSERT_ID", u"K_INSERTED", u"KUSR_UPDATE_ID",
                    u"K_UPDATED"},
                   u"RESET", WideString());
    AddDataRootParam(u"RESET", WideString());
    // Called once the parameters are declared, with the data root left out: its document may be
    // fed from the input node, the columns may not.
    OwnParams(*this, FDataRoot);
    SetStatement(InsertStatement(FDataRoot));
    CreateQuery();
  });
}

void TKInsert::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  RunFrame(*this, ClassName, [&] {
    // The id: one the application gave for this run, else a new one.
    const WideString givenId = FName + u"." + FIdProperty;
    WideString id = TrustedValue(Context, givenId, kObjectId);
    // The given id serves one run. If the instruction runs again, in a loop for example, it finds
    // an empty value and draws a new id instead of inserting the same K_ID twice.
    Context->SetValue(givenId, WideString());
    if (id.empty()) id = NewGeneralID(ClassName);
    Context->SetValue(u"K_ID", id);
    // Publishes the id under the gram's own name for it, so the children and later instructions
    // can refer to the new object.
    if (!FIdProperty.empty()) Context->SetValue(FIdProperty, id);

    Context->SetValue(u"K_SCOPE", TrustedValue(Context, u"USER_SCOPE"));
    // The first version is the id itself, so an insert draws one number from the generator;
    // updates and deletions draw a fresh one for the version.
    Context->SetValue(u"K_VERSION", id);
    Context->SetValue(u"K_ENABLED", u"1");
    // These columns may hold request values: the mark is kept, not refused, unlike the values read
    // through TrustedValue.
    SetExpanded(Context, u"KKND_ID1", Expand(FKKND_ID1, Context));
    SetExpanded(Context, u"KKND_ID2", Expand(FKKND_ID2, Context));
    SetExpanded(Context, u"KKND_ID3", Expand(FKKND_ID3, Context));
    SetExpanded(Context, u"K_STATUS", Expand(FK_STATUS, Context));
    SetExpanded(Context, u"K_NAME_", Expand(FK_NAME_, Context), true);
    SetExpanded(Context, u"K_VALUE_", Expand(FK_VALUE_, Context), true);

    // The right: the user's default, else the one given for this run.
    WideString right = TrustedValue(Context, FName + u".K_RIGHT");
    // A K_RIGHT given for this run, under the instruction's name and a dot, wins; the user's
    // default is used when that is empty. In the default case the same value also becomes
    // KUSR_RIGHT_ID and KRH_ID is fixed; otherwise both are read from the run's own values and may
    // be empty.
    if (right.empty()) {
      right = TrustedValue(Context, u"USER_DEFAULT_KUSR_RIGHT");
      Context->SetValue(u"KUSR_RIGHT_ID", right);
      Context->SetValue(u"KRH_ID", u"-403");
    } else {
      Context->SetValue(u"KUSR_RIGHT_ID", TrustedValue(Context, FName + u".KUSR_RIGHT_ID"));
      Context->SetValue(u"KRH_ID", TrustedValue(Context, FName + u".KRH_ID"));
    }
    Context->SetValue(u"K_RIGHT", right);

    const WideString user = TrustedValue(Context, u"USER_KUSR");
    Context->SetValue(u"KUSR_OWNER_ID", user);
    Context->SetValue(u"KUSR_INSERT_ID", user);
    Context->SetValue(u"KUSR_UPDATE_ID", user);
    // The clock is read once, so a new object has equal insertion and update times.
    const WideString now = NowText();
    Context->SetValue(u"K_INSERTED", now);
    Context->SetValue(u"K_UPDATED", now);

    // Both documents start new (a block left by an earlier step would carry over).
    Context->SetValue(u"K_SYSTEM", WideString());
    Context->SetValue(FDataRoot, WideString());
    // The fragments are applied last, when the id, the right and the user are already in the
    // context and can be used by them.
    if (FDataKind == u"FRAGMENTS") AttachFragmentsDocument(WideString(), Context, Input, Output);

    RunChildrenAndWrite(Context, Input, Output);
  });
}

// ---- KUpdate ----------------------------------------------------------------------------------

void TKUpdate::PrepareFromDOMElement(IXMLCursor* Element) {
  PrepareFrame(*this, ClassName, [&] {
    TKDataInstruction::PrepareFromDOMElement(Element);
    ReadDataSource(Element);
    ReadKProperties(Element);
    for (const char16_t* name : {u"K_ID", u"K_VERSION", u"KKND_ID1", u"KKND_ID2", u"KKND_ID3", u"K_STATUS"})
      AddParam(name, u"INTEGER");
    AddSystemParam({u"KUSR_UPDATE_ID", u"K_UPDATED"}, u"UPDATE", WideString(kSystemOfK_ID));
    AddDataRootParam(u"UPDATE", DataOfK_ID(FDataRoot));
    OwnParams(*this, FDataRoot);
    // The columns to change besides the version and the documents (KKND_ID1 stays).
    WideString setList;
    const std::pair<const char16_t*, const WideString*> columns[] = {{u"KKND_ID2", &FKKND_ID2},
                                                                     {u"KKND_ID3", &FKKND_ID3},
                                                                     {u"K_NAME_", &FK_NAME_},
                                                                     {u"K_VALUE_", &FK_VALUE_},
                                                                     {u"K_STATUS", &FK_STATUS}};
    for (const auto& [column, property] : columns) {
      // The property is tested as written, before expansion. A blank one leaves its column out and
      // the stored value unchanged, while a reference that expands to nothing still writes the
      // column. With just K_NAME_ and K_STATUS given, the list holds those two assignments with
      // one comma between them.
      if (TrimW(*property).empty()) continue;
      if (!setList.empty()) setList += u", \r\n";
      setList += WideString(column) + u" = :" + column;
    }
    SetStatement(UpdateStatement(FDataRoot, setList));
    CreateQuery();
    if (FDataKind == u"FRAGMENTS")
      GetParamQuery(FDataRoot, FQuery->Database(), FQuery->ParamTypes(), DataOfK_ID(FDataRoot));
  });
}

void TKUpdate::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  RunFrame(*this, ClassName, [&] {
    // Must be set before the stored document is read below, as that query finds its row by the
    // K_ID of the context.
    SetExpanded(Context, u"K_ID", Expand(FIdProperty, Context));
    SetExpanded(Context, u"KKND_ID2", Expand(FKKND_ID2, Context));
    SetExpanded(Context, u"KKND_ID3", Expand(FKKND_ID3, Context));
    SetExpanded(Context, u"K_NAME_", Expand(FK_NAME_, Context), true);
    SetExpanded(Context, u"K_VALUE_", Expand(FK_VALUE_, Context), true);
    SetExpanded(Context, u"K_STATUS", Expand(FK_STATUS, Context));
    // Each update draws a new version number, so the version changes even when the columns keep
    // their values.
    Context->SetValue(u"K_VERSION", NewGeneralID(ClassName));
    Context->SetValue(u"KUSR_UPDATE_ID", TrustedValue(Context, u"USER_KUSR"));
    Context->SetValue(u"K_UPDATED", NowText());

    if (FDataKind == u"FRAGMENTS") {
      // A document prepared for this run is stored unchanged; otherwise the
      // stored one gets the fragments.
      if (TComPtr<IXMLCursor> prepared = Context->GetCursor(FName + u"." + FDataRoot)) {
        Context->SetCursor(FDataRoot, prepared.get());
      } else {
        TWideStrings none;
        // Reads K_DATA into the context under the data root; the next line takes it from there as
        // text, and the changed document then goes back under the same name as a cursor.
        DAC::Extract(GetParamQuery(FDataRoot, FQuery->Database(), none, WideString()), Context);
        AttachFragmentsDocument(Context->GetValue(FDataRoot), Context, Input, Output);
      }
    }

    RunChildrenAndWrite(Context, Input, Output);
  });
}

// ---- KDelete ----------------------------------------------------------------------------------

TKDelete::TKDelete() : TKDataInstruction(ClassName) {}
// Defined here, where TDacQuery is a complete type, as destroying the owned link queries requires.
TKDelete::~TKDelete() = default;

void TKDelete::PrepareFromDOMElement(IXMLCursor* Element) {
  PrepareFrame(*this, ClassName, [&] {
    TKDataInstruction::PrepareFromDOMElement(Element);
    FDataSource = ReadChildDataSource(XMLGram(), Element);
    ReadKProperties(Element);
    AddParam(names::kK_ID, u"INTEGER");
    AddParam(u"K_VERSION", u"INTEGER");
    AddSystemParam({u"KUSR_DELETE_ID", u"K_DELETED"}, u"UPDATE", u"SELECT K_SYSTEM FROM K WHERE K_ID = :Tavrik_K_ID");
    // A deletion has no data document, so the blank name makes the context the source of its
    // parameters without exception.
    OwnParams(*this, WideString());
    SetStatement(WideString(kDeleteStatement));
    CreateQuery();
    TComPtr<IXMLCollection2> collection = XMLGram() ? XMLGram()->GetXMLCollection() : nullptr;
    TDacDatabase* database = collection ? collection->FindDatabase(FDataSource) : nullptr;
    // Both link queries get the object's database and the same two typed parameters, so the values
    // set for the object's statement serve them unchanged. Without a collection the database is
    // null.
    auto linkQuery = [&](const char16_t* name, std::u16string_view sql) {
      auto query = std::make_unique<TDacQuery>();
      query->SetName(name);
      query->SetDatabase(database);
      query->ParamTypes().Add(WideString(names::kK_ID) + u"=INTEGER");
      query->ParamTypes().Add(u"K_VERSION=INTEGER");
      query->SQL().SetText(WideString(sql));
      return query;
    };
    FLinksFrom = linkQuery(u"DeleteK2_1", kDeleteLinksFrom);
    FLinksTo = linkQuery(u"DeleteK2_2", kDeleteLinksTo);
  });
}

void TKDelete::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  RunFrame(*this, ClassName, [&] {
    // The object to disable is the application's choice (a row it read),
    // never the client's.
    const gram::TExpansion id = Expand(FIdProperty, Context);
    if (id.ClientSupplied)
      throw EConstraint(u"The K_ID " + FIdProperty +
                        u" takes in a value that comes from the client and may not choose the object to disable");
    Context->SetValue(names::kK_ID, id.Text);
    Context->SetValue(u"K_VERSION", NewGeneralID(ClassName));
    Context->SetValue(u"KUSR_DELETE_ID", TrustedValue(Context, u"USER_KUSR"));
    Context->SetValue(u"K_DELETED", NowText());
    // The object is disabled first, then its links, and the children run last. The link statements
    // read the id and the version from the context, so running the children earlier would let them
    // change those values between the statements.
    FillParams(FQuery, Input, Context);
    FQuery->ExecSQL();
    // Every link from or to the object is disabled with the same version.
    TComPtr<IXMLContext> context(Context);
    DAC::Batch(context, FLinksFrom.get());
    DAC::Batch(context, FLinksTo.get());
    TXMLInstruction::DoProcess(Context, Input, Output);
  });
}

// ---- K2Insert ---------------------------------------------------------------------------------

void TK2Insert::PrepareFromDOMElement(IXMLCursor* Element) {
  PrepareFrame(*this, ClassName, [&] {
    // Calls the general data instruction's preparation, and none of the K document properties are
    // read: a link has neither K_SYSTEM nor K_DATA.
    TDataInstruction::PrepareFromDOMElement(Element);
    FDataSource = ReadChildDataSource(XMLGram(), Element);
    FK2_ID = GetElementValue(Element, u"K2_ID");
    FK_ID1 = GetElementValue(Element, u"K_ID1");
    FK_ID2 = GetElementValue(Element, u"K_ID2");
    FK2KND_ID = GetElementValue(Element, u"K2KND_ID");
    FK2_SORT = GetElementValue(Element, u"K2_SORT");
    FK2_DATE = GetElementValue(Element, u"K2_DATE");
    FK2_STARTING = GetElementValue(Element, u"K2_STARTING");
    FK2_ENDING = GetElementValue(Element, u"K2_ENDING");
    for (const char16_t* name :
         {names::kK2_ID, names::kK_ID1, names::kK_ID2, names::kK2KND_ID, names::kK2_SCOPE, names::kK2_VERSION})
      AddParam(name, u"INTEGER");
    AddParam(names::kK2_SORT, u"FLOAT");
    for (const char16_t* name : {names::kK2_DATE, names::kK2_STARTING, names::kK2_ENDING}) AddParam(name, u"DATE");
    OwnParams(*this, WideString());
    SetStatement(WideString(kLinkInsert));
    CreateQuery();
  });
}

void TK2Insert::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  RunFrame(*this, ClassName, [&] {
    const WideString id = NewGeneralID(ClassName);
    Context->SetValue(names::kK2_ID, id);
    // The K2_ID property is not a value but the name of a context value that receives the new id;
    // when it is blank the id stays under the fixed name alone.
    if (!TrimW(FK2_ID).empty()) Context->SetValue(FK2_ID, id);
    SetExpanded(Context, names::kK_ID1, gram::ExpandMarked(*this, Context, FK_ID1));
    SetExpanded(Context, names::kK_ID2, gram::ExpandMarked(*this, Context, FK_ID2));
    SetExpanded(Context, names::kK2KND_ID, gram::ExpandMarked(*this, Context, FK2KND_ID));
    Context->SetValue(names::kK2_SCOPE, TrustedValue(Context, u"USER_SCOPE"));
    // As with a new object, the id doubles as the first version.
    Context->SetValue(names::kK2_VERSION, id);
    gram::TExpansion sort = gram::ExpandMarked(*this, Context, FK2_SORT);
    // An empty sort gets one half, written so that the request's culture reads it back correctly.
    // It is made here and not from the request, hence the false mark.
    if (sort.Text.empty()) sort = {DefaultSortText(CurrentRequest().get()), false};
    SetExpanded(Context, names::kK2_SORT, sort);
    SetExpanded(Context, names::kK2_DATE, gram::ExpandMarked(*this, Context, FK2_DATE));
    SetExpanded(Context, names::kK2_STARTING, gram::ExpandMarked(*this, Context, FK2_STARTING));
    SetExpanded(Context, names::kK2_ENDING, gram::ExpandMarked(*this, Context, FK2_ENDING));
    FillParams(FQuery, Input, Context);
    FQuery->ExecSQL();
    // The children run after the link is written: they can use its id, but values they set no
    // longer reach this row.
    TXMLInstruction::DoProcess(Context, Input, Output);
  });
}
