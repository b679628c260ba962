// The outside components of the SOAP operation tests: library functions
// (zero-terminated UTF-8 text in and out, the answer kept by the library)
// and classes for the class registry (an echo application and a class
// without IXMLCOMApp).
#include <string>

#include "platform/com/ComRegistry.h"
#include "platform/com/StdXML.h"

namespace {

constexpr TCLSID kEchoApp = GUIDOf("{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B01}");
constexpr TCLSID kNoApp = GUIDOf("{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B02}");

thread_local std::string answer;

// Answers the request envelope itself.
class TEchoApp : public TComObject<IXMLCOMApp> {
 public:
  WideString Execute(const WideString& Request) override { return Request; }
};

class TNoApp : public TComObject<> {};

}  // namespace

#define SOAPLIB_EXPORT extern "C" __attribute__((visibility("default")))

// The request envelope as the answer.
SOAPLIB_EXPORT const char* SoapEcho(const char* request) {
  answer = request;
  return answer.c_str();
}

SOAPLIB_EXPORT const char* SoapFault(const char*) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
         "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>Library refused \xc3\xa9</faultstring>"
         "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

SOAPLIB_EXPORT const char* SoapNotXml(const char*) { return "no markup here"; }

// An empty answer.
SOAPLIB_EXPORT const char* SoapBlank(const char*) { return ""; }

SOAPLIB_EXPORT HRESULT SoapTestFactory(const TCLSID* clsid, const TIID* iid, void** out) {
  TComPtr<IUnknown> obj;
  if (*clsid == kEchoApp) obj = TComPtr<IUnknown>(static_cast<IUnknown*>(new TEchoApp()));
  else if (*clsid == kNoApp) obj = TComPtr<IUnknown>(static_cast<IUnknown*>(new TNoApp()));
  else return REGDB_E_CLASSNOTREG;
  return obj->QueryInterface(*iid, out);
}
