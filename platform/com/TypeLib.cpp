/*
 * Turns interface descriptions into XML and back, and answers lookups in the result. TypeLibToXml
 * writes the declaration tables as text; LoadTypeLib reads such a file and hands it to
 * TTypeLib::Parse, which also ties members to the C++ invokers that FindInterfaceDecl leads to.
 * The two cached getters go through LoadTypeLibBesideModule and share one library per process. A
 * late-bound call first gets an identifier from IDOfName, then passes it with its invocation flags
 * to FindMember.
 */
#include "platform/com/TypeLib.h"

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/com/MiniXml.h"
#include "platform/win/Escape.h"
#include "platform/win/Paths.h"

// ---- ITypeInfo / TTypeLib ------------------------------------------------------
TDispID ITypeInfo::IDOfName(std::u16string_view name) const {
  // The first match decides; the reader and writer of a property may both match, but TypeLibToXml
  // gives them the same identifier.
  for (const TTypeMethod& m : FMethods)
    if (SameTextW(m.Name, name)) return m.DispID;
  return DISPID_UNKNOWN;
}

const TTypeMethod* ITypeInfo::FindMember(TDispID id, uint16_t flags) const {
  // The order settles calls that set several flags: with 3 (method or property get), a method with
  // the identifier wins over a reader.
  static constexpr TInvokeKind order[] = {TInvokeKind::Method, TInvokeKind::PropertyGet, TInvokeKind::PropertyPut};
  for (TInvokeKind kind : order) {
    // DISPATCH_PROPERTYPUTREF has no kind of its own, so flags of 8 alone still reach the
    // PropertyPut writer.
    if (!(flags & uint16_t(kind)) && !(kind == TInvokeKind::PropertyPut && (flags & DISPATCH_PROPERTYPUTREF))) continue;
    for (const TTypeMethod& m : FMethods)
      if (m.DispID == id && m.Kind == kind) return &m;
  }
  return nullptr;
}

// The pointer leads into FInfos, so it is good only while the library lives and is not parsed into
// again.
const ITypeInfo* TTypeLib::FindTypeInfo(const TGUID& iid) const {
  for (const ITypeInfo& t : FInfos)
    if (t.FIid == iid) return &t;
  return nullptr;
}

const ITypeInfo* TTypeLib::FindTypeInfo(std::u16string_view name) const {
  for (const ITypeInfo& t : FInfos)
    if (SameTextW(t.FName, name)) return &t;
  return nullptr;
}

const ITypeInfo& TTypeLib::GetTypeInfoOfGuid(const TGUID& iid) const {
  if (const ITypeInfo* t = FindTypeInfo(iid)) return *t;
  throw EOleSysError(HResultMessage(TYPE_E_ELEMENTNOTFOUND), TYPE_E_ELEMENTNOTFOUND);
}

// ---- a small reader for the library format -----------------------------------------
namespace {

using comdetail::XElement;
using comdetail::XReader;

// A double-quoted attribute value of the library file.
std::string Escape(const std::string& s) { return WideToUtf8(EscapeXmlAttribute(Utf8ToWide(s))); }

bool ParseInt(const std::string& s, int& out) {
  int64_t v;
  if (!TryStrToInt64W(Utf8ToWide(s), v)) return false;
  out = int(v);
  return true;
}

// Unknown text also returns Method, so the caller has to test ok before using the result.
TInvokeKind KindOf(const std::string& s, bool& ok) {
  ok = true;
  if (s == "method") return TInvokeKind::Method;
  if (s == "propget") return TInvokeKind::PropertyGet;
  if (s == "propput") return TInvokeKind::PropertyPut;
  ok = false;
  return TInvokeKind::Method;
}

}  // namespace

bool TTypeLib::Parse(std::string_view xml, const WideString& path, TTypeLib& out) {
  XElement root;
  if (!XReader(xml).ReadDocument(root) || root.name != "TypeLibrary") return false;
  // Cleared only once the root is accepted. A later false return leaves out partly filled, so the
  // caller must discard it.
  out = TTypeLib();
  out.FName = Utf8ToWide(root.Attr("Name"));
  out.FPath = path;
  for (const XElement& ie : root.children) {
    if (ie.name != "Interface") continue;
    ITypeInfo info;
    info.FName = Utf8ToWide(ie.Attr("Name"));
    info.FParent = Utf8ToWide(ie.Attr("Parent"));
    info.FUnit = Utf8ToWide(ie.Attr("Unit"));
    info.FDual = ie.Attr("Kind") == "dual";
    if (info.FName.empty() || !TryStringToGUID(ie.Attr("GUID"), info.FIid) ||
        !ParseInt(ie.Attr("FirstSlot"), info.FFirstSlot))
      return false;
    // May be nullptr: the interface is still described then, but its members keep a null Invoker.
    const TInterfaceDecl* decl = FindInterfaceDecl(info.FIid);
    for (const XElement& me : ie.children) {
      if (me.name != "Method") continue;
      TTypeMethod m;
      bool ok;
      m.Name = Utf8ToWide(me.Attr("Name"));
      m.Kind = KindOf(me.Attr("Kind"), ok);
      m.ReturnType = me.Attr("Returns");
      if (!ok || m.Name.empty() || !ParseInt(me.Attr("DispID"), m.DispID) || !ParseInt(me.Attr("Slot"), m.Slot))
        return false;
      for (const XElement& pe : me.children)
        if (pe.name == "Param") m.Params.push_back({pe.Attr("Name"), pe.Attr("Type")});
      // Only dual interfaces get invokers. The parameter count must agree too, so a file whose
      // method has 2 parameters is not bound to a declaration with 3.
      if (decl && info.FDual)
        for (const TMethodDecl& d : decl->Methods)
          if (d.Kind == m.Kind && SameTextW(Utf8ToWide(d.Name), m.Name) && d.Params.size() == m.Params.size())
            m.Invoker = d.Invoker;
      info.FMethods.push_back(std::move(m));
    }
    int slots;
    // Slots must equal the number of Method elements read; Slots="20" with 19 methods rejects the
    // whole library.
    if (!ParseInt(ie.Attr("Slots"), slots) || slots != int(info.FMethods.size())) return false;
    out.FInfos.push_back(std::move(info));
  }
  return true;
}

std::string TypeLibToXml(const std::string& libraryName, const std::vector<const TInterfaceDecl*>& decls) {
  std::ostringstream o;
  o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o << "<TypeLibrary Name=\"" << Escape(libraryName) << "\" Version=\"1.0\">\n";
  for (const TInterfaceDecl* d : decls) {
    o << "  <Interface Name=\"" << Escape(d->Name) << "\" GUID=\"" << GUIDToUtf8(d->IID) << "\" Parent=\""
      << Escape(d->ParentName) << "\" Kind=\"" << (d->Dual ? "dual" : "plain") << "\" Unit=\"" << Escape(d->Unit)
      << "\" FirstSlot=\"" << d->FirstSlot() << "\" Slots=\"" << d->OwnSlots() << "\">\n";
    std::map<std::string, int> propertyIds;
    // Identifiers restart at 1 for each interface, while slots go on from FirstSlot. With
    // FirstSlot 7, a method, a property's reader and writer, and another method get slots 7, 8, 9,
    // 10 and identifiers 1, 2, 2, 3.
    int next = 1, slot = d->FirstSlot();
    for (const TMethodDecl& m : d->Methods) {
      int id;
      if (m.Kind == TInvokeKind::Method) {
        id = next++;
      } else {
        // Upper-cased because lookups ignore case: accessors spelled differently only in case must
        // still share an identifier.
        std::string key = U8(UpperW(Utf8ToWide(m.Name)));
        auto it = propertyIds.find(key);
        id = it != propertyIds.end() ? it->second : (propertyIds[key] = next++);
      }
      o << "    <Method Slot=\"" << slot++ << "\" DispID=\"" << id << "\" Name=\"" << Escape(m.Name) << "\" Kind=\""
        << InvokeKindName(m.Kind) << "\" Returns=\"" << Escape(m.ReturnType) << "\"";
      if (m.Params.empty()) {
        o << "/>\n";
        continue;
      }
      o << ">\n";
      for (const TParamDecl& p : m.Params)
        o << "      <Param Name=\"" << Escape(p.Name) << "\" Type=\"" << Escape(p.Type) << "\"/>\n";
      o << "    </Method>\n";
    }
    o << "  </Interface>\n";
  }
  o << "</TypeLibrary>\n";
  return o.str();
}

HRESULT LoadTypeLib(const WideString& path, TTypeLibPtr& out) {
  out.reset();
  WideString full = path;
  // Only a bare name is put under the current folder; a relative path such as sub\x.tlb is used as
  // given.
  if (path.find(u'\\') == WideString::npos && path.find(u'/') == WideString::npos)
    full = win::CurrentFolder() + u"\\" + path;
  if (!win::FileExists(full)) return TYPE_E_CANTLOADLIBRARY;
  std::ifstream in(win::MapPath(full), std::ios::binary);
  if (!in) return TYPE_E_CANTLOADLIBRARY;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsed into a private object, so out stays empty unless the whole file is accepted.
  auto lib = std::make_shared<TTypeLib>();
  if (!TTypeLib::Parse(text, full, *lib)) return TYPE_E_CANTLOADLIBRARY;
  out = std::move(lib);
  return S_OK;
}

TTypeLibPtr LoadTypeLibBesideModule(const WideString& moduleFileName, const WideString& fileName) {
  size_t slash = moduleFileName.find_last_of(u"\\/");
  WideString path = (slash == WideString::npos ? WideString() : moduleFileName.substr(0, slash + 1)) + fileName;
  // Falls back to the bare name, which LoadTypeLib looks up in the current folder; the exception
  // then shows that name.
  if (!win::FileExists(path)) path = fileName;
  TTypeLibPtr lib;
  HRESULT hr = LoadTypeLib(path, lib);
  if (Failed(hr)) throw Exception(HResultMessage(hr) + u" - " + path);
  return lib;
}

namespace {
// A process-wide library, loaded once; a failed load is tried again by the next call.
class TLibraryCache {
 public:
  explicit TLibraryCache(const char16_t* fileName) : fileName_(fileName) {}
  // The library is kept until the process ends, so what Get hands out
  // shares no count: every automation object holds one, and a count
  // changed by all threads at once would be one more line they fight over.
  TTypeLibPtr Get() {
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // loaded library, without locking.
    if (const TTypeLibPtr* p = cached_.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have finished loading while this one waited; the mutex already orders the
    // data, so relaxed is enough.
    if (const TTypeLibPtr* p = cached_.load(std::memory_order_relaxed)) return *p;
    // Both are kept until the process ends (objects may outlive this cache).
    kept_ = new TTypeLibPtr(LoadTypeLibBesideModule(win::ModuleFileName(), fileName_));
    // The aliasing constructor with an empty owner yields a pointer without a control block, so
    // copies touch no counter. kept_ holds the real ownership and must never be released.
    auto* p = new TTypeLibPtr(TTypeLibPtr(), kept_->get());
    cached_.store(p, std::memory_order_release);
    return *p;
  }

 private:
  const char16_t* fileName_;
  std::mutex mutex_;
  const TTypeLibPtr* kept_ = nullptr;
  std::atomic<const TTypeLibPtr*> cached_{nullptr};
};
}  // namespace

TTypeLibPtr GetStdXMLTypeLib() {
  static TLibraryCache cache(u"StdXML.tlb");
  return cache.Get();
}

TTypeLibPtr GetDacTypeLib() {
  static TLibraryCache cache(u"DAC.tlb");
  return cache.Get();
}

const TInterfaceDecl* FindInterfaceDecl(const TGUID& iid) {
  // The StdXML list is searched first, so its declaration wins if both lists hold the same IID.
  for (auto* list : {&StdXMLInterfaceDecls(), &DacInterfaceDecls()})
    for (const TInterfaceDecl* d : *list)
      if (d->IID == iid) return d;
  return nullptr;
}
