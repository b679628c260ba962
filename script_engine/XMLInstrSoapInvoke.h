// The SoapInvoke instruction: one SOAP 1.1 call over HTTP through the
// instruction's own TSoapOperation. The message element is filled from the
// input document or the context (or, in document mode, with input nodes),
// posted, the answer's rows appended to the output, and chosen answer
// values copied to the context, the input, cookies, the profile or the
// session.
//
//   <SoapInvoke Name="Price" Location="http://host/soap" SoapAction="urn:P#Get"
//               InputMessage="m:GetPrice" InputMessageNameSpace="urn:P"
//               OutputSelect="*">
//     <InputParams><Param><Name>Item</Name></Param></InputParams>
//     <OutputParams><Param><Name>Price</Name><SourceField>Row/Price</SourceField>
//       <Destination>CONTEXT</Destination></Param></OutputParams>
//   </SoapInvoke>
#pragma once

#include "script_engine/SoapOperation.h"
#include "script_engine/XMLInstruction.h"

class TSoapInvoke : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TSoapInvoke";
  TSoapInvoke();
  ~TSoapInvoke() override;
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  TSoapOperation& Operation() { return *FSoapOperation; }
  // ---- what preparation read ----
  const WideString& WSDLImplementation() const { return FWSDLImplementation; }
  const WideString& BindingStyle() const { return FBindingStyle; }
  const WideString& InputKind() const { return FInputKind; }
  bool DynamicBinding() const { return FDynamicBinding; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  void Debug(const WideString& text);
  void FillMessage(IXMLContext* Context, IXMLCursor* Input);
  void StoreOutputParam(IXMLContext* Context, IXMLCursor* Input, const WideString& Destination, const WideString& Name,
                        const WideString& Value);

  TComPtr<TSoapOperation> FSoapOperation;
  WideString FLocation;
  WideString FSoapAction;
  WideString FInputMessage;
  WideString FInputMessageNameSpace;
  WideString FWSDLImplementation = u"STANDARD";
  bool FDynamicBinding = false;
  WideString FWSDL;
  WideString FBindingStyle = u"RPC";
  WideString FInputKind = u"PARAMS";
  TComPtr<IXMLCursor> FInputParams;
  WideString FInputSelect;
  WideString FOutputSelect;
  TComPtr<IXMLCursor> FOutputParams;
  WideString FHTTPUserName;
  WideString FHTTPPassword;
};

// The nodes an answer offers (rows, or what Select picks relative to the
// first row, its "{$name}" references checked and expanded for the
// request) appended as deep copies to the output; the output cursor moves
// to its last item. No rows: nothing is appended.
void AppendAnswerRows(TXMLInstruction& Instruction, IXMLContext* Context, IXMLCursor* Rows, const WideString& Select,
                      IXMLCursor* Output);
// Select with its "{$name}" references checked against the context and
// expanded through the instruction's collection.
WideString ExpandInstructionXPath(TXMLInstruction& Instruction, IXMLContext* Context, const WideString& Select);
