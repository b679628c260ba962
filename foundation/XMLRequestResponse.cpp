// What a request sends to its client. An asynchronous request, and one
// without a web response, has no client: these operations do nothing there
// (the status code and reason reach an attached web response regardless).
// Everything handed to the web response is 8-bit text.
#include "foundation/XMLRequest.h"

namespace {

[[noreturn]] void NotAvailable(const char16_t* operation) {
  throw EInvalidOperation(WideString(operation) + u" - response output is not available in this build");
}

}  // namespace

void TXMLRequest::SetContent(const WideString& Text) {
  if (FAsync) return;
  FContent = Text;
  if (FWebResponse) FWebResponse->Content = WideToAnsi(Text);
}

void TXMLRequest::SetContentStream(IUnknown* Stream) {
  (void)Stream;
  NotAvailable(u"TXMLRequest.SetContentStream");
}

void TXMLRequest::SetContentType(const WideString& Text) {
  if (TWebResponse* r = ClientResponse()) r->ContentType = WideToAnsi(Text);
}

void TXMLRequest::SetCustomHeader(const WideString& Name, const WideString& Value) {
  if (TWebResponse* r = ClientResponse()) r->SetCustomHeader(WideToAnsi(Name), WideToAnsi(Value));
}

void TXMLRequest::SetResponseDate(double Value) {
  if (TWebResponse* r = ClientResponse()) r->Date = Value;
}

void TXMLRequest::SetResponseExpires(double Value) {
  if (TWebResponse* r = ClientResponse()) r->Expires = Value;
}

void TXMLRequest::SetResponseLastModified(double Value) {
  if (TWebResponse* r = ClientResponse()) r->LastModified = Value;
}

WideString TXMLRequest::GetReasonString() {
  return FWebResponse ? AnsiToWide(FWebResponse->ReasonString) : WideString();
}

void TXMLRequest::SetReasonString(const WideString& Value) {
  if (FWebResponse) FWebResponse->ReasonString = WideToAnsi(Value);
}

int32_t TXMLRequest::GetStatusCode() { return FWebResponse ? FWebResponse->StatusCode : 0; }

void TXMLRequest::SetStatusCode(int32_t Value) {
  if (FWebResponse) FWebResponse->StatusCode = Value;
}

void TXMLRequest::SetCookie(const WideString& Name, const WideString& Value, const WideString& Domain,
                            const WideString& Path, double Expires) {
  TWebResponse* r = ClientResponse();
  if (!r) return;
  TWebCookie cookie;
  cookie.Name = WideToAnsi(Name);
  cookie.Value = WideToAnsi(Value);
  cookie.Domain = WideToAnsi(Domain);
  cookie.Path = WideToAnsi(Path);
  if (Expires != 0) cookie.Expires = Expires;
  r->Cookies.push_back(std::move(cookie));
}

void TXMLRequest::SetPersistentCookie(const WideString& Name, const WideString& Value) {
  WideString path = FGlobalParams ? FGlobalParams->GetValue(u"Tavrik_CookiesPath") : WideString();
  SetCookie(Name, Value, WideString(), path, Now() + 1000);
}

void TXMLRequest::Redirect(const WideString& URL) {
  if (TWebResponse* r = ClientResponse()) r->SendRedirect(WideToAnsi(URL));
}

void TXMLRequest::WriteToClient(const WideString& Text) {
  TWebResponse* r = ClientResponse();
  if (r && r->HTTPRequest()) r->HTTPRequest()->WriteClient(WideToAnsi(Text));
}

void TXMLRequest::SendResponse() { NotAvailable(u"TXMLRequest.SendResponse"); }

void TXMLRequest::SendFile(const WideString& FileName, bool Preload) {
  (void)FileName;
  (void)Preload;
  NotAvailable(u"TXMLRequest.SendFile");
}

void TXMLRequest::SaveFile(int32_t Index, const WideString& Destination) {
  (void)Index;
  (void)Destination;
  NotAvailable(u"TXMLRequest.SaveFile");
}
