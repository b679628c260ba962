// The pipeline part of a service (TXMLService, XMLService.h): the run order
// that turns a request into an output document (CreateDocument) and the
// five service events it fires by the owner-event chain (XMLEventChain.h).
//
// CreateDocument: the scope check and the service stack, the collection's
// OnExecuteXMLService, BeforeXMLService, the input document and PreXSL (the
// input part, XMLServiceInputPrivate.h), the output document (the output
// part, XMLServiceOutputPrivate.h), the XMLGram run, the standard
// additions, the replay dump and AfterXMLService, with every failure going
// to HandleException (ExceptionAction, else OnException).
//
// Its own state: the events' host (the collection's, unless a test gives
// its own) and the Handled flag of the service. It reads the service's
// settings and events, books its statistics, and reaches the request, the
// collection and the script through the service
// (XMLServicePartsPrivate.h). The service holds it by value.
#pragma once

#include <memory>

#include "app_server/XMLEventChain.h"
#include "app_server/XMLServiceOutputPrivate.h"
#include "app_server/XMLServicePartsPrivate.h"
#include "app_server/XMLServiceSettings.h"

class TXMLServicePipeline {
 public:
  // Everything given belongs to the service and outlives the part.
  TXMLServicePipeline(const WideString& Name, const TXMLServiceSettings& Settings, const TXMLServiceEvents& Events,
                      TXMLServiceStatistics& Statistics, TXMLServiceOutput& Output, IXMLServiceParts& Service)
      : FName(Name),
        FSettings(Settings),
        FEvents(Events),
        FStatistics(Statistics),
        FOutput(Output),
        FService(Service) {}
  TXMLServicePipeline(const TXMLServicePipeline&) = delete;
  TXMLServicePipeline& operator=(const TXMLServicePipeline&) = delete;

  // InputDoc and OutputDoc may be nil; OutputDoc is a document of an
  // invoking XMLGram. Nil result: the service was skipped or handled.
  TComPtr<IXMLCursor> CreateDocument(IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  // ExceptionAction, else OnException; Handled tells whether E is swallowed.
  void HandleException(const Exception& E, bool& Handled);

  // ---- service events (the signature is Name + "." + the event name) ----
  void DoBeforeXMLService(bool& Handled);
  void DoBeforeXSL(IXMLCursor* OutputDoc);
  void DoAfterXSL(const WideString& HTML);
  void DoAfterXMLService();
  // OnException, chain A with (class name, message, var Handled).
  void DoOnException(const WideString& ExceptionClass, const WideString& ExceptionMessage, bool& Handled);

  bool GetHandled() const { return FHandled; }
  void SetHandled(bool Value) { FHandled = Value; }
  void SetEventHost(std::shared_ptr<IEventChainHost> Host) { FEventHost = std::move(Host); }

 private:
  std::shared_ptr<IEventChainHost> EventHost();
  // The collection's OnExecuteXMLService; true: skip the service.
  bool DoExecuteXMLService(IXMLRequest2* Request, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void RunPipeline(IXMLRequest2* Request, IXMLContext* Context, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                   TComPtr<IXMLCursor>& Result);
  // Whether the event has nothing to run for the current request (see
  // OwnerEventIdle); then it is not made.
  bool ServiceEventIdle(TXMLServiceEvent Event, bool HasCode, bool HasHooks);
  TOwnerEvent ServiceEvent(TXMLServiceEvent Event, IEventChainHost* Host, bool HasHooks, TStats& Stats,
                           bool TimeEachBinding);
  IDispatch* Dispatch() { return FService.Service(); }

  const WideString& FName;
  const TXMLServiceSettings& FSettings;
  const TXMLServiceEvents& FEvents;
  TXMLServiceStatistics& FStatistics;
  TXMLServiceOutput& FOutput;
  IXMLServiceParts& FService;
  std::shared_ptr<IEventChainHost> FEventHost;
  bool FHandled = false;
};
