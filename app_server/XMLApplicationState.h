// TXMLApplicationState: the part of the application that every collection
// and service reads and writes: init parameters, the application context,
// the standard parameters, the configuration documents and switches set at
// start-up, the hooks, and the tables the collections fill while they are
// built (the action-to-pool map, the application listeners and code
// handlers, the modules whose services file was read). The application
// object (pools, queues, dispatch) builds on it.
//
// It is both seams: the script engine's application (IXMLGramApplication)
// and the application server's (IXMLServiceApplication); Install puts it in
// both places. Settings are written at start-up, before collections exist;
// the tables that collections fill are guarded by Lock, since the
// collections of several pools may be built at once. The hooks and the
// modules whose services file was read are asked for by every request and
// change rarely: they are published versions (TPublished), read without a
// lock.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app_server/Component.h"
#include "app_server/XMLServiceApplication.h"
#include "foundation/SettingsTable.h"
#include "platform/win/Kernel.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLGramEvents.h"

// A value that many threads read and that changes rarely. Readers take the
// current version without a lock; a change copies the current version,
// changes the copy and publishes it (changes are serialized among
// themselves). Every version stays alive as long as this object, so what a
// reader was given, and any pointer into it, stays valid while other
// threads change the value.
template <class T>
class TPublished {
 public:
  TPublished() { FCurrent.store(Keep(std::make_unique<T>()), std::memory_order_release); }
  TPublished(const TPublished&) = delete;
  TPublished& operator=(const TPublished&) = delete;

  const T& Read() const { return *FCurrent.load(std::memory_order_acquire); }

  // Change(copy) edits a copy of the current version and answers whether it
  // changed it; only a changed copy is published.
  template <class F>
  void Change(F&& change) {
    std::lock_guard<std::mutex> hold(FChangeLock);
    auto next = std::make_unique<T>(*FCurrent.load(std::memory_order_relaxed));
    if (change(*next)) FCurrent.store(Keep(std::move(next)), std::memory_order_release);
  }

 private:
  const T* Keep(std::unique_ptr<T> version) {
    FVersions.push_back(std::move(version));
    return FVersions.back().get();
  }

  std::mutex FChangeLock;
  std::vector<std::unique_ptr<const T>> FVersions;  // every version published
  std::atomic<const T*> FCurrent{nullptr};
};

class TXMLApplicationState : public IXMLServiceApplication {
 public:
  TXMLApplicationState();
  ~TXMLApplicationState() override;
  TXMLApplicationState(const TXMLApplicationState&) = delete;
  TXMLApplicationState& operator=(const TXMLApplicationState&) = delete;

  // Installs this object as the script engine's and the server's
  // application; nullptr removes whatever is installed.
  static void Install(TXMLApplicationState* Application);

  // ---- settings (start-up) ----
  TComPtr<IXMLContext> InitParams;     // created empty
  TComPtr<IXMLContext> Context;        // the application context, created empty
  TComPtr<IXMLCursor> StandardParams;  // nil: none
  WideString RootDir;
  WideString ServerFolder;              // '' : the server module's folder (GetModulePath)
  TComPtr<IXMLCursor> ServerConfig;     // the main configuration
  TComPtr<IXMLCursor> SystemTablesDoc;  // nil: none
  bool XSLCacheActive = false;
  bool SharedXMLCacheActive = false;  // every collection uses SharedXMLCache
  bool ModuleInitialization = false;
  std::vector<WideString> OutputParamNames;
  std::vector<WideString> SecurityGroupNames;
  TComPtr<IDispatch> ApplicationObject;
  TComPtr<IXMLContext2> SharedXMLCache;  // created empty
  // The settings of the table, read at the start (foundation/SettingsTable.h);
  // none installed: read from InitParams as they are.
  void InstallSettings(std::shared_ptr<const TServerSettings> Settings) { FSettings = std::move(Settings); }
  // The data sources read at the start from the data-sources document
  // From, which the collections and the shared store build on.
  void InstallDataSources(std::shared_ptr<const std::vector<TDataSourceDefinition>> Sources, TComPtr<IXMLCursor> From) {
    FDataSources = std::move(Sources);
    FDataSourcesFrom = std::move(From);
  }

  // ---- hooks (registered at start-up; may be added while requests run) ----
  // Appends Entry to the signature's list (signatures match in any case).
  void AddHook(const WideString& Signature, const THookEntry& Entry);
  // 0 when no list is registered under the signature.
  int32_t GetHookCount(const WideString& Signature);
  // The same for the signature Prefix + Name, without making it.
  int32_t GetHookCount(std::u16string_view Prefix, std::u16string_view Name);

  // ---- the tables collections fill (copies, taken under Lock) ----
  std::vector<TMethod> GetEventHandlers(int32_t Event);
  void GetEventHandlerNames(int32_t Event, TWideStrings& Names);
  void GetServiceFileModules(TWideStrings& Names);
  // The same list without a copy, valid while the application lives (the
  // list of that moment: a module listed later is in a newer list).
  const std::vector<WideString>& ServiceFileModules() const { return FServiceFileModules.Read(); }
  // The listener kept under Key, or nullptr; the application owns it.
  TCustomXMLApplicationEvents* FindApplicationListener(const WideString& Key);
  int32_t GetApplicationListenerCount();
  // The application listeners in the order they were added (the application owns them).
  std::vector<TCustomXMLApplicationEvents*> GetApplicationListeners();

  // ---- IXMLGramApplication ----
  bool FindHooks(const WideString& Signature) override { return GetHookCount(Signature) > 0; }
  TComPtr<IXMLContext> GetInitParams() override { return InitParams; }
  // InitParams is set at start-up and kept while requests run.
  IXMLContext* LastingInitParams() override { return InitParams.get(); }
  const TServerSettings& ServerSettings() override;
  TComPtr<IXMLContext> GetContext() override { return Context; }
  WideString GetRootDir() override { return RootDir; }
  bool GetSharedXMLCache() override { return SharedXMLCacheActive; }

  // ---- IXMLServiceApplication ----
  WideString GetMessage(const WideString& Code, IXMLRequest* Request, IXMLContext* Context) override;
  TComPtr<IXMLCursor> GetStandardParams() override { return StandardParams; }
  std::vector<WideString> GetOutputParamNames() override { return OutputParamNames; }
  std::vector<WideString> GetSecurityGroupNames() override { return SecurityGroupNames; }
  bool GetXSLCacheActive() override { return XSLCacheActive; }
  const THookList* FindHookList(const WideString& Signature) override;
  // The hook list of the signature Prefix + Name, without making it.
  const THookList* FindHookList(std::u16string_view Prefix, std::u16string_view Name);
  void AddActionPool(const WideString& Action, const WideString& PoolName) override;
  WideString GetActionPool(const WideString& Action) override;
  // The number of actions that have a pool.
  int32_t GetActionPoolCount();
  void AddApplicationListener(const WideString& Key, TCustomXMLApplicationEvents* Listener) override;
  bool AddApplicationEventHandler(int32_t Event, const WideString& ModuleName, const TMethod& Method) override;
  void AddServiceFileModule(const WideString& ModuleName) override;
  bool GetPoolsDeclared() override;
  TComPtr<IXMLCursor> GetSystemTablesDoc() override { return SystemTablesDoc; }
  bool GetModuleInitialization() override { return ModuleInitialization; }
  TComPtr<IXMLContext> GetSharedXMLCacheMap() override;
  TComPtr<IDispatch> GetApplicationObject() override { return ApplicationObject; }
  WideString GetServerFolder() override;
  std::shared_ptr<const std::vector<TDataSourceDefinition>> StartDataSources(IXMLCursor* Config) override {
    return Config && Config == FDataSourcesFrom.get() ? FDataSources : nullptr;
  }

  TCriticalSection Lock;

 private:
  std::shared_ptr<const TServerSettings> FSettings;
  std::shared_ptr<const std::vector<TDataSourceDefinition>> FDataSources;
  TComPtr<IXMLCursor> FDataSourcesFrom;
  // The hook lists by upper-cased signature. A list is never changed once
  // published: adding a hook publishes a new list of the signature (kept in
  // FHookLists) in a new version of the map.
  TPublished<std::map<WideString, const THookList*>> FHooks;
  std::vector<std::unique_ptr<const THookList>> FHookLists;  // guarded by FHooks' changes
  TComPtr<IXMLContext> FActionPools;                         // action -> pool name
  TWideStrings FApplicationEvents;                           // key -> owned listener
  std::vector<std::unique_ptr<TCustomXMLApplicationEvents>> FListeners;
  std::array<std::vector<TMethod>, kXMLApplicationEventCount> FEventHandlers;
  std::array<TWideStrings, kXMLApplicationEventCount> FEventHandlerNames;
  TPublished<std::vector<WideString>> FServiceFileModules;
};
