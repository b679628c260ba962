/*
 * Performs one SOAP call per run. Preparation copies the element's settings into members. A run
 * hands them to the operation object, prepares it, fills its input message, opens it and appends
 * the answer's rows to the output. Output parameters are then read from the output cursor, so they
 * depend on the append having moved it. The operation and both parameter cursors belong to the
 * instruction and are reused from run to run. The free helpers at the top work on whichever
 * instruction is passed to them.
 */
#include "script_engine/XMLInstrSoapInvoke.h"

#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLUpdater.h"

// ---- shared helpers ----------------------------------------------------------------------

WideString ExpandInstructionXPath(TXMLInstruction& Instruction, IXMLContext* Context, const WideString& Select) {
  if (Select.empty()) return Select;
  // The check needs the text with its references still in place; once expanded, a value can no
  // longer be told from the expression around it.
  CheckXPathVariables(Select, Context);
  TComPtr<IXMLCollection2> collection = Instruction.XMLGram() ? Instruction.XMLGram()->GetXMLCollection() : nullptr;
  // Without a gram or collection the text comes back unexpanded, references included.
  return collection ? collection->ExpandVariables(Select) : Select;
}

void AppendAnswerRows(TXMLInstruction& Instruction, IXMLContext* Context, IXMLCursor* Rows, const WideString& Select,
                      IXMLCursor* Output) {
  if (!Rows || Rows->GetEOF()) return;
  WideString xpath = ExpandInstructionXPath(Instruction, Context, Select);
  TComPtr<IXMLCursor> nodes = xpath.empty() ? TComPtr<IXMLCursor>(Rows) : Rows->Select(xpath);
  Output->AppendXMLCursor(nodes.get());
  // DoProcess reads the output parameters relative to this position, so they come from the last
  // row appended.
  Output->Last();
}

// ---- TSoapInvoke -------------------------------------------------------------------------

TSoapInvoke::TSoapInvoke() : TXMLInstruction(ClassName), FSoapOperation(new TSoapOperation()) {}

TSoapInvoke::~TSoapInvoke() {
  FInputParams = nullptr;
  FOutputParams = nullptr;
  FSoapOperation = nullptr;
}

void TSoapInvoke::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FLocation = GetElementValue(Element, u"Location");
        FSoapAction = GetElementValue(Element, u"SoapAction");
        FInputMessage = GetElementValue(Element, u"InputMessage");
        FInputMessageNameSpace = GetElementValue(Element, u"InputMessageNameSpace");
        // Upper-cased here because FillMessage compares with upper-case literals; "document" in a
        // script therefore matches u"DOCUMENT". The same holds for the binding style and input
        // kind below.
        FWSDLImplementation = UpperW(GetElementValue(Element, u"WSDLImplementation"));
        if (FWSDLImplementation.empty()) FWSDLImplementation = u"STANDARD";
        FDynamicBinding = SameTextW(GetElementValue(Element, u"DynamicBinding"), u"TRUE");
        FWSDL = GetElementValue(Element, u"WSDL");
        FBindingStyle = UpperW(GetElementValue(Element, u"BindingStyle"));
        if (FBindingStyle.empty()) FBindingStyle = u"RPC";
        FInputKind = UpperW(GetElementValue(Element, u"InputKind"));
        if (FInputKind.empty()) FInputKind = u"PARAMS";
        FInputParams = Element->Select(u"InputParams/Param");
        FInputSelect = GetElementValue(Element, u"InputSelect");
        FOutputSelect = GetElementValue(Element, u"OutputSelect");
        FOutputParams = Element->Select(u"OutputParams/Param");
        FHTTPUserName = UpperW(GetElementValue(Element, u"HTTPUserName"));
        FHTTPPassword = UpperW(GetElementValue(Element, u"HTTPPassword"));
      },
      [&] { gram::LogError(CurrentRequest().get(), u"TSoapInvoke.PrepareFromDOMElement - Name=" + FName); });
}

void TSoapInvoke::Debug(const WideString& text) {
  if (LogLevelDebug) TraceDebug(LogSettings, gram::TraceRequest(CurrentRequest().get()), FOperation, text);
}

// Must run between the operation's Prepare and Open, since it writes straight into the operation's
// input message.
void TSoapInvoke::FillMessage(IXMLContext* Context, IXMLCursor* Input) {
  TComPtr<IXMLCursor> message = FSoapOperation->GetInputMessage();
  WideString prefix;
  if (FWSDLImplementation != u".NET") {
    // For "m:GetPrice" the prefix is "m" and a parameter Item is written as "m:Item". Without a
    // colon the prefix stays empty and parameters are written unprefixed.
    size_t colon = FInputMessage.find(u':');
    if (colon != WideString::npos) prefix = FInputMessage.substr(0, colon);
    // A prefix cannot be bound to an empty namespace: no declaration then.
    if (!prefix.empty() && !FInputMessageNameSpace.empty())
      message->SetAttribute(u"xmlns:" + prefix, FInputMessageNameSpace);
  } else if (!FInputMessageNameSpace.empty()) {
    // In the .NET form the namespace becomes the message's default one, and parameter names stay
    // unprefixed even if the message name holds a colon.
    message->SetAttribute(u"xmlns", FInputMessageNameSpace);
  }

  // Both settings must say DOCUMENT; any other combination sends the parameter list.
  if (FBindingStyle == u"DOCUMENT" && FInputKind == u"DOCUMENT") {
    if (!Input) return;
    WideString xpath = ExpandInstructionXPath(*this, Context, FInputSelect);
    TComPtr<IXMLCursor> nodes = xpath.empty() ? TComPtr<IXMLCursor>(Input) : Input->Select(xpath);
    message->AppendXMLCursor(nodes.get());
    return;
  }
  if (!FInputParams) return;
  // The previous run left this shared cursor at its end, so each run has to rewind it.
  for (FInputParams->First(); !FInputParams->GetEOF(); FInputParams->Next()) {
    WideString name = FInputParams->GetValue(u"Name");
    WideString value = Input ? Input->GetValue(name) : WideString();
    // An empty input value counts as missing, so the context can supply it; when both are empty
    // the parameter is still sent, with an empty value.
    if (value.empty()) value = Context->GetValue(name);
    message->AppendChild(prefix.empty() ? name : prefix + u":" + name, value);
  }
}

// Destination must arrive in upper case. Blank or unknown destinations go to the context, and so
// does INPUT when there is no input cursor. COOKIES, PROFILE and SESSION do not fall back: without
// a request, or without the document concerned, the value is not stored.
void TSoapInvoke::StoreOutputParam(IXMLContext* Context, IXMLCursor* Input, const WideString& Destination,
                                   const WideString& Name, const WideString& Value) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  if (Destination == u"INPUT" && Input) {
    Input->SetValue(Name, Value);
  } else if (Destination == u"COOKIES") {
    if (request) request->SetPersistentCookie(Name, Value);
  } else if (Destination == u"PROFILE") {
    if (TComPtr<IXMLCursor> profile = request ? request->GetProfileDoc() : nullptr) profile->SetValue(Name, Value);
  } else if (Destination == u"SESSION") {
    if (TComPtr<IXMLCursor> session = request ? request->GetSessionDoc() : nullptr) session->SetValue(Name, Value);
  } else {
    Context->SetValue(Name, Value);
  }
}

void TSoapInvoke::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  Debug(u"Begin ProcessHTTPRequest");
  // Counted before the call, so failed calls are included.
  ++GetProcessStats()->Fetches;
  FSoapOperation->SetSOAPAction(FSoapAction);
  FSoapOperation->SetMessage(FInputMessage);
  FSoapOperation->SetURL(FLocation);
  // A WSDL given without dynamic binding is read at preparation but not passed on.
  if (FDynamicBinding) FSoapOperation->SetWSDL(FWSDL);

  Debug(u"Before prepare ProcessHTTPRequest");
  FSoapOperation->Prepare();
  Debug(u"After prepare ProcessHTTPRequest");

  FillMessage(Context, Input);
  FSoapOperation->SetUserName(FHTTPUserName);
  FSoapOperation->SetPassword(FHTTPPassword);

  Debug(u"Before open ProcessHTTPRequest");
  FSoapOperation->Open();
  Debug(u"After open ProcessHTTPRequest");

  AppendAnswerRows(*this, Context, FSoapOperation->GetOutputMessage().get(), FOutputSelect, Output);

  if (FOutputParams) {
    for (FOutputParams->First(); !FOutputParams->GetEOF(); FOutputParams->Next()) {
      WideString name = FOutputParams->GetValue(u"Name");
      WideString sourceField = FOutputParams->GetValue(u"SourceField");
      // SourceField is optional: a parameter with only the name Price reads Price from the output
      // and stores it as Price.
      if (sourceField.empty()) sourceField = name;
      WideString value = Output->GetValue(sourceField);
      StoreOutputParam(Context, Input, UpperW(FOutputParams->GetValue(u"Destination")), name, value);
    }
  }
  Debug(u"End ProcessHTTPRequest");
  // The children run last, so they already find the answer's rows in the output and the stored
  // parameter values at their destinations.
  TXMLInstruction::DoProcess(Context, Input, Output);
}
