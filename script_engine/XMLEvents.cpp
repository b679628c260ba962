/*
 * Reads a script event's binding from XML and calls the bound method through a host. InitEvent
 * picks one Event element and turns its settings into a TScriptEvent; ScriptInvoke later takes
 * that, wraps the object arguments in pooled adapters, has the host run the method and gives the
 * adapters back. The overload for a collection puts a CollectionScriptHost in between, which
 * forwards to the collection. Both steps run under AddFailureContext, so that a failure can be
 * tied to its language, module and method.
 */
#include "script_engine/XMLEvents.h"

#include "foundation/Errors.h"
#include "foundation/Files.h"

namespace {

// The position in Bindings (an Events/Event selection) of the first binding
// of EventName, with the Script setting Script when that is given.
int FindBinding(IXMLCursor* bindings, const WideString& eventName, const WideString* script) {
  // A match leaves the cursor on the binding found, and InitEvent relies on that when it reads
  // Script right after the call. With two bindings of one name, Script 0 and then 1, a search for
  // "1" gives 1 and a search without a script setting gives 0.
  int32_t count = bindings->GetCount();
  for (int32_t i = 0; i < count; ++i) {
    bindings->MoveTo(i);
    if (bindings->GetValue(u"Name") != eventName) continue;
    if (script && bindings->GetValue(u"Script") != *script) continue;
    return i;
  }
  return -1;
}

WideString BindingLine(const WideString& operation, const WideString& language, const WideString& module,
                       const WideString& methodName) {
  return operation + u" - Language=" + language + u" Module=" + module + u" MethodName=" + methodName;
}

}  // namespace

void InitEvent(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName, TScriptEvent& Event,
               bool Script) {
  static const WideString scriptBinding = u"1";
  static const WideString methodBinding = u"0";
  // The settings are collected here and moved to Event only when all are read, so a failure
  // halfway leaves the caller's Event as it was. The failure line shows what was read up to then.
  TScriptEvent read;
  auto work = [&] {
    int index = -1;
    TComPtr<IXMLCursor> bindings;
    if (Element) {
      bindings = Element->Select(u"Events/Event");
      if (Script) {
        index = FindBinding(bindings.get(), EventName, &scriptBinding);
        if (index < 0) {
          index = FindBinding(bindings.get(), EventName, nullptr);
          // The first binding of the name binds a module method: no script.
          if (index >= 0 && bindings->GetValue(u"Script") == methodBinding) index = -1;
        }
      } else {
        index = FindBinding(bindings.get(), EventName, &methodBinding);
      }
    }
    // A missing element, a missing name and a binding of the other sort all end here. The emptied
    // Event has a blank MethodName, so a later ScriptInvoke does nothing.
    if (index < 0) {
      Event = TScriptEvent{};
      return;
    }
    bindings->MoveTo(index);
    read.Language = bindings->GetValue(u"Language");
    read.Module = bindings->GetValue(u"Module");
    read.MethodName = bindings->GetValue(u"MethodName");
    read.FileName = bindings->GetValue(u"FileName");
    bindings->GetValue(u"Code");  // kept in the binding for its readers, not used here
    if (!TrimW(read.FileName).empty()) read.FileName = ExpandPath(read.FileName, BasePath);
    Event = std::move(read);
  };
  AddFailureContext(
      work, [&] { ReRaiseCurrentWithContext(BindingLine(u"InitEvent", read.Language, read.Module, read.MethodName)); });
}

void ScriptInvoke(IScriptEventHost& Host, const TScriptEvent& Event, const std::vector<Variant>& Args) {
  if (TrimW(Event.MethodName).empty()) return;
  int32_t base = 0;
  bool release = false;
  auto work = [&] {
    // The count serves as name prefix and as first index to release. With 3 adapters in use and
    // the arguments text, object, object, the new names are 3.1 and 3.2, and releasing from 3
    // leaves the earlier three alone.
    base = Host.GetDispatchAdapterCount();
    // Set only once base is known: if the count itself failed, base would still be 0 and the
    // handler would release adapters this call did not take.
    release = true;
    Variant array = VarArrayCreate(0, int(Args.size()) - 1, varVariant);
    for (size_t i = 0; i < Args.size(); ++i) {
      const Variant& arg = Args[i];
      TComPtr<IDispatch> object = arg.Type() == varDispatch ? arg.ToDispatch() : nullptr;
      if (!object) {
        array[int(i)] = arg;
        continue;
      }
      TComPtr<IDispatchAdapter> adapter =
          Host.AcquireDispatchAdapter(IntToStrW(base) + u"." + IntToStrW(int64_t(i)), object.get());
      // Scripts call the adapter by name; one without IDispatch still travels.
      if (TComPtr<IDispatch> d = adapter.As<IDispatch>()) array[int(i)] = Variant(d.get());
      else array[int(i)] = Variant(static_cast<IUnknown*>(adapter.get()));
    }
    Host.ExecuteMethod(Event.Language, Event.Module, array, Event.FileName, Event.MethodName);
    // Cleared before the release, so that a release that fails is not tried again by the failure
    // handler.
    release = false;
    Host.ReleaseDispatchAdapters(base);
  };
  AddFailureContext(work, [&] {
    // Adapters taken before a failure go back to the pool too; the first
    // failure is the one that continues.
    if (release) {
      try {
        Host.ReleaseDispatchAdapters(base);
      } catch (...) {  // the first failure is the one that goes on
        TraceSwallowed(u"TXMLEvents", u"ScriptInvoke - ReleaseDispatchAdapters");
      }
    }
    try {
      Host.LogError(BindingLine(u"ScriptInvoke", Event.Language, Event.Module, Event.MethodName));
    } catch (...) {  // the first failure is the one that goes on
      TraceSwallowed(u"TXMLEvents", u"ScriptInvoke - LogError");
    }
  });
}

void ScriptInvoke(IXMLCollection2* Collection, const TScriptEvent& Event, const std::vector<Variant>& Args) {
  if (TrimW(Event.MethodName).empty()) return;
  CollectionScriptHost host(Collection);
  ScriptInvoke(host, Event, Args);
}

// ---- CollectionScriptHost ---------------------------------------------------------

int32_t CollectionScriptHost::GetDispatchAdapterCount() { return FCollection->GetDispatchAdapterCount(); }

TComPtr<IDispatchAdapter> CollectionScriptHost::AcquireDispatchAdapter(const WideString& Name, IDispatch* Dispatch) {
  return FCollection->AcquireDispatchAdapter(Name, Dispatch);
}

Variant CollectionScriptHost::ExecuteMethod(const WideString& Language, const WideString& ModuleName,
                                            const Variant& Args, const WideString& FileName,
                                            const WideString& MethodName) {
  return FCollection->ExecuteMethod(Language, ModuleName, Args, FileName, MethodName);
}

void CollectionScriptHost::ReleaseDispatchAdapters(int32_t FromIndex) {
  FCollection->ReleaseDispatchAdapters(FromIndex);
}

void CollectionScriptHost::LogError(const WideString& Text) {
  if (TComPtr<IXMLRequest> request = FCollection->GetXMLRequest()) request->LogError(Text);
}
