// Operations that carry one request to a service outside the system and
// hold its parsed answer: a SOAP 1.1 envelope whose Body holds one message
// element with the parameters as children. The answer is cleaned, parsed,
// checked for a SOAP fault and offered as rows and fields. Only the
// transport differs:
//   TSoapOperation  posts the envelope over HTTP (SOAPAction header) and can
//                   read the message's part names from a WSDL document;
//   TLibOperation   hands the envelope text to a C function exported by a
//                   shared library (zero-terminated UTF-8 text in and out);
//   TCOMOperation   hands it to an object of a registered class that
//                   implements IXMLCOMApp.
//
// Calling order: create, set Message, URL, SOAPAction (and for HTTP the WSDL
// and credentials), Prepare, SetParamAsString, Execute or Open, then read
// the rows. Every failure is a plain Exception; through ISoapOperation it
// becomes a failed status carrying the message. An operation carries no
// lock: one thread uses it at a time.
//
// An answer that is empty after trimming offers no rows and is no failure.
// Each preparation reads the WSDL parts afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"

class TXMLHTTP;

class TCustomSoapOperation : public TAutoIntfObject<DualImpl<ISoapOperation>> {
 public:
  // Binds the object to the type information of ISoapOperation ("StdXML.tlb",
  // loaded once per process; a failed load fails the creation).
  TCustomSoapOperation();
  ~TCustomSoapOperation() override;

  // ---- ISoapOperation ----
  void Clear() override;
  bool EOF_() override;
  void Execute() override;
  int32_t FieldCount() override;
  void First() override;
  WideString GetFieldName(int32_t Index) override;
  WideString GetFieldValue(const WideString& Name) override { return GetValue(Name); }
  WideString GetParamName(int32_t Index) override;
  WideString GetValue(const WideString& Name) override;
  void Next() override;
  void Open() override;
  int32_t ParamCount() override;
  void Prepare() override;
  bool GetPrepared() override { return FPrepared; }
  void SetParamAsString(const WideString& Name, const WideString& Value) override;
  void Unprepare() override;
  TComPtr<IXMLCursor> GetInputMessage() override { return FInputMessage; }
  bool GetKeepNamespaces() override { return FKeepNamespaces; }
  void SetKeepNamespaces(bool Value) override { FKeepNamespaces = Value; }
  WideString GetMessage() override { return FMessage; }
  void SetMessage(const WideString& Value) override;
  TComPtr<IXMLCursor> GetOutputMessage() override { return FOutputMessage; }
  WideString GetPassword() override { return WideString(); }
  void SetPassword(const WideString&) override {}
  WideString GetResponse() override { return FResponse; }
  WideString GetSOAPAction() override { return FSOAPAction; }
  void SetSOAPAction(const WideString& Value) override;
  int32_t GetTimeout() override { return 0; }
  void SetTimeout(int32_t) override {}
  WideString GetURL() override { return FURL; }
  void SetURL(const WideString& Value) override { FURL = Value; }
  WideString GetUserName() override { return WideString(); }
  void SetUserName(const WideString&) override {}
  WideString GetValues(const WideString& Name) override { return GetValue(Name); }
  void SetValues(const WideString& Name, const WideString& Value) override { SetParamAsString(Name, Value); }
  WideString GetWSDL() override { return FWSDL; }
  void SetWSDL(const WideString& Value) override { FWSDL = Value; }

  // The request document (envelope) and the parsed answer.
  TComPtr<IXMLCursor> SoapRequest() const { return FSoapRequest; }
  TComPtr<IXMLCursor> SoapResponse() const { return FSoapResponse; }
  // One line "part name=part type" per part of the WSDL message.
  const TWideStrings& WSDLParts() const { return FWSDLParts; }
  // The run-time class name ("TSoapOperation", ...).
  virtual WideString ClassName() const = 0;

 protected:
  // Sends the request text and stores the answer text in FResponse.
  virtual void InternalExecute(const WideString& Request) = 0;
  // Transport set-up, run by Prepare after the envelope is built.
  virtual void InternalPrepare() = 0;

  TComPtr<IXMLCursor> FInputMessage;
  TWideStrings FWSDLParts;
  bool FKeepNamespaces = true;
  WideString FMessage;
  bool FPrepared = false;
  TComPtr<IXMLCursor> FSoapRequest;
  TComPtr<IXMLCursor> FOutputMessage;
  WideString FSOAPAction;
  TComPtr<IXMLCursor> FSoapResponse;
  WideString FWSDL;
  WideString FResponse;
  WideString FURL;

 private:
  void CheckFault();
};

// A way to create an operation of a given class ("class reference").
using TSoapOperationClass = TComPtr<TCustomSoapOperation> (*)();
template <class T>
TComPtr<TCustomSoapOperation> CreateSoapOperation() {
  return TComPtr<TCustomSoapOperation>(new T());
}

class TSoapOperation : public TCustomSoapOperation {
 public:
  TSoapOperation();
  ~TSoapOperation() override;
  WideString ClassName() const override { return u"TSoapOperation"; }

  // User name, password and timeout are those of the HTTP client; the
  // timeout is its connect timeout in milliseconds (300000 unless set). A
  // negative timeout is refused.
  WideString GetPassword() override;
  void SetPassword(const WideString& Value) override;
  void SetSOAPAction(const WideString& Value) override;
  int32_t GetTimeout() override;
  void SetTimeout(int32_t Value) override;
  WideString GetUserName() override;
  void SetUserName(const WideString& Value) override;

  TXMLHTTP& HTTP() { return *FHTTP; }

 protected:
  void InternalExecute(const WideString& Request) override;
  void InternalPrepare() override;

 private:
  void SetRequestHeaders();
  std::unique_ptr<TXMLHTTP> FHTTP;
};

// The exported function: request text in, answer text out, both
// zero-terminated UTF-8. The library keeps the answer; the caller copies it.
extern "C" typedef const char* (*TSoapLibraryFunction)(const char* Request);

class TLibOperation : public TCustomSoapOperation {
 public:
  TLibOperation() = default;
  ~TLibOperation() override;
  WideString ClassName() const override { return u"TLibOperation"; }

  void* LibraryHandle() const { return FLibraryHandle; }
  TSoapLibraryFunction EntryFunction() const { return FEntryFunction; }

  // The library file this operation may load, taken from configuration
  // (a gram file, never request or script text); it becomes the URL. From
  // then on SetURL refuses any other path, and Prepare loads no other.
  void SetConfiguredLibrary(const WideString& Path);
  const WideString& ConfiguredLibrary() const { return FConfiguredLibrary; }
  bool LibraryConfigured() const { return FLibraryConfigured; }
  // "TLibOperation.SetURL - Library path refused: " + Value for a path
  // other than the configured one.
  void SetURL(const WideString& Value) override;

 protected:
  // Loads the library named by URL (a name without a folder goes through
  // the system's library search) and looks up the function named by
  // SOAPAction. "Cannot load " + URL; "Cannot find function " + SOAPAction
  // + " in " + URL.
  void InternalPrepare() override;
  // Without a bound function the answer stays as it was.
  void InternalExecute(const WideString& Request) override;

 private:
  void ReleaseLibrary() noexcept;
  void CheckConfiguredLibrary(const WideString& Path) const;
  WideString FConfiguredLibrary;
  bool FLibraryConfigured = false;
  void* FLibraryHandle = nullptr;
  TSoapLibraryFunction FEntryFunction = nullptr;
};

class TCOMOperation : public TCustomSoapOperation {
 public:
  WideString ClassName() const override { return u"TCOMOperation"; }

 protected:
  void InternalPrepare() override {}
  // A new object of the class registered for the ProgID in URL (or of the
  // CLSID URL holds in brace form) answers each call; it is released right
  // after the call.
  void InternalExecute(const WideString& Request) override;

 private:
  TComPtr<IXMLCOMApp> FCOMApp;
};

// ---- the text steps of Execute -----------------------------------------------------------
// Every TAB, LF and CR removed.
WideString RemoveLineBreaks(std::u16string_view Text);
// The span from the first "<?" through the first "?>" removed when the text
// holds both.
WideString RemoveXMLDeclaration(const WideString& Text);
// The prefix of each "xmlns:" declaration (the text up to the next "="), in
// order; the scan ends at a declaration without "=".
std::vector<WideString> DeclaredPrefixes(const WideString& Text);
// For each "xmlns:" declaration, its prefix followed by ":" is removed from
// the whole text, ignoring case, unless the prefix is "SOAP-ENV".
WideString RemoveNamespacePrefixes(const WideString& Text);
