#include "host/ApplicationDispatcher.h"

#include <algorithm>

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

unsigned ApplicationDispatcher::Concurrency() { return unsigned(std::max(application_.CollectionCount(), 0)); }

bool ApplicationDispatcher::IsReservedName(const WideString& name) { return application_.IsSecurityGroupFlag(name); }

}  // namespace host
