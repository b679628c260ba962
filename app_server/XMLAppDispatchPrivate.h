// The dispatch part of the application (TXMLApplication, XMLApp.h): the
// road of one request, from handing it in through a collection of its pool
// (the collection's and the modules' events, the authentication, the Action
// and NextAction loop with the authorization of each action) to the commit
// and close of the data sources, the follow-up asynchronous requests and
// the collection's OnException.
//
// Its own state: what each collection's databases were last configured
// from (Tavrik_DynamicDatabases), and the lock it reads the databases file
// under. It reads the application's state (hooks, parameters, settings),
// configuration and security checks, and asks the application for the
// collections of its pools (IXMLAppDispatchOwner), so that it knows nothing
// of the application's class. The application holds it by value.
#pragma once

#include <map>

#include "app_server/XMLAppConfiguration.h"
#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLApplicationState.h"
#include "app_server/XMLCollectionPool.h"
#include "platform/win/Kernel.h"

class TXMLModule;

// What the dispatch asks of its application: the collections of its pools.
class IXMLAppDispatchOwner {
 public:
  // The pool that owns the action (the default pool when none does).
  virtual TXMLCollectionPool* PoolOfAction(const WideString& Action) = 0;
  // Waits for and acquires an idle collection; never nil (fails instead).
  virtual TXMLCollection* GetAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request) = 0;
  virtual void UnacquireXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection, IXMLRequest2* Request) = 0;
  // The dispatch on the collection's own thread, which comes back to
  // XMLCollectionDispatchRequest.
  virtual void DispatchOnThread(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled) = 0;
  virtual void LogRequest(IXMLRequest2* Request, const WideString& Category) = 0;
  // The application as the Sender of a module's AfterDispatch.
  virtual TObject* EventSender() = 0;

 protected:
  ~IXMLAppDispatchOwner() = default;
};

class TXMLApplicationDispatch {
 public:
  // Everything given belongs to the application and outlives the part.
  TXMLApplicationDispatch(TXMLApplicationState& State, TXMLApplicationConfiguration& Configuration,
                          const TXMLSecurityChecks& Security, IXMLAppDispatchOwner& Owner)
      : FState(State), FConfig(Configuration), FSecurity(Security), FOwner(Owner) {}
  TXMLApplicationDispatch(const TXMLApplicationDispatch&) = delete;
  TXMLApplicationDispatch& operator=(const TXMLApplicationDispatch&) = delete;

  // The entries (see TXMLApplication).
  void DispatchLocalRequest(IXMLRequest2* Request, const WideString& Action);
  bool DispatchRequest(IXMLRequest2* Request);
  void GetAvailableXMLCollectionAndDispatchRequest(TXMLCollectionPool* Pool, IXMLRequest2* Request, bool& Handled);
  void XMLCollectionDispatchRequest(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled);
  void ExecuteActionComponent(TXMLCollection* Collection, IXMLRequest2* Request, TXMLModule* Module, bool& Handled,
                              TComponent* Component);
  // Forgets how the collection's databases were configured: it goes away.
  void ForgetCollection(TXMLCollection* Collection);

 private:
  void HandIn(IXMLRequest2* Request, const WideString& Action, bool Local);
  bool RunHandedIn(IXMLRequest2* Request);
  void ExecuteXMLCollectionBeforeDispatch(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled);
  void ExecuteXMLCollectionAfterDispatch(TXMLCollection* Collection, IXMLRequest2* Request);
  void ExecuteXMLModuleBeforeDispatch(TXMLCollection* Collection, IXMLRequest2* Request, TXMLModule* Module,
                                      bool& Handled);
  void ExecuteXMLModuleAfterDispatch(TXMLCollection* Collection, IXMLRequest2* Request, TXMLModule* Module,
                                     bool& Handled);
  bool DoException(TXMLCollection* Collection, IXMLRequest2* Request, const Exception& E);
  void ForceCommitAndCloseNeededDataSources(TXMLCollection* Collection);
  void DispatchAsyncRequests(IXMLRequest2* Request);
  void ConnectDynamicDatabases(TXMLCollection* Collection, IXMLRequest2* Request);
  void CheckXMLServicesFile(TXMLCollection* Collection, IXMLRequest2* Request);
  // InitializeExtModules for a module whose services file changed; a failure
  // is traced as a warning and the module keeps what it had.
  void ReadChangedServicesFile(TXMLCollection* Collection, IXMLRequest2* Request, TXMLModule* Module);

  TXMLApplicationState& FState;
  TXMLApplicationConfiguration& FConfig;
  const TXMLSecurityChecks& FSecurity;
  IXMLAppDispatchOwner& FOwner;
  TCriticalSection FDatabasesLock;  // the databases file's reload, and FDynamicSources
  // Per collection, the source each database was configured from by
  // ConnectDynamicDatabases (database name upper-cased; blank: its own).
  std::map<TXMLCollection*, std::map<WideString, WideString>> FDynamicSources;
};
