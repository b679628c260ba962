/*
 * Runs one named action: it turns the collection's current request into an output document and
 * then into content for the response or for another caller. The content entries and Execute2 go
 * through CreateDocument, and the content entries then pass the document to FormatContent, while
 * ExecuteInstruction runs a single instruction on the script engine directly. The script is loaded
 * on demand: IsPrepared drops a script whose file has changed, and its callers then call Prepare.
 * Callbacks, script bindings and the module resolver are copied into the XMLGram when the first
 * Prepare makes it, so they must be set before that.
 */
#include "app_server/XMLService.h"

#include "app_server/CollectionRequest.h"
#include "app_server/XMLConfigCheck.h"
#include "app_server/XMLModule.h"
#include "app_server/XMLServiceApplication.h"
#include "foundation/ContextValueScope.h"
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

// The parts are handed the service itself in its different roles, so they must not call back into
// it while it is being built. FOutput is declared before FPipeline, and so exists by the time the
// pipeline is given it.
TXMLService::TXMLService()
    : TAutoIntfObject(GetStdXMLTypeLib(), IXMLService::IID),
      FOutput(FName, *this, *this, *this, *this),
      FPipeline(FName, *this, *this, *this, FOutput, *this) {}

namespace {

constexpr std::u16string_view kSource = u"TXMLService";

}  // namespace

TXMLService::~TXMLService() {
  // The collection may be going away with its modules: nothing here reaches the request.
  try {
    // The state is cleared by hand instead of through UnPrepare, whose failure path calls LogError
    // and so would ask the collection for its request.
    FPrepared = false;
    FXMLGramDoc = nullptr;
    // exchange empties the pointer before Free runs, so whoever loads it from then on gets null,
    // not a gram that is being destroyed.
    if (TXMLGram* gram = FXMLGram.exchange(nullptr)) gram->Free();
  } catch (const Exception& e) {
    // The failure goes to the trace with a null request and stops here: an exception that left the
    // destructor would end the process.
    if (LogLevelError)
      TraceError(LogSettings, nullptr, kSource, u"TXMLService.Destroy - Name=" + FName + u"\r\n" + e.Message());
  }
}

void TXMLService::SetXMLCollection(IXMLCollection* Value) {
  // Setting the same collection again must not cost a reload of the script, so it returns before
  // UnPrepare.
  if (Value == FXMLCollection) return;
  // The XMLGram takes its collection when it is prepared.
  if (FPrepared) UnPrepare();
  // Both fields change together: Request2 chooses its path by FCollectionObject, and a stale one
  // would serve requests of the former collection.
  FXMLCollection = Value;
  FCollectionObject = ServerCollectionOf(Value);
}

IXMLGram* TXMLService::GetXMLGramObject() const { return FXMLGram.load(); }

WideString TXMLService::GetXMLGramFileName() const { return ExpandPath(XMLGram, XMLPath); }

TComPtr<IXMLRequest> TXMLService::GetXMLRequest() {
  if (!FXMLCollection) throw Exception(u"TXMLService.GetXMLRequest - XMLCollection is nil");
  return FXMLCollection->GetXMLRequest();
}

// Either returns a request or throws, so the callers use the result without testing it.
TComPtr<IXMLRequest2> TXMLService::Request2() {
  // A collection of this server hands its request without the dual call and the cast.
  if (FCollectionObject) {
    if (IXMLRequest2* current = CurrentRequestOf(FCollectionObject)) return TComPtr<IXMLRequest2>(current);
    throw Exception(u"TXMLService.GetXMLRequest - Name=" + FName + u" - no current request");
  }
  // For another kind of collection the request comes through the interface. A missing request and
  // one without IXMLRequest2 end in the same exception.
  TComPtr<IXMLRequest> request = GetXMLRequest();
  TComPtr<IXMLRequest2> request2 = request ? request.As<IXMLRequest2>() : nullptr;
  if (!request2) throw Exception(u"TXMLService.GetXMLRequest - Name=" + FName + u" - no current request");
  return request2;
}

void TXMLService::LogError(const WideString& Line) noexcept {
  try {
    // Asks the collection directly, because the service's own GetXMLRequest throws without a
    // collection. With no collection or no current request the line is dropped.
    if (!FXMLCollection) return;
    if (TComPtr<IXMLRequest> request = FXMLCollection->GetXMLRequest()) request->LogError(Line);
  } catch (...) {  // the line is lost; the caller never raises from logging
    TraceSwallowed(u"TXMLService", u"LogError");
  }
}

// ---- preparing ---------------------------------------------------------------------------------

void TXMLService::CreateXMLGram(const WideString& FileName) {
  // Prepare calls this only while FXMLGram is null. UnPrepare keeps the object, so this wiring
  // serves every later Prepare too, and a callback assigned to the service afterwards does not
  // reach the gram.
  auto* gram = new TXMLGram();
  gram->SetXMLPath(XMLPath);
  gram->SetServiceName(FName);
  gram->FileName = FileName;
  // The service is the Sender of its gram's events.
  if (BeforeXMLGram)
    gram->BeforeXMLGram = [this, cb = BeforeXMLGram](TObject*, IXMLGram* g, IXMLCursor* in, IXMLCursor* out,
                                                     bool& skip) { cb(this, g, in, out, skip); };
  // An unset callback must stay an empty event: a wrapper around an empty std::function would look
  // set and throw std::bad_function_call when fired.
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
  // The gram has one event type for before and after, with a skip flag. Handlers of the after form
  // take no flag, so the wrapper drops it and leaves its value as it was.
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
    // The resolver is captured by value, so a later SetModule changes the service's resolver but
    // not the one this gram uses.
    gram->FindEventHandler.Proc = [resolver = FResolver, before, after](const WideString& module,
                                                                        const WideString& method) {
      TMethod found = resolver(module, method);
      using TBefore = void(TObject*, IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&);
      using TAfter = void(TObject*, IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*);
      // The signature of the method found decides its role: with the trailing bool& it is wrapped
      // as a before handler, without it as an after handler. A method of another form gives an
      // empty event.
      if (auto f = found.As<TBefore>()) return before(f);
      if (auto f = found.As<TAfter>()) return after(f);
      return TXMLInstructionEvent();
    };
  }
  gram->ScriptEvents[geBeforeXMLGram] = ScriptBindings[size_t(TXMLServiceEvent::BeforeXMLGram)];
  gram->ScriptEvents[geAfterXMLGram] = ScriptBindings[size_t(TXMLServiceEvent::AfterXMLGram)];
  gram->ScriptEvents[geOnAbort] = ScriptBindings[size_t(TXMLServiceEvent::OnAbort)];
  gram->ScriptEvents[geOnCompensate] = ScriptBindings[size_t(TXMLServiceEvent::OnCompensate)];
  // Stored last, so a thread that reads the atomic pointer finds either null or a completely wired
  // gram.
  FXMLGram = gram;
}

void TXMLService::Prepare(IXMLCollection* Collection) {
  AddFailureContext(
      [&] {
        // Both stay empty when the service names no script; the gram is then still made and
        // prepared, with a null document.
        TComPtr<IXMLCursor> doc;
        WideString path;
        if (!XMLGram.empty()) {
          path = GetXMLGramFileName();
          // The age is read before the file is loaded. If the file is replaced in between, the
          // older age is kept and the next comparison in IsPrepared reloads it; read afterwards,
          // the new age would hide the change.
          FXMLGramFileAge = GetFileAge(path);
          doc = MakeCom<TXMLCursor>();
          AddFailureContext(
              [&] {
                // Checked ahead of Load so that a missing file is reported with the place that
                // defines it (DefinedIn, XMLGramLine) and the service's name.
                if (!win::FileExists(path))
                  throw Exception(ProblemText(MissingFileProblem(DefinedIn, XMLGramLine, FName, u"script", path)));
                doc->Load(path);
              },
              [&] { LogError(u"Cannot load document " + ShownPath(path)); });
        }
        // The gram is reused after UnPrepare, so pointers to it held elsewhere survive a reload of
        // the script.
        if (!FXMLGram) CreateXMLGram(path);
        TComPtr<IXMLCollection2> collection =
            Collection ? TComPtr<IXMLCollection>(Collection).As<IXMLCollection2>() : nullptr;
        static_cast<IXMLGram2*>(FXMLGram.load())->Prepare(collection.get(), doc.get());
        if (!DataSource.empty()) FXMLGram.load()->AddDataSource(DataSource);
        FXMLGramDoc = doc;
        // Set only after all steps have succeeded: if one throws, an unprepared service stays so
        // and the next use tries again.
        FPrepared = true;
      },
      [&] { LogError(u"TXMLService.Prepare - Name=" + FName); });
}

bool TXMLService::IsPrepared() {
  // FXMLGramFileAge is 0 until Prepare records an age. With CheckFileAge off, a script loaded with
  // a nonzero age is therefore not compared with its file again.
  if (!XMLGram.empty() && (CheckFileAge.load() || FXMLGramFileAge == 0)) {
    // For example, with a recorded age of 100 and a file now at 200, UnPrepare clears FPrepared,
    // the answer is false, and the caller runs Prepare, which records 200. When nothing is
    // prepared UnPrepare returns at once.
    if (GetCheckedFileAge(GetXMLGramFileName()) != FXMLGramFileAge) UnPrepare();
  }
  return FPrepared;
}

void TXMLService::UnPrepare() {
  if (!FPrepared) return;
  // Cleared before the gram is touched, so even if its UnPrepare throws the service counts as
  // unprepared. FXMLGram cannot be null here, since FPrepared is set only after Prepare has made
  // the gram.
  FPrepared = false;
  FXMLGramDoc = nullptr;
  AddFailureContext([&] { FXMLGram.load()->UnPrepare(); }, [&] { LogError(u"TXMLService.UnPrepare - Name=" + FName); });
}

void TXMLService::InitializeEvents(IXMLCursor* Definition) {
  // The signatures are built from FName, which must be set by now: a service named Orders looks
  // for Orders.BeforeXMLService.
  HasBeforeXMLServiceHooks = FindHooks(FName + u".BeforeXMLService");
  HasAfterXMLServiceHooks = FindHooks(FName + u".AfterXMLService");
  HasBeforeXSLHooks = FindHooks(FName + u".BeforeXSL");
  HasAfterXSLHooks = FindHooks(FName + u".AfterXSL");
  HasOnExceptionHooks = FindHooks(FName + u".OnException");
  using E = TXMLServiceEvent;
  // Nine events can be bound to script. The four instruction events are absent here and take only
  // a method binding from the second loop.
  for (E e : {E::AfterXMLService, E::AfterXSL, E::AfterXMLGram, E::BeforeXMLGram, E::BeforeXMLService, E::BeforeXSL,
              E::OnAbort, E::OnCompensate, E::OnException})
    InitEvent(Definition, XMLPath, XMLServiceEventName(e), ScriptBindings[size_t(e)], true);
  // The XMLGram and instruction events first, then the five service events.
  for (E e : {E::BeforeXMLGram, E::AfterXMLGram, E::OnAbort, E::OnCompensate, E::BeforeInstruction,
              E::BeforeInternalInstruction, E::AfterInstruction, E::AfterInternalInstruction, E::BeforeXMLService,
              E::BeforeXSL, E::AfterXSL, E::AfterXMLService, E::OnException}) {
    TScriptEvent& binding = MethodBindings[size_t(e)];
    InitEvent(Definition, XMLPath, XMLServiceEventName(e), binding, false);
    // An event for which the definition names no method keeps the callback set in code; calling
    // BindEventMethod with an empty name could clear it.
    if (!binding.MethodName.empty()) BindEventMethod(e, binding.Module, binding.MethodName);
  }
}

// ---- the scope check ----------------------------------------------------------------------------

void TXMLService::CheckScope(IXMLRequest2* Request) {
  // The stack holds the names of the services already running in this request. None, or an empty
  // one, means that this service is the outermost.
  TWideStrings* stack = Request->GetServiceStack();
  // The method is the web request's: a service another one runs inside
  // the same request is not asked again.
  if (!Method.empty() && (!stack || stack->Count() == 0))
    if (TWebRequest* web = Request->GetWebRequest(); web && UpperW(AnsiToWide(web->GetMethod())) != Method) {
      // Only the request's side is upper-cased, so Method must be stored in upper case: with POST,
      // a request sent as post passes and GET is refused. HTTP pairs this refusal with an Allow
      // header, which has to be set before the error is raised.
      Request->SetCustomHeader(u"Allow", Method);
      Request->RaiseError(names::kMETHOD_NOT_ALLOWED,
                          u"The action " + FName + u" is run only by a request of the method " + Method);
    }
  // Private scope restricts calls between services, so an outermost call ends here.
  if (!stack || stack->Count() == 0 || Scope != scPrivate) return;
  // The top of the stack is the service that invokes this one.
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
  // A private service may be invoked only by a component with the same owner. If A and B belong to
  // one module and C to another, B may run A but C may not. The caller's owner is known to be
  // non-null here, so a service without an owner is refused as well.
  if (!own->GetOwner() || own->GetOwner() != callerComponent->GetOwner())
    Request->RaiseError(u"ERR_PRIVATE_INVOCATION_NOT_PERMITTED",
                        u"Invoking private XMLService '" + FName + u"' from '" + caller + u"' is not permitted");
}

// ---- the entries ------------------------------------------------------------------------------

void TXMLService::Execute() {
  AddFailureContext(
      [&] {
        // No TServiceBooking is made here, because CreateContentTo makes one and the same run
        // would be booked twice.
        TComPtr<IXMLRequest2> request = Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.Execute");
        TComPtr<IXMLContext> context = request->GetContext();
        // Values already in the context win; the service's settings only fill in the empty ones.
        if (ContextValue(context, ServiceNames().NextAction).empty()) context->SetValue(u"NextAction", NextAction);
        if (ContextValue(context, ServiceNames().ExceptionAction).empty())
          context->SetValue(u"ExceptionAction", ExceptionAction);
        // The page's text goes to the response as the stylesheet wrote it
        // (UTF-8) where nothing else reads it.
        WideString content;
        std::string utf8;
        CreateContentTo(context.get(), content, &utf8);
        // The content arrives in one string or the other. Both are empty when, for instance, the
        // service was skipped, and then the response's type, headers and content are not set here.
        if (content.empty() && utf8.empty()) return;
        // The name is upper-cased for the header too, and the extension taken from it follows:
        // report.pdf is sent as REPORT.PDF with the type application/PDF. Media types are not
        // case-sensitive.
        const WideString fileName = UpperW(ContextValue(context, ServiceNames().OutputFileName));
        if (!fileName.empty()) {
          WideString contentType = ContextValue(context, ServiceNames().OutputContentType);
          if (contentType.empty()) {
            // A dot counts only after the last slash. In DIR.1\REPORT the dot is at 3 and the
            // slash at 5, so there is no extension; in DIR\A.PDF the dot at 5 follows the slash at
            // 3 and gives PDF.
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
        // UTF-8 text is moved without conversion into a request that is a TXMLRequest; through the
        // interface alone it has to be widened first.
        if (utf8.empty()) request->SetContent(content);
        else if (TXMLRequest* self = request->GetSelf()) self->SetContentUtf8(std::move(utf8));
        else request->SetContent(Utf8ToWide(utf8));
      },
      [&] { LogError(u"TXMLService.Execute - Name=" + FName); });
}

TComPtr<IXMLCursor> TXMLService::Execute2(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  return AddFailureContext(
      [&]() -> TComPtr<IXMLCursor> {
        // Covers the whole run, a failing one included, since CreateDocument itself does no
        // booking in this class.
        TServiceBooking booking(ServiceStats);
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
        // A service without a script has no instructions and returns quietly, whereas an unknown
        // name in an existing script is an error.
        if (XMLGram.empty()) return;
        if (!IsPrepared()) Prepare(FXMLCollection);
        TComPtr<IXMLInstruction> instruction = FXMLGram.load()->FindInstruction(Name);
        if (!instruction) throw Exception(u"TXMLService.ExecuteXMLInstruction - Cannot find XMLInstruction " + Name);
        // The instruction runs on the gram directly, not through CreateDocument, so the service
        // events of the pipeline are not fired around it.
        FXMLGram.load()->ProcessXMLInstruction(instruction.get(), Input, Output);
      },
      [&] { LogError(u"TXMLService.ExecuteInstruction - Name=" + FName + u" XMLInstruction=" + Name); });
}

// The request being served stays with its client: the queue gets a copy of
// it, as a follow-up request does, so two threads never share one request.
void TXMLService::ExecuteAsync() {
  TComPtr<IXMLRequest2> request = Request2();
  IXMLServiceApplication* application = XMLServiceApplication();
  // Tested before the request is copied, as there is no queue to take the copy without an
  // application.
  if (!application) throw Exception(u"No Async thread");
  TComPtr<TXMLRequest> copy = MakeCom<TXMLRequest>(nullptr, nullptr);
  copy->Assign(request.get());
  // The queue receives the service's name, not a pointer to this object.
  application->ExecuteAsync(copy.get(), FName);
}

// A null Utf8 tells the formatter that the caller can take the text only as Content.
void TXMLService::CreateContent(IXMLContext* Params, WideString& Content) { CreateContentTo(Params, Content, nullptr); }

void TXMLService::CreateContentTo(IXMLContext* Params, WideString& Content, std::string* Utf8) {
  AddFailureContext(
      [&] {
        TServiceBooking booking(ServiceStats);
        TComPtr<IXMLRequest2> request = Request2();
        gram::TCallStackLine line(request.get(), FName + u" - TXMLService.CreateContent");
        // With both documents null the pipeline works from the request alone. A null result means
        // that the service was skipped or handled, and Content keeps whatever the caller had in
        // it.
        TComPtr<IXMLCursor> doc = CreateDocument(nullptr, nullptr);
        if (!doc) return;
        FormatContent(doc.get(), Params, Content, Utf8);
      },
      [&] { LogError(u"TXMLService.CreateContent - Name=" + FName); });
}

void TXMLService::CreateDetachedContent(IXMLContext* Params, WideString& Content, WideString& ContentType) {
  // Points the output part's content type at the caller's string and puts the former target back
  // on leaving, even when CreateContent throws. Restoring the saved pointer instead of null lets
  // one detached run happen inside another.
  struct TDetach {
    TXMLServiceOutput& output;
    WideString* saved;
    ~TDetach() { output.DetachContentType(saved); }
  } detach{FOutput, FOutput.DetachContentType(&ContentType)};
  // A run that produces no page writes no type, and the caller must be able to tell that from an
  // old value: CreateDetachedPDF then reports the page as empty.
  ContentType.clear();
  CreateContent(Params, Content);
}

WideString TXMLService::CreateDetachedPDF(IXMLContext* Params) {
  // The page is rendered as HTML for the converter, away from the response.
  WideString html, contentType;
  {
    // The HTML format applies only inside this block, so Params has its own value again before the
    // conversion starts.
    TContextValueScope format(Params, names::kOutputFormat, u"HTML");
    CreateDetachedContent(Params, html, contentType);
  }
  // Stops a skipped service or a page of another type before the converter is given text that is
  // not HTML.
  if (!SameTextW(contentType, u"text/html"))
    throw Exception(u"TXMLService.CreateDetachedPDF - " + FName + u" - The page is " +
                    (contentType.empty() ? u"empty" : contentType) + u", not HTML to print");
  return AddFailureContext([&] { return FOutput.WritePDFFile(html); },
                           [] { ReRaiseCurrentWithContext(u"ConvertHTMLtoPDF"); });
}

// ---- forwarders to the parts ------------------------------------------------------------------

TComPtr<IXMLCursor> TXMLService::CreateDocument(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  // Opens no call-stack line and books no statistics; Execute2 and CreateContentTo do both around
  // it.
  return FPipeline.CreateDocument(InputDoc, OutputDoc);
}

void TXMLService::HandleException(const Exception& E, bool& Handled) { FPipeline.HandleException(E, Handled); }

void TXMLService::DoBeforeXMLService(bool& Handled) { FPipeline.DoBeforeXMLService(Handled); }

void TXMLService::DoBeforeXSL(IXMLCursor* OutputDoc) { FPipeline.DoBeforeXSL(OutputDoc); }

void TXMLService::DoAfterXSL(const WideString& HTML) { FPipeline.DoAfterXSL(HTML); }

void TXMLService::DoAfterXMLService() { FPipeline.DoAfterXMLService(); }

void TXMLService::DoOnException(const WideString& ExceptionClass, const WideString& ExceptionMessage, bool& Handled) {
  FPipeline.DoOnException(ExceptionClass, ExceptionMessage, Handled);
}

void TXMLService::SetEventHost(std::shared_ptr<IEventChainHost> Host) { FPipeline.SetEventHost(std::move(Host)); }

bool TXMLService::GetHandled() { return FPipeline.GetHandled(); }

void TXMLService::SetHandled(bool Value) { FPipeline.SetHandled(Value); }

TComPtr<IXSLProc> TXMLService::GetUserXSLProc(IXMLContext* Params) { return FOutput.GetUserXSLProc(Params); }

WideString TXMLService::GetTemplateFileName(IXMLContext* Params) { return FOutput.GetTemplateFileName(Params); }

WideString TXMLService::LoadTemplate(IXMLContext* Params) { return FOutput.LoadTemplate(Params); }

void TXMLService::FormatContent(IXMLCursor* Doc, IXMLContext* Params, WideString& Content, std::string* Utf8) {
  // This method is virtual and CreateContentTo calls it, so an override in a derived class changes
  // every content entry.
  FOutput.FormatContent(Doc, Params, Content, Utf8);
}

// ---- what the parts ask of the service -------------------------------------------------------

TObject* TXMLService::Sender() { return this; }

IXMLService* TXMLService::Service() { return this; }

IXMLCollection* TXMLService::PartCollection() const { return FXMLCollection; }

TXMLGram& TXMLService::PreparedGram() {
  // Checked on each call, so a changed script file is picked up here. The reference outlives a
  // later UnPrepare, because only the destructor frees the gram.
  if (!IsPrepared()) Prepare(FXMLCollection);
  return *FXMLGram.load();
}

// The output part is built before the pipeline and is not given it, so it reaches these two events
// through the service.
void TXMLService::FireBeforeXSL(IXMLCursor* OutputDoc) { FPipeline.DoBeforeXSL(OutputDoc); }

void TXMLService::FireAfterXSL(const WideString& HTML) { FPipeline.DoAfterXSL(HTML); }

// ---- the module resolver ------------------------------------------------------------------

void TXMLService::SetModule(TXMLModule* Module) {
  // Callbacks that were already bound are not looked up again when the module changes.
  FModule = Module;
  if (Module) {
    // The lambda keeps a bare pointer, and a gram made meanwhile holds its own copy of the lambda,
    // so the module must outlive both uses. When the lookup fills in nothing, the default TMethod
    // is returned.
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

// Differs from Rebind only when there is no resolver: the callback set in code then survives. With
// a resolver that finds nothing it is emptied just the same.
template <class Fn>
void RebindWithResolver(std::function<Fn>& callback, const TEventHandlerResolver& resolver, const WideString& module,
                        const WideString& methodName) {
  if (resolver) Rebind(callback, resolver, module, methodName);
}

// Takes the signature out of a callback's type: std::function<void(bool&)> gives void(bool&).
template <class F>
struct FormOf;
template <class Fn>
struct FormOf<std::function<Fn>> {
  using type = Fn;
};

}  // namespace

void TXMLService::BindEventMethod(TXMLServiceEvent Event, const WideString& Module, const WideString& MethodName) {
// The handler form is taken from the field itself, so changing a callback's declared type also
// changes which methods can be bound to it.
#define TAVRIK_REBIND(cb) Rebind<FormOf<decltype(cb)>::type>(cb, FResolver, Module, MethodName)
#define TAVRIK_REBIND_SERVICE(cb) RebindWithResolver<FormOf<decltype(cb)>::type>(cb, FResolver, Module, MethodName)
  switch (Event) {
    // This event and the seven after it belong to the gram, whose wrappers copy the callbacks.
    // Binding one of them changes the running script's events only if it happens before
    // CreateXMLGram.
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
    // The five service events start here and use the variant that leaves the callback alone
    // without a resolver.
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
