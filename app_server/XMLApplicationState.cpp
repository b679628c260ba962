/*
 * Keeps what is registered while the server starts and its collections are built, and answers it
 * to running requests. Hooks and service-file modules change by publishing a new version, so
 * readers go on with the one they hold. Actions, listeners and code handlers sit in plain tables
 * that both writers and readers enter under Lock. There the first registration under a key wins,
 * while hooks of one signature accumulate. Install makes the object reachable, and its destructor
 * withdraws it.
 */
#include "app_server/XMLApplicationState.h"

#include "app_server/XMLListenerComponents.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "platform/win/WideText.h"

// The position in the table is the event's number, so the order must follow the numbering of the
// events. A number out of range gives ''.
const char16_t* XMLApplicationEventName(int32_t Event) {
  static const char16_t* const names[kXMLApplicationEventCount] = {
      u"AfterDispatch", u"BeforeDispatch",        u"OnActionNotFound", u"OnCreate",
      u"OnDestroy",     u"OnEnqueueAsyncRequest", u"OnException",      u"OnInitialize"};
  return Event >= 0 && Event < kXMLApplicationEventCount ? names[Event] : u"";
}

TXMLApplicationState::TXMLApplicationState()
    : InitParams(MakeCom<TXMLContext>()),
      Context(MakeCom<TXMLContext>()),
      SharedXMLCache(MakeCom<TXMLHashMap>()),
      FActionPools(MakeCom<TXMLHashMap>()) {}

TXMLApplicationState::~TXMLApplicationState() {
  // Withdraws only itself: another application installed since then stays in place.
  if (XMLApplicationServices() == static_cast<IXMLApplicationServices*>(this)) SetXMLApplicationServices(nullptr);
}

void TXMLApplicationState::Install(TXMLApplicationState* Application) { SetXMLApplicationServices(Application); }

// No catalogue at this level, so the code serves as its own text; TXMLApplication looks it up.
WideString TXMLApplicationState::GetMessage(const WideString& Code, IXMLRequest*, IXMLContext*) { return Code; }

// ---- hooks ----------------------------------------------------------------------------

void TXMLApplicationState::AddHook(const WideString& Signature, const THookEntry& Entry) {
  WideString key = UpperW(Signature);
  FHooks.Change([&](std::map<WideString, const THookList*>& hooks) {
    // A reference into the unpublished copy of the map: setting it below does not touch the
    // version that requests are reading.
    const THookList*& list = hooks[key];
    // The signature's present list is copied, not extended, because a request may be walking it: a
    // third hook makes a new list of three beside the old two.
    auto longer = list ? std::make_unique<THookList>(*list) : std::make_unique<THookList>();
    longer->push_back(Entry);
    list = longer.get();
    // The list gets its owner before the map is published. Replaced lists stay here too, so a
    // pointer from FindHookList remains valid as long as this object.
    FHookLists.push_back(std::move(longer));
    return true;
  });
}

int32_t TXMLApplicationState::GetHookCount(const WideString& Signature) {
  const THookList* list = FindHookList(Signature);
  return list ? int32_t(list->size()) : 0;
}

int32_t TXMLApplicationState::GetHookCount(std::u16string_view Prefix, std::u16string_view Name) {
  const THookList* list = FindHookList(Prefix, Name);
  return list ? int32_t(list->size()) : 0;
}

const THookList* TXMLApplicationState::FindHookList(const WideString& Signature) {
  return FindHookList(Signature, std::u16string_view());
}

// Every request asks for several events' hooks, on every thread at once: the
// map is read without a lock, and without making the key when no hook is
// registered at all.
const THookList* TXMLApplicationState::FindHookList(std::u16string_view Prefix, std::u16string_view Name) {
  const std::map<WideString, const THookList*>& hooks = FHooks.Read();
  if (hooks.empty()) return nullptr;
  // The key is upper-cased into a buffer each thread keeps.
  thread_local WideString key;
  key.assign(Prefix);
  key.append(Name);
  // Must fold letters as UpperW does in AddHook, or a registered signature would not be found.
  for (char16_t& c : key) c = WideUpperChar(c);
  auto it = hooks.find(key);
  return it == hooks.end() || it->second->empty() ? nullptr : it->second;
}

// ---- the tables collections fill ------------------------------------------------------

void TXMLApplicationState::AddActionPool(const WideString& Action, const WideString& PoolName) {
  TLock hold(Lock);
  // The first pool named for an action stays; later ones are ignored.
  if (FActionPools->IndexOf(Action) < 0) FActionPools->SetValue(Action, PoolName);
}

WideString TXMLApplicationState::GetActionPool(const WideString& Action) {
  TLock hold(Lock);
  return FActionPools->GetValue(Action);
}

int32_t TXMLApplicationState::GetActionPoolCount() {
  TLock hold(Lock);
  return FActionPools->GetCount();
}

void TXMLApplicationState::AddApplicationListener(const WideString& Key, TCustomXMLApplicationEvents* Listener) {
  if (!Listener) return;
  TLock hold(Lock);
  if (FApplicationEvents.IndexOf(Key) >= 0) return;
  // A new object of the listener's own class is kept, so the caller's need not outlive this call.
  // No instance means nothing is registered.
  std::unique_ptr<TCustomXMLApplicationEvents> copy(Listener->NewInstance());
  if (!copy) return;
  copy->Assign(*Listener);
  copy->SetName(Listener->GetName());
  // The table holds a bare pointer and FListeners the ownership; the object stays put when that
  // vector grows.
  FApplicationEvents.AddObject(Key, copy.get());
  FListeners.push_back(std::move(copy));
}

TCustomXMLApplicationEvents* TXMLApplicationState::FindApplicationListener(const WideString& Key) {
  TLock hold(Lock);
  int index = FApplicationEvents.IndexOf(Key);
  return index < 0 ? nullptr : static_cast<TCustomXMLApplicationEvents*>(FApplicationEvents.GetObject(index));
}

int32_t TXMLApplicationState::GetApplicationListenerCount() {
  TLock hold(Lock);
  return FApplicationEvents.Count();
}

std::vector<TCustomXMLApplicationEvents*> TXMLApplicationState::GetApplicationListeners() {
  TLock hold(Lock);
  std::vector<TCustomXMLApplicationEvents*> listeners;
  for (int i = 0; i < FApplicationEvents.Count(); ++i)
    listeners.push_back(static_cast<TCustomXMLApplicationEvents*>(FApplicationEvents.GetObject(i)));
  return listeners;
}

bool TXMLApplicationState::AddApplicationEventHandler(int32_t Event, const WideString& ModuleName,
                                                      const TMethod& Method) {
  if (Event < 0 || Event >= kXMLApplicationEventCount) return false;
  TLock hold(Lock);
  // One handler per module and event. Names and methods are appended together under Lock, so the
  // same index in both lists means the same handler.
  if (FEventHandlerNames[size_t(Event)].IndexOf(ModuleName) >= 0) return false;
  FEventHandlerNames[size_t(Event)].Add(ModuleName);
  FEventHandlers[size_t(Event)].push_back(Method);
  return true;
}

// The result is a copy, so the caller can run the handlers after Lock is released.
std::vector<TMethod> TXMLApplicationState::GetEventHandlers(int32_t Event) {
  TLock hold(Lock);
  return Event >= 0 && Event < kXMLApplicationEventCount ? FEventHandlers[size_t(Event)] : std::vector<TMethod>();
}

void TXMLApplicationState::GetEventHandlerNames(int32_t Event, TWideStrings& Names) {
  TLock hold(Lock);
  // Cleared before the range test, so an unknown event leaves an empty list and not the caller's
  // old names.
  Names.Clear();
  if (Event >= 0 && Event < kXMLApplicationEventCount) Names.Assign(FEventHandlerNames[size_t(Event)]);
}

void TXMLApplicationState::AddServiceFileModule(const WideString& ModuleName) {
  // The search and the append run inside one change, so two collections adding the same module at
  // once list it once. Answering false drops the copy unpublished.
  FServiceFileModules.Change([&](std::vector<WideString>& names) {
    for (const WideString& name : names)
      if (WideCompareText(name, ModuleName) == 0) return false;  // listed already, in any case
    names.push_back(ModuleName);
    return true;
  });
}

void TXMLApplicationState::GetServiceFileModules(TWideStrings& Names) {
  Names.Clear();
  for (const WideString& name : ServiceFileModules()) Names.Add(name);
}

// ---- configuration ---------------------------------------------------------------------

bool TXMLApplicationState::GetPoolsDeclared() {
  if (!ServerConfig) return false;
  try {
    // Looks for a Pool directly under the root element, whatever the root's name; a failing query
    // counts as no pools declared.
    return !ServerConfig->Select(u"/*/Pool")->GetEOF();
  } catch (...) {
    return false;
  }
}

TComPtr<IXMLContext> TXMLApplicationState::GetSharedXMLCacheMap() {
  // The map exists from construction, so the switch, not the pointer, decides whether it is handed
  // out.
  return SharedXMLCacheActive ? TComPtr<IXMLContext>(SharedXMLCache.get()) : nullptr;
}

WideString TXMLApplicationState::GetServerFolder() {
  if (ServerFolder.empty()) return GetModulePath();
  // A configured folder gets a closing backslash, so a file name can be appended directly: C:\App
  // becomes C:\App\. The blank case has returned above, which back() relies on.
  return ServerFolder.back() == u'\\' ? ServerFolder : ServerFolder + u'\\';
}
