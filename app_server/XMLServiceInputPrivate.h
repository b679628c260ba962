// The input part of a service (TXMLService, XMLService.h): the input
// document its pipeline hands the XMLGram, built from the request context
// (the context items, a pivot of their rows, or the XML text of InputDoc),
// and the PreXSL step over it.
//
// The part holds no state of its own: the pipeline makes one for a run,
// lending it what it reads of the service (its name, its PreXSL setting,
// the error trail and the stylesheets of its output part), so the part
// knows nothing of the service's class.
#pragma once

#include <functional>

#include "platform/com/StdXML.h"
#include "platform/win/Text.h"

class TXMLServiceInput {
 public:
  // Adds a line to the request's error trail; never raises.
  using TLogError = std::function<void(const WideString& Line)>;
  // The prepared stylesheet of FileName (relative to the service's XMLPath).
  using TXSLSource = std::function<TComPtr<IXSLProc>(const WideString& FileName, IXMLContext* Params)>;

  // Name and PreXSL are the service's and outlive the part.
  TXMLServiceInput(const WideString& Name, const WideString& PreXSL, TLogError LogError, TXSLSource GetXSLProc)
      : FName(Name), PreXSL(PreXSL), LogError(std::move(LogError)), GetXSLProc(std::move(GetXSLProc)) {}

  // A document of an XML declaration (encoding: init parameter
  // Tavrik_Encoding) and an empty Context element.
  TComPtr<IXMLCursor> NewContextDocument();
  TComPtr<IXMLCursor> CreateContextXMLDOMDocument(IXMLContext* Context);
  TComPtr<IXMLCursor> PivotContext(IXMLContext* Context, const WideString& List);
  TComPtr<IXMLCursor> PivotXMLContext(IXMLContext* Context, const WideString& Template);
  // The input document from the context (Tavrik_Pivot, Tavrik_PivotXML,
  // InputDoc, Tavrik_InputDoc), or nil.
  TComPtr<IXMLCursor> CreateInputDoc(IXMLContext* Context);
  TComPtr<IXMLCursor> PreXSLProcessing(IXMLContext* Context, IXMLCursor* InputDoc);

 private:
  const WideString& FName;
  const WideString& PreXSL;
  TLogError LogError;
  TXSLSource GetXSLProc;
};
