// The script control on Duktape: languages, modules, values both ways,
// automation objects called by scripts, errors and the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "platform/com/HResult.h"
#include "platform/com/TypeLib.h"
#include "platform/script/ScriptControl.h"
#include "platform/script/duktape/DukHeap.h"
#include "tests/common/Exceptions.h"

namespace {

// The caller's holder owns the control, so the reference is good only until the holder is reset or
// goes out of scope. The language is set here because a control refuses to run code without one.
TScriptControl& NewControl(std::unique_ptr<TScriptControl>& holder, int32_t timeout = 0) {
  holder = std::make_unique<TScriptControl>();
  holder->SetAllowUI(false);
  holder->SetLanguage(u"JScript");
  holder->SetTimeout(timeout);
  return *holder;
}

using testsupport::MessageOf;

// An object whose type description says which members are properties:
// Name (read and write), Count (read only) and the method Add(a, b).
class TPropertyObject : public TComObject<IDispatch> {
 public:
  TPropertyObject() {
    // The description is parsed once and shared by all instances. Both are static because info_
    // points into the library and is handed out by GetTypeInfo, so the library has to outlive each
    // object.
    static const std::string xml =
        "<TypeLibrary Name=\"Test\" Version=\"1.0\">"
        "<Interface Name=\"ITest\" GUID=\"{6E1D2F30-1111-4A2B-9C3D-0123456789AB}\" Parent=\"IDispatch\" "
        "Kind=\"dual\" Unit=\"Test\" FirstSlot=\"7\" Slots=\"4\">"
        "<Method Slot=\"7\" DispID=\"1\" Name=\"Name\" Kind=\"propget\" Returns=\"BSTR\"/>"
        "<Method Slot=\"8\" DispID=\"1\" Name=\"Name\" Kind=\"propput\" Returns=\"void\"><Param Name=\"Value\" "
        "Type=\"BSTR\"/></Method>"
        "<Method Slot=\"9\" DispID=\"2\" Name=\"Count\" Kind=\"propget\" Returns=\"long\"/>"
        "<Method Slot=\"10\" DispID=\"3\" Name=\"Add\" Kind=\"method\" Returns=\"long\">"
        "<Param Name=\"A\" Type=\"long\"/><Param Name=\"B\" Type=\"long\"/></Method>"
        "</Interface></TypeLibrary>";
    static TTypeLib lib = [] {
      TTypeLib l;
      EXPECT_TRUE(TTypeLib::Parse(xml, u"test", l));
      return l;
    }();
    info_ = &lib.TypeInfos().at(0);
  }
  HRESULT GetTypeInfoCount(int32_t* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(int32_t, const ITypeInfo** info) override {
    *info = info_;
    return S_OK;
  }
  // Resolves the first name only; names for arguments are not looked up. The same id is stored and
  // returned as an error when the description does not know the name.
  HRESULT GetIDsOfNames(const WideString* names, int32_t, TDispID* ids) override {
    *ids = info_->IDOfName(names[0]);
    return *ids == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  // Arguments arrive in the order of the script's call: for Obj.Add(1, -1), args[1] is -1. A known
  // id with the wrong number of arguments falls through to DISP_E_BADPARAMCOUNT.
  HRESULT Invoke(TDispID id, uint16_t flags, Variant* args, int32_t n, Variant* result, TExcepInfo* excep,
                 int32_t*) override {
    ++calls;
    // Reading and writing Name share id 1, so only the flag tells them apart, and the write has to
    // be tested first.
    if (id == 1 && (flags & DISPATCH_PROPERTYPUT)) {
      name = args[0].ToString();
      return S_OK;
    }
    if (id == 1) {
      *result = name;
      return S_OK;
    }
    if (id == 2 && n == 0) {
      *result = int32_t(7);
      return S_OK;
    }
    if (id == 3 && n == 2) {
      // The return value says only that an exception occurred; the text and the code travel in
      // excep. ErrorsCarryTheirDescriptions expects both to reach the script.
      if (args[1].ToInteger() < 0) {
        excep->SCode = E_FAIL;
        excep->Description = u"Add refuses negative numbers.";
        return DISP_E_EXCEPTION;
      }
      *result = args[0].ToInteger() + args[1].ToInteger();
      return S_OK;
    }
    return DISP_E_BADPARAMCOUNT;
  }
  WideString name = u"first";
  int calls = 0;

 private:
  const ITypeInfo* info_;
};

// An outside object without a type description: every member is a callable.
class TPlainObject : public TComObject<IDispatch> {
 public:
  HRESULT GetTypeInfoCount(int32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(int32_t, const ITypeInfo**) override { return E_NOTIMPL; }
  // The names match without regard to case, and the ids 5 and 6 are the ones Invoke tests for.
  HRESULT GetIDsOfNames(const WideString* names, int32_t, TDispID* ids) override {
    *ids = SameTextW(names[0], u"Title") ? 5 : SameTextW(names[0], u"Twice") ? 6 : DISPID_UNKNOWN;
    return *ids == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
  }
  // Title answers whatever the argument count, while Twice insists on exactly one argument.
  HRESULT Invoke(TDispID id, uint16_t, Variant* args, int32_t n, Variant* result, TExcepInfo*, int32_t*) override {
    if (id == 5) *result = u"plain";
    else if (id == 6 && n == 1) *result = args[0].ToString() + args[0].ToString();
    else return DISP_E_BADPARAMCOUNT;
    return S_OK;
  }
};

TEST(ScriptControl, LanguagesOtherThanJScriptFailNamingTheLanguage) {
  // Made without NewControl, because the first check needs a control whose language was never set.
  TScriptControl control;
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Eval(u"1"); }), u"The script language has not been set");
  EXPECT_EQ(MessageOf<EOleException>([&] { control.SetLanguage(u"VBScript"); }),
            u"The script language 'VBScript' is not supported: only JScript can run here");
  // Case does not matter and JavaScript is accepted as another name; Language gives back the
  // spelling that was passed in.
  for (const char16_t* name : {u"JScript", u"jscript", u"JavaScript"}) {
    control.SetLanguage(name);
    EXPECT_EQ(control.Language(), name);
  }
  EXPECT_EQ(control.Eval(u"6 * 7").ToInteger(), 42);
}

TEST(ScriptControl, ValuesCrossBothWays) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  control.AddCode(u"function Echo(v) { return v; } function Kind(v) { return typeof v; }");
  // Each value goes through Echo and must come back equal and with the listed type. 1 << 40 is
  // 1099511627776, too large for 32 bits, so it returns as a double, which still holds it exactly.
  // A date is an object to the script but returns as a date, and typeof gives "object" for null.
  struct Case {
    Variant in;
    TVarType outType;
    const char16_t* kind;
  } cases[] = {
      {Variant(int32_t(-5)), varInteger, u"number"},
      {Variant(int64_t(1) << 40), varDouble, u"number"},
      {Variant(2.5), varDouble, u"number"},
      {Variant(true), varBoolean, u"boolean"},
      {Variant(u"\u00e9t\u00e9 \U0001F600"), varOleStr, u"string"},
      {Variant::Null(), varNull, u"object"},
      {Variant(), varEmpty, u"undefined"},
      {Variant::FromDate(45000.5), varDate, u"object"},
  };
  for (const Case& c : cases) {
    Variant out = control.Run(u"Echo", {c.in});
    EXPECT_EQ(out.Type(), c.outType) << WideToUtf8(VarToStr(c.in));
    // For Empty and Null the type check above says everything, so their values are not compared.
    if (!c.in.IsEmpty() && !c.in.IsNull()) {
      EXPECT_TRUE(out == c.in) << WideToUtf8(VarToStr(c.in));
    }
    EXPECT_EQ(control.Run(u"Kind", {c.in}).ToString(), c.kind);
  }
  // Lengths count UTF-16 code units, as ours do.
  EXPECT_EQ(control.Run(u"Echo", {control.Eval(u"'\\ud83d\\ude00'.length")}).ToInteger(), 2);
  // Nested arrays are converted at each level: arr[2] is itself an array, with 3 as its first
  // element.
  Variant arr = control.Eval(u"[1, 'two', [3]]");
  ASSERT_TRUE(arr.IsArray());
  EXPECT_EQ(arr[1].ToString(), u"two");
  EXPECT_EQ(arr[2][0].ToInteger(), 3);
  EXPECT_EQ(control.Run(u"Echo", {VarArrayOf({Variant(u"a"), Variant(int32_t(2))})})[0].ToString(), u"a");
  // An object that is not an array still reaches the caller as something that converts to the
  // script's own text for it.
  EXPECT_EQ(control.Eval(u"({a: 1})").ToString(), u"[object Object]");
}

TEST(ScriptControl, PropertiesByTheTypeDescriptionAndCallablesWithout) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  TComPtr<TPropertyObject> obj(new TPropertyObject());
  TComPtr<IDispatch> plain(new TPlainObject());
  // The third argument makes the object's members global names too, which the bare Name, Count and
  // Add below depend on. Plain is added without it and is reached only through its own name.
  control.AddObject(u"Obj", obj.get(), true);
  control.AddObject(u"Plain", plain.get());
  EXPECT_EQ(control.Eval(u"Obj.Name + ':' + Obj.Count + ':' + Obj.Add(2, 3)").ToString(), u"first:7:5");
  // The first statement writes through the object and the second reads and writes the bare name.
  // Both must reach the same property: "second" is read back and "second!" stored, rather than a
  // new script variable being made.
  control.AddCode(u"Obj.Name = 'second'; Name = Name + '!';");
  EXPECT_EQ(obj->name, u"second!");
  // Count gives 7 and Add(1, 1) gives 2, hence 9.
  EXPECT_EQ(control.Eval(u"Count + Add(1, 1)").ToInteger(), 9);
  // Without a type description Title is a callable, yet used as a value it must still yield
  // "plain".
  EXPECT_EQ(control.Eval(u"Plain.Title + '/' + Plain.Twice('ab')").ToString(), u"plain/abab");
}

TEST(ScriptControl, ErrorsCarryTheirDescriptions) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  TComPtr<TPropertyObject> obj(new TPropertyObject());
  control.AddObject(u"Obj", obj.get());
  // The description is expected both as the exception's message and in Error(). The object's own
  // text ends in a full stop, which is missing from the expected one.
  struct Case {
    const char16_t* code;
    const char16_t* description;
    const char16_t* source;
  } cases[] = {
      {u"Obj.Add(1, -1)", u"Add refuses negative numbers", u"JScript runtime error"},
      {u"Obj.Nope()", u"Object doesn't support this property or method 'Nope'", u"JScript runtime error"},
      {u"throw 'plain text'", u"plain text", u"JScript runtime error"},
      {u"throw new Error('mine')", u"mine", u"JScript runtime error"},
      {u"undefinedName + 1", u"identifier 'undefinedName' undefined", u"JScript runtime error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageOf<EOleException>([&] { control.Eval(c.code); }), c.description) << WideToUtf8(c.code);
    EXPECT_EQ(control.Error().Description, c.description);
    EXPECT_EQ(control.Error().Source, c.source);
  }
  // A script sees the description and number of a failed call.
  EXPECT_EQ(control
                .Eval(u"(function () { try { Obj.Add(1, -2); } catch (e) { return e.description + '|' + "
                      u"(e.number >>> 0).toString(16); } })()")
                .ToString(),
            u"Add refuses negative numbers|80004005");
  // Code that does not parse is reported with its position and under a different source than a
  // failure at run time.
  EXPECT_EQ(MessageOf<EOleException>([&] { control.AddCode(u"function broken( {"); }),
            u"expected identifier (line 1, end of input)");
  EXPECT_EQ(control.Error().Source, u"JScript compilation error");
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Run(u"NoSuchProcedure"); }), u"Unknown name 'NoSuchProcedure'");
  // The engine goes on after failures.
  EXPECT_EQ(control.Eval(u"1 + 1").ToInteger(), 2);
}

TEST(ScriptControl, TheTimeLimitStopsARunawayScript) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder, 300);
  control.AddCode(
      u"function Spin() { while (true) {} }"
      u"function Stubborn() { for (;;) { try { while (true) {} } catch (e) {} } }"
      u"function Quick() { return 'done'; }");
  // Stubborn catches whatever is thrown inside its loop and starts again, so an error that a
  // script could swallow for good would never end it. Both procedures must end with the same
  // message.
  for (const char16_t* proc : {u"Spin", u"Stubborn"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageOf<EOleException>([&] { control.Run(proc); }), u"Script execution timed out after 300 ms");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower bound shows that the script really ran up to its limit of 300 ms; the upper one
    // leaves room for a slow machine.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 5000);
  }
  // The limit counts each call from its start.
  EXPECT_EQ(control.Run(u"Quick").ToString(), u"done");
}

TEST(ScriptControl, TheHeapIsCappedAndAScriptThatNeedsMoreFails) {
  EXPECT_EQ(ScriptHeapLimit(), kDefaultScriptHeapLimit);
  EXPECT_GE(kDefaultScriptHeapLimit, size_t(16) << 20);
  // 8 MiB for the engine, while Grow asks for 64 (and no more, should the cap fail).
  SetScriptHeapLimit(8 << 20);  // read when a control makes its engine (at its first code)
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder, 3000);
  // Each round doubles s and keeps it, so n rounds hold 2 + 4 + ... = 2^(n+1) - 2 characters.
  // After 22 rounds that is 8388606, two short of the 8388608 bytes allowed for everything, so the
  // loop cannot reach its 25 rounds. This first code also creates the engine, so it must run while
  // the small limit is set.
  control.AddCode(
      u"function Grow() { var a = [], s = 'x'; for (var i = 0; i < 25; i++) a.push(s = s + s); return a.length; }"
      u"function Caught() { try { Grow(); } catch (e) { return 'caught ' + e.message; } }"
      u"function Quick() { return 'done'; }");
  // The engine already exists and keeps the limit it was made with, as the 8388608 in the message
  // below shows.
  SetScriptHeapLimit(0);
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Run(u"Grow"); }),
            u"Script ran out of memory: its heap is limited to 8388608 bytes");
  EXPECT_EQ(control.Error().Number, E_OUTOFMEMORY);
  // A script may handle the failure itself; the engine stays usable either way.
  EXPECT_EQ(control.Run(u"Caught").ToString(), u"caught alloc failed");
  EXPECT_EQ(control.Run(u"Quick").ToString(), u"done");
}

TEST(ScriptControl, ModulesKeepTheirOwnNamesAndSeeTheGlobalOnes) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  control.AddCode(u"var shared = 'g'; function Helper() { return 'help'; }");
  TScriptModule& a = control.Modules().Add(u"A");
  TScriptModule& b = control.Modules().Add(u"B");
  a.AddCode(u"function Who() { return 'a:' + shared + ':' + Helper(); }");
  b.AddCode(u"function Who() { return 'b'; }");
  // The module's function finds its own name first and still reaches the global variable and
  // function: "a:", "g" and "help".
  EXPECT_EQ(a.Run(u"Who").ToString(), u"a:g:help");
  EXPECT_EQ(b.Run(u"Who").ToString(), u"b");
  // Run on the control looks among the global names only, so a procedure that exists just in
  // modules is unknown to it.
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Run(u"Who"); }), u"Unknown name 'Who'");
  // Module names ignore case: "a" finds A, and for the same reason adding "b" below clashes with
  // B. The address check also shows that adding B did not move A.
  EXPECT_EQ(&control.Modules().Item(u"a"), &a);
  EXPECT_EQ(control.Modules().Find(u"C"), nullptr);
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Modules().Add(u"b"); }), u"Module 'b' already exists");
  // The global module counts as one beside A and B, and the refused Add left nothing behind.
  EXPECT_EQ(control.Modules().Count(), 3);
}

TEST(ScriptControl, ResetDropsCodeAndReleasesObjects) {
  std::unique_ptr<TScriptControl> holder;
  TScriptControl& control = NewControl(holder);
  TComPtr<TPropertyObject> obj(new TPropertyObject());
  control.AddObject(u"Obj", obj.get(), true);
  // The script holds the object twice and one of its members as well, so Reset has to let go of
  // references kept inside script values, not just the one from AddObject.
  control.AddCode(u"var keep = [Obj, Obj.Add, Obj];");
  EXPECT_GT(obj->RefCount(), 1);
  control.Reset();
  // What remains is the test's own reference. The control is still alive here, so Reset released
  // the others, not the destructor.
  EXPECT_EQ(obj->RefCount(), 1);
  EXPECT_EQ(control.Modules().Count(), 1);
  // The error is about the name and not about a missing language, so the language setting survives
  // Reset.
  EXPECT_EQ(MessageOf<EOleException>([&] { control.Eval(u"keep"); }), u"identifier 'keep' undefined");
  holder.reset();
}

}  // namespace
