/*
 * Prepares and runs instructions, and fires their events. Preparation resolves handlers, script
 * methods, hook flags, trace texts and the skip condition into members, which Process and DoEvent
 * then read at each run. Process tests the condition, fires the before event, does the
 * instruction's work and fires the after event; a skip at either of the first two steps drops the
 * rest. Failures pass through context handlers that log or extend the message at each layer. The
 * gram pointer must be set before preparation, because handlers, service name and request are
 * reached through it.
 */
#include "script_engine/XMLInstruction.h"

#include "foundation/ConfigCheck.h"
#include "foundation/Errors.h"
#include "foundation/XMLUtils.h"
#include "platform/com/TypeLib.h"
#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGramSupport.h"

TAVRIK_PLAIN_DECL(IXMLInstruction2, "StdTavrik", TAVRIK_IXMLINSTRUCTION2)

using namespace gram;

// ---- the list -------------------------------------------------------------------------

TXMLInstruction* TXMLInstructions::Items(int index) const { return static_cast<TXMLInstruction*>(GetObject(index)); }

// Only the pointer in the slot changes: the list owns nothing, so an instruction replaced here
// still has to be freed by its owner.
void TXMLInstructions::SetItems(int index, TXMLInstruction* instruction) { PutObject(index, instruction); }

void TXMLInstructions::FreeAll() {
  // An entry may carry a name without an object, hence the null test. Clear follows the loop
  // because the pointers are read from the list itself.
  for (int i = 0; i < Count(); ++i)
    if (TXMLInstruction* item = Items(i)) item->Free();
  Clear();
}

WideString GetElementValue(IXMLCursor* Element, const WideString& Name) {
  // An empty child element counts as absent: with an empty Name child and a Name="Price" attribute
  // the result is "Price".
  WideString value = Element->GetValue(Name);
  if (value.empty()) value = Element->GetValue(u"@" + Name);
  return value;
}

// These strings are part of what scripts depend on: preparation looks up event bindings, trace
// elements and hook signatures by them, so changing one unbinds existing scripts.
const char16_t* InstructionEventName(TInstructionEvent event) {
  switch (event) {
    case ieBeforeInstruction:
      return u"BeforeInstruction";
    case ieBeforeInternalInstruction:
      return u"BeforeInternalInstruction";
    case ieAfterInternalInstruction:
      return u"AfterInternalInstruction";
    case ieAfterInstruction:
      return u"AfterInstruction";
  }
  return u"";
}

TXMLInstruction* InstructionObject(IXMLInstruction* instruction) { return dynamic_cast<TXMLInstruction*>(instruction); }

// ---- life ---------------------------------------------------------------------------------

TXMLInstruction::TXMLInstruction(std::u16string_view ClassName)
    : TAutoIntfObject(GetStdXMLTypeLib(), IXMLInstruction::IID),
      FOperation(ClassName.empty() ? WideString() : WideString(ClassName.substr(1))) {
  AddRef();  // the self-reference, released by Free
}

TXMLInstruction::~TXMLInstruction() { FreeChildren(); }

void TXMLInstruction::FreeChildren() {
  // Taking the list out of the member first makes a repeated call harmless: after Free has emptied
  // it, the destructor's call finds nothing to do.
  if (!FChildren) return;
  std::unique_ptr<TXMLInstructions> children = std::move(FChildren);
  children->FreeAll();
}

void TXMLInstruction::Free() {
  AddFailureContext([&] { FreeChildren(); },
                    [&] {
                      // The line is made while this object is still there.
                      const WideString context =
                          u"TXMLInstruction.Destroy - Operation=" + FOperation + u" - Name=" + FName;
                      // This path ends by throwing and does not reach the Release below, so the
                      // self-reference is given up exactly once either way. The object may be gone
                      // after this line, which is why the text was built before it.
                      Release();
                      ReRaiseCurrentWithContext(context);
                    });
  Release();
}

TXMLInstructions* TXMLInstruction::ObtainChildren() {
  if (!FChildren) FChildren = std::make_unique<TXMLInstructions>();
  return FChildren.get();
}

// Looked up afresh on each call and not kept, so the result is whichever request the collection
// holds at that moment.
TComPtr<IXMLRequest> TXMLInstruction::CurrentRequest() const {
  if (!FXMLGram) return nullptr;
  TComPtr<IXMLCollection2> collection = FXMLGram->GetXMLCollection();
  return collection ? collection->GetXMLRequest() : nullptr;
}

// Where the instruction is written, for its failures: " - " + the real path
// of its script + ":" + its line; empty for a script read from no file.
WideString TXMLInstruction::Where() const {
  // The gram is asked for its second interface by a cross-cast, which also gives null when no gram
  // is set.
  auto* gram = dynamic_cast<IXMLGramSource*>(FXMLGram);
  if (!gram || gram->GetGramFileName().empty()) return {};
  return u" - " + ShownPath(gram->GetGramFileName()) + (FLine > 0 ? u":" + IntToStrW(FLine) : WideString());
}

// ---- preparing ------------------------------------------------------------------------------

void TXMLInstruction::PrepareFromDOMElement(IXMLCursor* Element) {
  auto work = [&] {
    // The name has to be read first, because the hook signatures and trace lines below are built
    // from it. The lower-case spelling is tried only when "Name" gave nothing.
    FName = GetElementValue(Element, u"Name");
    if (FName.empty()) FName = GetElementValue(Element, u"name");
    FLine = CursorLine(Element);
    TComPtr<IXMLRequest> request = CurrentRequest();
    TraceAt(4, request.get(), FOperation, [&] { return u"TXMLInstruction.PrepareFromDOMElement - Name: " + FName; });

    // Entries stay null where the gram has no handler, and all of them do without a gram.
    const TXMLInstructionEvent* fromGram[4] = {};
    WideString service, path;
    TFindEventHandler find;
    if (FXMLGram) {
      fromGram[ieBeforeInstruction] = FXMLGram->GetBeforeInstruction();
      fromGram[ieBeforeInternalInstruction] = FXMLGram->GetBeforeInternalInstruction();
      fromGram[ieAfterInternalInstruction] = FXMLGram->GetAfterInternalInstruction();
      fromGram[ieAfterInstruction] = FXMLGram->GetAfterInstruction();
      service = FXMLGram->GetServiceName();
      path = FXMLGram->GetXMLPath();
      if (const TFindEventHandler* f = FXMLGram->GetFindEventHandler()) find = *f;
    }
    // Each slot is overwritten, with an empty handler if need be, so nothing from an earlier
    // preparation remains.
    for (int e = 0; e < 4; ++e) FHandlers[e] = fromGram[e] ? *fromGram[e] : TXMLInstructionEvent();
    // For service Shop, instruction Price and the first event, the signature is
    // "Shop.Price.BeforeInstruction". DoEvent builds the same text when it runs the hooks, so the
    // two must stay alike.
    for (int e = 0; e < 4; ++e)
      FHooks[e] = FindHooks(service + u"." + FName + u"." + InstructionEventName(TInstructionEvent(e)));
    for (int e = 0; e < 4; ++e)
      GramInitEvent(Element, path, InstructionEventName(TInstructionEvent(e)), FScriptEvents[e], true);
    for (int e = 0; e < 4; ++e) {
      TScriptEvent& binding = FMethodBindings[e];
      GramInitEvent(Element, path, InstructionEventName(TInstructionEvent(e)), binding, false);
      // A method named in the element takes the place of the gram's own handler for that event.
      // This must come after the gram's handlers were copied, or they would overwrite it.
      if (!binding.MethodName.empty() && find) FHandlers[e] = find.Proc(binding.Module, binding.MethodName);
    }
    for (int e = 0; e < 4; ++e)
      FTraceTexts[e] = GetElementValue(Element, WideString(u"Trace/") + InstructionEventName(TInstructionEvent(e)));

    WideString skip = GetElementValue(Element, u"Skip");
    // Either a tree is kept, ready for each run, or the text is kept for expansion at run time;
    // Process relies on at most one of them being set. A blank condition leaves neither, and the
    // instruction is then not skipped by condition.
    FSkipExpression = ParsePropertyEx(skip, kSkipGlobals, &FSkipVariables);
    if (FSkipVariables.Count() > 0) FSkipText = skip;
  };
  AddFailureContext(work, [] { ReRaiseCurrentWithContext(u"TXMLInstruction.PrepareFromDOMElement"); });
}

// ---- conditions -----------------------------------------------------------------------------

void RaiseConditionError(const WideString& method, const WideString& name, const WideString& text,
                         const TConditionLanguage& language) {
  // Call this only while an exception is being handled: the bare throw below ends the program if
  // there is none.
  const WideString where = u" in Instruction: " + name + u" Expression: " + text;
  WideString context = method + u" - Error" + where;
  try {
    throw;
  } catch (const Exception& e) {  // anything else passes unchanged
    int32_t column = 0;
    TConditionErrorKind kind = TConditionErrorKind::Other;
    // Without a classifier the kind stays Other and the general "Error" wording, which has no
    // column, is used.
    if (language.Classify) kind = language.Classify(e, column);
    if (kind == TConditionErrorKind::Scanner)
      context = method + u" - Scanner error" + where + u" Col: " + IntToStrW(column);
    if (kind == TConditionErrorKind::Parser)
      context = method + u" - Parser error" + where + u" Col: " + IntToStrW(column);
  }
  // The inner handler has ended by now, so the current exception is again the one the caller was
  // handling, and the context is added to that.
  ReRaiseCurrentWithContext(context);
}

namespace {

// Turns a missing parser and an empty result into exceptions, so callers may use the returned tree
// without a null test.
std::unique_ptr<TConditionTree> ParseCondition(const WideString& text, std::u16string_view globals,
                                               std::u16string_view defaultGlobal, TXMLInstruction* owner) {
  const TConditionLanguage& language = ConditionLanguage();
  if (!language.Parse) throw Exception(u"No condition language is installed");
  std::unique_ptr<TConditionTree> tree = language.Parse(text, WideString(globals), WideString(defaultGlobal), owner);
  if (!tree) throw Exception(u"The condition gave no expression");
  return tree;
}
}  // namespace

std::unique_ptr<TConditionTree> TXMLInstruction::ParsePropertyEx(const WideString& Text, std::u16string_view Globals,
                                                                 TWideStrings* Variables,
                                                                 std::u16string_view DefaultGlobal) {
  if (TrimW(Text).empty()) return nullptr;
  // References are looked for only when the caller passes a list; with null, the text goes to the
  // parser as it stands.
  if (Variables) {
    ExtractVariables(Text, *Variables);
    if (Variables->Count() > 0) return nullptr;
  }
  return AddFailureContext([&] { return ParseCondition(Text, Globals, DefaultGlobal, this); },
                           [&] { RaiseConditionError(u"TXMLInstruction.ParsePropertyEx", FName, Text); });
}

bool TXMLInstruction::ParseAndEvalExpEx(const WideString& Text, TWideStrings* Variables, std::u16string_view Globals) {
  if (!Variables || Variables->Count() == 0) return false;
  auto work = [&] {
    TComPtr<IXMLCollection2> collection = FXMLGram ? FXMLGram->GetXMLCollection() : nullptr;
    // A value from the client may only stand in the condition as a plain token.
    if (TComPtr<IXMLRequest> request = CurrentRequest()) CheckConditionVariables(Text, request->GetContext().get());
    WideString expanded = collection ? collection->ExpandVariables(Text) : Text;
    // Parsed anew at each evaluation, since the expanded text can differ between requests; the
    // tree lives only for this statement.
    return ParseCondition(expanded, Globals, u"Context", this)->Evaluate();
  };
  return AddFailureContext(work, [&] { RaiseConditionError(u"TXMLInstruction.ParseAndEvalExpEx", FName, Text); });
}

bool TXMLInstruction::EvaluateRule(TConditionTree& Tree, IXMLCursor* /*Input*/, IXMLCursor* Output,
                                   const WideString& RuleName) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  // Stays open until the method returns, so the evaluation falls within this debugger item.
  TDebugItem item(request.get(), u"Rule", FOperation, RuleName);
  item.Dump(this, RuleName, Output);
  return Tree.Evaluate();
}

// ---- running ----------------------------------------------------------------------------------

void TXMLInstruction::Process(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  // An instruction skipped by its condition fires no events at all, while one skipped by its
  // before event misses both its work and the after event. Only a run that gets through all the
  // steps sets full and writes the Done line.
  TComPtr<IXMLRequest> request = CurrentRequest();
  IXMLRequest* req = request.get();
  TraceAt(4, req, FOperation, [&] { return FName + u" Process - Start"; });
  TEventTimer timer;
  bool full = false;
  auto work = [&] {
    // Left first, then booked: on every path, failure included.
    struct Booking {
      const TEventTimer& timer;
      TStats& stats;
      ~Booking() { timer.Book(stats); }
    } booking{timer, FProcessStats};
    TDebugItem item(req, u"TXMLInstruction", FOperation, FName);
    item.Dump(this, FName, FXMLGram ? FXMLGram->GetOutputDoc().get() : Output);
    bool skip = false;
    // The tree prepared in advance wins; a text with references is expanded and parsed here at
    // each run.
    if (FSkipExpression) {
      skip = EvaluateRule(*FSkipExpression, Input, Output, u"Skip");
    } else if (FSkipVariables.Count() > 0) {
      skip = ParseAndEvalExpEx(FSkipText, &FSkipVariables);
    }
    if (skip) {
      TraceAt(4, req, FOperation, [&] { return FName + u" Process - SkipExpression=True"; });
    } else {
      DoBeforeInstruction(Input, Output, skip);
      if (skip) {
        TraceAt(4, req, FOperation, [&] { return FName + u" Process - DoBeforeInstruction Skip=True"; });
      } else {
        try {
          DoProcess(Context, Input, Output);
        } catch (...) {
          // Only failures of the work itself are reported to the debugger here; DoEvent reports
          // those of the event handlers, which keeps one failure from being shown twice by the
          // same instruction.
          if (TComPtr<IXMLRequest2> r2 = Request2(req); r2 && r2->GetDebug())
            r2->DebugException(u"Process", FOperation, this, Output, nullptr, CurrentMessage());
          throw;
        }
        DoAfterInstruction(Input, Output);
        full = true;
      }
    }
  };
  AddFailureContext(work, [&] {
    WideString message = CurrentMessage();
    // As a failure travels up through nested instructions, each enclosing Process logs its own
    // line with its own name and place.
    LogError(req, u"TXMLInstruction.Process - Operation=" + FOperation + u" Name=" + FName + Where());
    TraceAt(1, req, FOperation, [&] { return FName + u" Process - Exception: " + message; });
  });
  if (full) TraceAt(4, req, FOperation, [&] { return FName + u" Process - Done "; });
}

// The children are run by the gram rather than by a loop here, so without a gram nothing runs. An
// override that wants its children run has to call this.
void TXMLInstruction::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  if (FChildren && FXMLGram) FXMLGram->ProcessXMLInstructions(FChildren.get(), Context, Input, Output);
}

void TXMLInstruction::DoBeforeInstruction(IXMLCursor* Input, IXMLCursor* Output, bool& Skip) {
  DoEvent(ieBeforeInstruction, Input, Output, &Skip);
}

void TXMLInstruction::DoBeforeInternalInstruction(IXMLCursor* Input, IXMLCursor* Output, bool& Skip) {
  DoEvent(ieBeforeInternalInstruction, Input, Output, &Skip);
}

void TXMLInstruction::DoAfterInternalInstruction(IXMLCursor* Input, IXMLCursor* Output) {
  // The null skip pointer marks an event that cannot skip anything; DoEvent then leaves FSkip
  // alone.
  DoEvent(ieAfterInternalInstruction, Input, Output, nullptr);
}

void TXMLInstruction::DoAfterInstruction(IXMLCursor* Input, IXMLCursor* Output) {
  DoEvent(ieAfterInstruction, Input, Output, nullptr);
}

bool TXMLInstruction::EventBound(TInstructionEvent e) const {
  // Method bindings need no test of their own, because preparation has already turned them into
  // handlers.
  return FHandlers[e] || !FScriptEvents[e].MethodName.empty() || FHooks[e] ||
         (LogLevelDebug && !FTraceTexts[e].empty());
}

// The event chain: code handler, then script, then hooks. Skip is given
// for the Before... events only.
void TXMLInstruction::DoEvent(TInstructionEvent event, IXMLCursor* Input, IXMLCursor* Output, bool* Skip) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  IXMLRequest* req = request.get();
  // An event with nothing bound to it and no trace text is only a step of a
  // debugged request (it runs for every row of a data instruction).
  if (!EventBound(event)) {
    TComPtr<IXMLRequest2> debugged = Request2(req);
    if (!debugged || !debugged->GetDebug()) return;
  }
  const WideString e = InstructionEventName(event);
  TComPtr<IXMLCursor> gramInput = FXMLGram ? FXMLGram->GetInputDoc() : nullptr;
  TComPtr<IXMLCursor> gramOutput = FXMLGram ? FXMLGram->GetOutputDoc() : nullptr;
  if (LogLevelDebug && !FTraceTexts[event].empty()) {
    TComPtr<IXMLCollection2> collection = FXMLGram ? FXMLGram->GetXMLCollection() : nullptr;
    WideString text = collection ? collection->ExpandVariables(FTraceTexts[event]) : FTraceTexts[event];
    TraceAt(4, req, FOperation, [&] { return FName + u"." + e + u" - " + text; });
  }
  TDebugItem step(req, u"Step", FOperation, e);
  step.Dump(this, e, gramOutput.get());
  const TXMLInstructionEvent& handler = FHandlers[event];
  const TScriptEvent& script = FScriptEvents[event];
  // Past this point something has to be called; an event with only a trace text, or only a
  // debugger step to show, is finished.
  if (!handler && script.MethodName.empty() && !FHooks[event]) return;
  auto work = [&] {
    TCallStackLine line(req, u"TXMLInstruction.Do" + e + u" - Name=" + FName);
    // Handlers take a bool by reference, so after events get this dummy, whose value goes nowhere.
    bool ignored = false;
    bool& skip = Skip != nullptr ? *Skip : ignored;
    // Makes the Skip property of the instruction agree with the argument, since a handler can
    // reach both.
    if (Skip != nullptr) FSkip = skip;
    if (handler) {
      TEventTimer timer;
      TDebugItem code(req, u"Event", FOperation, u"Code");
      handler.Proc(this, gramInput.get(), gramOutput.get(), Input, Output, skip);
      code.Dump(this, e, gramOutput.get());
      // Handler and script are timed separately but booked to the same event statistics. The
      // booking is not reached when the call throws.
      timer.Book(FStats[event]);
    }
    // A handler may decide through its argument or through the property, so both are passed on.
    // Once the decision is to skip, neither the script nor the hooks run.
    if (Skip != nullptr && SkipDecided(skip, FSkip)) return;
    if (!script.MethodName.empty()) {
      TEventTimer timer;
      TDebugItem item(req, u"Event", FOperation, u"Script");
      // The script method gets no skip argument; it sees and sets the value through the
      // instruction's Skip property, which is read back after the call.
      if (Skip != nullptr) FSkip = skip;
      TraceAt(4, req, FOperation, [&] { return FName + u" Do" + e + u" Script"; });
      TComPtr<IXMLCollection2> collection = FXMLGram ? FXMLGram->GetXMLCollection() : nullptr;
      // Script methods receive five arguments in this fixed order: the instruction, the gram's
      // input and output documents, then the input and output of this call.
      GramScriptInvoke(
          collection.get(), script,
          {Variant(static_cast<IDispatch*>(static_cast<IXMLInstruction*>(this))),
           Variant(static_cast<IDispatch*>(gramInput.get())), Variant(static_cast<IDispatch*>(gramOutput.get())),
           Variant(static_cast<IDispatch*>(Input)), Variant(static_cast<IDispatch*>(Output))});
      if (Skip != nullptr) skip = FSkip;
      item.Dump(this, e, gramOutput.get());
      timer.Book(FStats[event]);
    }
    // Reached even if the script asked to skip, and also when the hook flag is off but a handler
    // or script was bound: the flag only decides whether the event can end early.
    TComPtr<IXMLCollection2> collection = FXMLGram ? FXMLGram->GetXMLCollection() : nullptr;
    if (collection) {
      WideString signature = (FXMLGram ? FXMLGram->GetServiceName() : WideString()) + u"." + FName + u"." + e;
      TComPtr<IXMLContext> context = req ? req->GetContext() : nullptr;
      // Cleared first, so that a "1" left in the context by an earlier firing is not taken for an
      // answer from this one.
      if (Skip != nullptr && context) context->Set_Values(signature + u".Skip", WideString());
      collection->ExecuteHooks(signature, Input, Output);
      // Hooks answer through the context, for example with "Shop.Price.BeforeInstruction.Skip" set
      // to "1". Other values are ignored, so a hook can ask for a skip but cannot undo one the
      // script has set.
      if (Skip != nullptr && context && context->Get_Values(signature + u".Skip") == u"1") skip = true;
    }
  };
  AddFailureContext(work, [&] {
    WideString message = CurrentMessage();
    if (TComPtr<IXMLRequest2> r2 = Request2(req); r2 && r2->GetDebug())
      r2->DebugException(e, FOperation, this, Output, nullptr, message);
    LogError(req, u"TXMLInstruction.Do" + e + u" - Name=" + FName);
    TraceAt(1, req, FOperation, [&] { return FName + u" Do" + e + u" Exception: " + message; });
  });
}
