// TDispatchAdapter: a stable automation object that is handed once to a
// script engine while the object behind it changes from request to request.
//
// The engine keeps the adapter; the collection points it at the current
// request's object (SetDispatch) and unbinds it again (SetDispatch(nullptr))
// when the call or the request ends, so an engine never holds a request's
// objects beyond their use.
//
// Behaviour:
//  - QueryInterface answers IUnknown, IDispatch and IDispatchAdapter itself
//    and forwards every other interface to the held object (none without
//    one).
//  - GetTypeInfoCount, GetTypeInfo, GetIDsOfNames and Invoke are forwarded
//    to the held object, so scripts see its members, and its type
//    description tells them properties from methods.
//  - Without a held object, GetTypeInfoCount and GetTypeInfo fail with
//    "TDispatchAdapter.GetTypeInfoCount - Dispatch is nil - " + Name
//    (resp. "TDispatchAdapter.GetTypeInfo - ...") as the call's error
//    information, while GetIDsOfNames and Invoke succeed without doing
//    anything: a script's call on an unbound object is silently ignored
//    (reads give an empty value).
#pragma once

#include "platform/com/StdXML.h"

class TDispatchAdapter : public TComObject<IDispatchAdapter, IDispatch> {
 public:
  explicit TDispatchAdapter(const WideString& Name = WideString(), IDispatch* Dispatch = nullptr);

  // ---- IDispatchAdapter ----
  TComPtr<IDispatch> GetDispatch() override { return FDispatch; }
  WideString GetName() override { return FName; }
  // nullptr releases the held object.
  void SetDispatch(IDispatch* Value) override { FDispatch = Value; }
  void SetName(const WideString& Value) override { FName = Value; }
  // Name compared without regard to case, without copying it.
  bool IsNamed(const WideString& Value) const { return SameTextW(FName, Value); }

  // ---- IUnknown ----
  HRESULT QueryInterface(const TGUID& iid, void** out) override;

  // ---- IDispatch ----
  HRESULT GetTypeInfoCount(int32_t* count) override;
  HRESULT GetTypeInfo(int32_t index, const ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) override;
  HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result, TExcepInfo* excepInfo,
                 int32_t* argErr) override;

 private:
  HRESULT Unbound(const char16_t* method) const;

  WideString FName;
  TComPtr<IDispatch> FDispatch;
};
