// The object scripts see as "XMLApplication": a late-bound automation
// object over the application with its automation members (the init
// parameters, the application context, the standard parameters, the root
// folder, the module file name, the data-sources document and
// SetNeedToInitialize). It holds no reference to the application, which
// detaches it when it goes; a detached object answers every call with an
// error.
#include "app_server/XMLApp.h"
#include "platform/com/AutoObject.h"

namespace {

// One table, kMembers, drives both halves of late binding: GetIDsOfNames turns a script's name
// into an id, and Invoke checks the id, the kind of call and the argument count against the same
// table before a switch reads the application's field. The pointer to the application is atomic
// and becomes null through DetachApplicationObject, so a script may keep the object longer than
// the application lives. An Exception thrown during a call leaves Invoke as DISP_E_EXCEPTION with
// its text in excepInfo.
enum TMember : TDispID {
  kGetInitParams = 1,
  kGet_InitParams,
  kGetContext,
  kGetStandardParams,
  kGetRootDir,
  kGetModuleFileName,
  kGetDataSourcesConfig,
  kSetNeedToInitialize,
};

struct TMemberName {
  std::u16string_view Name;
  TMember Member;
  int32_t Args;
};

// Several names may share one id, as Get_InitParams and InitParams do. FindMember returns the
// first entry with the id, so entries that share one must agree on Args.
constexpr TMemberName kMembers[] = {
    {u"GetInitParams", kGetInitParams, 0},
    {u"Get_InitParams", kGet_InitParams, 0},
    {u"InitParams", kGet_InitParams, 0},
    {u"GetContext", kGetContext, 0},
    {u"GetStandardParams", kGetStandardParams, 0},
    {u"GetRootDir", kGetRootDir, 0},
    {u"GetModuleFileName", kGetModuleFileName, 0},
    {u"GetDataSourcesConfig", kGetDataSourcesConfig, 0},
    {u"SetNeedToInitialize", kSetNeedToInitialize, 1},
};

const TMemberName* FindMember(TDispID id) {
  for (const TMemberName& m : kMembers)
    if (m.Member == id) return &m;
  return nullptr;
}

}  // namespace

class TXMLApplicationObject : public TComObject<IDispatch> {
 public:
  static constexpr std::u16string_view ClassName = u"TXMLApplication";
  explicit TXMLApplicationObject(TXMLApplication* Application) : FApplication(Application) {}
  // Later calls find null and fail; Invoke reads the pointer once for each call, so one that has
  // already read it goes on with the old value.
  void Detach() { FApplication.store(nullptr); }

  HRESULT GetTypeInfoCount(int32_t* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(int32_t, const ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) override {
    if (count <= 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    // Set before the search, so a name that is not in the table leaves DISPID_UNKNOWN. SameTextW
    // compares the names, not an exact match.
    ids[0] = DISPID_UNKNOWN;
    for (const TMemberName& m : kMembers)
      if (SameTextW(m.Name, names[0])) ids[0] = m.Member;
    // Names after the first are those of named arguments, which no member has: with a count of 2
    // the first id may be valid, yet the call still reports an unknown name.
    for (int32_t i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result, TExcepInfo* excepInfo,
                 int32_t*) override {
    const TMemberName* member = FindMember(id);
    if (!member) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    // This check is what lets the switch read args[0] without looking: only SetNeedToInitialize
    // gets there with an argument, and it has exactly one.
    if (argCount != member->Args) return DISP_E_BADPARAMCOUNT;
    if (argCount > 0 && !args) return E_POINTER;
    try {
      TXMLApplication* app = FApplication.load();
      if (!app) throw Exception(u"TXMLApplication - the application is gone");
      Variant value;
      switch (member->Member) {
        case kGetInitParams:
        case kGet_InitParams:
          value = Variant(app->InitParams);
          break;
        case kGetContext:
          value = Variant(app->Context);
          break;
        case kGetStandardParams:
          value = Variant(app->StandardParams);
          break;
        case kGetRootDir:
          value = Variant(app->RootDir);
          break;
        case kGetModuleFileName:
          value = Variant(app->ModuleFileName);
          break;
        case kGetDataSourcesConfig:
          value = Variant(app->DataSourcesConfig);
          break;
        case kSetNeedToInitialize:
          app->SetNeedToInitialize(args[0].ToBool());
          break;
      }
      // A caller that wants no result passes null. After SetNeedToInitialize the value is still
      // the empty Variant.
      if (result) *result = value;
      return S_OK;
    } catch (const Exception& e) {
      if (excepInfo) {
        excepInfo->SCode = E_UNEXPECTED;
        excepInfo->Source = WideString(ClassName);
        excepInfo->Description = e.Message();
      }
      return DISP_E_EXCEPTION;
    }
  }

 private:
  std::atomic<TXMLApplication*> FApplication;
};

TComPtr<IDispatch> NewApplicationObject(TXMLApplication* Application) {
  return TComPtr<IDispatch>(new TXMLApplicationObject(Application));
}

void DetachApplicationObject(IDispatch* Object) {
  if (auto* object = dynamic_cast<TXMLApplicationObject*>(Object)) object->Detach();
}
