// Action components and listener components.
//
// An action component names one action and owns exactly one TXMLService,
// which stores every property the component shows. The component fires the
// service's thirteen events into handlers of its module: SetupEvents (run by
// Loaded, and again whenever a caller changed the handlers) points each
// service callback at the component's Do<Event> operation when the
// component has a handler for that event, and clears it otherwise.
//
//  - TXMLComponent: the handlers take the event's values (XMLEventTypes.h),
//    and the service gets the owner module as its handler resolver.
//  - BusinessService: the handlers take the sender's interface and an
//    arguments object, kept per event and reused; no BeforeXSL, AfterXSL.
//  - WebForm: a BusinessService with XSL, BeforeXSL and AfterXSL.
//
// The listener components, which sit on modules beside them, are in
// XMLListenerComponents.h.
#pragma once

#include <memory>

#include "app_server/Component.h"
#include "app_server/XMLEventTypes.h"
#include "app_server/XMLListenerComponents.h"
#include "app_server/XMLService.h"

class TCustomXMLComponent : public TComponent, public IXMLServiceOwner {
 public:
  explicit TCustomXMLComponent(TComponent* Owner);
  ~TCustomXMLComponent() override;

  WideString ClassName() const override { return u"TCustomXMLComponent"; }
  void SetName(const WideString& Value) override;
  void Loaded() override;

  TXMLService* GetXMLService() const override { return FXMLService.get(); }

  // ---- properties (stored in the service) ----
  const WideString& GetDataSource() const { return FXMLService->DataSource; }
  void SetDataSource(const WideString& Value) { FXMLService->DataSource = Value; }
  const WideString& GetExceptionAction() const { return FXMLService->ExceptionAction; }
  void SetExceptionAction(const WideString& Value) { FXMLService->ExceptionAction = Value; }
  const TWideStrings& GetInputParams() const { return FXMLService->InputParams; }
  void SetInputParams(const TWideStrings& Value);  // copied line by line
  const WideString& GetNextAction() const { return FXMLService->NextAction; }
  void SetNextAction(const WideString& Value) { FXMLService->NextAction = Value; }
  TXMLServiceScope GetScope() const { return FXMLService->Scope; }
  void SetScope(TXMLServiceScope Value) { FXMLService->Scope = Value; }
  // XMLGram, XSL and PreXSL lose a leading "\" or "/" when they have no drive part.
  const WideString& GetXMLGram() const { return FXMLService->XMLGram; }
  void SetXMLGram(const WideString& Value);
  const WideString& GetXSL() const { return FXMLService->XSL; }
  void SetXSL(const WideString& Value);
  const WideString& GetPreXSL() const { return FXMLService->PreXSL; }
  void SetPreXSL(const WideString& Value);
  bool GetDebug() const { return FXMLService->Debug; }
  void SetDebug(bool Value) { FXMLService->Debug = Value; }
  bool GetProfiler() const { return FXMLService->Profiler; }
  void SetProfiler(bool Value) { FXMLService->Profiler = Value; }
  const WideString& GetXMLPath() const { return FXMLService->XMLPath; }
  void SetXMLPath(const WideString& Value) { FXMLService->XMLPath = Value; }

  // ---- running the service ----
  // A failure status of the service becomes an exception with its message.
  void Execute();
  void Execute2(IXMLCursor* InputDoc, IXMLCursor* OutputDoc, TComPtr<IXMLCursor>& Result);
  void ExecuteInstruction(const WideString& Name, IXMLCursor* Input, IXMLCursor* Output);
  void CreateContent(IXMLContext* Params, WideString& Content);
  // The content for another reader than the request's client (TXMLService.CreateDetachedContent).
  void CreateDetachedContent(IXMLContext* Params, WideString& Content, WideString& ContentType);
  // Its PDF file in the Temp folder, for the caller to delete (TXMLService.CreateDetachedPDF).
  WideString CreateDetachedPDF(IXMLContext* Params);

  // ---- the events, in slot order ----
  virtual void DoBeforeXMLService(TObject* Sender, IXMLService* XMLService, bool& Handled) = 0;
  virtual void DoBeforeXSL(TObject* Sender, IXMLService* XMLService, IXMLCursor* OutputDoc) = 0;
  virtual void DoAfterXSL(TObject* Sender, IXMLService* XMLService, const WideString& HTML) = 0;
  virtual void DoAfterXMLService(TObject* Sender, IXMLService* XMLService) = 0;
  virtual void DoException(TObject* Sender, IXMLService* XMLService, const WideString& ExceptionClass,
                           const WideString& ExceptionMessage, bool& Handled) = 0;
  virtual void DoBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                               bool& Skip) = 0;
  virtual void DoAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) = 0;
  virtual void DoCompensate(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) = 0;
  virtual void DoAbort(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) = 0;
  virtual void DoBeforeInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                   IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output, bool& Skip) = 0;
  virtual void DoBeforeInternalInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                           IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output,
                                           bool& Skip) = 0;
  virtual void DoAfterInternalInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                          IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) = 0;
  virtual void DoAfterInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,
                                  IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) = 0;
  virtual void SetupEvents();

 protected:
  // Whether a handler is assigned to the event.
  virtual bool HasHandler(TXMLServiceEvent Event) const = 0;

 private:
  TComPtr<TXMLService> FXMLService;
};

// The thirteen Do<Event> overrides of an action component class.
#define TAVRIK_XML_COMPONENT_EVENT_OVERRIDES                                                                           \
  void DoBeforeXMLService(TObject* Sender, IXMLService* XMLService, bool& Handled) override;                           \
  void DoBeforeXSL(TObject* Sender, IXMLService* XMLService, IXMLCursor* OutputDoc) override;                          \
  void DoAfterXSL(TObject* Sender, IXMLService* XMLService, const WideString& HTML) override;                          \
  void DoAfterXMLService(TObject* Sender, IXMLService* XMLService) override;                                           \
  void DoException(TObject* Sender, IXMLService* XMLService, const WideString& ExceptionClass,                         \
                   const WideString& ExceptionMessage, bool& Handled) override;                                        \
  void DoBeforeXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip)    \
      override;                                                                                                        \
  void DoAfterXMLGram(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;       \
  void DoCompensate(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;         \
  void DoAbort(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;              \
  void DoBeforeInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,                     \
                           IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output, bool& Skip) override;         \
  void DoBeforeInternalInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,             \
                                   IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output, bool& Skip) override; \
  void DoAfterInternalInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,              \
                                  IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) override;              \
  void DoAfterInstruction(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc,                      \
                          IXMLCursor* OutputDoc, IXMLCursor* Input, IXMLCursor* Output) override;

class TXMLComponent : public TCustomXMLComponent {
 public:
  explicit TXMLComponent(TComponent* Owner) : TCustomXMLComponent(Owner) {}
  WideString ClassName() const override { return u"TXMLComponent"; }

  // ---- published events ----
  TBeforeXMLServiceEvent BeforeXMLService;
  TBeforeXMLGramEvent BeforeXMLGram;
  TBeforeInstructionEvent BeforeInstruction;
  TBeforeInternalInstructionEvent BeforeInternalInstruction;
  TAfterInternalInstructionEvent AfterInternalInstruction;
  TAfterInstructionEvent AfterInstruction;
  TAfterXMLGramEvent AfterXMLGram;
  TBeforeXSLEvent BeforeXSL;
  TAfterXSLEvent AfterXSL;
  TAfterXMLServiceEvent AfterXMLService;
  TXMLExceptionEvent OnException;
  TXMLCompensateEvent OnCompensate;
  TXMLAbortEvent OnAbort;

  TAVRIK_XML_COMPONENT_EVENT_OVERRIDES
  // The owner module, when the owner is one, becomes the service's resolver.
  void SetupEvents() override;

 protected:
  bool HasHandler(TXMLServiceEvent Event) const override;
};

class BusinessService : public TCustomXMLComponent {
 public:
  explicit BusinessService(TComponent* Owner);
  ~BusinessService() override;
  WideString ClassName() const override { return u"BusinessService"; }

  // ---- published events ----
  TBeforeXMLServiceEventHandler BeforeXMLService;
  TBeforeXMLGramEventHandler BeforeXMLGram;
  TBeforeInstructionEventHandler BeforeInstruction;
  TBeforeInternalInstructionEventHandler BeforeInternalInstruction;
  TAfterInternalInstructionEventHandler AfterInternalInstruction;
  TAfterInstructionEventHandler AfterInstruction;
  TAfterXMLGramEventHandler AfterXMLGram;
  TAfterXMLServiceEventHandler AfterXMLService;
  TXMLExceptionEventHandler OnException;
  TXMLCompensateEventHandler OnCompensate;
  TXMLAbortEventHandler OnAbort;

  TAVRIK_XML_COMPONENT_EVENT_OVERRIDES
  // The service never gets a module resolver from here.
  void SetupEvents() override;

 protected:
  bool HasHandler(TXMLServiceEvent Event) const override;

  // The arguments object of each event, made on its first firing.
  template <class T>
  T& Args(std::unique_ptr<T>& slot) {
    if (!slot) slot = std::make_unique<T>();
    return *slot;
  }
  std::unique_ptr<TBeforeXSLEventArgs> FBeforeXSLArgs;
  std::unique_ptr<TAfterXSLEventArgs> FAfterXSLArgs;

 private:
  std::unique_ptr<TBeforeXMLServiceEventArgs> FBeforeXMLServiceArgs;
  std::unique_ptr<TBeforeXMLGramEventArgs> FBeforeXMLGramArgs;
  std::unique_ptr<TBeforeInstructionEventArgs> FBeforeInstructionArgs;
  std::unique_ptr<TBeforeInternalInstructionEventArgs> FBeforeInternalInstructionArgs;
  std::unique_ptr<TAfterInternalInstructionEventArgs> FAfterInternalInstructionArgs;
  std::unique_ptr<TAfterInstructionEventArgs> FAfterInstructionArgs;
  std::unique_ptr<TAfterXMLGramEventArgs> FAfterXMLGramArgs;
  std::unique_ptr<TAfterXMLServiceEventArgs> FAfterXMLServiceArgs;
  std::unique_ptr<TXMLExceptionEventArgs> FExceptionArgs;
  std::unique_ptr<TXMLCompensateEventArgs> FCompensateArgs;
  std::unique_ptr<TXMLAbortEventArgs> FAbortArgs;
};

class WebForm : public BusinessService {
 public:
  explicit WebForm(TComponent* Owner) : BusinessService(Owner) {}
  WideString ClassName() const override { return u"WebForm"; }

  TBeforeXSLEventHandler BeforeXSL;
  TAfterXSLEventHandler AfterXSL;

  void DoBeforeXSL(TObject* Sender, IXMLService* XMLService, IXMLCursor* OutputDoc) override;
  // The HTML text stays in the arguments object after the call.
  void DoAfterXSL(TObject* Sender, IXMLService* XMLService, const WideString& HTML) override;

 protected:
  bool HasHandler(TXMLServiceEvent Event) const override;
};
