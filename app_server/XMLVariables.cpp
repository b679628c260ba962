/*
 * Resolves names to text from up to three sources and splices the results into a larger text.
 * ExpandVariables scans once from left to right and hands each name to Lookup, which asks the
 * context, then XMLInitParam, then StandardParam. An empty string from one source counts as no
 * value, so the next is asked. Lookup also reports whether the client supplied the value, which
 * decides if the escape function runs.
 */
#include "app_server/XMLVariables.h"

#include "app_server/XMLServiceApplication.h"
#include "foundation/XMLContext.h"
#include "script_engine/XMLGramEvents.h"

WideString XMLInitParam(const WideString& Name) {
  IXMLGramApplication* application = XMLGramApplication();
  if (!application) return WideString();
  if (IXMLContext* params = application->LastingInitParams()) return params->GetValue(Name);
  TComPtr<IXMLContext> params = application->GetInitParams();
  return params ? params->GetValue(Name) : WideString();
}

// The application's own parameters are a map of ours: asked without the
// dual call, with the key made once.
WideString XMLInitParam(const TContextKey& Key) {
  IXMLGramApplication* application = XMLGramApplication();
  if (!application) return WideString();
  if (IXMLContext* params = application->LastingInitParams()) return ContextValue(params, Key);
  return XMLInitParam(WideString(Key.Name()));
}

namespace {

WideString StandardParam(const WideString& Name) {
  IXMLServiceApplication* application = XMLServiceApplication();
  TComPtr<IXMLCursor> params = application ? application->GetStandardParams() : nullptr;
  if (!params) return WideString();
  try {
    return params->GetValue(Name);
  } catch (...) {
    return WideString();
  }
}

WideString Lookup(const WideString& Name, IXMLContext* Context, bool& ClientSupplied) {
  ClientSupplied = false;
  WideString value;
  if (Context) {
    TComPtr<IXMLContextMarks> marks;
    if (Supports(Context, marks)) {
      value = marks->GetValueAndMark(Name, ClientSupplied);
    } else {
      value = Context->GetValue(Name);
    }
  }
  // An item that is present but empty falls through too. The flag is cleared because the
  // replacement no longer comes from the client.
  if (value.empty()) {
    ClientSupplied = false;
    value = XMLInitParam(Name);
  }
  if (value.empty()) value = StandardParam(Name);
  return value;
}

}  // namespace

WideString ExpandVariables(const WideString& Text, IXMLContext* Context,
                           const std::function<WideString(const WideString&)>& EscapeClientValue) {
  WideString result;
  result.reserve(Text.size() * 2);
  size_t position = 0;
  while (position < Text.size()) {
    const size_t open = Text.find(u"{$", position);
    if (open == WideString::npos) break;
    // For "a{$x}b" open is 1 and close is 4: the name is the one character at 3, and scanning
    // resumes at 5.
    const size_t close = Text.find(u'}', open + 2);
    if (close == WideString::npos) break;
    result.append(Text, position, open - position);
    bool client = false;
    WideString value = Lookup(Text.substr(open + 2, close - open - 2), Context, client);
    result += client && EscapeClientValue ? EscapeClientValue(value) : value;
    position = close + 1;
  }
  // After a break, position still stands before the unmatched "{$", so the tail is copied whole.
  result.append(Text, position, WideString::npos);
  return result;
}

WideString ExpandVariables(const WideString& Text, IXMLContext* Context) {
  return ExpandVariables(Text, Context, nullptr);
}
