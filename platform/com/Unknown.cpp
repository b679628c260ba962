/*
 * Counts references for the objects built on it and answers interface queries through the
 * overridable FindInterface.
 */
#include "platform/com/Unknown.h"

HRESULT TInterfacedObject::QueryInterface(const TGUID& iid, void** out) {
  if (!out) return E_POINTER;
  void* p = FindInterface(iid);
  *out = p;
  if (!p) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

int32_t TInterfacedObject::AddRef() { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t TInterfacedObject::Release() {
  // Acquire-release makes other threads' earlier writes visible before the delete; n outlives the
  // object.
  int32_t n = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

void* TInterfacedObject::FindInterface(const TGUID& iid) {
  if (iid == IUnknown::IID) return static_cast<IUnknown*>(this);
  return nullptr;
}
