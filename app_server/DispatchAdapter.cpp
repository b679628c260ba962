#include "app_server/DispatchAdapter.h"

#include "platform/com/ErrorInfo.h"
#include "platform/com/Variant.h"

namespace {
// What an unbound adapter answers for a member: any identifier but the
// "unknown" one, so that the script goes on to call it.
constexpr TDispID kIgnoredMember = DISPID_VALUE;
}  // namespace

TDispatchAdapter::TDispatchAdapter(const WideString& Name, IDispatch* Dispatch) : FName(Name), FDispatch(Dispatch) {}

HRESULT TDispatchAdapter::QueryInterface(const TGUID& iid, void** out) {
  if (!out) return E_POINTER;
  if (Succeeded(TComObject::QueryInterface(iid, out))) return S_OK;
  *out = nullptr;
  if (!FDispatch) return E_NOINTERFACE;
  return FDispatch->QueryInterface(iid, out);
}

HRESULT TDispatchAdapter::Unbound(const char16_t* method) const {
  try {
    throw Exception(WideString(u"TDispatchAdapter.") + method + u" - Dispatch is nil - " + FName);
  } catch (...) {
    return HandleSafeCallException(IDispatch::IID);
  }
}

HRESULT TDispatchAdapter::GetTypeInfoCount(int32_t* count) {
  if (!FDispatch) {
    if (count) *count = 0;
    return Unbound(u"GetTypeInfoCount");
  }
  return FDispatch->GetTypeInfoCount(count);
}

HRESULT TDispatchAdapter::GetTypeInfo(int32_t index, const ITypeInfo** info) {
  if (!FDispatch) {
    if (info) *info = nullptr;
    return Unbound(u"GetTypeInfo");
  }
  return FDispatch->GetTypeInfo(index, info);
}

HRESULT TDispatchAdapter::GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) {
  if (FDispatch) return FDispatch->GetIDsOfNames(names, count, ids);
  if (ids)
    for (int32_t i = 0; i < count; ++i) ids[i] = kIgnoredMember;
  return S_OK;
}

HRESULT TDispatchAdapter::Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result,
                                 TExcepInfo* excepInfo, int32_t* argErr) {
  if (FDispatch) return FDispatch->Invoke(id, flags, args, argCount, result, excepInfo, argErr);
  if (result) result->Clear();
  return S_OK;
}
