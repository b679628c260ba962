// What the request object relies on in the two subsystems above it: the
// script engine, which polls the kill flag, and the application server,
// which dispatches, queues and ends requests. The foundation only declares
// them here; the script engine and the application server implement them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/Errors.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

struct TServerSettings;

// ---- script engine ----------------------------------------------------------------
// The code a killed request stops with.
inline constexpr std::u16string_view kRequestKilled = u"REQUEST_KILLED";

// ---- cooperative suspension --------------------------------------------------------
// A thread cannot be stopped from outside, so the administration's
// suspension of a collection is a gate its dispatch passes: at the start of
// the dispatch and before each instruction (CheckRequestKilled). While the
// gate is closed the dispatching thread waits there; a request killed
// meanwhile goes through, to stop at its kill test.
class TDispatchGate {
 public:
  void Suspend() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSuspended = true;
  }
  void Resume() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FSuspended = false;
    }
    FResumed.notify_all();
  }
  bool Suspended() const { return FSuspended.load(std::memory_order_acquire); }
  // Waits while the gate is closed, unless the request was killed. An open
  // gate is passed without its lock: every dispatch passes it, mostly on
  // another thread than the last, and a lock taken there is a write that
  // moves between processors at each request.
  void Pass(IXMLRequest2* request) {
    if (!FSuspended.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(FMutex);
    while (FSuspended && !(request && request->GetKilled())) {
      FWaiting = true;
      FResumed.wait_for(lock, std::chrono::milliseconds(50));
    }
    FWaiting = false;
  }
  // A thread waits at the gate now.
  bool Waiting() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FWaiting;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FResumed;
  std::atomic<bool> FSuspended{false};  // written under FMutex
  bool FWaiting = false;
};

// The gate of the dispatch the calling thread runs (nullptr outside one).
inline thread_local TDispatchGate* CurrentDispatchGate = nullptr;

// Sets the calling thread's gate for the lifetime of the scope.
class TDispatchGateScope {
 public:
  explicit TDispatchGateScope(TDispatchGate* gate) : FPrevious(CurrentDispatchGate) { CurrentDispatchGate = gate; }
  ~TDispatchGateScope() { CurrentDispatchGate = FPrevious; }
  TDispatchGateScope(const TDispatchGateScope&) = delete;
  TDispatchGateScope& operator=(const TDispatchGateScope&) = delete;

 private:
  TDispatchGate* FPrevious;
};

// The test made before each instruction of a script: a suspended dispatch
// waits here; a killed request fails through its RaiseError with the code
// "REQUEST_KILLED" (the text names where it stopped). This is what makes
// Kill take effect.
inline void CheckRequestKilled(IXMLRequest2* request, const WideString& where) {
  if (TDispatchGate* gate = CurrentDispatchGate) gate->Pass(request);
  if (request && request->GetKilled()) request->RaiseError(WideString(kRequestKilled), where);
}

// The test of a row loop: a killed request ends quietly with ETavrikExit
// "REQUEST_KILLED".
inline void ExitIfRequestKilled(IXMLRequest2* request) {
  if (request && request->GetKilled()) throw ETavrikExit(WideString(kRequestKilled));
}

// ---- the application server ----------------------------------------------------------
// The asynchronous queue.
class IXMLRequestQueue {
 public:
  virtual ~IXMLRequestQueue() = default;
  // Appends the request under the queue's lock. A persistent queue gives it
  // a file name (a date folder, a time stamp, "." + request number +
  // ".log"), records it with SetRequestFileName and has the request write
  // its snapshot there with SaveToFile.
  virtual void Enqueue(IXMLRequest2* request) = 0;
};

// What every layer asks of the application that hosts it. The application
// server's TXMLApplication implements this interface and the views the
// layers above add to it (the script engine's IXMLGramApplication, the
// services' IXMLServiceApplication) in one object, installed once with
// SetXMLApplicationServices; each layer finds its view there. Without an
// application the parameters are empty, nothing can be dispatched and
// asynchronous execution fails with "No Async thread".
class IXMLApplicationServices {
 public:
  virtual ~IXMLApplicationServices() = default;
  // The initialization parameters (every request's global parameters) and
  // the application context (every request context's GlobalParams parent).
  virtual TComPtr<IXMLContext> GetInitParams() = 0;
  virtual TComPtr<IXMLContext> GetContext() = 0;
  // The initialization parameters without a reference taken on them, for an
  // application that makes them once and keeps them for its life (nullptr:
  // ask GetInitParams). Every request reads them many times from every
  // thread; counting references there makes all threads write one object.
  virtual IXMLContext* LastingInitParams() { return nullptr; }
  // The settings of the table (foundation/SettingsTable.h), read once at
  // the start; an application that was given none reads them from its init
  // parameters as they are now. The object lives as long as the application.
  virtual const TServerSettings& ServerSettings();
  // Queues Request (nil: a new request) for the asynchronous thread, to run
  // Action there: context value Tavrik_Async "1", the action upper-cased,
  // "Request.RemoteAddr" "127.0.0.1" and "Request.RemoteHost" "localhost".
  virtual void ExecuteAsync(IXMLRequest2* /*Request*/, const WideString& /*Action*/) {
    throw Exception(u"No Async thread");
  }
  // Runs a request built inside the server through the pools; never raises.
  virtual void DispatchLocalRequest(IXMLRequest2* /*Request*/, const WideString& /*Action*/) {}
  // Turns the exception that ended a request into its response. ETavrikExit
  // ends the request quietly: no error page, no exception log, no event.
  virtual void HandleException(const Exception& /*E*/, IXMLRequest2* /*Request*/) noexcept {}
  // The asynchronous queue (nil without an asynchronous thread).
  virtual IXMLRequestQueue* GetRequestQueue() { return nullptr; }
};

namespace detail {
inline std::atomic<IXMLApplicationServices*> gXMLApplicationServices{nullptr};
// Counts the installations, so a view found once serves until the next.
inline std::atomic<uint64_t> gXMLApplicationServicesInstalls{0};
}  // namespace detail

// Installs the application (not owned; nullptr removes it).
inline void SetXMLApplicationServices(IXMLApplicationServices* application) {
  detail::gXMLApplicationServices.store(application);
  detail::gXMLApplicationServicesInstalls.fetch_add(1);
}
inline IXMLApplicationServices* XMLApplicationServices() { return detail::gXMLApplicationServices.load(); }

// The installed application's view View, or nullptr: the cast across the
// interfaces is made once per thread and installation, as the layers ask
// for their view many times a request.
template <class View>
View* XMLApplicationView() {
  struct TCache {
    uint64_t Installs = ~uint64_t(0);
    View* Value = nullptr;
  };
  thread_local TCache cache;
  const uint64_t installs = detail::gXMLApplicationServicesInstalls.load();
  if (cache.Installs != installs) {
    cache.Value = dynamic_cast<View*>(XMLApplicationServices());
    cache.Installs = installs;
  }
  return cache.Value;
}
