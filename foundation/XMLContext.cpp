#include "foundation/XMLContext.h"

#include <atomic>
#include <typeinfo>
#include <vector>

#include "foundation/XMLUtils.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/WideStrings.h"

namespace {

std::atomic<int64_t> nextMapId{1};

// Each thread takes its maps' ids in blocks, so making a map writes no
// memory that other threads are writing too.
int64_t NewMapId() {
  constexpr int64_t kBlock = 4096;
  thread_local int64_t next = 0, end = 0;
  if (next == end) {
    next = nextMapId.fetch_add(kBlock);
    end = next + kBlock;
  }
  return next++;
}

[[noreturn]] void RaiseNoInterface() { throw EOleSysError(HResultMessage(E_NOINTERFACE), E_NOINTERFACE); }

// XML 1.0 name characters (without ":", so names never carry a prefix).
bool IsNameStartUnit(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD);
}
bool IsNameUnit(char16_t c) {
  return IsNameStartUnit(c) || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The element name of an item: every unit that may not stand in an XML name
// at its place becomes "_". Surrogate pairs (U+10000..U+EFFFF) stay.
WideString ElementName(std::u16string_view name) {
  WideString out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    char16_t c = out[i];
    if (IsHighSurrogate(c) && i + 1 < out.size() && IsLowSurrogate(out[i + 1]) && c <= 0xDB7F) {
      ++i;  // a pair below U+F0000
      continue;
    }
    if (!(i == 0 ? IsNameStartUnit(c) : IsNameUnit(c))) out[i] = u'_';
  }
  return out;
}

// Name=Value pairs of a parsed list into a map, as SetText and SetCommaText do.
void StoreNameValues(TXMLHashMap& map, const TWideStrings& list) {
  for (int i = 0; i < list.Count(); ++i) map.SetValue(list.GetName(i), list.GetValueFromIndex(i));
}

}  // namespace

// ---- TXMLHashMap -------------------------------------------------------------

TXMLHashMap::TXMLHashMap() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLContext::IID), FId(NewMapId()) {}

TXMLHashMap::~TXMLHashMap() = default;

TContextItem* TXMLHashMap::AddItem(const WideString& name) { return FTable.Add(TContextKey(name)); }

// A subclass's AddItem makes every item; this class's own items are added
// with the key already made.
inline TContextItem* TXMLHashMap::NewItem(const TContextKey& key) {
  if (typeid(*this) != typeid(TXMLHashMap)) return AddItem(WideString(key.Name()));
  return FTable.Add(key);
}

TContextItem* TXMLHashMap::Obtain(const TContextKey& key) {
  if (TContextItem* item = FTable.Find(key)) return item;
  return NewItem(key);
}

bool TXMLHashMap::Find(const TContextKey& key, WideString& value, bool& clientSupplied) const {
  TContextItem* item = FTable.Find(key);
  if (!item) return false;
  value = item->value;
  clientSupplied = item->clientSupplied;
  return true;
}

WideString TXMLHashMap::Get(const TContextKey& key, bool& clientSupplied) const {
  TContextItem* item = FTable.Find(key);
  clientSupplied = item && item->clientSupplied;
  return item ? item->value : WideString();
}

WideString TXMLHashMap::Get(const TContextKey& key) const {
  TContextItem* item = FTable.Find(key);
  return item ? item->value : WideString();
}

void TXMLHashMap::Set(const TContextKey& key, const WideString& value, bool clientSupplied) {
  TContextItem* item = FTable.Find(key);
  if (!item) item = NewItem(key);
  item->value = value;
  item->clientSupplied = clientSupplied;
}

TContextItem& TXMLHashMap::At(int32_t index) const {
  TContextItem* item = FTable.At(index);
  if (!item) throw EListError(Format(u"List index out of bounds (%d)", {index}));
  return *item;
}

void TXMLHashMap::Assign(IXMLContext* Source) {
  if (Source && Source->GetSelf() == FId) return;  // assigning a map to itself keeps it
  Clear();
  Merge(Source);
}

void TXMLHashMap::Merge(IXMLContext* Source) {
  if (!Source) return;
  TComPtr<IXMLContext2> source = TComPtr<IXMLContext>(Source).As<IXMLContext2>();
  if (!source) RaiseNoInterface();
  TComPtr<IXMLContextMarks> marks = source.As<IXMLContextMarks>();
  const int32_t count = source->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    WideString name = source->GetName(i);
    WideString value = source->GetValueByIndex(i);
    TContextTag tag = source->GetTagByIndex(i);
    TComPtr<IUnknown> object = source->GetObjectByIndex(i);
    bool client = marks && marks->IsClientSuppliedByIndex(i);
    TContextItem* item = Obtain(TContextKey(name));
    item->value = std::move(value);
    item->clientSupplied = client;
    item->tag = tag;
    item->object = std::move(object);
  }
}

void TXMLHashMap::Clear() { FTable.Clear(); }

TComPtr<IXMLContext> TXMLHashMap::Clone() {
  TComPtr<TXMLHashMap> copy = MakeCom<TXMLHashMap>();
  FTable.ForEachInBucketOrder([&](const TContextItem& item) {
    TContextItem* c = copy->Obtain(TContextKey(item.name));
    c->value = item.value;
    c->clientSupplied = item.clientSupplied;
  });
  return TComPtr<IXMLContext>(copy.get());
}

WideString TXMLHashMap::GetName(int32_t Index) { return WideString(At(Index).name); }

int64_t TXMLHashMap::GetSelf() { return FId; }

WideString TXMLHashMap::GetValue(const WideString& Name) { return Get(TContextKey(Name)); }

WideString TXMLHashMap::GetValueByIndex(int32_t Index) { return At(Index).value; }

WideString TXMLHashMap::GetXML(const WideString& RootName) {
  static constexpr std::u16string_view kCDataOpen = u"<![CDATA[", kCDataClose = u"]]>";
  // Sized for the whole text, so it is built without reallocation.
  size_t size = 2 * RootName.size() + 8;
  for (int32_t i = 0; i < FTable.Count(); ++i) {
    const TContextItem& item = *FTable.At(i);
    size += 2 * item.name.size() + item.value.size() + 32;
  }
  WideString out;
  out.reserve(size);
  if (!RootName.empty()) out.append(u"<").append(RootName).append(u">");
  for (int32_t i = 0; i < FTable.Count(); ++i) {
    const TContextItem& item = *FTable.At(i);
    if (item.name.empty()) continue;
    const WideString element = ElementName(item.name);
    out.append(u"<").append(element).append(u">");
    out.append(kCDataOpen);
    // A "]]>" inside the value closes one section and opens the next, so
    // the value reads back unchanged. Characters no XML 1.0 document can
    // hold become U+FFFD, so the text always reads back as a document.
    const WideString value = ReplaceNonXMLChars(item.value);
    size_t p = 0;
    for (size_t q; (q = value.find(kCDataClose, p)) != WideString::npos; p = q + 2) {
      out.append(value, p, q + 2 - p).append(kCDataClose).append(kCDataOpen);
    }
    out.append(value, p).append(kCDataClose);
    out.append(u"</").append(element).append(u">");
  }
  if (!RootName.empty()) out.append(u"</").append(RootName).append(u">");
  return out;
}

int32_t TXMLHashMap::IndexOf(const WideString& Name) {
  TContextItem* item = ItemOf(TContextKey(Name));
  return item ? item->index : -1;
}

void TXMLHashMap::SetValue(const WideString& Name, const WideString& Value) { Set(TContextKey(Name), Value); }

WideString TXMLHashMap::GetCommaText() {
  TWideStrings list;
  for (int32_t i = 0; i < FTable.Count(); ++i) {
    const TContextItem& item = *FTable.At(i);
    list.Add(WideString(item.name).append(u"=").append(item.value));
  }
  return list.GetCommaText();
}

void TXMLHashMap::SetCommaText(const WideString& Text) {
  Clear();
  TWideStrings list;
  list.SetCommaText(Text);
  StoreNameValues(*this, list);
}

int32_t TXMLHashMap::GetCount() { return FTable.Count(); }

WideString TXMLHashMap::GetText() {
  size_t size = 0;
  for (int32_t i = 0; i < FTable.Count(); ++i) size += FTable.At(i)->name.size() + FTable.At(i)->value.size() + 3;
  WideString out;
  out.reserve(size);
  for (int32_t i = 0; i < FTable.Count(); ++i) {
    const TContextItem& item = *FTable.At(i);
    out.append(item.name).append(u"=").append(item.value).append(u"\r\n");
  }
  return out;
}

void TXMLHashMap::SetText(const WideString& Text) {
  Clear();
  TWideStrings list;
  list.SetText(Text);
  StoreNameValues(*this, list);
}

WideString TXMLHashMap::Get_Values(const WideString& Name) { return Get(TContextKey(Name)); }

void TXMLHashMap::Set_Values(const WideString& Name, const WideString& Value) { Set(TContextKey(Name), Value); }

TComPtr<IXMLCursor> TXMLHashMap::GetCursor(const WideString& Name) {
  TContextItem* item = ItemOf(TContextKey(Name));
  if (!item || !item->object) return nullptr;
  TComPtr<IXMLCursor> cursor = item->object.As<IXMLCursor>();
  if (!cursor) RaiseNoInterface();
  return cursor;
}

void TXMLHashMap::SetCursor(const WideString& Name, IXMLCursor* Cursor) { SetObject(Name, Cursor); }

TContextTag TXMLHashMap::GetTag(const WideString& Name) {
  TContextItem* item = ItemOf(TContextKey(Name));
  return item ? TContextTag(item->tag) : 0;
}

TContextTag TXMLHashMap::GetTagByIndex(int32_t Index) { return TContextTag(At(Index).tag); }

TComPtr<IUnknown> TXMLHashMap::GetObject(const WideString& Name) {
  TContextItem* item = ItemOf(TContextKey(Name));
  return item ? item->object : nullptr;
}

TComPtr<IUnknown> TXMLHashMap::GetObjectByIndex(int32_t Index) { return At(Index).object; }

void TXMLHashMap::SetTag(const WideString& Name, TContextTag Tag) { Obtain(TContextKey(Name))->tag = Tag; }

void TXMLHashMap::SetObject(const WideString& Name, IUnknown* Obj) {
  const TContextKey key(Name);
  TContextItem* item = ItemOf(key);
  if (!item) {
    if (!Obj) return;
    item = NewItem(key);
  }
  item->object = Obj;
}

void TXMLHashMap::SetTagByIndex(int32_t Index, TContextTag Tag) { At(Index).tag = Tag; }

void TXMLHashMap::SetValueByIndex(int32_t Index, const WideString& Value) {
  TContextItem& item = At(Index);
  item.value = Value;
  item.clientSupplied = false;
}

void TXMLHashMap::SetValueAndObject(const WideString& Name, const WideString& Value, IUnknown* Obj) {
  TContextItem* item = Obtain(TContextKey(Name));
  item->value = Value;
  item->clientSupplied = false;
  item->object = Obj;
}

void TXMLHashMap::SetValueAndTag(const WideString& Name, const WideString& Value, TContextTag Tag) {
  TContextItem* item = Obtain(TContextKey(Name));
  item->value = Value;
  item->clientSupplied = false;
  item->tag = Tag;
}

void TXMLHashMap::SetClientValue(const WideString& name, const WideString& value) {
  Set(TContextKey(name), value, true);
}

WideString TXMLHashMap::GetValueAndMark(const WideString& name, bool& clientSupplied) {
  return Get(TContextKey(name), clientSupplied);
}

bool TXMLHashMap::FindValueAndMark(const WideString& name, WideString& value, bool& clientSupplied) {
  return Find(TContextKey(name), value, clientSupplied);
}

bool TXMLHashMap::IsClientSuppliedByIndex(int32_t index) { return At(index).clientSupplied; }

// ---- TXMLContext ---------------------------------------------------------------

namespace {

// Whether a parent holds the name, and its value and mark (parents without
// marks supply none).
// The asking context holds its parent, so the parent is asked without a
// reference of its own where it is one of ours: the application's context
// is the parent of every request, and a count changed at each lookup would
// be written by all the requests' threads at once.
bool ParentFind(IXMLContext2* parent, const WideString& name, WideString& value, bool& client) {
  if (auto* marks = dynamic_cast<IXMLContextMarks*>(parent)) return marks->FindValueAndMark(name, value, client);
  if (TComPtr<IXMLContextMarks> marks = TComPtr<IXMLContext2>(parent).As<IXMLContextMarks>())
    return marks->FindValueAndMark(name, value, client);
  client = false;
  value = parent->GetValue(name);
  return !value.empty() || parent->IndexOf(name) != -1;
}

// The contexts whose parents this thread is asking right now, a list
// through the lookups' own frames. A context met again further up its own
// chain (a parent cycle, as a Merge can make by taking over a parent that is
// the context itself) answers from its own map only, so a lookup always ends.
class TParentLookup;
thread_local const TParentLookup* askingParents = nullptr;

class TParentLookup {
 public:
  explicit TParentLookup(const TXMLContext* context) : context_(context), outer_(askingParents) {
    for (const TParentLookup* l = outer_; l; l = l->outer_)
      if (l->context_ == context) return;
    askingParents = this;
    entered_ = true;
  }
  ~TParentLookup() {
    if (entered_) askingParents = outer_;
  }
  TParentLookup(const TParentLookup&) = delete;
  TParentLookup& operator=(const TParentLookup&) = delete;
  // False when the context is already being asked further up.
  bool Entered() const { return entered_; }

 private:
  const TXMLContext* context_;
  const TParentLookup* outer_;
  bool entered_ = false;
};

}  // namespace

TXMLContext::TXMLContext() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLContext::IID), FOwn(MakeCom<TXMLHashMap>()) {}

TXMLContext::~TXMLContext() { FOwn->Drop(); }

void TXMLContext::Assign(IXMLContext* Source) {
  if (Source && Source->GetSelf() == FOwn->GetSelf()) return;  // a context assigned to itself
  FOwn->Clear();
  Merge(Source);
}

void TXMLContext::Merge(IXMLContext* Source) {
  FOwn->Merge(Source);
  if (!Source) return;
  if (TComPtr<IXMLContext3> context = TComPtr<IXMLContext>(Source).As<IXMLContext3>()) {
    FGlobalParams.Set(context->GetGlobalParams().get());
    FProfile.Set(context->GetProfile().get());
  }
}

void TXMLContext::Clear() { FOwn->Clear(); }

TComPtr<IXMLContext> TXMLContext::Clone() { throw Exception(u"TXMLContext.Clone no implemtened"); }

WideString TXMLContext::GetName(int32_t Index) { return FOwn->GetName(Index); }

int64_t TXMLContext::GetSelf() { return FOwn->GetSelf(); }

WideString TXMLContext::GetValueAndMark(const WideString& name, bool& clientSupplied) {
  return Get(TContextKey(name), clientSupplied);
}

// Set for every request's context: the two classes of this unit are told
// by their exact type and reached from the whole object's address (a cast
// across the interfaces costs more than the lookups it saves).
void TXMLContext::TParent::Set(IXMLContext2* Value) {
  Map = Value;
  Context = nullptr;
  HashMap = nullptr;
  Marks = nullptr;
  if (!Value) return;
  const std::type_info& type = typeid(*Value);
  if (type == typeid(TXMLContext)) {
    Context = static_cast<TXMLContext*>(dynamic_cast<void*>(Value));
    Marks = Context;
  } else if (type == typeid(TXMLHashMap)) {
    HashMap = static_cast<TXMLHashMap*>(dynamic_cast<void*>(Value));
    Marks = HashMap;
  } else {
    Marks = dynamic_cast<IXMLContextMarks*>(Value);
  }
}

bool TXMLContext::TParent::Find(const TContextKey& key, WideString& value, bool& clientSupplied) const {
  if (Context) return Context->Find(key, value, clientSupplied);
  if (HashMap) return HashMap->Find(key, value, clientSupplied);
  const WideString name(key.Name());
  if (Marks) return Marks->FindValueAndMark(name, value, clientSupplied);
  return ParentFind(Map.get(), name, value, clientSupplied);
}

bool TXMLContext::FindValueAndMark(const WideString& name, WideString& value, bool& clientSupplied) {
  return Find(TContextKey(name), value, clientSupplied);
}

// Each map is searched once: the own map, then Profile, then GlobalParams.
bool TXMLContext::Find(const TContextKey& key, WideString& value, bool& clientSupplied) {
  if (FOwn->Find(key, value, clientSupplied)) return true;
  TParentLookup lookup(this);
  if (!lookup.Entered()) return false;
  if (FProfile && FProfile.Find(key, value, clientSupplied)) return true;
  return FGlobalParams && FGlobalParams.Find(key, value, clientSupplied);
}

WideString TXMLContext::Get(const TContextKey& key, bool& clientSupplied) {
  WideString v;
  if (!Find(key, v, clientSupplied)) {
    clientSupplied = false;
    v.clear();
  }
  return v;
}

WideString TXMLContext::Get(const TContextKey& key) {
  WideString v;
  bool client;
  if (!Find(key, v, client)) v.clear();
  return v;
}

WideString TXMLContext::GetValue(const WideString& Name) { return Get(TContextKey(Name)); }

WideString TXMLContext::GetValueByIndex(int32_t Index) { return FOwn->GetValueByIndex(Index); }

WideString TXMLContext::GetXML(const WideString& RootName) { return FOwn->GetXML(RootName); }

int32_t TXMLContext::IndexOf(const WideString& Name) {
  int32_t i = FOwn->IndexOf(Name);
  if (i != -1) return i;
  TParentLookup lookup(this);
  if (!lookup.Entered()) return i;
  if (i == -1 && FProfile) i = FProfile->IndexOf(Name);
  if (i == -1 && FGlobalParams) i = FGlobalParams->IndexOf(Name);
  // A parent that is a context answers with the offset already.
  return i == -1 || i >= kParentIndexBase ? i : kParentIndexBase + i;
}

void TXMLContext::SetValue(const WideString& Name, const WideString& Value) { FOwn->SetValue(Name, Value); }
WideString TXMLContext::GetCommaText() { return FOwn->GetCommaText(); }
void TXMLContext::SetCommaText(const WideString& Text) { FOwn->SetCommaText(Text); }
int32_t TXMLContext::GetCount() { return FOwn->GetCount(); }
WideString TXMLContext::GetText() { return FOwn->GetText(); }
void TXMLContext::SetText(const WideString& Text) { FOwn->SetText(Text); }
WideString TXMLContext::Get_Values(const WideString& Name) { return Get(TContextKey(Name)); }
void TXMLContext::Set_Values(const WideString& Name, const WideString& Value) { FOwn->SetValue(Name, Value); }
TComPtr<IXMLCursor> TXMLContext::GetCursor(const WideString& Name) { return FOwn->GetCursor(Name); }
void TXMLContext::SetCursor(const WideString& Name, IXMLCursor* Cursor) { FOwn->SetCursor(Name, Cursor); }

TContextTag TXMLContext::GetTag(const WideString& Name) { return FOwn->GetTag(Name); }
TContextTag TXMLContext::GetTagByIndex(int32_t Index) { return FOwn->GetTagByIndex(Index); }
TComPtr<IUnknown> TXMLContext::GetObject(const WideString& Name) { return FOwn->GetObject(Name); }
TComPtr<IUnknown> TXMLContext::GetObjectByIndex(int32_t Index) { return FOwn->GetObjectByIndex(Index); }
void TXMLContext::SetTag(const WideString& Name, TContextTag Tag) { FOwn->SetTag(Name, Tag); }
void TXMLContext::SetObject(const WideString& Name, IUnknown* Obj) { FOwn->SetObject(Name, Obj); }
void TXMLContext::SetTagByIndex(int32_t Index, TContextTag Tag) { FOwn->SetTagByIndex(Index, Tag); }
void TXMLContext::SetValueByIndex(int32_t Index, const WideString& Value) { FOwn->SetValueByIndex(Index, Value); }
void TXMLContext::SetValueAndObject(const WideString& Name, const WideString& Value, IUnknown* Obj) {
  FOwn->SetValueAndObject(Name, Value, Obj);
}
void TXMLContext::SetValueAndTag(const WideString& Name, const WideString& Value, TContextTag Tag) {
  FOwn->SetValueAndTag(Name, Value, Tag);
}

void TXMLContext::SetClientValue(const WideString& name, const WideString& value) { FOwn->SetClientValue(name, value); }
bool TXMLContext::IsClientSuppliedByIndex(int32_t index) { return FOwn->IsClientSuppliedByIndex(index); }

namespace {

// GetValue of a key: a map of this unit, told by its exact type, is asked
// without the dual call.
WideString ValueOf(IXMLContext* context, const TContextKey& key) {
  const std::type_info& type = typeid(*context);
  if (type == typeid(TXMLContext)) return static_cast<TXMLContext*>(dynamic_cast<void*>(context))->Get(key);
  if (type == typeid(TXMLHashMap)) return static_cast<TXMLHashMap*>(dynamic_cast<void*>(context))->Get(key);
  return context->GetValue(WideString(key.Name()));
}

}  // namespace

WideString ContextValue(IXMLContext* context, const TContextKey& key) { return ValueOf(context, key); }

// ---- TContextTraceValues -------------------------------------------------------

WideString TContextTraceValues::GetValue(std::u16string_view name) const {
  if (!FContext) return {};
  try {
    return FContext->GetValue(WideString(name));
  } catch (const Exception&) {
    return {};
  }
}
