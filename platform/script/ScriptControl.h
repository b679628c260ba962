// The script control: this program's own stand-in for the scripting
// component the framework hosts its script methods in.
//
// A control runs one language (JScript, by the Duktape engine). It holds
// named modules of code and named automation objects that every module
// sees; code is added to a module (and run at its top level at once), then
// its procedures are run by name with variant arguments.
//
//   TScriptControl control;
//   control.SetAllowUI(false);
//   control.SetLanguage(u"JScript");
//   control.AddObject(u"Context", ctx, true);
//   TScriptModule& m = control.Modules().Add(u"Events");
//   m.AddCode(u"function OnLoad(a) { Context.SetValue('a', a); }");
//   m.Run(u"OnLoad", {Variant(u"1")});
//
// Modules: "Global" always exists; the objects added to the control and the
// code of "Global" are visible in every module, while each other module
// keeps its own top-level names.
//
// Automation objects reach scripts as JScript objects: obj.Member reads a
// property (or gives the method, to be called), obj.Member = v writes one,
// obj.Method(a, b) calls a method. Members are found by name through
// GetIDsOfNames and called through Invoke. Whether a name is a property or
// a method comes from the object's type description; an object without one
// gives every member as a callable whose valueOf and toString read the
// property. A failed call raises a script error whose message (and
// "description") is the object's error text and whose "number" is its code.
//
// Values cross as: empty <-> undefined, null <-> null, booleans, numbers
// (whole numbers within 32 bits come back as integers, others as doubles;
// 64-bit integers and currency go as numbers), strings, dates <-> Date
// (TDateTime taken as UTC), one-dimensional arrays <-> arrays, automation
// objects <-> script objects (a script object that wraps one goes back as
// the same object); other script values go as their text.
//
// Failures are EOleException with the error's Description as message; the
// control's Error() keeps the details of the last one. A time limit
// (Timeout, ms) stops a script that runs too long, and the engine's memory
// is capped (ScriptHeapLimit of platform/script/duktape/DukHeap.h, read when
// the control makes its engine): a script that needs more fails with
// "Script ran out of memory: ...". The control belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

class TScriptControl;
class TScriptModule;

namespace scriptdetail {
struct TEngine;
}

// What the control reports about its last failure.
struct TScriptError {
  int32_t Number = 0;      // the status code
  WideString Source;       // "JScript compilation error", "JScript runtime error", ...
  WideString Description;  // the message
  WideString Text;         // the source line, when known
  int32_t Line = 0;        // 1-based; 0 when unknown
  int32_t Column = 0;
  void Clear() { *this = TScriptError(); }
};

class TScriptModule {
 public:
  const WideString& Name() const { return FName; }
  // Compiles Code into the module and runs its top level.
  void AddCode(const WideString& code);
  // Runs the procedure (a function of the module, or visible to it) with
  // the arguments; its result.
  Variant Run(const WideString& procedureName, const std::vector<Variant>& params = {});
  // The value of an expression / runs statements, in the module.
  Variant Eval(const WideString& expression);
  void ExecuteStatement(const WideString& statement);

  TScriptModule(TScriptControl& control, WideString name) : FControl(control), FName(std::move(name)) {}

 private:
  TScriptControl& FControl;
  WideString FName;
};

// The modules of a control: "Global" first, then the added ones.
class TScriptModules {
 public:
  int Count() const { return int(FModules.size()); }
  // By position, from 0; EOleException for a position outside the list.
  TScriptModule& Item(int index);
  // By name (case-insensitive); EOleException when there is none.
  TScriptModule& Item(const WideString& name);
  // nullptr when there is none.
  TScriptModule* Find(const WideString& name);
  // A new module; EOleException when the name is blank or taken.
  TScriptModule& Add(const WideString& name);

 private:
  friend class TScriptControl;
  explicit TScriptModules(TScriptControl& control) : FControl(control) {}
  TScriptControl& FControl;
  std::vector<std::unique_ptr<TScriptModule>> FModules;
};

class TScriptControl {
 public:
  // The identifiers the original component was known by.
  static constexpr TGUID CLSID = GUIDOf("{0E59F1D5-1FBE-11D0-8FF2-00A0D10038BC}");
  static constexpr TGUID IID = GUIDOf("{0E59F1D3-1FBE-11D0-8FF2-00A0D10038BC}");
  static constexpr std::u16string_view GlobalModuleName = u"Global";
  // The default time limit, as the original's.
  static constexpr int32_t DefaultTimeout = 10000;
  static constexpr int32_t NoTimeout = -1;

  TScriptControl();
  ~TScriptControl();
  TScriptControl(const TScriptControl&) = delete;
  TScriptControl& operator=(const TScriptControl&) = delete;

  // "JScript" (also "JavaScript", "ECMAScript"), any case. Any other
  // language fails with EOleException naming it. Changing the language
  // resets the control.
  const WideString& Language() const { return FLanguage; }
  void SetLanguage(const WideString& language);

  // Whether scripts may show user interface; nothing here shows any.
  bool AllowUI() const { return FAllowUI; }
  void SetAllowUI(bool allow) { FAllowUI = allow; }

  // The time limit of one call into the engine (adding code, running a
  // procedure), in milliseconds; 0 or less (NoTimeout) means none. A script
  // stopped by it fails with "Script execution timed out after N ms".
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t ms) { FTimeout = ms; }

  // Makes Object reachable under Name in every module; with AddMembers its
  // members are also reachable without the name (looked up when used, after
  // the script's own names). A name given twice fails.
  void AddObject(const WideString& name, IDispatch* object, bool addMembers = false);

  TScriptModules& Modules();
  TScriptError& Error() { return FError; }

  // Drops all code, modules and objects; the language and settings stay.
  void Reset();

  // The same on the "Global" module.
  void AddCode(const WideString& code) { Modules().Item(WideString(GlobalModuleName)).AddCode(code); }
  Variant Run(const WideString& procedureName, const std::vector<Variant>& params = {}) {
    return Modules().Item(WideString(GlobalModuleName)).Run(procedureName, params);
  }
  Variant Eval(const WideString& expression) { return Modules().Item(WideString(GlobalModuleName)).Eval(expression); }

 private:
  friend class TScriptModule;
  friend class TScriptModules;
  scriptdetail::TEngine& Engine();
  void EnsureLanguage() const;

  WideString FLanguage;
  bool FAllowUI = true;
  int32_t FTimeout = DefaultTimeout;
  TScriptError FError;
  TScriptModules FModules{*this};
  std::unique_ptr<scriptdetail::TEngine> FEngine;
};
