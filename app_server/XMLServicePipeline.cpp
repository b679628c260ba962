// The pipeline part of a service (XMLServicePipelinePrivate.h): the run
// order of CreateDocument, the handling of its failures and the five
// service events.
#include "app_server/XMLServicePipelinePrivate.h"

#include <optional>

#include "app_server/XMLListenerComponents.h"
#include "app_server/XMLServiceInputPrivate.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLRequest.h"
#include "script_engine/XMLEvents.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"

// Runs a service for one request and fires the events around it. CreateDocument stacks the
// service, lets RunPipeline do the work, cleans the context and then passes a failure to
// HandleException, so handlers run after the clean-up. RunPipeline can end early, when the
// collection asks for a skip or BeforeXMLService reports the work as handled. The Do methods build
// an event with ServiceEvent, add their own callback and arguments and give it to RunOwnerEvent;
// FHandled is the flag that two of them share. The name table must keep the order of
// TXMLServiceEvent, because the enum value is its index.
const char16_t* XMLServiceEventName(TXMLServiceEvent Event) {
  static const char16_t* const names[kXMLServiceEventCount] = {u"BeforeXMLService",
                                                               u"BeforeXMLGram",
                                                               u"BeforeInstruction",
                                                               u"BeforeInternalInstruction",
                                                               u"AfterInternalInstruction",
                                                               u"AfterInstruction",
                                                               u"AfterXMLGram",
                                                               u"OnAbort",
                                                               u"OnCompensate",
                                                               u"BeforeXSL",
                                                               u"AfterXSL",
                                                               u"AfterXMLService",
                                                               u"OnException"};
  return names[int(Event)];
}

namespace {

constexpr std::u16string_view kSource = u"TXMLService";

}  // namespace

// ---- CreateDocument ----------------------------------------------------------------------------

bool TXMLServicePipeline::DoExecuteXMLService(IXMLRequest2* Request, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  const WideString eventName = u"OnExecuteXMLService";
  gram::TDebugItem step(Request, u"Step", WideString(), eventName);
  // One args object goes to the listeners in turn, so a value that one of them writes is seen by
  // the next.
  TExecuteXMLServiceEventArgs args;
  args.Name = FName;
  args.XMLService = FService.Service();
  bool skip = false;
  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(FService.PartCollection()).As<IXMLCollection2>();
  if (TWideStrings* listeners = collection ? collection->GetCollectionEvents() : nullptr) {
    for (int i = 0; i < listeners->Count(); ++i) {
      // An entry whose object is not a collection listener is passed over.
      auto* listener = dynamic_cast<TCustomXMLCollectionEvents*>(listeners->GetObject(i));
      if (!listener) continue;
      const WideString name = listeners->Get(i);
      const WideString line = u"TXMLService.CreateDocument.DoExecuteXMLService - " + name;
      gram::TCallStackLine stackLine(Request, line);
      gram::TDebugItem item(Request, u"Event", WideString(), name);
      AddFailureContext([&] { listener->OnExecuteXMLService(FService.PartCollection(), &args); },
                        [&] { FService.LogError(line); });
      item.Dump(nullptr, eventName, nullptr);
      skip = args.Skip;
      // The first listener that asks for a skip ends the loop, so later listeners are not called.
      // The hooks below still run.
      if (skip) break;
    }
  }
  const WideString signature = u"XMLCollection.OnExecuteXMLService";
  TComPtr<IXMLContext> context = Request->GetContext();
  // Emptied before the hooks run, so that a "1" left by an earlier service of the same request
  // cannot skip this one.
  context->SetValue(signature + u".Skip", WideString());
  if (collection) collection->ExecuteHooks(signature, InputDoc, OutputDoc);
  // A hook can add a skip but not take one back: if a listener set Skip and the hooks leave the
  // value empty, the result is still true.
  if (context->GetValue(signature + u".Skip") == u"1") skip = true;
  return skip;
}

// A skip by the collection returns with Result null and without AfterXMLService. When
// BeforeXMLService handles the request, Result is null too, but AfterXMLService still fires.
void TXMLServicePipeline::RunPipeline(IXMLRequest2* Request, IXMLContext* Context, IXMLCursor* InputDoc,
                                      IXMLCursor* OutputDoc, TComPtr<IXMLCursor>& Result) {
  if (DoExecuteXMLService(Request, InputDoc, OutputDoc)) return;
  bool handled = false;
  DoBeforeXMLService(handled);
  if (handled) {
    DoAfterXMLService();
    return;
  }
  TXMLServiceInput inputPart(
      FName, FSettings.PreXSL, [this](const WideString& Line) { FService.LogError(Line); },
      [this](const WideString& FileName, IXMLContext* Params) { return FOutput.GetXSLProc(FileName, Params); });
  // A document given by the caller replaces the one built from the context; either way it goes
  // through PreXSLProcessing.
  TComPtr<IXMLCursor> input(InputDoc);
  if (!input) input = inputPart.CreateInputDoc(Context);
  input = inputPart.PreXSLProcessing(Context, input.get());
  TXMLGram& gram = FService.PreparedGram();
  TXMLServiceOutput::TOutputDocument output = FOutput.CreateOutputDoc(Context, OutputDoc);
  // Set before the script runs: if a later step fails and the failure is handled, CreateDocument
  // returns this document as far as it was filled. A failure before this line leaves the result
  // null.
  Result = output.Result;
  // Called on the object, so a failure keeps its class.
  gram.Process(input.get(), output.Container.get());
  if (!output.SkipStandard) {
    FOutput.AppendTavrik_Params(output.Result.get());
    FOutput.AddAliases(output.Result.get());
    FOutput.AddLocales(output.Result.get());
    FOutput.AppendSession(output.Result.get());
  }
  // Comes after the standard additions so that the saved document contains them. It does not
  // depend on SkipStandard.
  if (!ContextValue(Context, ServiceNames().ReplaySessionFileName).empty())
    FOutput.SaveReplaySession(output.Result.get());
  DoAfterXMLService();
}

TComPtr<IXMLCursor> TXMLServicePipeline::CreateDocument(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  TComPtr<IXMLRequest2> request = FService.Request2();
  TComPtr<IXMLCursor> result;
  TComPtr<IXMLContext> context;
  // Returns true when the failure is swallowed and false when the caller must rethrow it. The
  // context is still null if the failure came before it was fetched, hence the test in the trace
  // text.
  auto handle = [&](const Exception& e) {
    bool handled = false;
    // What the server cannot do now is no error of the service's to handle.
    if (request->GetErrorCode() != kServiceUnavailableCode) HandleException(e, handled);
    if (!handled) {
      FService.LogError(u"TXMLService.CreateDocument - Name=" + FName);
      return false;
    }
    gram::TraceAt(2, request.get(), kSource, [&] {
      return u"CreateDocument Name[" + FName + u"] ExceptionAction[" +
             (context ? ContextValue(context, ServiceNames().ExceptionAction) : WideString()) +
             u"] - Exception handled: " + e.Message();
    });
    return true;
  };
  try {
    std::optional<gram::TDebugItem> serviceItem;
    if (gram::Debugging(request.get())) {
      serviceItem.emplace(request.get(), u"TXMLService", WideString(), FName);
      serviceItem->Dump(nullptr, WideString(), nullptr);
    }
    gram::TCallStackLine line(request.get(), FName + u" - TXMLService.CreateDocument");
    std::optional<gram::TDebugItem> debugItem;
    bool stacked = false;
    // Undoes only what was reached. If CheckScope fails, nothing is undone; if StackXMLService
    // fails, the name is unstacked but the context, not fetched yet, is left alone.
    auto cleanUp = [&] {
      if (context) {
        // Both values are emptied so that they do not outlive this service in the request's
        // context.
        context->SetValue(names::kPivot, WideString());
        context->SetValue(u"InputDoc", WideString());
      }
      if (stacked) request->UnstackXMLService(FName);
    };
    try {
      FService.CheckScope(request.get());
      stacked = true;  // the stack takes the name also when it refuses it
      request->StackXMLService(FName);
      context = request->GetContext();
      // The service's own settings can turn debugging on for a request that runs without it.
      // Profiler alone is enough: with Debug false and Profiler true, both are switched on; with
      // only Debug true, the profiler is set to false. The debug item is made here because the
      // check at the start came before the switch.
      if ((FSettings.Debug || FSettings.Profiler) && !request->GetDebug()) {
        request->SetDebug(true);
        request->SetProfiler(FSettings.Profiler);
        debugItem.emplace(request.get(), u"TXMLService", WideString(), FName);
      }
      RunPipeline(request.get(), context.get(), InputDoc, OutputDoc, result);
    } catch (...) {
      try {
        cleanUp();
      } catch (...) {  // the service's failure is the one that goes on
        TraceSwallowed(u"TXMLService", u"Execute - cleanUp");
      }
      // The inner handler has ended by now, so this rethrows the service's failure and not one
      // from the clean-up.
      throw;
    }
    // Stands outside the inner try, so a failure here does not start the clean-up a second time;
    // it still reaches the handlers below.
    cleanUp();
  } catch (const Exception& e) {
    if (!handle(e)) throw;
  } catch (const std::exception& x) {
    // The wrapper gives HandleException a message and a class name to work with. When it is not
    // handled, the bare throw passes on the original exception and not the wrapper.
    if (!handle(Exception(Utf8ToWide(x.what())))) throw;
  }
  return result;
}

// ---- exceptions -----------------------------------------------------------------------------

void TXMLServicePipeline::HandleException(const Exception& E, bool& Handled) {
  TComPtr<IXMLRequest2> request = FService.Request2();
  gram::TDebugItem step(request.get(), u"Step", WideString(), u"OnException");
  gram::TCallStackLine line(request.get(), FName + u" - TXMLService.HandleException");
  TServiceBooking booking(FStatistics.OnExceptionStats);
  AddFailureContext(
      [&] {
        TComPtr<IXMLContext> context = request->GetContext();
        // The action is read from the request's context, not from FSettings. When there is one, it
        // becomes NextAction, the message is stored beside it, and OnException does not fire.
        const WideString action = ContextValue(context, ServiceNames().ExceptionAction);
        if (!action.empty()) {
          context->SetValue(names::kException, E.Message());
          context->SetValue(u"NextAction", action);
          Handled = true;
          return;
        }
        DoOnException(E.ClassNameW(), E.Message(), Handled);
      },
      [&] { FService.LogError(u"TXMLService.HandleException - Name=" + FName); });
}

// ---- service events ------------------------------------------------------------------------

std::shared_ptr<IEventChainHost> TXMLServicePipeline::EventHost() {
  // A host that was set wins over the collection's. Otherwise a new one is made per call, and the
  // result is null without a collection. Callers keep the pointer in a local because the event
  // holds only a raw pointer to it.
  if (FEventHost) return FEventHost;
  if (FService.PartCollection()) return std::make_shared<TCollectionEventChainHost>(FService.PartCollection());
  return nullptr;
}

// Chooses the host in the same order as EventHost, and the two must stay in step. The collection's
// host is a local object here, so an idle event needs no shared allocation.
bool TXMLServicePipeline::ServiceEventIdle(TXMLServiceEvent Event, bool HasCode, bool HasHooks) {
  const TScriptEvent* script = &FEvents.ScriptBindings[size_t(Event)];
  if (FEventHost) return OwnerEventIdle(FEventHost.get(), HasCode, script, HasHooks);
  if (!FService.PartCollection()) return OwnerEventIdle(nullptr, HasCode, script, HasHooks);
  TCollectionEventChainHost host(FService.PartCollection());
  return OwnerEventIdle(&host, HasCode, script, HasHooks);
}

// Fills the fields that the events have in common. For a service "Orders" and BeforeXSL, the
// signature is "Orders.BeforeXSL" and the call stack line "Orders - TXMLService.DoBeforeXSL".
// Host, script binding and statistics are borrowed pointers that must outlive the run of the
// event.
TOwnerEvent TXMLServicePipeline::ServiceEvent(TXMLServiceEvent Event, IEventChainHost* Host, bool HasHooks,
                                              TStats& Stats, bool TimeEachBinding) {
  const WideString name = XMLServiceEventName(Event);
  TOwnerEvent e;
  e.Host = Host;
  e.EventName = name;
  e.Signature = FName + u"." + name;
  e.CallStackLine = FName + u" - TXMLService.Do" + name;
  e.ErrorContext = u"TXMLService.Do" + name + u" - Name=" + FName;
  e.Script = &FEvents.ScriptBindings[size_t(Event)];
  e.HasHooks = HasHooks;
  e.Stats = &Stats;
  e.TimeEachBinding = TimeEachBinding;
  return e;
}

// An idle event leaves Handled as the caller set it.
void TXMLServicePipeline::DoBeforeXMLService(bool& Handled) {
  if (ServiceEventIdle(TXMLServiceEvent::BeforeXMLService, bool(FEvents.BeforeXMLService),
                       FEvents.HasBeforeXMLServiceHooks))
    return;
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::BeforeXMLService, host.get(), FEvents.HasBeforeXMLServiceHooks,
                               FStatistics.BeforeXMLServiceStats, true);
  e.Mark = TEventMark::Handled;
  if (FEvents.BeforeXMLService)
    e.Code = [this](bool& flag) { FEvents.BeforeXMLService(FService.Sender(), FService.Service(), flag); };
  e.ScriptArgs = {Variant(Dispatch())};
  // Ties the event to the flag behind GetHandled and SetHandled, which is separate from the
  // Handled parameter.
  e.GetOwnerFlag = [this] { return FHandled; };
  e.SetOwnerFlag = [this](bool value) { FHandled = value; };
  Handled = RunOwnerEvent(e, Handled);
}

void TXMLServicePipeline::DoBeforeXSL(IXMLCursor* OutputDoc) {
  if (ServiceEventIdle(TXMLServiceEvent::BeforeXSL, bool(FEvents.BeforeXSL), FEvents.HasBeforeXSLHooks)) return;
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::BeforeXSL, host.get(), FEvents.HasBeforeXSLHooks,
                               FStatistics.BeforeXSLStats, false);
  if (FEvents.BeforeXSL)
    e.Code = [this, OutputDoc](bool&) { FEvents.BeforeXSL(FService.Sender(), FService.Service(), OutputDoc); };
  // The cast passes the document to the script as an automation object.
  e.ScriptArgs = {Variant(Dispatch()), Variant(static_cast<IDispatch*>(OutputDoc))};
  e.HookOutput = OutputDoc;
  e.DebugOutput = OutputDoc;
  RunOwnerEvent(e);
}

void TXMLServicePipeline::DoAfterXSL(const WideString& HTML) {
  if (ServiceEventIdle(TXMLServiceEvent::AfterXSL, bool(FEvents.AfterXSL), FEvents.HasAfterXSLHooks)) return;
  auto host = EventHost();
  TOwnerEvent e =
      ServiceEvent(TXMLServiceEvent::AfterXSL, host.get(), FEvents.HasAfterXSLHooks, FStatistics.AfterXSLStats, false);
  // HTML is captured by reference, which holds because the event is run before this method
  // returns. The callback receives the text, while the script arguments carry just the service.
  if (FEvents.AfterXSL)
    e.Code = [this, &HTML](bool&) { FEvents.AfterXSL(FService.Sender(), FService.Service(), HTML); };
  e.ScriptArgs = {Variant(Dispatch())};
  RunOwnerEvent(e);
}

// Unlike the other events, this one has no idle check, so the chain is run even when nothing is
// bound. Handled goes in with the caller's value and comes back with the chain's answer.
void TXMLServicePipeline::DoOnException(const WideString& ExceptionClass, const WideString& ExceptionMessage,
                                        bool& Handled) {
  auto host = EventHost();
  // HandleException books the whole handling and writes its own lines.
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::OnException, host.get(), FEvents.HasOnExceptionHooks,
                               FStatistics.OnExceptionStats, false);
  e.Stats = nullptr;
  e.CallStackLine.clear();
  e.ErrorContext.clear();
  e.Mark = TEventMark::Handled;
  if (FEvents.OnException)
    e.Code = [&](bool& flag) {
      FEvents.OnException(FService.Sender(), FService.Service(), ExceptionClass, ExceptionMessage, flag);
    };
  e.ScriptArgs = {Variant(Dispatch()), Variant(ExceptionClass), Variant(ExceptionMessage)};
  e.GetOwnerFlag = [this] { return FHandled; };
  e.SetOwnerFlag = [this](bool value) { FHandled = value; };
  Handled = RunOwnerEvent(e, Handled);
}

// Has no Handled flag, since the work is over by now. It does not fire when a step of RunPipeline
// raises, because the exception leaves before the call.
void TXMLServicePipeline::DoAfterXMLService() {
  if (ServiceEventIdle(TXMLServiceEvent::AfterXMLService, bool(FEvents.AfterXMLService),
                       FEvents.HasAfterXMLServiceHooks))
    return;
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::AfterXMLService, host.get(), FEvents.HasAfterXMLServiceHooks,
                               FStatistics.AfterXMLServiceStats, true);
  if (FEvents.AfterXMLService)
    e.Code = [this](bool&) { FEvents.AfterXMLService(FService.Sender(), FService.Service()); };
  e.ScriptArgs = {Variant(Dispatch())};
  RunOwnerEvent(e);
}
