// TXMLService: the run-time engine of one named action, owned by its action
// component (XMLComponent.h), which writes its settings and sets its event
// callbacks.
//
// The service holds what it is given (XMLServiceSettings.h: its settings,
// its thirteen event callbacks and the bindings read from the definition,
// its statistics records), its name and collection, the module resolver,
// and its XMLGram, kept prepared. Its parts, held by value, do the work of
// a request, each over its own state:
//   the pipeline (XMLServicePipelinePrivate.h): the run order that turns a
//     request into an output document (CreateDocument) and the five
//     service events (BeforeXMLService, BeforeXSL, AfterXSL,
//     AfterXMLService, OnException), fired by the owner-event chain
//     (XMLEventChain.h), every failure going to HandleException;
//   the input (XMLServiceInputPrivate.h): the input document and PreXSL,
//     made by the pipeline for one run;
//   the output (XMLServiceOutputPrivate.h): the output document, the
//     standard additions, the stylesheets and locales, the replay dump and
//     the content in each output format.
// The parts reach the request, the collection, the script and each other
// through the service (XMLServicePartsPrivate.h), so none knows its class;
// what outside callers use of them the service forwards.
//
// The units:
//   XMLService.cpp          preparing, the scope check, the entries, the
//                           module resolver, the forwarders
//   XMLServicePipeline.cpp  the pipeline part
//   XMLServiceInput.cpp     the input part
//   XMLServiceOutput.cpp    the output part
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app_server/Component.h"
#include "app_server/XMLEventChain.h"
#include "app_server/XMLEventTypes.h"
#include "app_server/XMLServiceOutputPrivate.h"
#include "app_server/XMLServicePartsPrivate.h"
#include "app_server/XMLServicePipelinePrivate.h"
#include "app_server/XMLServiceSettings.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstrInvoke.h"

class TXMLCollection;
class TXMLModule;
class TXMLGram;
class TXMLService;

// The module's handler resolver: FindEventHandler of the module that holds the component.
using TEventHandlerResolver = std::function<TMethod(const WideString& ModuleName, const WideString& MethodName)>;

// The component that owns a service: the action component
// (XMLComponent.h). The service asks a component found by name whether it
// is one without knowing the action components' classes.
class IXMLServiceOwner {
 public:
  virtual TXMLService* GetXMLService() const = 0;

 protected:
  ~IXMLServiceOwner() = default;
};

// IXMLService2 (CreateContent, GetXMLGram, GetXMLPath) is reached through the
// object, as the Invoke and Import instructions do.
class TXMLService : public TAutoIntfObject<DualImpl<IXMLService>>,
                    public IXMLService2,
                    public TObject,
                    public TXMLServiceSettings,
                    public TXMLServiceEvents,
                    public TXMLServiceStatistics,
                    private IXMLServiceParts {
 public:
  TXMLService();

  // ---- IXMLService ----
  void Execute() override;
  TComPtr<IXMLCursor> Execute2(IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override;
  void ExecuteInstruction(const WideString& Name, IXMLCursor* Input, IXMLCursor* Output) override;
  bool GetHandled() override;
  void SetHandled(bool Value) override;
  void ExecuteAsync() override;
  WideString GetName() override { return FName; }

  // ---- IXMLService2 ----
  void CreateContent(IXMLContext* Params, WideString& Content) override;
  WideString GetXMLGram() const override { return XMLGram; }
  WideString GetXMLPath() const override { return XMLPath; }
  // The content rendered for someone other than the request's client (a
  // mail): nothing is written into the response, the type the content would
  // have had there is ContentType, and a PDF output is refused.
  void CreateDetachedContent(IXMLContext* Params, WideString& Content, WideString& ContentType);
  // The page as PDF, detached the same way: its HTML goes to the converter
  // and the answer is the PDF file in the Temp folder beside the program,
  // which the caller deletes.
  WideString CreateDetachedPDF(IXMLContext* Params);

  void SetName(const WideString& Value) { FName = Value; }
  // The collection is not counted: it owns the module that owns the component.
  IXMLCollection* GetXMLCollection() const { return FXMLCollection; }
  // Also the collection of the XMLGram.
  void SetXMLCollection(IXMLCollection* Value);

  // The settings (TXMLServiceSettings), the event callbacks and bindings
  // (TXMLServiceEvents) and the statistics records (TXMLServiceStatistics)
  // are the bases' fields.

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

  // ---- service events (owner-event chain; the signature is Name + "." + the event name) ----
  void DoBeforeXMLService(bool& Handled);
  void DoBeforeXSL(IXMLCursor* OutputDoc);
  void DoAfterXSL(const WideString& HTML);
  void DoAfterXMLService();
  // OnException, chain A with (class name, message, var Handled).
  void DoOnException(const WideString& ExceptionClass, const WideString& ExceptionMessage, bool& Handled);

  // ---- the pipeline part's, and preparing ----
  // InputDoc and OutputDoc may be nil; OutputDoc is a document of an
  // invoking XMLGram. Nil result: the service was skipped or handled.
  TComPtr<IXMLCursor> CreateDocument(IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void Prepare(IXMLCollection* Collection);
  void UnPrepare();
  // Unprepares first when the script file changed.
  bool IsPrepared();
  // Reads the hook flags, the script bindings and the method bindings.
  void InitializeEvents(IXMLCursor* Definition);
  // ExceptionAction, else OnException; Handled tells whether E is swallowed.
  void HandleException(const Exception& E, bool& Handled);
  // The collection's current request ("TXMLService.GetXMLRequest - XMLCollection is nil").
  TComPtr<IXMLRequest> GetXMLRequest();
  IXMLGram* GetXMLGramObject() const;     // the TXMLGram, or nil before the first Prepare
  WideString GetXMLGramFileName() const;  // XMLGram made absolute against XMLPath

  // ---- the output part's, for outside callers ----
  TComPtr<IXSLProc> GetUserXSLProc(IXMLContext* Params);
  WideString GetTemplateFileName(IXMLContext* Params);
  WideString LoadTemplate(IXMLContext* Params);

  // The chain's access to the collection; by default the collection's
  // current request, scripts and hooks. Tests give their own.
  void SetEventHost(std::shared_ptr<IEventChainHost> Host);

 protected:
  // Unprepares and frees the XMLGram; a failure is logged (a destructor
  // cannot raise) under "TXMLService.Destroy - Name=".
  ~TXMLService() override;

  // The output part's FormatContent (XMLServiceOutputPrivate.h).
  virtual void FormatContent(IXMLCursor* Doc, IXMLContext* Params, WideString& Content, std::string* Utf8 = nullptr);

 private:
  // CreateContent, with FormatContent's Utf8.
  void CreateContentTo(IXMLContext* Params, WideString& Content, std::string* Utf8);
  void CreateXMLGram(const WideString& FileName);

  // ---- IXMLServiceParts ----
  TComPtr<IXMLRequest2> Request2() override;
  // Adds the line to the request's error trail; never raises.
  void LogError(const WideString& Line) noexcept override;
  IXMLCollection* PartCollection() const override;
  TObject* Sender() override;
  IXMLService* Service() override;
  void CheckScope(IXMLRequest2* Request) override;
  TXMLGram& PreparedGram() override;
  void FireBeforeXSL(IXMLCursor* OutputDoc) override;
  void FireAfterXSL(const WideString& HTML) override;

  WideString FName;
  IXMLCollection* FXMLCollection = nullptr;
  TXMLCollection* FCollectionObject = nullptr;  // FXMLCollection when it is a collection of this server
  TXMLModule* FModule = nullptr;
  TEventHandlerResolver FResolver;
  bool FPrepared = false;
  int64_t FXMLGramFileAge = 0;
  TComPtr<IXMLCursor> FXMLGramDoc;  // the loaded script, while prepared
  // Holds its self-reference; freed by the destructor. Made by the first
  // Prepare while the statistics pages may read it from other threads.
  std::atomic<TXMLGram*> FXMLGram{nullptr};
  // The parts, after the name they refer to.
  TXMLServiceOutput FOutput;
  TXMLServicePipeline FPipeline;
};
