// TRequestResponse: everything a request sends to its client — the content
// (text, UTF-8 bytes or a stream), the file to stream, the type, the
// headers, the cookies, the status and reason, and the sending itself
// (gzip when the client takes it, no body for HEAD).
//
// An asynchronous request, and one without a web response, has no client:
// these operations do nothing there (the status code and reason reach an
// attached web response regardless). The request lends its asynchronous
// flag, its context part (the Tavrik_Output... and Tavrik_GZIP values and
// the global parameters) and itself for the trace lines.
//
// Lifetime: a part of its request (TXMLRequest), made and freed with it;
// the web response is the host's, alive while the request lives.
// Threads: the request's own thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/Trace.h"
#include "foundation/XMLRequestContextPrivate.h"
#include "platform/com/StdXML.h"
#include "platform/web/WebObjects.h"
#include "platform/win/Streams.h"
#include "platform/win/Text.h"

class TRequestResponse {
 public:
  TRequestResponse(TWebResponse* WebResponse, bool IsHead, const bool& Async, TRequestContext& Input,
                   const ITraceRequest* Trace)
      : FWebResponse(WebResponse), FIsHead(IsHead), FAsync(Async), FInput(Input), FTrace(Trace) {}

  TWebResponse* WebResponse() const { return FWebResponse; }
  bool IsHead() const { return FIsHead; }
  int32_t ResponseContentLength() const { return FResponseContentLength; }

  // ---- content, type and headers ----
  void SetContent(const WideString& Text);
  // The text as UTF-8 bytes, taken over: the web response gets their 8-bit
  // text at once, GetContent their UTF-16 text when it is first asked for.
  void SetContentUtf8(std::string Text);
  WideString GetContent();
  // Stream: an IStreamHolder, whose stream is taken; none drops the stream.
  void SetContentStream(IUnknown* Stream);
  void SetContentStream(std::unique_ptr<TStream> Stream);
  TStream* ContentStream() const { return FContentStream.get(); }
  void SetContentType(const WideString& Text);
  void SetCustomHeader(const WideString& Name, const WideString& Value);
  void SetResponseDate(double Value);
  void SetResponseExpires(double Value);
  void SetResponseLastModified(double Value);
  WideString GetReasonString() const;
  void SetReasonString(const WideString& Value);
  int32_t GetStatusCode() const;
  void SetStatusCode(int32_t Value);

  // ---- cookies, redirect, raw writes ----
  void SetCookie(const WideString& Name, const WideString& Value, const WideString& Domain, const WideString& Path,
                 double Expires);
  void SetPersistentCookie(const WideString& Name, const WideString& Value);
  void Redirect(const WideString& URL);
  void WriteToClient(const WideString& Text);

  // ---- files and sending ----
  // The file (which must be there) streamed at once (Preload) or as the
  // response is sent.
  void SendFile(const WideString& FileName, bool Preload);
  const WideString& FileToSend() const { return FFileToSend; }
  void SendResponse();

 private:
  // The web response when this request may send (not asynchronous), else none.
  TWebResponse* ClientResponse() const { return FAsync ? nullptr : FWebResponse; }
  // The file as the content stream, with its date, type and disposition.
  void StreamFile(const WideString& FileName, bool InMemory);
  // Global Tavrik_GZIP "1", context Tavrik_GZIP not "0", client accepts gzip.
  bool GZipAccepted();
  // Source, gzip-compressed, becomes the response's content stream.
  void CompressContent(TStream& source, TWebResponse& response);

  TWebResponse* FWebResponse;
  bool FIsHead;
  const bool& FAsync;
  TRequestContext& FInput;
  const ITraceRequest* FTrace;
  WideString FContent;
  std::string FContentUtf8;                 // the content, when it was set as UTF-8 and not read since
  bool FContentInUtf8 = false;              // FContent is still to be made of FContentUtf8
  std::unique_ptr<TStream> FContentStream;  // owned until handed to the web response
  WideString FFileToSend;
  int32_t FResponseContentLength = 0;
};
