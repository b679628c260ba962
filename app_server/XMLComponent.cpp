/*
 * Connects action components to the service each one owns: settings and run calls go down to the
 * TXMLService, and its events come back through the component's Do<Event> methods to the assigned
 * handlers. SetupEvents builds that return path by asking HasHandler about each event, so a
 * handler assigned later is not called until it runs again. TXMLComponent hands the event's values
 * straight to its handlers. BusinessService and WebForm put them into a reused arguments object
 * and copy Handled or Skip back afterwards. The service callbacks hold a plain pointer to the
 * component, which is why the destructor clears them.
 */
#include "app_server/XMLComponent.h"

#include "app_server/XMLModule.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// A file setting relative to XMLPath: a leading separator is dropped unless
// the path has a drive part ("C:" or a UNC "\\server" start).
WideString RelativeFileSetting(const WideString& value) {
  // A path such as "C:\a.xsl" also leaves here, because its first character is a letter and not a
  // separator.
  if (value.empty() || !IsSeparator(value[0])) return value;
  if (value.size() >= 2 && IsSeparator(value[1])) return value;  // UNC: a drive part
  // "\forms\a.xsl" becomes "forms\a.xsl", and a lone "\" becomes the empty text.
  return value.substr(1);
}

// Clears the document references of an arguments object when the call ends, also on failure.
template <class T>
struct TClearDocs {
  // A reference, so the arguments object has to exist before the guard and outlive it.
  T& Args;
  // The arguments objects are kept between firings, so without this they would go on pointing at
  // the documents of a finished call. The requires tests let one template serve types that lack
  // Input or InputDoc; OutputDoc is expected in each type used.
  ~TClearDocs() {
    // The comma keeps both assignments under the one if; as a separate statement the second would
    // not compile for a type without Output.
    if constexpr (requires { Args.Input; }) Args.Input = nullptr, Args.Output = nullptr;
    if constexpr (requires { Args.InputDoc; }) Args.InputDoc = nullptr;
    Args.OutputDoc = nullptr;
  }
};

// Whether a component of class C (TXMLComponent, BusinessService, WebForm)
// has a handler for the event; an event the class does not publish has none.
template <class C>
bool AssignedHandler(const C& c, TXMLServiceEvent event) {
  switch (event) {
    case TXMLServiceEvent::BeforeXMLService:
      return bool(c.BeforeXMLService);
    case TXMLServiceEvent::BeforeXMLGram:
      return bool(c.BeforeXMLGram);
    case TXMLServiceEvent::BeforeInstruction:
      return bool(c.BeforeInstruction);
    case TXMLServiceEvent::BeforeInternalInstruction:
      return bool(c.BeforeInternalInstruction);
    case TXMLServiceEvent::AfterInternalInstruction:
      return bool(c.AfterInternalInstruction);
    case TXMLServiceEvent::AfterInstruction:
      return bool(c.AfterInstruction);
    case TXMLServiceEvent::AfterXMLGram:
      return bool(c.AfterXMLGram);
    case TXMLServiceEvent::OnAbort:
      return bool(c.OnAbort);
    case TXMLServiceEvent::OnCompensate:
      return bool(c.OnCompensate);
    case TXMLServiceEvent::AfterXMLService:
      return bool(c.AfterXMLService);
    case TXMLServiceEvent::OnException:
      return bool(c.OnException);
    case TXMLServiceEvent::BeforeXSL:
      // Decided at compile time from the type C: for BusinessService the member does not exist and
      // the answer is false, for WebForm the handler is read. This is why WebForm overrides
      // HasHandler with a body that looks the same.
      if constexpr (requires { c.BeforeXSL; }) return bool(c.BeforeXSL);
      return false;
    case TXMLServiceEvent::AfterXSL:
      if constexpr (requires { c.AfterXSL; }) return bool(c.AfterXSL);
      return false;
  }
  // Reached for a value that no case names, which then counts as having no handler.
  return false;
}

}  // namespace

// ---- TCustomXMLComponent ------------------------------------------------------------------

TCustomXMLComponent::TCustomXMLComponent(TComponent* Owner) : TComponent(Owner), FXMLService(MakeCom<TXMLService>()) {}

TCustomXMLComponent::~TCustomXMLComponent() {
  // Interface users that still hold the service must not reach back into this component.
  TXMLService& s = *FXMLService;
  s.SetModule(nullptr);
  // The callbacks are listed by hand, so an event added to SetupEvents needs its line here as
  // well.
  s.BeforeXMLService = nullptr, s.BeforeXMLGram = nullptr, s.BeforeInstruction = nullptr;
  s.BeforeInternalInstruction = nullptr, s.AfterInternalInstruction = nullptr, s.AfterInstruction = nullptr;
  s.AfterXMLGram = nullptr, s.OnAbort = nullptr, s.OnCompensate = nullptr, s.BeforeXSL = nullptr;
  s.AfterXSL = nullptr, s.AfterXMLService = nullptr, s.OnException = nullptr;
}

// The base class goes first: if it throws, the service keeps its former name.
void TCustomXMLComponent::SetName(const WideString& Value) {
  TComponent::SetName(Value);
  FXMLService->SetName(Value);
}

void TCustomXMLComponent::Loaded() {
  TComponent::Loaded();
  // A virtual call, so the derived class sets the service's module before the callbacks are wired.
  // The constructor could not do this, since the derived part with its handlers does not exist yet
  // at that point.
  SetupEvents();
}

void TCustomXMLComponent::SetInputParams(const TWideStrings& Value) {
  // The service's list is refilled in place, so a reference obtained from GetInputParams shows the
  // new lines.
  TWideStrings& params = FXMLService->InputParams;
  params.Clear();
  for (int i = 0; i < Value.GetCount(); ++i) params.Add(Value[i]);
}

void TCustomXMLComponent::SetXMLGram(const WideString& Value) { FXMLService->XMLGram = RelativeFileSetting(Value); }
void TCustomXMLComponent::SetXSL(const WideString& Value) { FXMLService->XSL = RelativeFileSetting(Value); }
void TCustomXMLComponent::SetPreXSL(const WideString& Value) { FXMLService->PreXSL = RelativeFileSetting(Value); }

// The cast selects the Execute of the interface; the content methods further down call the service
// class directly.
void TCustomXMLComponent::Execute() { static_cast<IXMLService*>(FXMLService.get())->Execute(); }

void TCustomXMLComponent::Execute2(IXMLCursor* InputDoc, IXMLCursor* OutputDoc, TComPtr<IXMLCursor>& Result) {
  Result = static_cast<IXMLService*>(FXMLService.get())->Execute2(InputDoc, OutputDoc);
}

void TCustomXMLComponent::ExecuteInstruction(const WideString& Name, IXMLCursor* Input, IXMLCursor* Output) {
  static_cast<IXMLService*>(FXMLService.get())->ExecuteInstruction(Name, Input, Output);
}

void TCustomXMLComponent::CreateContent(IXMLContext* Params, WideString& Content) {
  FXMLService->CreateContent(Params, Content);
}

void TCustomXMLComponent::CreateDetachedContent(IXMLContext* Params, WideString& Content, WideString& ContentType) {
  FXMLService->CreateDetachedContent(Params, Content, ContentType);
}

WideString TCustomXMLComponent::CreateDetachedPDF(IXMLContext* Params) {
  return FXMLService->CreateDetachedPDF(Params);
}

namespace {

// The component's Do<Event> as a service callback.
template <class... A>
std::function<void(A...)> Forward(TCustomXMLComponent* self, void (TCustomXMLComponent::*op)(A...)) {
  // A keeps its reference type, so a bool& such as Handled or Skip reaches the service's own
  // variable. Calling through the member pointer is still a virtual call:
  // &TCustomXMLComponent::DoAbort ends in the override of the derived class. The captured self
  // does not keep the component alive.
  return [self, op](A... args) { (self->*op)(std::forward<A>(args)...); };
}

}  // namespace

void TCustomXMLComponent::SetupEvents() {
  TXMLService& s = *FXMLService;
  using C = TCustomXMLComponent;
  // Assigns or clears on each run, so running SetupEvents again also removes the callback of a
  // handler that has been unassigned since. The event value and the Do method are given separately
  // and must name the same event, or the wrong handler decides whether the callback is set.
  auto set = [this](auto& callback, TXMLServiceEvent event, auto op) {
    if (HasHandler(event)) callback = Forward(this, op);
    else callback = nullptr;
  };
  set(s.BeforeXMLService, TXMLServiceEvent::BeforeXMLService, &C::DoBeforeXMLService);
  set(s.BeforeXSL, TXMLServiceEvent::BeforeXSL, &C::DoBeforeXSL);
  set(s.AfterXSL, TXMLServiceEvent::AfterXSL, &C::DoAfterXSL);
  set(s.AfterXMLService, TXMLServiceEvent::AfterXMLService, &C::DoAfterXMLService);
  set(s.OnException, TXMLServiceEvent::OnException, &C::DoException);
  set(s.BeforeXMLGram, TXMLServiceEvent::BeforeXMLGram, &C::DoBeforeXMLGram);
  set(s.AfterXMLGram, TXMLServiceEvent::AfterXMLGram, &C::DoAfterXMLGram);
  set(s.OnCompensate, TXMLServiceEvent::OnCompensate, &C::DoCompensate);
  set(s.OnAbort, TXMLServiceEvent::OnAbort, &C::DoAbort);
  set(s.BeforeInstruction, TXMLServiceEvent::BeforeInstruction, &C::DoBeforeInstruction);
  set(s.BeforeInternalInstruction, TXMLServiceEvent::BeforeInternalInstruction, &C::DoBeforeInternalInstruction);
  set(s.AfterInternalInstruction, TXMLServiceEvent::AfterInternalInstruction, &C::DoAfterInternalInstruction);
  set(s.AfterInstruction, TXMLServiceEvent::AfterInstruction, &C::DoAfterInstruction);
}

// ---- TXMLComponent ------------------------------------------------------------------------

void TXMLComponent::SetupEvents() {
  // The cast gives null when there is no owner or the owner is not a TXMLModule, and the service
  // is then left without a resolver.
  GetXMLService()->SetModule(dynamic_cast<TXMLModule*>(GetOwner()));
  TCustomXMLComponent::SetupEvents();
}

// Passes the object as a TXMLComponent because the handler members are declared in this class and
// not in the base.
bool TXMLComponent::HasHandler(TXMLServiceEvent Event) const { return AssignedHandler(*this, Event); }

// Each Do<Event> calls the published handler with its own arguments.
#define TAVRIK_CALL(handler, ...) \
  if (handler) handler(__VA_ARGS__)

void TXMLComponent::DoBeforeXMLService(TObject* Sender, IXMLService* XMLService, bool& Handled) {
  // The macro tests the handler again although SetupEvents did so: a handler may have been
  // unassigned since then while the service callback is still set. The event then does nothing and
  // Handled keeps the value it came with.
  TAVRIK_CALL(BeforeXMLService, Sender, XMLService, Handled);
}
void TXMLComponent::DoBeforeXSL(TObject* Sender, IXMLService* XMLService, IXMLCursor* OutputDoc) {
  TAVRIK_CALL(BeforeXSL, Sender, XMLService, OutputDoc);
}
void TXMLComponent::DoAfterXSL(TObject* Sender, IXMLService* XMLService, const WideString& HTML) {
  TAVRIK_CALL(AfterXSL, Sender, XMLService, HTML);
}
void TXMLComponent::DoAfterXMLService(TObject* Sender, IXMLService* XMLService) {
  TAVRIK_CALL(AfterXMLService, Sender, XMLService);
}
void TXMLComponent::DoException(TObject* Sender, IXMLService* XMLService, const WideString& ExceptionClass,
                                const WideString& ExceptionMessage, bool& Handled) {
  // With no handler assigned, Handled goes back unchanged, so the exception is not marked as
  // handled from here.
  TAVRIK_CALL(OnException, Sender, XMLService, ExceptionClass, ExceptionMessage, Handled);
}
void TXMLComponent::DoBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                    bool& Skip) {
  // Skip likewise stays as the service passed it when nobody handles the event.
  TAVRIK_CALL(BeforeXMLGram, Sender, XMLGram, InputDoc, OutputDoc, Skip);
}
void TXMLComponent::DoAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  TAVRIK_CALL(AfterXMLGram, Sender, XMLGram, InputDoc, OutputDoc);
}
void TXMLComponent::DoCompensate(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  TAVRIK_CALL(OnCompensate, Sender, XMLGram, InputDoc, OutputDoc);
}
void TXMLComponent::DoAbort(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  TAVRIK_CALL(OnAbort, Sender, XMLGram, InputDoc, OutputDoc);
}
void TXMLComponent::DoBeforeInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                        IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output, bool& Skip) {
  TAVRIK_CALL(BeforeInstruction, Sender, XMLInstruction, InputDoc, OutputDoc, Input, Output, Skip);
}
void TXMLComponent::DoBeforeInternalInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                                IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output,
                                                bool& Skip) {
  TAVRIK_CALL(BeforeInternalInstruction, Sender, XMLInstruction, InputDoc, OutputDoc, Input, Output, Skip);
}
void TXMLComponent::DoAfterInternalInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                               IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) {
  TAVRIK_CALL(AfterInternalInstruction, Sender, XMLInstruction, InputDoc, OutputDoc, Input, Output);
}
void TXMLComponent::DoAfterInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                       IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) {
  TAVRIK_CALL(AfterInstruction, Sender, XMLInstruction, InputDoc, OutputDoc, Input, Output);
}

#undef TAVRIK_CALL

// ---- BusinessService ------------------------------------------------------------------------

BusinessService::BusinessService(TComponent* Owner) : TCustomXMLComponent(Owner) {}
BusinessService::~BusinessService() = default;

void BusinessService::SetupEvents() {
  // Unlike TXMLComponent, the owner is not passed on even when it is a module, so handlers come
  // from this component's own members.
  GetXMLService()->SetModule(nullptr);
  TCustomXMLComponent::SetupEvents();
}

bool BusinessService::HasHandler(TXMLServiceEvent Event) const { return AssignedHandler(*this, Event); }

void BusinessService::DoBeforeXMLService(TObject*, IXMLService* XMLService, bool& Handled) {
  // Leaving before Args means that no arguments object is made for an event without a handler.
  if (!BeforeXMLService) return;
  auto& e = Args(FBeforeXMLServiceArgs);
  // The object still holds the result of the previous firing. If that handler set true and this
  // one sets nothing, a caller's false must go in here so that false comes back.
  e.Handled = Handled;
  BeforeXMLService(XMLService, &e);
  // Not reached when the handler throws; the caller's Handled then keeps its value.
  Handled = e.Handled;
}

// Empty because this class publishes no XSL events, but needed because the base declares both
// methods pure. WebForm overrides them.
void BusinessService::DoBeforeXSL(TObject*, IXMLService*, IXMLCursor*) {}
void BusinessService::DoAfterXSL(TObject*, IXMLService*, const WideString&) {}

void BusinessService::DoAfterXMLService(TObject*, IXMLService* XMLService) {
  // No field is set before the call and none is read after it, so anything a handler stores in the
  // object is still there at the next firing.
  if (AfterXMLService) AfterXMLService(XMLService, &Args(FAfterXMLServiceArgs));
}

void BusinessService::DoException(TObject*, IXMLService* XMLService, const WideString& ExceptionClass,
                                  const WideString& ExceptionMessage, bool& Handled) {
  if (!OnException) return;
  auto& e = Args(FExceptionArgs);
  // Both texts stay in the object after the call, until the next exception event overwrites them.
  e.ExceptionClass = ExceptionClass;
  e.ExceptionMessage = ExceptionMessage;
  e.Handled = Handled;
  OnException(XMLService, &e);
  Handled = e.Handled;
}

void BusinessService::DoBeforeXMLGram(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                                      bool& Skip) {
  if (!BeforeXMLGram) return;
  auto& e = Args(FBeforeXMLGramArgs);
  // Set up before the documents are stored, so they are cleared on every way out. It does not
  // touch Skip, which is read back below while the guard is still alive.
  TClearDocs<TBeforeXMLGramEventArgs> clear{e};
  e.InputDoc = InputDoc;
  e.OutputDoc = OutputDoc;
  e.Skip = Skip;
  BeforeXMLGram(XMLGram, &e);
  Skip = e.Skip;
}

namespace {

// Serves the gram events that return nothing to the service. Args is deduced from the slot, so the
// slot passed in decides which arguments type is created. A handler can use the documents only
// during the call, because they are cleared from the object when it returns.
template <class Args, class Handler, class Sender>
void FireGramEvent(const Handler& handler, std::unique_ptr<Args>& slot, Sender* sender, IXMLCursor* InputDoc,
                   IXMLCursor* OutputDoc) {
  if (!handler) return;
  if (!slot) slot = std::make_unique<Args>();
  TClearDocs<Args> clear{*slot};
  slot->InputDoc = InputDoc;
  slot->OutputDoc = OutputDoc;
  handler(sender, slot.get());
}

// Serves the events before and after an instruction. Skip is a pointer because the after events
// have no such value and pass null. It is dereferenced only if Args has a Skip member, so a type
// with that member must come with a valid pointer.
template <class Args, class Handler>
void FireInstructionEvent(const Handler& handler, std::unique_ptr<Args>& slot, IXMLInstruction* sender,
                          IXMLCursor* InputDoc, IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output,
                          bool* Skip) {
  if (!handler) return;
  if (!slot) slot = std::make_unique<Args>();
  // The slot must be filled by now, since the guard binds to the object in it.
  TClearDocs<Args> clear{*slot};
  slot->InputDoc = InputDoc;
  slot->OutputDoc = OutputDoc;
  slot->Input = Input;
  slot->Output = Output;
  // Overwrites what the previous firing left, so a handler that ignores Skip returns the caller's
  // value.
  if constexpr (requires { slot->Skip; }) slot->Skip = *Skip;
  handler(sender, slot.get());
  // With false coming in and a handler that sets true, the service's variable becomes true here.
  // If the handler throws, this line is skipped and the variable keeps its value.
  if constexpr (requires { slot->Skip; }) *Skip = slot->Skip;
}

}  // namespace

// The TObject sender is dropped; the gram itself is what the handler gets as its sender.
void BusinessService::DoAfterXMLGram(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  FireGramEvent(AfterXMLGram, FAfterXMLGramArgs, XMLGram, InputDoc, OutputDoc);
}
// Uses a slot of its own, as DoAbort does, so the two events never share an arguments object.
void BusinessService::DoCompensate(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  FireGramEvent(OnCompensate, FCompensateArgs, XMLGram, InputDoc, OutputDoc);
}
void BusinessService::DoAbort(TObject*, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) {
  FireGramEvent(OnAbort, FAbortArgs, XMLGram, InputDoc, OutputDoc);
}
void BusinessService::DoBeforeInstruction(TObject*, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                          IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output, bool& Skip) {
  // Skip is a reference, so its address is that of the caller's variable and the helper's copy
  // back lands there.
  FireInstructionEvent(BeforeInstruction, FBeforeInstructionArgs, XMLInstruction, InputDoc, OutputDoc, Input, Output,
                       &Skip);
}
void BusinessService::DoBeforeInternalInstruction(TObject*, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                                  IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output,
                                                  bool& Skip) {
  FireInstructionEvent(BeforeInternalInstruction, FBeforeInternalInstructionArgs, XMLInstruction, InputDoc, OutputDoc,
                       Input, Output, &Skip);
}
void BusinessService::DoAfterInternalInstruction(TObject*, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                                 IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) {
  // Null is possible only while the arguments type has no Skip member; adding one would make the
  // helper dereference this pointer.
  FireInstructionEvent(AfterInternalInstruction, FAfterInternalInstructionArgs, XMLInstruction, InputDoc, OutputDoc,
                       Input, Output, nullptr);
}
void BusinessService::DoAfterInstruction(TObject*, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                         IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) {
  // The same condition on Skip holds for this event's arguments type.
  FireInstructionEvent(AfterInstruction, FAfterInstructionArgs, XMLInstruction, InputDoc, OutputDoc, Input, Output,
                       nullptr);
}

// ---- WebForm ------------------------------------------------------------------------------

bool WebForm::HasHandler(TXMLServiceEvent Event) const { return AssignedHandler(*this, Event); }

void WebForm::DoBeforeXSL(TObject*, IXMLService* XMLService, IXMLCursor* OutputDoc) {
  if (!BeforeXSL) return;
  // The slot is inherited from BusinessService, which declares it but does not fire the event
  // itself.
  auto& e = Args(FBeforeXSLArgs);
  // This event sets only OutputDoc, and the guard compiles for it because the other members are
  // tested for first.
  TClearDocs<TBeforeXSLEventArgs> clear{e};
  e.OutputDoc = OutputDoc;
  BeforeXSL(XMLService, &e);
}

void WebForm::DoAfterXSL(TObject*, IXMLService* XMLService, const WideString& HTML) {
  // Without a handler the text is not stored, and the arguments object, if there is one, keeps
  // that of an earlier firing.
  if (!AfterXSL) return;
  auto& e = Args(FAfterXSLArgs);
  // Nothing is copied back after the call, so a handler that changes this field does not change
  // the service's HTML. No guard is needed, because no document reference is stored.
  e.HTML = HTML;
  AfterXSL(XMLService, &e);
}
