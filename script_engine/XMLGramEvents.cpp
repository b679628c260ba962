// The replaceable services of the interpreter and their defaults.
#include "script_engine/XMLGramEvents.h"

#include <atomic>

namespace {
std::atomic<IXMLHookDirectory*> hookDirectory{nullptr};

TScriptEventServices& ScriptServices() {
  static TScriptEventServices services;
  return services;
}

TConditionLanguage& Language() {
  static TConditionLanguage language;
  return language;
}
}  // namespace

void SetXMLHookDirectory(IXMLHookDirectory* directory) { hookDirectory.store(directory); }

bool FindHooks(const WideString& signature) {
  IXMLHookDirectory* d = hookDirectory.load();
  return d && d->FindHooks(signature);
}

void SetScriptEventServices(TScriptEventServices services) {
  if (services.InitEvent) ScriptServices().InitEvent = std::move(services.InitEvent);
  if (services.ScriptInvoke) ScriptServices().ScriptInvoke = std::move(services.ScriptInvoke);
}

void InitEvent(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName,
               TScriptEvent& Event, bool Script) {
  if (ScriptServices().InitEvent) {
    ScriptServices().InitEvent(Element, BasePath, EventName, Event, Script);
  } else {
    Event = TScriptEvent();
  }
}

void ScriptInvoke(IXMLCollection2* Collection, const TScriptEvent& Event, std::vector<Variant> Args) {
  if (Event.MethodName.empty()) return;
  if (!ScriptServices().ScriptInvoke) throw Exception(u"ScriptInvoke - no script host for " + Event.MethodName);
  ScriptServices().ScriptInvoke(Collection, Event, std::move(Args));
}

void SetConditionLanguage(TConditionLanguage language) { Language() = std::move(language); }

const TConditionLanguage& ConditionLanguage() { return Language(); }
