// The event chain: how every event of the framework reaches its bindings.
//
// An event has up to four kinds of binding, always tried in this order:
// listener components, code handlers, script bindings and the hooks
// registered in the application under the event's signature (the owner's
// name, "." and the event name). Two disciplines decide what a handled or
// skipped event ends:
//
//  - Owner events (services, XMLGrams, instructions): RunOwnerEvent. One
//    code handler, one script binding and the hooks. The event starts when
//    it has a code handler, a script binding or hooks (the owner's hook
//    flag). A code handler that marks the event handled (skipped) ends the
//    chain; otherwise the script runs, and the hooks always run after it. The script marks the event
//    through the owner's Handled/Skip property, the hooks through the
//    context value Signature + ".Handled" (".Skip").
//
//  - Collection, application and module events: RunGroupEvent. Each group
//    (listeners, code handlers, scripts, hooks) runs in turn and one flag
//    travels through them: listeners and code handlers share the event's
//    arguments object, scripts and hooks the context value Tavrik_Handled
//    (cleared before each call, "1" after it sets the flag). A member that
//    leaves the flag set stops the rest of its own group only.
//
// Around every binding, when the request's step debugger is on, the event
// enters a debug item "Step" named after it and each binding an item
// "Event"; a debugger step follows each binding. A failure writes the
// debugger step "Exception", adds the firing operation's line to the
// request's error trail and continues unchanged.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/ServerNames.h"
#include "foundation/Stats.h"
#include "platform/com/StdXML.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// What the chain needs of the collection that serves the request.
struct IEventChainHost {
  virtual ~IEventChainHost() = default;
  // The current request, or nullptr (then no debugger, call stack, error trail or context).
  virtual IXMLRequest2* GetRequest() = 0;
  // Runs a bound script method (nothing for a blank method name).
  virtual void RunScript(const TScriptEvent& Event, const std::vector<Variant>& Args) = 0;
  // Runs the hooks registered under Signature.
  virtual void RunHooks(const WideString& Signature, IXMLCursor* Input, IXMLCursor* Output) = 0;
};

// IEventChainHost over a collection: its current request, its script
// engines (ScriptInvoke) and its hooks (IXMLCollection2.ExecuteHooks).
class TCollectionEventChainHost : public IEventChainHost {
 public:
  explicit TCollectionEventChainHost(IXMLCollection* Collection);
  IXMLRequest2* GetRequest() override;
  void RunScript(const TScriptEvent& Event, const std::vector<Variant>& Args) override;
  void RunHooks(const WideString& Signature, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  TComPtr<IXMLCollection2> FCollection;
  TComPtr<IXMLRequest2> FRequest;
};

// Which mark an owner event can take.
enum class TEventMark { None, Handled, Skip };

// One firing of an owner event.
struct TOwnerEvent {
  IEventChainHost* Host = nullptr;  // nullptr: only the code handler can run
  WideString EventName;             // "BeforeXMLService": the debug item's name
  WideString Signature;             // the owner's name + "." + EventName
  TEventMark Mark = TEventMark::None;
  WideString CallStackLine;  // pushed while the chain runs when the call-stack switch is on
  WideString ErrorContext;   // added to the request's error trail on failure
  // The code handler; it receives the event's var flag.
  std::function<void(bool& Flag)> Code;
  const TScriptEvent* Script = nullptr;
  std::vector<Variant> ScriptArgs;
  bool HasHooks = false;  // hooks were registered when the owner read its bindings
  IXMLCursor* HookInput = nullptr;
  IXMLCursor* HookOutput = nullptr;
  // The owner's Handled or Skip property (needed by events that can be marked).
  std::function<bool()> GetOwnerFlag;
  std::function<void(bool)> SetOwnerFlag;
  TStats* Stats = nullptr;
  bool TimeEachBinding = true;        // false: the whole event is booked once
  IXMLCursor* DebugOutput = nullptr;  // the document the debugger steps show
};

// Runs the chain with the incoming value of the event's var flag and
// answers the flag as the chain left it.
bool RunOwnerEvent(const TOwnerEvent& Event, bool Flag = false);

// Whether RunOwnerEvent would do nothing for an event of these bindings on
// Host: no code handler, no script method, no hooks, and no debugger to show
// its step. The owner then need not make the event at all.
bool OwnerEventIdle(IEventChainHost* Host, bool HasCode, const TScriptEvent* Script, bool HasHooks);

// A listener or code handler of a group event: it reads and writes the
// event's arguments object itself.
struct TGroupEventMember {
  WideString Name;
  std::function<void()> Call;
};

struct TGroupEvent {
  IEventChainHost* Host = nullptr;
  WideString EventName;
  WideString Signature;
  WideString ContextFlag = names::kHandled;  // Tavrik_ByPass for OnByPass
  std::vector<TGroupEventMember> Listeners;
  std::vector<TGroupEventMember> Handlers;
  std::vector<std::pair<WideString, const TScriptEvent*>> Scripts;  // debug name, binding
  std::vector<Variant> ScriptArgs;
  bool HasHooks = false;
  IXMLCursor* HookInput = nullptr;
  IXMLCursor* HookOutput = nullptr;
  // The flag of the arguments object (Handled, ByPass or Skip).
  std::function<bool()> GetFlag;
  std::function<void(bool)> SetFlag;
  bool ListenerMarkEndsEvent = false;  // a listener's mark ends the whole event
  bool FirstMarkEndsEvent = false;     // any listener's or handler's mark ends the whole event
  // Per member: the call-stack line (pushed when the switch is on) and the
  // error-trail line on failure are CallStackPrefix + the member's name.
  WideString CallStackPrefix;
  WideString ErrorContext;  // the error-trail line when CallStackPrefix is empty
};

// Runs the groups in order and answers the flag after the last of them.
bool RunGroupEvent(const TGroupEvent& Event);
