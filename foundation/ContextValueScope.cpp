/*
 * Overrides one context value for the length of a scope and restores the earlier text at its end;
 * with a null context it does nothing.
 */
#include "foundation/ContextValueScope.h"

#include <utility>

#include "foundation/Errors.h"

TContextValueScope::TContextValueScope(IXMLContext* context, WideString name, const WideString& value)
    : FContext(context), FName(std::move(name)) {
  if (!FContext) return;
  FOld = FContext->GetValue(FName);
  FContext->SetValue(FName, value);
}

TContextValueScope::~TContextValueScope() {
  if (!FContext) return;
  try {
    FContext->SetValue(FName, FOld);
  } catch (...) {
    TraceSwallowed(u"TContextValueScope", u"Destroy - SetValue");
  }
}

void TContextValueScope::Set(const WideString& value) {
  if (FContext) FContext->SetValue(FName, value);
}
