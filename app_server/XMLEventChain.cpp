/*
 * Fires an event through its bindings in a fixed order and carries one handled-or-skipped flag
 * along. RunOwnerEvent and RunGroupEvent take the request from the host, open the debugger step,
 * then run code first, scripts next and hooks last, with scripts and hooks going through the host.
 * Scope guards close the debug items, call-stack lines and timings even when a binding throws. A
 * failure is reported to the request and then thrown on, so later bindings do not run.
 */
#include "app_server/XMLEventChain.h"

#include "foundation/Errors.h"

#include <algorithm>
#include <exception>

#include "foundation/Trace.h"
#include "script_engine/XMLEvents.h"

// ---- TCollectionEventChainHost ------------------------------------------------------

TCollectionEventChainHost::TCollectionEventChainHost(IXMLCollection* Collection) {
  // With no collection both members stay null: GetRequest answers nullptr, and RunScript and
  // RunHooks do nothing.
  if (!Collection) return;
  FCollection = TComPtr<IXMLCollection>(Collection).As<IXMLCollection2>();
  // The request is taken once, at construction, so a host keeps answering that request even if the
  // collection moves on to another.
  if (TComPtr<IXMLRequest> request = Collection->GetXMLRequest()) FRequest = request.As<IXMLRequest2>();
}

// The pointer is borrowed; the host holds the reference, so it must outlive the event that uses
// it.
IXMLRequest2* TCollectionEventChainHost::GetRequest() { return FRequest.get(); }

void TCollectionEventChainHost::RunScript(const TScriptEvent& Event, const std::vector<Variant>& Args) {
  if (FCollection) ScriptInvoke(FCollection.get(), Event, Args);
}

void TCollectionEventChainHost::RunHooks(const WideString& Signature, IXMLCursor* Input, IXMLCursor* Output) {
  if (FCollection) FCollection->ExecuteHooks(Signature, Input, Output);
}

namespace {

bool Debugging(IXMLRequest2* request) { return request && request->GetDebug(); }

// A script binding with a method name that is not blank.
bool HasScriptMethod(IEventChainHost* host, const TScriptEvent* script) {
  if (!host || !script) return false;
  const WideString& name = script->MethodName;
  return std::any_of(name.begin(), name.end(), [](char16_t c) { return c > u' '; });
}

// A debug call-tree item, entered while it lives (only with the debugger on).
class TDebugItem {
 public:
  // The debugger state is read once and kept as a null or non-null FRequest, so the pop matches
  // the push even if debugging is switched while the item lives.
  TDebugItem(IXMLRequest2* request, const WideString& kind, const WideString& name)
      : FRequest(Debugging(request) ? request : nullptr) {
    if (FRequest) FRequest->DebugStack(kind, WideString(), name, false, false);
  }
  ~TDebugItem() {
    if (FRequest) {
      // The destructor may run while another exception unwinds, and one escaping from here would
      // end the process; it is traced instead.
      try {
        FRequest->DebugUnstack();
      } catch (...) {
        TraceSwallowed(u"TDebugItem", u"Destroy - DebugUnstack");
      }
    }
  }
  TDebugItem(const TDebugItem&) = delete;
  TDebugItem& operator=(const TDebugItem&) = delete;

 private:
  IXMLRequest2* FRequest;
};

// A call-stack line, pushed while it lives (only with the call-stack switch on).
class TCallStackLine {
 public:
  // An empty line is not pushed, and the switch is read just here, so turning it during the event
  // cannot unbalance the stack.
  TCallStackLine(IXMLRequest2* request, const WideString& line)
      : FRequest(request && !line.empty() && StackTraceActive.load() ? request : nullptr) {
    if (FRequest) FRequest->PushCallStack(line);
  }
  ~TCallStackLine() {
    if (FRequest) {
      try {
        FRequest->PopCallStack();
      } catch (...) {
        TraceSwallowed(u"TCallStackLine", u"Destroy - PopCallStack");
      }
    }
  }
  TCallStackLine(const TCallStackLine&) = delete;
  TCallStackLine& operator=(const TCallStackLine&) = delete;

 private:
  IXMLRequest2* FRequest;
};

void DebugStepAfter(IXMLRequest2* request, const WideString& eventName, IXMLCursor* output) {
  if (Debugging(request)) request->DebugDump(nullptr, eventName, nullptr, output, nullptr, nullptr);
}

// The debugger step "Exception" and the error-trail line; never raises.
void ReportFailure(IXMLRequest2* request, const WideString& eventName, IXMLCursor* output,
                   const WideString& errorContext, const WideString& message) {
  if (!request) return;
  try {
    if (Debugging(request)) request->DebugException(eventName, WideString(), nullptr, output, nullptr, message);
    if (!errorContext.empty()) request->LogError(errorContext);
  } catch (...) {  // the debugger step or trail line is lost; the caller never raises from it
    TraceSwallowed(u"TXMLEventChain", u"ReportFailure");
  }
}

// Books the time from construction to destruction, so a binding that throws is booked too. Null
// stats book nothing, which lets RunOwnerEvent choose between whole-event and per-binding timing.
class TBooking {
 public:
  explicit TBooking(TStats* stats) : FStats(stats), FStart(GetTicks()) {}
  ~TBooking() {
    if (FStats) FStats->Book(ElapsedTicks(FStart));
  }
  TBooking(const TBooking&) = delete;
  TBooking& operator=(const TBooking&) = delete;

 private:
  TStats* FStats;
  int64_t FStart;
};

TComPtr<IXMLContext> ContextOf(IXMLRequest2* request) {
  return request ? request->GetContext() : TComPtr<IXMLContext>();
}

}  // namespace

// ---- owner events ------------------------------------------------------------------------

bool RunOwnerEvent(const TOwnerEvent& Event, bool Flag) {
  IXMLRequest2* request = Event.Host ? Event.Host->GetRequest() : nullptr;
  const bool hasScript = HasScriptMethod(Event.Host, Event.Script);
  const bool hasHooks = Event.Host && Event.HasHooks;
  const bool markable = Event.Mark != TEventMark::None;
  // Opened before the test for bindings, so the debugger shows a step even for an event that has
  // nothing to run; OwnerEventIdle allows for this.
  TDebugItem step(request, u"Step", Event.EventName);
  if (!Event.Code && !hasScript && !hasHooks) return Flag;
  TCallStackLine line(request, Event.CallStackLine);
  TBooking whole(Event.TimeEachBinding ? nullptr : Event.Stats);
  TStats* each = Event.TimeEachBinding ? Event.Stats : nullptr;
  try {
    // Gives the owner's property the incoming value, so that a mark left by an earlier event is
    // not read as this one's.
    if (markable && Event.SetOwnerFlag) Event.SetOwnerFlag(Flag);
    if (Event.Code) {
      TDebugItem item(request, u"Event", u"Code");
      {
        // The inner block ends the booking before the debugger step, which keeps time spent in the
        // debugger out of the binding's figure.
        TBooking booking(each);
        Event.Code(Flag);
      }
      DebugStepAfter(request, Event.EventName, Event.DebugOutput);
    }
    // Code may mark through its var flag or through the owner's property. The test also runs
    // without a code handler, so a markable event called with Flag true ends here, before script
    // and hooks. With Mark None the flag does not stop the chain.
    if (markable && (Flag || (Event.GetOwnerFlag && Event.GetOwnerFlag()))) return true;
    if (hasScript) {
      TDebugItem item(request, u"Event", u"Script");
      {
        TBooking booking(each);
        Event.Host->RunScript(*Event.Script, Event.ScriptArgs);
      }
      // A markable event that gets this far has Flag false, so the property now holds the script's
      // own decision.
      if (markable && Event.GetOwnerFlag) Flag = Event.GetOwnerFlag();
      DebugStepAfter(request, Event.EventName, Event.DebugOutput);
    }
    if (Event.Host) {
      // Whatever the script decided, the hooks run: the hook flag only
      // decides whether an event without code handler and script starts.
      WideString flagName =
          Event.Signature + (Event.Mark == TEventMark::Skip ? WideString(u".Skip") : WideString(u".Handled"));
      TComPtr<IXMLContext> context = markable ? ContextOf(request) : nullptr;
      // Cleared first so that a "1" from an earlier firing does not count. Signature
      // "Orders.BeforeXMLService" with Mark Skip uses the name "Orders.BeforeXMLService.Skip".
      if (context) context->SetValue(flagName, WideString());
      {
        TBooking booking(each);
        Event.Host->RunHooks(Event.Signature, Event.HookInput, Event.HookOutput);
      }
      // Hooks can raise the flag but not lower it: a mark made by the script stands whatever the
      // context value is.
      if (context && context->GetValue(flagName) == u"1") Flag = true;
      DebugStepAfter(request, Event.EventName, Event.DebugOutput);
    }
  } catch (...) {
    ReportFailure(request, Event.EventName, Event.DebugOutput, Event.ErrorContext, CurrentExceptionMessage());
    throw;
  }
  return Flag;
}

// Must agree with the start condition in RunOwnerEvent: if a new kind of binding is added there
// but not here, owners would leave out events that have work to do.
bool OwnerEventIdle(IEventChainHost* Host, bool HasCode, const TScriptEvent* Script, bool HasHooks) {
  if (HasCode || HasScriptMethod(Host, Script) || (Host && HasHooks)) return false;
  return !Host || !Debugging(Host->GetRequest());
}

// ---- collection, application and module events --------------------------------------------

namespace {

// Holds references for the length of one RunGroupEvent call and must not outlive the event passed
// in.
struct TGroupRun {
  const TGroupEvent& Event;
  IXMLRequest2* Request;

  // Without a GetFlag function the flag reads as false, so no listener or handler can end its
  // group.
  bool Flag() const { return Event.GetFlag ? Event.GetFlag() : false; }
  void SetFlag(bool value) const {
    if (Event.SetFlag) Event.SetFlag(value);
  }
  WideString ErrorLine(const WideString& member) const {
    return Event.CallStackPrefix.empty() ? Event.ErrorContext : Event.CallStackPrefix + member;
  }

  // Runs one member inside its debug item, call-stack line and failure report.
  template <class F>
  void Member(const WideString& name, F&& call) const {
    TDebugItem item(Request, u"Event", name);
    TCallStackLine line(Request, Event.CallStackPrefix.empty() ? WideString() : Event.CallStackPrefix + name);
    try {
      call();
    } catch (...) {
      ReportFailure(Request, Event.EventName, nullptr, ErrorLine(name), CurrentExceptionMessage());
      throw;
    }
    DebugStepAfter(Request, Event.EventName, nullptr);
  }

  // A script or the hooks: the context flag is cleared before the call and "1" after it marks the event.
  template <class F>
  bool ContextMember(const WideString& name, F&& call) const {
    TComPtr<IXMLContext> context = ContextOf(Request);
    if (context) context->SetValue(Event.ContextFlag, WideString());
    Member(name, call);
    // Copies the context mark into the arguments object, where the caller reads the result. The
    // answer tells whether this member marked the event, not whether the flag was already set.
    if (context && context->GetValue(Event.ContextFlag) == u"1") {
      SetFlag(true);
      return true;
    }
    return false;
  }
};

}  // namespace

bool RunGroupEvent(const TGroupEvent& Event) {
  IXMLRequest2* request = Event.Host ? Event.Host->GetRequest() : nullptr;
  TGroupRun run{Event, request};
  TDebugItem step(request, u"Step", Event.EventName);
  for (const TGroupEventMember& listener : Event.Listeners) {
    run.Member(listener.Name, listener.Call);
    if (run.Flag()) {
      if (Event.ListenerMarkEndsEvent || Event.FirstMarkEndsEvent) return true;
      break;
    }
  }
  // The flag is not reset between groups. If a listener marked the event and it goes on, the first
  // handler still runs, but the second does so only if the first cleared the flag.
  for (const TGroupEventMember& handler : Event.Handlers) {
    run.Member(handler.Name, handler.Call);
    if (run.Flag()) {
      if (Event.FirstMarkEndsEvent) return true;
      break;
    }
  }
  if (!Event.Host) return run.Flag();
  for (const auto& [name, script] : Event.Scripts) {
    if (!script || TrimW(script->MethodName).empty()) continue;
    // Stops on the script's own mark, so a flag set by listeners or handlers does not keep later
    // scripts from running. The init-capture is there because C++17 lambdas cannot capture a
    // structured binding by name.
    if (run.ContextMember(name, [&, &script = script] { Event.Host->RunScript(*script, Event.ScriptArgs); })) break;
  }
  // Runs after the scripts even when one of them marked the event, since the break above leaves
  // only the script loop.
  if (Event.HasHooks)
    run.ContextMember(u"Hooks", [&] { Event.Host->RunHooks(Event.Signature, Event.HookInput, Event.HookOutput); });
  return run.Flag();
}
