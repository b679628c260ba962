// Script event binding: reading an Events/Event binding into a TScriptEvent
// and calling the bound script method.
//
// A binding is an Event element below the Events element of its owner (a
// gram root, an instruction, a service, module or collection configuration
// element). Its settings are child elements only: Name, Script ("0" binds a
// published method of a module, anything else a script method), Language,
// Module, MethodName, FileName and Code (read elsewhere, not used here).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// Fills Event from Element's binding of EventName. Script set asks for a
// script binding (a binding with Script "1" first, else the first binding of
// the name unless that one has Script "0"); clear asks for a method binding
// (Script "0" only). Without a binding Event is cleared. A relative FileName
// is made absolute against BasePath. A failure is raised again under the
// line "InitEvent - Language=... Module=... MethodName=...".
void InitEvent(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName, TScriptEvent& Event,
               bool Script);

// What calling a script method needs of the collection that serves the
// request: its pool of dispatch adapters, its script engines and the log of
// its current request. The collection answers it (see CollectionScriptHost);
// tests use a double.
struct IScriptEventHost {
  virtual ~IScriptEventHost() = default;
  // The number of adapters in use.
  virtual int32_t GetDispatchAdapterCount() = 0;
  // A pooled adapter named Name, now pointing at Dispatch.
  virtual TComPtr<IDispatchAdapter> AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) = 0;
  // Loads the code file into the script module when needed and calls the method.
  virtual Variant ExecuteMethod(const WideString& Language, const WideString& ModuleName, const Variant& Args,
                                const WideString& FileName, const WideString& MethodName) = 0;
  // Detaches the adapters from FromIndex on and returns them to the pool.
  virtual void ReleaseDispatchAdapters(int32_t FromIndex) = 0;
  // Appends a line to the log of the current request (nothing without one).
  virtual void LogError(const WideString& Text) = 0;
};

// Runs the bound method with Args. Nothing for a blank MethodName. Every
// non-nil dispatch argument travels as a pooled adapter named Base + "." +
// its index (Base: the adapters in use before the call); the adapters taken
// are released after the call, also when it fails. A failure leaves the line
// "ScriptInvoke - Language=... Module=... MethodName=..." in the request log
// and continues unchanged.
void ScriptInvoke(IScriptEventHost& Host, const TScriptEvent& Event, const std::vector<Variant>& Args);
void ScriptInvoke(IXMLCollection2* Collection, const TScriptEvent& Event, const std::vector<Variant>& Args);

// IScriptEventHost over a collection's own interface.
class CollectionScriptHost : public IScriptEventHost {
 public:
  explicit CollectionScriptHost(IXMLCollection2* collection) : FCollection(collection) {}
  int32_t GetDispatchAdapterCount() override;
  TComPtr<IDispatchAdapter> AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) override;
  Variant ExecuteMethod(const WideString& Language, const WideString& ModuleName, const Variant& Args,
                        const WideString& FileName, const WideString& MethodName) override;
  void ReleaseDispatchAdapters(int32_t FromIndex) override;
  void LogError(const WideString& Text) override;

 private:
  IXMLCollection2* FCollection;
};
