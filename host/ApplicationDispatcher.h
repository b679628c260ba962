// The web host's way into the application: each web request is handed to
// TXMLApplication::DispatchRequest with its action chosen.
//
// The action: the first path segment after the script name ("ACTION",
// which the host sets); or, when the init parameter Tavrik_UseTavrik_Action
// is "1" and the request names one, its field Tavrik_Action; else the
// context value Tavrik_DefaultAction (the application context's), else
// that init parameter, else "Default".
//
// A request of a recorded session is saved into it before it runs
// (RecordSessionRequest of the utility module).
//
// Each request enters the queue of its action's pool when it arrives: it is
// listed among the pool's waiting requests from then, its wait counts from
// then, and it runs on a thread of that pool (host/PoolQueue.h), which has
// as many as the pool has collections. So a busy pool never holds up
// another, and a request that gets no collection in its waiting time is
// answered when that time is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "host/PoolQueue.h"
#include "host/WebHost.h"

class TXMLApplication;
class TXMLCollectionPool;

namespace host {

class ApplicationDispatcher : public IWebDispatcher {
 public:
  // The application's pools are made: each gets its queue and threads.
  explicit ApplicationDispatcher(TXMLApplication& application);
  ~ApplicationDispatcher() override;
  void DispatchWebRequest(IXMLRequest2* request) override;
  // The pool of the request's action takes it (the host's workers run it
  // when the application has no pool); one whose pool has an idle
  // collection and nothing queued runs where it was read, when the host
  // offers that.
  bool Enqueue(IXMLRequest2* request, std::function<void()>& job, bool* runHere) override;
  unsigned OwnThreads() override;
  // The threads of a pool (0 for one the dispatcher does not know).
  unsigned ThreadsOf(const TXMLCollectionPool* pool);
  // The security file's group flags (the configured ones while no file is
  // loaded): context names only the authentication sets.
  bool IsReservedName(const WideString& name) override;
  // Hands the figures to the utility module's upload registry side.
  void UploadProgress(const WideString& requestID, uint64_t received, uint64_t total, bool finished) override;
  // The host's workers run only what no pool takes: one is enough.
  unsigned Concurrency() override { return 1; }

  // The action of a request the host filled (see above).
  WideString ActionOf(IXMLRequest2* request);

 private:
  // Each pool's threads as many as its collections, once the number of
  // collections changed.
  void FollowCollections();

  TXMLApplication& application_;
  // One queue per pool (pools are made before the host starts and stay).
  std::map<TXMLCollectionPool*, std::unique_ptr<PoolQueue>> queues_;
  std::atomic<int32_t> knownTotal_{-1};  // the collections the threads were made for
};

}  // namespace host
