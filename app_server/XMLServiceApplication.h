// What a service asks of the application that hosts it beyond the script
// engine's application (hooks and init parameters, XMLServiceGram.h): the
// message catalogue, the standard-parameters document, the output parameter
// names, the security groups, the XSL-cache switch and the asynchronous
// queue. The application installs its implementation at start-up; without
// one, messages are their own text, the lists are empty, the XSL cache is
// off and asynchronous execution fails with "No Async thread".
#pragma once

#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class IXMLServiceApplication {
 public:
  virtual ~IXMLServiceApplication() = default;
  // The catalogue's text of a message code (the code itself when unknown).
  virtual WideString GetMessage(const WideString& Code, IXMLRequest* Request, IXMLContext* Context) = 0;
  // The aliases document appended to every output document, or none.
  virtual TComPtr<IXMLCursor> GetStandardParams() = 0;
  // Names written into Tavrik_Params after each run.
  virtual std::vector<WideString> GetOutputParamNames() = 0;
  // The group field names of the security file.
  virtual std::vector<WideString> GetSecurityGroupNames() = 0;
  // Whether prepared stylesheets are kept in the collection's XSL cache.
  virtual bool GetXSLCacheActive() = 0;
  // Hands the request to the asynchronous queue, to run Action there.
  virtual void ExecuteAsync(IXMLRequest2* Request, const WideString& Action) = 0;
};

// Installs the application (not owned; nullptr removes it).
void SetXMLServiceApplication(IXMLServiceApplication* Application);
IXMLServiceApplication* XMLServiceApplication();
