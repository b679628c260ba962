// The replaceable services of the interpreter and their defaults.
#include "script_engine/XMLGramEvents.h"

#include "script_engine/XMLEvents.h"

namespace {
TScriptEventServices& ScriptServices() {
  static TScriptEventServices services;
  return services;
}

TConditionLanguage& Language() {
  // The standard language is built on the first call, unless a later SetConditionLanguage replaces
  // it.
  static TConditionLanguage language = StandardConditionLanguage();
  return language;
}
}  // namespace

bool FindHooks(const WideString& signature) {
  IXMLGramApplication* app = XMLGramApplication();
  // Without an application the answer is false, so no signature counts as hooked.
  return app && app->FindHooks(signature);
}

void SetScriptEventServices(TScriptEventServices services) {
  // An empty member leaves the current service in place, so the two can be set in separate calls,
  // but passing an empty one does not bring the default back.
  if (services.InitEvent) ScriptServices().InitEvent = std::move(services.InitEvent);
  if (services.ScriptInvoke) ScriptServices().ScriptInvoke = std::move(services.ScriptInvoke);
}

void GramInitEvent(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName, TScriptEvent& Event,
                   bool Script) {
  if (ScriptServices().InitEvent) {
    ScriptServices().InitEvent(Element, BasePath, EventName, Event, Script);
  } else {
    InitEvent(Element, BasePath, EventName, Event, Script);
  }
}

void GramScriptInvoke(IXMLCollection2* Collection, const TScriptEvent& Event, std::vector<Variant> Args) {
  // An event with no bound method ends here, before either the replacement or the default is
  // called.
  if (Event.MethodName.empty()) return;
  if (ScriptServices().ScriptInvoke) ScriptServices().ScriptInvoke(Collection, Event, std::move(Args));
  else ScriptInvoke(Collection, Event, Args);
}

void SetConditionLanguage(TConditionLanguage language) {
  // A language without Parse restores the standard one, Classify included.
  Language() = language.Parse ? std::move(language) : StandardConditionLanguage();
}

// The reference is to the shared object itself, so a later SetConditionLanguage changes what its
// holder sees.
const TConditionLanguage& ConditionLanguage() { return Language(); }
