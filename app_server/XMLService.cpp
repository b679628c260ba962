#include "app_server/XMLService.h"

#include "app_server/XMLModule.h"
#include "platform/com/TypeLib.h"

const char16_t* XMLServiceEventName(TXMLServiceEvent Event) {
  static const char16_t* const names[kXMLServiceEventCount] = {
      u"BeforeXMLService", u"BeforeXMLGram",    u"BeforeInstruction", u"BeforeInternalInstruction",
      u"AfterInternalInstruction", u"AfterInstruction", u"AfterXMLGram", u"OnAbort",
      u"OnCompensate",     u"BeforeXSL",        u"AfterXSL",          u"AfterXMLService",
      u"OnException"};
  return names[int(Event)];
}

TXMLService::TXMLService() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLService::IID) {}

// ---- the pipeline's entries --------------------------------------------------------------

void TXMLService::PipelineMissing(const char16_t* operation) {
  throw Exception(WideString(u"TXMLService.") + operation + u" - Name=" + FName +
                  u": service pipeline not available");
}

void TXMLService::Execute() { PipelineMissing(u"Execute"); }

TComPtr<IXMLCursor> TXMLService::Execute2(IXMLCursor*, IXMLCursor*) { PipelineMissing(u"Execute2"); }

void TXMLService::ExecuteInstruction(const WideString&, IXMLCursor*, IXMLCursor*) {
  PipelineMissing(u"ExecuteInstruction");
}

void TXMLService::ExecuteAsync() { PipelineMissing(u"ExecuteAsync"); }

void TXMLService::CreateContent(IXMLContext*, WideString&) { PipelineMissing(u"CreateContent"); }

// ---- the module resolver ------------------------------------------------------------------

void TXMLService::SetModule(TXMLModule* Module) {
  FModule = Module;
  if (Module) {
    FResolver = [Module](const WideString& moduleName, const WideString& methodName) {
      TMethod method;
      Module->FindEventHandler(moduleName, methodName, method);
      return method;
    };
  } else {
    FResolver = nullptr;
  }
}

namespace {

// The callback of handler form Fn found by the resolver (empty without one).
template <class Fn>
void Rebind(std::function<Fn>& callback, const TEventHandlerResolver& resolver, const WideString& module,
            const WideString& methodName) {
  callback = resolver ? resolver(module, methodName).template As<Fn>() : std::function<Fn>();
}

template <class Fn>
void RebindWithResolver(std::function<Fn>& callback, const TEventHandlerResolver& resolver,
                        const WideString& module, const WideString& methodName) {
  if (resolver) Rebind(callback, resolver, module, methodName);
}

template <class F>
struct FormOf;
template <class Fn>
struct FormOf<std::function<Fn>> {
  using type = Fn;
};

}  // namespace

void TXMLService::BindEventMethod(TXMLServiceEvent Event, const WideString& Module, const WideString& MethodName) {
#define TAVRIK_REBIND(cb) Rebind<FormOf<decltype(cb)>::type>(cb, FResolver, Module, MethodName)
#define TAVRIK_REBIND_SERVICE(cb) RebindWithResolver<FormOf<decltype(cb)>::type>(cb, FResolver, Module, MethodName)
  switch (Event) {
    case TXMLServiceEvent::BeforeXMLGram: TAVRIK_REBIND(BeforeXMLGram); break;
    case TXMLServiceEvent::BeforeInstruction: TAVRIK_REBIND(BeforeInstruction); break;
    case TXMLServiceEvent::BeforeInternalInstruction: TAVRIK_REBIND(BeforeInternalInstruction); break;
    case TXMLServiceEvent::AfterInternalInstruction: TAVRIK_REBIND(AfterInternalInstruction); break;
    case TXMLServiceEvent::AfterInstruction: TAVRIK_REBIND(AfterInstruction); break;
    case TXMLServiceEvent::AfterXMLGram: TAVRIK_REBIND(AfterXMLGram); break;
    case TXMLServiceEvent::OnAbort: TAVRIK_REBIND(OnAbort); break;
    case TXMLServiceEvent::OnCompensate: TAVRIK_REBIND(OnCompensate); break;
    case TXMLServiceEvent::BeforeXMLService: TAVRIK_REBIND_SERVICE(BeforeXMLService); break;
    case TXMLServiceEvent::BeforeXSL: TAVRIK_REBIND_SERVICE(BeforeXSL); break;
    case TXMLServiceEvent::AfterXSL: TAVRIK_REBIND_SERVICE(AfterXSL); break;
    case TXMLServiceEvent::AfterXMLService: TAVRIK_REBIND_SERVICE(AfterXMLService); break;
    case TXMLServiceEvent::OnException: TAVRIK_REBIND_SERVICE(OnException); break;
  }
#undef TAVRIK_REBIND
#undef TAVRIK_REBIND_SERVICE
}

// ---- service events ------------------------------------------------------------------------

std::shared_ptr<IEventChainHost> TXMLService::EventHost() {
  if (FEventHost) return FEventHost;
  if (FXMLCollection) return std::make_shared<TCollectionEventChainHost>(FXMLCollection);
  return nullptr;
}

TOwnerEvent TXMLService::ServiceEvent(TXMLServiceEvent Event, IEventChainHost* Host, bool HasHooks, TStats& Stats,
                                      bool TimeEachBinding) {
  const WideString name = XMLServiceEventName(Event);
  TOwnerEvent e;
  e.Host = Host;
  e.EventName = name;
  e.Signature = FName + u"." + name;
  e.CallStackLine = FName + u" - TXMLService.Do" + name;
  e.ErrorContext = u"TXMLService.Do" + name + u" - Name=" + FName;
  e.Script = &ScriptBindings[size_t(Event)];
  e.HasHooks = HasHooks;
  e.Stats = &Stats;
  e.TimeEachBinding = TimeEachBinding;
  return e;
}

void TXMLService::DoBeforeXMLService(bool& Handled) {
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::BeforeXMLService, host.get(), HasBeforeXMLServiceHooks,
                               BeforeXMLServiceStats, true);
  e.Mark = TEventMark::Handled;
  if (BeforeXMLService) e.Code = [this](bool& flag) { BeforeXMLService(this, this, flag); };
  e.ScriptArgs = {Variant(Dispatch())};
  e.GetOwnerFlag = [this] { return FHandled; };
  e.SetOwnerFlag = [this](bool value) { FHandled = value; };
  Handled = RunOwnerEvent(e, Handled);
}

void TXMLService::DoBeforeXSL(IXMLCursor* OutputDoc) {
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::BeforeXSL, host.get(), HasBeforeXSLHooks, BeforeXSLStats, false);
  if (BeforeXSL) e.Code = [this, OutputDoc](bool&) { BeforeXSL(this, this, OutputDoc); };
  e.ScriptArgs = {Variant(Dispatch()), Variant(static_cast<IDispatch*>(OutputDoc))};
  e.HookOutput = OutputDoc;
  e.DebugOutput = OutputDoc;
  RunOwnerEvent(e);
}

void TXMLService::DoAfterXSL(const WideString& HTML) {
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::AfterXSL, host.get(), HasAfterXSLHooks, AfterXSLStats, false);
  if (AfterXSL) e.Code = [this, &HTML](bool&) { AfterXSL(this, this, HTML); };
  e.ScriptArgs = {Variant(Dispatch())};
  RunOwnerEvent(e);
}

void TXMLService::DoAfterXMLService() {
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::AfterXMLService, host.get(), HasAfterXMLServiceHooks,
                               AfterXMLServiceStats, true);
  if (AfterXMLService) e.Code = [this](bool&) { AfterXMLService(this, this); };
  e.ScriptArgs = {Variant(Dispatch())};
  RunOwnerEvent(e);
}
