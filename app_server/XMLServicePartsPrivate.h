// What the parts of a service (TXMLService, XMLService.h) ask of it: the
// output part (XMLServiceOutputPrivate.h) and the pipeline part
// (XMLServicePipelinePrivate.h) reach the request, the collection, the
// script and each other only through their service, so that neither
// knows the service's class.
#pragma once

#include "foundation/Stats.h"
#include "platform/com/StdXML.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"

class TXMLGram;

class IXMLServiceParts {
 public:
  // The collection's current request ("TXMLService.GetXMLRequest - ...").
  virtual TComPtr<IXMLRequest2> Request2() = 0;
  // Adds the line to the request's error trail; never raises.
  virtual void LogError(const WideString& Line) noexcept = 0;
  // The collection, not counted (it owns the module that owns the service).
  virtual IXMLCollection* PartCollection() const = 0;

  // ---- for the pipeline ----
  // The service as the Sender of its callbacks and as scripts see it.
  virtual TObject* Sender() = 0;
  virtual IXMLService* Service() = 0;
  // Fails the request when the service may not run here (its method, its
  // private scope).
  virtual void CheckScope(IXMLRequest2* Request) = 0;
  // The script, prepared again first when it is not (or its file changed).
  virtual TXMLGram& PreparedGram() = 0;

  // ---- for the output ----
  // BeforeXSL and AfterXSL of the service's events.
  virtual void FireBeforeXSL(IXMLCursor* OutputDoc) = 0;
  virtual void FireAfterXSL(const WideString& HTML) = 0;

 protected:
  ~IXMLServiceParts() = default;
};

// The elapsed ticks booked into a record at the end of a scope, also on failure.
class TServiceBooking {
 public:
  explicit TServiceBooking(TStats& stats) : FStats(stats), FStart(GetTicks()) {}
  ~TServiceBooking() { FStats.Book(ElapsedTicks(FStart)); }
  TServiceBooking(const TServiceBooking&) = delete;
  TServiceBooking& operator=(const TServiceBooking&) = delete;

 private:
  TStats& FStats;
  int64_t FStart;
};
