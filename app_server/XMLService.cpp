#include "app_server/XMLService.h"

#include <optional>

#include "app_server/XMLConfigCheck.h"
#include "app_server/XMLListenerComponents.h"
#include "app_server/XMLModule.h"
#include "app_server/XMLServiceApplication.h"
#include "app_server/XMLServiceInputPrivate.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLEvents.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"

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

TXMLService::TXMLService() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLService::IID) {}

const TServiceNames& ServiceNames() {
  static const TServiceNames names;
  return names;
}

namespace {

constexpr std::u16string_view kSource = u"TXMLService";

// The elapsed ticks booked into a record at the end of a scope, also on failure.
class TBooking {
 public:
  explicit TBooking(TStats& stats) : FStats(stats), FStart(GetTicks()) {}
  ~TBooking() { FStats.Book(ElapsedTicks(FStart)); }
  TBooking(const TBooking&) = delete;
  TBooking& operator=(const TBooking&) = delete;

 private:
  TStats& FStats;
  int64_t FStart;
};

}  // namespace

TXMLService::~TXMLService() {
  // The collection may be going away with its modules: nothing here reaches the request.
  try {
    FPrepared = false;
    FXMLGramDoc = nullptr;
    if (TXMLGram* gram = FXMLGram.exchange(nullptr)) gram->Free();
  } catch (const Exception& e) {
    if (LogLevelError)
      TraceError(LogSettings, nullptr, kSource, u"TXMLService.Destroy - Name=" + FName + u"\r\n" + e.Message());
  }
}

void TXMLService::SetXMLCollection(IXMLCollection* Value) {
  if (Value == FXMLCollection) return;
  // The XMLGram takes its collection when it is prepared.
  if (FPrepared) UnPrepare();
  FXMLCollection = Value;
}

void TXMLService::KeepForAdministrators() {
  KeptForAdministrators = true;
  SecurityList.Clear();
  SecurityList.Add(u"ADM");
  SecurityList.Add(u"SUPERVISOR");
}

IXMLGram* TXMLService::GetXMLGramObject() const { return FXMLGram.load(); }

WideString TXMLService::GetXMLGramFileName() const { return ExpandPath(XMLGram, XMLPath); }

TComPtr<IXMLRequest> TXMLService::GetXMLRequest() {
  if (!FXMLCollection) throw Exception(u"TXMLService.GetXMLRequest - XMLCollection is nil");
  return FXMLCollection->GetXMLRequest();
}

TComPtr<IXMLRequest2> TXMLService::Request2() {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLRequest2> request2 = request ? request.As<IXMLRequest2>() : nullptr;
  if (!request2) throw Exception(u"TXMLService.GetXMLRequest - Name=" + FName + u" - no current request");
  return request2;
}

void TXMLService::LogError(const WideString& Line) noexcept {
  try {
    if (!FXMLCollection) return;
    if (TComPtr<IXMLRequest> request = FXMLCollection->GetXMLRequest()) request->LogError(Line);
  } catch (...) {  // the line is lost; the caller never raises from logging
    TraceSwallowed(u"TXMLService", u"LogError");
  }
}

// ---- preparing ---------------------------------------------------------------------------------

void TXMLService::CreateXMLGram(const WideString& FileName) {
  auto* gram = new TXMLGram();
  gram->SetXMLPath(XMLPath);
  gram->SetServiceName(FName);
  gram->FileName = FileName;
  // The service is the Sender of its gram's events.
  if (BeforeXMLGram)
    gram->BeforeXMLGram = [this, cb = BeforeXMLGram](TObject*, IXMLGram* g, IXMLCursor* in, IXMLCursor* out,
                                                     bool& skip) { cb(this, g, in, out, skip); };
  auto gramEvent = [this](const TAfterXMLGramEvent& cb) -> TAfterXMLGramEvent {
    if (!cb) return {};
    return [this, cb](TObject*, IXMLGram* g, IXMLCursor* in, IXMLCursor* out) { cb(this, g, in, out); };
  };
  gram->AfterXMLGram = gramEvent(AfterXMLGram);
  gram->OnAbort = gramEvent(OnAbort);
  gram->OnCompensate = gramEvent(OnCompensate);
  auto before = [this](const TBeforeInstructionEvent& cb) -> TXMLInstructionEvent {
    if (!cb) return {};
    return {[this, cb](IXMLInstruction* x, IXMLCursor* a, IXMLCursor* b, IXMLCursor* c, IXMLCursor* d, bool& skip) {
      cb(this, x, a, b, c, d, skip);
    }};
  };
  auto after = [this](const TAfterInstructionEvent& cb) -> TXMLInstructionEvent {
    if (!cb) return {};
    return {[this, cb](IXMLInstruction* x, IXMLCursor* a, IXMLCursor* b, IXMLCursor* c, IXMLCursor* d, bool&) {
      cb(this, x, a, b, c, d);
    }};
  };
  gram->BeforeInstruction = before(BeforeInstruction);
  gram->BeforeInternalInstruction = before(BeforeInternalInstruction);
  gram->AfterInternalInstruction = after(AfterInternalInstruction);
  gram->AfterInstruction = after(AfterInstruction);
  if (FResolver) {
    gram->FindEventHandler.Proc = [resolver = FResolver, before, after](const WideString& module,
                                                                        const WideString& method) {
      TMethod found = resolver(module, method);
      using TBefore = void(TObject*, IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&);
      using TAfter = void(TObject*, IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*);
      if (auto f = found.As<TBefore>()) return before(f);
      if (auto f = found.As<TAfter>()) return after(f);
      return TXMLInstructionEvent();
    };
  }
  gram->ScriptEvents[geBeforeXMLGram] = ScriptBindings[size_t(TXMLServiceEvent::BeforeXMLGram)];
  gram->ScriptEvents[geAfterXMLGram] = ScriptBindings[size_t(TXMLServiceEvent::AfterXMLGram)];
  gram->ScriptEvents[geOnAbort] = ScriptBindings[size_t(TXMLServiceEvent::OnAbort)];
  gram->ScriptEvents[geOnCompensate] = ScriptBindings[size_t(TXMLServiceEvent::OnCompensate)];
  FXMLGram = gram;
}

void TXMLService::Prepare(IXMLCollection* Collection) {
  AddFailureContext(
      [&] {
        TComPtr<IXMLCursor> doc;
        WideString path;
        if (!XMLGram.empty()) {
          path = GetXMLGramFileName();
          FXMLGramFileAge = GetFileAge(path);
          doc = MakeCom<TXMLCursor>();
          AddFailureContext(
              [&] {
                if (!win::FileExists(path))
                  throw Exception(ProblemText(MissingFileProblem(DefinedIn, XMLGramLine, FName, u"script", path)));
                doc->Load(path);
              },
              [&] { LogError(u"Cannot load document " + ShownPath(path)); });
        }
        if (!FXMLGram) CreateXMLGram(path);
        TComPtr<IXMLCollection2> collection =
            Collection ? TComPtr<IXMLCollection>(Collection).As<IXMLCollection2>() : nullptr;
        static_cast<IXMLGram2*>(FXMLGram.load())->Prepare(collection.get(), doc.get());
        if (!DataSource.empty()) FXMLGram.load()->AddDataSource(DataSource);
        FXMLGramDoc = doc;
        FPrepared = true;
      },
      [&] { LogError(u"TXMLService.Prepare - Name=" + FName); });
}

bool TXMLService::IsPrepared() {
  if (!XMLGram.empty() && (CheckFileAge.load() || FXMLGramFileAge == 0)) {
    if (GetCheckedFileAge(GetXMLGramFileName()) != FXMLGramFileAge) UnPrepare();
  }
  return FPrepared;
}

void TXMLService::UnPrepare() {
  if (!FPrepared) return;
  FPrepared = false;
  FXMLGramDoc = nullptr;
  AddFailureContext([&] { FXMLGram.load()->UnPrepare(); }, [&] { LogError(u"TXMLService.UnPrepare - Name=" + FName); });
}

void TXMLService::InitializeEvents(IXMLCursor* Definition) {
  HasBeforeXMLServiceHooks = FindHooks(FName + u".BeforeXMLService");
  HasAfterXMLServiceHooks = FindHooks(FName + u".AfterXMLService");
  HasBeforeXSLHooks = FindHooks(FName + u".BeforeXSL");
  HasAfterXSLHooks = FindHooks(FName + u".AfterXSL");
  HasOnExceptionHooks = FindHooks(FName + u".OnException");
  using E = TXMLServiceEvent;
  for (E e : {E::AfterXMLService, E::AfterXSL, E::AfterXMLGram, E::BeforeXMLGram, E::BeforeXMLService, E::BeforeXSL,
              E::OnAbort, E::OnCompensate, E::OnException})
    InitEvent(Definition, XMLPath, XMLServiceEventName(e), ScriptBindings[size_t(e)], true);
  // The XMLGram and instruction events first, then the five service events.
  for (E e : {E::BeforeXMLGram, E::AfterXMLGram, E::OnAbort, E::OnCompensate, E::BeforeInstruction,
              E::BeforeInternalInstruction, E::AfterInstruction, E::AfterInternalInstruction, E::BeforeXMLService,
              E::BeforeXSL, E::AfterXSL, E::AfterXMLService, E::OnException}) {
    TScriptEvent& binding = MethodBindings[size_t(e)];
    InitEvent(Definition, XMLPath, XMLServiceEventName(e), binding, false);
    if (!binding.MethodName.empty()) BindEventMethod(e, binding.Module, binding.MethodName);
  }
}

// ---- CreateDocument ----------------------------------------------------------------------------

void TXMLService::CheckScope(IXMLRequest2* Request) {
  TWideStrings* stack = Request->GetServiceStack();
  // The method is the web request's: a service another one runs inside
  // the same request is not asked again.
  if (!Method.empty() && (!stack || stack->Count() == 0))
    if (TWebRequest* web = Request->GetWebRequest(); web && UpperW(AnsiToWide(web->GetMethod())) != Method) {
      Request->SetCustomHeader(u"Allow", Method);
      Request->RaiseError(names::kMETHOD_NOT_ALLOWED,
                          u"The action " + FName + u" is run only by a request of the method " + Method);
    }
  if (!stack || stack->Count() == 0 || Scope != scPrivate) return;
  const WideString caller = stack->Get(stack->Count() - 1);
  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(FXMLCollection).As<IXMLCollection2>();
  if (!collection) return;
  TComponent* callerComponent = collection->LookupComponent(caller);
  if (!dynamic_cast<IXMLServiceOwner*>(callerComponent) || !callerComponent->GetOwner()) return;
  TComponent* own = collection->LookupComponent(FName);
  if (!own) {
    gram::TraceAt(2, Request, kSource,
                  [&] { return u"CreateDocument.CheckScope - XMLComponent not found for XMLService: " + FName; });
    return;
  }
  if (!own->GetOwner() || own->GetOwner() != callerComponent->GetOwner())
    Request->RaiseError(u"ERR_PRIVATE_INVOCATION_NOT_PERMITTED",
                        u"Invoking private XMLService '" + FName + u"' from '" + caller + u"' is not permitted");
}

bool TXMLService::DoExecuteXMLService(IXMLRequest2* Request, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  const WideString eventName = u"OnExecuteXMLService";
  gram::TDebugItem step(Request, u"Step", WideString(), eventName);
  TExecuteXMLServiceEventArgs args;
  args.Name = FName;
  args.XMLService = static_cast<IXMLService*>(this);
  bool skip = false;
  TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(FXMLCollection).As<IXMLCollection2>();
  if (TWideStrings* listeners = collection ? collection->GetCollectionEvents() : nullptr) {
    for (int i = 0; i < listeners->Count(); ++i) {
      auto* listener = dynamic_cast<TCustomXMLCollectionEvents*>(listeners->GetObject(i));
      if (!listener) continue;
      const WideString name = listeners->Get(i);
      const WideString line = u"TXMLService.CreateDocument.DoExecuteXMLService - " + name;
      gram::TCallStackLine stackLine(Request, line);
      gram::TDebugItem item(Request, u"Event", WideString(), name);
      AddFailureContext([&] { listener->OnExecuteXMLService(FXMLCollection, &args); }, [&] { LogError(line); });
      item.Dump(nullptr, eventName, nullptr);
      skip = args.Skip;
      if (skip) break;
    }
  }
  const WideString signature = u"XMLCollection.OnExecuteXMLService";
  TComPtr<IXMLContext> context = Request->GetContext();
  context->SetValue(signature + u".Skip", WideString());
  if (collection) collection->ExecuteHooks(signature, InputDoc, OutputDoc);
  if (context->GetValue(signature + u".Skip") == u"1") skip = true;
  return skip;
}

void TXMLService::RunPipeline(IXMLRequest2* Request, IXMLContext* Context, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                              TComPtr<IXMLCursor>& Result) {
  if (DoExecuteXMLService(Request, InputDoc, OutputDoc)) return;
  bool handled = false;
  DoBeforeXMLService(handled);
  if (handled) {
    DoAfterXMLService();
    return;
  }
  TXMLServiceInput inputPart(
      FName, PreXSL, [this](const WideString& Line) { LogError(Line); },
      [this](const WideString& FileName, IXMLContext* Params) { return GetXSLProc(FileName, Params); });
  TComPtr<IXMLCursor> input(InputDoc);
  if (!input) input = inputPart.CreateInputDoc(Context);
  input = inputPart.PreXSLProcessing(Context, input.get());
  if (!IsPrepared()) Prepare(FXMLCollection);
  TOutputDocument output = CreateOutputDoc(Context, OutputDoc);
  Result = output.Result;
  // Called on the object, so a failure keeps its class.
  FXMLGram.load()->Process(input.get(), output.Container.get());
  if (!output.SkipStandard) {
    AppendTavrik_Params(output.Result.get());
    AddAliases(output.Result.get());
    AddLocales(output.Result.get());
    AppendSession(output.Result.get());
  }
  if (!ContextValue(Context, ServiceNames().ReplaySessionFileName).empty()) SaveReplaySession(output.Result.get());
  DoAfterXMLService();
}

TComPtr<IXMLCursor> TXMLService::CreateDocument(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  TComPtr<IXMLRequest2> request = Request2();
  TComPtr<IXMLCursor> result;
  TComPtr<IXMLContext> context;
  auto handle = [&](const Exception& e) {
    bool handled = false;
    // What the server cannot do now is no error of the service's to handle.
    if (request->GetErrorCode() != kServiceUnavailableCode) HandleException(e, handled);
    if (!handled) {
      LogError(u"TXMLService.CreateDocument - Name=" + FName);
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
    auto cleanUp = [&] {
      if (context) {
        context->SetValue(names::kPivot, WideString());
        context->SetValue(u"InputDoc", WideString());
      }
      if (stacked) request->UnstackXMLService(FName);
    };
    try {
      CheckScope(request.get());
      stacked = true;  // the stack takes the name also when it refuses it
      request->StackXMLService(FName);
      context = request->GetContext();
      if ((Debug || Profiler) && !request->GetDebug()) {
        request->SetDebug(true);
        request->SetProfiler(Profiler);
        debugItem.emplace(request.get(), u"TXMLService", WideString(), FName);
      }
      RunPipeline(request.get(), context.get(), InputDoc, OutputDoc, result);
    } catch (...) {
      try {
        cleanUp();
      } catch (...) {  // the service's failure is the one that goes on
        TraceSwallowed(u"TXMLService", u"Execute - cleanUp");
      }
      throw;
    }
    cleanUp();
  } catch (const Exception& e) {
    if (!handle(e)) throw;
  } catch (const std::exception& x) {
    if (!handle(Exception(Utf8ToWide(x.what())))) throw;
  }
  return result;
}

// ---- exceptions -----------------------------------------------------------------------------

void TXMLService::HandleException(const Exception& E, bool& Handled) {
  TComPtr<IXMLRequest2> request = Request2();
  gram::TDebugItem step(request.get(), u"Step", WideString(), u"OnException");
  gram::TCallStackLine line(request.get(), FName + u" - TXMLService.HandleException");
  TBooking booking(OnExceptionStats);
  AddFailureContext(
      [&] {
        TComPtr<IXMLContext> context = request->GetContext();
        const WideString action = ContextValue(context, ServiceNames().ExceptionAction);
        if (!action.empty()) {
          context->SetValue(names::kException, E.Message());
          context->SetValue(u"NextAction", action);
          Handled = true;
          return;
        }
        DoOnException(E.ClassNameW(), E.Message(), Handled);
      },
      [&] { LogError(u"TXMLService.HandleException - Name=" + FName); });
}

// ---- the entries ------------------------------------------------------------------------------

void TXMLService::Execute() {
  AddFailureContext(
      [&] {
        TComPtr<IXMLRequest2> request = Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.Execute");
        TComPtr<IXMLContext> context = request->GetContext();
        if (ContextValue(context, ServiceNames().NextAction).empty()) context->SetValue(u"NextAction", NextAction);
        if (ContextValue(context, ServiceNames().ExceptionAction).empty())
          context->SetValue(u"ExceptionAction", ExceptionAction);
        // The page's text goes to the response as the stylesheet wrote it
        // (UTF-8) where nothing else reads it.
        WideString content;
        std::string utf8;
        CreateContentTo(context.get(), content, &utf8);
        if (content.empty() && utf8.empty()) return;
        const WideString fileName = UpperW(ContextValue(context, ServiceNames().OutputFileName));
        if (!fileName.empty()) {
          WideString contentType = ContextValue(context, ServiceNames().OutputContentType);
          if (contentType.empty()) {
            size_t dot = fileName.rfind(u'.');
            size_t slash = fileName.find_last_of(u"\\/");
            WideString extension = dot == WideString::npos || (slash != WideString::npos && dot < slash)
                                       ? WideString()
                                       : fileName.substr(dot + 1);
            contentType = u"application/" + extension;
          }
          request->SetResponseDate(Now());
          request->SetContentType(contentType);
          request->SetCustomHeader(u"Content-Disposition", u"inline; filename=" + fileName + u";");
        }
        if (utf8.empty()) request->SetContent(content);
        else if (TXMLRequest* self = request->GetSelf()) self->SetContentUtf8(std::move(utf8));
        else request->SetContent(Utf8ToWide(utf8));
      },
      [&] { LogError(u"TXMLService.Execute - Name=" + FName); });
}

TComPtr<IXMLCursor> TXMLService::Execute2(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        TBooking booking(ServiceStats);
        TComPtr<IXMLRequest2> request = Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.Execute2");
        return CreateDocument(InputDoc, OutputDoc);
      },
      [&] { LogError(u"TXMLService.Execute2 - Name=" + FName); });
}

void TXMLService::ExecuteInstruction(const WideString& Name, IXMLCursor* Input, IXMLCursor* Output) {
  AddFailureContext(
      [&] {
        TComPtr<IXMLRequest2> request = Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.ExecuteInstruction - " + Name);
        if (XMLGram.empty()) return;
        if (!IsPrepared()) Prepare(FXMLCollection);
        TComPtr<IXMLInstruction> instruction = FXMLGram.load()->FindInstruction(Name);
        if (!instruction) throw Exception(u"TXMLService.ExecuteXMLInstruction - Cannot find XMLInstruction " + Name);
        FXMLGram.load()->ProcessXMLInstruction(instruction.get(), Input, Output);
      },
      [&] { LogError(u"TXMLService.ExecuteInstruction - Name=" + FName + u" XMLInstruction=" + Name); });
}

// The request being served stays with its client: the queue gets a copy of
// it, as a follow-up request does, so two threads never share one request.
void TXMLService::ExecuteAsync() {
  TComPtr<IXMLRequest2> request = Request2();
  IXMLServiceApplication* application = XMLServiceApplication();
  if (!application) throw Exception(u"No Async thread");
  TComPtr<TXMLRequest> copy = MakeCom<TXMLRequest>(nullptr, nullptr);
  copy->Assign(request.get());
  application->ExecuteAsync(copy.get(), FName);
}

void TXMLService::CreateContent(IXMLContext* Params, WideString& Content) { CreateContentTo(Params, Content, nullptr); }

void TXMLService::CreateContentTo(IXMLContext* Params, WideString& Content, std::string* Utf8) {
  AddFailureContext(
      [&] {
        TBooking booking(ServiceStats);
        TComPtr<IXMLRequest2> request = Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.CreateContent");
        TComPtr<IXMLCursor> doc = CreateDocument(nullptr, nullptr);
        if (!doc) return;
        FormatContent(doc.get(), Params, Content, Utf8);
      },
      [&] { LogError(u"TXMLService.CreateContent - Name=" + FName); });
}

void TXMLService::CreateDetachedContent(IXMLContext* Params, WideString& Content, WideString& ContentType) {
  struct TDetach {
    WideString*& target;
    WideString* saved;
    ~TDetach() { target = saved; }
  } detach{FDetachedContentType, FDetachedContentType};
  ContentType.clear();
  FDetachedContentType = &ContentType;
  CreateContent(Params, Content);
}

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
void RebindWithResolver(std::function<Fn>& callback, const TEventHandlerResolver& resolver, const WideString& module,
                        const WideString& methodName) {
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
    case TXMLServiceEvent::BeforeXMLGram:
      TAVRIK_REBIND(BeforeXMLGram);
      break;
    case TXMLServiceEvent::BeforeInstruction:
      TAVRIK_REBIND(BeforeInstruction);
      break;
    case TXMLServiceEvent::BeforeInternalInstruction:
      TAVRIK_REBIND(BeforeInternalInstruction);
      break;
    case TXMLServiceEvent::AfterInternalInstruction:
      TAVRIK_REBIND(AfterInternalInstruction);
      break;
    case TXMLServiceEvent::AfterInstruction:
      TAVRIK_REBIND(AfterInstruction);
      break;
    case TXMLServiceEvent::AfterXMLGram:
      TAVRIK_REBIND(AfterXMLGram);
      break;
    case TXMLServiceEvent::OnAbort:
      TAVRIK_REBIND(OnAbort);
      break;
    case TXMLServiceEvent::OnCompensate:
      TAVRIK_REBIND(OnCompensate);
      break;
    case TXMLServiceEvent::BeforeXMLService:
      TAVRIK_REBIND_SERVICE(BeforeXMLService);
      break;
    case TXMLServiceEvent::BeforeXSL:
      TAVRIK_REBIND_SERVICE(BeforeXSL);
      break;
    case TXMLServiceEvent::AfterXSL:
      TAVRIK_REBIND_SERVICE(AfterXSL);
      break;
    case TXMLServiceEvent::AfterXMLService:
      TAVRIK_REBIND_SERVICE(AfterXMLService);
      break;
    case TXMLServiceEvent::OnException:
      TAVRIK_REBIND_SERVICE(OnException);
      break;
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

bool TXMLService::ServiceEventIdle(TXMLServiceEvent Event, bool HasCode, bool HasHooks) {
  const TScriptEvent* script = &ScriptBindings[size_t(Event)];
  if (FEventHost) return OwnerEventIdle(FEventHost.get(), HasCode, script, HasHooks);
  if (!FXMLCollection) return OwnerEventIdle(nullptr, HasCode, script, HasHooks);
  TCollectionEventChainHost host(FXMLCollection);
  return OwnerEventIdle(&host, HasCode, script, HasHooks);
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
  if (ServiceEventIdle(TXMLServiceEvent::BeforeXMLService, bool(BeforeXMLService), HasBeforeXMLServiceHooks)) return;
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
  if (ServiceEventIdle(TXMLServiceEvent::BeforeXSL, bool(BeforeXSL), HasBeforeXSLHooks)) return;
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::BeforeXSL, host.get(), HasBeforeXSLHooks, BeforeXSLStats, false);
  if (BeforeXSL) e.Code = [this, OutputDoc](bool&) { BeforeXSL(this, this, OutputDoc); };
  e.ScriptArgs = {Variant(Dispatch()), Variant(static_cast<IDispatch*>(OutputDoc))};
  e.HookOutput = OutputDoc;
  e.DebugOutput = OutputDoc;
  RunOwnerEvent(e);
}

void TXMLService::DoAfterXSL(const WideString& HTML) {
  if (ServiceEventIdle(TXMLServiceEvent::AfterXSL, bool(AfterXSL), HasAfterXSLHooks)) return;
  auto host = EventHost();
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::AfterXSL, host.get(), HasAfterXSLHooks, AfterXSLStats, false);
  if (AfterXSL) e.Code = [this, &HTML](bool&) { AfterXSL(this, this, HTML); };
  e.ScriptArgs = {Variant(Dispatch())};
  RunOwnerEvent(e);
}

void TXMLService::DoOnException(const WideString& ExceptionClass, const WideString& ExceptionMessage, bool& Handled) {
  auto host = EventHost();
  // HandleException books the whole handling and writes its own lines.
  TOwnerEvent e = ServiceEvent(TXMLServiceEvent::OnException, host.get(), HasOnExceptionHooks, OnExceptionStats, false);
  e.Stats = nullptr;
  e.CallStackLine.clear();
  e.ErrorContext.clear();
  e.Mark = TEventMark::Handled;
  if (OnException) e.Code = [&](bool& flag) { OnException(this, this, ExceptionClass, ExceptionMessage, flag); };
  e.ScriptArgs = {Variant(Dispatch()), Variant(ExceptionClass), Variant(ExceptionMessage)};
  e.GetOwnerFlag = [this] { return FHandled; };
  e.SetOwnerFlag = [this](bool value) { FHandled = value; };
  Handled = RunOwnerEvent(e, Handled);
}

void TXMLService::DoAfterXMLService() {
  if (ServiceEventIdle(TXMLServiceEvent::AfterXMLService, bool(AfterXMLService), HasAfterXMLServiceHooks)) return;
  auto host = EventHost();
  TOwnerEvent e =
      ServiceEvent(TXMLServiceEvent::AfterXMLService, host.get(), HasAfterXMLServiceHooks, AfterXMLServiceStats, true);
  if (AfterXMLService) e.Code = [this](bool&) { AfterXMLService(this, this); };
  e.ScriptArgs = {Variant(Dispatch())};
  RunOwnerEvent(e);
}
