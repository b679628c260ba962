// The handler types of grams and instructions, and what the interpreter
// needs of its neighbours: the application (hooks and parameters), the
// binding of events to script methods and the condition language of Skip
// properties. Each is reached through a small replaceable service, so the
// interpreter can be linked and tested without them; the owning subsystem
// installs its implementation at start-up. The condition language is the
// expression parser unless another is installed.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/ServerNames.h"
#include "foundation/ServerServices.h"
#include "platform/com/StdXML.h"
#include "platform/com/Variant.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Object.h"
#include "platform/win/WideStrings.h"

class TXMLInstruction;

// ---- handlers ------------------------------------------------------------------------
// The event types of grams, instructions and the action components that
// serve them: one set for the script engine and the application server.
// Handlers are std::function objects; an empty one is an unassigned event.
// Sender is the object that fires the event (the gram, or the service that
// passes its gram's events on); InputDoc and OutputDoc are the gram's
// documents, Input and Output those an instruction runs on.
using TBeforeXMLGramEvent =
    std::function<void(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip)>;
using TAfterXMLGramEvent =
    std::function<void(TObject* Sender, IXMLGram* XMLGram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc)>;
using TXMLAbortEvent = TAfterXMLGramEvent;
using TXMLCompensateEvent = TAfterXMLGramEvent;
using TBeforeInstructionEvent =
    std::function<void(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                       IXMLCursor* Input, IXMLCursor* Output, bool& Skip)>;
using TBeforeInternalInstructionEvent = TBeforeInstructionEvent;
using TAfterInstructionEvent =
    std::function<void(TObject* Sender, IXMLInstruction* XMLInstruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                       IXMLCursor* Input, IXMLCursor* Output)>;
using TAfterInternalInstructionEvent = TAfterInstructionEvent;

// An instruction event's handler as a gram hands it to its instructions:
// one form for the four events (After... events pass a Skip that nobody
// reads). The owner of the gram builds it from a Before... or After...
// handler above.
using TXMLInstructionEventProc =
    std::function<void(IXMLInstruction* Instruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, IXMLCursor* Input,
                       IXMLCursor* Output, bool& Skip)>;
struct TXMLInstructionEvent {
  TXMLInstructionEventProc Proc;
  explicit operator bool() const { return bool(Proc); }
};

// The module's resolver of "Event" bindings with Script "0": the published
// method of the module (blank: the owner's own module), or an empty handler
// when the module or the method is not found.
struct TFindEventHandler {
  std::function<TXMLInstructionEvent(const WideString& ModuleName, const WideString& MethodName)> Proc;
  explicit operator bool() const { return bool(Proc); }
};

// ---- the application ------------------------------------------------------------------
// What the script engine asks of the application that hosts it, beyond
// what every layer asks (the init parameters, the application context
// and asynchronous execution, foundation/ServerServices.h). The
// application server implements it on TXMLApplication.
class IXMLGramApplication : public IXMLApplicationServices {
 public:
  // True when hooks are registered under the event signature.
  virtual bool FindHooks(const WideString& signature) = 0;
  // The application's root folder (blank when unknown).
  virtual WideString GetRootDir() { return WideString(); }
  // The data folder: the init parameter Tavrik_DefaultDataDir.
  virtual WideString GetDataDir() {
    TComPtr<IXMLContext> params = GetInitParams();
    return params ? params->GetValue(names::kDefaultDataDir) : WideString();
  }
  // The shared-cache switch (fixed at start-up): when on, every
  // collection's XML cache is the one application-wide map.
  virtual bool GetSharedXMLCache() { return false; }
};
// Installs the application as the application of every layer (none: no
// event has hooks and the application's parameters read as empty). Not
// owned.
inline void SetXMLGramApplication(IXMLGramApplication* application) { SetXMLApplicationServices(application); }
// The installed application's view for the script engine, or nullptr.
inline IXMLGramApplication* XMLGramApplication() { return XMLApplicationView<IXMLGramApplication>(); }
// True when the installed application has hooks under the signature.
bool FindHooks(const WideString& signature);
// The installed application's root folder ('' without one).
inline WideString XMLGramRootDir() {
  IXMLGramApplication* application = XMLGramApplication();
  return application ? application->GetRootDir() : WideString();
}

// ---- script events -----------------------------------------------------------------------
struct TScriptEventServices {
  // Reads Element's binding of EventName into Event (Script: a script
  // binding, else a method binding); clears Event when there is none.
  std::function<void(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName, TScriptEvent& Event,
                     bool Script)>
      InitEvent;
  // Runs the bound script method with the arguments.
  std::function<void(IXMLCollection2* Collection, const TScriptEvent& Event, std::vector<Variant> Args)> ScriptInvoke;
};
// Installs the binding services; an empty member keeps the default.
void SetScriptEventServices(TScriptEventServices services);
// Without an installed service these are the standard InitEvent and
// ScriptInvoke of XMLEvents.
void GramInitEvent(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName, TScriptEvent& Event,
                   bool Script);
// Nothing when Event.MethodName is blank.
void GramScriptInvoke(IXMLCollection2* Collection, const TScriptEvent& Event, std::vector<Variant> Args);

// ---- conditions ------------------------------------------------------------------------
// A parsed condition; evaluating reaches the request through the
// instruction it was parsed for.
class TConditionTree {
 public:
  virtual ~TConditionTree() = default;
  virtual bool Evaluate() = 0;
};

enum class TConditionErrorKind { Other, Scanner, Parser };

struct TConditionLanguage {
  // Parses Text with the comma text of Globals and the default global; the
  // globals are bound for Instruction. Raises on a syntax error.
  std::function<std::unique_ptr<TConditionTree>(const WideString& Text, const WideString& Globals,
                                                const WideString& DefaultGlobal, TXMLInstruction* Instruction)>
      Parse;
  // What a failure of Parse was: a scanner or parser error (with its
  // column) or anything else.
  std::function<TConditionErrorKind(const Exception& E, int32_t& Column)> Classify;
};
// Installs a condition language; one without Parse puts the standard one
// back: the expression parser with the standard globals read through the
// instruction (script_engine/XMLGramConditions.cpp).
void SetConditionLanguage(TConditionLanguage language);
TConditionLanguage StandardConditionLanguage();
const TConditionLanguage& ConditionLanguage();
// For use in a failure handler of a condition: the failure goes on with the
// context line Method + " - Scanner error in Instruction: " + Name +
// " Expression: " + Text + " Col: " + the column (" - Parser error" alike),
// or with " - Error" and no column for any other failure, as Language's
// Classify tells the kind.
[[noreturn]] void RaiseConditionError(const WideString& method, const WideString& name, const WideString& text,
                                      const TConditionLanguage& language = ConditionLanguage());
