// TXMLCollection: one complete worker instance of the application server.
//
// A collection holds its own instance of every module of its pool, the data
// sources, queries and action components those modules declare, one script
// engine per language (its script bridge), the code and script handlers of
// the eight collection events and its caches. A pool lends it to one
// request at a time; everything that runs inside the request reaches
// databases, queries, services, hooks, scripts and the request through
// IXMLCollection and IXMLCollection2. Scripts see it as "XMLCollection".
//
// The units:
//   XMLCollection.cpp        construction and destruction, registration,
//                            data operations, runners, hooks, statistics,
//                            pivots
//   XMLCollectionModuleTable.cpp  the lookups of the module table
//   XMLCollectionModules.cpp the module table's (re)configuration from the
//                            data-sources and modules documents and the
//                            services and queries files they name
//
// Lifetime: the pool owns the collection, not its reference count. The
// constructor takes a reference to the object itself; the pool calls
// DetachModules and then Free, which frees everything the collection holds
// and gives the self-reference back, so releasing the last interface
// reference never frees a collection and a reference kept after Free finds
// an empty object.
//
// The application the collection reports to (hooks, the action-to-pool
// map, application listeners and handlers, configuration switches) is the
// installed one (XMLServiceApplication()); without one, nothing is
// registered there and no event has hooks.
//
// A collection has no lock of its own: one request at a time uses it.
#pragma once

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app_server/Component.h"
#include "app_server/XMLCollectionModuleTable.h"
#include "app_server/XMLScriptBridge.h"
#include "data_access/DacQuery.h"
#include "foundation/ServerServices.h"
#include "foundation/Stats.h"
#include "foundation/Threads.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"

class TXMLCollection;
class TXMLModule;
class TDacDatabaseComponent;
struct TDataSourceDefinition;
class TDacQueryComponent;

// The caller's per-row procedure of DBForEachProc, with the caller's data.
struct TDBForEachProc {
  std::function<void(TDacQuery* Query, const TComPtr<IXMLContext>& Context, void* Data)> Proc;
};

// A named timer of StartStats / StopStats, held in the NamedStats map.
class TNamedStats : public TInterfacedObject {
 public:
  TStats Stats;
};

// The optional dispatch thread of one collection. The body (the pool's
// TXMLCollectionThread) waits on StartEvent for each dispatch and signals
// FinishEvent when done. The creator finishes construction and then starts
// the thread (Start). The collection that owns it stops and joins it when
// the collection is freed.
class TCustomXMLCollectionThread : public TXMLThread {
 public:
  // ThreadName is the name in the thread registry ("Pool[" + pool + "]").
  explicit TCustomXMLCollectionThread(WideString ThreadName = {});
  // Clears the DispatchThread of a collection it still serves.
  ~TCustomXMLCollectionThread() override;

  std::atomic<TXMLCollection*> Collection{nullptr};
  TComPtr<IXMLRequest2> Request;
  bool Handled = false;
  std::exception_ptr LastException;
  TEvent StartEvent{false, false};   // auto-reset, not signalled
  TEvent FinishEvent{false, false};  // auto-reset, not signalled
  WideString StartEventName;         // "SE" + the thread object's address in decimal
  WideString FinishEventName;        // "FE" + the same number
};

// Its parts: the module table (TXMLCollectionModuleTable: modules,
// components, data sources, queries and event handlers by name) and the
// request it runs (the fields the pool and the dispatch write, the request,
// its caches and timers); the interface methods that read the table
// forward to it.
class TXMLCollection : public TAutoIntfObject<DualImpl<IXMLCollection>, IXMLCollection2>,
                       public TXMLCollectionModuleTable {
 public:
  // Fails when the type library cannot be loaded.
  TXMLCollection();
  // Frees what the collection holds, in the order of destruction (the
  // pool calls DetachModules first), and gives back the self-reference.
  void Free();

  // ---- fields the pool and the dispatch write ----
  int64_t AcquireTicks = 0;
  TStats AfterDispatchStats, OnAuthenticateStats, OnAuthorizeStats, BeforeDispatchStats, OnByPassStats;
  TStats* DBStats = nullptr;  // the pool's database statistics; handed to every data source
  bool Enabled = true;
  bool Busy = false;
  bool KillWhenIdle = false;
  bool Suspended = false;
  uintptr_t ThreadHandle = 0;
  WideString PoolName;
  double CreationTime = 0;
  WideString AchievedAt;
  TStats DispatchStats;
  bool ThreadsAffinity = false;
  int32_t AffinityMask = 0;
  int64_t WaitingTicks = 0;
  // The gate of the dispatches on this collection, closed while administration suspends it.
  TDispatchGate DispatchGate;

  // The dispatch thread: the collection owns it from here on, and stops
  // and joins a thread it replaces (nullptr only forgets the thread).
  void SetDispatchThread(TCustomXMLCollectionThread* Thread);
  TCustomXMLCollectionThread* GetDispatchThread() const { return FDispatchThread.load(); }

  // ---- IXMLCollection ----
  void DBBatch(const WideString& QueryName) override;
  void DBExtract(const WideString& QueryName) override;
  void DBFetch(IDacQuery* Query) override;
  void Execute(const WideString& XMLService) override;
  TComPtr<IXMLCursor> Execute2(const WideString& XMLService, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;
  void ExecuteSoapOperation(const WideString& Name) override;
  void ExecuteXMLInstruction(const WideString& XMLService, const WideString& XMLInstruction, IXMLCursor* Input,
                             IXMLCursor* Output) override;
  TComPtr<IXMLService> FindXMLService(const WideString& Name) override;
  TComPtr<IDacDatabase> GetDatabase(const WideString& Name) override;
  int32_t GetDatabaseCount() override;
  TComPtr<IDacDatabase> GetDatabaseByIndex(int32_t Index) override;
  TComPtr<IDacQuery> GetQuery(const WideString& Name) override;
  TComPtr<ISoapOperation> GetSoapOperation(const WideString& Name) override;
  TComPtr<IXMLService> GetXMLService(const WideString& Name) override;
  void Pivot(const WideString& Name) override;
  void Unpivot(const WideString& Fields, const WideString& Name) override;
  TComPtr<IXMLContext> GetXMLCache() override;
  TComPtr<IXMLRequest> GetXMLRequest() final;
  // The request being served (GetXMLRequest's), without a reference of its own.
  IXMLRequest2* CurrentRequestObject() const { return FXMLRequest.get(); }
  TComPtr<IXMLContext> GetXSLCache() override;
  TComPtr<IXMLCursor> CreateXMLCursor() override;
  TComPtr<IXSLProc> CreateXSLProc() override;
  void AddAsyncRequest(const WideString& XMLService) override;
  void PivotFields(const WideString& Name, const WideString& Fields) override;
  void DBForEach(const WideString& QueryName, const WideString& XMLService) override;
  void RemoveXMLCacheItem(const WideString& Key) override;
  void StartStats(const WideString& Name) override;
  void StopStats() override;
  WideString ExpandVariables(const WideString& Text) override;

  // ---- IXMLCollection2 ----
  void AddCode(const WideString& Language, const WideString& ModuleName, const WideString& FileName,
               const WideString& MethodName) override;
  void Add(TXMLModule* Module) override;
  void LoadScriptCode(const WideString& Language, const WideString& ModuleName, const WideString& FileName,
                      const WideString& Code, const WideString& MethodName) override;
  void DBForEachProc(const WideString& QueryName, const TDBForEachProc& Proc, void* Data) override;
  void ExecuteHooks(const WideString& EventSignature, IXMLCursor* Input, IXMLCursor* Output) override;
  Variant ExecuteMethod(const WideString& Language, const WideString& ModuleName, const Variant& Args,
                        const WideString& FileName, const WideString& MethodName) override;
  TStats* GetAfterDispatchStats() override { return &AfterDispatchStats; }
  TStats* GetOnAuthenticateStats() override { return &OnAuthenticateStats; }
  TStats* GetOnAuthorizeStats() override { return &OnAuthorizeStats; }
  TStats* GetBeforeDispatchStats() override { return &BeforeDispatchStats; }
  TStats* GetOnByPassStats() override { return &OnByPassStats; }
  TDacQuery* GetSharedQuery(const WideString& DataSource, const WideString& Statement,
                            const WideString& ParamTypes) override;
  TComponent* LookupComponent(const WideString& Name) override;
  int32_t GetComponentCount() override { return int32_t(FComponents.size()); }
  TComponent* GetComponentNo(int32_t Index) override;
  TDacDatabase* FindDatabase(const WideString& Name) override;
  TDacDatabase* GetDatabaseNo(int32_t Index) override;
  TComPtr<IDispatchAdapter> AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) override;
  TComPtr<IDispatchAdapter> GetDispatchAdapterShared(const WideString& Name, IDispatch* Dispatch) override;
  int32_t GetEventHandlerCount(int32_t Event) override;
  const TCollectionEventHandler* GetEventHandler(int32_t Event, int32_t Index) override;
  WideString GetEventHandlerName(int32_t Event, int32_t Index) override;
  TXMLModule* FindModule(const WideString& Name) override;
  int32_t GetModuleCount() override { return FModules.Count(); }
  TXMLModule* GetModuleNo(int32_t Index) override;
  bool GetNeedToInitialize() override { return FNeedToInitialize; }
  bool GetNeedToInitializeDataSources() override { return FNeedToInitializeDataSources; }
  bool GetNeedToInitializeModules() override { return FNeedToInitializeModules; }
  TComPtr<IXMLContext2> GetNamedStats() override;
  WideString GetPoolName() override { return PoolName; }
  TDacQuery* FindQuery(const WideString& Name) override;
  int32_t GetScriptEventCount(int32_t Event) override;
  TScriptEvent* GetScriptEvent(int32_t Event, int32_t Index) override;
  WideString GetScriptEventName(int32_t Event, int32_t Index) override;
  TComPtr<IXMLContext2> GetImportedXMLGrams() override;
  int32_t GetDispatchAdapterCount() override;
  TWideStrings* GetCollectionEvents() override { return &FCollectionEvents; }
  void InitDispatchShared() override;
  void Initialize(IXMLRequest* Request, IXMLCursor* DataSourcesConfig, IXMLCursor* ModulesConfig) override;
  void InitializeExtModules(IXMLRequest* Request, TXMLModule* Module) override;
  void ResetScriptEngines() override;
  void ReleaseDispatchAdapters(int32_t FromIndex) override;
  void SetNeedToInitialize(bool Value) override { FNeedToInitialize = Value; }
  void SetNeedToInitializeDataSources(bool Value) override;
  void SetNeedToInitializeModules(bool Value) override;

  // ---- operations of the object ----
  // Registers one component of a module (ModuleName: '' for components
  // made from configuration without a module).
  void AddComponent(TComponent* Component, const WideString& ModuleName);
  // Sets (acquisition) or clears (release) the request being served.
  void SetXMLRequest(IXMLRequest2* Request);
  // Clears the collection of every module and of every service.
  void DetachModules();
  // Disconnects every connected data source; errors of one are ignored.
  void CloseDatabases();
  // Registers a named SOAP operation for ExecuteSoapOperation.
  void AddSoapOperation(const WideString& Name, ISoapOperation* Operation);

  // ---- configuration (XMLCollectionModules.cpp) ----
  void InitializeDataSources(IXMLRequest* Request, IXMLCursor* DataSourcesConfig, bool PoolsDeclared);
  void InitializeDataSource(const TDataSourceDefinition& Source);
  void InitializeModules(IXMLCursor* ModulesConfig, bool PoolsDeclared);
  void InitializeModule(IXMLCursor* XMLModuleElement);
  void InitializeModuleEvents(IXMLCursor* XMLModuleElement, TXMLModule* Module);
  void InitializeXMLServices(TXMLModule* Module);
  void InitializeXMLComponent(TXMLModule* Module, IXMLCursor* XMLServiceElement, const WideString& XMLPath);
  void InitializeQueries(TXMLModule* Module);
  void InitializeQuery(TXMLModule* Module, IXMLCursor* QueryElement);
  void InitializeModuleQueries(TXMLModule* Module);

  // ---- inspection ----
  TXMLScriptBridge& ScriptBridge() { return FScriptBridge; }
  const TWideStrings& StatsStack() const { return FStatsStack; }
  int32_t SharedQueryCount() const { return int32_t(FSharedQueries.size()); }

 protected:
  ~TXMLCollection() override;

 private:
  struct TDataFrame;
  void InitXMLApplicationEvent(IXMLCursor* Element, TXMLModule* Module, int32_t Event);
  void InitXMLCollectionEvent(IXMLCursor* Element, TXMLModule* Module, int32_t Event);
  void InitXMLModuleEvent(IXMLCursor* Element, TXMLModule* Module, int32_t Event);
  TComPtr<IXMLRequest2> CurrentRequest(const char16_t* Method);
  void LogError(const WideString& Line) noexcept;
  void Destroy();
  static void StopThread(TCustomXMLCollectionThread* Thread);

  TXMLScriptBridge FScriptBridge;
  std::vector<std::unique_ptr<TDacQuery>> FSharedQueries;
  TWideStrings FScratchFields;
  // Set by other threads (SetNeedToInitialize) while the collection runs.
  std::atomic<bool> FNeedToInitialize{true};
  bool FNeedToInitializeDataSources = true;
  bool FNeedToInitializeModules = true;
  TComPtr<IXMLContext2> FNamedStats;
  TComPtr<IXMLContext2> FImportedXMLGrams;                        // created on first use
  std::map<WideString, TComPtr<ISoapOperation>> FSoapOperations;  // by upper-cased name
  TWideStrings FStatsStack;
  std::atomic<TCustomXMLCollectionThread*> FDispatchThread{nullptr};
  TComPtr<IXMLContext2> FXMLCache;
  TComPtr<IXMLRequest2> FXMLRequest;
  TComPtr<IXMLContext2> FXSLCache;
  bool FFreed = false;
};
