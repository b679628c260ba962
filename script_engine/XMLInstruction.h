// TXMLInstruction: the base of every XMLGram instruction, and
// TXMLInstructions, the ordered list that holds a gram's top level and the
// children of each instruction.
//
// The base reads what every instruction has (Name, Skip, the trace texts
// and the event bindings) from its element, and runs the instruction: the
// skip test, BeforeInstruction, DoProcess, AfterInstruction, with timing,
// debugger items, trace lines and one request log line per failing layer.
// A class adds its own work by overriding PrepareFromDOMElement (calling
// the base first) and DoProcess; it fires BeforeInternalInstruction and
// AfterInternalInstruction around each inner step of its own.
//
// Lifetime: an instruction holds one reference to itself from its
// creation, so releasing interface references never frees it; its owner
// (the gram or the parent instruction) calls Free. A reference still held
// elsewhere keeps the object alive until it is released.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/Stats.h"
#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/Object.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLGramEvents.h"

// The statistics of an instruction's events, for the statistics pages.
#define TAVRIK_IXMLINSTRUCTION2(M, X)                     \
  M(X, TStats*, GetAfterInstructionStats, (), ())         \
  M(X, TStats*, GetAfterInternalInstructionStats, (), ()) \
  M(X, TStats*, GetBeforeInstructionStats, (), ())        \
  M(X, TStats*, GetBeforeInternalInstructionStats, (), ())
TAVRIK_PLAIN_INTERFACE(IXMLInstruction2, IXMLInstruction, "{16F3AFFD-A3D5-4025-A71C-6E4A8615721B}",
                       TAVRIK_IXMLINSTRUCTION2)

class TXMLInstruction;

// Instructions by name (case-insensitive, blank names and duplicates
// allowed), in order. The list does not free its instructions: its owner does.
class TXMLInstructions : public TWideStrings {
 public:
  TXMLInstruction* Items(int index) const;
  void SetItems(int index, TXMLInstruction* instruction);
  // Frees every instruction (each frees its own children) and empties the list.
  void FreeAll();
};

// The property Name of an instruction element: the text of the child
// element Name, else the attribute Name.
WideString GetElementValue(IXMLCursor* Element, const WideString& Name);

// The globals of Skip conditions.
inline constexpr std::u16string_view kSkipGlobals =
    u"Context,Cookies,InitParams,GlobalParams,HTTPFields,HTTPParams,OutputDoc,Session";

enum TInstructionEvent : int {
  ieBeforeInstruction,
  ieBeforeInternalInstruction,
  ieAfterInternalInstruction,
  ieAfterInstruction
};
// "BeforeInstruction", ...
const char16_t* InstructionEventName(TInstructionEvent event);

class TXMLGram;

// What an instruction's failures name of the gram that holds it, beyond
// IXMLGram2: the file its script was read from ('' for a script read from
// no file). The gram implements it, so an instruction needs no more of it.
class IXMLGramSource {
 public:
  virtual const WideString& GetGramFileName() const = 0;

 protected:
  ~IXMLGramSource() = default;
};

class TXMLInstruction : public TObject, public TAutoIntfObject<DualImpl<IXMLInstruction>, IXMLInstruction2> {
 public:
  // Releases the self-reference after freeing the children.
  void Free();

  // ---- IXMLInstruction ----
  void PrepareFromDOMElement(IXMLCursor* Element) override;
  void Process(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) final;
  WideString GetName() override { return FName; }
  TComPtr<IUnknown> GetObject() override { return TComPtr<IUnknown>(static_cast<IXMLInstruction*>(this)); }
  WideString GetOperation() override { return FOperation; }
  bool GetPreserveContext() override { return FPreserveContext; }
  bool GetSkip() override { return FSkip; }
  void SetSkip(bool Value) override { FSkip = Value; }

  // ---- IXMLInstruction2 ----
  TStats* GetAfterInstructionStats() override { return &FStats[ieAfterInstruction]; }
  TStats* GetAfterInternalInstructionStats() override { return &FStats[ieAfterInternalInstruction]; }
  TStats* GetBeforeInstructionStats() override { return &FStats[ieBeforeInstruction]; }
  TStats* GetBeforeInternalInstructionStats() override { return &FStats[ieBeforeInternalInstruction]; }
  TStats* GetProcessStats() { return &FProcessStats; }

  // ---- the four events ----
  virtual void DoBeforeInstruction(IXMLCursor* Input, IXMLCursor* Output, bool& Skip);
  virtual void DoBeforeInternalInstruction(IXMLCursor* Input, IXMLCursor* Output, bool& Skip);
  virtual void DoAfterInternalInstruction(IXMLCursor* Input, IXMLCursor* Output);
  virtual void DoAfterInstruction(IXMLCursor* Input, IXMLCursor* Output);

  // ---- the tree ----
  // Set by the tree builder before PrepareFromDOMElement; not counted (the
  // gram frees its instructions before it goes).
  void SetXMLGram(IXMLGram2* gram) { FXMLGram = gram; }
  IXMLGram2* XMLGram() const { return FXMLGram; }
  TXMLInstructions* Children() const { return FChildren.get(); }
  // The line of the instruction's element in its script (0: unknown).
  int32_t Line() const { return FLine; }
  // The child list, created when absent.
  TXMLInstructions* ObtainChildren();

  // ---- conditions ----
  // The prepare-time form of a condition property: no tree for a blank
  // text or for a text holding "{$name}" references (their names are then
  // in Variables, when given).
  std::unique_ptr<TConditionTree> ParsePropertyEx(const WideString& Text, std::u16string_view Globals,
                                                  TWideStrings* Variables,
                                                  std::u16string_view DefaultGlobal = u"Context");
  // The run-time form for a text with references: expanded against the
  // request, parsed and evaluated; false without variables.
  bool ParseAndEvalExpEx(const WideString& Text, TWideStrings* Variables, std::u16string_view Globals = kSkipGlobals);
  bool EvaluateRule(TConditionTree& Tree, IXMLCursor* Input, IXMLCursor* Output, const WideString& RuleName);

  // The current request of the gram's collection (none without them).
  TComPtr<IXMLRequest> CurrentRequest() const;

  // ---- what PrepareFromDOMElement read (for the owner and the tests) ----
  const TXMLInstructionEvent& Handler(TInstructionEvent e) const { return FHandlers[e]; }
  const TScriptEvent& ScriptEvent(TInstructionEvent e) const { return FScriptEvents[e]; }
  const TScriptEvent& MethodBinding(TInstructionEvent e) const { return FMethodBindings[e]; }
  bool HookFlag(TInstructionEvent e) const { return FHooks[e]; }
  const WideString& TraceText(TInstructionEvent e) const { return FTraceTexts[e]; }
  // Something runs at the event besides a debugged request's step: a code
  // handler, a script method, a hook, or a trace text at debug level.
  bool EventBound(TInstructionEvent e) const;
  const TWideStrings& SkipVariables() const { return FSkipVariables; }
  bool HasSkipExpression() const { return bool(FSkipExpression); }

 protected:
  // ClassName is the class's own name ("TBlock"); the Operation is the
  // name without its first character.
  explicit TXMLInstruction(std::u16string_view ClassName);
  ~TXMLInstruction() override;

  // The instruction's own work; the base runs the children.
  virtual void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output);

  bool FPreserveContext = false;
  WideString FName;
  WideString FOperation;
  int32_t FLine = 0;  // of its element in the script; 0: unknown

 private:
  void DoEvent(TInstructionEvent event, IXMLCursor* Input, IXMLCursor* Output, bool* Skip);
  WideString Where() const;
  void FreeChildren();

  TStats FProcessStats;
  TStats FStats[4];
  TScriptEvent FMethodBindings[4];
  TXMLInstructionEvent FHandlers[4];
  bool FHooks[4] = {false, false, false, false};
  TScriptEvent FScriptEvents[4];
  bool FSkip = false;
  std::unique_ptr<TConditionTree> FSkipExpression;
  TWideStrings FSkipVariables;
  WideString FSkipText;
  WideString FTraceTexts[4];
  std::unique_ptr<TXMLInstructions> FChildren;
  IXMLGram2* FXMLGram = nullptr;
};

// The instruction object behind an interface of one (none for others).
TXMLInstruction* InstructionObject(IXMLInstruction* instruction);

// A group of instructions: nothing beyond the base (runs its children).
class TBlock : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TBlock";
  TBlock() : TXMLInstruction(ClassName) {}
};
