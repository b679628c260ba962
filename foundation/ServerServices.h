// What the request object relies on in the two subsystems above it: the
// script engine, which polls the kill flag, and the application server,
// which dispatches, queues and ends requests. The foundation only declares
// them here; the script engine and the application server implement them.
#pragma once

#include "foundation/Errors.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

// ---- script engine ----------------------------------------------------------------
// The code a killed request stops with.
inline constexpr std::u16string_view kRequestKilled = u"REQUEST_KILLED";

// The test made before each instruction of a script: a killed request fails
// through its RaiseError with the code "REQUEST_KILLED" (the text names
// where it stopped). This is what makes Kill take effect.
inline void CheckRequestKilled(IXMLRequest2* request, const WideString& where) {
  if (request && request->GetKilled()) request->RaiseError(WideString(kRequestKilled), where);
}

// The test of a row loop: a killed request ends quietly with ETavrikExit
// "REQUEST_KILLED".
inline void ExitIfRequestKilled(IXMLRequest2* request) {
  if (request && request->GetKilled()) throw ETavrikExit(WideString(kRequestKilled));
}

// ---- application server ------------------------------------------------------------
// The server's handling of a request, in the order a web request meets it.
class IXMLApplicationServices {
 public:
  virtual ~IXMLApplicationServices() = default;

  // Runs the request's action and then each follow-up action on a
  // collection. Every dispatched action is appended to the request's
  // RequestPath; an action that comes round again fails with the request
  // error code "CIRCULAR_DISPATCH_DETECTED".
  virtual void XMLCollectionDispatchRequest(IXMLRequest2* request) = 0;

  // Waits for a free collection of the pool for at most the request's
  // MaxWaitingTime milliseconds, counted from its WaitStart tick mark.
  // Raises ETavrikExit "WAIT_TIMEOUT", "WAIT_ABANDONED", "Timeout", or
  // "RequestKilled" for a killed request.
  virtual TComPtr<IXMLCollection2> WaitForAvailableXMLCollection(IXMLRequest2* request) = 0;

  // Acquires a collection, dispatches the request on it, commits and closes
  // the data sources, then queues each of the request's AsyncRequests with
  // ExecuteAsync. The collection is released in every case.
  virtual void GetAvailableXMLCollectionAndDispatchRequest(IXMLRequest2* request) = 0;

  // Prepares a request for asynchronous execution (context value
  // Tavrik_Async "1", SetAsync true, the action upper-cased,
  // "Request.RemoteAddr" "127.0.0.1", "Request.RemoteHost" "localhost") and
  // queues it. Fails with "No Async thread" without an asynchronous thread.
  virtual void ExecuteAsync(IXMLRequest2* request) = 0;

  // Runs a request built inside the server (no web objects; the local
  // address values set as for ExecuteAsync) through the pools.
  virtual void DispatchLocalRequest(IXMLRequest2* request) = 0;

  // Turns the exception that ended a request into its response. ETavrikExit
  // ends the request quietly: no error page, no exception log, no event.
  virtual void HandleException(IXMLRequest2* request, const Exception& e) = 0;
};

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
