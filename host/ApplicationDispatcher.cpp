#include "host/ApplicationDispatcher.h"

#include <algorithm>
#include <thread>

#include "app_server/XMLApp.h"
#include "foundation/Errors.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLRequest.h"
#include "modules/XMLUtilsWM.h"

namespace host {

WideString ApplicationDispatcher::ActionOf(IXMLRequest2* request) {
  TComPtr<IXMLContext> context = request->GetContext();
  WideString action = context->GetValue(u"ACTION");
  if (application_.InitParamOn(u"Tavrik_UseTavrik_Action")) {
    // The field as the client sent it: the host keeps Tavrik_Action out of
    // the context, as every framework name a client may not set.
    WideString named = request->GetHTTPFields()->GetValue(u"Tavrik_Action");
    if (!named.empty()) action = named;
  }
  if (action.empty()) action = context->GetValue(u"Tavrik_DefaultAction");
  if (action.empty()) action = application_.InitParam(u"Tavrik_DefaultAction");
  if (action.empty()) action = u"Default";
  return action;
}

void ApplicationDispatcher::DispatchWebRequest(IXMLRequest2* request) {
  TXMLContext& context = request->GetSelf()->ContextObject();
  const WideString action = ActionOf(request);
  context.SetValue(u"Action", action);
  request->SetAction(action);
  RecordSessionRequest(request, action);
  application_.DispatchRequest(request);
}

void ApplicationDispatcher::UploadProgress(const WideString& requestID, uint64_t received, uint64_t total,
                                           bool finished) {
  try {
    if (received == 0 && !finished) UploadBegins(requestID);
    else UploadReceived(requestID, int64_t(received), int64_t(total), finished);
  } catch (...) {
    // The figures are only shown; the upload itself goes on.
    TraceSwallowed(u"ApplicationDispatcher", u"UploadProgress");
  }
}

// Every pool may have all its collections at work; past the largest pool,
// no more requests at once than cores: a request thread more than cores only
// takes turns with the others (and with the HTTP threads), which costs more
// than it brings.
unsigned ApplicationDispatcher::Concurrency() {
  const int32_t total = application_.CollectionCount();
  if (total != knownTotal_.load(std::memory_order_acquire)) {
    int32_t largest = 0;
    try {
      for (int32_t i = 0, n = application_.GetPoolCount(); i < n; ++i)
        largest = std::max(largest, application_.GetPool(i)->Count());
    } catch (const Exception&) {
      // a pool went away meanwhile: the next request asks again
      return concurrency_.load(std::memory_order_relaxed);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    concurrency_.store(std::max(unsigned(largest), std::min(unsigned(std::max(total, 0)), cores)),
                       std::memory_order_relaxed);
    knownTotal_.store(total, std::memory_order_release);
  }
  return concurrency_.load(std::memory_order_relaxed);
}

bool ApplicationDispatcher::IsReservedName(const WideString& name) { return application_.IsSecurityGroupFlag(name); }

}  // namespace host
