// How the application fires its own events (OnActionNotFound,
// OnEnqueueAsyncRequest, OnException): the application listeners in order,
// then the code handlers in order; no script events and no hooks. Each
// member gets the arguments after Prepare, and the first after which
// Decided holds ends the event.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app_server/XMLApplicationState.h"
#include "app_server/XMLComponent.h"
#include "script_engine/XMLGramSupport.h"

struct TApplicationEventSteps {
  WideString Step;  // the debugger step around the event ('' for none)
  WideString Dump;  // the dump after each code handler ('' for none)
};

template <class Args>
bool FireApplicationEvent(TXMLApplicationState& App, IXMLRequest2* Request, int32_t Event, Args& Arguments,
                          const std::function<void(TCustomXMLApplicationEvents*, IDispatch*, Args*)>& ListenerCall,
                          const std::function<void()>& Prepare, const std::function<bool()>& Decided,
                          const TApplicationEventSteps& Steps = {}) {
  std::vector<TCustomXMLApplicationEvents*> listeners = App.GetApplicationListeners();
  std::vector<TMethod> handlers = App.GetEventHandlers(Event);
  if (listeners.empty() && handlers.empty()) return false;
  std::optional<gram::TDebugItem> step;
  if (!Steps.Step.empty()) {
    step.emplace(Request, u"Step", WideString(), Steps.Step);
    if (!Steps.Dump.empty()) step->Dump(nullptr, Steps.Step, nullptr);
  }
  TComPtr<IDispatch> sender = App.GetApplicationObject();
  for (TCustomXMLApplicationEvents* listener : listeners) {
    std::optional<gram::TDebugItem> item;
    if (!Steps.Step.empty()) item.emplace(Request, u"Event", WideString(), listener->GetName());
    Prepare();
    ListenerCall(listener, sender.get(), &Arguments);
    if (Decided()) return true;
  }
  TWideStrings names;
  App.GetEventHandlerNames(Event, names);
  for (size_t i = 0; i < handlers.size(); ++i) {
    auto call = handlers[i].template As<void(IDispatch*, Args*)>();
    if (!call) continue;
    std::optional<gram::TDebugItem> item;
    if (!Steps.Step.empty())
      item.emplace(Request, u"Event", WideString(), int(i) < names.Count() ? names[int(i)] : WideString());
    Prepare();
    call(sender.get(), &Arguments);
    if (item && !Steps.Dump.empty()) item->Dump(nullptr, Steps.Dump, nullptr);
    if (Decided()) return true;
  }
  return false;
}
