/*
 * Checks in what order the bindings of an event run and how a mark (Handled, Skip or ByPass) cuts
 * the chain short. Events are fired through a TXMLService, through RunOwnerEvent and through
 * RunGroupEvent, which takes lists of listeners, handlers and scripts. Code sets a flag directly,
 * while scripts and hooks can mark through named values in the collection's context. The test
 * collection logs scripts as "Script:" and hooks as "Hooks:", each followed by its name, and the
 * tests' own code adds its entries to the same log. Most expectations are therefore the exact list
 * of what ran.
 */
#include "app_server/XMLEventChain.h"

#include <gtest/gtest.h>

#include "app_server/XMLService.h"
#include "platform/win/Paths.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// A service on a test collection: its code handler, script binding and hooks
// all write to the collection's log.
class ServiceEventTest : public ::testing::Test {
 protected:
  // Both events get a script and hooks but no code handler, so a test adds only the code it needs
  // through CodeHandler.
  void SetUp() override {
    collection = NewTestCollection();
    request = MakeRequest();
    collection->SetXMLRequest(request.get());
    service = MakeCom<TXMLService>();
    service->SetName(u"Orders");
    service->SetXMLCollection(collection.get());
    // The bindings are indexed by the numeric value of the event.
    service->ScriptBindings[int(TXMLServiceEvent::BeforeXMLService)].MethodName = u"BeforeScript";
    service->ScriptBindings[int(TXMLServiceEvent::AfterXMLService)].MethodName = u"AfterScript";
    service->HasBeforeXMLServiceHooks = service->HasAfterXMLServiceHooks = true;
  }
  // Logs before calling the body, so the entry is there even when the body throws.
  void CodeHandler(std::function<void(bool&)> body) {
    service->BeforeXMLService = [this, body](TObject*, IXMLService*, bool& handled) {
      collection->Log.push_back(u"Code");
      body(handled);
    };
  }
  // Returns a copy of the whole log, not just the entries of this firing, so a test that compares
  // a second firing has to clear the log first.
  std::vector<WideString> Fire(bool& handled) {
    service->DoBeforeXMLService(handled);
    return collection->Log;
  }

  TCollectionPtr<> collection;
  TComPtr<TXMLRequest> request;
  TComPtr<TXMLService> service;
};

TEST_F(ServiceEventTest, CodeThenScriptThenHooks) {
  CodeHandler([](bool&) {});
  bool handled = false;
  EXPECT_EQ(Fire(handled),
            (std::vector<WideString>{u"Code", u"Script:BeforeScript", u"Hooks:Orders.BeforeXMLService"}));
  EXPECT_FALSE(handled);
  EXPECT_EQ(service->BeforeXMLServiceStats.Count.load(), 3);  // each binding timed
}

TEST_F(ServiceEventTest, CodeHandlerThatHandlesEndsTheChain) {
  // A code handler can mark through the bool it is given or through SetHandled on the service.
  // Both must end the chain before the script.
  for (bool throughInterface : {false, true}) {
    collection->Log.clear();
    CodeHandler([&](bool& handled) {
      if (throughInterface) static_cast<IXMLService*>(service.get())->SetHandled(true);
      else handled = true;
    });
    bool handled = false;
    EXPECT_EQ(Fire(handled), std::vector<WideString>{u"Code"}) << throughInterface;
    EXPECT_TRUE(handled);
  }
}

TEST_F(ServiceEventTest, ScriptThatHandlesDoesNotStopTheHooks) {
  // A script gets no bool, so it marks through the service. The same call made from code ends the
  // chain, but here the hooks still run and the mark still reaches the caller.
  collection->Actions[u"BeforeScript"] = [this] { static_cast<IXMLService*>(service.get())->SetHandled(true); };
  bool handled = false;
  EXPECT_EQ(Fire(handled), (std::vector<WideString>{u"Script:BeforeScript", u"Hooks:Orders.BeforeXMLService"}));
  EXPECT_TRUE(handled);
}

TEST_F(ServiceEventTest, HooksMarkThroughTheirContextValue) {
  IXMLContext* context = collection->Context();
  // A mark left over from an earlier firing is cleared before the hooks run.
  context->SetValue(u"Orders.BeforeXMLService.Handled", u"1");
  bool handled = false;
  Fire(handled);
  EXPECT_FALSE(handled);

  // Hooks are keyed by the event's signature, scripts by their method name. This mark is set while
  // the hooks run, after the clearing, so it counts.
  collection->Actions[u"Orders.BeforeXMLService"] = [context] {
    context->SetValue(u"Orders.BeforeXMLService.Handled", u"1");
  };
  Fire(handled);
  EXPECT_TRUE(handled);
}

TEST_F(ServiceEventTest, EventWithoutMarkRunsEveryBinding) {
  service->AfterXMLService = [this](TObject* sender, IXMLService* intf) {
    // Both arguments are the firing service, each compared in its own type.
    EXPECT_EQ(sender, static_cast<TObject*>(service.get()));
    EXPECT_EQ(intf, static_cast<IXMLService*>(service.get()));
    collection->Log.push_back(u"Code");
  };
  service->DoAfterXMLService();
  EXPECT_EQ(collection->Log,
            (std::vector<WideString>{u"Code", u"Script:AfterScript", u"Hooks:Orders.AfterXMLService"}));
}

TEST_F(ServiceEventTest, NoBindingsRunsNothing) {
  service->DoBeforeXSL(nullptr);  // no callback, no script, no hook flag
  EXPECT_TRUE(collection->Log.empty());
}

TEST_F(ServiceEventTest, FailureAddsItsLineToTheErrorTrailAndPropagates) {
  // The throw ends the chain, so neither the script nor the hooks reach the log, and the caller
  // still gets the exception.
  CodeHandler([](bool&) { throw Exception(u"boom"); });
  bool handled = false;
  EXPECT_THROW(service->DoBeforeXMLService(handled), Exception);
  TWideStrings* errors = request->GetLogErrors();
  ASSERT_NE(errors, nullptr);
  // IndexOf gives a position, so zero or more means that the line is somewhere in the list.
  EXPECT_GE(errors->IndexOf(u"TXMLService.DoBeforeXMLService - Name=Orders"), 0);
  EXPECT_EQ(collection->Log, std::vector<WideString>{u"Code"});
}

TEST_F(ServiceEventTest, CallStackLineWhileTheChainRuns) {
  bool saved = StackTraceActive.load();
  StackTraceActive = true;
  WideString seen;
  // The text has to be read inside the handler, because the line is taken off again when the chain
  // ends.
  CodeHandler([&](bool&) { seen = request->GetCallStackText(); });
  bool handled = false;
  Fire(handled);
  // The switch is global, so its old value goes back as soon as the chain has run and later tests
  // do not inherit it.
  StackTraceActive = saved;
  EXPECT_NE(seen.find(u"Orders - TXMLService.DoBeforeXMLService"), WideString::npos);
  EXPECT_EQ(request->GetCallStack()->GetCount(), 0);
}

TEST_F(ServiceEventTest, DebuggerStepAfterEachBindingAndItemsLeftAfterwards) {
  auto global = MakeCom<TXMLHashMap>();
  global->SetValue(u"Tavrik_Debug", u"1");
  global->SetValue(u"Tavrik_DebugDir", u"C:\\apptest\\debug");
  // The global values are attached before SetDebug, which needs Tavrik_Debug to switch the
  // debugger on.
  request->SetGlobalParams(global.get());
  request->GetContext()->SetValue(u"Action", u"Orders");
  win::ForceDirectories(u"C:\\apptest\\debug\\Orders");
  request->SetDebug(true);
  ASSERT_TRUE(request->GetDebug());
  TraceCapture trace;
  TFileWriteBuffer buffer;  // the debugger's files wait there
  // The global pointer is about to point at a local object, so the old value must be put back
  // before this test returns.
  TFileWriteBuffer* saved = FileWriteBuffer;
  FileWriteBuffer = &buffer;
  IXMLContext* context = collection->Context();
  WideString stackInside;
  CodeHandler([&](bool&) { stackInside = context->GetValue(u"Tavrik_DebugStackID"); });
  bool handled = false;
  Fire(handled);
  EXPECT_FALSE(stackInside.empty());  // inside the "Step" and "Event" items
  EXPECT_EQ(context->GetValue(u"Tavrik_DebugStackID"), u"");
  EXPECT_EQ(context->GetValue(u"Tavrik_DebugStepID"), u"4");  // three bindings, three steps
  EXPECT_EQ(trace.Count(u"DebugDump - Error"), 0);
  FileWriteBuffer = saved;
}

// ---- owner events with Skip ----------------------------------------------------------------

TEST(OwnerEventTest, SkipEventsUseTheSkipContextName) {
  auto collection = NewTestCollection();
  auto request = MakeRequest();
  collection->SetXMLRequest(request.get());
  // No service takes part: the test plays the owner, with ownerSkip as its property, and the host
  // links the event to the collection.
  TCollectionEventChainHost host(collection.get());
  bool ownerSkip = false;
  TScriptEvent script;
  script.MethodName = u"GramScript";
  TOwnerEvent e;
  e.Host = &host;
  e.EventName = u"BeforeXMLGram";
  e.Signature = u"Orders.BeforeXMLGram";
  // The mark picks the last part of the context name: Orders.BeforeXMLGram with Skip gives
  // Orders.BeforeXMLGram.Skip, where the service events above end in Handled.
  e.Mark = TEventMark::Skip;
  e.Script = &script;
  e.HasHooks = true;
  e.GetOwnerFlag = [&] { return ownerSkip; };
  e.SetOwnerFlag = [&](bool v) { ownerSkip = v; };
  IXMLContext* context = collection->Context();
  collection->Actions[u"Orders.BeforeXMLGram"] = [context] { context->SetValue(u"Orders.BeforeXMLGram.Skip", u"1"); };
  // The event starts with false, and the hooks' context value turns the result to true.
  EXPECT_TRUE(RunOwnerEvent(e, false));
  EXPECT_EQ(collection->Log, (std::vector<WideString>{u"Script:GramScript", u"Hooks:Orders.BeforeXMLGram"}));

  // The incoming value reaches the owner's property before any binding runs.
  collection->Log.clear();
  collection->Actions.clear();
  // The code leaves its bool alone, yet the chain ends after it because the flag came in as true.
  // The script and hooks are still bound, so the empty log shows that they were passed over.
  e.Code = [&](bool&) { EXPECT_TRUE(ownerSkip); };
  EXPECT_TRUE(RunOwnerEvent(e, true));
  EXPECT_TRUE(collection->Log.empty());
}

// An event is idle exactly when running it would run nothing: then the
// owner need not make it. Each case is also run to show that.
TEST(OwnerEventTest, AnEventIsIdleOnlyWhenNothingWouldRun) {
  auto collection = NewTestCollection();
  auto request = MakeRequest();
  collection->SetXMLRequest(request.get());
  auto global = MakeCom<TXMLHashMap>();
  global->SetValue(u"Tavrik_Debug", u"1");  // lets the request's debugger be switched on
  request->SetGlobalParams(global.get());
  TCollectionEventChainHost host(collection.get());
  struct TCase {
    const char* What;
    bool WithHost, Code, Hooks, Debug;
    const char16_t* Method;
    bool Idle;
  };
  // Scripts and hooks need a host, so without one they count for nothing and the event is idle,
  // while a code handler runs without a host. A method name made of blanks counts as no script,
  // and the debugger alone is enough to make the event not idle.
  const TCase cases[] = {
      {"nothing bound", true, false, false, false, u"", true},
      {"a blank script method", true, false, false, false, u" \t", true},
      {"a script method", true, false, false, false, u"Script", false},
      {"a code handler", true, true, false, false, u"", false},
      {"hooks", true, false, true, false, u"", false},
      {"the debugger on", true, false, false, true, u"", false},
      {"no host, a script and hooks", false, false, true, false, u"Script", true},
      {"no host, a code handler", false, true, false, false, u"", false},
  };
  for (const TCase& c : cases) {
    collection->Log.clear();
    request->SetDebug(c.Debug);
    // If the debugger did not follow the switch, the round would test a different case from the
    // one it names.
    ASSERT_EQ(request->GetDebug(), c.Debug) << c.What;
    TScriptEvent script;
    script.MethodName = c.Method;
    bool ran = false;
    TOwnerEvent e;
    e.Host = c.WithHost ? &host : nullptr;
    e.EventName = u"BeforeXSL";
    e.Signature = u"Orders.BeforeXSL";
    e.Script = &script;
    e.HasHooks = c.Hooks;
    if (c.Code) e.Code = [&](bool&) { ran = true; };
    EXPECT_EQ(OwnerEventIdle(e.Host, c.Code, &script, c.Hooks), c.Idle) << c.What;
    if (c.Debug) continue;  // running with the debugger on: DebuggerStepAfterEachBindingAndItemsLeftAfterwards
    RunOwnerEvent(e);
    // The code handler reports through ran because it writes nothing to the log; scripts and hooks
    // show up in the log.
    EXPECT_EQ(!ran && collection->Log.empty(), c.Idle) << c.What;
  }
  request->SetDebug(false);
}

// ---- collection, application and module events -------------------------------------------

class GroupEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collection = NewTestCollection();
    request = MakeRequest();
    collection->SetXMLRequest(request.get());
    host = std::make_unique<TCollectionEventChainHost>(collection.get());
    e.Host = host.get();
    e.EventName = u"BeforeDispatch";
    e.Signature = u"XMLCollection.BeforeDispatch";
    // The chain holds no flag of its own here: it reads and writes args.Handled through these two
    // functions, so members and chain see the same value.
    e.GetFlag = [this] { return args.Handled; };
    e.SetFlag = [this](bool v) { args.Handled = v; };
    e.HasHooks = true;
  }
  // A member that logs its name, what it saw, and then sets Handled to mark.
  TGroupEventMember Member(const WideString& name, bool mark) {
    // Assigns the mark instead of adding to it, so a member with mark false clears what an earlier
    // one set. The "(seen)" suffix records the flag as it was on entry.
    return {name, [this, name, mark] {
              collection->Log.push_back(name + (args.Handled ? u"(seen)" : u""));
              args.Handled = mark;
            }};
  }
  void Script(const WideString& method, bool mark) {
    // Each script is allocated separately so that the pointer put in e.Scripts stays valid when
    // the vector grows.
    scripts.push_back(std::make_unique<TScriptEvent>());
    scripts.back()->MethodName = method;
    e.Scripts.push_back({method, scripts.back().get()});
    IXMLContext* context = collection->Context();
    if (mark) collection->Actions[method] = [context] { context->SetValue(u"Tavrik_Handled", u"1"); };
  }

  TCollectionPtr<> collection;
  TComPtr<TXMLRequest> request;
  std::unique_ptr<TCollectionEventChainHost> host;
  TXMLCollectionBeforeDispatchEventArgs args;
  std::vector<std::unique_ptr<TScriptEvent>> scripts;
  TGroupEvent e;
};

// L1 marks, so L2 is skipped. H1 sees that mark and resets it, H2 marks and H3 is skipped. S1
// marks, S2 is skipped and the hooks run. The result is true although the hooks, which ran last,
// marked nothing.
TEST_F(GroupEventTest, AMarkEndsOnlyTheRestOfItsGroup) {
  e.Listeners = {Member(u"L1", true), Member(u"L2", false)};
  e.Handlers = {Member(u"H1", false), Member(u"H2", true), Member(u"H3", false)};
  Script(u"S1", true);
  Script(u"S2", false);
  EXPECT_TRUE(RunGroupEvent(e));
  // The first handler still runs, sees the listener's mark and clears it.
  EXPECT_EQ(collection->Log,
            (std::vector<WideString>{u"L1", u"H1(seen)", u"H2", u"Script:S1", u"Hooks:XMLCollection.BeforeDispatch"}));
}

TEST_F(GroupEventTest, ScriptsAndHooksMarkThroughTavrikHandled) {
  IXMLContext* context = collection->Context();
  context->SetValue(u"Tavrik_Handled", u"1");  // cleared before each call
  Script(u"S1", false);
  // Had the old context value survived, this would return true.
  EXPECT_FALSE(RunGroupEvent(e));
  collection->Actions[u"XMLCollection.BeforeDispatch"] = [context] { context->SetValue(u"Tavrik_Handled", u"1"); };
  // S1 still marks nothing, so the mark can come only from the hooks, and it is passed on to
  // args.Handled as well.
  EXPECT_TRUE(RunGroupEvent(e));
  EXPECT_TRUE(args.Handled);
}

TEST_F(GroupEventTest, EventsThatEndAtTheFirstMark) {
  struct Case {
    bool listenerEnds, firstEnds;
    std::vector<WideString> log;
  };
  // The first two cases stop after L1, either because listeners may end the event or because any
  // first mark may. With both switches off, H1 still runs and sees the mark, and the hooks follow
  // although H1 marks too.
  for (const Case& c : {Case{true, false, {u"L1"}}, Case{false, true, {u"L1"}},
                        Case{false, false, {u"L1", u"H1(seen)", u"Hooks:XMLCollection.BeforeDispatch"}}}) {
    collection->Log.clear();
    // The round before left the flag true, and L1 is expected to start without a mark.
    args.Handled = false;
    e.Listeners = {Member(u"L1", true)};
    e.Handlers = {Member(u"H1", true)};
    e.ListenerMarkEndsEvent = c.listenerEnds;
    e.FirstMarkEndsEvent = c.firstEnds;
    EXPECT_TRUE(RunGroupEvent(e));
    EXPECT_EQ(collection->Log, c.log);
  }
  // A handler's mark ends the whole event only where any first mark does.
  collection->Log.clear();
  args.Handled = false;
  // H1 stays in e.Handlers from the last round, so it is now the first to mark and the hooks must
  // not run.
  e.Listeners.clear();
  e.ListenerMarkEndsEvent = false;
  e.FirstMarkEndsEvent = true;
  EXPECT_TRUE(RunGroupEvent(e));
  EXPECT_EQ(collection->Log, std::vector<WideString>{u"H1"});
}

TEST_F(GroupEventTest, ByPassTravelsInItsOwnContextValue) {
  TByPassEventArgs byPass;
  // Scripts and hooks now mark through this name instead of Tavrik_Handled, and the two functions
  // below move the flag from args to byPass.
  e.ContextFlag = u"Tavrik_ByPass";
  e.GetFlag = [&] { return byPass.ByPass; };
  e.SetFlag = [&](bool v) { byPass.ByPass = v; };
  IXMLContext* context = collection->Context();
  collection->Actions[u"XMLCollection.BeforeDispatch"] = [context] {
    context->SetValue(u"Tavrik_Handled", u"1");  // not this event's value
  };
  EXPECT_FALSE(RunGroupEvent(e));
  collection->Actions[u"XMLCollection.BeforeDispatch"] = [context] { context->SetValue(u"Tavrik_ByPass", u"1"); };
  EXPECT_TRUE(RunGroupEvent(e));
}

TEST_F(GroupEventTest, AMemberFailureNamesTheMember) {
  // The prefix is put in front of the member's name to form the line in the error list.
  e.CallStackPrefix = u"TXMLService.CreateDocument.DoExecuteXMLService - ";
  e.Listeners = {{u"Module1.Listener", [] { throw Exception(u"listener failed"); }}};
  EXPECT_THROW(RunGroupEvent(e), Exception);
  EXPECT_GE(request->GetLogErrors()->IndexOf(u"TXMLService.CreateDocument.DoExecuteXMLService - Module1.Listener"), 0);
  // The fixture turned the hooks on, so an empty log shows that nothing ran after the failing
  // listener.
  EXPECT_TRUE(collection->Log.empty());
}

}  // namespace
