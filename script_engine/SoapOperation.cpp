/*
 * Builds a SOAP request, hands its text to a transport and turns the answer text into cursors for
 * rows and fields. Prepare creates the envelope and lets the subclass set up its transport through
 * InternalPrepare; parameters then go into the message element. Execute renders the envelope, and
 * InternalExecute leaves the answer in FResponse, which is cleaned, parsed and checked for a
 * fault. Open does the same and then steps one level further down. The subclasses differ in how
 * they use the shared FURL and FSOAPAction: as web address and header, library and function name,
 * or registered class.
 */
#include "script_engine/SoapOperation.h"

#include <dlfcn.h>

#include "foundation/Errors.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLUtils.h"
#include "net/XMLHTTP.h"
#include "platform/com/ComRegistry.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

namespace {

// Loaded afresh for each preparation. The SOAP-ENV prefix declared here is the one Prepare uses
// for the Body element, so the two must stay the same.
constexpr std::u16string_view kEnvelope =
    u"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    u"SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"/>";

[[noreturn]] void Fail(const WideString& text) { throw Exception(text); }

TComPtr<IXMLCursor> NewCursor() { return TComPtr<IXMLCursor>(new TXMLCursor()); }

}  // namespace

// ---- text steps --------------------------------------------------------------------------

WideString RemoveLineBreaks(std::u16string_view Text) {
  // Characters are dropped, not replaced by a space: "a\r\nb" becomes "ab", inside values as well
  // as between tags.
  WideString out;
  out.reserve(Text.size());
  for (char16_t c : Text)
    if (c != 9 && c != 10 && c != 13) out += c;
  return out;
}

WideString RemoveXMLDeclaration(const WideString& Text) {
  size_t open = Text.find(u"<?");
  size_t close = Text.find(u"?>");
  if (open == WideString::npos || close == WideString::npos) return Text;
  if (close < open) return Text;  // no declaration to cut: "?>" before "<?"
  // The 2 skips the closing "?>" itself. Text in front of the declaration is kept, and a text
  // without a declaration has already been returned whole.
  return Text.substr(0, open) + Text.substr(close + 2);
}

std::vector<WideString> DeclaredPrefixes(const WideString& Text) {
  std::vector<WideString> prefixes;
  size_t at = 0;
  while ((at = Text.find(u"xmlns:", at)) != WideString::npos) {
    // The 6 is the length of "xmlns:". In xmlns:a="u" the name starts at 6 and "=" stands at 7, so
    // the prefix is "a" and the scan goes on at 8.
    size_t from = at + 6;
    size_t eq = Text.find(u'=', from);
    if (eq == WideString::npos) break;
    prefixes.push_back(Text.substr(from, eq - from));
    at = eq + 1;
  }
  return prefixes;
}

WideString RemoveNamespacePrefixes(const WideString& Text) {
  WideString result = Text;
  // The prefixes are collected from the untouched text while the cuts are made in result. An empty
  // prefix must be skipped, because the search text would then be a bare ":" and the colons of the
  // whole answer would go. Example: <a:b xmlns:a="u"> becomes <b xmlns:a="u">.
  for (const WideString& prefix : DeclaredPrefixes(Text))
    if (prefix != u"SOAP-ENV" && !prefix.empty()) result = WideStringReplace(result, prefix + u":", u"");
  return result;
}

// ---- TCustomSoapOperation ----------------------------------------------------------------

TCustomSoapOperation::TCustomSoapOperation() : TAutoIntfObject(GetStdXMLTypeLib(), ISoapOperation::IID) {}

// An exception must not leave a destructor, so a failure while the cursors are released is traced
// and dropped.
TCustomSoapOperation::~TCustomSoapOperation() {
  try {
    Unprepare();
  } catch (...) {
    TraceSwallowed(u"TCustomSoapOperation", u"Destroy - Unprepare");
  }
}

// Drops the answer but keeps the envelope, its parameters and FPrepared, so Execute can run again
// without a new Prepare.
void TCustomSoapOperation::Clear() {
  FResponse.clear();
  FSoapResponse = nullptr;
  FOutputMessage = nullptr;
}

bool TCustomSoapOperation::EOF_() {
  if (!FOutputMessage) Fail(u"TCustomSoapOperation.EOF - OutputMessage is nil");
  return FOutputMessage->GetEOF();
}

void TCustomSoapOperation::First() {
  if (!FOutputMessage) Fail(u"TCustomSoapOperation.First - OutputMessage is nil");
  FOutputMessage->First();
}

void TCustomSoapOperation::Next() {
  if (!FOutputMessage) Fail(u"TCustomSoapOperation.Next - OutputMessage is nil");
  FOutputMessage->Next();
}

int32_t TCustomSoapOperation::FieldCount() {
  if (!FOutputMessage) Fail(u"TCustomSoapOperation.FieldCount - OutputMessage is nil");
  // Counts the child elements of the current row, so the result can change after Next or First.
  return FOutputMessage->Select(u"*")->GetCount();
}

WideString TCustomSoapOperation::GetFieldName(int32_t Index) {
  if (!FOutputMessage) Fail(u"TCustomSoapOperation.GetFieldName - OutputMessage is nil");
  TComPtr<IXMLCursor> fields = FOutputMessage->Select(u"*");
  if (fields->GetCount() == 0)
    Fail(u"TCustomSoapOperation.GetFieldName - Index out of range [" + IntToStrW(Index) + u"]");
  // Index goes to the cursor as it is; its base and range are those of MoveTo.
  fields->MoveTo(Index);
  return fields->GetName();
}

WideString TCustomSoapOperation::GetValue(const WideString& Name) {
  // The tests follow the calling order, so the message names the earliest step that is missing:
  // Prepare, then Execute, then a row to read.
  if (!FPrepared) Fail(u"TCustomSoapOperation.GetValue - SoapOperation not prepared");
  if (!FSoapResponse) Fail(u"TCustomSoapOperation.GetValue - SoapResponse is nil");
  if (!FOutputMessage) Fail(u"TCustomSoapOperation.GetValue - OutputMessage is nil");
  if (FOutputMessage->GetEOF()) Fail(u"TCustomSoapOperation.GetValue - OutputMessage is empty");
  return FOutputMessage->GetValue(Name);
}

WideString TCustomSoapOperation::GetParamName(int32_t Index) {
  if (!FPrepared) Fail(u"TCustomSoapOperation.GetParamName - SoapOperation not prepared");
  if (FWSDL.empty()) Fail(u"TCustomSoapOperation.GetParamName - WSDL is blank");
  FWSDLParts.Get(Index);  // the list's own failure for an index outside it
  return FWSDLParts.GetName(Index);
}

int32_t TCustomSoapOperation::ParamCount() {
  if (!FPrepared) Fail(u"TCustomSoapOperation.ParamCount - SoapOperation not prepared");
  if (FWSDL.empty()) Fail(u"TCustomSoapOperation.ParamCount - WSDL is blank");
  return FWSDLParts.Count();
}

// Does nothing when already prepared. FPrepared is set last, so a failing InternalPrepare leaves
// the operation unprepared and the next call builds everything again. FInputMessage is the element
// appended to the document in FSoapRequest, which is how parameters set later reach the text that
// Execute renders.
void TCustomSoapOperation::Prepare() {
  if (FPrepared) return;
  if (FMessage.empty()) Fail(u"Message cannot be blank.");
  TComPtr<IXMLCursor> request = NewCursor();
  request->LoadXML(WideString(kEnvelope));
  FSoapRequest = request;
  TComPtr<IXMLCursor> body = request->AppendChild(u"SOAP-ENV:Body", u"");
  FInputMessage = body->AppendChild(FMessage, u"");
  // Each preparation reads the parts afresh.
  FWSDLParts.Clear();
  InternalPrepare();
  FPrepared = true;
}

// Message, URL, action, WSDL address and the answer text stay; parameters already set are lost
// with the envelope. A library loaded by TLibOperation also stays until its next InternalPrepare
// or its destruction.
void TCustomSoapOperation::Unprepare() {
  FSoapRequest = nullptr;
  FInputMessage = nullptr;
  FSoapResponse = nullptr;
  FOutputMessage = nullptr;
  FPrepared = false;
}

void TCustomSoapOperation::SetMessage(const WideString& Value) {
  // The message name is an element name inside the envelope, so an envelope built for the old name
  // cannot be kept.
  Unprepare();
  FMessage = Value;
}

void TCustomSoapOperation::SetSOAPAction(const WideString& Value) {
  if (Value != FSOAPAction) FSOAPAction = Value;
}

void TCustomSoapOperation::SetParamAsString(const WideString& Name, const WideString& Value) {
  // The first parameter prepares the operation by itself. Message, URL, SOAPAction and WSDL
  // therefore have to be set before it, since a prepared operation does not run InternalPrepare
  // again.
  if (!FPrepared) Prepare();
  if (!FInputMessage) Fail(u"TCustomSoapOperation.SetParamAsString - InputMessage is nil");
  FInputMessage->SetValue(Name, Value);
}

// Afterwards FResponse holds the cleaned text, not the text as received. On a fault the method
// throws, but the parsed answer stays in FSoapResponse and FOutputMessage for the caller to read.
void TCustomSoapOperation::Execute() {
  if (!FPrepared) Fail(u"TCustomSoapOperation.Execute - SoapOperation not prepared");
  if (!FSoapRequest) Fail(u"TCustomSoapOperation.Execute - SoapRequest is nil");
  // The envelope alone: the document's text without its declaration.
  WideString request = RemoveLineBreaks(RemoveXMLDeclaration(FSoapRequest->GetNodeXML()));
  InternalExecute(request);
  // Has to come before RemoveXMLNS: DeclaredPrefixes finds the prefixes through the "xmlns:"
  // declarations, which must still be in the text.
  if (!FKeepNamespaces) FResponse = RemoveNamespacePrefixes(FResponse);
  FResponse = RemoveXMLDeclaration(FResponse);
  FResponse = RemoveXMLNS(FResponse);
  TComPtr<IXMLCursor> response = NewCursor();
  FSoapResponse = response;  // an answer that is not XML leaves a document without content
  if (TrimW(FResponse).empty()) {
    // An empty answer is no document and no fault: it offers no rows.
    FOutputMessage = response->Select(u"*");
    return;
  }
  response->LoadXML(FResponse);
  // The first step reaches the children of the root element, the second the message element inside
  // Body. If the first child is empty, such as an empty Header, nothing is found, and the absolute
  // path then looks for Body by name.
  TComPtr<IXMLCursor> output = response->Select(u"*");
  output = output->Select(u"*");
  if (output->GetEOF()) output = response->Select(u"/Envelope/Body/*");
  // Must be set before CheckFault, which reads the fault from this cursor.
  FOutputMessage = output;
  CheckFault();
}

// RemoveNamespacePrefixes leaves "SOAP-ENV" alone, so such a fault arrives with its prefix, while
// a fault under another prefix becomes plain "Fault" once prefixes are cut. SOAP 1.1 writes
// faultcode and faultstring without a prefix, hence the second reading when the prefixed code is
// empty.
void TCustomSoapOperation::CheckFault() {
  WideString name = FOutputMessage->GetName();
  WideString code, text;
  if (name == u"SOAP-ENV:Fault") {
    code = FOutputMessage->GetValue(u"SOAP-ENV:faultcode");
    text = FOutputMessage->GetValue(u"SOAP-ENV:faultstring");
    if (code.empty()) {
      code = FOutputMessage->GetValue(u"faultcode");
      text = FOutputMessage->GetValue(u"faultstring");
    }
  } else if (name == u"Fault") {
    code = FOutputMessage->GetValue(u"faultcode");
    text = FOutputMessage->GetValue(u"faultstring");
  } else {
    return;
  }
  // The code is read but is not part of the failure.
  throw Exception(text);
}

// Execute leaves the cursor on the message element, and this moves it to the children. For
// <R><row><a/></row><row><a/></row></R>, FieldCount is 2 after Execute; after Open there are two
// rows and FieldCount is 1.
void TCustomSoapOperation::Open() {
  Execute();
  FOutputMessage = FOutputMessage->Select(u"*");
}

// ---- TSoapOperation ----------------------------------------------------------------------

TSoapOperation::TSoapOperation() : FHTTP(std::make_unique<TXMLHTTP>()) {}
TSoapOperation::~TSoapOperation() = default;

WideString TSoapOperation::GetPassword() { return FHTTP->Password; }
void TSoapOperation::SetPassword(const WideString& Value) { FHTTP->Password = Value; }
WideString TSoapOperation::GetUserName() { return FHTTP->UserName; }
void TSoapOperation::SetUserName(const WideString& Value) { FHTTP->UserName = Value; }
int32_t TSoapOperation::GetTimeout() { return int32_t(FHTTP->ConnectTimeout); }
void TSoapOperation::SetTimeout(int32_t Value) {
  // Tested before the cast, which would turn -1 into 4294967295.
  if (Value < 0) Fail(u"TSoapOperation.SetTimeout - A timeout cannot be negative: " + IntToStrW(Value));
  FHTTP->ConnectTimeout = uint32_t(Value);
}

// The header list holds its own copy of the action, so it is rebuilt whenever the action is set.
void TSoapOperation::SetSOAPAction(const WideString& Value) {
  TCustomSoapOperation::SetSOAPAction(Value);
  SetRequestHeaders();
}

void TSoapOperation::SetRequestHeaders() {
  // Headers a caller added through HTTP() are lost here too; they have to be added after Prepare
  // and after the last SetSOAPAction.
  FHTTP->RequestHeaders->Clear();
  FHTTP->RequestHeaders->Add(u"Content-Type: text/xml");
  FHTTP->RequestHeaders->Add(u"SOAPAction: \"" + FSOAPAction + u"\"");
}

void TSoapOperation::InternalPrepare() {
  SetRequestHeaders();
  // The WSDL is optional: without it FWSDLParts stays empty, and parameters can still be set by
  // name.
  if (FWSDL.empty()) return;
  WideString wsdl;
  HttpGet(FWSDL, wsdl);
  if (TrimW(wsdl).empty()) Fail(u"TCustomSoapOperation.Prepare - Cannot retrieve WDSL");
  TComPtr<IXMLCursor> doc = NewCursor();
  // An XPath name without a prefix does not match an element in a namespace, so the declarations
  // go before "message" and "part" are looked up.
  doc->LoadXML(RemoveXMLNS(wsdl));
  TComPtr<IXMLCursor> message = doc->Select(u"message[@name=\"" + FMessage + u"\"]");
  if (message->GetEOF()) Fail(u"TCustomSoapOperation.Prepare - Cannot locate message " + FMessage + u" in WSDL");
  // A part with name "id" and type "xsd:int" becomes the line "id=xsd:int", from which
  // GetParamName later gives "id".
  for (TComPtr<IXMLCursor> part = message->Select(u"part"); !part->GetEOF(); part->Next())
    FWSDLParts.Add(part->GetValue(u"@name") + u"=" + part->GetValue(u"@type"));
}

void TSoapOperation::InternalExecute(const WideString& Request) {
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, ClassName(), u"InternalExecute - SoapRequest: " + Request);
  try {
    // The envelope is the only form-field line; the client's POST sends it unchanged.
    FHTTP->FormFields->Clear();
    FHTTP->FormFields->Add(Request);
    WideString response;
    FHTTP->Post(FURL, response);
    // Assigned after Post has returned, so a failed call leaves the previous answer text in place.
    FResponse = response;
  } catch (const Exception& e) {
    Fail(Format(u"TSoapOperation.Execute - Cannot invoke http action (URL=%s) ", {MaskUrlPassword(FURL)}) +
         e.Message());
  }
  if (LogLevelDebug) TraceDebug(LogSettings, nullptr, ClassName(), u"InternalExecute - SoapResponse: " + FResponse);
}

// ---- TLibOperation -----------------------------------------------------------------------

TLibOperation::~TLibOperation() { ReleaseLibrary(); }

// The function pointer points into the library and is worthless after dlclose, so both are reset
// together. A second call does nothing.
void TLibOperation::ReleaseLibrary() noexcept {
  FEntryFunction = nullptr;
  if (FLibraryHandle) dlclose(FLibraryHandle);
  FLibraryHandle = nullptr;
}

// A later call replaces the earlier path. An operation that is already prepared keeps its loaded
// library until it is unprepared and prepared again.
void TLibOperation::SetConfiguredLibrary(const WideString& Path) {
  FConfiguredLibrary = Path;
  FLibraryConfigured = true;
  FURL = Path;
}

void TLibOperation::CheckConfiguredLibrary(const WideString& Path) const {
  // The comparison is exact: another letter case or another kind of slash counts as a different
  // path. Until a library is configured, every path passes.
  if (FLibraryConfigured && Path != FConfiguredLibrary) Fail(u"TLibOperation.SetURL - Library path refused: " + Path);
}

void TLibOperation::SetURL(const WideString& Value) {
  CheckConfiguredLibrary(Value);
  FURL = Value;
}

// The old library goes first, so a failed load cannot leave the previous function bound. The path
// is checked again because FURL is a protected field that can change without SetURL.
void TLibOperation::InternalPrepare() {
  ReleaseLibrary();
  CheckConfiguredLibrary(FURL);
  // A bare name goes through the system's search; a path is mapped from its Windows form.
  bool bare = FURL.find(u'\\') == WideString::npos && FURL.find(u'/') == WideString::npos;
  std::string path = bare ? WideToUtf8(FURL) : win::MapPath(FURL);
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of Execute; RTLD_LOCAL keeps
  // the library's symbols out of the lookup for others.
  if (FURL.empty() || !(FLibraryHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))) Fail(u"Cannot load " + FURL);
  void* symbol = FSOAPAction.empty() ? nullptr : dlsym(FLibraryHandle, WideToUtf8(FSOAPAction).c_str());
  // The library stays loaded after this failure, with no function bound; the next preparation or
  // the destructor closes it.
  if (!symbol) Fail(u"Cannot find function " + FSOAPAction + u" in " + FURL);
  FEntryFunction = reinterpret_cast<TSoapLibraryFunction>(symbol);
}

void TLibOperation::InternalExecute(const WideString& Request) {
  if (!FEntryFunction) return;
  std::string request = WideToUtf8(Request);
  // The answer belongs to the library, so it is converted into a string of our own at once. A null
  // answer becomes an empty one, which Execute treats as no rows.
  const char* answer = FEntryFunction(request.c_str());
  FResponse = answer ? Utf8ToWide(answer) : WideString();
}

// ---- TCOMOperation -----------------------------------------------------------------------

void TCOMOperation::InternalExecute(const WideString& Request) {
  TComClassEntry entry;
  TCLSID clsid;
  // FURL is tried as a registered class first, then as CLSID text, and last as a ProgID.
  if (FindComClass(FURL, entry)) clsid = entry.CLSID;
  else if (!TryStringToGUID(std::u16string_view(FURL), clsid)) clsid = ProgIDToClassID(FURL);  // raises
  TComPtr<IUnknown> object = CreateComObject(clsid);
  FCOMApp = object.As<IXMLCOMApp>();
  // Drops the extra reference, so that clearing FCOMApp below releases the last one held here, on
  // success and on failure alike.
  object = nullptr;
  if (!FCOMApp) RaiseOleSysError(E_NOINTERFACE);
  try {
    WideString answer = FCOMApp->Execute(Request);
    FCOMApp = nullptr;
    FResponse = answer;
  } catch (...) {
    FCOMApp = nullptr;
    throw;
  }
}
