/*
 * Runs named services, hooks, SOAP operations and data operations on behalf of one request at a
 * time, and keeps the tables of modules, components, data sources, queries and caches they draw
 * on. Add takes in a module, AddComponent sorts its components by type into name tables, and the
 * later calls look their target up there by name. Data and pivot operations work on the context of
 * the request held in FXMLRequest, so that request must be set first. Several run paths wrap their
 * work in AddFailureContext, which logs a line or adds context on failure. The object keeps a
 * reference to itself until Free, and Destroy takes everything down in a fixed order.
 */
#include "app_server/XMLCollection.h"

#include <optional>

#include "app_server/CollectionRequest.h"
#include "app_server/DataComponents.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "app_server/XMLServiceApplication.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLHelpers.h"
#include "foundation/XSLProc.h"
#include "platform/com/TypeLib.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"

// The table is indexed by event number, so 0 gives AfterDispatch and 7 gives OnInitialize; a new
// name has to go in at the position of its number. A number below zero or past the count yields an
// empty string instead of a read outside the table.
const char16_t* XMLCollectionEventName(int32_t Event) {
  static const char16_t* const names[kXMLCollectionEventCount] = {
      u"AfterDispatch", u"BeforeDispatch", u"OnAuthenticate",      u"OnAuthorize",
      u"OnByPass",      u"OnException",    u"OnExecuteXMLService", u"OnInitialize"};
  return Event >= 0 && Event < kXMLCollectionEventCount ? names[Event] : u"";
}

namespace {

// Gives an empty string for a null component and for one without an owner, so callers can build
// names and messages without testing first.
WideString OwnerName(const TComponent* Component) {
  return Component && Component->GetOwner() ? Component->GetOwner()->GetName() : WideString();
}

// The text of a statement as a query's SQL list reads it back: every line
// followed by CR LF.
WideString LineForm(const WideString& Text) {
  // GetSharedQuery compares this form with SQL().GetText(). Comparing the caller's raw text would
  // miss a match whenever its line ends differ from the stored ones.
  TWideStrings lines;
  lines.SetText(Text);
  return lines.GetText();
}

// A context value with its client mark, so that putting it back keeps the mark.
struct TSavedValue {
  WideString Name;
  WideString Value;
  bool ClientSupplied = false;

  // The value is read at construction, so the object must be made before the code that overwrites
  // it. A context without IXMLContextMarks gives the value alone, and ClientSupplied stays false.
  TSavedValue(IXMLContext* Context, const WideString& name) : Name(name) {
    TComPtr<IXMLContextMarks> marks;
    if (Supports(Context, marks)) {
      Value = marks->GetValueAndMark(Name, ClientSupplied);
    } else {
      Value = Context->GetValue(Name);
    }
  }
  // Writes the value back and never removes the name: a name that was absent before ends up set to
  // whatever the first read returned.
  void Restore(IXMLContext* Context) const {
    TComPtr<IXMLContextMarks> marks;
    // Only a marked value goes back through SetClientValue; an unmarked one, or a context that
    // keeps no marks, takes the plain SetValue.
    if (ClientSupplied && Supports(Context, marks)) {
      marks->SetClientValue(Name, Value);
    } else {
      Context->SetValue(Name, Value);
    }
  }
};

}  // namespace

// ---- the dispatch thread ----------------------------------------------------------------

TCustomXMLCollectionThread::TCustomXMLCollectionThread(WideString ThreadName) : TXMLThread(std::move(ThreadName)) {
  // Two live objects can't share an address, so the event names differ for each thread object in
  // the process. An object at address 4096 gets SE4096 and FE4096.
  const WideString address = IntToStrW(int64_t(reinterpret_cast<uintptr_t>(this)));
  StartEventName = u"SE" + address;
  FinishEventName = u"FE" + address;
}

TCustomXMLCollectionThread::~TCustomXMLCollectionThread() {
  // The exchange takes the pointer out in one step. After StopThread it is already null and
  // nothing is called; otherwise the collection is told to forget this thread, so that it can't
  // later stop an object that is gone.
  if (TXMLCollection* collection = Collection.exchange(nullptr)) collection->SetDispatchThread(nullptr);
}

// ---- construction and destruction ----------------------------------------------------------

TXMLCollection::TXMLCollection()
    : TAutoIntfObject(GetStdXMLTypeLib(), IXMLCollection::IID),
      FScriptBridge(this),
      FNamedStats(MakeCom<TXMLHashMap>()),
      FXMLCache(MakeCom<TXMLHashMap>()),
      FXSLCache(MakeCom<TXMLHashMap>()) {
  CreationTime = Now();
  AddRef();  // the self-reference, given back by Free
}

// After Free this Destroy returns at once because FFreed is set; it does the work only when the
// last reference goes without Free. An exception must not leave a destructor, so it is traced and
// dropped.
TXMLCollection::~TXMLCollection() {
  try {
    Destroy();
  } catch (...) {
    TraceSwallowed(u"TXMLCollection", u"Destroy");
  }
}

// Tears the collection down and then gives back the self-reference. The object itself lives on,
// emptied, while others still hold references. A second call returns at once, so the reference is
// not given back twice.
void TXMLCollection::Free() {
  if (FFreed) return;
  AddFailureContext([&] { Destroy(); },
                    [&] {
                      // The line is made while this object is still there.
                      const WideString context = u"TXMLCollection.Destroy - PoolName=" + PoolName;
                      // The object may be gone after this Release, so what follows uses only the
                      // local context string and no member.
                      Release();
                      ReRaiseCurrentWithContext(context);
                    });
  Release();
}

void TXMLCollection::Destroy() {
  // The flag is set before any work, so a call that comes back here during the teardown, or from
  // the destructor later, does nothing. It also stops GetImportedXMLGrams from making a new map.
  if (FFreed) return;
  FFreed = true;
  // From here on LogError drops its lines, and CurrentRequest raises for code that still asks for
  // a request.
  FXMLRequest = nullptr;
  // 1. the listener list (the listeners belong to their modules)
  FCollectionEvents.Clear();
  // 2. connections
  CloseDatabases();
  // The engines hold the "XMLCollection" adapter, a counted reference to this object.
  FScriptBridge.Shutdown();
  // 3. the data sources made from configuration, before the modules whose
  // queries they serve: the queries let them go through their notifications
  FDatabases.Clear();
  FDatabaseComponents.clear();
  FOwnDatabases.clear();
  // 4. the modules with their components (queries, data sources, action components)
  FComponents.clear();
  // The index holds positions in FComponents, so the two are always emptied together.
  FComponentIndex.clear();
  FQueries.Clear();
  // Modules go from last to first. Each slot is set to null before its module is deleted, so a
  // walk over FModules in the meantime meets a null entry, which DetachModules skips, and not a
  // half-destroyed module.
  for (int i = FModules.Count() - 1; i >= 0; --i) {
    auto* module = static_cast<TXMLModule*>(FModules.GetObject(i));
    FModules.PutObject(i, nullptr);
    if (module) module->BeforeDestruction();
    delete module;
  }
  // 5. the shared queries
  FSharedQueries.clear();
  // 6. handlers and script events
  for (auto& handlers : FEventHandlers) handlers.clear();
  for (auto& names : FEventHandlerNames) names.Clear();
  for (auto& events : FScriptEvents) events.clear();
  for (auto& names : FScriptEventNames) names.Clear();
  // 7. the imported grams, then the engines, the code files and the module list
  if (FImportedXMLGrams) {
    // Clearing the map would only drop its references, so each gram is freed explicitly first. An
    // entry that is not a TXMLGram is passed over and merely released by Clear.
    for (int32_t i = 0; i < FImportedXMLGrams->GetCount(); ++i)
      if (TComPtr<IUnknown> object = FImportedXMLGrams->GetObjectByIndex(i))
        if (auto* gram = dynamic_cast<TXMLGram*>(object.As<IXMLGram>().get())) gram->Free();
    FImportedXMLGrams->Clear();
    FImportedXMLGrams = nullptr;
  }
  FScratchFields.Clear();
  FModules.Clear();
  ModulesChanged();
  // 8. statistics, queries, operations, caches
  if (FNamedStats) FNamedStats->Clear();
  FSoapOperations.clear();
  FStatsStack.Clear();
  if (FXMLCache) FXMLCache->Clear();
  if (FXSLCache) FXSLCache->Clear();
  // 9. the dispatch thread
  StopThread(FDispatchThread.exchange(nullptr));
}

// Takes over the thread object and ends it; null is accepted. Collection is cleared first so that
// the thread's destructor does not call back into SetDispatchThread.
void TXMLCollection::StopThread(TCustomXMLCollectionThread* Thread) {
  if (!Thread) return;
  // It leaves its wait and is joined; when this is the thread itself, it
  // frees itself once its current dispatch returns.
  Thread->Collection.store(nullptr);
  // Terminate comes before the event is set: a thread woken without the stop mark could go back to
  // waiting, and the join below would not end.
  Thread->Terminate();
  // A thread can't wait for its own end, so the join would hang here. FreeOnTerminate takes over
  // the ownership, and the return keeps the delete below from running on a thread that is still
  // executing.
  if (Thread->Started() && Thread->ThreadID() == GetCurrentThreadId()) {
    Thread->FreeOnTerminate = true;
    Thread->StartEvent.SetEvent();
    return;
  }
  Thread->StartEvent.SetEvent();
  // A thread that was never started has nothing to join and is deleted straight away.
  if (Thread->Started()) Thread->WaitFor();
  delete Thread;
}

// The back pointer is stored before the exchange, so a thread visible in FDispatchThread already
// knows its collection. A different new thread stops the old one; null only detaches it, and
// passing the same thread again changes nothing.
void TXMLCollection::SetDispatchThread(TCustomXMLCollectionThread* Thread) {
  if (Thread) Thread->Collection.store(this);
  TCustomXMLCollectionThread* old = FDispatchThread.exchange(Thread);
  // A thread that leaves the collection by its own destructor is gone already.
  if (old && old != Thread && Thread) StopThread(old);
}

// ---- the request -------------------------------------------------------------------------

void TXMLCollection::SetXMLRequest(IXMLRequest2* Request) { FXMLRequest = Request; }

TComPtr<IXMLRequest> TXMLCollection::GetXMLRequest() { return TComPtr<IXMLRequest>(FXMLRequest.get()); }

// Gives null for a null argument and for an IXMLCollection that some other class implements, so
// the caller has to test the result.
TXMLCollection* ServerCollectionOf(IXMLCollection* Collection) { return dynamic_cast<TXMLCollection*>(Collection); }

IXMLRequest2* CurrentRequestOf(const TXMLCollection* Collection) { return Collection->CurrentRequestObject(); }

// Method only prefixes the message. The result is a counted reference, so the request outlives a
// SetXMLRequest that replaces it while the caller is still working.
TComPtr<IXMLRequest2> TXMLCollection::CurrentRequest(const char16_t* Method) {
  if (!FXMLRequest) throw Exception(WideString(Method) + u" - No request is being served");
  return FXMLRequest;
}

// Meant for failure handlers, where a second exception would hide the first; hence noexcept.
// Without a request the line is silently dropped.
void TXMLCollection::LogError(const WideString& Line) noexcept {
  try {
    if (FXMLRequest) FXMLRequest->LogError(Line);
  } catch (...) {  // the line is lost; the caller never raises from logging
    TraceSwallowed(u"TXMLCollection", u"LogError");
  }
}

// ---- modules and components ------------------------------------------------------------

void TXMLCollection::Add(TXMLModule* Module) {
  if (!Module) throw Exception(u"TXMLCollection.Add - Module is nil");
  Module->SetXMLCollection(this);
  // A name already in the list is not entered twice, yet the module's components are gone through
  // again below; AddComponent decides for each of them whether to replace, skip or raise.
  if (FModules.IndexOf(Module->GetName()) < 0) {
    FModules.AddObject(Module->GetName(), Module);
    ModulesChanged();
  }
  for (int i = 0; i < Module->GetComponentCount(); ++i) AddComponent(Module->GetComponent(i), Module->GetName());
  InitializeModuleQueries(Module);
}

// The first matching type in the chain decides, and a component of no listed type is ignored. Data
// sources, queries and action components share one name space across all modules, whereas
// listeners are kept only in their own lists under owner and name.
void TXMLCollection::AddComponent(TComponent* Component, const WideString& ModuleName) {
  if (!Component) return;
  const WideString name = Component->GetName();
  // The duplicate test of data sources, queries and action components.
  auto checkDuplicate = [&](std::u16string_view expected, bool action) {
    // Adding the same object again is no duplicate. A different one of that name raises if its
    // class name is not the expected one, and for action components it raises in any case. So two
    // queries named Orders in modules A and B pass, provided the first has the class name
    // TDacQuery.
    TComponent* existing = LookupComponent(name);
    if (!existing || existing == Component) return;
    const WideString existingOwner = OwnerName(existing);
    const WideString newOwner = Component->GetOwner() ? OwnerName(Component) : ModuleName;
    // What to do about it, after the failure itself.
    const WideString hint = u"\r\nOne collection holds one component of a name: place Module[" + existingOwner +
                            u"] and Module[" + newOwner +
                            u"] in different pools, each with an XMLModule element whose Pools name its pools, in "
                            u"the modules file (a module without an XMLModule element is created in every pool).";
    if (existing->ClassName() != expected)
      throw Exception(u"TXMLCollection.AddComponent Component[" + name + u"] defined in Module[" + existingOwner +
                      u"] as " + existing->ClassName() + u" and in Module[" + newOwner + u"] as " +
                      Component->ClassName() + hint);
    if (action)
      throw Exception(u"TXMLCollection.AddComponent Component[" + name + u"] defined in Module[" + existingOwner +
                      u"] and in Module[" + newOwner + u"]." + hint);
  };
  auto store = [&] {
    // The upper-case key makes names case-insensitive: Orders and ORDERS share one entry. A
    // replacement keeps the position and the first spelling, so the positions stored in the index
    // stay valid.
    const WideString key = UpperW(name);
    auto it = FComponentIndex.find(key);
    if (it == FComponentIndex.end()) {
      FComponentIndex[key] = FComponents.size();
      FComponents.emplace_back(name, Component);
    } else {
      FComponents[it->second].second = Component;
    }
  };
  // This may be null; the collection then still fills its own tables, and only the registrations
  // with the application are left out.
  IXMLServiceApplication* application = XMLServiceApplication();
  if (auto* database = dynamic_cast<TDacDatabaseComponent*>(Component)) {
    checkDuplicate(u"TDacDatabase", false);
    store();
    if (FDatabases.IndexOf(name) < 0) {
      FDatabases.AddObject(name, database->Database());
      FDatabaseComponents.push_back(database);
    }
    database->Stats = DBStats;
    database->Database()->Stats = DBStats;
  } else if (auto* query = dynamic_cast<TDacQueryComponent*>(Component)) {
    checkDuplicate(u"TDacQuery", false);
    store();
    // The first query entered under a name stays in this list; a later one of the same name
    // changes only the component table through store.
    if (FQueries.IndexOf(name) < 0) FQueries.AddObject(name, query->Query());
  } else if (auto* action = dynamic_cast<TCustomXMLComponent*>(Component)) {
    checkDuplicate(u"TCustomXMLComponent", true);
    action->GetXMLService()->SetXMLCollection(this);
    action->GetXMLService()->ModuleName = ModuleName;
    store();
    if (application) application->AddActionPool(name, PoolName);
  } else if (auto* appListener = dynamic_cast<TCustomXMLApplicationEvents*>(Component)) {
    if (application) application->AddApplicationListener(OwnerName(Component) + u"." + name, appListener);
  } else if (auto* listener = dynamic_cast<TCustomXMLCollectionEvents*>(Component)) {
    // The owner's name is part of the key, so two modules may each hold a listener called Events1,
    // as Main.Events1 and Other.Events1.
    const WideString key = OwnerName(Component) + u"." + name;
    if (FCollectionEvents.IndexOf(key) < 0) FCollectionEvents.AddObject(key, listener);
  }
}

// The qualified call reaches the inherited table. Without the class name this method would call
// itself without end; the same holds for the other forwarding lookups.
TComponent* TXMLCollection::LookupComponent(const WideString& Name) {
  return TXMLCollectionModuleTable::LookupComponent(Name);
}

TComponent* TXMLCollection::GetComponentNo(int32_t Index) { return TXMLCollectionModuleTable::GetComponentNo(Index); }

TXMLModule* TXMLCollection::FindModule(const WideString& Name) { return TXMLCollectionModuleTable::FindModule(Name); }

TXMLModule* TXMLCollection::GetModuleNo(int32_t Index) { return TXMLCollectionModuleTable::GetModuleNo(Index); }

// Clears the back pointers in the modules and in the services of the action components, so neither
// refers to this collection any longer. The tables themselves stay filled.
void TXMLCollection::DetachModules() {
  for (int i = 0; i < FModules.Count(); ++i)
    if (auto* module = static_cast<TXMLModule*>(FModules.GetObject(i))) module->SetXMLCollection(nullptr);
  for (auto& [name, component] : FComponents)
    if (auto* action = dynamic_cast<TCustomXMLComponent*>(component))
      action->GetXMLService()->SetXMLCollection(nullptr);
}

// ---- data sources and queries -----------------------------------------------------------

TDacDatabase* TXMLCollection::FindDatabase(const WideString& Name) {
  return TXMLCollectionModuleTable::FindDatabase(Name);
}

TDacDatabase* TXMLCollection::GetDatabaseNo(int32_t Index) { return TXMLCollectionModuleTable::GetDatabaseNo(Index); }

// Returns the driver's interface behind the data source object, not the object that FindDatabase
// gives. An unknown name yields null, not an exception.
TComPtr<IDacDatabase> TXMLCollection::GetDatabase(const WideString& Name) {
  TDacDatabase* database = FindDatabase(Name);
  return database ? database->DriverDatabase() : nullptr;
}

int32_t TXMLCollection::GetDatabaseCount() { return FDatabases.Count(); }

TComPtr<IDacDatabase> TXMLCollection::GetDatabaseByIndex(int32_t Index) {
  TDacDatabase* database = GetDatabaseNo(Index);
  return database ? database->DriverDatabase() : nullptr;
}

// Only disconnects: the entries stay in FDatabases. Null entries and sources that are not
// connected are passed over.
void TXMLCollection::CloseDatabases() {
  for (int i = 0; i < FDatabases.Count(); ++i) {
    try {
      auto* database = static_cast<TDacDatabase*>(FDatabases.GetObject(i));
      if (database && database->Connected()) database->SetConnected(false);
    } catch (...) {  // the other databases are still closed
      TraceSwallowed(u"TXMLCollection", u"CloseDatabases");
    }
  }
}

TDacQuery* TXMLCollection::FindQuery(const WideString& Name) { return TXMLCollectionModuleTable::FindQuery(Name); }

// The caller receives the driver's query directly, so it is prepared before it is handed out;
// while it stays prepared, later calls skip that step. An unknown name gives null.
TComPtr<IDacQuery> TXMLCollection::GetQuery(const WideString& Name) {
  TDacQuery* query = FindQuery(Name);
  if (!query) return nullptr;
  if (!query->Prepared()) query->Prepare();
  return query->DriverQuery();
}

// Returns the existing query for the same data source and text, or makes one. FSharedQueries owns
// it, so the pointer must not be deleted and holds until Destroy. ParamTypes counts only when the
// query is made; on a match it is not looked at.
TDacQuery* TXMLCollection::GetSharedQuery(const WideString& DataSource, const WideString& Statement,
                                          const WideString& ParamTypes) {
  const WideString text = LineForm(Statement);
  TDacDatabase* database = FindDatabase(DataSource);
  // The same statement on another data source is another query.
  for (const auto& query : FSharedQueries)
    if (query->Database() == database && query->SQL().GetText() == text) return query.get();
  auto query = std::make_unique<TDacQuery>();
  query->SetDatabase(database);
  query->ParamTypes().SetText(ParamTypes);
  query->SQL().SetText(Statement);
  FSharedQueries.push_back(std::move(query));
  return FSharedQueries.back().get();
}

// ---- data operations ------------------------------------------------------------------------

// The frame of DBBatch, DBExtract, DBForEach and DBForEachProc: the
// call-stack line and the debugger item, closed on every exit, and the query.
struct TXMLCollection::TDataFrame {
  // The order of these members matters. Request is built first because Context and Line are made
  // from it, and destruction runs backwards, so the debugger item closes before the call-stack
  // line and both before the request is released.
  TComPtr<IXMLRequest2> Request;
  TComPtr<IXMLContext> Context;
  gram::TCallStackLine Line;
  std::optional<gram::TDebugItem> Item;
  TDacQuery* Query = nullptr;

  TDataFrame(TXMLCollection& collection, const WideString& operation, const WideString& queryName)
      : Request(collection.CurrentRequest((u"TXMLCollection." + operation).c_str())),
        Context(Request->GetContext()),
        Line(Request.get(), u"TXMLCollection." + operation + u" - Query=" + queryName) {
    if (Request->GetDebug()) Item.emplace(Request.get(), operation, WideString(), queryName);
    // The lookup comes after Line and Item are open, so an unknown query is reported inside its
    // own call-stack line. When the constructor throws, the members already built are destroyed,
    // which closes both.
    Query = collection.FindQuery(queryName);
    if (!Query) throw Exception(u"TXMLCollection." + operation + u" - Unknown query: " + queryName);
  }
  // Adds a debugger step while the item is open; without debugging it does nothing.
  void Step(const WideString& operation) const {
    if (Request->GetDebug()) Request->DebugDump(nullptr, operation, nullptr, nullptr, nullptr, nullptr);
  }
};

void TXMLCollection::DBBatch(const WideString& QueryName) {
  TDataFrame frame(*this, u"DBBatch", QueryName);
  DAC::Batch(frame.Context, frame.Query);
  // The step comes after the work, so it shows the state the batch left behind. If the batch
  // raises, this line is skipped, but the frame still closes.
  frame.Step(u"DBBatch");
}

void TXMLCollection::DBExtract(const WideString& QueryName) {
  TDataFrame frame(*this, u"DBExtract", QueryName);
  DAC::Extract(frame.Query, frame.Context);
  frame.Step(u"DBExtract");
}

void TXMLCollection::DBForEach(const WideString& QueryName, const WideString& XMLService) {
  TDataFrame frame(*this, u"DBForEach", QueryName);
  static const WideString kServiceName = names::kXMLService;
  // The service name travels through the context, where the row callback reads it back. The value
  // that stood there before is not kept, so this name remains after the loop.
  frame.Context->SetValue(kServiceName, XMLService);
  DAC::DBForEach(frame.Query, frame.Context, [&](TDacQuery*, const IXMLContextPtr& context) {
    frame.Step(u"DBForEach");
    // The service of the loop stays the one it started with, whatever a row's run does.
    const TSavedValue service(context.get(), kServiceName);
    // With three rows and service A, a run that sets the context value to B is undone before row
    // two, which therefore runs A again. The failure path restores too, since a caller may catch
    // the exception and go on with the same context.
    try {
      Execute(service.Value);
    } catch (...) {
      service.Restore(context.get());
      throw;
    }
    service.Restore(context.get());
  });
}

// Data is handed to the callback untouched. With an empty Proc the rows are still walked, only
// without a call.
void TXMLCollection::DBForEachProc(const WideString& QueryName, const TDBForEachProc& Proc, void* Data) {
  TDataFrame frame(*this, u"DBForEachProc", QueryName);
  DAC::DBForEach(frame.Query, frame.Context, [&](TDacQuery* query, const IXMLContextPtr& context) {
    if (Proc.Proc) Proc.Proc(query, context, Data);
  });
}

void TXMLCollection::DBFetch(IDacQuery* Query) {
  TComPtr<IXMLRequest2> request = CurrentRequest(u"TXMLCollection.DBFetch");
  DAC::FetchQuery(DacQueryRef(Query), request->GetContext());
}

// ---- running services and operations -------------------------------------------------------

namespace {

// A null component also ends in this exception, because dynamic_cast of null gives null; the
// callers need no test of their own.
TCustomXMLComponent* ActionComponent(TComponent* component, const WideString& name) {
  auto* action = dynamic_cast<TCustomXMLComponent*>(component);
  if (!action) throw Exception(u"Component " + name + u" is not an XMLService");
  return action;
}

}  // namespace

// On failure the debugger step comes first, if debugging is on, and then the log line. The step
// has its own try so that a fault in it can't replace the exception being reported.
void TXMLCollection::Execute(const WideString& XMLService) {
  auto work = [&] { ActionComponent(FindComponent(XMLService), XMLService)->Execute(); };
  AddFailureContext(work, [&] {
    if (FXMLRequest && FXMLRequest->GetDebug()) {
      try {
        FXMLRequest->DebugException(u"XMLCollection.Execute", WideString(), nullptr, nullptr, nullptr,
                                    CurrentExceptionMessage());
      } catch (...) {  // the debugger step is lost; the failure goes on
        TraceSwallowed(u"TXMLCollection", u"Execute - DebugException");
      }
    }
    LogError(u"TXMLCollection.Execute - XMLService=" + XMLService);
  });
}

// The component fills result by reference, and AddFailureContext passes on what work returns.
// Failures are handled as in Execute, with both documents added to the debugger step.
TComPtr<IXMLCursor> TXMLCollection::Execute2(const WideString& XMLService, IXMLCursor* InputDoc,
                                             IXMLCursor* OutputDoc) {
  auto work = [&] {
    TComPtr<IXMLCursor> result;
    ActionComponent(FindComponent(XMLService), XMLService)->Execute2(InputDoc, OutputDoc, result);
    return result;
  };
  return AddFailureContext(work, [&] {
    if (FXMLRequest && FXMLRequest->GetDebug()) {
      try {
        FXMLRequest->DebugException(u"XMLCollection.Execute2", WideString(), nullptr, OutputDoc, InputDoc,
                                    CurrentExceptionMessage());
      } catch (...) {  // the debugger step is lost; the failure goes on
        TraceSwallowed(u"TXMLCollection", u"Execute2 - DebugException");
      }
    }
    LogError(u"TXMLCollection.Execute2 - XMLService=" + XMLService);
  });
}

void TXMLCollection::ExecuteXMLInstruction(const WideString& XMLService, const WideString& XMLInstruction,
                                           IXMLCursor* Input, IXMLCursor* Output) {
  // Declared outside work, so the call-stack line is still open when the failure handler writes
  // its log line.
  gram::TCallStackLine line(FXMLRequest.get(), u"TXMLCollection.ExecuteXMLInstruction - XMLService=" + XMLService +
                                                   u" XMLInstruction=" + XMLInstruction);
  auto work = [&] {
    ActionComponent(FindComponent(XMLService), XMLService)->ExecuteInstruction(XMLInstruction, Input, Output);
  };
  AddFailureContext(work, [&] {
    LogError(u"TXMLCollection.ExecuteXMLInstruction - XMLInstruction=" + XMLService + u" XMLInstruction=" +
             XMLInstruction);
  });
}

// Names are case-insensitive through the upper-case key, and adding a name again replaces the
// earlier operation.
void TXMLCollection::AddSoapOperation(const WideString& Name, ISoapOperation* Operation) {
  FSoapOperations[UpperW(Name)] = Operation;
}

TComPtr<ISoapOperation> TXMLCollection::GetSoapOperation(const WideString& Name) {
  auto it = FSoapOperations.find(UpperW(Name));
  return it == FSoapOperations.end() ? nullptr : it->second;
}

void TXMLCollection::ExecuteSoapOperation(const WideString& Name) {
  gram::TCallStackLine line(FXMLRequest.get(), u"TXMLCollection.ExecuteSoapOperation - Name=" + Name);
  auto work = [&] {
    // The operation is looked up before the request is asked for, so an unknown name is reported
    // as such even when no request is set.
    TComPtr<ISoapOperation> operation = GetSoapOperation(Name);
    if (!operation) throw Exception(u"Cannot find SoapOperation " + Name);
    TComPtr<IXMLRequest2> request = CurrentRequest(u"TXMLCollection.ExecuteSoapOperation");
    ::ExecuteSoapOperation(operation.get(), request->GetContext().get());
  };
  AddFailureContext(work, [&] { LogError(u"TXMLCollection.ExecuteSoapOperation - SoapOperation=" + Name); });
}

// Returns null both for an unknown name and for a component that is not an action component;
// FindXMLService is the variant that raises instead.
TComPtr<IXMLService> TXMLCollection::GetXMLService(const WideString& Name) {
  auto work = [&] {
    auto* action = dynamic_cast<TCustomXMLComponent*>(LookupComponent(Name));
    return action ? TComPtr<IXMLService>(action->GetXMLService()) : nullptr;
  };
  return AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"TXMLCollection.GetXMLService - Name=" + Name); });
}

// The exception is raised inside work, so it also gets this method's context line. A failure
// within GetXMLService picks up the lines of both methods.
TComPtr<IXMLService> TXMLCollection::FindXMLService(const WideString& Name) {
  auto work = [&] {
    TComPtr<IXMLService> service = GetXMLService(Name);
    if (!service) throw Exception(u"XMLService \"" + Name + u"\" does not exist.");
    return service;
  };
  return AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"TXMLCollection.FindXMLService - Name=" + Name); });
}

void TXMLCollection::AddAsyncRequest(const WideString& XMLService) {
  CurrentRequest(u"TXMLCollection.AddAsyncRequest")->AddAsyncRequest(XMLService);
}

// ---- hooks ---------------------------------------------------------------------------------

void TXMLCollection::ExecuteHooks(const WideString& EventSignature, IXMLCursor* Input, IXMLCursor* Output) {
  // Runs the hooks registered for the signature in list order, and returns quietly without an
  // application or a list. An asynchronous hook is only queued and gets no documents; with an
  // Output the hook runs through Execute2, otherwise through Execute.
  IXMLServiceApplication* application = XMLServiceApplication();
  const THookList* hooks = application ? application->FindHookList(EventSignature) : nullptr;
  if (!hooks) return;
  // May be null. The queueing and the document branch need a request and raise through
  // CurrentRequest without one.
  IXMLRequest2* request = FXMLRequest.get();
  const WideString line = u"TXMLCollection.ExecuteHooks - EventSignature[" + EventSignature + u"]";
  auto work = [&] {
    gram::TCallStackLine signatureLine(request, line);
    for (const THookEntry& hook : *hooks) {
      gram::TCallStackLine hookLine(request, line + u" Hook[" + hook.Label + u"]");
      std::optional<gram::TDebugItem> item;
      if (request && request->GetDebug()) item.emplace(request, u"Event", WideString(), u"Hooks " + hook.XMLService);
      if (hook.Async) {
        AddAsyncRequest(hook.XMLService);
      } else if (Output) {
        TComPtr<IXMLContext> context = CurrentRequest(u"TXMLCollection.ExecuteHooks")->GetContext();
        // Both values are saved before either is overwritten and put back after the hook, whether
        // it succeeds or fails. So if the first hook sets the container name to Head, the second
        // still saves and restores the caller's own value, not Head.
        const TSavedValue container(context.get(), names::kContainerName);
        const TSavedValue skip(context.get(), names::kSkipContainer);
        context->SetValue(container.Name, hook.ContainerName);
        context->SetValue(skip.Name, hook.SkipContainer);
        try {
          Execute2(hook.XMLService, Input, Output);
        } catch (...) {
          container.Restore(context.get());
          skip.Restore(context.get());
          throw;
        }
        container.Restore(context.get());
        skip.Restore(context.get());
      } else {
        Execute(hook.XMLService);
      }
      // An item exists only if request was not null, so the pointer needs no further test. For an
      // asynchronous hook this step records the queueing, not the run.
      if (item) request->DebugDump(nullptr, hook.XMLService, nullptr, Output, nullptr, Input);
    }
  };
  AddFailureContext(work, [&] { LogError(line); });
}

// ---- script bridge and adapters --------------------------------------------------------------

void TXMLCollection::AddCode(const WideString& Language, const WideString& ModuleName, const WideString& FileName,
                             const WideString& MethodName) {
  // The script and adapter methods from here on only forward to FScriptBridge; they neither ask
  // for a request nor log failures themselves.
  FScriptBridge.AddCode(Language, ModuleName, FileName, MethodName);
}

void TXMLCollection::LoadScriptCode(const WideString& Language, const WideString& ModuleName,
                                    const WideString& FileName, const WideString& Code, const WideString& MethodName) {
  FScriptBridge.LoadScriptCode(Language, ModuleName, FileName, Code, MethodName);
}

Variant TXMLCollection::ExecuteMethod(const WideString& Language, const WideString& ModuleName, const Variant& Args,
                                      const WideString& FileName, const WideString& MethodName) {
  return FScriptBridge.ExecuteMethod(Language, ModuleName, Args, FileName, MethodName);
}

void TXMLCollection::ResetScriptEngines() { FScriptBridge.ResetScriptEngines(); }

TComPtr<IDispatchAdapter> TXMLCollection::AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) {
  return FScriptBridge.AcquireDispatchAdapter(Name, Dispatch);
}

TComPtr<IDispatchAdapter> TXMLCollection::GetDispatchAdapterShared(const WideString& Name, IDispatch* Dispatch) {
  return FScriptBridge.GetDispatchAdapterShared(Name, Dispatch);
}

void TXMLCollection::InitDispatchShared() { FScriptBridge.InitDispatchShared(); }

void TXMLCollection::ReleaseDispatchAdapters(int32_t FromIndex) { FScriptBridge.ReleaseDispatchAdapters(FromIndex); }

int32_t TXMLCollection::GetDispatchAdapterCount() { return FScriptBridge.GetDispatchAdapterCount(); }

// ---- event handlers --------------------------------------------------------------------------

int32_t TXMLCollection::GetEventHandlerCount(int32_t Event) {
  return TXMLCollectionModuleTable::GetEventHandlerCount(Event);
}

const TCollectionEventHandler* TXMLCollection::GetEventHandler(int32_t Event, int32_t Index) {
  return TXMLCollectionModuleTable::GetEventHandler(Event, Index);
}

WideString TXMLCollection::GetEventHandlerName(int32_t Event, int32_t Index) {
  return TXMLCollectionModuleTable::GetEventHandlerName(Event, Index);
}

int32_t TXMLCollection::GetScriptEventCount(int32_t Event) {
  return TXMLCollectionModuleTable::GetScriptEventCount(Event);
}

TScriptEvent* TXMLCollection::GetScriptEvent(int32_t Event, int32_t Index) {
  return TXMLCollectionModuleTable::GetScriptEvent(Event, Index);
}

WideString TXMLCollection::GetScriptEventName(int32_t Event, int32_t Index) {
  return TXMLCollectionModuleTable::GetScriptEventName(Event, Index);
}

// ---- flags and maps ----------------------------------------------------------------------------

void TXMLCollection::SetNeedToInitializeDataSources(bool Value) {
  FNeedToInitializeDataSources = Value;
  // Setting a part also sets the general flag, but clearing it leaves the general flag alone,
  // since the other part may still be waiting. With both parts set and this one cleared,
  // FNeedToInitialize stays true.
  if (Value) FNeedToInitialize = true;
}

void TXMLCollection::SetNeedToInitializeModules(bool Value) {
  FNeedToInitializeModules = Value;
  if (Value) FNeedToInitialize = true;
}

TComPtr<IXMLContext2> TXMLCollection::GetImportedXMLGrams() {
  // Made on first use. After Destroy the result is null, because a map made then would miss the
  // step that frees its grams.
  if (!FImportedXMLGrams && !FFreed) FImportedXMLGrams = MakeCom<TXMLHashMap>();
  return FImportedXMLGrams;
}

TComPtr<IXMLContext2> TXMLCollection::GetNamedStats() { return FNamedStats; }

// The application's shared map takes precedence, and the collection's own cache serves only when
// there is none. Callers may thus be working on entries that other collections use too.
TComPtr<IXMLContext> TXMLCollection::GetXMLCache() {
  IXMLServiceApplication* application = XMLServiceApplication();
  if (TComPtr<IXMLContext> shared = application ? application->GetSharedXMLCacheMap() : nullptr) return shared;
  return TComPtr<IXMLContext>(FXMLCache.get());
}

TComPtr<IXMLContext> TXMLCollection::GetXSLCache() { return TComPtr<IXMLContext>(FXSLCache.get()); }

void TXMLCollection::RemoveXMLCacheItem(const WideString& Key) {
  TComPtr<IXMLContext2> cache;
  if (!Supports(GetXMLCache(), cache)) return;
  // The lock spans the test and the write, so no other holder of it can change the entry in
  // between. The object is set to null while its name stays; the test keeps an unknown key from
  // being added as an empty entry.
  std::lock_guard<std::recursive_mutex> hold(gram::XMLCacheLock());
  if (cache->IndexOf(Key) >= 0) cache->SetObject(Key, nullptr);
}

TComPtr<IXMLCursor> TXMLCollection::CreateXMLCursor() { return TComPtr<IXMLCursor>(new TXMLCursor()); }

TComPtr<IXSLProc> TXMLCollection::CreateXSLProc() {
  // The temporary from MakeCom lives until the end of the full expression, so the returned pointer
  // has its own reference before the first one is released.
  return TComPtr<IXSLProc>(static_cast<IXSLProc*>(MakeCom<TXSLProc>().get()));
}

WideString TXMLCollection::ExpandVariables(const WideString& Text) {
  // Without a request there is no context to take values from, and the text comes back unchanged.
  if (!FXMLRequest) return Text;
  return ::ExpandVariables(Text, FXMLRequest->GetContext().get());
}

// ---- statistics --------------------------------------------------------------------------------

void TXMLCollection::StartStats(const WideString& Name) {
  if (!StatsActive) return;
  // The stack pairs each StopStats with the latest StartStats: after starting A and then B, the
  // first stop closes B and the second closes A.
  FStatsStack.Add(Name);
  TComPtr<TNamedStats> stats;
  if (TComPtr<IUnknown> object = FNamedStats->GetObject(Name))
    stats = TComPtr<TNamedStats>(dynamic_cast<TNamedStats*>(object.get()));
  // Covers a new name as well as an entry whose object is of another type; the latter is replaced
  // by a fresh record.
  if (!stats) {
    stats = MakeCom<TNamedStats>();
    FNamedStats->SetObject(Name, static_cast<IUnknown*>(stats.get()));
  }
  // Read last, so that looking up or making the record does not count towards the measured time.
  stats->Stats.Start = GetTicks();
}

void TXMLCollection::StopStats() {
  if (!StatsActive || FStatsStack.Count() == 0) return;
  const WideString name = FStatsStack.Get(FStatsStack.Count() - 1);
  FStatsStack.Delete(FStatsStack.Count() - 1);
  // The name is already off the stack here, so the pairing stays right even if its record has been
  // cleared from the map since the start.
  if (FNamedStats->IndexOf(name) < 0) return;
  if (TComPtr<IUnknown> object = FNamedStats->GetObject(name))
    if (auto* stats = dynamic_cast<TNamedStats*>(object.get())) UpdateStats(stats->Stats, stats->Stats.Start);
}

// ---- pivots ----------------------------------------------------------------------------------

void TXMLCollection::Pivot(const WideString& Name) {
  TComPtr<IXMLRequest2> request = CurrentRequest(u"TXMLCollection.Pivot");
  std::optional<gram::TDebugItem> item;
  if (request->GetDebug()) item.emplace(request.get(), u"Pivot", WideString(), Name);
  PivotAll(request->GetContext().get(), Name);
  // The step is written while the item is still open; item closes only when the method returns.
  if (item) request->DebugDump(nullptr, u"Pivot", nullptr, nullptr, nullptr, nullptr);
}

void TXMLCollection::PivotFields(const WideString& Name, const WideString& Fields) {
  TComPtr<IXMLRequest2> request = CurrentRequest(u"TXMLCollection.PivotFields");
  std::optional<gram::TDebugItem> item;
  if (request->GetDebug()) item.emplace(request.get(), u"PivotFields", WideString(), Name);
  ::PivotFields(request->GetContext().get(), Name, Fields, &FScratchFields);
  if (item) request->DebugDump(nullptr, u"PivotFields", nullptr, nullptr, nullptr, nullptr);
}

// Gathers context values into one XML document and stores it under Name. With Fields A,B, an empty
// Doc, A=1 and B=2, a root element Doc receives both values and its XML becomes the new Doc. If
// Doc already holds XML, the fields are set in that document.
void TXMLCollection::Unpivot(const WideString& Fields, const WideString& Name) {
  TComPtr<IXMLRequest2> request = CurrentRequest(u"TXMLCollection.Unpivot");
  TComPtr<IXMLContext> context = request->GetContext();
  // The document holds client values when its old text or a field did: it keeps their mark.
  const TSavedValue old(context.get(), Name);
  const WideString& value = old.Value;
  bool clientSupplied = old.ClientSupplied;
  TComPtr<IXMLCursor> document(new TXMLCursor());
  TComPtr<IXMLCursor> root;
  auto parse = [&] {
    if (!value.empty()) {
      document->LoadXML(value);
      root = document;
    } else {
      root = document->AppendChild(Name, WideString());
    }
  };
  // Text that does not parse is logged and the failure goes on; nothing has been written yet, so
  // the context keeps its old value.
  AddFailureContext(parse,
                    [&] { LogError(u"TXMLCollection.Unpivot - Invalid XML document in " + Name + u" - " + value); });
  auto fill = [&] {
    // This member list is also handed to PivotFields and is refilled on each call, so nothing
    // inside the loop may start another pivot on the same collection.
    FScratchFields.SetCommaText(Fields);
    for (int i = 0; i < FScratchFields.Count(); ++i) {
      const WideString field = TrimW(FScratchFields.Get(i));
      // Blank entries are skipped, so A,,B sets just A and B.
      if (field.empty()) continue;
      const TSavedValue item(context.get(), field);
      // One marked field is enough to mark the whole document, and a later unmarked field does not
      // take the mark away.
      clientSupplied = clientSupplied || item.ClientSupplied;
      root->SetValue(field, item.Value);
    }
    // The object serves here to write, not to save: both its value and its mark are replaced, and
    // Restore then picks the matching setter. As this is the only write to the context, a failure
    // in the loop leaves the old document in place.
    TSavedValue result(context.get(), Name);
    result.Value = root->GetNodeXML();
    result.ClientSupplied = clientSupplied;
    result.Restore(context.get());
  };
  AddFailureContext(fill, [&] { LogError(u"TXMLCollection.Unpivot - " + Fields + u" into " + Name); });
}
