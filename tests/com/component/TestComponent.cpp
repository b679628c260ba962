// A component library loaded by the class registry in the tests: an echo
// application (IXMLCOMApp) and a database driver stand-in (dual IDacDatabase).
#include "platform/com/AutoObject.h"
#include "platform/com/ComRegistry.h"
#include "platform/com/DAC.h"
#include "platform/com/StdXML.h"

namespace {

constexpr TCLSID kEchoClass = GUIDOf("{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E01}");
constexpr TCLSID kDatabaseClass = GUIDOf("{6E0B5D11-3C1A-4B8E-9F0D-1A2B3C4D5E02}");

// Echoes its request with a prefix; the request "fail" raises an exception instead, so that a test
// can watch it cross the library boundary.
class TEcho : public TComObject<IXMLCOMApp> {
 public:
  WideString Execute(const WideString& Request) override {
    if (Request == u"fail") throw EConvertError(u"TEcho.Execute - refused.");
    return u"echo:" + Request;
  }
};

// Keeps just the parameters and a connected flag. Transaction calls do nothing, and GetTableNames
// gives the parameters back so that a caller can check what SetParams received.
class TTestDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>> {
 public:
  TTestDatabase() : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID) {}
  void Close() override { connected_ = false; }
  void Commit() override {}
  bool GetConnected() override { return connected_; }
  void Open() override {
    // The check comes before the flag is set, so a failed Open does not mark the object as
    // connected.
    if (params_.empty()) throw EDatabaseError(u"TTestDatabase.Open - no server.");
    connected_ = true;
  }
  void Rollback() override {}
  void SetParams(const WideString& Params) override { params_ = Params; }
  void StartTransaction() override {}
  // The object serves as its own driver object; the returned pointer holds a reference to it.
  TComPtr<IUnknown> GetDriverObject() override { return TComPtr<IUnknown>(static_cast<IUnknown*>(this)); }
  WideString GetTableNames() override { return params_; }
  WideString GetIndexDefs(const WideString&) override { return {}; }
  WideString GetFieldDefs(const WideString&) override { return {}; }
  WideString GetProcedureNames(const WideString&) override { throw EDatabaseError(u"not implemented"); }
  void ForceCommit() override {}

 private:
  WideString params_;
  bool connected_ = false;
};

}  // namespace

// C linkage keeps the symbol name unmangled and default visibility exports it, so the name in the
// registry file's Factory attribute can be looked up in the loaded library.
extern "C" __attribute__((visibility("default"))) HRESULT TestComponentFactory(const TCLSID* clsid, const TIID* iid,
                                                                               void** out) {
  TComPtr<IUnknown> obj;
  if (*clsid == kEchoClass) obj = TComPtr<IUnknown>(static_cast<IUnknown*>(new TEcho()));
  else if (*clsid == kDatabaseClass) obj = TComPtr<IUnknown>(static_cast<IUnknown*>(new TTestDatabase()));
  else return REGDB_E_CLASSNOTREG;
  // The local pointer holds the new object until the query has given the caller its own reference.
  // If the interface is not supported, that pointer's release frees the object and the error code
  // goes back to the caller.
  return obj->QueryInterface(*iid, out);
}
