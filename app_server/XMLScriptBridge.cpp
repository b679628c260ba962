/*
 * Runs script procedures for a collection by loading script files into per-language engines and
 * reaching application objects through rebindable adapters. ExecuteMethod drives the path: AddCode
 * decides whether the file must be loaded, LoadScriptCode finds or creates the engine, the shared
 * adapters are pointed at the current request, and then the engine runs the procedure. Engines
 * keep the adapters they were given at creation, so rebinding an adapter by name changes what
 * every engine sees without registering anything again. The engines, the file list and the adapter
 * pool are shared state, and a reset must clear the first two together.
 */
#include "app_server/XMLScriptBridge.h"

#include <algorithm>

#include "app_server/XMLServiceApplication.h"
#include "app_server/XMLVariables.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/ServerNames.h"
#include "foundation/SettingsTable.h"
#include "foundation/Trace.h"
#include "foundation/XSLProc.h"
#include "script_engine/TavrikGenID.h"

namespace {

constexpr std::u16string_view kTraceSource = u"TXMLCollection";
// These two positions must follow the order of kSharedScriptObjects. If an entry is moved or
// inserted there, SharedObjects would put the request or context under another script name.
constexpr size_t kRequestObject = 3;  // positions in kSharedScriptObjects
constexpr size_t kContextObject = 4;

// Gives nullptr for a null request and for one that does not implement ITraceRequest, so callers
// can pass CurrentRequest().get() without a test.
const ITraceRequest* TraceRequestOf(IXMLRequest* request) { return dynamic_cast<const ITraceRequest*>(request); }

// The arguments of a script call: the items of an array, or one value.
std::vector<Variant> CallArguments(const Variant& args) {
  std::vector<Variant> out;
  if (args.IsArray()) {
    // Both bounds are inclusive and the low bound need not be 0: bounds 1 to 3 give three
    // arguments, and a high bound below the low one gives none.
    for (int i = args.ArrayLowBound(1); i <= args.ArrayHighBound(1); ++i) out.push_back(args[i]);
  } else if (!args.IsEmpty()) {
    out.push_back(args);
  }
  return out;
}

}  // namespace

// ---- TDispatchAdapterPool -----------------------------------------------------------

int32_t TDispatchAdapterPool::IndexOf(const WideString& Name) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i]->IsNamed(Name)) return int32_t(i);
  return -1;
}

void TDispatchAdapterPool::Add(const WideString& Name, IDispatch* Dispatch) {
  FItems.push_back(MakeCom<TDispatchAdapter>(Name, Dispatch));
}

TComPtr<IDispatchAdapter> TDispatchAdapterPool::GetShared(const WideString& Name, IDispatch* Dispatch) {
  int32_t index = IndexOf(Name);
  if (index < 0) {
    // Count stays as it is, so a name first seen here is stored beyond the adapters in use unless
    // Count already covers that position.
    Add(Name, Dispatch);
    return TComPtr<IDispatchAdapter>(FItems.back().get());
  }
  TDispatchAdapter* adapter = Item(index);
  adapter->SetDispatch(Dispatch);
  return TComPtr<IDispatchAdapter>(adapter);
}

TComPtr<IDispatchAdapter> TDispatchAdapterPool::Acquire(const WideString& Name, IDispatch* Dispatch) {
  // With 7 adapters stored and Count 5, position 5 is rebound and Count becomes 6. With Count 7, a
  // new adapter is appended at position 7 and Count becomes 8.
  if (FCount < StoredCount()) {
    Item(FCount)->SetDispatch(Dispatch);
  } else {
    FCount = StoredCount();
    Add(Name, Dispatch);
  }
  return TComPtr<IDispatchAdapter>(Item(FCount++));
}

// Adapters are unbound but stay stored for reuse. With 8 stored, Release(5) clears positions 5 to
// 7 and sets Count to 5; an index above 8 is cut to 8 and unbinds nothing.
void TDispatchAdapterPool::Release(int32_t FromIndex) {
  FromIndex = std::clamp(FromIndex, 0, StoredCount());
  for (int32_t i = FromIndex; i < StoredCount(); ++i) Item(i)->SetDispatch(nullptr);
  FCount = FromIndex;
}

void TDispatchAdapterPool::UnbindAll() {
  for (auto& adapter : FItems) adapter->SetDispatch(nullptr);
}

// ---- TXMLScriptBridge ------------------------------------------------------------------

TXMLScriptBridge::TXMLScriptBridge(IXMLCollection2* Collection) : FCollection(Collection) {}

TXMLScriptBridge::~TXMLScriptBridge() { Shutdown(); }

void TXMLScriptBridge::Shutdown() {
  // Unbinding comes first because a script engine may still hold the adapters; after this they no
  // longer keep the collection, request or context alive. A second call, as from the destructor,
  // finds nothing left to release.
  FAdapters.UnbindAll();
  FScriptEngines.clear();
  FCodeFiles.Clear();
}

TComPtr<IDispatch> TXMLScriptBridge::Application() const {
  IXMLServiceApplication* application = XMLServiceApplication();
  return application ? application->GetApplicationObject() : nullptr;
}

TComPtr<IDispatch> TXMLScriptBridge::CollectionObject() const {
  return TComPtr<IDispatch>(static_cast<IDispatch*>(FCollection));
}

TComPtr<IXMLRequest> TXMLScriptBridge::CurrentRequest() const {
  return FCollection ? FCollection->GetXMLRequest() : nullptr;
}

// A slot stays null when its object does not exist, and callers still bind it, which clears
// whatever the adapter pointed at before.
std::array<TComPtr<IDispatch>, kSharedScriptObjects.size()> TXMLScriptBridge::SharedObjects(bool Bound) const {
  std::array<TComPtr<IDispatch>, kSharedScriptObjects.size()> objects;
  objects[0] = Application();
  if (TComPtr<TTavrikGenerator> generator = GetTavrikGenerator()) objects[1] = static_cast<IDispatch*>(generator.get());
  objects[2] = CollectionObject();
  if (Bound) {
    if (TComPtr<IXMLRequest> request = CurrentRequest()) {
      objects[kRequestObject] = static_cast<IDispatch*>(request.get());
      if (TComPtr<IXMLContext> context = request->GetContext())
        objects[kContextObject] = static_cast<IDispatch*>(context.get());
    }
  }
  return objects;
}

// The pointer is borrowed from the map and is null for an unknown language. Callers that go on to
// use the engine wrap it in a TComPtr first.
IXMLScript* TXMLScriptBridge::FindScriptEngine(const WideString& Language) const {
  auto it = FScriptEngines.find(UpperW(Language));
  return it == FScriptEngines.end() ? nullptr : it->second.get();
}

void TXMLScriptBridge::LogError(const WideString& Text) {
  if (TComPtr<IXMLRequest> request = CurrentRequest()) request->LogError(Text);
}

// ---- code files and engines ------------------------------------------------------

void TXMLScriptBridge::AddCode(const WideString& Language, const WideString& ModuleName, const WideString& FileName,
                               const WideString& MethodName) {
  auto work = [&] {
    int index = FCodeFiles.IndexOf(FileName);
    bool load = index < 0;
    if (!load && CheckFileAge && GetCheckedFileAge(FileName) != FCodeFiles.GetItemValue(index)) {
      // One changed file drops the engines of all languages and empties the file list, so every
      // other file is loaded again at its own next call.
      ResetScriptEngines();
      load = true;
    }
    if (!load) return;
    // The age is taken before the text, so a change made while the file is
    // read is seen at the next call.
    int64_t age = GetFileAge(FileName);
    WideString text;
    ReadStringFromFile(text, FileName);
    LoadScriptCode(Language, ModuleName, FileName, text, MethodName);
    // The index is looked up again because a reset has emptied the list: a file found at index 2
    // before the reset now gives -1 and must be added. Listing comes after loading, so a failed
    // load is tried again at the next call.
    index = FCodeFiles.IndexOf(FileName);
    if (index < 0) FCodeFiles.AddWithValue(FileName, age);
    else FCodeFiles.SetItemValue(index, age);
  };
  AddFailureContext(work, [&] {
    ReRaiseCurrentWithContext(u"TXMLCollection.AddCode - Language=" + Language + u" ModuleName=" + ModuleName +
                              u" MethodName=" + MethodName + u" FileName=" + FileName);
  });
}

void TXMLScriptBridge::LoadScriptCode(const WideString& Language, const WideString& ModuleName,
                                      const WideString& FileName, const WideString& Code,
                                      const WideString& MethodName) {
  // Code is tested only for being empty. AddCode still lists an empty file, so it is not read
  // again while listed, and no engine is created for it.
  if (Code.empty()) return;
  TComPtr<IXMLScript> engine(FindScriptEngine(Language));
  if (!engine) {
    engine = TComPtr<IXMLScript>(new TXMLScript());
    engine->SetLanguage(Language);
    engine->Initialize();
    FScriptEngines[UpperW(Language)] = engine;
    RegisterSharedObjects(engine.get());
  }
  // The engine reads the file itself.
  engine->AddCode(ModuleName, MethodName, FileName);
}

// Passing false leaves the request and context adapters unbound, even when an engine is created in
// the middle of a request. ExecuteMethod therefore binds them after AddCode.
void TXMLScriptBridge::RegisterSharedObjects(IXMLScript* Engine) {
  auto objects = SharedObjects(false);
  for (size_t i = 0; i < kSharedScriptObjects.size(); ++i) {
    const TSharedScriptObject& shared = kSharedScriptObjects[i];
    TComPtr<IDispatchAdapter> adapter = GetDispatchAdapterShared(WideString(shared.Name), objects[i].get());
    Engine->AddObject(WideString(shared.Name), WideString(shared.TypeLabel), adapter.As<IDispatch>().get());
  }
}

void TXMLScriptBridge::ResetScriptEngines() {
  // A reset engine has no control and keeps its file list, so it could not
  // load the files again: the engines are dropped and made anew on demand.
  for (auto& [language, engine] : FScriptEngines) engine->Reset();
  FScriptEngines.clear();
  FCodeFiles.Clear();
}

Variant TXMLScriptBridge::ExecuteMethod(const WideString& Language, const WideString& ModuleName, const Variant& Args,
                                        const WideString& FileName, const WideString& MethodName) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  auto work = [&] {
    if (LogLevelDebug)
      TraceDebug(LogSettings, TraceRequestOf(request.get()), kTraceSource,
                 u"ExecuteMethod - begin Language[" + Language + u"] ModuleName[" + ModuleName + u"] MethodName[" +
                     MethodName + u"] FileName[" + FileName + u"]");
    // An absent setting counts as on. The test precedes AddCode, so with scripts disabled no file
    // is read and no engine is created.
    if (!CurrentSettings().UseActiveScript.value_or(true))
      throw Exception(u"ActiveScript has been disabled in InitParams");
    AddCode(Language, ModuleName, FileName, MethodName);
    // This reference keeps the engine alive through Run, even if the map entry is dropped by a
    // reset meanwhile.
    TComPtr<IXMLScript> engine(FindScriptEngine(Language));
    if (!engine) throw Exception(u"Cannot find XMLScript.");
    // Must follow AddCode, which may have just unbound the request and context while registering a
    // new engine. Without a request the adapters are left as they are.
    if (request) {
      auto objects = SharedObjects(true);
      for (size_t i = 0; i < kSharedScriptObjects.size(); ++i)
        GetDispatchAdapterShared(WideString(kSharedScriptObjects[i].Name), objects[i].get());
    }
    engine->Run(ModuleName, MethodName, CallArguments(Args));
    if (LogLevelDebug) TraceDebug(LogSettings, TraceRequestOf(request.get()), kTraceSource, u"ExecuteMethod - end");
  };
  AddFailureContext(work, [&] {
    if (request) {
      try {
        request->LogError(u"TXMLCollection.ExecuteMethod - Language=" + Language + u" ModuleName=" + ModuleName +
                          u" MethodName=" + MethodName);
      } catch (...) {  // the trail line is lost; the failure goes on
        TraceSwallowed(u"TXMLCollection", u"ExecuteMethod - LogError");
      }
    }
  });
  return Variant();
}

// ---- adapters ----------------------------------------------------------------------

TComPtr<IDispatchAdapter> TXMLScriptBridge::GetDispatchAdapterShared(const WideString& Name, IDispatch* Dispatch) {
  auto work = [&] {
    // The shared adapters come first, so that they hold positions 0-4
    // whatever asks for an adapter first.
    InitDispatchShared();
    return FAdapters.GetShared(Name, Dispatch);
  };
  return AddFailureContext(work, [&] {
    WideString message = CurrentExceptionMessage();
    if (LogLevelError)
      TraceError(LogSettings, TraceRequestOf(CurrentRequest().get()), kTraceSource,
                 u"GetDispatchAdapterShared - " + message);
    ReRaiseCurrentWithContext(u"TXMLCollection.GetDispatchAdapterShared");
  });
}

void TXMLScriptBridge::InitDispatchShared() {
  if (!FAdapters.Empty()) return;
  auto objects = SharedObjects(false);
  // Adds to the pool directly: GetDispatchAdapterShared calls this method first, and with the pool
  // still empty the two would call each other without end.
  for (size_t i = 0; i < kSharedScriptObjects.size(); ++i)
    FAdapters.Add(WideString(kSharedScriptObjects[i].Name), objects[i].get());
  // Add does not move Count. Left at 0, the first Acquire would take position 0 and point the
  // XMLApplication adapter at some other object.
  FAdapters.SetCount(FAdapters.StoredCount());
}

TComPtr<IDispatchAdapter> TXMLScriptBridge::AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) {
  InitDispatchShared();
  return FAdapters.Acquire(Name, Dispatch);
}

int32_t TXMLScriptBridge::GetDispatchAdapterCount() {
  InitDispatchShared();
  return FAdapters.GetCount();
}

// FromIndex is meant to be the count read before acquiring. A nested call that started at 6
// releases from 6 and leaves its caller's adapter at position 5 bound.
void TXMLScriptBridge::ReleaseDispatchAdapters(int32_t FromIndex) { FAdapters.Release(FromIndex); }
