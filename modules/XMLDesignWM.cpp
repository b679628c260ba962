/*
 * Serves the design actions: listing databases, tables, fields and statement parameters, fetching
 * sample rows, and running a batch of SQL. ReadStoredForm publishes the handlers and creates one
 * service per action, bound by name. Each handler passes CheckDesigner before anything else,
 * mostly through RequestDatabase, which also resolves the DataSource value to a configured
 * database. The listings write their result straight to the output document, the sample handler
 * only sets up an instruction of its gram, and the batch handler runs its statements through the
 * shared query component qryBatchSQL.
 */
#include "modules/XMLDesignWM.h"

#include <memory>

#include "app_server/XMLApp.h"
#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLCollectionConfig.h"
#include "data_access/DacAdo.h"
#include "data_access/DacDatabase.h"
#include "data_access/DacDriver.h"
#include "data_access/DacQuery.h"
#include "data_access/DacSystemTables.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequest.h"
#include "modules/XMLModuleValues.h"
#include "platform/com/ComRegistry.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLClientMarks.h"
#include "script_engine/XMLInstrDBExtract.h"

namespace {

// The Tables/Table/Name form of every listing.
void AppendList(IXMLCursor* OutputDoc, const WideString& ListName, const WideString& ItemName,
                const TWideStrings& Names) {
  // The list element is appended before the loop, so an empty Names still yields an empty list
  // element rather than nothing.
  TComPtr<IXMLCursor> list = OutputDoc->AppendChild(ListName, WideString());
  for (int i = 0; i < Names.Count(); ++i) list->AppendChild(ItemName, WideString())->AppendChild(u"Name", Names[i]);
}

// A built-in driver, or an outside one the class registry knows.
bool KnownMiddleware(const WideString& Middleware) {
  if (FindDacDriver(Middleware)) return true;
  // The name is checked before it becomes part of a class name for the registry lookup.
  if (!IsValidMiddlewareName(Middleware)) return false;
  TComClassEntry entry;
  // Only the outcome of the lookup counts; the entry it fills is dropped.
  return FindComClass(DacOutsideProgId(Middleware, u"Database"), entry);
}

// The first data source of that middleware whose parameters hold every
// given item (names without regard to case, values exactly).
TDacDatabase* ConfiguredSource(IXMLCollection2* Collection, const WideString& Middleware, const TWideStrings& Given) {
  if (!Collection) return nullptr;
  for (int32_t i = 0; i < Collection->GetDatabaseCount(); ++i) {
    TDacDatabase* database = Collection->GetDatabaseNo(i);
    if (!database || !SameTextW(database->Middleware(), Middleware)) continue;
    // Starts true, so an empty Given matches the first source of that middleware. The inner loop
    // ends at the first item that differs.
    bool all = true;
    for (int j = 0; j < Given.Count() && all; ++j) {
      // An item without a name part counts as a name in full.
      const WideString name = Given.GetName(j).empty() ? Given[j] : Given.GetName(j);
      const int k = database->Params().IndexOfName(name);
      all = k >= 0 && database->Params().GetValueFromIndex(k) == Given.GetValueFromIndex(j);
    }
    if (all) return database;
  }
  return nullptr;
}

// Parses into 64 bits and then checks the range, so 3000000000 gives Default instead of wrapping
// round. Text that is no number gives Default as well; zero and negative numbers pass through
// unchanged.
int32_t RowCount(const WideString& Text, int32_t Default) {
  int64_t value = 0;
  if (!TryStrToInt64W(TrimW(Text), value) || value < INT32_MIN || value > INT32_MAX) return Default;
  return int32_t(value);
}

}  // namespace

bool TXMLDesignWM::ReadStoredForm() {
  PublishMethod(names::kDesign_ListDatabasesBeforeXMLGram, &TXMLDesignWM::Tavrik_Design_ListDatabasesBeforeXMLGram);
  PublishMethod(names::kDesign_ListTablesAfterXMLGram, &TXMLDesignWM::Tavrik_Design_ListTablesAfterXMLGram);
  PublishMethod(names::kDesign_ListFieldsAfterXMLGram, &TXMLDesignWM::Tavrik_Design_ListFieldsAfterXMLGram);
  PublishMethod(names::kDesign_TableSampleBeforeXMLGram, &TXMLDesignWM::Tavrik_Design_TableSampleBeforeXMLGram);
  PublishMethod(names::kDesign_ListParamsBeforeXMLGram, &TXMLDesignWM::Tavrik_Design_ListParamsBeforeXMLGram);
  PublishMethod(names::kDesign_BatchSQLBeforeXMLGram, &TXMLDesignWM::Tavrik_Design_BatchSQLBeforeXMLGram);

  // Creates one service for administrators and binds its single event. Name plus the suffix chosen
  // by Before has to equal a name published above, so the publishing comes first.
  auto action = [this](const WideString& Name, bool Before, const WideString& XMLGram = WideString()) {
    auto* service = new BusinessService(this);
    service->SetName(Name);
    service->SetScope(scPublic);
    service->GetXMLService()->KeepForAdministrators();
    if (!XMLGram.empty()) service->SetXMLGram(XMLGram);
    const TMethod method = MethodAddress(Name + (Before ? u"BeforeXMLGram" : u"AfterXMLGram"));
    if (Before) service->BeforeXMLGram = method.As<void(IXMLGram*, TBeforeXMLGramEventArgs*)>();
    else service->AfterXMLGram = method.As<void(IXMLGram*, TAfterXMLGramEventArgs*)>();
  };
  action(names::kDesign_ListDatabases, true);
  action(names::kDesign_ListTables, false);
  action(names::kDesign_ListFields, false);
  // The one action with a gram of its own; its handler looks for the instruction SAMPLERECORD
  // there.
  action(names::kDesign_TableSample, true, names::kDesign_TableSampleXmlgram);
  action(names::kDesign_ListParams, true);
  action(names::kDesign_BatchSQL, true);

  qryBatchSQL = new TDacQueryComponent(this);
  // The batch handler passes this same name to DBBatch, so the two have to change together.
  qryBatchSQL->SetName(u"qryBatchSQL");
  qryBatchSQL->Query()->SetCommandType(TDacCommandType::cmdQuery);
  return true;
}

// ---- the common start ---------------------------------------------------------------------

void TXMLDesignWM::CheckDesigner() {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLContext> context = GetContext();
  if (!request || !context) throw Exception(names::kACCESS_DENIED);
  // A missing application object counts as design mode off.
  const bool design = XMLApplication && XMLApplication->ServerSettings().Design;
  if (!design) request->RaiseError(names::kACCESS_DENIED, ClassName() + u".CheckDesigner - Tavrik_Design is not 1");
  const bool designer = ServerContextValue(context.get(), names::kAuthenticated) == u"1" &&
                        ServerContextValue(context.get(), WideString(kDesignerFlag)) == u"1";
  if (designer) return;
  try {
    // Reports failure by exception; whatever the cause, the caller sees the same access error.
    request->CheckSupervisor();
  } catch (const Exception&) {
    request->RaiseError(names::kACCESS_DENIED, ClassName() + u".CheckDesigner - neither a designer nor the supervisor");
  }
}

// A missing context reads as an empty value, so callers need only one test for empty.
WideString TXMLDesignWM::Value(const WideString& Name) {
  TComPtr<IXMLContext> context = GetContext();
  return context ? context->GetValue(Name) : WideString();
}

// Checks the rights before it looks at the name, so a refused caller does not learn which data
// sources exist. The database belongs to the collection: callers use it and do not delete it.
TDacDatabase* TXMLDesignWM::RequestDatabase() {
  CheckDesigner();
  const WideString name = Value(u"DataSource");
  if (name.empty()) throw Exception(u"DataSource is missing");
  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(GetXMLCollection()).As<IXMLCollection2>();
  TDacDatabase* database = collection ? collection->FindDatabase(name) : nullptr;
  if (!database) throw Exception(u"Database \"" + name + u"\" not found");
  return database;
}

void TXMLDesignWM::Trace(const WideString& Text) {
  // Saves the request lookup when debug logging is off; the callers have built the text by then.
  if (!LogLevelDebug) return;
  TComPtr<IXMLRequest2> request = GetXMLRequest().As<IXMLRequest2>();
  TraceDebug(LogSettings, request ? request->GetSelf() : nullptr, ClassName(), Text);
}

// ---- the listings -------------------------------------------------------------------------

void TXMLDesignWM::Tavrik_Design_ListTablesAfterXMLGram(IXMLGram*, TAfterXMLGramEventArgs* e) {
  TDacDatabase* database = RequestDatabase();
  TWideStrings names;
  database->GetTableNames(names);
  Trace(WideString(names::kDesign_ListTablesAfterXMLGram) + u" - Tables[" + names.GetCommaText() + u"]");
  AppendList(e->OutputDoc.get(), u"Tables", u"Table", names);
}

void TXMLDesignWM::Tavrik_Design_ListFieldsAfterXMLGram(IXMLGram*, TAfterXMLGramEventArgs* e) {
  TDacDatabase* database = RequestDatabase();
  const WideString table = Value(u"TableName");
  if (table.empty()) throw Exception(u"TableName is missing");
  TWideStrings columns;
  database->GetFieldDefs(table, columns);
  Trace(WideString(names::kDesign_ListFieldsAfterXMLGram) + u" - TableName[" + table + u"] Fields[" +
        columns.GetCommaText() + u"]");
  TComPtr<IXMLCursor> fields = e->OutputDoc->AppendChild(u"Fields", WideString());
  for (int i = 0; i < columns.Count(); ++i) {
    TComPtr<IXMLCursor> field = fields->AppendChild(u"Field", WideString());
    // Columns arrive as name=type items: "ID=Integer" gives Name ID and Type Integer. An item
    // without a name part is taken whole as the name.
    field->AppendChild(u"Name", columns.GetName(i).empty() ? columns[i] : columns.GetName(i));
    field->AppendChild(u"Type", columns.GetValueFromIndex(i));
  }
}

void TXMLDesignWM::Tavrik_Design_ListParamsBeforeXMLGram(IXMLGram*, TBeforeXMLGramEventArgs* e) {
  TDacDatabase* database = RequestDatabase();
  auto query = std::make_unique<TDacQuery>();
  query->SetDatabase(database);
  query->SQL().SetText(Value(u"SQLStatement"));
  // Has to come before the parameters are read, as they are taken from the prepared statement. The
  // statement is not opened here.
  query->Prepare();
  TWideStrings names;
  for (int32_t i = 0; i < query->ParamCount(); ++i) names.Add(query->GetParamName(i));
  AppendList(e->OutputDoc.get(), u"Params", u"Param", names);
}

void TXMLDesignWM::Tavrik_Design_ListDatabasesBeforeXMLGram(IXMLGram*, TBeforeXMLGramEventArgs* e) {
  CheckDesigner();
  // In this action DataSource carries the name of a middleware, and TableName below carries
  // connection parameters as form-encoded comma text.
  const WideString middleware = Value(u"DataSource");
  if (middleware.empty()) throw Exception(u"Middleware is missing");
  if (!KnownMiddleware(middleware)) throw Exception(u"Middleware \"" + middleware + u"\" is not a known driver");
  TWideStrings given;
  given.SetCommaTextKeepingUtf16(FormDecode(Value(u"TableName")));
  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(GetXMLCollection()).As<IXMLCollection2>();
  // The given parameters only select a configured source. The connection below uses that source's
  // own full set, so a caller cannot connect with parameters of its own.
  TDacDatabase* source = ConfiguredSource(collection.get(), middleware, given);
  if (!source) throw Exception(u"The connection parameters name no data source of this application");

  // A separate object, so that opening and closing it leaves the configured source's connection
  // alone.
  auto database = std::make_unique<TDacDatabase>();
  database->SetMiddleware(source->Middleware());
  database->SetParams(source->Params());
  if (XMLApplication && XMLApplication->SystemTablesDoc)
    LoadSystemTables(XMLApplication->SystemTablesDoc, database->Params().GetValue(u"UseSystemTables"), database.get());
  TWideStrings names;
  try {
    database->Open();
    database->GetDatabaseNames(names);
  } catch (const Exception& e) {
    // In this block e is the exception and hides the event arguments of the same name.
    database->Close();
    RaiseMasked(e, database->Params());
  }
  database->Close();
  // Written only after the listing has succeeded, so a failed connection adds no partial list.
  AppendList(e->OutputDoc.get(), u"Databases", u"Database", names);
}

// ---- sample rows and statements --------------------------------------------------------------

void TXMLDesignWM::Tavrik_Design_TableSampleBeforeXMLGram(IXMLGram* Sender, TBeforeXMLGramEventArgs*) {
  TDacDatabase* database = RequestDatabase();
  // A missing sender, instruction or object each ends as nullptr, and the one test after the cast
  // catches all of them.
  TComPtr<IXMLInstruction> found = Sender ? Sender->FindInstruction(u"SAMPLERECORD") : nullptr;
  TComPtr<IUnknown> object = found ? found->GetObject() : nullptr;
  auto* extract = dynamic_cast<TDBExtract*>(object.get());
  if (!extract) throw Exception(u"Cannot find XMLInstruction DBExtract named SAMPLERECORD");
  TDacQuery* query = extract->Query();
  if (!query) throw Exception(u"Query is nil");

  TWideStrings types, values;
  types.SetCommaTextKeepingUtf16(Value(u"ParamTypes"));
  values.SetCommaTextKeepingUtf16(Value(u"ParamValues"));
  ClientItemsToContext(GetContext().get(), values);
  query->SetDatabase(database);
  // Each item is name=type, and items without a name are skipped. A parameter the instruction
  // already has is reused. For "id=integer" the parameter's type becomes INTEGER, while the query
  // keeps the spelling as given.
  for (int i = 0; i < types.Count(); ++i) {
    const WideString name = types.GetName(i);
    if (name.empty()) continue;
    const WideString type = types.GetValueFromIndex(i);
    TDBParam* param = extract->FindParam(name);
    if (!param) param = extract->AddParam(name, type);
    param->ParamType = UpperW(type);
    query->ParamTypes().SetValue(name, type);
  }
  bool client = false;
  // Sets client as well as returning the text, so it has to run before SetStatement, which takes
  // both.
  const WideString statement = gram::MarkedValue(GetContext().get(), u"SQLStatement", client);
  extract->SetStatement(statement, client);
  // A missing or unreadable MaxRows gives 10 rows; "25" gives 25.
  extract->SetMaxRows(RowCount(Value(u"MaxRows"), 10));
}

void TXMLDesignWM::Tavrik_Design_BatchSQLBeforeXMLGram(IXMLGram*, TBeforeXMLGramEventArgs*) {
  TDacDatabase* database = RequestDatabase();
  TDacQuery* query = qryBatchSQL->Query();
  query->SetDatabase(database);
  query->SQL().SetText(Value(u"SQLStatement"));
  TWideStrings values;
  values.SetCommaTextKeepingUtf16(Value(u"ParamValues"));
  ClientItemsToContext(GetContext().get(), values);
  TComPtr<IXMLCollection> collection(GetXMLCollection());
  // A batch may attach databases: none stays on the connection, which
  // serves later requests too.
  try {
    collection->DBBatch(u"qryBatchSQL");
  } catch (...) {
    try {
      DetachAttachedDatabases(database);
    } catch (...) {  // the batch's failure is the one reported
      TraceSwallowed(u"TXMLDesignWM", u"BatchSQL - Detach");
    }
    // Rethrows the batch's own exception, as the inner handler has already finished with any from
    // the detach.
    throw;
  }
  // After a successful batch a failing detach is not swallowed but reaches the caller.
  DetachAttachedDatabases(database);
}
