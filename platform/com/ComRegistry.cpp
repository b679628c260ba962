/*
 * Finds classes by ProgID or CLSID and creates their objects through a factory function. A lookup
 * searches the in-process list first and then the classes read from the registry file, which is
 * reread when its path or age changes. CoCreateInstance looks up the class, gets its factory from
 * LoadFactory and calls it. All of this shares one state behind one mutex, which is held for
 * lookups and library loading but not while a factory runs.
 */
#include "platform/com/ComRegistry.h"

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com/MiniXml.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"

namespace {

struct TRegistryState {
  std::mutex mutex;
  WideString file;  // empty: the default
  std::vector<TComClassEntry> inProcess;
  // The file's classes, read again when its age changes.
  std::vector<TComClassEntry> fromFile;
  WideString loadedFile;
  int64_t loadedAge = -2;
  std::map<std::string, void*> libraries;  // kept loaded until the process ends
};

TRegistryState& State() {
  // Allocated once and never deleted, so the mutex and the lists still work for calls made from
  // static destructors at exit.
  static TRegistryState* s = new TRegistryState();
  return *s;
}

WideString DefaultRegistryFile() {
  WideString module = win::ModuleFileName();
  size_t slash = module.find_last_of(u"\\/");
  return (slash == WideString::npos ? WideString() : module.substr(0, slash + 1)) + u"ComClasses.xml";
}

// Under the state's lock.
void RefreshFileClasses(TRegistryState& s) {
  WideString file = s.file.empty() ? DefaultRegistryFile() : s.file;
  int64_t age = win::FileAge(file);
  // Failures are remembered too: after a missing or malformed file the list stays empty, without
  // another read, until the path or the age changes.
  if (file == s.loadedFile && age == s.loadedAge) return;
  s.loadedFile = file;
  s.loadedAge = age;
  s.fromFile.clear();
  if (age < 0) return;
  std::string posix = win::MapPath(file);
  std::ifstream in(posix, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  comdetail::XElement root;
  if (!comdetail::XReader(text).ReadDocument(root) || root.name != "ComClasses") return;
  // With no slash in the path, npos + 1 wraps to 0 and the folder is empty.
  std::string folder = posix.substr(0, posix.find_last_of('/') + 1);
  for (const comdetail::XElement& e : root.children) {
    if (e.name != "Class") continue;
    TComClassEntry c;
    c.ProgID = Utf8ToWide(e.Attr("ProgID"));
    c.Library = e.Attr("Library");
    c.Factory = e.Attr("Factory");
    // An incomplete entry is skipped alone; the other classes of the file still load.
    if (c.ProgID.empty() || c.Library.empty() || c.Factory.empty() || !TryStringToGUID(e.Attr("CLSID"), c.CLSID))
      continue;
    // With the registry at /opt/app/ComClasses.xml, "libthing.so" becomes "/opt/app/libthing.so".
    if (c.Library[0] != '/') c.Library = folder + c.Library;
    s.fromFile.push_back(std::move(c));
  }
}

template <class Pred>
bool Find(Pred pred, TComClassEntry& out) {
  TRegistryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The entry is copied out under the lock, so the caller can use it after the lists change. A
  // match here returns without looking at the file.
  for (const TComClassEntry& c : s.inProcess)
    if (pred(c)) return out = c, true;
  RefreshFileClasses(s);
  for (const TComClassEntry& c : s.fromFile)
    if (pred(c)) return out = c, true;
  return false;
}

TComFactory LoadFactory(const TComClassEntry& c) {
  if (c.Function) return c.Function;
  TRegistryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The first request for a library inserts a null handle. A failed dlopen leaves it null, so the
  // next request tries again; a loaded handle is reused and never closed, which keeps factories
  // and the code of living objects valid.
  void*& handle = s.libraries[c.Library];
  if (!handle) handle = dlopen(c.Library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  return reinterpret_cast<TComFactory>(dlsym(handle, c.Factory.c_str()));
}

}  // namespace

void SetComRegistryFile(const WideString& path) {
  TRegistryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.file = path;
}

WideString ComRegistryFile() {
  TRegistryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.file.empty() ? DefaultRegistryFile() : s.file;
}

void RegisterComClass(const WideString& progID, const TCLSID& clsid, TComFactory factory) {
  TRegistryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  TComClassEntry c;
  c.ProgID = progID;
  c.CLSID = clsid;
  c.Function = factory;
  s.inProcess.push_back(std::move(c));
}

void UnregisterComClass(const TCLSID& clsid) {
  TRegistryState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only in-process entries go; a class of the same CLSID in the registry file can be found from
  // then on.
  std::erase_if(s.inProcess, [&](const TComClassEntry& c) { return c.CLSID == clsid; });
}

bool FindComClass(std::u16string_view progID, TComClassEntry& out) {
  return Find([&](const TComClassEntry& c) { return SameTextW(c.ProgID, progID); }, out);
}

bool FindComClass(const TCLSID& clsid, TComClassEntry& out) {
  return Find([&](const TComClassEntry& c) { return c.CLSID == clsid; }, out);
}

TCLSID ProgIDToClassID(const WideString& progID) {
  TComClassEntry c;
  if (!FindComClass(progID, c)) throw EOleSysError(HResultMessage(CO_E_CLASSSTRING), CO_E_CLASSSTRING);
  return c.CLSID;
}

HRESULT CoCreateInstance(const TCLSID& clsid, const TIID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TComClassEntry c;
  if (!FindComClass(clsid, c)) return REGDB_E_CLASSNOTREG;
  TComFactory factory = LoadFactory(c);
  if (!factory) return REGDB_E_CLASSNOTREG;
  try {
    // The factory may be a C function in another library, so no exception of its own is let
    // through to the caller.
    return factory(&clsid, &iid, out);
  } catch (...) {
    *out = nullptr;
    return E_UNEXPECTED;
  }
}

TComPtr<IUnknown> CreateComObject(const TCLSID& clsid) {
  IUnknown* p = nullptr;
  OleCheck(CoCreateInstance(clsid, IUnknown::IID, reinterpret_cast<void**>(&p)));
  // The reference returned by the factory is already counted, so Attach takes it over without
  // adding another.
  return TComPtr<IUnknown>::Attach(p);
}

TComPtr<IDispatch> CreateOleObject(const WideString& progID) {
  // The class is looked up twice, by ProgID here and by CLSID below, so an in-process class with
  // the same CLSID is created even when the ProgID came from the file.
  TCLSID clsid = ProgIDToClassID(progID);
  IDispatch* p = nullptr;
  OleCheck(CoCreateInstance(clsid, IDispatch::IID, reinterpret_cast<void**>(&p)));
  return TComPtr<IDispatch>::Attach(p);
}
