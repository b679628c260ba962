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
#pragma once

#include <atomic>
#include <cstdint>

#include "host/WebHost.h"

class TXMLApplication;

namespace host {

class ApplicationDispatcher : public IWebDispatcher {
 public:
  explicit ApplicationDispatcher(TXMLApplication& application) : application_(application) {}
  void DispatchWebRequest(IXMLRequest2* request) override;
  // The security file's group flags (the configured ones while no file is
  // loaded): context names only the authentication sets.
  bool IsReservedName(const WideString& name) override;
  // Hands the figures to the utility module's upload registry side.
  void UploadProgress(const WideString& requestID, uint64_t received, uint64_t total, bool finished) override;
  // The collections of the largest pool, or of all pools up to one per core.
  unsigned Concurrency() override;

  // The action of a request the host filled (see above).
  WideString ActionOf(IXMLRequest2* request);

 private:
  TXMLApplication& application_;
  std::atomic<int32_t> knownTotal_{-1};  // the collections Concurrency was worked out for
  std::atomic<unsigned> concurrency_{0};
};

}  // namespace host
