// How the application fires the collection's events: the members of one
// event are read from the collection (its listener components, code
// handlers and script events) and run through the event chain
// (XMLEventChain.h) together with the application's hooks of the event.
#pragma once

#include <functional>

#include "app_server/XMLApplicationState.h"
#include "app_server/XMLCollection.h"
#include "app_server/XMLEventChain.h"
#include "app_server/XMLListenerComponents.h"

// A code handler of a collection event, called in the event's handler form.
template <class Args>
void CallCollectionEventHandler(const TCollectionEventHandler* handler, TXMLCollection* collection, Args* args) {
  if (!handler) return;
  if (auto call = handler->Method.As<void(IXMLCollection*, Args*)>()) call(collection, args);
}

// The members of a collection event: its listeners, code handlers and
// script events, read from the collection.
template <class Args, class ListenerCall>
void FillCollectionEvent(TGroupEvent& event, TXMLCollection* collection, int32_t eventIndex, Args& args,
                         ListenerCall listenerCall) {
  if (TWideStrings* listeners = collection->GetCollectionEvents()) {
    for (int i = 0; i < listeners->Count(); ++i) {
      auto* listener = dynamic_cast<TCustomXMLCollectionEvents*>(listeners->GetObject(i));
      if (!listener) continue;
      event.Listeners.push_back({listener->GetName(), [=, &args] { listenerCall(listener, &args); }});
    }
  }
  for (int32_t i = 0; i < collection->GetEventHandlerCount(eventIndex); ++i) {
    const TCollectionEventHandler* handler = collection->GetEventHandler(eventIndex, i);
    event.Handlers.push_back({collection->GetEventHandlerName(eventIndex, i),
                              [=, &args] { CallCollectionEventHandler(handler, collection, &args); }});
  }
  for (int32_t i = 0; i < collection->GetScriptEventCount(eventIndex); ++i)
    event.Scripts.emplace_back(collection->GetScriptEventName(eventIndex, i),
                               collection->GetScriptEvent(eventIndex, i));
  event.ScriptArgs = {Variant(TComPtr<IDispatch>(static_cast<IXMLCollection*>(collection)))};
}

// An event with no receiver of any kind is not fired (its statistics are still booked).
inline bool HasReceivers(const TGroupEvent& event) {
  return !event.Listeners.empty() || !event.Handlers.empty() || !event.Scripts.empty() || event.HasHooks;
}

// Whether anything may receive the collection event: read before the
// event is built, as most events of a request have no receiver. A
// listener list that holds anything counts, whatever its items are.
inline bool MayHaveReceivers(TXMLApplicationState& app, TXMLCollection* collection, const WideString& name,
                             int32_t index) {
  if (TWideStrings* listeners = collection->GetCollectionEvents(); listeners && listeners->Count() > 0) return true;
  return collection->GetEventHandlerCount(index) > 0 || collection->GetScriptEventCount(index) > 0 ||
         app.GetHookCount(u"XMLCollection.", name) > 0;
}

// Fires the collection event Name (signature "XMLCollection." + Name) with
// its members; Flag, when given, is the arguments' Handled; Tune sets what
// differs between the events. Answers the flag afterwards (false when
// nothing received the event).
template <class Args, class ListenerCall>
bool RunCollectionEvent(TXMLApplicationState& app, TXMLCollection* collection, const WideString& name, int32_t index,
                        Args& args, ListenerCall listenerCall, bool* flag,
                        const std::function<void(TGroupEvent&)>& tune) {
  if (!MayHaveReceivers(app, collection, name, index)) return flag && *flag;
  TCollectionEventChainHost host(collection);
  TGroupEvent event;
  event.Host = &host;
  event.EventName = name;
  event.Signature = u"XMLCollection." + name;
  FillCollectionEvent(event, collection, index, args, listenerCall);
  event.HasHooks = app.GetHookCount(event.Signature) > 0;
  if (flag) {
    event.GetFlag = [flag] { return *flag; };
    event.SetFlag = [flag](bool v) { *flag = v; };
  }
  tune(event);
  if (!HasReceivers(event)) return flag && *flag;
  return RunGroupEvent(event);
}
