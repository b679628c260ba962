// The handler types of grams and instructions, and what the interpreter
// needs of its neighbours that are built elsewhere: the application's hook
// directory, the binding of events to script methods and the condition
// language of Skip properties. Each neighbour is reached through a small
// replaceable service, so the interpreter can be linked and tested before
// (and without) them; the owning subsystem installs its implementation at
// start-up.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "foundation/WideStrings.h"
#include "platform/com/StdXML.h"
#include "platform/com/Variant.h"

class TXMLInstruction;

// ---- handlers (the method pointers of the action component) -------------------------
// Every instruction event has the one form below; After... events pass a
// Skip that nobody reads. InputDoc and OutputDoc are the gram's documents,
// Input and Output those the instruction runs on.
using TXMLInstructionEventProc =
    std::function<void(IXMLInstruction* Instruction, IXMLCursor* InputDoc, IXMLCursor* OutputDoc,
                       IXMLCursor* Input, IXMLCursor* Output, bool& Skip)>;
struct TXMLInstructionEvent {
  TXMLInstructionEventProc Proc;
  explicit operator bool() const { return bool(Proc); }
};
using TBeforeInstructionEvent = TXMLInstructionEvent;
using TBeforeInternalInstructionEvent = TXMLInstructionEvent;
using TAfterInternalInstructionEvent = TXMLInstructionEvent;
using TAfterInstructionEvent = TXMLInstructionEvent;

// The module's resolver of "Event" bindings with Script "0": the published
// method of the module (blank: the owner's own module), or an empty handler
// when the module or the method is not found.
struct TFindEventHandler {
  std::function<TXMLInstructionEvent(const WideString& ModuleName, const WideString& MethodName)> Proc;
  explicit operator bool() const { return bool(Proc); }
};

using TBeforeXMLGramEvent = std::function<void(IXMLGram* Gram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc, bool& Skip)>;
using TAfterXMLGramEvent = std::function<void(IXMLGram* Gram, IXMLCursor* InputDoc, IXMLCursor* OutputDoc)>;
using TXMLAbortEvent = TAfterXMLGramEvent;
using TXMLCompensateEvent = TAfterXMLGramEvent;

// ---- hooks ---------------------------------------------------------------------------
// The application's directory of hooks by event signature (the application
// server implements it; TXMLApplication.FindHooks).
class IXMLHookDirectory {
 public:
  virtual ~IXMLHookDirectory() = default;
  virtual bool FindHooks(const WideString& signature) = 0;
};
// Installs the directory (none: no event has hooks). Not owned.
void SetXMLHookDirectory(IXMLHookDirectory* directory);
// True when the installed directory has hooks under the signature.
bool FindHooks(const WideString& signature);

// ---- script events -----------------------------------------------------------------------
struct TScriptEventServices {
  // Reads Element's binding of EventName into Event (Script: a script
  // binding, else a method binding); clears Event when there is none.
  std::function<void(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName,
                     TScriptEvent& Event, bool Script)>
      InitEvent;
  // Runs the bound script method with the arguments.
  std::function<void(IXMLCollection2* Collection, const TScriptEvent& Event, std::vector<Variant> Args)>
      ScriptInvoke;
};
// Installs the binding services; an empty member keeps the default.
void SetScriptEventServices(TScriptEventServices services);
// Without a service: Event is cleared (nothing is ever bound).
void InitEvent(IXMLCursor* Element, const WideString& BasePath, const WideString& EventName,
               TScriptEvent& Event, bool Script);
// Nothing when Event.MethodName is blank. A bound event without a service
// fails with "ScriptInvoke - no script host for " + MethodName.
void ScriptInvoke(IXMLCollection2* Collection, const TScriptEvent& Event, std::vector<Variant> Args);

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
// Installs the condition language. Without one, a condition text fails to
// prepare with "No condition language is installed".
void SetConditionLanguage(TConditionLanguage language);
const TConditionLanguage& ConditionLanguage();
