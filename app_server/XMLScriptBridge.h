// The script bridge of a collection: its script engines (one per language,
// created on first use and kept), the script files loaded into them, the
// five application objects every engine sees, and the dispatch adapters
// through which objects reach scripts.
//
// The collection owns one TXMLScriptBridge and answers the script
// operations of IXMLCollection2 (AddCode, LoadScriptCode, ExecuteMethod,
// GetDispatchAdapterShared, InitDispatchShared, AcquireDispatchAdapter,
// ReleaseDispatchAdapters, GetDispatchAdapterCount, ResetScriptEngines) by
// passing them on. The bridge is also the IScriptEventHost that
// ScriptInvoke takes pooled adapters from.
//
// An engine holds adapters, never the request's objects: the shared
// adapters are pointed at the current objects by every ExecuteMethod while
// a request is served and unbound by the dispatch when the request ends;
// pooled adapters are bound for one script call and then released.
//
// A collection serves one request at a time, so the bridge has no lock;
// its engines are used on the thread that dispatches the collection.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "app_server/DispatchAdapter.h"
#include "platform/com/StdXML.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLEvents.h"
#include "script_engine/XMLScript.h"

// The objects every engine of a collection sees, in the order they are
// created and added: script name and type label.
struct TSharedScriptObject {
  std::u16string_view Name;
  std::u16string_view TypeLabel;
};
inline constexpr std::array<TSharedScriptObject, 5> kSharedScriptObjects = {{
    {u"XMLApplication", u"TXMLApplication"},    // the application object
    {u"TavrikGenerator", u"TTavrikGenerator"},  // the ID generator
    {u"XMLCollection", u"TXMLCollection"},      // this collection
    {u"XMLRequest", u"TXMLRequest"},            // the current request; nothing between requests
    {u"Context", u"TXMLContext"},               // the current request's context; nothing between requests
}};

// Every adapter a collection ever created, by position: the shared ones at
// 0-4, then the pooled ones. Positions below Count are in use. Names are
// looked up without regard to case (the first of a name answers).
class TDispatchAdapterPool {
 public:
  // The adapter stored under Name, or a new one named Name stored at the
  // end; either way now pointing at Dispatch (nullptr unbinds it). The
  // count of adapters in use is not changed.
  TComPtr<IDispatchAdapter> GetShared(const WideString& Name, IDispatch* Dispatch);
  // A pooled adapter pointing at Dispatch: the stored adapter at position
  // Count when there is one (its name stays as it was), else a new one
  // named Name. Count grows by one.
  TComPtr<IDispatchAdapter> Acquire(const WideString& Name, IDispatch* Dispatch);
  // Unbinds every stored adapter from FromIndex on; Count := FromIndex
  // (kept within 0 and the number stored).
  void Release(int32_t FromIndex);
  // Appends an adapter without changing Count.
  void Add(const WideString& Name, IDispatch* Dispatch);
  // Unbinds every adapter (all positions); Count stays.
  void UnbindAll();

  int32_t GetCount() const { return FCount; }
  void SetCount(int32_t Value) { FCount = Value; }
  int32_t StoredCount() const { return int32_t(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  // -1 when no adapter has that name.
  int32_t IndexOf(const WideString& Name) const;
  TDispatchAdapter* Item(int32_t Index) const { return FItems.at(size_t(Index)).get(); }

 private:
  std::vector<TComPtr<TDispatchAdapter>> FItems;
  int32_t FCount = 0;
};

class TXMLScriptBridge : public IScriptEventHost {
 public:
  // Collection is the owner (not counted): its "XMLCollection" object and
  // the source of the current request. It may be nullptr (no collection
  // object, never a request).
  explicit TXMLScriptBridge(IXMLCollection2* Collection = nullptr);
  ~TXMLScriptBridge() override;
  TXMLScriptBridge(const TXMLScriptBridge&) = delete;
  TXMLScriptBridge& operator=(const TXMLScriptBridge&) = delete;

  // The object scripts see as "XMLApplication" and the switch
  // "Tavrik_UseActiveScript" are the installed application's
  // (XMLServiceApplication); without one there is no application object and
  // scripts are on.

  // Loads FileName into the engine of Language once; with the check-file-age
  // switch on, again after the file changed, every engine being reset
  // first. Failures are chained under "TXMLCollection.AddCode - Language=...
  // ModuleName=... MethodName=... FileName=..." and leave the file unlisted.
  void AddCode(const WideString& Language, const WideString& ModuleName, const WideString& FileName,
               const WideString& MethodName);
  // Nothing for empty Code. Otherwise finds or creates the engine of
  // Language (with the shared objects) and has it load FileName into module
  // ModuleName.
  void LoadScriptCode(const WideString& Language, const WideString& ModuleName, const WideString& FileName,
                      const WideString& Code, const WideString& MethodName);
  // Runs a script procedure; Args is an array of variants (or one value,
  // or empty for none). Fails with "ActiveScript has been disabled in
  // InitParams" when "Tavrik_UseActiveScript" is "0" and with "Cannot find
  // XMLScript." when no engine of Language is there after loading; a failure
  // leaves "TXMLCollection.ExecuteMethod - Language=... ModuleName=...
  // MethodName=..." in the request log and continues. The result is empty.
  Variant ExecuteMethod(const WideString& Language, const WideString& ModuleName, const Variant& Args,
                        const WideString& FileName, const WideString& MethodName) override;
  // Forgets the loaded files and drops every engine; the next file of a
  // language creates its engine again, with the shared objects.
  void ResetScriptEngines();

  // ---- adapters ----
  // The shared adapter of Name pointed at Dispatch (nullptr unbinds it).
  // Failures are traced ("GetDispatchAdapterShared - " + message) and
  // chained under "TXMLCollection.GetDispatchAdapterShared".
  TComPtr<IDispatchAdapter> GetDispatchAdapterShared(const WideString& Name, IDispatch* Dispatch);
  // On an empty pool: the five shared adapters (application, generator,
  // collection bound; request and context not), Count 5. Later calls do
  // nothing.
  void InitDispatchShared();
  // A pooled adapter pointed at Dispatch (the shared ones are created
  // first, so a pooled adapter never takes their positions).
  TComPtr<IDispatchAdapter> AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) override;
  void ReleaseDispatchAdapters(int32_t FromIndex) override;
  // The adapters in use (the shared ones are created first, so a caller
  // that counts before it acquires never hands out their positions).
  int32_t GetDispatchAdapterCount() override;
  // The request log of the current request; nothing without one.
  void LogError(const WideString& Text) override;
  // Unbinds every adapter and drops the engines. The "XMLCollection"
  // adapter holds a counted reference to the collection, so whoever frees
  // a collection calls this first (the destructor does it too).
  void Shutdown();

  // ---- inspection ----
  TDispatchAdapterPool& DispatchAdapters() { return FAdapters; }
  const TWideStrings& CodeFiles() const { return FCodeFiles; }
  IXMLScript* FindScriptEngine(const WideString& Language) const;
  int32_t ScriptEngineCount() const { return int32_t(FScriptEngines.size()); }

 private:
  void RegisterSharedObjects(IXMLScript* Engine);
  TComPtr<IDispatch> Application() const;
  TComPtr<IDispatch> CollectionObject() const;
  TComPtr<IXMLRequest> CurrentRequest() const;
  // The current objects by position in kSharedScriptObjects (request and
  // context: nothing when Bound is clear).
  std::array<TComPtr<IDispatch>, kSharedScriptObjects.size()> SharedObjects(bool Bound) const;

  IXMLCollection2* FCollection;
  std::map<WideString, TComPtr<IXMLScript>> FScriptEngines;  // by upper-cased language
  TWideStrings FCodeFiles;                                   // each with its file age at loading as the item's value
  TDispatchAdapterPool FAdapters;
};
