// The collection's module table, built from configuration: its data
// sources, its modules with their event bindings, and the action
// components and queries of the services and queries files the modules
// import, each read again when it changes.
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app_server/DataComponents.h"
#include "app_server/XMLCollection.h"
#include "app_server/XMLCollectionConfig.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLConfigCheck.h"
#include "app_server/XMLModule.h"
#include "app_server/XMLServiceApplication.h"
#include "data_access/DacSystemTables.h"
#include "data_access/DataSourceDefinition.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLHelpers.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLEvents.h"

using collectionconfig::ConfigFileName;
using collectionconfig::ImportHRef;
using collectionconfig::Selected;

namespace {

// Turns the data source and module configuration into live objects of the collection. Data sources
// come first, because a query is refused when its data source is unknown; each module then gets
// its events, its services file and its queries file. Such a file is walked twice, once to check
// its definitions and once to apply them, so a refusal in the first walk alters no component. The
// file ages kept in the module, together with a table of failed versions shared by the
// collections, decide whether a file is read again. Objects that already exist are updated in
// place, and their costly settings are touched only when the value differs.
constexpr std::u16string_view kSource = u"TXMLCollection";

IXMLServiceApplication* Application() { return XMLServiceApplication(); }

WideString ServerFolder() {
  // Without an application object, relative paths are resolved against the folder of the running
  // module instead.
  IXMLServiceApplication* application = Application();
  return application ? application->GetServerFolder() : GetModulePath();
}

void TraceDebugLine(IXMLRequest* Request, const WideString& Text) {
  // The caller has built Text before the level is tested, so a call costs its string building even
  // when debug tracing is off.
  if (LogLevelDebug) TraceDebug(LogSettings, dynamic_cast<const ITraceRequest*>(Request), kSource, Text);
}

}  // namespace

namespace {

// The module events an XMLModule element binds, with the handler each sets.
struct TModuleEvent {
  const char16_t* Name;
  // As<> in each row below turns the untyped method into the form that event's field takes. The
  // position of a row is the Event number InitXMLModuleEvent receives.
  void (*Bind)(TXMLModule& Module, const TMethod& Method);
};
const TModuleEvent kModuleEvents[] = {
    {u"XMLModule.OnCreate", [](TXMLModule& m, const TMethod& h) { m.OnCreate = h.As<void(TObject*)>(); }},
    {u"XMLModule.OnInitialize", [](TXMLModule& m, const TMethod& h) { m.OnInitialize = h.As<void(TObject*)>(); }},
    {u"XMLModule.BeforeDispatch",
     [](TXMLModule& m, const TMethod& h) { m.OnBeforeDispatch = h.As<void(TObject*, bool&)>(); }},
    {u"XMLModule.AfterDispatch",
     [](TXMLModule& m, const TMethod& h) { m.OnAfterDispatch = h.As<void(TObject*, bool&)>(); }},
    {u"XMLModule.OnDestroy", [](TXMLModule& m, const TMethod& h) { m.OnDestroy = h.As<void(TObject*)>(); }},
};

// The refusals of a services or queries file, checked before anything is applied.
Exception MissingServiceName(TXMLModule* Module) {
  // These helpers build the exception without throwing it, so the checking walk and the applying
  // walk can raise the same text.
  return Exception(
      u"TXMLCollection.InitializeExtModules.InitializeXMLComponent - Missing \"Name\" in XMLService "
      u"for XMLModule : " +
      Module->GetName());
}
// A service's Method, when given, is one an HTTP client sends.
bool KnownMethod(const WideString& Method) {
  // " get " passes as GET and a blank Method passes as not given, while HEAD is refused.
  // InitializeXMLComponent stores the method trimmed and upper-cased in the same way.
  const WideString m = UpperW(TrimW(Method));
  return m.empty() || m == u"GET" || m == u"POST" || m == u"PUT" || m == u"PATCH" || m == u"DELETE";
}
Exception UnknownMethod(const WideString& Method, const WideString& Name, TXMLModule* Module) {
  return Exception(u"TXMLCollection.InitializeExtModules.InitializeXMLComponent - The Method \"" + Method +
                   u"\" of XMLService " + Name + u" in XMLModule " + Module->GetName() +
                   u" is no HTTP method (GET, POST, PUT, PATCH or DELETE)");
}
Exception NotAnXMLComponent(const WideString& Name, TXMLModule* Module) {
  return Exception(u"TXMLCollection.InitializeExtModules.InitializeXMLComponent - Component " + Name +
                   u" in XMLModule " + Module->GetName() + u" is not an XMLComponent");
}
Exception MissingQueryName(TXMLModule* Module) {
  return Exception(
      u"TXMLCollection.InitializeExtModules.InitializeQuery - Missing \"Name\" in Query for "
      u"XMLModule : " +
      Module->GetName());
}
Exception UnknownDataSource(const WideString& DataSource, const WideString& Query) {
  return Exception(u"TXMLCollection.InitializeExtModules.InitializeQuery - DataSource \"" + DataSource +
                   u"\" not found for Query : " + Query);
}

TXMLServiceScope ScopeOf(const WideString& Text) {
  const WideString scope = UpperW(Text);
  if (scope == u"PRIVATE") return scPrivate;
  if (scope == u"PROTECTED") return scProtected;
  if (scope == u"PUBLISHED") return scPublished;
  // Any other text gives scPublic, the empty text too, which is why InitializeXMLComponent asks
  // only when a Scope is given.
  return scPublic;
}

}  // namespace

// ---- Initialize ------------------------------------------------------------------------------

void TXMLCollection::Initialize(IXMLRequest* Request, IXMLCursor* DataSourcesConfig, IXMLCursor* ModulesConfig) {
  if (!FNeedToInitialize) return;
  IXMLServiceApplication* application = Application();
  // Stays false when there is no application object.
  const bool poolsDeclared = application && application->GetPoolsDeclared();
  if (FNeedToInitializeDataSources) InitializeDataSources(Request, DataSourcesConfig, poolsDeclared);
  if (FNeedToInitializeModules) InitializeModules(ModulesConfig, poolsDeclared);
  // Cleared last: when either step throws, the flags it found stay set and the next call does both
  // steps again, finding the objects already made. A null configuration counts as done.
  FNeedToInitialize = FNeedToInitializeDataSources = FNeedToInitializeModules = false;
}

void TXMLCollection::InitializeDataSources(IXMLRequest* Request, IXMLCursor* DataSourcesConfig, bool PoolsDeclared) {
  if (!DataSourcesConfig) return;
  auto work = [&] {
    // Holding the shared pointer keeps the definitions alive for the whole loop.
    const std::shared_ptr<const std::vector<TDataSourceDefinition>> sources = DataSourcesOf(DataSourcesConfig);
    for (const TDataSourceDefinition& source : *sources)
      if (DataSourceInPool(source, PoolName, PoolsDeclared)) InitializeDataSource(source);
  };
  AddFailureContext(work, [&] {
    // LogError runs while the first failure is being handled; if its own exception got out, it
    // would take the place of the one worth reporting.
    try {
      if (Request) Request->LogError(u"TXMLCollection.InitializeDataSources");
    } catch (...) {  // the trail line is lost; the failure goes on
      TraceSwallowed(u"TXMLCollection", u"InitializeDataSources - LogError");
    }
  });
}

void TXMLCollection::InitializeDataSource(const TDataSourceDefinition& Source) {
  const WideString& name = Source.Name;
  if (name.empty())
    throw Exception(
        u"TXMLCollection.InitializeExtDataSources.InitializeDataSource - Missing \"Name\" in a \"DataSource\" section");
  const WideString& middleware = Source.Middleware;
  TWideStrings params;
  Source.FillParams(params);
  try {
    // FindDatabase is asked first because FindDatabaseComponent compares database pointers and
    // would search for a null one when the name is unknown.
    TDacDatabaseComponent* component = FindDatabase(name) ? FindDatabaseComponent(name) : nullptr;
    if (!component) {
      // The unique_ptr frees the component if AddComponent throws. Once it is registered,
      // FOwnDatabases owns it, since no module does; the raw pointer is taken before the move
      // empties created.
      auto created = std::make_unique<TDacDatabaseComponent>(nullptr);
      created->SetName(name);
      AddComponent(created.get(), WideString());
      component = created.get();
      FOwnDatabases.push_back(std::move(created));
    }
    TDacDatabase* database = component->Database();
    // The pool is only switched on here; a source without the setting leaves the database as it
    // is.
    if (Source.ConnectionPool) database->ConnectionPool = true;
    const bool configured = component->Configured;
    // After the first configuration the comparison is with the text last configured, not with the
    // database's present parameters. Changes made to those elsewhere therefore do not look like a
    // new configuration and do not drop the connection.
    const WideString currentMiddleware = configured ? component->ConfiguredMiddleware : database->Middleware();
    const WideString currentParams = configured ? component->ConfiguredParams : database->Params().GetText();
    if (currentMiddleware != middleware || currentParams != params.GetText()) {
      // The connection is closed before its middleware and parameters change. With equal settings
      // this block is skipped and an open connection stays open.
      database->SetConnected(false);
      database->SetMiddleware(middleware);
      database->SetParams(params);
    }
    component->Configured = true;
    component->ConfiguredMiddleware = middleware;
    component->ConfiguredParams = params.GetText();
    // Connected opens the connection at once; when it is not set, nothing is closed.
    if (Source.Connected) database->SetConnected(true);
    const WideString server = params.GetValue(u"UseSystemTables");
    // The presence of the parameter counts, not its value: "UseSystemTables=" with nothing behind
    // it still loads the tables, with an empty server name.
    if (params.IndexOfName(u"UseSystemTables") >= 0) {
      IXMLServiceApplication* application = Application();
      if (TComPtr<IXMLCursor> tables = application ? application->GetSystemTablesDoc() : nullptr)
        LoadSystemTables(tables, server, database);
    }
  } catch (const Exception& e) {
    // The parameters go along so that their values can be masked in the message, instead of the
    // exception being rethrown as it came.
    RaiseMasked(e, params);
  }
}

void TXMLCollection::InitializeModules(IXMLCursor* ModulesConfig, bool PoolsDeclared) {
  if (!ModulesConfig) return;
  auto work = [&] {
    // The path finds XMLModule elements at any depth of the configuration, and those of other
    // pools are passed over.
    for (TComPtr<IXMLCursor> element = ModulesConfig->Select(u"//XMLModule"); !element->GetEOF(); element->Next())
      if (ConfigElementInPool(element.get(), PoolName, PoolsDeclared, true)) InitializeModule(element.get());
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLCollection.InitializeModules"); });
}

void TXMLCollection::InitializeModule(IXMLCursor* XMLModuleElement) {
  const WideString name = XMLModuleElement->GetValue(u"Name");
  // Thrown outside work, as there is no name yet for the context added below.
  if (name.empty())
    throw Exception(u"Missing \"Name\" in XMLModule config for XMLModule : " + XMLModuleElement->GetName());
  auto work = [&] {
    const WideString xmlPath = XMLModuleElement->GetValue(u"XMLPath");
    const WideString folder = ServerFolder();
    TXMLModule* module = FindModule(name);
    if (module) {
      if (module->GetXMLPath() != xmlPath) module->SetXMLPath(xmlPath);
      // The data sources were set up before the modules, so the queries this module already has
      // are tied to them again by name.
      InitializeModuleQueries(module);
    } else {
      std::unique_ptr<TXMLModule> created(CreateXMLModule<TXMLModule>(nullptr));
      created->SetName(name);
      created->SetXMLPath(xmlPath);
      module = created.get();
      // Until this call the unique_ptr frees the module on a failure; release hands it to the
      // collection's list.
      Add(created.release());
    }
    // Must come before the events, because InitEvent resolves their scripts against BaseFolder.
    module->BaseFolder = ExpandPath(xmlPath, folder);
    InitializeModuleEvents(XMLModuleElement, module);
    IXMLServiceApplication* application = Application();
    // Runs after the bindings, so the handlers set above are in place when the module initializes.
    if (application && application->GetModuleInitialization()) module->Initialize();
    // Reaches the action components the module has at this point; those created from the services
    // file get the folder in InitializeXMLComponent.
    for (int i = 0; i < module->GetComponentCount(); ++i)
      if (auto* action = dynamic_cast<TCustomXMLComponent*>(module->GetComponent(i)))
        action->SetXMLPath(module->BaseFolder);
    // A module that now names another file reads it as new.
    const WideString services = ConfigFileName(ImportHRef(XMLModuleElement, u"/XMLServices"), folder);
    // An age of 0 makes FileToRead look at the file even when age checking is off. ServicesDoc is
    // left alone, so the module still counts as configured and keeps its old services if the new
    // file fails.
    if (services != module->ServicesFileName) module->ServicesFileAge = 0;
    module->ServicesFileName = services;
    InitializeXMLServices(module);
    const WideString queries = ConfigFileName(ImportHRef(XMLModuleElement, u"/Queries"), folder);
    // For queries the 0 also means not configured, so a failure in the new file is thrown even
    // when another collection has noted that version.
    if (queries != module->QueriesFileName) module->QueriesFileAge = 0;
    module->QueriesFileName = queries;
    InitializeQueries(module);
  };
  AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"TXMLCollection.InitializeModule - Name: " + name); });
}

// ---- event bindings --------------------------------------------------------------------------

void TXMLCollection::InitializeModuleEvents(IXMLCursor* XMLModuleElement, TXMLModule* Module) {
  // Each known event is tried against the element; one the element does not bind comes back with a
  // blank method name and is skipped.
  for (int32_t e = 0; e < kXMLApplicationEventCount; ++e) InitXMLApplicationEvent(XMLModuleElement, Module, e);
  for (int32_t e = 0; e < kXMLCollectionEventCount; ++e) InitXMLCollectionEvent(XMLModuleElement, Module, e);
  for (int32_t e = 0; e < int32_t(std::size(kModuleEvents)); ++e) InitXMLModuleEvent(XMLModuleElement, Module, e);
}

void TXMLCollection::InitXMLApplicationEvent(IXMLCursor* Element, TXMLModule* Module, int32_t Event) {
  const WideString eventName = WideString(u"XMLApplication.") + XMLApplicationEventName(Event);
  TScriptEvent binding;
  InitEvent(Element, Module->BaseFolder, eventName, binding, false);
  if (TrimW(binding.MethodName).empty()) return;
  TMethod method;
  Module->FindEventHandler(binding.Module, binding.MethodName, method);
  IXMLServiceApplication* application = Application();
  // A method the module does not have is passed over without an error, as is any binding when
  // there is no application object.
  if (!method.Assigned() || !application) return;
  if (application->AddApplicationEventHandler(Event, Module->GetName(), method))
    TraceDebugLine(FXMLRequest.get(), u"InitializeModuleEvents.InitXMLApplicationEvent Add EventName[" + eventName +
                                          u"] XMLModule[" + Module->GetName() + u"]");
}

void TXMLCollection::InitXMLCollectionEvent(IXMLCursor* Element, TXMLModule* Module, int32_t Event) {
  const WideString eventName = WideString(u"XMLCollection.") + XMLCollectionEventName(Event);
  TScriptEvent binding;
  InitEvent(Element, Module->BaseFolder, eventName, binding, false);
  if (!TrimW(binding.MethodName).empty()) {
    TMethod method;
    Module->FindEventHandler(binding.Module, binding.MethodName, method);
    // On a repeated configuration AddEventHandler finds the module's name and returns false, so
    // the handler is neither doubled nor traced again.
    if (method.Assigned() && AddEventHandler(Event, Module->GetName(), method))
      TraceDebugLine(FXMLRequest.get(), u"InitializeModuleEvents.InitXMLCollectionEvent Add EventName[" + eventName +
                                            u"] XMLModule[" + Module->GetName() + u"]");
  }
  // The same binding is filled a second time, now for a script handler. The two are independent:
  // one module may give an event a code handler, a script handler or both.
  InitEvent(Element, Module->BaseFolder, eventName, binding, true);
  if (!TrimW(binding.MethodName).empty() && AddScriptEvent(Event, Module->GetName(), binding))
    TraceDebugLine(FXMLRequest.get(), u"InitializeModuleEvents.InitXMLCollectionEvent Add ScriptEventName[" +
                                          eventName + u"] XMLModule[" + Module->GetName() + u"]");
}

void TXMLCollection::InitXMLModuleEvent(IXMLCursor* Element, TXMLModule* Module, int32_t Event) {
  const TModuleEvent& event = kModuleEvents[Event];
  TScriptEvent binding;
  InitEvent(Element, Module->BaseFolder, event.Name, binding, false);
  if (TrimW(binding.MethodName).empty()) return;
  TMethod method;
  Module->FindEventHandler(binding.Module, binding.MethodName, method);
  // Sets a field of the module instead of adding to a list, so configuring the module again
  // replaces the handler.
  event.Bind(*Module, method);
}

// ---- services ----------------------------------------------------------------------------------

namespace {

// The versions (file ages) of services and queries files that could not be
// read while their modules had a configuration from an earlier version.
// Those modules keep that configuration until the file changes again; the
// collection that read the version first reports the failure, and the
// others pass it over quietly instead of parsing it again and again.
class TBrokenFiles {
 public:
  bool Known(const WideString& FileName, int64_t Age) {
    std::lock_guard<std::mutex> guard(FLock);
    auto found = FAges.find(FileName);
    // The age must match exactly, so a file saved again is no longer known as broken.
    return found != FAges.end() && found->second == Age;
  }
  // False when another collection noted the version first.
  bool Note(const WideString& FileName, int64_t Age) {
    std::lock_guard<std::mutex> guard(FLock);
    // There is one entry for each file, holding its last failed age. Noting age 100 gives true,
    // 100 again gives false, and 110 gives true and replaces 100, after which Known is false for
    // 100.
    auto [at, added] = FAges.try_emplace(FileName, Age);
    if (added) return true;
    if (at->second == Age) return false;
    at->second = Age;
    return true;
  }

 private:
  // The table is one for the process, so collections working on different threads meet here.
  std::mutex FLock;
  std::map<WideString, int64_t> FAges;
};

TBrokenFiles& BrokenFiles() {
  // Made at the first call; the language guarantees that threads arriving together construct it
  // once.
  static TBrokenFiles files;
  return files;
}

enum class TFileState { Unchanged, Changed, KnownBroken };

// Whether a file of stored age Age is to be read now; Current receives its
// age when it changed. A module with a configuration (Configured) does not
// read a version again that another collection found broken.
TFileState FileToRead(const WideString& FileName, int64_t Age, bool Configured, int64_t& Current) {
  // A module that names no file has nothing to read. On this and the next return Current keeps the
  // caller's value.
  if (FileName.empty()) return TFileState::Unchanged;
  // With age checking off, a file is read once, while its stored age is 0, and then left alone.
  if (!CheckFileAge.load() && Age != 0) return TFileState::Unchanged;
  Current = GetCheckedFileAge(FileName);
  // Any difference counts, not just a later age: putting back an older copy, say 150 after 200,
  // makes the file changed.
  if (Current == Age) return TFileState::Unchanged;
  // A module without a configuration has nothing to fall back on, so it reads the broken version
  // itself and gets the failure.
  if (Configured && BrokenFiles().Known(FileName, Current)) return TFileState::KnownBroken;
  return TFileState::Changed;
}

}  // namespace

// A file that fails leaves the module's services as they were; when the
// module had services from an earlier version, that version of the file
// is not read again until it changes.
void TXMLCollection::InitializeXMLServices(TXMLModule* Module) {
  int64_t age = 0;
  // ServicesDoc is set only after a file has passed its checks, so it tells whether there are
  // earlier services to keep.
  const bool configured = bool(Module->ServicesDoc);
  switch (FileToRead(Module->ServicesFileName, Module->ServicesFileAge, configured, age)) {
    case TFileState::Unchanged:
      return;
    case TFileState::KnownBroken:
      // Storing the age of the broken version turns the next call into Unchanged, without a look
      // in the table.
      Module->ServicesFileAge = age;
      Module->SetNeedToInitialize(false);
      return;
    case TFileState::Changed:
      break;
  }
  TComPtr<IXMLCursor> document(new TXMLCursor());
  TComPtr<IXMLCursor> services;
  try {
    document->Load(Module->ServicesFileName);
    services = document->Select(u"/*/XMLService");
    // The age is kept before the definitions are read: a file that cannot
    // be processed is read again only once it changed.
    Module->ServicesFileAge = age;
    if (IXMLServiceApplication* application = Application()) application->AddServiceFileModule(Module->GetName());
    // Every definition is checked before any is applied, so a file that
    // fails leaves the services as they were.
    for (services->First(); !services->GetEOF(); services->Next()) {
      const WideString name = services->GetValue(u"Name");
      if (name.empty()) throw MissingServiceName(Module);
      // The lookup covers the whole collection, so a name already held by a query or a data source
      // component is refused here.
      TComponent* existing = LookupComponent(name);
      if (existing && !dynamic_cast<TCustomXMLComponent*>(existing)) throw NotAnXMLComponent(name, Module);
      if (const WideString method = services->GetValue(u"Method"); !KnownMethod(method))
        throw UnknownMethod(method, name, Module);
    }
  } catch (...) {
    // Load may have failed before the age was stored, so it is stored here for a module that keeps
    // its services. Without earlier services the failure is always thrown, and after a failed Load
    // the old age stays, so the next call tries again.
    if (configured) {
      Module->ServicesFileAge = age;
      Module->SetNeedToInitialize(false);
      // Reported by the collection that found the version broken first.
      if (!BrokenFiles().Note(Module->ServicesFileName, age)) return;
    }
    throw;
  }
  // InitializeExtModules comes here without passing through InitializeModule, so the folder is
  // worked out again from the module's path.
  Module->BaseFolder = ExpandPath(Module->GetXMLPath(), ServerFolder());
  // Reported once for each version of the file, whichever collection reads it first.
  ReportConfigProblems(CheckServicesDocument(services.get(), Module->ServicesFileName, Module->BaseFolder));
  // From here on the module counts as configured.
  Module->ServicesDoc = services;
  // A second cursor walks the definitions, leaving the one kept in ServicesDoc out of the applying
  // loop.
  for (TComPtr<IXMLCursor> element = document->Select(u"/*/XMLService"); !element->GetEOF(); element->Next())
    InitializeXMLComponent(Module, element.get(), Module->BaseFolder);
  // The checking loop left this cursor at its end; whoever reads ServicesDoc later finds it at the
  // first service.
  services->First();
  Module->SetNeedToInitialize(false);
}

void TXMLCollection::InitializeXMLComponent(TXMLModule* Module, IXMLCursor* XMLServiceElement,
                                            const WideString& XMLPath) {
  IXMLCursor* e = XMLServiceElement;
  const WideString name = e->GetValue(u"Name");
  if (name.empty()) throw MissingServiceName(Module);
  // A component found here may come from the module's code or from an earlier version of the file;
  // it is updated, not replaced.
  TComponent* existing = LookupComponent(name);
  auto* component = dynamic_cast<TCustomXMLComponent*>(existing);
  if (existing && !component) throw NotAnXMLComponent(existing->GetName(), Module);
  if (!component) {
    auto* created = new TXMLComponent(Module);
    created->SetName(name);
    created->Loaded();
    AddComponent(created, Module->GetName());
    component = created;
  }
  TXMLService* service = component->GetXMLService();
  bool changedScript = false;
  // Calls the setter only for a differing value, and remembers whether a value the prepared script
  // depends on was among them. A new XSL is just set, while a new XMLGram also leads to UnPrepare
  // below.
  auto assign = [&changedScript](auto&& current, const auto& value, auto&& set, bool script) {
    if (current == value) return;
    set(value);
    if (script) changedScript = true;
  };
  assign(
      component->GetDataSource(), e->GetValue(u"DataSource"), [&](const WideString& v) { component->SetDataSource(v); },
      true);
  assign(
      component->GetDebug(), e->GetValue(u"Debug") == u"1", [&](bool v) { component->SetDebug(v); }, false);
  assign(
      component->GetProfiler(), e->GetValue(u"Profiler") == u"1", [&](bool v) { component->SetProfiler(v); }, false);
  for (TComPtr<IXMLCursor> param = e->Select(u"InputParams/Param"); !param->GetEOF(); param->Next()) {
    const WideString paramName = param->GetValue(u"Name");
    // A name listed by an earlier read, or twice in the file, goes in once.
    if (service->InputParams.IndexOf(paramName) < 0) service->InputParams.Add(paramName);
  }
  assign(
      component->GetExceptionAction(), e->GetValue(u"ExceptionAction"),
      [&](const WideString& v) { component->SetExceptionAction(v); }, false);
  assign(
      component->GetNextAction(), e->GetValue(u"NextAction"), [&](const WideString& v) { component->SetNextAction(v); },
      false);
  assign(
      component->GetXMLPath(), XMLPath, [&](const WideString& v) { component->SetXMLPath(v); }, true);
  assign(
      component->GetXMLGram(), e->GetValue(u"XMLGram"), [&](const WideString& v) { component->SetXMLGram(v); }, true);
  assign(
      component->GetXSL(), e->GetValue(u"XSL"), [&](const WideString& v) { component->SetXSL(v); }, false);
  assign(
      component->GetPreXSL(), e->GetValue(u"PreXSL"), [&](const WideString& v) { component->SetPreXSL(v); }, false);
  service->DefinedIn = Module->ServicesFileName;
  service->XMLGramLine = CursorLine(e->Select(u"XMLGram").get());
  const WideString scope = e->GetValue(u"Scope");
  // Without a Scope the component keeps the one it has; passing the empty text to ScopeOf would
  // make a private service public.
  if (!scope.empty() && ScopeOf(scope) != component->GetScope()) component->SetScope(ScopeOf(scope));
  // Another script, folder or data source is prepared again on the next run.
  if (changedScript) service->UnPrepare();
  service->SetModule(Module);
  service->InitializeEvents(e);
  service->Method = UpperW(TrimW(e->GetValue(u"Method")));
  // A Security section replaces the list as a whole, so names dropped from it go away; without the
  // section the present list stays. Groups and users share one list, in upper case.
  if (Selected(e, u"Security")) {
    service->SecurityList.Clear();
    for (TComPtr<IXMLCursor> group = e->Select(u"Security/Group"); !group->GetEOF(); group->Next())
      service->SecurityList.Add(UpperW(group->GetValue(u".")));
    for (TComPtr<IXMLCursor> user = e->Select(u"Security/User"); !user->GetEOF(); user->Next())
      service->SecurityList.Add(UpperW(user->GetValue(u".")));
  }
}

void TXMLCollection::InitializeExtModules(IXMLRequest* /*Request*/, TXMLModule* Module) {
  // A null module is accepted and ignored. With unchanged files, each of the two calls below ends
  // at its age check.
  if (!Module) return;
  InitializeXMLServices(Module);
  InitializeQueries(Module);
}

// ---- queries ------------------------------------------------------------------------------

// As the services: a module with queries from an earlier version keeps
// them when a new version fails.
void TXMLCollection::InitializeQueries(TXMLModule* Module) {
  int64_t age = 0;
  // No document is kept for queries, so a stored age other than 0 stands for an earlier version
  // here.
  const bool configured = Module->QueriesFileAge != 0;
  switch (FileToRead(Module->QueriesFileName, Module->QueriesFileAge, configured, age)) {
    case TFileState::Unchanged:
      return;
    case TFileState::KnownBroken:
      // The stored age ends further attempts on this version; the queries stay as they are.
      Module->QueriesFileAge = age;
      return;
    case TFileState::Changed:
      break;
  }
  TComPtr<IXMLCursor> document(new TXMLCursor());
  try {
    document->Load(Module->QueriesFileName);
    Module->QueriesFileAge = age;
    for (TComPtr<IXMLCursor> query = document->Select(u"/*/Query"); !query->GetEOF(); query->Next()) {
      const WideString name = query->GetValue(u"Name");
      if (name.empty()) throw MissingQueryName(Module);
      const WideString dataSource = query->GetValue(u"DataSource");
      // A blank DataSource means the first data source, so it is refused only when the collection
      // has none.
      if (!FindDatabase(dataSource)) throw UnknownDataSource(dataSource, name);
    }
  } catch (...) {
    if (configured) {
      Module->QueriesFileAge = age;
      // The first collection to note this version falls through to the throw; later ones return
      // and keep their queries.
      if (!BrokenFiles().Note(Module->QueriesFileName, age)) return;
    }
    throw;
  }
  // The checking loop used up its own cursor, so the definitions are selected again for the
  // applying walk.
  for (TComPtr<IXMLCursor> query = document->Select(u"/*/Query"); !query->GetEOF(); query->Next())
    InitializeQuery(Module, query.get());
}

void TXMLCollection::InitializeQuery(TXMLModule* Module, IXMLCursor* QueryElement) {
  const WideString name = QueryElement->GetValue(u"Name");
  if (name.empty()) throw MissingQueryName(Module);
  const WideString dataSource = QueryElement->GetValue(u"DataSource");
  TDacDatabase* database = FindDatabase(dataSource);
  if (!database) throw UnknownDataSource(dataSource, name);
  // Searched within the module, not the collection, which is also how FindQuery resolves
  // "Module.Query".
  auto* component = dynamic_cast<TDacQueryComponent*>(Module->FindComponent(name));
  if (!component) {
    std::unique_ptr<TDacQueryComponent> created(new TDacQueryComponent(Module));
    created->SetName(name);
    AddComponent(created.get(), WideString());
    // If AddComponent throws, the unique_ptr still destroys the component; after it, release
    // leaves the component to the module given to its constructor.
    component = created.release();
  }
  TWideStrings types;
  for (TComPtr<IXMLCursor> param = QueryElement->Select(u"Params/Param"); !param->GetEOF(); param->Next())
    types.Add(param->GetValue(u"Name") + u"=" + param->GetValue(u"Type"));
  TDacQuery* query = component->Query();
  if (query->Database() != database) query->SetDatabase(database);
  TWideStrings statement;
  // Passing the statement through a string list brings it into the same text form as
  // SQL().GetText(). Compared raw, a mere difference in line breaks could look like a new
  // statement at each read.
  statement.SetText(QueryElement->GetValue(u"Statement"));
  // An unchanged statement is not set again, so the query is left undisturbed.
  if (query->SQL().GetText() != statement.GetText()) query->SQL().SetText(statement.GetText());
  if (query->ParamTypes().GetText() != types.GetText()) query->ParamTypes().SetText(types.GetText());
}

void TXMLCollection::InitializeModuleQueries(TXMLModule* Module) {
  if (!Module) throw Exception(u"TXMLCollection.InitializeModuleQueries - Module is nil");
  for (int i = 0; i < Module->GetComponentCount(); ++i) {
    auto* component = dynamic_cast<TDacQueryComponent*>(Module->GetComponent(i));
    // The module's other components, its services among them, are passed over.
    if (!component) continue;
    TDacQuery* query = component->Query();
    // The name comes from the database the query is tied to now, or from the component's
    // DatabaseName when it has none. FindDatabase then gives the first data source for a blank
    // name, and null for an unknown one, which leaves the query without a database.
    const WideString name = query->Database() ? query->Database()->Name() : component->DatabaseName;
    query->SetDatabase(FindDatabase(name));
  }
}
