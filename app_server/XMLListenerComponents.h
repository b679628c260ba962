// Listener components (TCustomXMLCollectionEvents,
// TCustomXMLApplicationEvents) sit on modules and receive the collection's
// and the application's events with their arguments objects. The collection
// and the service fire them; they know nothing of the action components
// (XMLComponent.h) beside them.
#pragma once

#include "app_server/Component.h"
#include "app_server/XMLEventTypes.h"

// Receives the collection's events; Sender is the collection's interface.
class TCustomXMLCollectionEvents : public TComponent {
 public:
  explicit TCustomXMLCollectionEvents(TComponent* Owner) : TComponent(Owner) {}
  WideString ClassName() const override { return u"TCustomXMLCollectionEvents"; }

  virtual void AfterDispatch(IXMLCollection* Sender, TXMLCollectionAfterDispatchEventArgs* Args) = 0;
  virtual void BeforeDispatch(IXMLCollection* Sender, TXMLCollectionBeforeDispatchEventArgs* Args) = 0;
  virtual void OnAuthenticate(IXMLCollection* Sender, TAuthenticateEventArgs* Args) = 0;
  virtual void OnAuthorize(IXMLCollection* Sender, TAuthorizeEventArgs* Args) = 0;
  virtual void OnByPass(IXMLCollection* Sender, TByPassEventArgs* Args) = 0;
  virtual void OnException(IXMLCollection* Sender, TXMLCollectionExceptionEventArgs* Args) = 0;
  virtual void OnExecuteXMLService(IXMLCollection* Sender, TExecuteXMLServiceEventArgs* Args) = 0;
  virtual void OnInitialize(IXMLCollection* Sender, TXMLCollectionInitializeEventArgs* Args) = 0;
};

// Receives the application's events; Sender is the application's automation object.
// The application keeps one copy of each listener however many collections
// hold its module: NewInstance makes an owner-less object of the
// listener's own class, and Assign copies the listener's settings into it.
class TCustomXMLApplicationEvents : public TComponent {
 public:
  explicit TCustomXMLApplicationEvents(TComponent* Owner) : TComponent(Owner) {}
  WideString ClassName() const override { return u"TCustomXMLApplicationEvents"; }

  virtual TCustomXMLApplicationEvents* NewInstance() const = 0;
  virtual void Assign(const TCustomXMLApplicationEvents& /*Source*/) {}

  virtual void AfterDispatch(IDispatch* Sender, TXMLApplicationNotifyEventArgs* Args) = 0;
  virtual void BeforeDispatch(IDispatch* Sender, TXMLApplicationNotifyEventArgs* Args) = 0;
  virtual void OnActionNotFound(IDispatch* Sender, TActionNotFoundEventArgs* Args) = 0;
  virtual void OnCreate(IDispatch* Sender, TXMLApplicationNotifyEventArgs* Args) = 0;
  virtual void OnDestroy(IDispatch* Sender, TXMLApplicationNotifyEventArgs* Args) = 0;
  virtual void OnEnqueueAsyncRequest(IDispatch* Sender, TEnqueueAsyncRequestEventArgs* Args) = 0;
  virtual void OnException(IDispatch* Sender, TXMLApplicationOnExceptionEventArgs* Args) = 0;
  virtual void OnInitialize(IDispatch* Sender, TXMLApplicationNotifyEventArgs* Args) = 0;
};
