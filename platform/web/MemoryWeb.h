// Web objects without a connection: what a client sent is set by hand, and
// what the framework sends is kept for reading back. Tests and in-process
// callers use them where a host would give its own.
#pragma once

#include <map>

#include "platform/web/WebObjects.h"

class TMemoryWebRequest : public TWebRequest {
 public:
  explicit TMemoryWebRequest(AnsiString method = "GET") : Method(std::move(method)) {}

  AnsiString GetMethod() const override { return Method; }
  AnsiString GetFieldByName(const AnsiString& name) const override;
  int32_t WriteClient(const AnsiString& bytes) override;

  void SetField(const AnsiString& name, const AnsiString& value);

  AnsiString Method;
  AnsiString Written;  // everything WriteClient received, in order

 private:
  std::vector<std::pair<AnsiString, AnsiString>> FFields;
};

class TMemoryWebResponse : public TWebResponse {
 public:
  explicit TMemoryWebResponse(TWebRequest* request) : TWebResponse(request) {}

  void SendResponse() override;
  void SendRedirect(const AnsiString& uri) override;
  bool Sent() const override { return FSent; }

  int32_t SendCount = 0;  // SendResponse and SendRedirect calls that sent
  AnsiString RedirectedTo;
  AnsiString SentBody;  // the content stream's bytes, else the text, as sent

 private:
  bool FSent = false;
};
