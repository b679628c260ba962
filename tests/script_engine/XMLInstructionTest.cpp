// The instruction base: properties, event bindings, scripts, internal
// events and trace lines.
#include "GramTestSupport.h"

#include <unistd.h>

#include "foundation/Trace.h"
#include "foundation/XMLContext.h"
#include "platform/win/Paths.h"

using Lines = std::vector<std::string>;

namespace {

// A stand-in for the binding reader: the first Events/Event of the name
// whose Script is "0" (method binding) or anything else (script binding).
void InstallBindingReader() {
  TScriptEventServices services;
  services.InitEvent = [](IXMLCursor* element, const WideString& base, const WideString& name, TScriptEvent& event,
                          bool script) {
    // Clearing the event first means that a name without a matching binding leaves MethodName
    // empty, which the tests below read as "no binding".
    event = TScriptEvent();
    TComPtr<IXMLCursor> events = element->Select(u"Events/Event[Name='" + name + u"']");
    for (; !events->GetEOF(); events->Next()) {
      // A row is passed over when its kind is not the one asked for. With script true, a Script of
      // "0" gives true == true and is skipped. A row without a Script element reads as blank, so
      // it counts as a script binding.
      if ((events->GetValue(u"Script") == u"0") == script) continue;
      event.Module = events->GetValue(u"Module");
      event.MethodName = events->GetValue(u"MethodName");
      // The file name is taken relative to the base handed in by the caller: "s.js" under
      // C:\App\XML becomes C:\App\XML\s.js.
      event.FileName = base + u"\\" + events->GetValue(u"FileName");
      return;
    }
  };
  // "SkipMe" asks its object (instruction or gram) to skip; "Fail" raises.
  services.ScriptInvoke = [](IXMLCollection2*, const TScriptEvent& event, std::vector<Variant> args) {
    // The call is recorded before the method name is looked at, so a script that raises still
    // leaves its step. The number of arguments tells the callers apart in the expected steps: 5
    // for an instruction event, 3 for a gram event.
    Events().push_back("script:" + U8s(event.MethodName) + "/" + std::to_string(args.size()));
    if (event.MethodName == u"Fail") throw Exception(u"script failed");
    if (event.MethodName != u"SkipMe") return;
    // The first argument is the object that raised the event. It is asked for both interfaces, and
    // the skip flag is set through whichever one it supports.
    TComPtr<IUnknown> target = args[0].ToUnknown();
    if (TComPtr<IXMLInstruction> i = target.As<IXMLInstruction>()) i->SetSkip(true);
    if (TComPtr<IXMLGram> g = target.As<IXMLGram>()) g->SetSkip(true);
  };
  SetScriptEventServices(services);
}

}  // namespace

// A child element with text wins over the attribute, and an empty child falls back to it.
// GetElementValue matches the attribute's case, so name="lower" gives it nothing, while the
// instruction's own Name still accepts the lower-case attribute when the upper-case one is absent.
TEST_F(GramTest, PropertiesComeFromChildElementsBeforeAttributes) {
  struct Case {
    const char16_t* xml;
    const char16_t* property;  // GetElementValue of "Name"
    const char16_t* name;      // the instruction's Name
  } cases[] = {
      {uR"(<TestStep Name="attr"><Name>child</Name></TestStep>)", u"child", u"child"},
      {uR"(<TestStep Name="attr"><Name/></TestStep>)", u"attr", u"attr"},
      {uR"(<TestStep name="lower"/>)", u"", u"lower"},
      {uR"(<TestStep Name="upper" name="lower"/>)", u"upper", u"upper"},
      {uR"(<TestStep/>)", u"", u""},
  };
  for (const Case& c : cases) {
    TComPtr<IXMLCursor> element(new TXMLCursor());
    element->LoadXML(c.xml);
    EXPECT_EQ(GetElementValue(element.get(), u"Name"), c.property) << U8s(c.xml);
    // The cases share the fixture's gram, so the earlier preparation is undone before Items(0) is
    // read for the next one.
    gram->UnPrepare();
    Prepare(WideString(u"<Gram>") + c.xml + u"</Gram>");
    EXPECT_EQ(gram->Instructions().Items(0)->GetName(), c.name) << U8s(c.xml);
  }
}

TEST_F(GramTest, ABlankNameGivesTwoDotsInTheHookSignature) {
  // A hook signature is service, instruction name and event joined by dots, so a blank name leaves
  // two dots side by side. The flags are already settled after Prepare, which is why the signature
  // is listed before it.
  app.Signatures = {u"Svc..BeforeInstruction"};
  Prepare(u"<Gram><TestStep/></Gram>");
  EXPECT_TRUE(gram->Instructions().Items(0)->HookFlag(ieBeforeInstruction));
  EXPECT_FALSE(gram->Instructions().Items(0)->HookFlag(ieAfterInstruction));
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (Lines{"hook:Svc..BeforeInstruction", "run:"}));
}

// Three cases in one gram: A's method is found and takes the place of the component handler, B
// names a method nobody knows, and C has no binding and keeps the component handler.
TEST_F(GramTest, MethodBindingsReplaceTheComponentHandler) {
  InstallBindingReader();
  RecordHandlers();
  gram->FindEventHandler = {[](const WideString& module, const WideString& method) {
    // An empty event is the answer for "no such method". B's handler then stays empty instead of
    // falling back to the component's, and the expected steps show neither a handler nor a hook
    // before run:B.
    if (method != u"Known") return TXMLInstructionEvent();
    std::string where = U8s(module) + "." + U8s(method);
    // The handler is called long after this lookup has returned, so it holds its own copy of the
    // text instead of a reference to the local.
    return TXMLInstructionEvent{[where](IXMLInstruction* i, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
      Events().push_back("module " + where + ":" + U8s(i->GetName()));
    }};
  }};
  Prepare(
      uR"(<Gram>
      <TestStep Name="A"><Events><Event><Name>BeforeInstruction</Name><Script>0</Script>
        <Module>Mod</Module><MethodName>Known</MethodName></Event></Events></TestStep>
      <TestStep Name="B"><Events><Event><Name>BeforeInstruction</Name><Script>0</Script>
        <MethodName>Missing</MethodName></Event></Events></TestStep>
      <TestStep Name="C"/>
    </Gram>)");
  TXMLInstruction* a = gram->Instructions().Items(0);
  EXPECT_EQ(a->MethodBinding(ieBeforeInstruction).MethodName, u"Known");
  EXPECT_EQ(a->ScriptEvent(ieBeforeInstruction).MethodName, u"");  // not a script binding
  EXPECT_FALSE(gram->Instructions().Items(1)->Handler(ieBeforeInstruction));
  // Clearing AfterInstruction at this point does not remove After:A, After:B and After:C from the
  // steps, because the instructions took their handlers during Prepare. The gram's own two events
  // are cleared as well and do not show up in the steps.
  gram->AfterInstruction = {};
  gram->AfterXMLGram = {};
  gram->BeforeXMLGram = {};
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(),
            (Lines{"module Mod.Known:A", "hook:Svc.A.BeforeInstruction", "run:A", "After:A",
                   "hook:Svc.A.AfterInstruction", "run:B", "After:B", "hook:Svc.B.AfterInstruction", "Before:C",
                   "hook:Svc.C.BeforeInstruction", "run:C", "After:C", "hook:Svc.C.AfterInstruction"}));
}

// A's script sets the skip flag before the run, so run:A and A's after hook are missing, yet its
// before hook still fires. B shows the order after a run: the script first, then the hook.
TEST_F(GramTest, AScriptThatSkipsStillLetsTheHooksRun) {
  InstallBindingReader();
  // The binding is built without a Script element, which the reader above takes as a script
  // binding.
  auto script = [](const char* event, const char* method) {
    return std::string("<Events><Event><Name>") + event + "</Name><MethodName>" + method +
           "</MethodName><FileName>s.js</FileName></Event></Events>";
  };
  Prepare(Utf8ToWide("<Gram name='G'>" + script("BeforeInstruction", "SkipMe") + "<TestStep Name='A'>" +
                     script("BeforeInstruction", "SkipMe") + "</TestStep><TestStep Name='B'>" +
                     script("AfterInstruction", "Note") + "</TestStep></Gram>"));
  // The root's BeforeInstruction binding belongs to no gram event.
  EXPECT_EQ(gram->ScriptEvents[geBeforeXMLGram].MethodName, u"");
  EXPECT_EQ(gram->Instructions().Items(0)->ScriptEvent(ieBeforeInstruction).FileName, u"C:\\App\\XML\\s.js");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (Lines{"script:SkipMe/5", "hook:Svc.A.BeforeInstruction", "run:B", "script:Note/5",
                            "hook:Svc.B.AfterInstruction"}));
}

// A method name put in place before Prepare is not overwritten: the XML offers "Other" for
// BeforeXMLGram, but SkipMe is what runs. AfterXMLGram was still blank, so that one is filled from
// the XML.
TEST_F(GramTest, GramScriptEventsSetByTheServiceAreKept) {
  InstallBindingReader();
  gram->ScriptEvents[geBeforeXMLGram].MethodName = u"SkipMe";
  Prepare(
      uR"(<Gram><Events><Event><Name>BeforeXMLGram</Name><MethodName>Other</MethodName></Event>
      <Event><Name>AfterXMLGram</Name><MethodName>After</MethodName></Event></Events>
      <TestStep Name="A"/></Gram>)");
  EXPECT_EQ(gram->ScriptEvents[geAfterXMLGram].MethodName, u"After");
  EXPECT_EQ(Run(), "");
  // The script skipped the run; the hooks of the event still ran.
  EXPECT_EQ(Steps(), (Lines{"script:SkipMe/3", "hook:Svc.BeforeXMLGram"}));
  EXPECT_TRUE(gram->GetSkip());
}

TEST_F(GramTest, AFailingScriptLogsTheEventAndFailsTheInstruction) {
  InstallBindingReader();
  Prepare(
      uR"(<Gram name="G"><TestStep Name="A"><Events><Event><Name>BeforeInstruction</Name>
      <MethodName>Fail</MethodName></Event></Events></TestStep></Gram>)");
  // The script's message comes out of Run unchanged; the context of the failure goes to the log
  // instead. Lines are logged from the inside out, so the event's line comes before that of the
  // instruction's Process.
  EXPECT_EQ(Run(), "script failed");
  EXPECT_EQ(LogLines()[0], "TXMLInstruction.DoBeforeInstruction - Name=A");
  EXPECT_EQ(LogLines()[1], "TXMLInstruction.Process - Operation=TestStep Name=A" + At(1));
}

// TestLoop performs three inner steps. Around each one the order is component handler, before
// hook, step, after hook, and a skipped step loses its after hook too.
TEST_F(GramTest, InternalEventsSurroundEachInnerStep) {
  gram->BeforeInternalInstruction = {[](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
    Events().push_back("before step");
  }};
  app.Signatures = {u"Svc.L.AfterInternalInstruction"};
  int calls = 0;
  collection->Hooks[u"Svc.L.BeforeInternalInstruction"] = [&calls](IXMLContext* c) {
    // A hook asks for a skip by writing to the context under its own signature plus ".Skip". It is
    // written once, on the second call, and step 3 runs again, so the request does not carry over
    // to the next step.
    if (++calls == 2) c->SetValue(u"Svc.L.BeforeInternalInstruction.Skip", u"1");
  };
  Prepare(uR"(<Gram><TestLoop Name="L"/></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(
      Steps(),
      (Lines{"before step", "hook:Svc.L.BeforeInternalInstruction", "step:1", "hook:Svc.L.AfterInternalInstruction",
             "before step", "hook:Svc.L.BeforeInternalInstruction",  // skipped
             "before step", "hook:Svc.L.BeforeInternalInstruction", "step:3", "hook:Svc.L.AfterInternalInstruction"}));
  TXMLInstruction* loop = gram->Instructions().Items(0);
  // The count is 3 although two steps ran: the event is counted for the skipped step as well.
  EXPECT_EQ(loop->GetBeforeInternalInstructionStats()->Count, 3);
}

TEST_F(GramTest, TraceTextsAreExpandedAgainstTheContext) {
  // The capture has to exist before Prepare, since two of the expected lines are written by
  // PrepareFromDOMElement.
  TTraceCapture trace;
  Prepare(
      uR"(<Gram><TestStep Name="A"><Trace><AfterInstruction>Saved {$ID}</AfterInstruction></Trace></TestStep></Gram>)");
  // ID gets its value after Prepare, so finding "Saved 42" shows that the trace text is expanded
  // when the event happens and not when the gram is read.
  Context()->SetValue(u"ID", u"42");
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(trace.Traced(u"TestStep 4 A.AfterInstruction - Saved 42"));
  EXPECT_TRUE(trace.Traced(u"A Process - Start"));
  EXPECT_TRUE(trace.Traced(u"A Process - Done "));
  EXPECT_TRUE(trace.Traced(u"TXMLInstruction.PrepareFromDOMElement - Name: A"));
  EXPECT_TRUE(trace.Traced(u"PrepareFromDOMElement - TestStep"));
}

TEST_F(GramTest, TheDebuggerGetsAnItemPerInstructionAndEvent) {
  TComPtr<IXMLContext> globals(new TXMLHashMap());
  // The process id in the path keeps test processes that run at the same time out of each other's
  // debug folder.
  const WideString dir = u"C:\\gramdebug\\" + IntToStrW(getpid());
  globals->SetValue(u"Tavrik_Debug", u"1");
  globals->SetValue(u"Tavrik_DebugDir", dir);
  // The debug settings travel in the request's global parameters and are in place before the gram
  // is prepared and run.
  request->SetGlobalParams(globals.get());
  request->SetDebug(true);
  RecordHandlers();
  Prepare(uR"(<Gram><Block Name="B"><TestStep Name="Bad" Fail="1"/></Block></Gram>)");
  EXPECT_EQ(Run(), "failed Bad");
  TComPtr<IXMLCursor> doc = Context()->GetCursor(u"Tavrik_DebugDoc");
  // The checks below go through this pointer, so the test stops here if the document is missing.
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='BeforeXMLGram']/ClassName"), u"Step");
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='B']/ClassName"), u"TXMLInstruction");
  // Items nest the way the calls do: the block holds its event, and the event holds the handler's
  // code as an item of class Event. The failing step sits beside that event, inside the block.
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='B']/Item[Name='BeforeInstruction']/Item[Name='Code']/ClassName"),
            u"Event");
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='B']/Item[Name='Bad']/Operation"), u"TestStep");
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='OnAbort']/ClassName"), u"Step");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_ExceptionMessage"), u"failed Bad");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_DebugStackID"), u"");  // every item was left
  win::DeleteTree(dir);
}
