// TRequestContext: what a request was asked with and reads as it runs — its
// context (TXMLContext) and the contexts saved over it (SaveContext,
// RestoreContext), the cookies and HTTP fields of the client, the path of
// the URL, the global parameters and the entry context that only
// snapshots keep. It also answers the trace lines' lookups of context
// values (ITraceValues).
//
// Lifetime: a part of its request (TXMLRequest), made and freed with it.
// The context object is made with the part and never replaced, so the
// other parts may hold on to it.
// Threads: the request's own thread, which also writes the request's
// trace lines.
#pragma once

#include <memory>
#include <vector>

#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

class TRequestContext : public ITraceValues {
 public:
  TRequestContext();

  TXMLContext& Context() const { return *FContext; }
  const TComPtr<TXMLContext>& ContextPtr() const { return FContext; }

  // A copy of the context's own values goes on the saved stack.
  void SaveContext();
  // The last saved copy becomes the context's own values again and leaves
  // the stack; nothing when nothing was ever saved, an index error when
  // the stack is empty.
  void RestoreContext();
  // The saved stack, none until a first save (or a copy's).
  std::vector<TComPtr<IXMLContext>>* SavedContexts() const { return FSavedContexts.get(); }
  // Frees the saved copies (the request's end).
  void FreeSavedContexts() { FSavedContexts.reset(); }

  TWideStrings& Cookies() { return FCookies; }
  TWideStrings& HTTPFields() { return FHTTPFields; }
  TWideStrings& RequestPath() { return FRequestPath; }
  const TComPtr<IXMLContext>& GlobalParams() const { return FGlobalParams; }
  void SetGlobalParams(IXMLContext* Value) { FGlobalParams = Value; }
  // The global parameter (empty without global parameters).
  WideString GlobalValue(const WideString& Name) const;
  const WideString& EntryContext() const { return FEntryContext; }
  void SetEntryContext(const WideString& Value) { FEntryContext = Value; }

  // Takes the context's values, the saved stack, the cookies, the HTTP
  // fields and the global parameters of Source; the URL path and the entry
  // context stay this request's.
  void CopyFrom(const TRequestContext& Source);

  // ---- ITraceValues: the context's value, empty when it cannot be read ----
  WideString GetValue(std::u16string_view name) const override;

 private:
  TComPtr<TXMLContext> FContext;
  std::unique_ptr<std::vector<TComPtr<IXMLContext>>> FSavedContexts;
  TWideStrings FCookies;
  TWideStrings FHTTPFields;
  TWideStrings FRequestPath;
  TComPtr<IXMLContext> FGlobalParams;
  WideString FEntryContext;
};
