// The dashboard and its operations.
#include <gtest/gtest.h>

#include <regex>

#include "foundation/XSLProc.h"
#include "modules/XMLAdm_Dashboard.h"
#include "tests/modules/XMLAdmFixture.h"

namespace {

using XMLAdmDashboardTest = admtest::XMLAdmFixture;

// Gives an XPath prefix that ends in a slash, so a test appends the child it wants: UserRow(1) +
// "ENABLED" reads ENABLED of the User pool's collection whose Index child is 1. Index counts from
// 0, unlike XPath positions.
WideString UserRow(int index) { return u"//Pool[Name='User']/XMLCollection[Index='" + IntToStrW(index) + u"']/"; }

// Each case is given in seconds and converted to ticks. Up to and including ten days the text is
// whole milliseconds, cut rather than rounded: 0.0009 s is 0.9 ms and gives "0ms". Beyond that it
// becomes hours, minutes and seconds with the whole days dropped, so 12 days and 3661 s reads
// "01:01:01".
TEST(XMLAdmDashboardTextTest, ElapsedTimeIsMillisecondsUpToTenDays) {
  const double tps = double(TicksPerSecond);
  struct Case {
    double seconds;
    const char16_t* text;
  } cases[] = {
      {0, u"0ms"},
      {1.5004, u"1500ms"},
      {0.0009, u"0ms"},
      {10 * 86400.0, u"864000000ms"},  // ten days exactly are still counted
      {11 * 86400.0 + 2 * 3600.0, u"02:00:00"},
      {12 * 86400.0 + 3661.0, u"01:01:01"},
  };
  // The cast drops any fraction of a tick, so a case placed right on a millisecond boundary could
  // read one lower; 1.5004 stays 0.4 ms clear of it.
  for (const Case& c : cases) EXPECT_EQ(XMLAdm::ElapsedTimeText(int64_t(c.seconds * tps)), c.text) << c.seconds;
}

// A leading slash is removed and the rest put in upper case, a name without one is kept as it is,
// and only the empty path becomes "Default"; a lone slash leaves an empty text.
TEST(XMLAdmDashboardTextTest, PathsAndProcessorNumbers) {
  EXPECT_EQ(XMLAdm::DashboardPath(u"/shop/list"), u"SHOP/LIST");
  EXPECT_EQ(XMLAdm::DashboardPath(u""), u"Default");
  EXPECT_EQ(XMLAdm::DashboardPath(u"Browse"), u"Browse");
  EXPECT_EQ(XMLAdm::DashboardPath(u"/"), u"");
  const int32_t processors = GetProcessorCount();
  ASSERT_GE(processors, 1);
  // Processors are numbered from 1 in the text while mask bits count from 0, so bit 0 reads "1".
  EXPECT_EQ(XMLAdm::AffinityMaskToText(1), u"1");
  EXPECT_EQ(XMLAdm::AffinityMaskToText(0), u"");
  // Bits beyond the processors are not shown.
  EXPECT_EQ(XMLAdm::AffinityMaskToText(int32_t(1u << 31)), processors >= 32 ? u"32" : u"");
  // 5 is binary 101, bits 0 and 2, hence "1,3". With fewer than three processors bit 2 lies beyond
  // the last one and only "1" remains.
  if (processors >= 3) EXPECT_EQ(XMLAdm::AffinityMaskToText(5), u"1,3");
  else EXPECT_EQ(XMLAdm::AffinityMaskToText(5), u"1");
}

TEST_F(XMLAdmDashboardTest, IdleCollectionsAndTheApplication) {
  // Affinity is set on the second collection only, so the first row shows the off state and has no
  // ThreadAffinityMask element at all.
  Collection(user, 1)->ThreadsAffinity = true;
  Collection(user, 1)->AffinityMask = 1;
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Dashboard", {{u"Request.RemoteHost", u"192.0.2.7"}});
  EXPECT_EQ(Count(doc, u"/document/XMLApplicationStats/CPUTime"), 1) << U8(lastContent);
  EXPECT_EQ(At(doc, u"/document/RemoteHost"), u"192.0.2.7");
  EXPECT_EQ(Count(doc, u"/document/Pools/Pool"), 2);
  EXPECT_EQ(At(doc, u"//Pool[Name='User']/Count"), u"2");
  EXPECT_EQ(Count(doc, u"//Pool[Name='User']/XMLCollection"), 2);
  // What an idle row holds. The placeholders differ by field: "None" for names, "0" for numbers
  // and "--:--:--" for the elapsed time.
  const std::vector<std::pair<const char16_t*, const char16_t*>> idle = {
      {u"INUSE", u"0"},         {u"PATH", u"None"},        {u"CLIENT_NAME", u"None"},
      {u"ACHIEVED_AT", u"0"},   {u"KILL", u"False"},       {u"ENABLED", u"True"},
      {u"SUSPENDED", u"False"}, {u"DispatchThread", u"0"}, {u"ELAPSEDTIME", u"--:--:--"},
      {u"ThreadAffinity", u"0"}};
  for (const auto& [name, value] : idle) EXPECT_EQ(At(doc, UserRow(0) + name), value) << U8(name);
  // These elements are left out for an idle collection, not written empty, so the check counts
  // nodes instead of comparing texts.
  for (const char16_t* absent : {u"CLIENT", u"Current", u"Max", u"CALLSTACK", u"ThreadAffinityMask"})
    EXPECT_EQ(Count(doc, UserRow(0) + absent), 0) << U8(absent);
  EXPECT_EQ(At(doc, UserRow(1) + u"ThreadAffinity"), u"1");
  EXPECT_EQ(At(doc, UserRow(1) + u"ThreadAffinityMask"), u"1");
  EXPECT_EQ(Count(doc, UserRow(0) + u"WaitAvg"), 1);
  EXPECT_EQ(At(doc, u"//Pool[Name='User']/WAITINGS/@RowCount"), u"0");
  // The administration pool serves this very request.
  EXPECT_EQ(At(doc, u"//Pool[Name='TavrikAdm']/XMLCollection/INUSE"), u"1");
  EXPECT_EQ(At(doc, u"//Pool[Name='TavrikAdm']/XMLCollection/PATH"), u"TAVRIK_DASHBOARD");
  // The shipped script shows the switches.
  EXPECT_EQ(At(doc, u"/document/SWITCHES/CheckFileAge"), CheckFileAge.load() ? u"1" : u"0");
  EXPECT_EQ(Count(doc, u"/document/Infos/DLLDate"), 1);
  EXPECT_EQ(Count(doc, u"/document/Plugins"), 0);
}

// Two requests are held at the gate, one in each User collection, while the administration pool
// renders the page about them. The first carries progress values and a call stack; the second asks
// for no call stack.
TEST_F(XMLAdmDashboardTest, ABusyCollectionShowsItsRequest) {
  StackTraceActive.store(true);
  TComPtr<TXMLRequest> held =
      Start(u"Hold",
            {{u"Request.RemoteHost", u"10.1.2.3"}, {u"Tavrik_Progress.Current", u"3"}, {u"Tavrik_Progress.Max", u"9"}});
  // The first request must occupy collection 0 before the second starts, or the rows checked below
  // could belong to the other request.
  ASSERT_TRUE(
      WaitUntil([&] { return Collection(user, 0)->Busy && gate.Arrived() == 1; }, std::chrono::milliseconds(20000)));
  TComPtr<TXMLRequest> quiet = Start(u"Hold", {{u"SkipCallStack", u"1"}});
  // The page reads the served requests; each waits at the gate by then, so
  // its own thread no longer writes its context.
  ASSERT_TRUE(
      WaitUntil([&] { return Collection(user, 1)->Busy && gate.Arrived() == 2; }, std::chrono::milliseconds(20000)));

  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Dashboard");
  EXPECT_EQ(At(doc, UserRow(0) + u"INUSE"), u"1") << U8(lastContent);
  EXPECT_EQ(At(doc, UserRow(0) + u"CLIENT"), u"10.1.2.3");
  EXPECT_EQ(At(doc, UserRow(0) + u"CLIENT_NAME"), u"10.1.2.3");
  EXPECT_EQ(At(doc, UserRow(0) + u"Current"), u"3");
  EXPECT_EQ(At(doc, UserRow(0) + u"Max"), u"9");
  EXPECT_EQ(At(doc, UserRow(0) + u"PATH"), u"HOLD");
  // ACHIEVED_AT is empty while a request runs, but "0" in an idle row.
  EXPECT_EQ(At(doc, UserRow(0) + u"ACHIEVED_AT"), u"");
  // The number depends on timing, so only its form is checked; a run this short stays in the
  // millisecond form.
  EXPECT_TRUE(std::regex_match(U8(At(doc, UserRow(0) + u"ELAPSEDTIME")), std::regex("[0-9]+ms")));
  EXPECT_EQ(Count(doc, UserRow(0) + u"CLIENT_KILLED"), 0);
  EXPECT_GT(Count(doc, UserRow(0) + u"CALLSTACK/LINE"), 0);
  EXPECT_EQ(Count(doc, UserRow(1) + u"CALLSTACK"), 0);

  // The kill marks the request; the page says so until it ends.
  doc = Page(u"Tavrik_KillRequest", {{u"Tavrik_Pool", u"User"}, {u"MODULE_INDEX", u"0"}});
  // MODULE_INDEX 0 reaches only the request in that collection. Killing sets a mark and does not
  // end the request, which is still held at the gate.
  EXPECT_TRUE(held->GetKilled());
  EXPECT_FALSE(quiet->GetKilled());
  EXPECT_EQ(At(doc, UserRow(0) + u"CLIENT_KILLED"), u"(Kill requested)") << U8(lastContent);
  // Both held requests must be let through and finish before the test returns.
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished == 2; }, std::chrono::milliseconds(20000)));
}

TEST_F(XMLAdmDashboardTest, InfosAndPluginsCanBeLeftOut) {
  app.PlugInNames = {u"libfirst.so"};
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Dashboard");
  EXPECT_EQ(At(doc, u"/document/Plugins/Plugin/Name"), u"libfirst.so") << U8(lastContent);
  EXPECT_EQ(Count(doc, u"/document/Plugins/Plugin/PluginDate"), 0);  // no such file beside the program
  doc = Page(u"Tavrik_Dashboard", {{u"SkipInfos", u"1"}, {u"SkipPlugins", u"1"}});
  EXPECT_EQ(Count(doc, u"/document/Infos"), 0);
  EXPECT_EQ(Count(doc, u"/document/Plugins"), 0);
  EXPECT_EQ(Count(doc, u"/document/Pools"), 1);
}

// The requests are put straight into the pool's queue without being dispatched, so they stay
// listed although both collections are idle.
TEST_F(XMLAdmDashboardTest, WaitingRequestsAreListedAndKilled) {
  std::vector<TComPtr<TXMLRequest>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(NewRequest({}));
    waiting.back()->GetContext()->SetValue(u"Action", u"/shop/list");
    user->WaitingQueue.Enqueue(R2(waiting.back()));
  }
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Dashboard");
  EXPECT_EQ(At(doc, u"//Pool[Name='User']/WAITINGS/@RowCount"), u"3") << U8(lastContent);
  EXPECT_EQ(Count(doc, u"//Pool[Name='User']/WAITINGS/WAITING"), 3);

  // KillAll must be exactly "True": otherwise only the numbered request goes.
  const WideString second = IntToStrW(waiting[1]->GetRequestNo());
  doc = Page(u"Tavrik_KillWaitingRequest",
             {{u"Tavrik_Pool", u"User"}, {u"KillAll", u"true"}, {u"WAITING_INDEX", second}});
  EXPECT_FALSE(waiting[0]->GetKilled());
  EXPECT_TRUE(waiting[1]->GetKilled());
  EXPECT_FALSE(waiting[2]->GetKilled());
  // A killed request stays in the list with its mark, so the row can still be found by its number.
  EXPECT_EQ(At(doc, u"//Pool[Name='User']/WAITINGS/WAITING[WAITING_INDEX='" + second + u"']/CLIENT_KILLED"),
            u"(Kill requested)");
  Page(u"Tavrik_KillWaitingRequest", {{u"Tavrik_Pool", u"User"}, {u"KillAll", u"True"}});
  for (const auto& r : waiting) EXPECT_TRUE(r->GetKilled());
  // A pool name that names no pool does nothing.
  EXPECT_EQ(
      Count(Page(u"Tavrik_KillWaitingRequest", {{u"Tavrik_Pool", u"Nope"}, {u"KillAll", u"True"}}), u"/document/Pools"),
      1);
}

// The name Async alone does not redirect anything: while the asynchronous thread has not been
// started, both the listing and the kill use the pool's own WaitingQueue.
TEST_F(XMLAdmDashboardTest, APoolNamedAsyncWithoutTheAsynchronousThreadKeepsItsOwnQueue) {
  TXMLCollectionPool* async = Pool(u"Async", 0);
  TComPtr<TXMLRequest> waiting = NewRequest({});
  async->WaitingQueue.Enqueue(R2(waiting));
  EXPECT_EQ(At(Page(u"Tavrik_Dashboard"), u"//Pool[Name='Async']/WAITINGS/@RowCount"), u"1");
  Page(u"Tavrik_KillWaitingRequest", {{u"Tavrik_Pool", u"Async"}, {u"KillAll", u"True"}});
  EXPECT_TRUE(waiting->GetKilled());
}

// Once the thread runs, the Async pool's row and its kill operation work on the thread's queue
// instead. The kills pass "async" and "ASYNC", so the pool name must match without regard to case.
TEST_F(XMLAdmDashboardTest, TheAsynchronousQueue) {
  Pool(u"Async", 0);
  app.StartAsyncThread();
  // The thread has to be idle before anything is queued; one still at work could take the requests
  // before the page lists them.
  ASSERT_TRUE(WaitUntil([&] { return app.GetAsyncThread()->Idle(); }, std::chrono::milliseconds(20000)));
  // Queued without waking the thread, so they stay until the test ends.
  std::vector<TComPtr<TXMLRequest>> queued = {NewRequest({}), NewRequest({})};
  for (const auto& r : queued) app.GetAsyncThread()->Queue.Enqueue(R2(r));
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_Dashboard");
  EXPECT_EQ(At(doc, u"//Pool[Name='Async']/WAITINGS/@RowCount"), u"2") << U8(lastContent);
  EXPECT_EQ(At(doc, u"//Pool[Name='User']/WAITINGS/@RowCount"), u"0");

  Page(u"Tavrik_KillWaitingRequest",
       {{u"Tavrik_Pool", u"async"}, {u"WAITING_INDEX", IntToStrW(queued[0]->GetRequestNo())}});
  EXPECT_TRUE(queued[0]->GetKilled());
  EXPECT_FALSE(queued[1]->GetKilled());
  Page(u"Tavrik_KillWaitingRequest", {{u"Tavrik_Pool", u"ASYNC"}, {u"KillAll", u"True"}});
  EXPECT_TRUE(queued[1]->GetKilled());
}

// Follows the User pool's count through the operations: 2 at first, 3 after adding, 2 after
// removing the idle newcomer, still 2 while the busy collection is only marked, and 1 once its
// request ends.
TEST_F(XMLAdmDashboardTest, EnablingAddingAndRemovingCollections) {
  Page(u"Tavrik_SetEnabled", {{u"Tavrik_Pool", u"User"}, {u"ModuleIndex", u"1"}, {u"ModuleStatus", u"0"}});
  EXPECT_FALSE(Collection(user, 1)->Enabled);
  TComPtr<TXMLCursor> doc =
      Page(u"Tavrik_SetEnabled", {{u"Tavrik_Pool", u"User"}, {u"ModuleIndex", u"1"}, {u"ModuleStatus", u"1"}});
  EXPECT_TRUE(Collection(user, 1)->Enabled);
  EXPECT_EQ(At(doc, UserRow(1) + u"ENABLED"), u"True");

  doc = Page(u"Tavrik_AddNewModule", {{u"Tavrik_Pool", u"User"}});
  EXPECT_EQ(user->Count(), 3);
  EXPECT_EQ(At(doc, u"//Pool[Name='User']/Count"), u"3") << U8(lastContent);
  // The added collection takes the next index, 2, and comes with the pool's modules already in it.
  EXPECT_TRUE(Collection(user, 2)->FindModule(u"Shop"));

  // An idle collection goes at once; a busy one when it is given back.
  Page(u"Tavrik_KillModule", {{u"Tavrik_Pool", u"User"}, {u"MODULE_INDEX", u"2"}});
  EXPECT_EQ(user->Count(), 2);
  Start(u"Hold");
  ASSERT_TRUE(
      WaitUntil([&] { return Collection(user, 0)->Busy && gate.Arrived() == 1; }, std::chrono::milliseconds(20000)));
  doc = Page(u"Tavrik_KillModule", {{u"Tavrik_Pool", u"User"}, {u"MODULE_INDEX", u"0"}});
  EXPECT_EQ(At(doc, UserRow(0) + u"KILL"), u"True") << U8(lastContent);
  EXPECT_EQ(user->Count(), 2);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished == 1; }, std::chrono::milliseconds(20000)));
  // Read without a further wait, so the test relies on the collection being removed before
  // finished is raised.
  EXPECT_EQ(user->Count(), 1);
}

// Text that is not wholly a number is refused with an error naming it, the empty text included,
// and no operation falls back to index 0.
TEST_F(XMLAdmDashboardTest, IndexesAreStrictIntegers) {
  const std::vector<std::pair<const char16_t*, const char16_t*>> operations = {
      {u"Tavrik_SetEnabled", u"ModuleIndex"},
      {u"Tavrik_KillModule", u"MODULE_INDEX"},
      {u"Tavrik_SuspendModule", u"MODULE_INDEX"},
      {u"Tavrik_ResumeModule", u"MODULE_INDEX"},
  };
  for (const auto& [action, name] : operations) {
    for (const char16_t* bad : {u"1x", u"", u"one"}) {
      const WideString failure = Failure(action, {{u"Tavrik_Pool", u"User"}, {name, bad}, {u"ModuleStatus", u"0"}});
      EXPECT_TRUE(Contains(failure, u"'" + WideString(bad) + u"' is not a valid integer value"))
          << U8(action) << " " << U8(failure);
    }
  }
  // After the twelve refused calls nothing may have changed: both collections are still there,
  // enabled and not suspended.
  EXPECT_EQ(user->Count(), 2);
  EXPECT_TRUE(Collection(user, 0)->Enabled && Collection(user, 1)->Enabled);
  EXPECT_FALSE(Collection(user, 0)->Suspended || Collection(user, 1)->Suspended);
  // An index outside the pool fails; a pool that names no pool is left alone.
  EXPECT_FALSE(
      Contains(Failure(u"Tavrik_KillModule", {{u"Tavrik_Pool", u"User"}, {u"MODULE_INDEX", u"7"}}), u"<Pools>"));
  EXPECT_EQ(Count(Page(u"Tavrik_KillModule", {{u"Tavrik_Pool", u"Nope"}, {u"MODULE_INDEX", u"0"}}), u"/document/Pools"),
            1);
  EXPECT_EQ(user->Count(), 2);
}

TEST_F(XMLAdmDashboardTest, ASuspendedCollectionHoldsItsNextDispatchUntilResumed) {
  Start(u"Hold");  // keeps the first collection busy, so the next request goes to the second
  ASSERT_TRUE(
      WaitUntil([&] { return Collection(user, 0)->Busy && gate.Arrived() == 1; }, std::chrono::milliseconds(20000)));
  TComPtr<TXMLCursor> doc = Page(u"Tavrik_SuspendModule", {{u"Tavrik_Pool", u"User"}, {u"MODULE_INDEX", u"1"}});
  EXPECT_TRUE(Collection(user, 1)->Suspended);
  EXPECT_EQ(At(doc, UserRow(1) + u"SUSPENDED"), u"True") << U8(lastContent);

  Start(u"A");
  // Waiting until the request stands at the collection's gate gives the zero below its meaning;
  // without it, zero could just mean that the request had not got that far.
  ASSERT_TRUE(WaitUntil([&] { return Collection(user, 1)->DispatchGate.Waiting(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(finished, 0);
  doc = Page(u"Tavrik_ResumeModule", {{u"Tavrik_Pool", u"User"}, {u"MODULE_INDEX", u"1"}});
  EXPECT_FALSE(Collection(user, 1)->Suspended);
  // Hold is still at the test's gate here, so the one finished request is the resumed one.
  ASSERT_TRUE(WaitUntil([&] { return finished == 1; }, std::chrono::milliseconds(20000)));
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished == 2; }, std::chrono::milliseconds(20000)));
}

TEST_F(XMLAdmDashboardTest, TheCollectionServingTheRequestCannotSuspendItself) {
  const WideString failure =
      Failure(u"Tavrik_SuspendModule", {{u"Tavrik_Pool", u"TavrikAdm"}, {u"MODULE_INDEX", u"0"}});
  EXPECT_TRUE(Contains(failure, u"The collection serving this request cannot suspend itself")) << U8(failure);
  // The flag and the gate are checked separately, since a refusal that came after either was set
  // would leave the administration pool stuck.
  EXPECT_FALSE(Collection(adm, 0)->Suspended);
  EXPECT_FALSE(Collection(adm, 0)->DispatchGate.Suspended());
  // The administration pool still answers.
  EXPECT_EQ(Count(Page(u"Tavrik_Dashboard"), u"/document/Pools"), 1);
}

// Only "0" turns a switch off; any other text, even "no" or an empty one, turns it on. A "0"
// precedes both of those cases, so each shows a real change from off to on.
TEST_F(XMLAdmDashboardTest, TheProcessWideSwitches) {
  // The switch is shared by the whole process, so its value is kept here and put back for the
  // tests that follow.
  const bool savedCheck = CheckFileAge.load();
  struct Case {
    const char16_t* value;
    bool on;
  } cases[] = {{u"0", false}, {u"", true}, {u"0", false}, {u"no", true}, {u"1", true}};
  for (const Case& c : cases) {
    TComPtr<TXMLCursor> doc = Page(u"Tavrik_SetTavrik_Stack", {{u"Tavrik_Stack", c.value}});
    EXPECT_EQ(StackTraceActive.load(), c.on) << U8(c.value);
    EXPECT_EQ(At(doc, u"/document/SWITCHES/Stack"), c.on ? u"1" : u"0") << U8(lastContent);
    doc = Page(u"Tavrik_SetTavrik_CheckfileAge", {{u"Tavrik_CheckFileAge", c.value}});
    EXPECT_EQ(CheckFileAge.load(), c.on) << U8(c.value);
    EXPECT_EQ(At(doc, u"/document/SWITCHES/CheckFileAge"), c.on ? u"1" : u"0");
  }
  CheckFileAge.store(savedCheck);
  // Reinitialization only shows the dashboard again.
  EXPECT_EQ(Count(Page(u"Tavrik_SetNeedToInitialize"), u"/document/Pools/Pool"), 2);
}

}  // namespace
