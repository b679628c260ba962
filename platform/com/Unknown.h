// Reference-counted interfaces: IUnknown, IDispatch, the smart pointer
// TComPtr and the base TInterfacedObject with its per-class interface table.
//
// Interfaces inherit their parent virtually, so an object holds a single
// IUnknown (and IDispatch) however many interfaces it implements, and the
// base classes' implementations of those methods serve them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

class Variant;
class ITypeInfo;

struct IUnknown {
  static constexpr TGUID IID = GUIDOf("{00000000-0000-0000-C000-000000000046}");
  static constexpr const char* InterfaceName = "IUnknown";
  // Sets *out to the interface (reference added) or nullptr and E_NOINTERFACE.
  virtual HRESULT QueryInterface(const TGUID& iid, void** out) = 0;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

  template <class I>
  HRESULT QueryInterface(I** out) {
    return QueryInterface(I::IID, reinterpret_cast<void**>(out));
  }

 protected:
  ~IUnknown() = default;
};

using TDispID = int32_t;
constexpr TDispID DISPID_VALUE = 0;
constexpr TDispID DISPID_UNKNOWN = -1;

enum : uint16_t {
  DISPATCH_METHOD = 1,
  DISPATCH_PROPERTYGET = 2,
  DISPATCH_PROPERTYPUT = 4,
  DISPATCH_PROPERTYPUTREF = 8,
};

// What a failed Invoke reports (the error info of the failed call).
struct TExcepInfo {
  HRESULT SCode = 0;
  WideString Source;
  WideString Description;
  WideString HelpFile;
  int HelpContext = 0;
};

struct IDispatch : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{00020400-0000-0000-C000-000000000046}");
  static constexpr const char* InterfaceName = "IDispatch";
  using ParentInterface = IUnknown;
  virtual HRESULT GetTypeInfoCount(int32_t* count) = 0;
  // The type description of the object's dual interface (owned by its library).
  virtual HRESULT GetTypeInfo(int32_t index, const ITypeInfo** info) = 0;
  // Names are matched without regard to case; unknown names give DISPID_UNKNOWN
  // and DISP_E_UNKNOWNNAME.
  virtual HRESULT GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) = 0;
  // Arguments in call order, first argument first; for a property put the
  // new value is the last argument. result may be nullptr.
  virtual HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result,
                         TExcepInfo* excepInfo, int32_t* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

// ---- smart pointer ---------------------------------------------------------
template <class T>
class TComPtr {
 public:
  TComPtr() = default;
  TComPtr(std::nullptr_t) {}
  TComPtr(T* p) : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  TComPtr(const TComPtr& o) : TComPtr(o.FPtr) {}
  TComPtr(TComPtr&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
  TComPtr(const TComPtr<U>& o) : TComPtr(static_cast<T*>(o.get())) {}
  ~TComPtr() {
    if (FPtr) FPtr->Release();
  }

  TComPtr& operator=(const TComPtr& o) {  // NOLINT(bugprone-unhandled-self-assignment): copy and swap
    TComPtr(o).swap(*this);
    return *this;
  }
  TComPtr& operator=(TComPtr&& o) noexcept {
    TComPtr(std::move(o)).swap(*this);
    return *this;
  }
  TComPtr& operator=(T* p) {
    TComPtr(p).swap(*this);
    return *this;
  }
  TComPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  T* get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  void reset() {
    if (T* p = std::exchange(FPtr, nullptr)) p->Release();
  }
  void swap(TComPtr& o) noexcept { std::swap(FPtr, o.FPtr); }

  // Takes over a reference already counted for us / gives ours away.
  static TComPtr Attach(T* p) {
    TComPtr r;
    r.FPtr = p;
    return r;
  }
  T* Detach() { return std::exchange(FPtr, nullptr); }
  // For out arguments of QueryInterface-style calls.
  T** Put() {
    reset();
    return &FPtr;
  }

  // QueryInterface for another interface; empty when unsupported.
  template <class I>
  TComPtr<I> As() const {
    I* out = nullptr;
    if (FPtr) FPtr->QueryInterface(I::IID, reinterpret_cast<void**>(&out));
    return TComPtr<I>::Attach(out);
  }

  friend bool operator==(const TComPtr& a, const TComPtr& b) { return a.FPtr == b.FPtr; }
  friend bool operator==(const TComPtr& a, std::nullptr_t) { return a.FPtr == nullptr; }

 private:
  T* FPtr = nullptr;
};

// Delphi's Supports: true and the interface in out when obj has it.
template <class I, class T>
bool Supports(T* obj, TComPtr<I>& out) {
  out = nullptr;
  if (!obj) return false;
  I* p = nullptr;
  if (Failed(obj->QueryInterface(I::IID, reinterpret_cast<void**>(&p))) || !p) return false;
  out = TComPtr<I>::Attach(p);
  return true;
}
template <class I, class T>
bool Supports(const TComPtr<T>& obj, TComPtr<I>& out) {
  return Supports(obj.get(), out);
}

// ---- the reference-counted base ------------------------------------------
// Created with a count of 0: the first smart pointer that takes the object
// counts the first reference, and the last Release deletes it.
class TInterfacedObject : public virtual IUnknown {
 public:
  TInterfacedObject() = default;
  TInterfacedObject(const TInterfacedObject&) = delete;
  TInterfacedObject& operator=(const TInterfacedObject&) = delete;

  HRESULT QueryInterface(const TGUID& iid, void** out) override;
  int32_t AddRef() override;
  int32_t Release() override;
  int32_t RefCount() const { return FRefCount.load(std::memory_order_relaxed); }

 protected:
  virtual ~TInterfacedObject() = default;
  // The interface table of the class: the interface for iid, or nullptr.
  // TComObject<...> fills it from its interface list; a class adds entries
  // by overriding and falling back to its base.
  virtual void* FindInterface(const TGUID& iid);

 private:
  std::atomic<int32_t> FRefCount{0};
};

// The implementer's side of a dual interface (platform/com/Dual.h).
template <class I>
struct DualImpl;

namespace detail {
// The interface an entry of an interface list stands for.
template <class T>
struct InterfaceOf {
  using type = T;
};
template <class I>
struct InterfaceOf<DualImpl<I>> {
  using type = I;
};

// I and its parents, up to IUnknown, each as a pointer of its own type.
template <class T, class Self>
void* FindInChain(Self* self, const TGUID& iid) {
  using I = typename InterfaceOf<T>::type;
  if (iid == I::IID) return static_cast<I*>(self);
  if constexpr (!std::is_same_v<I, IUnknown>) return FindInChain<typename I::ParentInterface>(self, iid);
  return nullptr;
}
}  // namespace detail

// A reference-counted object implementing Intfs (and their parents).
template <class... Intfs>
class TComObject : public TInterfacedObject, public Intfs... {
 protected:
  void* FindInterface(const TGUID& iid) override {
    void* p = nullptr;
    ((p = p ? p : detail::FindInChain<Intfs>(this, iid)), ...);
    return p ? p : TInterfacedObject::FindInterface(iid);
  }
};

// new T(args...) held by a smart pointer.
template <class T, class... Args>
TComPtr<T> MakeCom(Args&&... args) {
  return TComPtr<T>(new T(std::forward<Args>(args)...));
}
