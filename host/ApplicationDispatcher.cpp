/*
 * Chooses an action for each web request and runs the request through the application, on a thread
 * of the action's pool where there is one. Enqueue finds the pool, lists the request as waiting,
 * then either queues the job or tells the caller to run it at once. DispatchWebRequest works out
 * the action again, records it on the request and hands it over. The map of queues is filled in
 * the constructor and only looked up afterwards, while the thread counts follow the number of
 * collections.
 */
#include "host/ApplicationDispatcher.h"

#include <algorithm>
#include <thread>

#include "app_server/XMLApp.h"
#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "modules/XMLUtilsWM.h"
#include "platform/win/Kernel.h"

namespace host {

WideString ApplicationDispatcher::ActionOf(IXMLRequest2* request) {
  TComPtr<IXMLContext> context = request->GetContext();
  WideString action = context->GetValue(u"ACTION");
  if (application_.ServerSettings().UseTavrikAction) {
    // The field as the client sent it: the host keeps Tavrik_Action out of
    // the context, as every framework name a client may not set.
    WideString named = request->GetHTTPFields()->GetValue(names::kAction);
    // An empty field does not override: with ACTION "List" and no Tavrik_Action the result stays
    // "List".
    if (!named.empty()) action = named;
  }
  if (action.empty()) action = context->GetValue(names::kDefaultAction);
  if (action.empty()) action = application_.InitParam(names::kDefaultAction);
  if (action.empty()) action = u"Default";
  return action;
}

ApplicationDispatcher::ApplicationDispatcher(TXMLApplication& application) : application_(application) {
  for (int32_t i = 0, n = application_.GetPoolCount(); i < n; ++i)
    queues_.emplace(application_.GetPool(i), std::make_unique<PoolQueue>());
  // knownTotal_ is still -1 here, so this first call sizes the queues just made.
  FollowCollections();
}

// The queues end before the application: what they still hold runs first.
ApplicationDispatcher::~ApplicationDispatcher() = default;

void ApplicationDispatcher::FollowCollections() {
  const int32_t total = application_.CollectionCount();
  if (total == knownTotal_.load(std::memory_order_acquire)) return;
  knownTotal_.store(total, std::memory_order_release);
  // A negative count is raised to 0 first, since the conversion to unsigned would make it huge.
  for (auto& [pool, queue] : queues_) queue->GrowTo(unsigned(std::max(0, pool->Count())));
}

// False leaves the job with the caller, and so does true with runHere set: the job is moved from
// only when it is pushed.
bool ApplicationDispatcher::Enqueue(IXMLRequest2* request, std::function<void()>& job, bool* runHere) {
  TXMLCollectionPool* pool = application_.PoolOfAction(ActionOf(request));
  auto it = queues_.find(pool);
  if (it == queues_.end()) return false;
  FollowCollections();
  // Listed before the push: a pool thread may run the job at once, and its LeaveWaitingQueue must
  // not come before this entry.
  application_.EnterWaitingQueue(pool, request);
  if (runHere && it->second->Empty() && application_.HasIdleCollection(pool)) {
    *runHere = true;
    return true;
  }
  it->second->Push(request, std::move(job));
  return true;
}

unsigned ApplicationDispatcher::OwnThreads() {
  unsigned threads = 0;
  for (auto& entry : queues_) threads += entry.second->Threads();
  return threads;
}

unsigned ApplicationDispatcher::ThreadsOf(const TXMLCollectionPool* pool) {
  // The cast only matches the map's key type; the pool is not changed through it.
  auto it = queues_.find(const_cast<TXMLCollectionPool*>(pool));
  return it == queues_.end() ? 0 : it->second->Threads();
}

void ApplicationDispatcher::DispatchWebRequest(IXMLRequest2* request) {
  request->SetThread(uintptr_t(GetCurrentThreadId()));  // made on the HTTP thread, run here
  TXMLContext& context = request->GetSelf()->ContextObject();
  const WideString action = ActionOf(request);
  context.SetValue(u"Action", action);
  request->SetAction(action);
  RecordSessionRequest(request, action);
  application_.DispatchRequest(request);
  // A dispatch that failed before its wait leaves the request listed.
  application_.LeaveWaitingQueue(request);
}

void ApplicationDispatcher::UploadProgress(const WideString& requestID, uint64_t received, uint64_t total,
                                           bool finished) {
  try {
    // Zero bytes mean a beginning only while unfinished: an empty upload that ends with 0 received
    // still goes to UploadReceived.
    if (received == 0 && !finished) UploadBegins(requestID);
    else UploadReceived(requestID, int64_t(received), int64_t(total), finished);
  } catch (...) {
    // The figures are only shown; the upload itself goes on.
    TraceSwallowed(u"ApplicationDispatcher", u"UploadProgress");
  }
}

bool ApplicationDispatcher::IsReservedName(const WideString& name) { return application_.IsSecurityGroupFlag(name); }

}  // namespace host
