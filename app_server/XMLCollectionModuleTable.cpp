// The module table of a collection: its lookups by name and by index, and
// the tables of its event handlers.
#include "app_server/XMLCollectionModuleTable.h"

#include "app_server/DataComponents.h"
#include "app_server/XMLModule.h"
#include "foundation/Errors.h"
#include "platform/win/Format.h"

namespace {

// Looks up modules, components, data sources and queries by name or index in lists that the
// collection fills, and keeps two parallel lists for each event: the handlers and the names of the
// modules that gave them. Module lookups go through a hash index built at the first lookup after
// ModulesChanged, or through the list's own comparison when a name is not printable ASCII.
// ModuleIndexesOf caches one answer on top of that, so code that alters FModules must call
// ModulesChanged before the next lookup.
bool ValidEvent(int32_t Event) { return Event >= 0 && Event < kXMLCollectionEventCount; }

}  // namespace

namespace {

// IndexOf in a list of which no two names compare equal (the modules and
// the data sources: a name is added only when IndexOf does not find it).
// A name spelled exactly as asked is then the one IndexOf finds, found
// without the comparison's collation.
int IndexOfDistinct(const TWideStrings& list, const WideString& name) {
  for (int i = 0; i < list.Count(); ++i)
    if (list[i] == name) return i;
  return list.IndexOf(name);
}

bool IsPrintableAscii(std::u16string_view name) {
  for (char16_t c : name)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Printable ASCII upper-cased.
WideString AsciiKey(std::u16string_view name) {
  WideString key(name);
  // Only a to z move, by 32: "Job_1" becomes "JOB_1", its digit and underscore untouched.
  for (char16_t& c : key)
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  return key;
}

}  // namespace

TComponent* TXMLCollectionModuleTable::LookupComponent(const WideString& Name) {
  // The index holds positions in FComponents, not pointers, so the two must change together.
  auto it = FComponentIndex.find(UpperW(Name));
  return it == FComponentIndex.end() ? nullptr : FComponents[it->second].second;
}

TComponent* TXMLCollectionModuleTable::GetComponentNo(int32_t Index) {
  // The sign is tested before the cast, which would turn -1 into a huge size_t.
  if (Index < 0 || size_t(Index) >= FComponents.size())
    throw Exception(u"TXMLCollection.GetComponentNo - Index out of range: " + IntToStrW(Index));
  return FComponents[size_t(Index)].second;
}

TComponent* TXMLCollectionModuleTable::FindComponent(const WideString& ActionName) {
  auto work = [&] {
    TComponent* component = LookupComponent(ActionName);
    if (!component) throw Exception(Format(u"Component \"%s\" not found.", {ActionName}));
    return component;
  };
  return AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(u"TXMLCollection.FindComponent - ActionName=" + ActionName); });
}

int TXMLCollectionModuleTable::FindModuleIndex(const WideString& Name) {
  if (!FModuleIndexMade) {
    FModuleIndex.clear();
    FModuleIndexPlain = !FModules.CaseSensitive();
    // Stops at the first name outside printable ASCII; one such name makes the whole index
    // unusable.
    for (int i = 0; FModuleIndexPlain && i < FModules.Count(); ++i) {
      const WideString name = FModules[i];
      FModuleIndexPlain = IsPrintableAscii(name);
      // emplace keeps the entry already there, so of two equal keys the lower index wins, as in a
      // search from the front.
      if (FModuleIndexPlain) FModuleIndex.emplace(AsciiKey(name), i);
    }
    if (!FModuleIndexPlain) FModuleIndex.clear();
    FModuleIndexMade = true;
  }
  if (FModuleIndexPlain && IsPrintableAscii(Name)) {
    // The buffer keeps its capacity between calls, so repeated lookups on a thread seldom
    // allocate.
    thread_local WideString key;
    key.assign(Name);
    for (char16_t& c : key)
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    auto it = FModuleIndex.find(key);
    return it == FModuleIndex.end() ? -1 : it->second;
  }
  // Reached for a case-sensitive list or a name outside printable ASCII, where upper-casing by
  // hand cannot stand in for the list's comparison.
  return IndexOfDistinct(FModules, Name);
}

TXMLModule* TXMLCollectionModuleTable::FindModule(const WideString& Name) {
  const int index = FindModuleIndex(Name);
  return index < 0 ? nullptr : static_cast<TXMLModule*>(FModules.GetObject(index));
}

const std::vector<int>& TXMLCollectionModuleTable::ModuleIndexesOf(const std::vector<WideString>& Names) {
  // The cache knows the list by its address and size, and holds one list at a time. The reference
  // returned is to FIndexes, so a call with another list overwrites what an earlier caller still
  // holds.
  if (FIndexesOf != &Names || FIndexes.size() != Names.size()) {
    FIndexes.clear();
    for (const WideString& name : Names) FIndexes.push_back(FindModuleIndex(name));
    FIndexesOf = &Names;
  }
  return FIndexes;
}

TXMLModule* TXMLCollectionModuleTable::GetModuleNo(int32_t Index) {
  auto* module = static_cast<TXMLModule*>(FModules.GetObject(Index));
  if (!module) throw Exception(u"TXMLCollection.GetModuleNo - Objects is nil for index " + IntToStrW(Index));
  return module;
}

TDacDatabase* TXMLCollectionModuleTable::FindDatabase(const WideString& Name) {
  if (TrimW(Name).empty()) return FDatabases.Count() ? static_cast<TDacDatabase*>(FDatabases.GetObject(0)) : nullptr;
  int index = IndexOfDistinct(FDatabases, Name);
  return index < 0 ? nullptr : static_cast<TDacDatabase*>(FDatabases.GetObject(index));
}

TDacDatabaseComponent* TXMLCollectionModuleTable::FindDatabaseComponent(const WideString& Name) {
  TDacDatabase* database = FindDatabase(Name);
  // Matches the database object rather than the name, so a blank name leads to the component of
  // the first data source.
  for (TDacDatabaseComponent* component : FDatabaseComponents)
    if (component->Database() == database) return component;
  return nullptr;
}

TDacDatabase* TXMLCollectionModuleTable::GetDatabaseNo(int32_t Index) {
  return static_cast<TDacDatabase*>(FDatabases.GetObject(Index));
}

TDacQuery* TXMLCollectionModuleTable::FindQuery(const WideString& Name) {
  const size_t dot = Name.find(u'.');
  if (dot == WideString::npos) {
    int index = FQueries.IndexOf(Name);
    return index < 0 ? nullptr : static_cast<TDacQuery*>(FQueries.GetObject(index));
  }
  // Only the first dot splits: "Sales.Orders.Open" asks module "Sales" for "Orders.Open".
  TXMLModule* module = FindModule(Name.substr(0, dot));
  if (!module) return nullptr;
  const WideString queryName = Name.substr(dot + 1);
  auto* component = dynamic_cast<TDacQueryComponent*>(module->FindComponent(queryName));
  // An unknown module gave null above, but a null from the module's FindComponent ends here, as
  // dynamic_cast leaves it null.
  if (!component) throw Exception(u"Component " + queryName + u" is not a TDacQuery");
  return component->Query();
}

bool TXMLCollectionModuleTable::AddEventHandler(int32_t Event, const WideString& ModuleName, const TMethod& Method) {
  if (!ValidEvent(Event) || FEventHandlerNames[size_t(Event)].IndexOf(ModuleName) >= 0) return false;
  FEventHandlerNames[size_t(Event)].Add(ModuleName);
  // Name and handler go in at the same position, so one Index serves both getters. A module's
  // first handler for an event stays.
  FEventHandlers[size_t(Event)].push_back(TCollectionEventHandler{Method});
  return true;
}

bool TXMLCollectionModuleTable::AddScriptEvent(int32_t Event, const WideString& ModuleName,
                                               const TScriptEvent& Binding) {
  if (!ValidEvent(Event) || FScriptEventNames[size_t(Event)].IndexOf(ModuleName) >= 0) return false;
  FScriptEventNames[size_t(Event)].Add(ModuleName);
  FScriptEvents[size_t(Event)].push_back(Binding);
  return true;
}

int32_t TXMLCollectionModuleTable::GetEventHandlerCount(int32_t Event) {
  return ValidEvent(Event) ? int32_t(FEventHandlers[size_t(Event)].size()) : 0;
}

const TCollectionEventHandler* TXMLCollectionModuleTable::GetEventHandler(int32_t Event, int32_t Index) {
  // A negative Event or Index becomes a huge size_t and at() throws. The pointer holds until the
  // next handler is added to this event.
  return &FEventHandlers.at(size_t(Event)).at(size_t(Index));
}

WideString TXMLCollectionModuleTable::GetEventHandlerName(int32_t Event, int32_t Index) {
  return FEventHandlerNames.at(size_t(Event)).Get(Index);
}

int32_t TXMLCollectionModuleTable::GetScriptEventCount(int32_t Event) {
  return ValidEvent(Event) ? int32_t(FScriptEvents[size_t(Event)].size()) : 0;
}

TScriptEvent* TXMLCollectionModuleTable::GetScriptEvent(int32_t Event, int32_t Index) {
  return &FScriptEvents.at(size_t(Event)).at(size_t(Index));
}

WideString TXMLCollectionModuleTable::GetScriptEventName(int32_t Event, int32_t Index) {
  return FScriptEventNames.at(size_t(Event)).Get(Index);
}
