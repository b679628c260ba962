// Context maps: TXMLHashMap, the case-insensitive table from a name to a
// value, a tag and an object, kept in insertion order; and TXMLContext, the
// request context built on one, whose value lookups fall back to two parent
// maps, Profile and GlobalParams.
//
// Every item also carries the client-supplied mark: values that came from the
// client (query and form fields, cookies, uploads) are set with
// SetClientValue, and sinks that paste context text ask IsClientSupplied.
// Any other write of the value clears the mark; copies (Merge, Assign, Clone)
// keep it.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/ContextTable.h"
#include "foundation/Trace.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// The client-supplied mark of context items (a plain interface of both
// classes; exceptions pass with their class).
struct IXMLContextMarks : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{7BA89AD4-2E92-4FB3-81E1-107151F564B9}");
  static constexpr const char* InterfaceName = "IXMLContextMarks";
  using ParentInterface = IUnknown;
  // Sets the value and marks it as client-supplied, adding the item when absent.
  virtual void SetClientValue(const WideString& name, const WideString& value) = 0;
  // The value GetValue gives (for a context, through its fall-back) and its mark.
  virtual WideString GetValueAndMark(const WideString& name, bool& clientSupplied) = 0;
  // Whether the name is there (for a context, through its fall-back, as
  // IndexOf tells); when it is, its value and mark, as GetValueAndMark gives.
  virtual bool FindValueAndMark(const WideString& name, WideString& value, bool& clientSupplied) = 0;
  // The mark of the item at the index (index errors as for the other index calls).
  virtual bool IsClientSuppliedByIndex(int32_t index) = 0;

 protected:
  ~IXMLContextMarks() = default;
};

// The tag type of the interfaces.
using TContextTag = comdetail::MemberTraits<decltype(&IXMLContext2::GetTag)>::Result;

// Made in place by the table (every member after name has its initializer).
struct TContextItem {
  int32_t index = 0;
  std::u16string_view name;  // as first given, cut to 256 characters; kept by the table
  WideString value{};
  intptr_t tag = 0;  // pointer-sized: hosts keep an object there
  TComPtr<IUnknown> object{};
  bool clientSupplied = false;
};

// The context map. Lookups are case-insensitive (names compared as
// upper-cased); an item
// keeps the spelling of the name under which it was first added.
class TXMLHashMap : public TAutoIntfObject<DualImpl<IXMLContext>, IXMLContext2, IXMLContextMarks> {
 public:
  // Fails with the type library's error when "StdXML.tlb" cannot be loaded.
  TXMLHashMap();
  ~TXMLHashMap() override;

  // IXMLContext
  // GetSelf: a process-unique identity, never reused
  TAVRIK_OVERRIDES(TAVRIK_IXMLCONTEXT)

  // IXMLContext2
  TAVRIK_OVERRIDES(TAVRIK_IXMLCONTEXT2)

  // IXMLContextMarks
  void SetClientValue(const WideString& name, const WideString& value) override;
  WideString GetValueAndMark(const WideString& name, bool& clientSupplied) override;
  bool FindValueAndMark(const WideString& name, WideString& value, bool& clientSupplied) override;
  bool IsClientSuppliedByIndex(int32_t index) override;

  // Number of bucket levels (4 when created; Clear keeps them).
  int32_t Levels() const { return FTable.Levels(); }
  // Drops every item as Clear does, without the bucket levels' count of
  // them: for the map of a context that goes away.
  void Drop() { FTable.Drop(); }

  // The calls of a key; each call above that takes a name makes the name's
  // key and comes here.
  // Whether the item is there; when it is, its value and mark.
  bool Find(const TContextKey& key, WideString& value, bool& clientSupplied) const;
  // The value (empty when absent), with its mark.
  WideString Get(const TContextKey& key, bool& clientSupplied) const;
  WideString Get(const TContextKey& key) const;
  // Sets the value and its mark, adding the item when absent.
  void Set(const TContextKey& key, const WideString& value, bool clientSupplied = false);

 protected:
  // Creates the item of a name that is absent.
  virtual TContextItem* AddItem(const WideString& name);

 private:
  TContextItem* ItemOf(const TContextKey& key) const { return FTable.Find(key); }
  TContextItem* NewItem(const TContextKey& key);  // the key is absent
  TContextItem* Obtain(const TContextKey& key);
  TContextItem& At(int32_t index) const;  // raises the list index error

  TContextTable<TContextItem> FTable;
  int64_t FId;
};

// What TXMLContext::IndexOf adds to a parent's index: no own index reaches it.
inline constexpr int32_t kParentIndexBase = 1 << 30;

// The request context: its own map plus the parents Profile and
// GlobalParams, which answer GetValue, Get_Values and IndexOf for names the
// own map lacks. Everything else is the own map's.
class TXMLContext : public TAutoIntfObject<DualImpl<IXMLContext>, IXMLContext3, IXMLContextMarks> {
 public:
  TXMLContext();
  ~TXMLContext() override;

  // IXMLContext
  // Merge: merges into the own map, then takes over the source's parents when it
  // is a context (IXMLContext3), also when they are none.
  // GetValue: the own value when the own map holds the name (even empty), else
  // Profile's when it holds the name, else GlobalParams'.
  // IndexOf: the own index; for a name only a parent holds, that parent's index of it
  // offset by kParentIndexBase. Such an answer tells that the name exists; index calls
  // always address the own map, so it fails there instead of naming an own item.
  // Clear: the own map only
  // Clone: fails: contexts are not cloned
  // GetSelf: that of the own map
  TAVRIK_OVERRIDES(TAVRIK_IXMLCONTEXT)

  // IXMLContext2 (the own map)
  TAVRIK_OVERRIDES(TAVRIK_IXMLCONTEXT2)

  // IXMLContext3
  TComPtr<IXMLContext2> GetGlobalParams() override { return FGlobalParams; }
  TComPtr<IXMLContext2> GetProfile() override { return FProfile; }
  void SetGlobalParams(IXMLContext2* Value) override { FGlobalParams.Set(Value); }
  void SetProfile(IXMLContext2* Value) override { FProfile.Set(Value); }

  // IXMLContextMarks (the value and mark through the fall-back)
  void SetClientValue(const WideString& name, const WideString& value) override;
  WideString GetValueAndMark(const WideString& name, bool& clientSupplied) override;
  bool FindValueAndMark(const WideString& name, WideString& value, bool& clientSupplied) override;
  bool IsClientSuppliedByIndex(int32_t index) override;

  TXMLHashMap& Own() const { return *FOwn; }

  // The calls of a key, as those of TXMLHashMap: Find and Get through the
  // fall-back (the own map, then Profile, then GlobalParams, one key for all
  // three), Set in the own map.
  bool Find(const TContextKey& key, WideString& value, bool& clientSupplied);
  WideString Get(const TContextKey& key, bool& clientSupplied);
  WideString Get(const TContextKey& key);
  void Set(const TContextKey& key, const WideString& value, bool clientSupplied = false) {
    FOwn->Set(key, value, clientSupplied);
  }

 private:
  // A parent map, with what it is found to be when it is set, so that a
  // lookup asks it without a cast.
  struct TParent {
    TComPtr<IXMLContext2> Map;
    TXMLContext* Context = nullptr;
    TXMLHashMap* HashMap = nullptr;
    IXMLContextMarks* Marks = nullptr;
    void Set(IXMLContext2* Value);
    operator const TComPtr<IXMLContext2>&() const { return Map; }
    explicit operator bool() const { return bool(Map); }
    IXMLContext2* operator->() const { return Map.get(); }
    bool Find(const TContextKey& key, WideString& value, bool& clientSupplied) const;
  };

  TComPtr<TXMLHashMap> FOwn;
  TParent FGlobalParams;
  TParent FProfile;
};

// The value GetValue gives of a key; a map of this unit is asked without
// the dual call.
WideString ContextValue(IXMLContext* context, const TContextKey& key);
inline WideString ContextValue(const TComPtr<IXMLContext>& context, const TContextKey& key) {
  return ContextValue(context.get(), key);
}

// A context map read as trace values, so the filter maps of
// TLogSettings::LevelSources (source name to "0" or "1") and request
// contexts can be the context maps the host keeps. Holds a counted
// reference; a missing context, or a lookup that fails, reads as empty.
class TContextTraceValues : public ITraceValues {
 public:
  explicit TContextTraceValues(IXMLContext* context) : FContext(context) {}
  WideString GetValue(std::u16string_view name) const override;

 private:
  TComPtr<IXMLContext> FContext;
};
