// The script bridge: dispatch adapters whose target changes, the adapter
// pool, the shared script objects, loading code files into the engines and
// running script methods through them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "AppServerTestSupport.h"
#include "app_server/XMLApplicationState.h"
#include "app_server/XMLScriptBridge.h"
#include "foundation/Files.h"
#include "foundation/XMLContext.h"
#include "foundation/XSLProc.h"
#include "platform/com/ErrorInfo.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLEvents.h"
#include "tests/common/Exceptions.h"

namespace {

// Exercises the script bridge at three levels. The adapter tests drive a TDispatchAdapter alone
// through late-bound calls. The pool tests use the bridge of a fresh collection and check which
// position an adapter gets and when it loses its target. The fixture tests write JScript files to
// a folder, run them through ExecuteMethod or ScriptInvoke, and read the effect back from the
// context objects the scripts wrote to. Making another request current changes what the shared
// names reach, while the engine and the loaded files stay. The tests that use a collection shut
// its bridge down at the end, because the adapters hold references to it.
TComPtr<IXMLContext> NewContext() { return TComPtr<IXMLContext>(new TXMLHashMap()); }

// Gives one fixed IDispatch pointer for a context, so the tests can compare addresses with what
// GetDispatch returns.
IDispatch* AsDispatch(IXMLContext* ctx) { return static_cast<IDispatch*>(ctx); }

using testsupport::MessageOf;

// Cuts a message at its first carriage return. Without one, find returns npos and substr keeps the
// whole text. The tests use it where only the bridge's own first line is fixed.
WideString FirstLine(const WideString& text) { return text.substr(0, text.find(u'\r')); }

// ---- the adapter ---------------------------------------------------------------------

TEST(DispatchAdapterTest, CallsReachTheTargetOfTheMomentWithItsTypeDescription) {
  TComPtr<IXMLContext> first = NewContext(), second = NewContext();
  TComPtr<TDispatchAdapter> adapter = MakeCom<TDispatchAdapter>(u"Context", AsDispatch(first.get()));
  IDispatch* disp = adapter.get();

  // The lower-case name reaches SetValue too, so names are matched without regard to case. The
  // same adapter pointer is used before and after the switch: the first context keeps "1" and only
  // the second gets "2".
  DispCall(disp, u"setvalue", {Variant(u"a"), Variant(u"1")});
  adapter->SetDispatch(AsDispatch(second.get()));
  DispCall(disp, u"SetValue", {Variant(u"a"), Variant(u"2")});
  EXPECT_EQ(first->GetValue(u"a"), u"1");
  EXPECT_EQ(second->GetValue(u"a"), u"2");
  EXPECT_EQ(DispGet(disp, u"Values", {Variant(u"a")}).ToString(), u"2");

  // The type description is the target's: scripts read kinds from it.
  const ITypeInfo* own = nullptr;
  const ITypeInfo* forwarded = nullptr;
  ASSERT_EQ(AsDispatch(second.get())->GetTypeInfo(0, &own), S_OK);
  ASSERT_EQ(disp->GetTypeInfo(0, &forwarded), S_OK);
  EXPECT_EQ(forwarded, own);
  int32_t count = 0;
  EXPECT_EQ(disp->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1);

  // Its own interfaces first, the others from the target.
  TComPtr<IDispatchAdapter> self;
  // IDispatchAdapter is answered by the adapter itself, so it still works at the end of the test
  // when there is no target. IXMLContext comes from the target and is refused once that is gone.
  ASSERT_TRUE(Supports(disp, self));
  EXPECT_EQ(self->GetName(), u"Context");
  EXPECT_EQ(self->GetDispatch().get(), AsDispatch(second.get()));
  TComPtr<IXMLContext> ctx;
  ASSERT_TRUE(Supports(disp, ctx));
  EXPECT_EQ(ctx.get(), second.get());
  adapter->SetDispatch(nullptr);
  EXPECT_FALSE(Supports(disp, ctx));
  EXPECT_TRUE(Supports(disp, self));
}

TEST(DispatchAdapterTest, WithoutTargetCallsAreIgnoredAndTypeRequestsFail) {
  // Held as the concrete class so that RefCount can be read. After the target is dropped, the
  // count of 1 is this pointer alone.
  TComPtr<TXMLHashMap> ctx = MakeCom<TXMLHashMap>();
  TComPtr<TDispatchAdapter> adapter = MakeCom<TDispatchAdapter>(u"XMLRequest", static_cast<IDispatch*>(ctx.get()));
  adapter->SetDispatch(nullptr);
  EXPECT_EQ(ctx->RefCount(), 1) << "SetDispatch(nullptr) lets the held object go";
  IDispatch* disp = adapter.get();

  // An unbound adapter gives an Empty variant for a call and takes a property write without an
  // error. The name lookup below succeeds for an arbitrary name as well, so a late-bound call does
  // not fail at that stage either.
  EXPECT_TRUE(DispCall(disp, u"AnyMethod", {Variant(u"x")}).IsEmpty());
  DispPut(disp, u"AnyProperty", Variant(int32_t(3)));
  WideString name = u"Whatever";
  TDispID id = DISPID_UNKNOWN;
  EXPECT_EQ(disp->GetIDsOfNames(&name, 1, &id), S_OK);

  struct Case {
    const char16_t* message;
    std::function<HRESULT()> call;
  };
  // The start values 7 and a non-null pointer matter: the 0 and nullptr expected at the end can
  // only come from the failing calls writing to their output arguments.
  int32_t count = 7;
  const ITypeInfo* info = reinterpret_cast<const ITypeInfo*>(1);
  for (const Case& c : std::vector<Case>{
           {u"TDispatchAdapter.GetTypeInfoCount - Dispatch is nil - XMLRequest",
            [&] { return disp->GetTypeInfoCount(&count); }},
           {u"TDispatchAdapter.GetTypeInfo - Dispatch is nil - XMLRequest",
            [&] { return disp->GetTypeInfo(0, &info); }},
       }) {
    // Cleared first so that the description read below belongs to this call and is not left over
    // from an earlier one.
    ClearErrorInfo();
    HRESULT hr = c.call();
    EXPECT_TRUE(Failed(hr));
    TErrorInfo error;
    ASSERT_TRUE(GetErrorInfo(error));
    EXPECT_EQ(error.Description, c.message);
    // What a caller that checks the status raises.
    EXPECT_EQ(MessageOf([&] { SafeCallCheck(c.call(), IDispatch::IID); }), c.message);
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(info, nullptr);
}

// ---- the pool ---------------------------------------------------------------------

TEST(DispatchAdapterPoolTest, SharedAdaptersComeFirstAndPooledOnesAreReusedByPosition) {
  TCollectionPtr<TXMLCollection> collection = NewTestCollection<TXMLCollection>();
  TXMLScriptBridge& bridge = collection->ScriptBridge();
  TDispatchAdapterPool& pool = bridge.DispatchAdapters();

  // The shared adapters take positions 0 to 4 in the order of kSharedScriptObjects. Position 2 is
  // bound to the collection at once; 3 and 4 have no target because no request is current.
  bridge.InitDispatchShared();
  ASSERT_EQ(pool.StoredCount(), 5);
  EXPECT_EQ(bridge.GetDispatchAdapterCount(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.Item(i)->GetName(), kSharedScriptObjects[size_t(i)].Name);
  EXPECT_EQ(pool.Item(2)->GetDispatch().get(), static_cast<IDispatch*>(collection.get()));
  EXPECT_EQ(pool.Item(3)->GetDispatch(), nullptr);
  EXPECT_EQ(pool.Item(4)->GetDispatch(), nullptr);
  // Kept to show that a second InitDispatchShared leaves the same object in place and adds
  // nothing.
  TDispatchAdapter* context = pool.Item(4);
  bridge.InitDispatchShared();
  EXPECT_EQ(pool.StoredCount(), 5);
  EXPECT_EQ(pool.Item(4), context);

  TComPtr<IXMLContext> a = NewContext(), b = NewContext();
  // These two take positions 5 and 6, which raises the number in use from 5 to 7.
  TComPtr<IDispatchAdapter> first = bridge.AcquireDispatchAdapter(u"5.0", AsDispatch(a.get()));
  TComPtr<IDispatchAdapter> second = bridge.AcquireDispatchAdapter(u"5.1", AsDispatch(b.get()));
  EXPECT_EQ(bridge.GetDispatchAdapterCount(), 7);
  // The argument is the number that stays in use. Adapters from that position on lose their target
  // but remain stored, which is why the two pointers held here can still be asked for it.
  bridge.ReleaseDispatchAdapters(5);
  EXPECT_EQ(bridge.GetDispatchAdapterCount(), 5);
  EXPECT_EQ(first->GetDispatch(), nullptr);
  EXPECT_EQ(second->GetDispatch(), nullptr);
  EXPECT_EQ(pool.Item(2)->GetDispatch().get(), static_cast<IDispatch*>(collection.get()))
      << "the shared adapters below the index stay bound";

  // Position 5 is free again, so its stored adapter is handed out with a new target. It keeps the
  // name "5.0" although "other" was asked for, so a pooled adapter's name says nothing about its
  // present target.
  TComPtr<IDispatchAdapter> again = bridge.AcquireDispatchAdapter(u"other", AsDispatch(b.get()));
  EXPECT_EQ(again.get(), first.get());
  EXPECT_EQ(again->GetName(), u"5.0");
  EXPECT_EQ(again->GetDispatch().get(), AsDispatch(b.get()));
  EXPECT_EQ(pool.StoredCount(), 7);

  // A shared adapter of a new name is stored without being counted in use.
  TComPtr<IDispatchAdapter> extra = bridge.GetDispatchAdapterShared(u"Extra", AsDispatch(a.get()));
  // The pool now stores 8: five shared, two pooled and this one. In use are 6, the five shared and
  // the one acquired again.
  EXPECT_EQ(pool.StoredCount(), 8);
  EXPECT_EQ(bridge.GetDispatchAdapterCount(), 6);
  // The name is found in another case, and the null argument is applied to the existing adapter,
  // which takes its target away.
  EXPECT_EQ(bridge.GetDispatchAdapterShared(u"EXTRA", nullptr).get(), extra.get());
  EXPECT_EQ(extra->GetDispatch(), nullptr);
  // The index is kept within 0 and the stored count: 100 becomes 8, which even raises the number
  // in use from 6, and -3 becomes 0.
  bridge.ReleaseDispatchAdapters(100);
  EXPECT_EQ(bridge.GetDispatchAdapterCount(), 8);
  bridge.ReleaseDispatchAdapters(-3);
  EXPECT_EQ(bridge.GetDispatchAdapterCount(), 0);
  bridge.Shutdown();
}

TEST(DispatchAdapterPoolTest, APooledAdapterNeverTakesASharedPosition) {
  // Whatever asks first, the five shared adapters hold positions 0-4.
  for (bool sharedFirst : {true, false}) {
    SCOPED_TRACE(sharedFirst);
    TCollectionPtr<TXMLCollection> collection = NewTestCollection<TXMLCollection>();
    TXMLScriptBridge& bridge = collection->ScriptBridge();
    TComPtr<IXMLContext> ctx = NewContext();
    // Asking for one shared adapter is enough to place all five. In the other round the pooled
    // request comes first and must place them itself before it takes position 5.
    if (sharedFirst) bridge.GetDispatchAdapterShared(u"Context", nullptr);
    TComPtr<IDispatchAdapter> pooled = bridge.AcquireDispatchAdapter(u"arg", AsDispatch(ctx.get()));
    EXPECT_EQ(bridge.DispatchAdapters().IndexOf(u"arg"), 5);
    EXPECT_EQ(bridge.GetDispatchAdapterCount(), 6);
    EXPECT_EQ(bridge.DispatchAdapters().Item(2)->GetDispatch().get(), static_cast<IDispatch*>(collection.get()));
    bridge.Shutdown();
  }
}

// ---- engines, files and script calls ---------------------------------------------------

class XMLScriptBridgeTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after it, emptied of what an earlier run left. CheckFileAge is
  // global, so it is set here and again in TearDown for the test that switches it off.
  void SetUp() override {
    folder_ = u"c:\\tavrik\\scriptbridge\\" +
              Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    DeleteTree(folder_, false);
    CheckFileAge = true;
    collection_ = NewTestCollection<TXMLCollection>();
    application_ = NewContext();
    // The application scripts see: a context stands in for its object.
    state_.ApplicationObject = AsDispatch(application_.get());
    // Installs a pointer to a member of the fixture, so TearDown has to take it out before the
    // fixture is destroyed.
    TXMLApplicationState::Install(&state_);
  }
  void TearDown() override {
    CheckFileAge = true;
    collection_->ScriptBridge().Shutdown();
    TXMLApplicationState::Install(nullptr);
  }

  TXMLScriptBridge& Bridge() { return collection_->ScriptBridge(); }
  // Makes a new request the current one in place of the last. The returned pointer keeps the old
  // request readable after another has taken over.
  TComPtr<TXMLRequest> Serve() {
    TComPtr<TXMLRequest> request = MakeRequest();
    collection_->SetXMLRequest(request.get());
    return request;
  }
  WideString File(const WideString& name, const WideString& code) {
    WideString path = folder_ + name;
    WriteStringToFile(code, path, false);
    return path;
  }
  // Rewrites the file with a write time other than the one it had.
  void Change(const WideString& path, const WideString& code) {
    WriteStringToFile(code, path, false);
    // A rewrite straight after the first write might get the same write time. The second entry
    // therefore sets a fixed one in the past, while the access time is simply now.
    struct timespec times[2] = {{0, UTIME_NOW}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, win::MapPath(path).c_str(), times, 0), 0);
    ForgetFileAges();  // the next check sees the edit at once
  }
  // A file whose top level counts its loads in the application object.
  WideString CountingFile(const WideString& name) {
    return File(name + u".js", u"XMLApplication.SetValue('loads." + name +
                                   u"', Number(XMLApplication.GetValue('loads." + name +
                                   u"')) + 1);\r\nfunction Run() {}");
  }
  WideString Loads(const WideString& name) { return application_->GetValue(u"loads." + name); }
  // Reorders its arguments for ExecuteMethod, which takes them before the file and the method. The
  // default empty Variant calls a method without arguments.
  void Run(const WideString& module, const WideString& file, const WideString& method = u"Run",
           const Variant& args = Variant()) {
    Bridge().ExecuteMethod(u"JScript", module, args, file, method);
  }

  WideString folder_;
  TCollectionPtr<TXMLCollection> collection_;
  TComPtr<IXMLContext> application_;
  TXMLApplicationState state_;
};

TEST_F(XMLScriptBridgeTest, ScriptsCallTheSharedObjectsOfTheCurrentRequestByName) {
  TComPtr<TXMLRequest> request = Serve();
  TComPtr<IXMLContext> ctx = request->GetContext();
  ctx->SetValue(u"y", u"!");
  WideString file = File(u"events.js",
                         u"function OnEvent(a, b) {\r\n"
                         u"  Context.SetValue('x', a + b + Context.Values('y'));\r\n"
                         u"  XMLRequest.AddLogItem('from ' + XMLApplication.GetValue('name'));\r\n"
                         u"  XMLCollection.StopStats();\r\n"
                         u"}");
  application_->SetValue(u"name", u"the application");
  // The arguments arrive as an array and become a and b. With 'y' from the context the script
  // joins "café", 1 and "!" to "café1!", which covers a non-ASCII string and a number in one call.
  Run(u"Events", file, u"OnEvent", VarArrayOf({Variant(u"caf\u00e9"), Variant(int32_t(1))}));
  EXPECT_EQ(ctx->GetValue(u"x"), u"caf\u00e91!");
  EXPECT_NE(request->GetLogItems().find(u"from the application"), WideString::npos);

  // The next request's objects, through the same adapters.
  TComPtr<TXMLRequest> next = Serve();
  Run(u"Events", file, u"OnEvent", VarArrayOf({Variant(u"b"), Variant(int32_t(2))}));
  // The new context has no 'y', so the result is just "b2". A trailing "!" would mean the script
  // still read the first request's context.
  EXPECT_EQ(next->GetContext()->GetValue(u"x"), u"b2");
  EXPECT_EQ(ctx->GetValue(u"x"), u"caf\u00e91!");
  // Both runs shared one engine and one loaded file; changing the request reloads nothing.
  EXPECT_EQ(Bridge().ScriptEngineCount(), 1);
  EXPECT_EQ(Bridge().CodeFiles().Count(), 1);
}

TEST_F(XMLScriptBridgeTest, BetweenRequestsTheRequestObjectsAreUnboundAndIgnored) {
  WideString file = File(u"idle.js",
                         u"function Idle() {\r\n"
                         u"  Context.SetValue('x', '1');\r\n"
                         u"  XMLRequest.LogError(Context.GetValue('x'));\r\n"
                         u"  XMLApplication.SetValue('seen', typeof Context.GetValue('x'));\r\n"
                         u"}");
  // With no request, Context.GetValue returns an empty result that JScript sees as undefined. The
  // application object is still bound, so the script can report the type through it.
  Run(u"Idle", file, u"Idle");
  EXPECT_EQ(application_->GetValue(u"seen"), u"undefined");
  TDispatchAdapterPool& pool = Bridge().DispatchAdapters();
  EXPECT_EQ(pool.Item(3)->GetDispatch(), nullptr);
  EXPECT_EQ(pool.Item(4)->GetDispatch(), nullptr);

  // A request served and ended: the dispatch unbinds the shared adapters.
  TComPtr<TXMLRequest> request = Serve();
  Run(u"Idle", file, u"Idle");
  EXPECT_EQ(request->GetContext()->GetValue(u"x"), u"1");
  // A null target for a name that exists unbinds that adapter, the same call that would otherwise
  // bind it.
  for (const TSharedScriptObject& shared : kSharedScriptObjects)
    Bridge().GetDispatchAdapterShared(WideString(shared.Name), nullptr);
  collection_->SetXMLRequest(nullptr);
  Run(u"Idle", file, u"Idle");
  EXPECT_EQ(request->GetLogErrors()->Count(), 1) << "only the served call reached the request";
}

TEST_F(XMLScriptBridgeTest, PooledAdaptersAreReleasedAfterScriptInvoke) {
  TComPtr<TXMLRequest> request = Serve();
  WideString file = File(u"pooled.js",
                         u"var kept;\r\n"
                         u"function OnItem(item, text) { item.SetValue('seen', text); kept = item; }\r\n"
                         u"function Later() { kept.SetValue('seen', 'late'); }\r\n"
                         u"function Fails(item) { kept = item; throw new Error('broken'); }");
  TComPtr<IXMLContext> item = NewContext();
  // Only the object argument goes through a pooled adapter; the string is passed as it is. That is
  // why the pool grows from 5 to 6 and not to 7.
  std::vector<Variant> args{Variant(AsDispatch(item.get())), Variant(u"now")};
  for (bool throughCollection : {false, true}) {
    SCOPED_TRACE(throughCollection);
    TScriptEvent event{u"JScript", u"Pooled", u"OnItem", file};
    // The overload for the collection interface must release the adapters just as the one for the
    // bridge does, so both run through the same checks.
    if (throughCollection) ScriptInvoke(static_cast<IXMLCollection2*>(collection_.get()), event, args);
    else ScriptInvoke(Bridge(), event, args);
    EXPECT_EQ(item->GetValue(u"seen"), u"now");
    EXPECT_EQ(Bridge().GetDispatchAdapterCount(), 5);
    TDispatchAdapterPool& pool = Bridge().DispatchAdapters();
    ASSERT_EQ(pool.StoredCount(), 6) << "the adapter is reused by position";
    EXPECT_EQ(pool.Item(5)->GetName(), u"5.0");
    EXPECT_EQ(pool.Item(5)->GetDispatch(), nullptr);

    // The script kept the released adapter: its use is ignored.
    ScriptInvoke(Bridge(), TScriptEvent{u"JScript", u"Pooled", u"Later", file}, {});
    EXPECT_EQ(item->GetValue(u"seen"), u"now");
    // Emptied so that the "now" of the second round has to come from its own call.
    item->SetValue(u"seen", u"");
  }

  // The adapter must be released when the script throws as well. The script's error still reaches
  // the caller, and both ExecuteMethod and ScriptInvoke leave a line in the request's error log.
  TScriptEvent failing{u"JScript", u"Pooled", u"Fails", file};
  EXPECT_NE(MessageOf([&] { ScriptInvoke(Bridge(), failing, args); }).find(u"broken"), WideString::npos);
  EXPECT_EQ(Bridge().GetDispatchAdapterCount(), 5);
  EXPECT_EQ(Bridge().DispatchAdapters().Item(5)->GetDispatch(), nullptr);
  TWideStrings* log = request->GetLogErrors();
  EXPECT_GE(log->IndexOf(u"TXMLCollection.ExecuteMethod - Language=JScript ModuleName=Pooled MethodName=Fails"), 0);
  EXPECT_GE(log->IndexOf(u"ScriptInvoke - Language=JScript Module=Pooled MethodName=Fails"), 0);
}

TEST_F(XMLScriptBridgeTest, AChangedFileReloadsEveryFileOnItsNextUse) {
  for (bool check : {true, false}) {
    SCOPED_TRACE(check);
    CheckFileAge = check;
    // Starts the round with no engine and no loaded file. Clearing the application resets the load
    // counters, so both rounds begin at the same numbers.
    Bridge().ResetScriptEngines();
    application_->Clear();
    WideString a = CountingFile(u"a"), b = CountingFile(u"b");
    Run(u"A", a);
    Run(u"B", b);
    Run(u"A", a);
    EXPECT_EQ(Loads(u"a"), u"1");
    EXPECT_EQ(Loads(u"b"), u"1");

    // The new text adds 10 instead of 1, so the value tells the cases apart: 11 is the new code
    // loaded once, 2 would be the old code loaded again, and 1 is no load.
    Change(a,
           u"XMLApplication.SetValue('loads.a', Number(XMLApplication.GetValue('loads.a')) + 10);\r\n"
           u"function Run() {}");
    Run(u"A", a);
    EXPECT_EQ(Loads(u"a"), check ? u"11" : u"1");
    // Noticing the change in a drops b as well, so only a is listed until b is used again. The
    // count then returns to 2 and b's counter shows its second load. Without the check both stay
    // as first loaded.
    EXPECT_EQ(Bridge().CodeFiles().Count(), check ? 1 : 2);
    Run(u"B", b);
    EXPECT_EQ(Loads(u"b"), check ? u"2" : u"1");
    EXPECT_EQ(Bridge().CodeFiles().Count(), 2);
    EXPECT_EQ(Bridge().ScriptEngineCount(), 1);
  }
}

TEST_F(XMLScriptBridgeTest, FailuresCarryTheirMessages) {
  TComPtr<TXMLRequest> request = Serve();
  WideString missing = folder_ + u"missing.js";
  WideString empty = File(u"empty.js", u"");

  // Scripts switched off: nothing is loaded.
  state_.InitParams->SetValue(u"Tavrik_UseActiveScript", u"0");
  EXPECT_EQ(MessageOf([&] { Run(u"M", missing); }), u"ActiveScript has been disabled in InitParams");
  EXPECT_EQ(Bridge().CodeFiles().Count(), 0);
  EXPECT_EQ(Bridge().ScriptEngineCount(), 0);
  state_.InitParams->SetValue(u"Tavrik_UseActiveScript", u"1");

  // The bridge puts its own line, with language, module, method and file, in front of the cause. A
  // file that could not be read is not listed as loaded.
  WideString message = MessageOf([&] { Run(u"M", missing, u"Go"); });
  EXPECT_EQ(FirstLine(message),
            u"TXMLCollection.AddCode - Language=JScript ModuleName=M MethodName=Go FileName=" + missing);
  EXPECT_EQ(Bridge().CodeFiles().Count(), 0);

  // Empty code creates no engine.
  Bridge().LoadScriptCode(u"JScript", u"M", empty, u"", u"Go");
  EXPECT_EQ(Bridge().ScriptEngineCount(), 0);
  EXPECT_EQ(MessageOf([&] { Run(u"M", empty, u"Go"); }), u"Cannot find XMLScript.");

  WideString code = File(u"code.js", u"function Go() {}");
  // Here the file is good and the language is not. Neither an engine nor an entry for the file is
  // left behind.
  EXPECT_EQ(FirstLine(MessageOf([&] { Bridge().ExecuteMethod(u"NoSuchScript", u"M", Variant(), code, u"Go"); })),
            u"TXMLCollection.AddCode - Language=NoSuchScript ModuleName=M MethodName=Go FileName=" + code);
  EXPECT_EQ(Bridge().ScriptEngineCount(), 0);
  EXPECT_EQ(Bridge().CodeFiles().IndexOf(code), -1);
  TWideStrings* log = request->GetLogErrors();
  EXPECT_GE(log->IndexOf(u"TXMLCollection.ExecuteMethod - Language=JScript ModuleName=M MethodName=Go"), 0);
}

TEST_F(XMLScriptBridgeTest, TraceLinesAndTheAdaptersOfAFreedCollection) {
  // Must exist before the run, since it counts the lines written while it is there.
  TraceCapture trace;
  WideString file = File(u"t.js", u"function Go() {}");
  Run(u"T", file, u"Go");
  EXPECT_EQ(
      trace.Count(u"ExecuteMethod - begin Language[JScript] ModuleName[T] MethodName[Go] FileName[" + file + u"]"), 1);
  EXPECT_EQ(trace.Count(u"ExecuteMethod - end"), 1);

  // The run bound the XMLCollection adapter, which holds a counted reference to the collection.
  // Shutdown gives it back. TearDown calls Shutdown again, so a second call has to be harmless.
  int32_t before = collection_->RefCount();
  Bridge().Shutdown();
  EXPECT_LT(collection_->RefCount(), before) << "the XMLCollection adapter lets the collection go";
  EXPECT_EQ(Bridge().ScriptEngineCount(), 0);
}

}  // namespace
