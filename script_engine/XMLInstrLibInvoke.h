// The LibInvoke and COMInvoke instructions: a request envelope built from
// the script's parameters and the request context, handed to a function
// exported by a library (TLibOperation) or to an object implementing
// IXMLCOMApp (TCOMOperation). The answer, itself XML, can be stored as text
// in the context and its rows appended to the output. With Async the call
// runs on a self-freeing background thread that waits a second first and
// reports a failure only as a log file (WriteHTTPInvokeLog).
//
//   <LibInvoke Name="Rate" Library="/opt/app/librates.so" EntryPoint="GetRate"
//              Action="Rate" OutputDestination="CONTEXT" OutputFieldName="RateXML"
//              AppendResponse="TRUE" OutputSelect="*">
//     <Params><Param><Name>Currency</Name><Value>EUR</Value></Param></Params>
//   </LibInvoke>
//   <COMInvoke Name="Ask" ProgID="Vendor.App" Action="Ask" Async="1"/>
//
// The library is the gram file's own text, never expanded: a script cannot
// point the operation at another library afterwards (TLibOperation refuses it).
#pragma once

#include "foundation/Threads.h"
#include "script_engine/SoapOperation.h"
#include "script_engine/XMLInstruction.h"

class TCustomSoapInvoke : public TXMLInstruction {
 public:
  ~TCustomSoapInvoke() override;
  // The shared preparation: the base, the shared properties, then the
  // operation is prepared ("There is no SoapOperation for " + Name without one).
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  TCustomSoapOperation* Operation() const { return FSoapOperation.get(); }
  TSoapOperationClass OperationClass() const { return FOperationClass; }
  // ---- what preparation read ----
  bool AppendContextFields() const { return FAppendContextFields; }
  bool AppendResponse() const { return FAppendResponse; }
  bool Async() const { return FAsync; }
  const WideString& OutputDestination() const { return FOutputDestination; }
  const WideString& OutputFieldName() const { return FOutputFieldName; }

 protected:
  TCustomSoapInvoke(std::u16string_view ClassName, TSoapOperationClass OperationClass);
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

  bool FAppendContextFields = false;
  bool FAppendResponse = false;
  bool FAsync = false;
  WideString FOutputDestination;
  WideString FOutputFieldName;
  WideString FOutputSelect;
  TComPtr<IXMLCursor> FParams;
  TSoapOperationClass FOperationClass = nullptr;
  TComPtr<TCustomSoapOperation> FSoapOperation;

 private:
  void SetParams(IXMLContext* Context);
};

class TLibInvoke : public TCustomSoapInvoke {
 public:
  static constexpr std::u16string_view ClassName = u"TLibInvoke";
  TLibInvoke();
  void PrepareFromDOMElement(IXMLCursor* Element) override;
};

class TCOMInvoke : public TCustomSoapInvoke {
 public:
  static constexpr std::u16string_view ClassName = u"TCOMInvoke";
  TCOMInvoke();
  void PrepareFromDOMElement(IXMLCursor* Element) override;
};

// The copy a background call runs: a new operation of OperationClass with
// the source's Message, URL (a configured library stays configured) and
// SOAPAction, prepared, holding every parameter of the source's message in
// order.
TComPtr<TCustomSoapOperation> CloneOperation(TCustomSoapOperation& Source, TSoapOperationClass OperationClass);

// One background call; frees itself when done.
class TCustomSoapInvokeThread : public TXMLThread {
 public:
  explicit TCustomSoapInvokeThread(TComPtr<TCustomSoapOperation> Operation);
  ~TCustomSoapInvokeThread() override;

  TComPtr<TCustomSoapOperation> Operation;
  uint32_t Delay = 1000;  // milliseconds before the call

 protected:
  void Execute() override;
};

// A name that can stand as an element of the request as it is: a letter
// or "_" (or any character beyond ASCII) first, then letters, digits,
// "_", "-", "." — no path steps, axes, predicates or prefixes.
bool IsPlainElementName(std::u16string_view Name);
