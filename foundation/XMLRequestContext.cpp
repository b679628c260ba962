/*
 * Keeps the values a request runs on and lets them be put aside and brought back. FContext is
 * filled through Assign and never swapped, so pointers to it stay valid, while saving pushes a
 * separate copy on a stack created at the first save.
 */
#include "foundation/Errors.h"
#include "foundation/XMLRequestContextPrivate.h"

TRequestContext::TRequestContext() : FContext(MakeCom<TXMLContext>()) {}

void TRequestContext::SaveContext() {
  TComPtr<TXMLHashMap> copy = MakeCom<TXMLHashMap>();
  copy->Assign(FContext.get());
  if (!FSavedContexts) FSavedContexts = std::make_unique<std::vector<TComPtr<IXMLContext>>>();
  FSavedContexts->push_back(TComPtr<IXMLContext>(copy.get()));
}

void TRequestContext::RestoreContext() {
  if (!FSavedContexts) return;
  // The -1 is the index of the last entry in an empty list: count 0 minus 1.
  if (FSavedContexts->empty()) throw EListError(u"List index out of bounds (" + IntToStrW(-1) + u")");
  TComPtr<IXMLContext> saved = FSavedContexts->back();
  FContext->Assign(saved.get());
  FSavedContexts->pop_back();
}

WideString TRequestContext::GlobalValue(const WideString& Name) const {
  return FGlobalParams ? FGlobalParams->GetValue(Name) : WideString();
}

void TRequestContext::CopyFrom(const TRequestContext& Source) {
  FContext->Assign(Source.FContext.get());
  if (Source.FSavedContexts) {
    if (!FSavedContexts) FSavedContexts = std::make_unique<std::vector<TComPtr<IXMLContext>>>();
    *FSavedContexts = *Source.FSavedContexts;
  }
  FCookies.Assign(Source.FCookies);
  FHTTPFields.Assign(Source.FHTTPFields);
  FGlobalParams = Source.FGlobalParams;
}

WideString TRequestContext::GetValue(std::u16string_view name) const {
  try {
    return FContext->Get(TContextKey(name));
  } catch (...) {
    // A trace line must not fail the request, so a failed read counts as empty.
    return {};
  }
}
