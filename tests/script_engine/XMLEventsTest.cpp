#include "script_engine/XMLEvents.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/XMLCursor.h"
#include "platform/com/AutoObject.h"

namespace {

using Cursor = TComPtr<IXMLCursor>;

Cursor LoadXML(std::u16string_view xml) {
  TXMLCursorPtr c = MakeCom<TXMLCursor>();
  c->LoadXML(WideString(xml));
  return c;
}

WideString Binding(std::u16string_view name, std::u16string_view script, std::u16string_view method,
                   std::u16string_view fileName = u"") {
  WideString s = u"<Event><Name>" + WideString(name) + u"</Name>";
  if (!script.empty()) s += u"<Script>" + WideString(script) + u"</Script>";
  s += u"<Language>VBScript</Language><Module>Orders</Module><MethodName>" + WideString(method) + u"</MethodName>";
  if (!fileName.empty()) s += u"<FileName>" + WideString(fileName) + u"</FileName>";
  return s + u"<Code>ignored</Code></Event>";
}

TScriptEvent Filled() { return {u"JScript", u"Old", u"OldMethod", u"C:\\old.js"}; }

struct BindingCase {
  const char* what;
  WideString events;  // the Event elements; "-": no Events element
  bool script;
  WideString expectedMethod;  // '' when the record must be cleared
};

TEST(InitEvent, ChoosesTheBindingOfTheAskedKind) {
  const BindingCase cases[] = {
      {"Script 1 wins over an earlier binding without Script",
       Binding(u"Before", u"", u"Plain") + Binding(u"Before", u"1", u"Marked"), true, u"Marked"},
      {"without Script it is a script binding", Binding(u"Before", u"", u"Plain"), true, u"Plain"},
      {"another Script value is a script binding", Binding(u"Before", u"yes", u"Other"), true, u"Other"},
      {"a first method binding stops the script lookup",
       Binding(u"Before", u"0", u"Method") + Binding(u"Before", u"", u"Plain"), true, u""},
      {"a method binding after a plain one leaves the plain one",
       Binding(u"Before", u"", u"Plain") + Binding(u"Before", u"0", u"Method"), true, u"Plain"},
      {"method lookup takes Script 0 only",
       Binding(u"Before", u"", u"Plain") + Binding(u"Before", u"1", u"Marked") + Binding(u"Before", u"0", u"Method"),
       false, u"Method"},
      {"method lookup without Script 0", Binding(u"Before", u"", u"Plain") + Binding(u"Before", u"1", u"M"), false,
       u""},
      {"names compare exactly", Binding(u"before", u"1", u"Lower"), true, u""},
      {"another event only", Binding(u"After", u"1", u"After"), true, u""},
      {"attributes are not read", u"<Event Name=\"Before\" MethodName=\"Attr\"/>", true, u""},
      {"no Events element at all", u"-", true, u""},
  };
  for (const BindingCase& c : cases) {
    SCOPED_TRACE(c.what);
    WideString xml = c.events == u"-" ? WideString(u"<Gram/>") : u"<Gram><Events>" + c.events + u"</Events></Gram>";
    TScriptEvent event = Filled();
    InitEvent(LoadXML(xml).get(), u"C:\\App\\XML", u"Before", event, c.script);
    EXPECT_EQ(event.MethodName, c.expectedMethod);
    if (c.expectedMethod.empty()) {
      // A previously filled record loses every value.
      EXPECT_EQ(event.Language, u"");
      EXPECT_EQ(event.Module, u"");
      EXPECT_EQ(event.FileName, u"");
    } else {
      EXPECT_EQ(event.Language, u"VBScript");
      EXPECT_EQ(event.Module, u"Orders");
    }
  }
}

TEST(InitEvent, FileNameIsMadeAbsoluteAgainstTheBaseFolder) {
  const std::pair<WideString, WideString> cases[] = {
      {u"scripts/Orders.vbs", u"C:\\App\\XML\\scripts\\Orders.vbs"},
      {u"D:/Lib/Common.vbs", u"D:\\Lib\\Common.vbs"},
      {u"", u""},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(WideToUtf8(given));
    TScriptEvent event;
    Cursor gram = LoadXML(u"<Gram><Events>" + Binding(u"Before", u"1", u"Run", given) + u"</Events></Gram>");
    InitEvent(gram.get(), u"C:\\App\\XML", u"Before", event, true);
    EXPECT_EQ(event.FileName, expected);
  }
}

TEST(InitEvent, NilElementClearsTheRecord) {
  TScriptEvent event = Filled();
  InitEvent(nullptr, u"C:\\", u"Before", event, true);
  EXPECT_EQ(event.MethodName, u"");
  EXPECT_EQ(event.Language, u"");
}

// A cursor whose selections fail when asked for the FileName of a binding.
class TFailingCursor : public TXMLCursor {
 public:
  TComPtr<IXMLCursor> Select(const WideString& xpath) override {
    TComPtr<TFailingCursor> c = MakeCom<TFailingCursor>();
    c->LoadXML(TXMLCursor::Select(xpath)->GetNodeXML());
    return c;
  }
  WideString GetValue(const WideString& xpath) override {
    if (xpath == u"FileName") throw EConvertError(u"unreadable");
    return TXMLCursor::GetValue(xpath);
  }
};

TEST(InitEvent, FailureCarriesTheValuesReadSoFar) {
  TComPtr<TFailingCursor> gram = MakeCom<TFailingCursor>();
  gram->LoadXML(u"<Gram><Events>" + Binding(u"Before", u"1", u"Run") + u"</Events></Gram>");
  TScriptEvent event;
  try {
    InitEvent(gram.get(), u"C:\\", u"Before", event, true);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"InitEvent - Language=VBScript Module=Orders MethodName=Run\r\nunreadable");
  }
}

// ---- ScriptInvoke ------------------------------------------------------------------

// A pooled adapter: forwards late-bound calls to its target, ignores them without one.
class TTestAdapter : public TComObject<IDispatchAdapter, IDispatch> {
 public:
  TComPtr<IDispatch> GetDispatch() override { return FTarget; }
  WideString GetName() override { return FName; }
  void SetDispatch(IDispatch* value) override { FTarget = value; }
  void SetName(const WideString& value) override { FName = value; }

  HRESULT GetTypeInfoCount(int32_t* count) override {
    return FTarget ? FTarget->GetTypeInfoCount(count) : (*count = 0, S_OK);
  }
  HRESULT GetTypeInfo(int32_t index, const ITypeInfo** info) override {
    return FTarget ? FTarget->GetTypeInfo(index, info) : E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(const WideString* names, int32_t count, TDispID* ids) override {
    if (FTarget) return FTarget->GetIDsOfNames(names, count, ids);
    for (int32_t i = 0; i < count; ++i) ids[i] = 1;
    return S_OK;
  }
  HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t argCount, Variant* result, TExcepInfo* info,
                 int32_t* argErr) override {
    if (FTarget) return FTarget->Invoke(id, flags, args, argCount, result, info, argErr);
    if (result) result->Clear();
    return S_OK;
  }

 private:
  TComPtr<IDispatch> FTarget;
  WideString FName;
};

struct Call {
  WideString language, module, fileName, methodName;
  Variant args;
};

class THostDouble : public IScriptEventHost {
 public:
  int32_t GetDispatchAdapterCount() override { return int32_t(inUse.size()); }
  TComPtr<IDispatchAdapter> AcquireDispatchAdapter(const WideString& name, IDispatch* dispatch) override {
    if (failAcquireAt >= 0 && int(acquiredNames.size()) == failAcquireAt) throw EOleError(u"pool exhausted");
    acquiredNames.push_back(name);
    TComPtr<TTestAdapter> a = MakeCom<TTestAdapter>();
    a->SetName(name);
    a->SetDispatch(dispatch);
    inUse.push_back(a);
    return a;
  }
  Variant ExecuteMethod(const WideString& language, const WideString& module, const Variant& args,
                        const WideString& fileName, const WideString& methodName) override {
    calls.push_back({language, module, fileName, methodName, args});
    if (script) script(args);
    return Variant();
  }
  void ReleaseDispatchAdapters(int32_t from) override {
    releases.push_back(from);
    while (int32_t(inUse.size()) > from) {
      inUse.back()->SetDispatch(nullptr);
      inUse.pop_back();
    }
  }
  void LogError(const WideString& text) override { log.push_back(text); }

  std::vector<TComPtr<TTestAdapter>> inUse;
  std::vector<WideString> acquiredNames;
  std::vector<Call> calls;
  std::vector<int32_t> releases;
  std::vector<WideString> log;
  std::function<void(const Variant&)> script;
  int failAcquireAt = -1;
};

const TScriptEvent kEvent{u"VBScript", u"Orders", u"OnBefore", u"C:\\App\\XML\\Orders.vbs"};

// Adapters that stand in for another pool's earlier users.
void Occupy(THostDouble& host, int n) {
  for (int i = 0; i < n; ++i) host.AcquireDispatchAdapter(u"outer", nullptr);
  host.acquiredNames.clear();
}

TEST(ScriptInvoke, BlankMethodNameDoesNothing) {
  THostDouble host;
  ScriptInvoke(host, TScriptEvent{u"VBScript", u"Orders", u"", u""}, {Variant(LoadXML(u"<r/>"))});
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(host.acquiredNames.empty());
  EXPECT_TRUE(host.releases.empty());
}

TEST(ScriptInvoke, ObjectsTravelAsAdaptersReleasedAfterTheCall) {
  THostDouble host;
  Occupy(host, 3);
  Cursor first = LoadXML(u"<First/>");
  Cursor third = LoadXML(u"<Third/>");
  TComPtr<IDispatch> kept;
  host.script = [&](const Variant& args) {
    // The script reaches the objects through the adapters.
    EXPECT_EQ(DispCall(args[0].ToDispatch().get(), u"GetName").ToString(), u"First");
    EXPECT_EQ(DispCall(args[2].ToDispatch().get(), u"GetName").ToString(), u"Third");
    kept = args[0].ToDispatch();
  };
  ScriptInvoke(host, kEvent,
               {Variant(first), Variant(static_cast<IDispatch*>(nullptr)), Variant(third), Variant(u"text"),
                Variant(int32_t(7))});

  ASSERT_EQ(host.calls.size(), 1u);
  const Call& call = host.calls[0];
  EXPECT_EQ(call.language, u"VBScript");
  EXPECT_EQ(call.module, u"Orders");
  EXPECT_EQ(call.methodName, u"OnBefore");
  EXPECT_EQ(call.fileName, u"C:\\App\\XML\\Orders.vbs");
  ASSERT_TRUE(call.args.IsArray());
  EXPECT_EQ(call.args.ArrayLowBound(1), 0);
  EXPECT_EQ(call.args.ArrayHighBound(1), 4);
  EXPECT_EQ(host.acquiredNames, (std::vector<WideString>{u"3.0", u"3.2"}));
  // The nil object is passed as it is, the other values copied.
  EXPECT_EQ(call.args[1].Type(), varDispatch);
  EXPECT_FALSE(call.args[1].ToDispatch());
  EXPECT_EQ(call.args[3].ToString(), u"text");
  EXPECT_EQ(call.args[4].ToInteger(), 7);

  EXPECT_EQ(host.releases, (std::vector<int32_t>{3}));
  EXPECT_EQ(host.inUse.size(), 3u);
  // An adapter the script kept no longer reaches its object.
  EXPECT_EQ(DispCall(kept.get(), u"GetName").ToString(), u"");
  EXPECT_TRUE(host.log.empty());
}

TEST(ScriptInvoke, NoArgumentsGiveAnEmptyArray) {
  THostDouble host;
  ScriptInvoke(host, kEvent, {});
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_TRUE(host.calls[0].args.IsArray());
  EXPECT_EQ(host.calls[0].args.ArrayHighBound(1), -1);
}

TEST(ScriptInvoke, FailingScriptIsLoggedReleasedAndContinuesUnchanged) {
  THostDouble host;
  Occupy(host, 1);
  host.script = [](const Variant&) { throw EOleException(u"Type mismatch: 'x'"); };
  try {
    ScriptInvoke(host, kEvent, {Variant(LoadXML(u"<r/>"))});
    FAIL() << "no failure";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"Type mismatch: 'x'");
  }
  EXPECT_EQ(host.releases, (std::vector<int32_t>{1}));
  EXPECT_EQ(host.inUse.size(), 1u);
  EXPECT_EQ(host.log, (std::vector<WideString>{u"ScriptInvoke - Language=VBScript Module=Orders MethodName=OnBefore"}));
}

TEST(ScriptInvoke, AdaptersTakenBeforeAFailedAcquireAreReleased) {
  THostDouble host;
  host.failAcquireAt = 1;
  EXPECT_THROW(ScriptInvoke(host, kEvent, {Variant(LoadXML(u"<a/>")), Variant(LoadXML(u"<b/>"))}), EOleError);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(host.releases, (std::vector<int32_t>{0}));
  EXPECT_TRUE(host.inUse.empty());
  EXPECT_EQ(host.log.size(), 1u);
}

TEST(ScriptInvoke, NestedCallsReleaseOnlyTheirOwnAdapters) {
  THostDouble host;
  Cursor outerObject = LoadXML(u"<Outer/>");
  Cursor innerObject = LoadXML(u"<Inner/>");
  int depth = 0;
  host.script = [&](const Variant& args) {
    if (depth++ > 0) return;
    ScriptInvoke(host, kEvent, {Variant(innerObject)});
    // The outer adapter still reaches its object after the inner call.
    EXPECT_EQ(DispCall(args[0].ToDispatch().get(), u"GetName").ToString(), u"Outer");
  };
  ScriptInvoke(host, kEvent, {Variant(outerObject)});
  EXPECT_EQ(host.acquiredNames, (std::vector<WideString>{u"0.0", u"1.0"}));
  EXPECT_EQ(host.releases, (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(host.inUse.empty());
}

}  // namespace
