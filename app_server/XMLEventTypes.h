// The event types of action components and services, the handler forms of
// BusinessService, and the arguments objects of every framework event.
//
// Handlers are std::function objects; an empty one is an unassigned event.
// The component form passes (Sender, the event's values, var flag); the
// BusinessService form passes (the sender's interface, the arguments object).
#pragma once

#include <functional>

#include "platform/com/StdXML.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "script_engine/XMLGramEvents.h"

// ---- component events (also the service's callbacks) -------------------------------
// The XMLGram and instruction events (TBeforeXMLGramEvent, TAfterXMLGramEvent,
// TXMLAbortEvent, TXMLCompensateEvent, TBeforeInstructionEvent and the
// other three instruction events) are the script engine's own types
// (script_engine/XMLGramEvents.h), so grams, services and components share them.
using TBeforeXMLServiceEvent = std::function<void(TObject* Sender, IXMLService* XMLService, bool& Handled)>;
using TBeforeXSLEvent = std::function<void(TObject* Sender, IXMLService* XMLService, IXMLCursor* OutputDoc)>;
using TAfterXSLEvent = std::function<void(TObject* Sender, IXMLService* XMLService, const WideString& HTML)>;
using TAfterXMLServiceEvent = std::function<void(TObject* Sender, IXMLService* XMLService)>;
using TXMLExceptionEvent =
    std::function<void(TObject* Sender, IXMLService* XMLService, const WideString& ExceptionClass,
                       const WideString& ExceptionMessage, bool& Handled)>;

// ---- module events --------------------------------------------------------------------
using TXMLBeforeDispatchEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TXMLNotifyEvent = std::function<void(TObject* Sender)>;

// ---- arguments objects of the BusinessService events --------------------------------
class TBeforeXMLServiceEventArgs : public TObject {
 public:
  bool Handled = false;
};
class TBeforeXMLGramEventArgs : public TObject {
 public:
  TComPtr<IXMLCursor> InputDoc, OutputDoc;
  bool Skip = false;
};
class TBeforeInstructionEventArgs : public TObject {
 public:
  TComPtr<IXMLCursor> InputDoc, OutputDoc, Input, Output;
  bool Skip = false;
};
class TBeforeInternalInstructionEventArgs : public TBeforeInstructionEventArgs {};
class TAfterInternalInstructionEventArgs : public TObject {
 public:
  TComPtr<IXMLCursor> InputDoc, OutputDoc, Input, Output;
};
class TAfterInstructionEventArgs : public TAfterInternalInstructionEventArgs {};
class TAfterXMLGramEventArgs : public TObject {
 public:
  TComPtr<IXMLCursor> InputDoc, OutputDoc;
};
class TXMLCompensateEventArgs : public TAfterXMLGramEventArgs {};
class TXMLAbortEventArgs : public TAfterXMLGramEventArgs {};
class TBeforeXSLEventArgs : public TObject {
 public:
  TComPtr<IXMLCursor> OutputDoc;
};
class TAfterXSLEventArgs : public TObject {
 public:
  WideString HTML;
};
class TAfterXMLServiceEventArgs : public TObject {};
class TXMLExceptionEventArgs : public TObject {
 public:
  WideString ExceptionClass, ExceptionMessage;
  bool Handled = false;
};

// ---- BusinessService handler forms ---------------------------------------------------------
using TBeforeXMLServiceEventHandler = std::function<void(IXMLService* Sender, TBeforeXMLServiceEventArgs* e)>;
using TBeforeXMLGramEventHandler = std::function<void(IXMLGram* Sender, TBeforeXMLGramEventArgs* e)>;
using TBeforeInstructionEventHandler = std::function<void(IXMLInstruction* Sender, TBeforeInstructionEventArgs* e)>;
using TBeforeInternalInstructionEventHandler =
    std::function<void(IXMLInstruction* Sender, TBeforeInternalInstructionEventArgs* e)>;
using TAfterInternalInstructionEventHandler =
    std::function<void(IXMLInstruction* Sender, TAfterInternalInstructionEventArgs* e)>;
using TAfterInstructionEventHandler = std::function<void(IXMLInstruction* Sender, TAfterInstructionEventArgs* e)>;
using TAfterXMLGramEventHandler = std::function<void(IXMLGram* Sender, TAfterXMLGramEventArgs* e)>;
using TBeforeXSLEventHandler = std::function<void(IXMLService* Sender, TBeforeXSLEventArgs* e)>;
using TAfterXSLEventHandler = std::function<void(IXMLService* Sender, TAfterXSLEventArgs* e)>;
using TAfterXMLServiceEventHandler = std::function<void(IXMLService* Sender, TAfterXMLServiceEventArgs* e)>;
using TXMLExceptionEventHandler = std::function<void(IXMLService* Sender, TXMLExceptionEventArgs* e)>;
using TXMLCompensateEventHandler = std::function<void(IXMLGram* Sender, TXMLCompensateEventArgs* e)>;
using TXMLAbortEventHandler = std::function<void(IXMLGram* Sender, TXMLAbortEventArgs* e)>;

// ---- arguments of the collection and application events ---------------------------------
class TXMLCollectionBeforeDispatchEventArgs : public TObject {
 public:
  bool Handled = false;
};
class TXMLCollectionAfterDispatchEventArgs : public TObject {};
class TAuthenticateEventArgs : public TObject {
 public:
  bool Handled = false;
};
class TAuthorizeEventArgs : public TObject {
 public:
  bool Handled = false;
  WideString Action;  // the action component's name
};
class TByPassEventArgs : public TObject {
 public:
  bool ByPass = false;
};
class TXMLCollectionExceptionEventArgs : public TObject {
 public:
  bool Handled = false;
  WideString ExceptionMessage;
};
class TExecuteXMLServiceEventArgs : public TObject {
 public:
  bool Skip = false;
  WideString Name;  // the service's name
  TComPtr<IXMLService> XMLService;
};
// Collection OnInitialize: declared for listeners, fired by no event source.
class TXMLCollectionInitializeEventArgs : public TObject {};

class TActionNotFoundEventArgs : public TObject {
 public:
  WideString Action;
  bool Handled = false;
  WideString NewAction;  // a replacement action set by the handler
};
class TEnqueueAsyncRequestEventArgs : public TObject {
 public:
  bool Handled = false;
};
class TXMLApplicationOnExceptionEventArgs : public TObject {
 public:
  bool Handled = false;
  WideString ExceptionMessage;
};
// Application AfterDispatch, BeforeDispatch, OnCreate, OnDestroy and
// OnInitialize: declared for listeners, fired by no event source.
class TXMLApplicationNotifyEventArgs : public TObject {};
