/*
 * Runs a module from its stored form to its destroy event, resolves handler names to methods and
 * keeps the process-wide list of module classes. A registered class is created through
 * CreateModule, whose factory is expected to run AfterConstruction before handing the module over.
 * The module borrows its collection's pointer to reach the request, the context and sibling
 * modules, so those lookups find nothing while no collection is set. NeedToInitialize and
 * Initialize share one flag, which stays set until OnInitialize succeeds.
 */
#include "app_server/XMLModule.h"

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "foundation/XSLProc.h"

namespace {

// The trace request of the collection's current request, or nullptr.
const ITraceRequest* TraceRequestOf(TXMLModule& module) {
  try {
    TComPtr<IXMLRequest> request = module.GetXMLRequest();
    if (TComPtr<IXMLRequest2> request2 = request.As<IXMLRequest2>()) return request2->GetSelf();
  } catch (...) {  // the trace line goes without its request
    TraceSwallowed(u"TXMLModule", u"TraceRequestOf");
  }
  return nullptr;
}

// The longest method name a lookup considers.
constexpr size_t kMaxMethodName = 255;

}  // namespace

TXMLModule::TXMLModule(TComponent* Owner) : TComponent(Owner), FConfig(MakeCom<TXMLCursor>()) {}

// Covers an owner that did not call BeforeDestruction. The derived part is already gone here, so
// an OnDestroy handler sees only the base object.
TXMLModule::~TXMLModule() { BeforeDestruction(); }

void TXMLModule::BeforeDestruction() noexcept {
  if (FDestroying) return;
  // Set before the handler runs, so neither a nested call nor the destructor can fire OnDestroy
  // again, even after a failure.
  FDestroying = true;
  if (!OnDestroy) return;
  try {
    OnDestroy(this);
  } catch (const Exception& e) {
    if (LogLevelError)
      TraceError(LogSettings, nullptr, ClassName(), u"TXMLModule.Destroy - Name=" + GetName() + u"\r\n" + e.Message());
  } catch (...) {  // a destructor lets nothing out
    TraceSwallowed(u"TXMLModule", u"Destroy - OnDestroy");
  }
}

// Kept out of the constructor because ClassName and ReadStoredForm are virtual and would resolve
// to the base versions there.
void TXMLModule::AfterConstruction() {
  if (ClassName() != u"TXMLModule" && !ReadStoredForm()) {
    if (LogLevelDebug)
      TraceDebug(LogSettings, nullptr, ClassName(), u"TXMLModule.Create - DFM resource not found for " + ClassName());
  }
  // The count is read on each pass, so a component appended by a Loaded call is loaded too.
  // OnCreate comes last and finds everything loaded.
  for (int i = 0; i < GetComponentCount(); ++i) GetComponent(i)->Loaded();
  Loaded();
  if (OnCreate) OnCreate(this);
}

void TXMLModule::SetXMLPath(const WideString& Value) {
  FXMLPath = Value;
  if (!FXMLPath.empty() && FXMLPath.back() != u'\\') FXMLPath += u'\\';
}

TComPtr<IXMLRequest> TXMLModule::GetXMLRequest() {
  if (!FXMLCollection) return nullptr;
  return FXMLCollection->GetXMLRequest();
}

TComPtr<IXMLContext> TXMLModule::GetContext() {
  TComPtr<IXMLRequest> request = GetXMLRequest();
  if (!request) return nullptr;
  return request->GetContext();
}

bool TXMLModule::NeedToInitialize() {
  if (FNeedToInitialize) return true;
  if (!CheckFileAge.load()) return false;
  // A module without a services file has no file age to follow.
  if (ServicesFileName.empty()) return false;
  if (GetCheckedFileAge(ServicesFileName) == ServicesFileAge) return false;
  // Latches the change, so later calls skip the file check. Initialize clears the flag but leaves
  // ServicesFileAge alone; unless the new age is stored there, the next check reports a change
  // again.
  FNeedToInitialize = true;
  return true;
}

void TXMLModule::Initialize() {
  AddFailureContext(
      [&] {
        if (OnInitialize) OnInitialize(this);
      },
      [&] { ReRaiseCurrentWithContext(u"TXMLModule.Initialize - Name=" + GetName()); });
  FNeedToInitialize = false;
}

void TXMLModule::FindEventHandler(const WideString& ModuleName, const WideString& MethodName, TMethod& Method) {
  Method = TMethod();
  auto warn = [&](const char16_t* what) {
    if (LogLevelWarning)
      TraceWarning(LogSettings, TraceRequestOf(*this), ClassName(),
                   WideString(what) + u" - Self.Name[" + GetName() + u"] ModuleName[" + ModuleName + u"] MethodName[" +
                       MethodName + u"]");
  };
  TXMLModule* target = nullptr;
  if (ModuleName.empty()) {
    target = this;
  } else if (FXMLCollection) {
    try {
      if (TComPtr<IXMLCollection2> collection = TComPtr<IXMLCollection>(FXMLCollection).As<IXMLCollection2>())
        target = collection->FindModule(ModuleName);
    } catch (...) {
      target = nullptr;
    }
  }
  if (!target) {
    warn(u"Module not found");
    return;
  }
  // A longer name is looked up by its first 255 characters, while the warning shows it in full.
  Method = target->MethodAddress(MethodName.substr(0, kMaxMethodName));
  if (!Method.Assigned()) warn(u"Event handler not found");
}

// ---- module class registry ----------------------------------------------------------------

namespace {

// Items owns the objects and Names only points at them. Both lists run in the same order, so a
// change to one must be made to the other.
struct TModuleClassRegistry {
  TCriticalSection Lock;
  std::unique_ptr<TWideStrings> Names;
  std::vector<std::unique_ptr<TModuleClassItem>> Items;
};

TModuleClassRegistry& Registry() {
  static TModuleClassRegistry registry;
  return registry;
}

}  // namespace

void AddModuleClass(const TModuleClass& ModuleClass) {
  auto work = [&] {
    TModuleClassRegistry& registry = Registry();
    TLock lock(registry.Lock);
    if (!registry.Names) registry.Names = std::make_unique<TWideStrings>();
    if (registry.Names->IndexOf(ModuleClass.ClassName) >= 0) return;
    auto item = std::make_unique<TModuleClassItem>();
    item->Name = ModuleClass.ClassName;
    item->Language = WideString(kCompiledModuleTag);
    item->ModuleClass = ModuleClass;
    registry.Names->AddObject(item->Name, item.get());
    registry.Items.push_back(std::move(item));
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLApplication.AddModuleClass"); });
}

TWideStrings* ModuleClassRegistry() { return Registry().Names.get(); }

int ModuleClassCount() {
  TModuleClassRegistry& registry = Registry();
  TLock lock(registry.Lock);
  return registry.Names ? registry.Names->Count() : 0;
}

void TrimModuleClasses(int Count) {
  TModuleClassRegistry& registry = Registry();
  TLock lock(registry.Lock);
  if (!registry.Names || Count < 0) return;
  // Drops the newest class from both lists: with five classes and a Count of 3, indexes 4 and 3
  // go. Pointers to the dropped items become invalid.
  while (registry.Names->Count() > Count) {
    registry.Names->Delete(registry.Names->Count() - 1);
    registry.Items.pop_back();
  }
}

// Name serves only the failure context; the class created comes from Item alone.
TXMLModule* CreateModule(const WideString& Name, const TModuleClassItem* Item) {
  if (!Item || Item->Language != kCompiledModuleTag || !Item->ModuleClass.Create) return nullptr;
  return AddFailureContext(
      [&] { return Item->ModuleClass.Create(nullptr); },
      [&] { ReRaiseCurrentWithContext(u"TXMLApplication.CreateNewXMLCollection - Create " + Name); });
}
