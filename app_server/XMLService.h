// TXMLService: the run-time engine of one named action, owned by its action
// component (XMLComponent.h), which writes its settings and sets its event
// callbacks.
//
// This unit holds the service's settings, its thirteen event callbacks, the
// module resolver and the event bindings, and fires the four service events
// (BeforeXMLService, BeforeXSL, AfterXSL, AfterXMLService) by the owner-event
// chain (XMLEventChain.h). The pipeline that runs a request (CreateDocument,
// Prepare, the output formats) is built on top of it; until then Execute,
// Execute2, ExecuteInstruction, ExecuteAsync and CreateContent fail with
// "TXMLService.<operation> - Name=<name>: service pipeline not available".
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "app_server/Component.h"
#include "app_server/XMLEventChain.h"
#include "app_server/XMLEventTypes.h"
#include "foundation/Stats.h"
#include "foundation/WideStrings.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"

class TXMLModule;

enum TXMLServiceScope : uint8_t { scPrivate = 0, scProtected = 1, scPublic = 2, scPublished = 3 };

// The thirteen events of a service, in the order of its callbacks.
enum class TXMLServiceEvent : uint8_t {
  BeforeXMLService,
  BeforeXMLGram,
  BeforeInstruction,
  BeforeInternalInstruction,
  AfterInternalInstruction,
  AfterInstruction,
  AfterXMLGram,
  OnAbort,
  OnCompensate,
  BeforeXSL,
  AfterXSL,
  AfterXMLService,
  OnException,
};
constexpr int kXMLServiceEventCount = 13;
// "BeforeXMLService", ...
const char16_t* XMLServiceEventName(TXMLServiceEvent Event);

// The module's handler resolver: FindEventHandler of the module that holds the component.
using TEventHandlerResolver = std::function<TMethod(const WideString& ModuleName, const WideString& MethodName)>;

class TXMLService : public TAutoIntfObject<DualImpl<IXMLService>>, public TObject {
 public:
  TXMLService();

  // ---- IXMLService ----
  void Execute() override;
  TComPtr<IXMLCursor> Execute2(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;
  void ExecuteInstruction(const WideString& Name, IXMLCursor* Input, IXMLCursor* Output) override;
  bool GetHandled() override { return FHandled; }
  void SetHandled(bool Value) override { FHandled = Value; }
  void ExecuteAsync() override;
  WideString GetName() override { return FName; }

  // ---- the second interface ----
  void CreateContent(IXMLContext* Params, WideString& Content);
  WideString GetXMLGram() const { return XMLGram; }
  WideString GetXMLPath() const { return XMLPath; }

  void SetName(const WideString& Value) { FName = Value; }
  // The collection is not counted: it owns the module that owns the component.
  IXMLCollection* GetXMLCollection() const { return FXMLCollection; }
  void SetXMLCollection(IXMLCollection* Value) { FXMLCollection = Value; }

  // ---- settings (written through the component) ----
  WideString DataSource;
  bool Debug = false;
  WideString ExceptionAction;
  TWideStrings InputParams;
  WideString NextAction;
  TXMLServiceScope Scope = scPublic;
  WideString PreXSL;
  bool Profiler = false;
  WideString XMLGram;
  WideString XMLPath;
  WideString XSL;
  WideString ModuleName;    // the module that holds the component
  TWideStrings SecurityList;  // upper-cased group and user names

  // ---- the event callbacks ----
  TBeforeXMLServiceEvent BeforeXMLService;
  TBeforeXMLGramEvent BeforeXMLGram;
  TBeforeInstructionEvent BeforeInstruction;
  TBeforeInternalInstructionEvent BeforeInternalInstruction;
  TAfterInternalInstructionEvent AfterInternalInstruction;
  TAfterInstructionEvent AfterInstruction;
  TAfterXMLGramEvent AfterXMLGram;
  TXMLAbortEvent OnAbort;
  TXMLCompensateEvent OnCompensate;
  TBeforeXSLEvent BeforeXSL;
  TAfterXSLEvent AfterXSL;
  TAfterXMLServiceEvent AfterXMLService;
  TXMLExceptionEvent OnException;

  // ---- the module resolver ----
  // The owner module and a resolver calling its FindEventHandler; nullptr clears both.
  void SetModule(TXMLModule* Module);
  TXMLModule* GetModule() const { return FModule; }
  const TEventHandlerResolver& GetResolver() const { return FResolver; }

  // Replaces the event's callback by the module method bound by name, as a
  // definition's Events/Event element with Script "0" asks: the resolver
  // finds it; without a resolver, or when it finds no method of the event's
  // handler form, the callback becomes empty. For the five service events
  // nothing changes without a resolver.
  void BindEventMethod(TXMLServiceEvent Event, const WideString& Module, const WideString& MethodName);

  // ---- bindings read from the definition ----
  std::array<TScriptEvent, kXMLServiceEventCount> MethodBindings;  // Script "0"
  std::array<TScriptEvent, kXMLServiceEventCount> ScriptBindings;  // the nine script events
  // Hooks exist for Name + ".BeforeXMLService", ".AfterXMLService", ".BeforeXSL", ".AfterXSL", ".OnException".
  bool HasBeforeXMLServiceHooks = false, HasAfterXMLServiceHooks = false, HasBeforeXSLHooks = false,
       HasAfterXSLHooks = false, HasOnExceptionHooks = false;

  // ---- statistics ----
  TStats AfterXMLServiceStats, AfterXSLStats, BeforeXMLServiceStats, BeforeXSLStats, OnExceptionStats,
      StandardParamsStats, ServiceStats, XSLStats;

  // ---- service events (owner-event chain; the signature is Name + "." + the event name) ----
  void DoBeforeXMLService(bool& Handled);
  void DoBeforeXSL(IXMLCursor* OutputDoc);
  void DoAfterXSL(const WideString& HTML);
  void DoAfterXMLService();

  // The chain's access to the collection; by default the collection's
  // current request, scripts and hooks. Tests give their own.
  void SetEventHost(std::shared_ptr<IEventChainHost> Host) { FEventHost = std::move(Host); }

 protected:
  ~TXMLService() override = default;

 private:
  std::shared_ptr<IEventChainHost> EventHost();
  [[noreturn]] void PipelineMissing(const char16_t* operation);
  TOwnerEvent ServiceEvent(TXMLServiceEvent Event, IEventChainHost* Host, bool HasHooks, TStats& Stats,
                           bool TimeEachBinding);
  IDispatch* Dispatch() { return static_cast<IXMLService*>(this); }

  WideString FName;
  bool FHandled = false;
  IXMLCollection* FXMLCollection = nullptr;
  TXMLModule* FModule = nullptr;
  TEventHandlerResolver FResolver;
  std::shared_ptr<IEventChainHost> FEventHost;
};
