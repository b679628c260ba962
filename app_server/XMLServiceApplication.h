// What services and collections ask of the application that hosts them,
// beyond the script engine's application (hooks flags and init parameters,
// script_engine/XMLGramEvents.h):
//  - for services: the message catalogue, the standard-parameters document,
//    the output parameter names, the security groups, the XSL-cache switch
//    and the asynchronous queue;
//  - for collections: the hook lists, the action-to-pool map, the
//    application listeners and code handlers, the modules whose services
//    file was read, the configuration switches and the shared XML cache.
// TXMLApplicationState (XMLApplicationState.h) implements it; the
// application installs one at start-up. Without one, messages are their
// own text, the lists are empty, nothing is recorded, the XSL cache is off
// and asynchronous execution fails with "No Async thread".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"
#include "script_engine/XMLGramEvents.h"

struct TMethod;
struct TDataSourceDefinition;
class TCustomXMLApplicationEvents;

// One hook: a service run when an event of the hook's signature fires.
struct THookEntry {
  WideString XMLService;     // the service to run
  bool Async = false;        // run as a follow-up request on the asynchronous queue
  WideString ContainerName;  // Tavrik_ContainerName while the service runs into a document
  WideString SkipContainer;  // Tavrik_SkipContainer likewise
  WideString Label;          // shown in call-stack lines
};
using THookList = std::vector<THookEntry>;

// The application events, in the order of their handler lists.
enum TXMLApplicationEvent : int32_t {
  aeAfterDispatch,
  aeBeforeDispatch,
  aeOnActionNotFound,
  aeOnCreate,
  aeOnDestroy,
  aeOnEnqueueAsyncRequest,
  aeOnException,
  aeOnInitialize,
};
constexpr int32_t kXMLApplicationEventCount = 8;
// "AfterDispatch", ...
const char16_t* XMLApplicationEventName(int32_t Event);

class IXMLServiceApplication : public IXMLGramApplication {
 public:
  // ---- for services ----
  // The catalogue's text of a message code (the code itself when unknown).
  virtual WideString GetMessage(const WideString& Code, IXMLRequest* Request, IXMLContext* Context) = 0;
  // The aliases document appended to every output document, or none; the
  // last source of variable expansion.
  virtual TComPtr<IXMLCursor> GetStandardParams() = 0;
  // Names written into Tavrik_Params after each run.
  virtual std::vector<WideString> GetOutputParamNames() = 0;
  // The group field names of the security file.
  virtual std::vector<WideString> GetSecurityGroupNames() = 0;
  // Whether prepared stylesheets are kept in the collection's XSL cache.
  virtual bool GetXSLCacheActive() = 0;

  // ---- for collections ----
  // The hooks registered under Signature, in registration order; nullptr
  // when none are. The list stays valid while the application lives.
  virtual const THookList* FindHookList(const WideString& Signature) = 0;
  // Maps Action to PoolName unless the action is mapped already (the
  // first registration wins).
  virtual void AddActionPool(const WideString& Action, const WideString& PoolName) = 0;
  // The pool of an action ('' when none registered it).
  virtual WideString GetActionPool(const WideString& Action) = 0;
  // Keeps one application listener per Key (owner name + "." + component
  // name): the first call for a key stores a copy of Listener made without
  // owner; later calls do nothing.
  virtual void AddApplicationListener(const WideString& Key, TCustomXMLApplicationEvents* Listener) = 0;
  // Appends Method to the code handlers of the event unless ModuleName
  // already gave one; true when it was added.
  virtual bool AddApplicationEventHandler(int32_t Event, const WideString& ModuleName, const TMethod& Method) = 0;
  // Lists a module whose services file was read (once).
  virtual void AddServiceFileModule(const WideString& ModuleName) = 0;
  // The main configuration declares pools (its root has a Pool child).
  virtual bool GetPoolsDeclared() = 0;
  // The server definitions loaded into data sources that ask for them, or nil.
  virtual TComPtr<IXMLCursor> GetSystemTablesDoc() = 0;
  // Modules are initialized when a collection configures them.
  virtual bool GetModuleInitialization() = 0;
  // The XML cache every collection shares, or nil when each keeps its own.
  virtual TComPtr<IXMLContext> GetSharedXMLCacheMap() = 0;
  // The object scripts see as "XMLApplication", or nil.
  virtual TComPtr<IDispatch> GetApplicationObject() = 0;
  // The folder against which configuration names files: the server
  // module's folder, with a trailing backslash.
  virtual WideString GetServerFolder() = 0;
  // The data sources read at the start from Config, the data-sources
  // document; nullptr when they were not read from that document.
  virtual std::shared_ptr<const std::vector<TDataSourceDefinition>> StartDataSources(IXMLCursor* Config) = 0;
};

// The installed application's view for services and collections, or
// nullptr (TXMLApplication::Install installs it for every layer).
inline IXMLServiceApplication* XMLServiceApplication() { return XMLApplicationView<IXMLServiceApplication>(); }
