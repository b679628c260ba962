// Automation objects and late-bound calls.
//
// TAutoIntfObject<Intfs...> is the base of the framework's automation
// objects: reference counted, with QueryInterface over Intfs (and their
// parents), and IDispatch answered from the type information of one dual
// interface of a type library, so that scripts call its methods by name.
// Create it with the library and the GUID of that interface:
//
//   class TXMLFoo : public TAutoIntfObject<DualImpl<IXMLFoo>> {
//    public:
//     TXMLFoo() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLFoo::IID) {}
//     ...
//   };
//
// The constructor fails with EOleSysError "Element not found." when the
// library lacks the interface.
#pragma once

#include <vector>

#include "platform/com/TypeLib.h"

// IDispatch from a type description.
class TAutoDispatch : public virtual IDispatch {
 public:
  TAutoDispatch(TTypeLibPtr lib, const TGUID& dualIID);

  HRESULT GetTypeInfoCount(int32_t* count) override;
  HRESULT GetTypeInfo(int32_t index, const ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) override;
  HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result, TExcepInfo* excepInfo,
                 int32_t* argErr) override;

  const ITypeInfo& TypeInfo() const { return *FInfo; }
  const TTypeLibPtr& TypeLib() const { return FLib; }

 protected:
  ~TAutoDispatch() = default;

 private:
  TTypeLibPtr FLib;
  const ITypeInfo* FInfo;
};

template <class... Intfs>
class TAutoIntfObject : public TComObject<Intfs...>, public TAutoDispatch {
 public:
  TAutoIntfObject(TTypeLibPtr lib, const TGUID& dualIID) : TAutoDispatch(std::move(lib), dualIID) {}
};

// ---- late-bound calls on any IDispatch ---------------------------------------------
// The identifier of a member; raises EOleError "Method 'X' not supported by
// automation object" for an unknown name.
TDispID GetDispID(IDispatch* obj, const WideString& name);
// Invoke by name. A failure inside the call raises EOleException with its
// message (trimmed as for dual calls); a failure of the call itself
// (unknown member, argument count or type) raises EOleSysError.
Variant DispatchInvoke(IDispatch* obj, const WideString& name, uint16_t flags, std::vector<Variant> args = {});
// A method call (or property read when the member is a property).
inline Variant DispCall(IDispatch* obj, const WideString& name, std::vector<Variant> args = {}) {
  return DispatchInvoke(obj, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, std::move(args));
}
inline Variant DispGet(IDispatch* obj, const WideString& name, std::vector<Variant> args = {}) {
  return DispatchInvoke(obj, name, DISPATCH_PROPERTYGET, std::move(args));
}
// Property write: the value travels as the last argument.
inline void DispPut(IDispatch* obj, const WideString& name, const Variant& value, std::vector<Variant> args = {}) {
  args.push_back(value);
  DispatchInvoke(obj, name, DISPATCH_PROPERTYPUT, std::move(args));
}
