// The HTTPInvoke instruction: one HTTP GET or POST built from the script's
// parameters and the request context. The answer text goes to the context,
// its XML to the output document, or both. With Async the request leaves
// for a self-freeing background thread that waits its Delay first and
// reports a failure only as a log file (WriteHTTPInvokeLog). GET parameter
// values are encoded as form values. The failure log, the thread list and
// the trace lines show the address without its user information and query.
//
//   <HTTPInvoke Name="..." URL="http://host/x?id={$ID}" Method="POST"
//               OutputDestination="CONTEXT" OutputFieldName="Answer"
//               AppendResponse="FALSE" Select="*" Async="TRUE" Delay="500">
//     <Params><Param><Name>a</Name></Param>...</Params>
//   </HTTPInvoke>
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/Threads.h"
#include "script_engine/XMLInstruction.h"

class TXMLHTTP;

// Sets the client's user name and password, then sends a POST or a GET;
// any other method sends nothing and leaves Response empty.
void DoHttpRequest(TXMLHTTP& Client, const WideString& Method, const WideString& URL, WideString& Response,
                   const WideString& Password, const WideString& UserName);

// The failure log of background invocations: one file per entry,
// <root>\Log\yyyymmdd\<unique time-stamped name>.log, holding
// "<Log><LogItem>" Text "</LogItem></Log>" (the text escaped for XML).
// Every failure of the writing is swallowed.
void WriteHTTPInvokeLog(const WideString& Text) noexcept;
// The application's root folder (the module's folder when the application
// names none).
WideString HTTPInvokeRootDir();

// The address as diagnostics show it (the failure log, the thread list,
// trace lines): scheme, host, port and path, without the user information
// and the query, since either may hold a secret.
WideString DisplayUrl(const WideString& URL);
// Diagnostic text with every form of URL in it shown as DisplayUrl, its
// query and user information removed wherever they stand, and secret
// values masked (MaskSecrets).
WideString WithoutUrlSecrets(const WideString& Text, const WideString& URL);

// Windows-1252 bytes: letters, digits and ! $ ' ( ) * - . @ _ kept, a blank
// as "+", every other byte as "%" and two lower-case hexadecimal digits.
WideString URLEncodeParam(const WideString& Value);
// Removes the first default namespace declaration (with the character
// before it), and writes element tags of every declared prefix but
// SOAP-ENV without their prefix.
WideString StripResponsePrefixes(const WideString& Text);

class THTTPInvoke : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"THTTPInvoke";
  THTTPInvoke();
  ~THTTPInvoke() override;
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  // ---- what preparation read ----
  const WideString& URL() const { return FURL; }
  const WideString& Method() const { return FMethod; }
  bool Async() const { return FAsync; }
  int32_t Delay() const { return FDelay; }
  bool AppendResponse() const { return FAppendResponse; }
  TXMLHTTP& HTTP() { return *FHTTP; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  void BindLogEvents();
  void TraceBefore(const WideString& url);

  std::unique_ptr<TXMLHTTP> FHTTP;
  WideString FURL;
  WideString FMethod;
  TComPtr<IXMLCursor> FParams;
  WideString FHTTPUserName;
  WideString FHTTPPassword;
  bool FAsync = false;
  int32_t FDelay = 1000;
  bool FAppendResponse = true;
  WideString FOutputDestination;
  WideString FOutputFieldName;
  WideString FSelect;
  // The address of the request under way, kept out of the client's trace lines.
  WideString FRequestUrl;
};

// One background request; frees itself when done.
class THTTPInvokeThread : public TXMLThread {
 public:
  THTTPInvokeThread();
  ~THTTPInvokeThread() override;

  std::unique_ptr<TXMLHTTP> HTTP;  // without log events
  int32_t Delay = 1000;
  WideString Method;
  WideString URL;
  WideString UserName;
  WideString Password;

 protected:
  void Execute() override;
};
