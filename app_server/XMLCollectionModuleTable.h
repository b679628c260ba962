// TXMLCollectionModuleTable: the module table of one collection: its
// modules, components, data sources, queries, collection listeners and the
// code and script handlers of the collection events, with their lookups by
// name and by index.
//
// Lifetime: a part of its collection (TXMLCollection), which fills the
// table while it is (re)configured (XMLCollectionModules.cpp) and frees
// what it owns. Threads: the collection's, one request at a time; no lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_server/Component.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLGramEvents.h"

class TXMLModule;
class TDacDatabase;
class TDacDatabaseComponent;
class TDacQuery;

// The collection events, in the order of their handler arrays.
enum TXMLCollectionEvent : int32_t {
  ceAfterDispatch,
  ceBeforeDispatch,
  ceOnAuthenticate,
  ceOnAuthorize,
  ceOnByPass,
  ceOnException,
  ceOnExecuteXMLService,
  ceOnInitialize,
};
constexpr int32_t kXMLCollectionEventCount = 8;
// "AfterDispatch", ...
const char16_t* XMLCollectionEventName(int32_t Event);

// A code handler of a collection event: a published module method of the
// event's handler form (Sender: the collection's IXMLCollection, Args: the
// event's arguments object); the firing code asks it for that form.
struct TCollectionEventHandler {
  TMethod Method;
};

class TXMLCollectionModuleTable {
 public:
  TComponent* LookupComponent(const WideString& Name);
  TComponent* GetComponentNo(int32_t Index);
  // The component of that name; fails with "Component \"X\" not found."
  // under "TXMLCollection.FindComponent - ActionName=X".
  TComponent* FindComponent(const WideString& ActionName);
  TXMLModule* FindModule(const WideString& Name);
  TXMLModule* GetModuleNo(int32_t Index);
  // The index in the module list of each name of Names (-1 for a name
  // without a module), as FindModule finds them; looked up once for each
  // list and each change of the modules. Names is a list that neither
  // changes nor goes away (a published version).
  const std::vector<int>& ModuleIndexesOf(const std::vector<WideString>& Names);
  // A blank name gives the first data source.
  TDacDatabase* FindDatabase(const WideString& Name);
  TDacDatabase* GetDatabaseNo(int32_t Index);
  // "Module.Query" looks in that module; fails when that is no query.
  TDacQuery* FindQuery(const WideString& Name);

  // Adds a code handler of a collection event unless ModuleName gave one;
  // true when it was added.
  bool AddEventHandler(int32_t Event, const WideString& ModuleName, const TMethod& Method);
  // Adds a script handler likewise.
  bool AddScriptEvent(int32_t Event, const WideString& ModuleName, const TScriptEvent& Binding);
  int32_t GetEventHandlerCount(int32_t Event);
  const TCollectionEventHandler* GetEventHandler(int32_t Event, int32_t Index);
  WideString GetEventHandlerName(int32_t Event, int32_t Index);
  int32_t GetScriptEventCount(int32_t Event);
  TScriptEvent* GetScriptEvent(int32_t Event, int32_t Index);
  WideString GetScriptEventName(int32_t Event, int32_t Index);

  // ---- inspection ----
  const TWideStrings& Databases() const { return FDatabases; }
  const TWideStrings& Queries() const { return FQueries; }
  const TWideStrings& Modules() const { return FModules; }

 protected:
  TDacDatabaseComponent* FindDatabaseComponent(const WideString& Name);
  int FindModuleIndex(const WideString& Name);
  // To be called when FModules gains or loses a name.
  void ModulesChanged() {
    FModuleIndexMade = false;
    FIndexesOf = nullptr;
  }

  // Components by name: the registration order and an index by upper-cased name.
  std::vector<std::pair<WideString, TComponent*>> FComponents;
  std::unordered_map<WideString, size_t> FComponentIndex;
  TWideStrings FDatabases;                                            // name -> TDacDatabase, registration order
  std::vector<TDacDatabaseComponent*> FDatabaseComponents;            // same order as FDatabases
  std::vector<std::unique_ptr<TDacDatabaseComponent>> FOwnDatabases;  // from configuration, without module
  std::array<std::vector<TCollectionEventHandler>, kXMLCollectionEventCount> FEventHandlers;
  std::array<TWideStrings, kXMLCollectionEventCount> FEventHandlerNames;
  std::array<std::vector<TScriptEvent>, kXMLCollectionEventCount> FScriptEvents;
  std::array<TWideStrings, kXMLCollectionEventCount> FScriptEventNames;
  TWideStrings FModules;  // name -> TXMLModule, in the order added (owned)
  // FModules' first index of each upper-cased name, while every name is
  // printable ASCII (the list's comparison tells those apart by their
  // letters' case only); made at the first look-up after a change.
  std::unordered_map<WideString, int> FModuleIndex;
  bool FModuleIndexMade = false, FModuleIndexPlain = false;
  // ModuleIndexesOf's answer and the list it is of.
  const std::vector<WideString>* FIndexesOf = nullptr;
  std::vector<int> FIndexes;
  TWideStrings FQueries;           // name -> TDacQuery
  TWideStrings FCollectionEvents;  // key -> listener (owned by its module)
};
