/*
 * Answers IDispatch from the type information of one dual interface, and makes late-bound calls on
 * any IDispatch. On the object's side GetIDsOfNames turns a name into an identifier, then Invoke
 * finds the member by identifier and flags and runs its stored Invoker, turning exceptions into
 * statuses. On the caller's side DispatchInvoke takes the same two steps, through GetDispID first,
 * and turns failed statuses back into exceptions.
 */
#include "platform/com/AutoObject.h"

#include "platform/win/Format.h"

TAutoDispatch::TAutoDispatch(TTypeLibPtr lib, const TGUID& dualIID) : FLib(std::move(lib)), FInfo(nullptr) {
  if (!FLib) throw EOleSysError(HResultMessage(TYPE_E_ELEMENTNOTFOUND), TYPE_E_ELEMENTNOTFOUND);
  FInfo = &FLib->GetTypeInfoOfGuid(dualIID);
}

HRESULT TAutoDispatch::GetTypeInfoCount(int32_t* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT TAutoDispatch::GetTypeInfo(int32_t index, const ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  *info = FInfo;
  return S_OK;
}

HRESULT TAutoDispatch::GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) {
  if (count <= 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  ids[0] = FInfo->IDOfName(names[0]);
  // Named arguments are not supported: further names stay unknown.
  for (int32_t i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  // A second name fails the whole call even when the first was found, but ids[0] is still filled
  // in.
  return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT TAutoDispatch::Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result,
                              TExcepInfo* excepInfo, int32_t* argErr) {
  const TTypeMethod* m = FInfo->FindMember(id, flags);
  if (!m || !m->Invoker) return DISP_E_MEMBERNOTFOUND;
  // The count must match exactly, as no argument is optional; for a property write the value
  // counts as the last one.
  if (argCount != int32_t(m->Params.size())) return DISP_E_BADPARAMCOUNT;
  if (argCount > 0 && !args) return E_POINTER;
  try {
    Variant scratch;
    m->Invoker(static_cast<IUnknown*>(this), args, argCount, result ? result : &scratch);
    return S_OK;
  } catch (const comdetail::TArgumentError& e) {
    if (argErr) *argErr = e.index;
    return DISP_E_TYPEMISMATCH;
  } catch (...) {
    // This has to run inside the catch and before GetErrorInfo, which reads the error information
    // recorded for the exception.
    HRESULT hr = HandleSafeCallException(FInfo->IID());
    TErrorInfo info;
    GetErrorInfo(info);
    if (excepInfo) {
      excepInfo->SCode = hr;
      excepInfo->Source = info.Source;
      excepInfo->Description = info.Description;
      excepInfo->HelpFile = info.HelpFile;
      excepInfo->HelpContext = info.HelpContext;
    }
    return DISP_E_EXCEPTION;
  }
}

TDispID GetDispID(IDispatch* obj, const WideString& name) {
  if (!obj) throw EOleSysError(HResultMessage(E_POINTER), E_POINTER);
  TDispID id = DISPID_UNKNOWN;
  if (Failed(obj->GetIDsOfNames(&name, 1, &id)) || id == DISPID_UNKNOWN)
    throw EOleError(Format(u"Method '%s' not supported by automation object", {name}));
  return id;
}

Variant DispatchInvoke(IDispatch* obj, const WideString& name, uint16_t flags, std::vector<Variant> args) {
  TDispID id = GetDispID(obj, name);
  Variant result;
  TExcepInfo excep;
  int32_t argErr = -1;
  HRESULT hr = obj->Invoke(id, flags, args.data(), int32_t(args.size()), &result, &excep, &argErr);
  if (hr == DISP_E_EXCEPTION) {
    // A code that is not negative would not read as a failure, so E_UNEXPECTED takes its place.
    HRESULT code = excep.SCode < 0 ? excep.SCode : E_UNEXPECTED;
    WideString message = TrimErrorDescription(excep.Description);
    if (message.empty()) message = HResultMessage(code);
    throw EOleException(message, code, excep.Source, excep.HelpFile, excep.HelpContext);
  }
  if (Failed(hr)) {
    WideString message = HResultMessage(hr);
    // argErr counts from 0 and the message from 1, so index 0 is reported as argument 1. It is
    // still -1 when the callee named no argument, and then the plain message is used.
    if (hr == DISP_E_TYPEMISMATCH && argErr >= 0)
      message = Format(u"%s (argument %d of '%s')", {TrimErrorDescription(message), argErr + 1, name});
    throw EOleSysError(message, hr);
  }
  return result;
}
