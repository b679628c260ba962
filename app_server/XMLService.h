// TXMLService: the run-time engine of one named action, owned by its action
// component (XMLComponent.h), which writes its settings and sets its event
// callbacks.
//
// The service holds the action's settings, its thirteen event callbacks,
// the module resolver and the event bindings, fires the five service events
// (BeforeXMLService, BeforeXSL, AfterXSL, AfterXMLService, OnException) by
// the owner-event chain (XMLEventChain.h), keeps its XMLGram prepared and
// runs the pipeline that turns a request into an output document
// (CreateDocument): scope check and service stack, the collection's
// OnExecuteXMLService, BeforeXMLService, the input document, PreXSL, the
// output document, the XMLGram run, the standard additions, the replay
// dump and AfterXMLService, with every failure going to HandleException.
//
// The units:
//   XMLService.cpp        settings, events, preparing, CreateDocument, the entries
//   XMLServiceInput.cpp   the input part (TXMLServiceInput,
//                         XMLServiceInputPrivate.h): input documents built
//                         from the context, PreXSL
//   XMLServiceOutput.cpp  output documents, standard additions, locales, the
//                         stylesheets, the replay dump and the content
#pragma once

#include <atomic>

#include <array>
#include <functional>
#include <map>
#include <memory>

#include "app_server/Component.h"
#include "app_server/XMLEventChain.h"
#include "app_server/XMLEventTypes.h"
#include "foundation/ContextTable.h"
#include "foundation/ServerNames.h"
#include "foundation/Stats.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstrInvoke.h"

class TXMLModule;
class TXMLGram;
class TXMLService;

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
// The context names the service reads at every request, made once for the
// process.
struct TServiceNames {
  TContextKey SkipContainer = TContextKey::Known(names::kSkipContainer),
              ContainerName = TContextKey::Known(names::kContainerName),
              StandardParams = TContextKey::Known(names::kStandardParams),
              OutputFormat = TContextKey::Known(names::kOutputFormat), Host = TContextKey::Known(names::kHost),
              ScriptName = TContextKey::Known(names::kScriptName),
              SOAPBodyElementName = TContextKey::Known(names::kSOAPBodyElementName),
              UserComment = TContextKey::Known(names::kUserComment), Fake = TContextKey::Known(names::kFake),
              ReplaySessionFileName = TContextKey::Known(names::kReplaySessionFileName),
              ReplaySessionID = TContextKey::Known(names::kReplaySessionID),
              XSLFile = TContextKey::Known(names::kXSLFile), Formatter = TContextKey::Known(names::kFormatter),
              Language = TContextKey::Known(names::kLanguage), SkipContent = TContextKey::Known(names::kSkipContent),
              OutputFileName = TContextKey::Known(names::kOutputFileName),
              ExceptionAction = TContextKey::Known(u"ExceptionAction"), NextAction = TContextKey::Known(u"NextAction"),
              OutputContentType = TContextKey::Known(names::kOutputContentType),
              Exception = TContextKey::Known(names::kException), Warning = TContextKey::Known(names::kWarning),
              Info{names::kInfo};
};
const TServiceNames& ServiceNames();

class TXMLService : public TAutoIntfObject<DualImpl<IXMLService>>, public IXMLService2, public TObject {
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
  // The services file that defines the service, and the line of its
  // XMLGram there: where a missing script is reported (0: unknown).
  WideString DefinedIn;
  int32_t XMLGramLine = 0;
  WideString ModuleName;      // the module that holds the component
  TWideStrings SecurityList;  // upper-cased group and user names
  // The HTTP method a web request must use to run the service (its Method
  // element, upper-cased); empty: any.
  WideString Method;
  // An action of a standard module that changes or shows the server's
  // state: kept for administrators unless a services file grants it. Its
  // SecurityList starts as the administrators (the group ADM and the user
  // SUPERVISOR); a services file's Security element replaces the list, and
  // an empty one opens the action to everyone. While the list is not empty
  // and there is no security file (nobody can log in), it is refused.
  bool KeptForAdministrators = false;
  void KeepForAdministrators();
  // Kept for administrators and opened to everyone by a services file.
  bool OpenedToEveryone() const { return KeptForAdministrators && SecurityList.Count() == 0; }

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
  // OnException, chain A with (class name, message, var Handled).
  void DoOnException(const WideString& ExceptionClass, const WideString& ExceptionMessage, bool& Handled);

  // ---- the pipeline ----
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

  // ---- output documents and standard additions (XMLServiceOutput.cpp) ----
  struct TOutputDocument {
    TComPtr<IXMLCursor> Result, Container;
    bool SkipStandard = false;
  };
  TOutputDocument CreateOutputDoc(IXMLContext* Context, IXMLCursor* OutputDoc);
  void AddStandardParams(IXMLCursor* Container);
  void InsertTavrik_Params(IXMLCursor* Container);
  void AppendTavrik_Params(IXMLCursor* OutputDoc);
  void AddAliases(IXMLCursor* OutputDoc);
  void AddLocales(IXMLCursor* OutputDoc);
  void AppendSession(IXMLCursor* OutputDoc);
  void SaveReplaySession(IXMLCursor* OutputDoc);
  // Tavrik_XSLFile, else XSL, or its formatter variant when that file exists.
  WideString GetUserXSLFileName(IXMLContext* Params);
  // The prepared stylesheet of FileName (relative to XMLPath), through the
  // collection's XSL cache when the application keeps one.
  TComPtr<IXSLProc> GetXSLProc(const WideString& FileName, IXMLContext* Params);

  // ---- content (XMLServiceOutput.cpp) ----
  // BeforeXSL, then the HTML template or the user stylesheet applied to
  // Doc, then AfterXSL.
  // With Utf8 given, a stylesheet's HTML may come as UTF-8 bytes into it
  // instead (HTML then stays empty): when nothing reads the HTML text.
  void CreateHTMLFromXMLDocument(IXMLCursor* Doc, IXMLContext* Params, WideString& HTML, std::string* Utf8 = nullptr);
  TComPtr<IXSLProc> GetUserXSLProc(IXMLContext* Params);
  // The language variant, else the ENGLISH one, else the template itself
  // (each made absolute against XMLPath); empty when none exists.
  WideString GetTemplateFileName(IXMLContext* Params);
  // The template text with its "{$name}" references expanded as
  // ExpandVariables does (Params, the init parameters, the standard
  // parameters); values a client supplied are HTML-escaped.
  WideString LoadTemplate(IXMLContext* Params);
  // Hands Content to the converter named by Tavrik_HTML2PDF and sends the
  // PDF it writes as the response file; Content becomes empty.
  void ConvertHTMLtoPDF(WideString& Content);
  // The converter's PDF of HTML: a new file in the Temp folder beside the
  // program, which the caller deletes.
  WideString WritePDFFile(const WideString& HTML);
  // The response's content type, or the detached content's.
  void SetOutputContentType(const WideString& ContentType);
  // How long a conversion waits for the converter.
  uint32_t PDFConverterTimeoutMs = 60000;

  // The chain's access to the collection; by default the collection's
  // current request, scripts and hooks. Tests give their own.
  void SetEventHost(std::shared_ptr<IEventChainHost> Host) { FEventHost = std::move(Host); }

 protected:
  // Unprepares and frees the XMLGram; a failure is logged (a destructor
  // cannot raise) under "TXMLService.Destroy - Name=".
  ~TXMLService() override;

  // Turns the finished document into the response content, as the output
  // format's entry (foundation/OutputFormats.h) says: the XML text
  // (Tavrik_OutputFormat "XML" or "SOAP", or no XSL), else the HTML of the
  // stylesheet or template as "text/html", "TEXT" as "text/plain", or "PDF"
  // through the outside converter.
  // With Utf8 given, an HTML or text content may come as UTF-8 bytes into
  // it instead (Content then stays empty).
  virtual void FormatContent(IXMLCursor* Doc, IXMLContext* Params, WideString& Content, std::string* Utf8 = nullptr);

 private:
  // The locales of one stylesheet: built or stale, the last-write time of
  // each locale file, and the Locales document of each language.
  struct TLocaleCache {
    bool Built = false;
    std::map<WideString, int64_t> FileAges;               // by upper-cased locale file path
    std::map<WideString, TComPtr<IXMLCursor>> Languages;  // by upper-case language name
  };
  std::shared_ptr<IEventChainHost> EventHost();
  // CreateContent, with FormatContent's Utf8.
  void CreateContentTo(IXMLContext* Params, WideString& Content, std::string* Utf8);
  TComPtr<IXMLRequest2> Request2();
  void CheckScope(IXMLRequest2* Request);
  // The collection's OnExecuteXMLService; true: skip the service.
  bool DoExecuteXMLService(IXMLRequest2* Request, IXMLCursor* InputDoc, IXMLCursor* OutputDoc);
  void RunPipeline(IXMLRequest2* Request, IXMLContext* Context, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                   TComPtr<IXMLCursor>& Result);
  void CreateXMLGram(const WideString& FileName);
  void BuildLocales(TLocaleCache& Cache, const std::vector<WideString>* Files);
  // Adds the line to the request's error trail; never raises.
  void LogError(const WideString& Line) noexcept;
  // Whether the event has nothing to run for the current request (see
  // OwnerEventIdle); then it is not made.
  bool ServiceEventIdle(TXMLServiceEvent Event, bool HasCode, bool HasHooks);
  TOwnerEvent ServiceEvent(TXMLServiceEvent Event, IEventChainHost* Host, bool HasHooks, TStats& Stats,
                           bool TimeEachBinding);
  IDispatch* Dispatch() { return static_cast<IXMLService*>(this); }

  WideString FName;
  // While a detached content is rendered: where its content type goes.
  WideString* FDetachedContentType = nullptr;
  bool FHandled = false;
  IXMLCollection* FXMLCollection = nullptr;
  TXMLModule* FModule = nullptr;
  TEventHandlerResolver FResolver;
  std::shared_ptr<IEventChainHost> FEventHost;
  bool FPrepared = false;
  int64_t FXMLGramFileAge = 0;
  TComPtr<IXMLCursor> FXMLGramDoc;  // the loaded script, while prepared
  // Holds its self-reference; freed by the destructor. Made by the first
  // Prepare while the statistics pages may read it from other threads.
  std::atomic<TXMLGram*> FXMLGram{nullptr};
  std::map<WideString, TLocaleCache> FLocales;  // by upper-cased stylesheet name
};
