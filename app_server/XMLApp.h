// TXMLApplication: the one process-wide application object, reachable as
// XMLApplication and shared with scripts as "XMLApplication".
//
// It owns the named pools of collections and lends a collection to each
// request: a request waits on its pool's semaphore of idle collections for
// at most its waiting time, then runs on the collection, on the request's
// thread or on the collection's own dispatch thread. It queues asynchronous
// requests for the asynchronous thread, turns failures into error output,
// and offers the administration operations on pools, collections, waiting
// requests and uploads.
//
// Everything collections and services read of the application (parameters,
// configuration documents, hooks, the tables collections fill) is the
// TXMLApplicationState it builds on. Install makes this one object the
// application of every layer at once.
//
// The units:
//   XMLApp.cpp           pools, collections, the wait, the dispatch thread, asynchronous execution
//                        (a pool itself: XMLCollectionPool.h), the dispatch's forwarders
//   XMLAppDispatch.cpp   the dispatch part: the road of one request through a collection
//                        (TXMLApplicationDispatch, XMLAppDispatchPrivate.h)
//   XMLAppConfiguration.cpp the configuration part: the start-up settings and the
//                        modules every pool admits (XMLAppConfiguration.h)
//   XMLAppSecurity.cpp   the security part: authentication, authorization and their
//                        files (TXMLApplicationSecurity, XMLAppSecurity.h)
//   XMLAppText.cpp       the message catalogue and the request log line, and the
//                        text services of the whole server (XMLAppText.h)
//   XMLAppException.cpp  the exception handler and the error outputs
//   XMLAppAdmin.cpp      the administration operations
//   XMLAppRegistries.cpp the uploads and recordings looked up by id (XMLAppRegistriesPrivate.h)
//   XMLAppObject.cpp     the object scripts see
//   XMLAppStatistics.cpp the statistics records (XMLAppStatistics.h)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app_server/XMLAppConfiguration.h"
#include "app_server/XMLAppDispatchPrivate.h"
#include "app_server/XMLAppSecurity.h"
#include "app_server/XMLAppStatistics.h"
#include "app_server/XMLAppText.h"
#include "app_server/XMLApplicationState.h"
#include "app_server/XMLCollection.h"
#include "app_server/XMLCollectionPool.h"
#include "app_server/XMLInitParams.h"
#include "app_server/XMLModule.h"
#include "app_server/XMLRequestQueue.h"
#include "foundation/ServerServices.h"
#include "foundation/Stats.h"
#include "foundation/Threads.h"
#include "platform/win/Kernel.h"
#include "platform/win/WideStrings.h"

class TXMLApplication;
class TTavrikGenerator;
class TCustomXMLComponent;
class TXMLUploadRegistry;
class TReplaySessionLinks;

// ---- the dispatch thread of a collection --------------------------------------------------

// Runs every dispatch of its collection, handed over through StartEvent
// and FinishEvent, so the collection's work stays on one thread.
class TXMLCollectionThread : public TCustomXMLCollectionThread {
 public:
  TXMLCollectionThread(TXMLApplication& Application, const WideString& ThreadName);

 protected:
  void Execute() override;

 private:
  TXMLApplication& FApplication;
};

// ---- the asynchronous thread ----------------------------------------------------------------

// Takes the requests of its queue one after the other and dispatches each
// through the pool of its action; waits while the queue is empty.
class TXMLAsyncThread : public TXMLThread {
 public:
  TXMLAsyncThread(TXMLApplication& Application, bool Persistent, const WideString& Directory,
                  const WideString& ListFileName);
  ~TXMLAsyncThread() override;

  TXMLRequestQueue Queue;
  // Wakes the thread (a new request, or a change of the application's
  // NeedToInitialize flag). While that flag is set the thread runs no
  // request: it re-initialises the idle collections itself and looks again
  // every ReinitializePollMs for those that were busy, until none is left
  // (TXMLApplication::ReinitializeCollections).
  void Wake() { FWake.SetEvent(); }
  static constexpr uint32_t ReinitializePollMs = 200;
  // Ends the loop after the request it runs and waits for it.
  void Stop();
  // Parked on an empty queue.
  bool Idle() const { return FIdle.load(); }
  // Requests run so far.
  int64_t RunCount() const { return FRunCount.load(); }

 protected:
  void Execute() override;

 private:
  TXMLApplication& FApplication;
  TEvent FWake;
  std::atomic<bool> FIdle{false};
  std::atomic<int64_t> FRunCount{0};
};

// ---- uploads ------------------------------------------------------------------------------

// The progress object of one upload followed by a progress page.
class TXMLUploadProgress : public TObject {
 public:
  explicit TXMLUploadProgress(const WideString& RequestID);
  ~TXMLUploadProgress() override;
  const WideString Name;  // "TXMLUploadProgress." + the request id
  TEvent Event;           // auto-reset, not signalled at creation
  int64_t Number = 0;
  TComPtr<IXMLRequest> Request;
};

// ---- the application -------------------------------------------------------------------------

// Its parts: the security checks and their files (TXMLApplicationSecurity,
// over the state every collection reads), the statistics records
// (TXMLApplicationStatistics), the configuration the host gives it
// (TXMLApplicationConfiguration), the dispatch of requests
// (XMLAppDispatchPrivate.h) and the registries of the administration
// (XMLAppRegistriesPrivate.h).
// The configuration comes first among the bases and the dispatch's owner
// interface is a member: the casts between the application's interfaces,
// made several times a page, walk the bases from the last one.
class TXMLApplication : public TXMLApplicationConfiguration,
                        public TXMLApplicationSecurity,
                        public TXMLApplicationStatistics,
                        public TObject {
 public:
  TXMLApplication();
  ~TXMLApplication() override;

  // Makes this object the application of every layer (the script engine's,
  // the services' and the foundation's) and the global XMLApplication;
  // nullptr removes whatever is installed.
  static void Install(TXMLApplication* Application);

  // ---- settings (start-up; the others are TXMLApplicationConfiguration's) ----
  TComPtr<TTavrikGenerator> Generator;
  // The security checks (CheckAuthentication and CheckAuthorization).
  TXMLSecurityChecks Security;

 protected:
  IXMLCursor* SecurityDataSources() override { return DataSourcesConfig.get(); }

 public:
  // The system log (syslog) entry of a failure; tests replace it. Ident is
  // Tavrik_InstanceName.
  std::function<void(const WideString& Ident, const WideString& Message)> ReportSystemLog;

  // The value of an init parameter, the table's default when absent.
  WideString InitParam(const WideString& Name);
  bool InitParamOn(const WideString& Name);

  // ---- pools ----
  // Adds an empty pool (the host, at start-up); the first one is the default.
  TXMLCollectionPool* AddPool(const WideString& Name);
  // A blank name gives the first pool; nil when there is none of the name.
  TXMLCollectionPool* FindPool(const WideString& Name);
  TXMLCollectionPool* GetPool(int32_t Index);
  int32_t GetPoolCount();
  // The pool that owns the action (the default pool when none does).
  TXMLCollectionPool* PoolOfAction(const WideString& Action);

  // ---- collections ----
  TXMLCollection* CreateNewXMLCollection(IXMLRequest2* Request, const WideString& PoolName, TXMLCollectionPool* Pool);
  void AddXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection);
  // The collections of all pools: as many requests as can run at once.
  int32_t CollectionCount() const { return FCollectionCount.load(std::memory_order_relaxed); }
  // Waits for and acquires an idle collection; never nil (fails instead).
  // A request that entered the pool's waiting list when it arrived
  // (EnterWaitingQueue) keeps its place there and the wait start of its
  // arrival: what it waited already counts against its waiting time.
  TXMLCollection* GetAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request);
  // A web request the host has just received, before it is handed in: it
  // becomes one of the requests waiting for a collection of Pool (listed
  // and killable by administration) and its wait counts from now.
  // Nothing for a nil pool.
  void EnterWaitingQueue(TXMLCollectionPool* Pool, IXMLRequest2* Request);
  // Takes the request off the waiting list it entered on arrival when no
  // wait took it over (a dispatch that failed before it waited). Never raises.
  void LeaveWaitingQueue(IXMLRequest2* Request) noexcept;
  // Whether a request of the pool would find a collection at once, with no
  // other waiting for one (a hint: it may change at once).
  bool HasIdleCollection(TXMLCollectionPool* Pool) { return Pool && Pool->Semaphore.Free(); }
  // Called with the pool's lock held.
  bool AcquireXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection, IXMLRequest2* Request);
  void UnacquireXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection, IXMLRequest2* Request);

  // ---- asynchronous execution ----
  // Creates the asynchronous thread with its queue (persistent when a
  // Directory is given) and starts it; a persistent queue first takes back
  // the requests its list file still names.
  void StartAsyncThread(bool Persistent = false, const WideString& Directory = {}, const WideString& ListFileName = {});
  // The same with the queue in the table Table of Connection, which several
  // hosts share (TXMLRequestQueue::UseDatabase).
  void StartAsyncThreadInDatabase(std::shared_ptr<TDacOwnConnection> Connection, const WideString& Table,
                                  int32_t LeaseSeconds, int32_t PollMs);
  // Stops and frees the asynchronous thread (requests still queued stay in
  // their files).
  void StopAsyncThread();
  TXMLAsyncThread* GetAsyncThread() { return FAsyncThread.get(); }
  TXMLRequestQueue* GetRequestQueue() override;
  // Queues Request (a new one when nil) for the asynchronous thread, to run Action.
  void ExecuteAsync(IXMLRequest2* Request, const WideString& Action) override;
  // Replaces the context value "Action" by what OnActionNotFound handlers
  // give until an action component answers it.
  void ResolveAction(IXMLRequest2* Request);
  // The application's NeedToInitialize flag.
  bool GetNeedToInitialize() const { return FNeedToInitialize.load(); }
  // While the application's NeedToInitialize flag is set: initialises
  // every idle collection still marked NeedToInitialize, each lent for that
  // time so that no request runs on it meanwhile (a busy collection does it
  // at its next dispatch, or at a later call), and clears the flag when no
  // collection is marked any more. Answers whether the flag is clear.
  // Failures are traced when TraceFailures, and leave their collection
  // marked. The asynchronous thread calls it.
  bool ReinitializeCollections(bool TraceFailures = true);

  // ---- dispatch (the dispatch part's, XMLAppDispatchPrivate.h) ----
  // A request built inside the server; never raises.
  void DispatchLocalRequest(IXMLRequest2* Request, const WideString& Action) override;
  // The host's entry for a request it built from a web request: the same
  // as a local request, the client's address kept. Answers Handled (false:
  // the action belongs to another pool, see Tavrik_PoolRedirect). Never
  // raises; the response is not sent.
  bool DispatchRequest(IXMLRequest2* Request);
  void GetAvailableXMLCollectionAndDispatchRequest(TXMLCollectionPool* Pool, IXMLRequest2* Request, bool& Handled);
  void XMLCollectionDispatchRequest(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled);
  void ExecuteActionComponent(TXMLCollection* Collection, IXMLRequest2* Request, TXMLModule* Module, bool& Handled,
                              TComponent* Component);

  // ---- text services ----
  WideString GetMessage(const WideString& Code, IXMLRequest* Request, IXMLContext* Context) override;
  void LogRequest(IXMLRequest2* Request, const WideString& Category);

  // ---- errors ----
  void HandleException(const Exception& E, IXMLRequest2* Request) noexcept override;
  // The system-log entry of a failure (through ReportSystemLog).
  void ReportNTEvent(const WideString& Message);
  void SaveRequestError(IXMLRequest2* Request, const WideString& Text, const WideString& FileName);

  // ---- administration ----
  void AddNewXMLCollection(IXMLRequest2* Request, const WideString& PoolName);
  void KillModule(const WideString& PoolName, int32_t Index);
  // Called with the pool's lock held.
  void RemoveXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection);
  void KillRequest(const WideString& PoolName, const WideString& Index);
  void SuspendModule(const WideString& PoolName, int32_t Index);
  void ResumeModule(const WideString& PoolName, int32_t Index);
  void SetModuleStatus(const WideString& PoolName, int32_t Index, bool Enabled);
  void SetNeedToInitialize(bool Value);
  bool UploadRegister(const WideString& RequestID, TXMLUploadProgress* Progress);
  TXMLUploadProgress* FindUpload(const WideString& RequestID);
  // The registry of uploads is looked up by id and bounded: an entry no
  // progress page follows is dropped UploadKeepTime after its upload began,
  // and, beyond MaxUploads entries, the oldest of those go first.
  std::chrono::steady_clock::duration UploadKeepTime = std::chrono::minutes(30);
  size_t MaxUploads = 10000;
  size_t UploadCount();
  // The recording a session of the server's started (Owner: a key of that
  // session), so that only its own requests are recorded into it. An ID
  // belongs to one owner at a time: linking it again takes it from the
  // other; an empty ID ends the owner's link.
  void LinkReplaySession(const WideString& Owner, const WideString& ID);
  // The recording Owner started, or empty.
  WideString ReplaySessionOf(const WideString& Owner);

  // ---- IXMLApplicationServices, IXMLGramApplication ----
  TComPtr<IXMLContext> GetInitParams() override { return InitParams; }
  TComPtr<IXMLContext> GetContext() override { return Context; }

 private:
  friend class TXMLAsyncThread;
  friend class TXMLCollectionThread;

  // ---- the wait (XMLApp.cpp) ----
  // A collection lent without waiting, or nullptr (nothing taken).
  TXMLCollection* TakeFreeXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request);
  // Collection lent with the unit that stands for it when it is still in
  // the pool, idle and lendable; false (nothing taken) otherwise.
  bool LendIdleXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection, IXMLRequest2* Request);
  TXMLCollection* WaitForAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request);
  TXMLCollection* InternalGetAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request);
  void FreeCollection(TXMLCollection* Collection);
  bool DoActionNotFound(IXMLRequest2* Request, const WideString& Action, WideString& NewAction);
  bool DoEnqueueAsyncRequest(IXMLRequest2* Request);
  // Runs one request of the asynchronous queue.
  void RunAsyncRequest(IXMLRequest2* Request);

  // Runs the dispatch on the collection's own thread.
  void DispatchOnThread(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled);
  // What the dispatch part asks of the application.
  class TDispatchOwner final : public IXMLAppDispatchOwner {
   public:
    explicit TDispatchOwner(TXMLApplication& Application) : FApplication(Application) {}
    TXMLCollectionPool* PoolOfAction(const WideString& Action) override { return FApplication.PoolOfAction(Action); }
    TXMLCollection* GetAvailableXMLCollection(TXMLCollectionPool* Pool, IXMLRequest2* Request) override {
      return FApplication.GetAvailableXMLCollection(Pool, Request);
    }
    void UnacquireXMLCollection(TXMLCollectionPool* Pool, TXMLCollection* Collection, IXMLRequest2* Request) override {
      FApplication.UnacquireXMLCollection(Pool, Collection, Request);
    }
    void DispatchOnThread(TXMLCollection* Collection, IXMLRequest2* Request, bool& Handled) override {
      FApplication.DispatchOnThread(Collection, Request, Handled);
    }
    void LogRequest(IXMLRequest2* Request, const WideString& Category) override {
      FApplication.LogRequest(Request, Category);
    }
    TObject* EventSender() override { return &FApplication; }

   private:
    TXMLApplication& FApplication;
  };

  // ---- errors (XMLAppException.cpp) ----
  bool DoApplicationException(const Exception& E, IXMLRequest2* Request);

  std::vector<std::unique_ptr<TXMLCollectionPool>> FPools;
  std::atomic<int32_t> FCollectionCount{0};
  TCriticalSection FPoolsLock;
  std::unique_ptr<TXMLAsyncThread> FAsyncThread;
  std::atomic<bool> FNeedToInitialize{false};
  // Orders SetNeedToInitialize against the check that clears the flag, so
  // that a flag set while the collections are looked at is never cleared.
  TCriticalSection FNeedToInitializeLock;
  // The administration's registries (XMLAppRegistriesPrivate.h).
  std::unique_ptr<TXMLUploadRegistry> FUploads;
  std::unique_ptr<TReplaySessionLinks> FReplaySessions;
  TCriticalSection FEventSourceLock;
  TCriticalSection FMessagesLock;  // the message catalogue's reload
  bool FEventSourceOpen = false;
  // The dispatch part, after the checks it calls and its owner.
  TDispatchOwner FDispatchOwner{*this};
  TXMLApplicationDispatch FDispatch;
};

// Writes one error entry to the system log under Ident ("tavrik" when
// blank), secrets masked.
void WriteSystemLog(const WideString& Ident, const WideString& Message);
// The object scripts see as "XMLApplication" (ApplicationObject), and its
// cut from the application when that goes.
TComPtr<IDispatch> NewApplicationObject(TXMLApplication* Application);
void DetachApplicationObject(IDispatch* Object);

// The process-wide application (nullptr until one is installed).
extern TXMLApplication* XMLApplication;

// Fills the process-wide module class registry from one list, in its order
// (the host calls it once with the module classes of the program).
void RegisterModuleClasses(const std::vector<TModuleClass>& Classes);
