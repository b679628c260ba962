/*
 * Runs a script element as a call to a library function or COM object and distributes the answer.
 * The derived preparation puts the target into the operation, then the shared preparation reads
 * the remaining properties and prepares it. One operation object lives as long as its instruction:
 * a run empties its input message, refills it from the context and the declared parameters, then
 * executes it in place or hands a clone to a thread. The children run last, and in the background
 * case they do not see the answer.
 */
#include "script_engine/XMLInstrLibInvoke.h"

#include "foundation/Errors.h"
#include "foundation/ServerNames.h"
#include "platform/win/Kernel.h"
#include "script_engine/HTTPInvoke.h"
#include "script_engine/XMLGramSupport.h"
#include "script_engine/XMLInstrSoapInvoke.h"

namespace {

// Anything but "1" or TRUE counts as false, so "yes" or a blank property leaves the flag off.
bool BooleanProperty(IXMLCursor* Element, const WideString& Name) {
  WideString text = GetElementValue(Element, Name);
  return text == u"1" || SameTextW(text, u"TRUE");
}

}  // namespace

// "Item-2" and "_x" pass; "2Item", "a/b" and "ns:a" fail, the first for its leading digit, the
// others for a character outside the set.
bool IsPlainElementName(std::u16string_view Name) {
  if (Name.empty()) return false;
  // Works on single UTF-16 units, so both halves of a surrogate pair are above 0x7F and count as
  // letters.
  auto letter = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c > 0x7F;
  };
  if (!letter(Name[0])) return false;
  for (char16_t c : Name)
    if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'-' && c != u'.') return false;
  return true;
}

// ---- TCustomSoapInvoke -------------------------------------------------------------------

TCustomSoapInvoke::TCustomSoapInvoke(std::u16string_view ClassName, TSoapOperationClass OperationClass)
    : TXMLInstruction(ClassName), FOperationClass(OperationClass), FSoapOperation(OperationClass()) {}

TCustomSoapInvoke::~TCustomSoapInvoke() {
  // Lets go of the parameters before the operation. Member destruction alone would do it the other
  // way round, as FSoapOperation is declared after FParams.
  FParams = nullptr;
  FSoapOperation = nullptr;
}

void TCustomSoapInvoke::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FAppendContextFields = BooleanProperty(Element, u"AppendContextFields");
        FAppendResponse = BooleanProperty(Element, u"AppendResponse");
        FAsync = BooleanProperty(Element, u"Async");
        FOutputDestination = UpperW(GetElementValue(Element, u"OutputDestination"));
        FOutputFieldName = UpperW(GetElementValue(Element, u"OutputFieldName"));
        FOutputSelect = GetElementValue(Element, u"OutputSelect");
        // Takes each child of Params whatever its element name. The cursor is kept and walked
        // again from First() on each run.
        FParams = Element->Select(u"Params/*");
        if (!FSoapOperation) throw Exception(u"There is no SoapOperation for " + FName);
        // Comes last because the derived classes have set message and target before calling this
        // method.
        FSoapOperation->Prepare();
      },
      [&] { gram::LogError(CurrentRequest().get(), u"TCustomSoapInvoke.PrepareFromDOMElement - Name=" + FName); });
}

void TCustomSoapInvoke::SetParams(IXMLContext* Context) {
  // Each run starts from an empty message: nothing of an earlier request is sent again.
  FSoapOperation->GetInputMessage()->SetValue(u".", u"");
  if (FAppendContextFields) {
    // Context names may come from the client: only plain element names become parameters.
    for (int32_t i = 0, n = Context->GetCount(); i < n; ++i) {
      WideString name = Context->GetName(i);
      if (IsPlainElementName(name)) FSoapOperation->SetParamAsString(name, Context->GetValueByIndex(i));
    }
  }
  if (FParams) {
    for (FParams->First(); !FParams->GetEOF(); FParams->Next()) {
      WideString name = FParams->GetValue(u"Name");
      // A context value wins over the declared one, and a blank one counts as absent: with Value
      // EUR, a context Currency of USD sends USD, while a blank Currency sends EUR.
      WideString value = Context->GetValue(name);
      if (value.empty()) value = FParams->GetValue(u"Value");
      FSoapOperation->SetParamAsString(name, value);
    }
  }
  // GetMessage returns what preparation stored from the Action property, so Action="Rate" also
  // travels as a parameter named Action.
  FSoapOperation->SetParamAsString(u"Action", FSoapOperation->GetMessage());
  FSoapOperation->SetParamAsString(names::kOutputFormat, u"SOAP");
}

void TCustomSoapInvoke::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  if (!FSoapOperation) throw Exception(u"There is no SoapOperation for " + FName);
  SetParams(Context);
  if (FAsync) {
    if (!FOperationClass) throw Exception(u"There is no OperationClass for " + FName);
    // The thread needs its own copy: the next run empties the message of FSoapOperation, possibly
    // while the thread is still waiting.
    auto* thread = new TCustomSoapInvokeThread(CloneOperation(*FSoapOperation, FOperationClass));
    // Must be set before Start, since a started thread may finish at any moment; for the same
    // reason the pointer is not used afterwards.
    thread->FreeOnTerminate = true;
    thread->Start();
    // No answer exists yet, so nothing is stored or appended and the children run at once.
    TXMLInstruction::DoProcess(Context, Input, Output);
    return;
  }
  FSoapOperation->Execute();
  // Stores the answer text as it came, even when empty. Any destination other than CONTEXT stores
  // nothing.
  if (FOutputDestination == u"CONTEXT") Context->SetValue(FOutputFieldName, FSoapOperation->GetResponse());
  if (FAppendResponse && !TrimW(FSoapOperation->GetResponse()).empty()) {
    TComPtr<IXMLCursor> message = FSoapOperation->GetOutputMessage();
    // The rows are the elements below the current node of the answer; without such a node
    // AppendAnswerRows receives null.
    TComPtr<IXMLCursor> rows = message && !message->GetEOF() ? message->Select(u"*") : nullptr;
    AppendAnswerRows(*this, Context, rows.get(), FOutputSelect, Output);
  }
  // The children run after every call that succeeded, whatever was appended.
  TXMLInstruction::DoProcess(Context, Input, Output);
}

// ---- TLibInvoke / TCOMInvoke -------------------------------------------------------------

TLibInvoke::TLibInvoke() : TCustomSoapInvoke(ClassName, &CreateSoapOperation<TLibOperation>) {}

void TLibInvoke::PrepareFromDOMElement(IXMLCursor* Element) {
  // Done before the base call, which ends by preparing the operation. Without an operation this is
  // skipped and the base throws.
  if (FSoapOperation) {
    FSoapOperation->SetMessage(GetElementValue(Element, u"Action"));
    // The gram file's own text, as written: never expanded.
    static_cast<TLibOperation*>(FSoapOperation.get())->SetConfiguredLibrary(GetElementValue(Element, u"Library"));
    // The name of the exported function travels in the SOAPAction field, which CloneOperation
    // copies along with the rest.
    FSoapOperation->SetSOAPAction(GetElementValue(Element, u"EntryPoint"));
  }
  TCustomSoapInvoke::PrepareFromDOMElement(Element);
}

TCOMInvoke::TCOMInvoke() : TCustomSoapInvoke(ClassName, &CreateSoapOperation<TCOMOperation>) {}

void TCOMInvoke::PrepareFromDOMElement(IXMLCursor* Element) {
  if (FSoapOperation) {
    FSoapOperation->SetMessage(GetElementValue(Element, u"Action"));
    // The ProgID takes the place of the URL, so a clone receives it through SetURL.
    FSoapOperation->SetURL(GetElementValue(Element, u"ProgID"));
  }
  TCustomSoapInvoke::PrepareFromDOMElement(Element);
}

// ---- background calls --------------------------------------------------------------------

TComPtr<TCustomSoapOperation> CloneOperation(TCustomSoapOperation& Source, TSoapOperationClass OperationClass) {
  TComPtr<TCustomSoapOperation> copy = OperationClass();
  copy->SetMessage(Source.GetMessage());
  // Only when both sides are library operations and the source has a configured library is the
  // library carried over as configured; otherwise the URL is copied.
  auto* sourceLib = dynamic_cast<TLibOperation*>(&Source);
  auto* copyLib = dynamic_cast<TLibOperation*>(copy.get());
  if (sourceLib && copyLib && sourceLib->LibraryConfigured())
    copyLib->SetConfiguredLibrary(sourceLib->ConfiguredLibrary());
  else copy->SetURL(Source.GetURL());
  copy->SetSOAPAction(Source.GetSOAPAction());
  // Keeps the order the instruction itself follows: target first, then Prepare, then the
  // parameters.
  copy->Prepare();
  if (TComPtr<IXMLCursor> message = Source.GetInputMessage()) {
    TComPtr<IXMLCursor> params = message->Select(u"*");
    for (; !params->GetEOF(); params->Next()) copy->SetParamAsString(params->GetName(), params->GetValue(u"."));
  }
  return copy;
}

TCustomSoapInvokeThread::TCustomSoapInvokeThread(TComPtr<TCustomSoapOperation> operation)
    : TXMLThread(u"TCustomSoapInvokeThread"), Operation(std::move(operation)) {
  // Operation here is the member; the lower-case constructor parameter has already been moved from
  // and is null.
  Infos = u"URL[" + Operation->GetURL() + u"] Action[" + Operation->GetSOAPAction() + u"]";
}

TCustomSoapInvokeThread::~TCustomSoapInvokeThread() = default;

// The instruction does not wait for this thread, so a failure has no caller to reach and is
// written to the log together with the message name.
void TCustomSoapInvokeThread::Execute() {
  try {
    Sleep(Delay);
    Operation->Execute();
  } catch (const Exception& e) {
    WriteHTTPInvokeLog(e.Message() + u"\r\nTCustomSoapInvokeThread.Execute - " + Operation->GetMessage());
  } catch (const std::exception& e) {
    WriteHTTPInvokeLog(Utf8ToWide(e.what()) + u"\r\nTCustomSoapInvokeThread.Execute - " + Operation->GetMessage());
  }
}
