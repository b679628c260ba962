/*
 * Runs JScript source and procedures in Duktape and brings results back as variants and failures
 * as EOleException. The module methods that run code lead to Perform, which gets the module's
 * thread from TEngine::Context, opens a TEntry for the time limit and runs CallProtected under
 * duk_safe_call. After a failure it tests for timeout, then memory, then reads the thrown value.
 * The engine is made on first use, once a language is set, and all modules share it until Reset
 * drops it. Each protected call leaves one value on the Duktape stack, and its caller pops it on
 * success and failure alike.
 */
#include "platform/script/ScriptControl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/com/HResult.h"
#include "platform/script/ScriptBridge.h"
#include "platform/script/duktape/DukHeap.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"

using namespace scriptdetail;

namespace scriptdetail {

// One Duktape heap per control. Its main thread is the "Global" module;
// every other module is a thread with a global object of its own whose
// prototype is the global object of "Global", so that the objects added to
// the control and the code of "Global" are seen everywhere.
struct TEngine final : TDukLimits {
  duk_context* heap = nullptr;
  // The contexts are borrowed: they are threads inside the heap and end with it.
  std::map<WideString, duk_context*> modules;  // by upper-cased name
  std::vector<WideString> objectNames;

  // The time limit of the current outermost call.
  int depth = 0;
  bool limited = false;
  // Set by TimedOut and read by Perform after the call has unwound, which is how a timeout is told
  // from an ordinary script error.
  bool expired = false;
  std::chrono::steady_clock::time_point deadline;

  TEngine();
  // The heap is destroyed in the destructor's body, while the limits object it was given (this
  // engine) still exists.
  ~TEngine() { duk_destroy_heap(heap); }

  // Once the deadline has passed the answer stays true while the call is limited, so a script that
  // catches the resulting error gains no more time. With no limited call running it is false.
  bool TimedOut() override {
    if (limited && !expired && std::chrono::steady_clock::now() >= deadline) expired = true;
    return limited && expired;
  }
  duk_context* Context(const WideString& module);
};

namespace {
// Duktape requires that a fatal error handler does not return, hence the abort.
void FatalError(void*, const char* message) {
  std::fprintf(stderr, "script engine: fatal error: %s\n", message ? message : "");
  std::abort();
}

const char* const kModuleKeyPrefix = DUK_HIDDEN_SYMBOL("module:");
}  // namespace

TEngine::TEngine() {
  // The heap keeps a pointer to this engine for its limits, so the engine must stay at one
  // address; the control holds it by unique_ptr.
  heap = CreateLimitedHeap(this, FatalError);
  if (!heap) throw EOutOfMemory(u"The script engine could not be created");
}

// Module threads are made on first use and then found again by upper-cased name, so "Events" and
// "EVENTS" give the same thread.
duk_context* TEngine::Context(const WideString& module) {
  if (SameTextW(module, TScriptControl::GlobalModuleName)) return heap;
  WideString key = UpperW(module);
  auto it = modules.find(key);
  if (it != modules.end()) return it->second;
  duk_push_thread_new_globalenv(heap);
  duk_context* ctx = duk_get_context(heap, -1);
  // The heap stash keeps the thread alive.
  duk_push_heap_stash(heap);
  // The copy goes into the stash and the pop below removes the stash and the original. Without the
  // stash reference the collector could free the thread while the map still points to it.
  duk_dup(heap, -2);
  std::string stashKey = std::string(kModuleKeyPrefix) + ToCesu8(key);
  duk_put_prop_string(heap, -2, stashKey.c_str());
  duk_pop_2(heap);
  duk_push_global_object(ctx);
  // The global object of "Global" is pushed on the main thread's stack and moved to the new
  // thread's, where it becomes the prototype of the module's own global object. A name the module
  // lacks is then looked up in "Global".
  duk_push_global_object(heap);
  duk_xmove_top(ctx, heap, 1);
  duk_set_prototype(ctx, -2);
  duk_pop(ctx);
  modules[key] = ctx;
  return ctx;
}

}  // namespace scriptdetail

namespace {

bool IsJScript(const WideString& language) {
  for (const char16_t* name : {u"JScript", u"JavaScript", u"ECMAScript", u"JS"})
    if (SameTextW(language, name)) return true;
  return false;
}

// Clearing first keeps a line number from an earlier script error out of this one.
[[noreturn]] void Raise(TScriptError& error, int32_t number, const WideString& source, const WideString& description) {
  error.Clear();
  error.Number = number;
  error.Source = source;
  error.Description = description;
  throw EOleException(description, number, source, WideString(), 0);
}

// The time limit of one outermost entry into the engine.
class TEntry {
 public:
  // A script can call an object that calls back into the control. Such a nested entry finds depth
  // above 0 and keeps the outer deadline: with a limit of 10000 ms, a call nested at 9000 ms has
  // 1000 ms left, whatever the timeout is by then.
  TEntry(TEngine& engine, int32_t timeoutMs) : state_(engine) {
    if (state_.depth++ == 0) {
      state_.expired = false;
      state_.MemoryExhausted = false;
      state_.limited = timeoutMs > 0;
      state_.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }
  }
  ~TEntry() {
    if (--state_.depth == 0) state_.limited = false;
  }
  TEntry(const TEntry&) = delete;
  TEntry& operator=(const TEntry&) = delete;

 private:
  TEngine& state_;
};

enum class TCallKind { Program, Eval, Run };

struct TCall {
  TCallKind kind;
  // The pointers are borrowed from Perform's arguments, which outlive the protected call.
  const WideString* text;      // the code, or the procedure's name
  const WideString* fileName;  // the module's name, for messages
  const std::vector<Variant>* params;
  Variant result;
};

// Runs inside duk_safe_call, so an error raised while looking up, converting arguments, compiling
// or running comes back to Perform as a return code with the error value on the stack.
duk_ret_t CallProtected(duk_context* ctx, void* udata) {
  auto& call = *static_cast<TCall*>(udata);
  if (call.kind == TCallKind::Run) {
    std::string name = ToCesu8(*call.text);
    // The lookup follows the prototype of the global object, so a procedure defined in "Global"
    // can be run through any module.
    duk_get_global_lstring(ctx, name.data(), name.size());
    if (!duk_is_callable(ctx, -1))
      ThrowScriptError(ctx, Format(u"Unknown name '%s'", {*call.text}), DISP_E_UNKNOWNNAME);
    for (const Variant& p : *call.params) PushVariant(ctx, p);
    // The call takes the function and its arguments off the stack and leaves one result. With two
    // parameters, three values become one, which GetVariant reads at -1.
    duk_call(ctx, duk_idx_t(call.params->size()));
  } else {
    std::string code = ToCesu8(*call.text);
    PushWide(ctx, *call.fileName);
    // Takes the file name pushed just before from the stack and leaves the compiled function. The
    // eval flag makes the value of the last expression statement the function's result.
    duk_compile_lstring_filename(ctx, call.kind == TCallKind::Eval ? DUK_COMPILE_EVAL : 0, code.data(), code.size());
    duk_call(ctx, 0);
  }
  call.result = call.kind == TCallKind::Program ? Variant() : GetVariant(ctx, -1);
  // Nothing is returned on the script stack, so duk_safe_call supplies undefined as the one result
  // that Perform asked for.
  return 0;
}

// What a thrown value says about itself; read in a protected call, since
// a script may throw any object.
struct TErrorDetails {
  bool syntax = false;
  WideString description;
  // Used when the thrown value has no numeric "number" property, as with a plain throw new
  // Error("x").
  double number = double(DISP_E_EXCEPTION);
  double line = 0;
};

duk_ret_t ReadErrorDetails(duk_context* ctx, void* udata) {
  auto& d = *static_cast<TErrorDetails*>(udata);
  // The thrown value sits below the (empty) frame of this call.
  d.syntax = duk_get_error_code(ctx, -1) == DUK_ERR_SYNTAX_ERROR;
  // A script may throw anything: throw "stop" gives the description "stop", while an Error gives
  // its message property below.
  if (!duk_is_error(ctx, -1)) d.description = GetWide(ctx, -1);
  if (duk_is_object(ctx, -1)) {
    if (duk_is_error(ctx, -1)) {
      duk_get_prop_string(ctx, -1, "message");
      d.description = GetWide(ctx, -1);
      duk_pop(ctx);
    }
    // ThrowScriptError sets this property, so the code of a failure raised by the bridge survives
    // the trip through the script: an unknown procedure name arrives here as DISP_E_UNKNOWNNAME.
    duk_get_prop_string(ctx, -1, "number");
    if (duk_is_number(ctx, -1)) d.number = duk_get_number(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) d.line = duk_get_number(ctx, -1);
    duk_pop(ctx);
  }
  return 0;
}

}  // namespace

// ---- TScriptModule --------------------------------------------------------------------

namespace {
Variant Perform(TScriptControl& control, TScriptError& error, TEngine& engine, const WideString& module, TCallKind kind,
                const WideString& text, const std::vector<Variant>& params) {
  duk_context* ctx = engine.Context(module);
  error.Clear();
  TCall call{kind, &text, &module, &params, {}};
  duk_int_t rc;
  {
    // The entry closes before the error is examined. At the outermost level that switches the
    // limit off, so reading the details is not cut short, but it leaves expired set for the test
    // below.
    TEntry entry(engine, control.Timeout());
    rc = duk_safe_call(ctx, CallProtected, &call, 0, 1);
  }
  if (rc == DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    return std::move(call.result);
  }
  // Tested before the thrown value is looked at, since what the script finally threw may say
  // nothing of the timeout. If this was a nested call, the outer one still has its deadline, and
  // its next check sets the flag again.
  if (engine.expired) {
    duk_pop(ctx);
    engine.expired = false;
    Raise(error, E_ABORT, u"JScript runtime error",
          Format(u"Script execution timed out after %d ms", {control.Timeout()}));
  }
  // Reads and clears the flag in one step, so that a later failure is not blamed on memory.
  if (engine.MemoryExhausted.exchange(false)) {
    duk_pop(ctx);
    Raise(error, E_OUTOFMEMORY, u"JScript runtime error",
          Format(u"Script ran out of memory: its heap is limited to %d bytes", {int64_t(engine.MemoryLimit())}));
  }
  // The error value is at the top of the stack.
  TErrorDetails details;
  // The error value is passed as the one argument and replaced by one result, so a single pop
  // balances the stack even if a getter of the thrown object raises. Details read up to that point
  // are kept, the rest stay at their defaults.
  duk_safe_call(ctx, ReadErrorDetails, &details, 1, 1);
  duk_pop(ctx);
  if (details.description.empty()) details.description = u"Script error";
  error.Clear();
  error.Number = int32_t(details.number);
  error.Source = details.syntax ? u"JScript compilation error" : u"JScript runtime error";
  error.Description = details.description;
  error.Line = int32_t(details.line);
  throw EOleException(details.description, error.Number, error.Source, WideString(), 0);
}
}  // namespace

// FControl.Engine() is evaluated as an argument, so with no language set this raises before any
// code is compiled. What the code declares stays in the module's global object for later calls.
void TScriptModule::AddCode(const WideString& code) {
  Perform(FControl, FControl.Error(), FControl.Engine(), FName, TCallKind::Program, code, {});
}

Variant TScriptModule::Run(const WideString& procedureName, const std::vector<Variant>& params) {
  return Perform(FControl, FControl.Error(), FControl.Engine(), FName, TCallKind::Run, procedureName, params);
}

Variant TScriptModule::Eval(const WideString& expression) {
  return Perform(FControl, FControl.Error(), FControl.Engine(), FName, TCallKind::Eval, expression, {});
}

void TScriptModule::ExecuteStatement(const WideString& statement) {
  Perform(FControl, FControl.Error(), FControl.Engine(), FName, TCallKind::Program, statement, {});
}

// ---- TScriptModules ------------------------------------------------------------------

TScriptModule& TScriptModules::Item(int index) {
  if (index < 0 || index >= Count())
    Raise(FControl.Error(), DISP_E_BADINDEX, u"ScriptControl", HResultMessage(DISP_E_BADINDEX));
  return *FModules[size_t(index)];
}

TScriptModule& TScriptModules::Item(const WideString& name) {
  if (TScriptModule* m = Find(name)) return *m;
  Raise(FControl.Error(), DISP_E_BADINDEX, u"ScriptControl", Format(u"Module '%s' not found", {name}));
}

TScriptModule* TScriptModules::Find(const WideString& name) {
  for (auto& m : FModules)
    if (SameTextW(m->Name(), name)) return m.get();
  return nullptr;
}

TScriptModule& TScriptModules::Add(const WideString& name) {
  // Trimming serves the blank test alone; the name is compared and stored as given, spaces
  // included.
  if (TrimW(name).empty()) Raise(FControl.Error(), E_INVALIDARG, u"ScriptControl", u"A module needs a name");
  if (Find(name))
    Raise(FControl.Error(), E_INVALIDARG, u"ScriptControl", Format(u"Module '%s' already exists", {name}));
  // Modules are held by pointer, so references returned earlier stay valid as the list grows. The
  // Duktape thread is not made here but at the module's first call.
  FModules.push_back(std::make_unique<TScriptModule>(FControl, name));
  return *FModules.back();
}

// ---- TScriptControl ------------------------------------------------------------------

TScriptControl::TScriptControl() = default;

// Defined here because the header only declares TEngine, and unique_ptr needs the complete type to
// delete it.
TScriptControl::~TScriptControl() = default;

void TScriptControl::SetLanguage(const WideString& language) {
  if (!IsJScript(language))
    Raise(FError, E_INVALIDARG, u"ScriptControl",
          Format(u"The script language '%s' is not supported: only JScript can run here", {language}));
  // The names are compared, not the engines behind them: going from "JScript" to "JavaScript"
  // resets the control, while "jscript" to "JScript" keeps its code.
  if (!FLanguage.empty() && !SameTextW(FLanguage, language)) Reset();
  FLanguage = language;
}

void TScriptControl::EnsureLanguage() const {
  if (FLanguage.empty())
    throw EOleException(u"The script language has not been set", E_UNEXPECTED, u"ScriptControl", WideString(), 0);
}

TEngine& TScriptControl::Engine() {
  EnsureLanguage();
  if (!FEngine) FEngine = std::make_unique<TEngine>();
  return *FEngine;
}

// Adds "Global" when it is missing, at first use and again after Reset. Since callers reach the
// list through here, it takes position 0.
TScriptModules& TScriptControl::Modules() {
  if (!FModules.Find(WideString(GlobalModuleName))) FModules.Add(WideString(GlobalModuleName));
  return FModules;
}

void TScriptControl::AddObject(const WideString& name, IDispatch* object, bool addMembers) {
  TEngine& engine = Engine();
  if (TrimW(name).empty()) Raise(FError, E_INVALIDARG, u"ScriptControl", u"An object needs a name");
  if (!object) Raise(FError, E_INVALIDARG, u"ScriptControl", Format(u"No object given for '%s'", {name}));
  // Object names are compared exactly, as script names are, so "Context" and "context" can both be
  // added; module names ignore case.
  for (const WideString& n : engine.objectNames)
    if (n == name)
      Raise(FError, E_INVALIDARG, u"ScriptControl", Format(u"An object named '%s' has already been added", {name}));
  duk_context* ctx = engine.heap;
  struct TAdd {
    const WideString* name;
    IDispatch* object;
    bool members;
  } add{&name, object, addMembers};
  // A lambda without captures, as Duktape takes a plain function pointer; its inputs travel in
  // TAdd.
  auto fn = [](duk_context* c, void* udata) -> duk_ret_t {
    auto& a = *static_cast<TAdd*>(udata);
    duk_push_global_object(c);
    PushDispatch(c, a.object);
    std::string key = ToCesu8(*a.name);
    duk_put_prop_lstring(c, -2, key.data(), key.size());
    // Runs after the object itself is in place. DefineMembers skips names already there, so a
    // member with the object's own name does not replace it.
    if (a.members) DefineMembers(c, -1, a.object);
    duk_pop(c);
    return 0;
  };
  if (duk_safe_call(ctx, fn, &add, 0, 1) != DUK_EXEC_SUCCESS) {
    WideString message = GetWide(ctx, -1);
    duk_pop(ctx);
    Raise(FError, E_UNEXPECTED, u"ScriptControl", message);
  }
  duk_pop(ctx);
  // Recorded after success, so a name whose adding failed can be tried again.
  engine.objectNames.push_back(name);
}

// Ends the heap with its threads and objects, and the TScriptModule objects too, so references
// from Modules() must not be used afterwards. The next use builds a new engine and a new "Global".
void TScriptControl::Reset() {
  FEngine.reset();
  FModules.FModules.clear();
  FError.Clear();
}
