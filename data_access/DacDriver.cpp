#include "data_access/DacDriver.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/com/ComRegistry.h"
#include "platform/win/Exceptions.h"

namespace {

struct Registry {
  std::mutex lock;
  std::map<WideString, DacDriverFactory> drivers;  // by upper-cased middleware name
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

std::atomic<bool> builtInsRegistered{false};

// Also run before any registration, so that a driver registered explicitly
// replaces a built-in one of the same name rather than being replaced by it.
void EnsureBuiltIns() {
  static std::once_flag once;
  thread_local bool running = false;
  if (running) return;  // the built-ins' own registrations
  std::call_once(once, [] {
    running = true;
    RegisterBuiltInDacDrivers();
    running = false;
    builtInsRegistered = true;
  });
}

// The outside object by program identifier, asked for interface I.
template <class I>
TComPtr<I> CreateOutside(const WideString& middleware, const WideString& progId) {
  if (!IsValidMiddlewareName(middleware))
    throw EOleSysError(u"Invalid middleware name \"" + middleware + u"\"", CO_E_CLASSSTRING);
  TComPtr<IUnknown> object = CreateComObject(ProgIDToClassID(progId));
  TComPtr<I> intf;
  if (!Supports(object, intf)) throw EOleSysError(HResultMessage(E_NOINTERFACE), E_NOINTERFACE);
  return intf;
}

}  // namespace

void InitializeDacDrivers() { EnsureBuiltIns(); }

bool BuiltInDacDriversRegistered() { return builtInsRegistered; }

void RegisterDacDriver(const WideString& middleware, DacDriverFactory factory) {
  EnsureBuiltIns();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.drivers[UpperW(middleware)] = std::move(factory);
}

void UnregisterDacDriver(const WideString& middleware) {
  EnsureBuiltIns();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.drivers.erase(UpperW(middleware));
}

const DacDriverFactory* FindDacDriver(const WideString& middleware) {
  EnsureBuiltIns();
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.drivers.find(UpperW(middleware));
  // Entries are never moved by later inserts into the map.
  return it == r.drivers.end() ? nullptr : &it->second;
}

WideString DacOutsideProgId(const WideString& middleware, const WideString& kind) {
  return u"LibDac" + middleware + u".Dac" + middleware + kind;
}

bool IsValidMiddlewareName(const WideString& middleware) {
  if (middleware.empty()) return false;
  for (char16_t c : middleware) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    if (!ok) return false;
  }
  return true;
}

DacDatabaseRef CreateOutsideDacDatabase(const WideString& middleware, const WideString& progId) {
  return CreateOutside<IDacDatabase>(middleware, progId);
}

DacQueryRef CreateOutsideDacQuery(const WideString& middleware, const WideString& progId) {
  return CreateOutside<IDacQuery>(middleware, progId);
}
