// Pools: lending, waiting, killing and removing collections.
#include <atomic>
#include <thread>

#include "app_server/XMLApp.h"
#include "foundation/Errors.h"
#include "foundation/XMLCursor.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// Drives a pool through its whole lending cycle on a fresh TXMLApplication for each test. A
// request goes into GetAvailableXMLCollection, which takes a unit, picks an idle enabled
// collection and marks it busy, or else throws ETavrikExit; UnacquireXMLCollection, called with
// the same request, makes the collection and the unit available again. The tests watch three
// things that must agree: the idle count, the units and the waiting queue. Where a request has to
// wait, a second thread makes the call and the test thread polls the queue before it acts.
class XMLAppPoolTest : public ::testing::Test {
 protected:
  // Added first, so this is also the pool that a blank pool name leads to.
  void SetUp() override { user = app.AddPool(u"User"); }

  // A collection built directly has no pool name, so it is set here before the application lists
  // it. The tests keep the raw pointer only to compare and inspect it, and never delete it.
  TXMLCollection* Add(TXMLCollectionPool* pool) {
    auto* collection = new TXMLCollection();
    collection->PoolName = pool->Name;
    app.AddXMLCollection(pool, collection);
    return collection;
  }
  // maxWait is in milliseconds. Tests that expect a timeout pass a short one; tests that expect
  // another ending pass one long enough that a slow machine cannot turn the result into a timeout.
  static TComPtr<TXMLRequest> Waiter(int32_t maxWait, bool async = false) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->SetMaxWaitingTime(maxWait);
    r->SetAsync(async);
    return r;
  }
  // The pool at rest: every collection idle, one unit for each.
  static void ExpectAtRest(TXMLCollectionPool* pool) {
    // Holds only while no collection has been removed, because a removed one leaves its unit
    // behind. An empty pool passes with 0 in all three places.
    EXPECT_EQ(pool->GetIdleCount(), pool->Count());
    EXPECT_EQ(pool->GetUnits(), pool->Count());
    EXPECT_EQ(pool->WaitingQueue.Count(), 0);
  }

  TXMLApplication app;
  TXMLCollectionPool* user = nullptr;
};

TEST_F(XMLAppPoolTest, FindPoolGivesTheFirstPoolForABlankName) {
  TXMLApplication empty;
  EXPECT_EQ(empty.FindPool(u""), nullptr);
  TXMLCollectionPool* admin = app.AddPool(u"TavrikAdm");
  // Two pools exist by now, and the blank name still gives the one added first, not the latest.
  EXPECT_EQ(app.FindPool(u""), user);
  EXPECT_EQ(app.FindPool(u"tavrikadm"), admin);
  EXPECT_EQ(app.FindPool(u"Async"), nullptr);
  EXPECT_EQ(app.GetPoolCount(), 2);
  EXPECT_EQ(app.GetPool(1), admin);
  EXPECT_EQ(MessageOf<EListError>([&] { app.GetPool(2); }), u"List index out of bounds (2)");
}

// With no collection the pool has no unit either, so the wait itself runs out after 30 ms and the
// message is WAIT_TIMEOUT. A pool that has a unit but nothing it may lend answers Timeout instead.
TEST_F(XMLAppPoolTest, APoolWithoutCollectionsTimesOutSynchronousRequests) {
  TComPtr<TXMLRequest> r = Waiter(30);
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.GetAvailableXMLCollection(user, R2(r)); }), u"WAIT_TIMEOUT");
  EXPECT_EQ(r->GetLogErrors()->Get(0), u"TXMLApplication.GetAvailableXMLCollection.WaitForAvailableXMLCollection");
  ExpectAtRest(user);
}

TEST_F(XMLAppPoolTest, TheSecondRequestGetsTheCollectionWhenTheFirstGivesItBack) {
  TXMLCollection* only = Add(user);
  TComPtr<TXMLRequest> first = Waiter(100), second = Waiter(20000);
  ASSERT_EQ(app.GetAvailableXMLCollection(user, R2(first)), only);
  EXPECT_TRUE(only->Busy);
  EXPECT_EQ(only->GetXMLRequest().get(), static_cast<IXMLRequest*>(first.get()));
  EXPECT_EQ(user->GetIdleCount(), 0);

  TXMLCollection* got = nullptr;
  std::thread waiting([&] { got = app.GetAvailableXMLCollection(user, R2(second)); });
  // Giving the collection back before the second request is queued would let it succeed without
  // waiting, and the hand-over would go untested.
  ASSERT_TRUE(WaitUntil([&] { return user->WaitingQueue.Count() == 1; }, std::chrono::milliseconds(20000)));
  app.UnacquireXMLCollection(user, only, R2(first));
  // The join must come before got is read, since the other thread writes it.
  waiting.join();
  EXPECT_EQ(got, only);
  EXPECT_EQ(only->GetXMLRequest().get(), static_cast<IXMLRequest*>(second.get()));
  // The acquire time is stamped anew for the second request; a stamp left from the first loan
  // could lie before this wait began.
  EXPECT_GE(only->AcquireTicks, second->GetWaitStart());
  app.UnacquireXMLCollection(user, only, R2(second));
  ExpectAtRest(user);
}

TEST_F(XMLAppPoolTest, AKilledWaiterStopsWithoutTouchingTheUnits) {
  TXMLCollection* only = Add(user);
  TComPtr<TXMLRequest> holder = Waiter(100), waiter = Waiter(60000);
  app.GetAvailableXMLCollection(user, R2(holder));
  WideString message;
  std::thread waiting(
      [&] { message = MessageOf<ETavrikExit>([&] { app.GetAvailableXMLCollection(user, R2(waiter)); }); });
  // KillAll reaches only requests that are in the queue, so the waiter has to be there first.
  ASSERT_TRUE(WaitUntil([&] { return user->WaitingQueue.Count() == 1; }, std::chrono::milliseconds(20000)));
  user->WaitingQueue.KillAll();
  // Well before its waiting time is up.
  ASSERT_TRUE(WaitUntil([&] { return user->WaitingQueue.Count() == 0; }, std::chrono::milliseconds(5000)));
  waiting.join();
  EXPECT_EQ(message, u"RequestKilled");
  // The holder still has the only unit. Were the killed waiter to give one back, the count would
  // be 1 with no idle collection behind it.
  EXPECT_EQ(user->GetUnits(), 0);
  EXPECT_EQ(user->GetIdleCount(), 0);
  app.UnacquireXMLCollection(user, only, R2(holder));
  ExpectAtRest(user);
}

// A free collection is lent without a wait, but not to a request already
// killed: that one is answered by the wait, and the unit stays.
TEST_F(XMLAppPoolTest, AKilledRequestGetsNoFreeCollection) {
  TXMLCollection* only = Add(user);
  TComPtr<TXMLRequest> killed = Waiter(60000);
  killed->Kill();
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.GetAvailableXMLCollection(user, R2(killed)); }), u"RequestKilled");
  EXPECT_EQ(killed->GetLogErrors()->Get(0), u"TXMLApplication.GetAvailableXMLCollection.WaitForAvailableXMLCollection");
  EXPECT_FALSE(only->Busy);
  ExpectAtRest(user);
  // A second request proves that the killed one used nothing up: with its unit lost, this call
  // would time out after 100 ms.
  TComPtr<TXMLRequest> next = Waiter(100);
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(next)), only);
  app.UnacquireXMLCollection(user, only, R2(next));
  ExpectAtRest(user);
}

// The waiting time of 20 ms passes several times during the sleep of 120 ms. A synchronous request
// would have failed by then; this one goes round again until the holder gives the collection back.
TEST_F(XMLAppPoolTest, AnAsynchronousRequestKeepsWaitingPastItsWaitingTime) {
  TXMLCollection* only = Add(user);
  TComPtr<TXMLRequest> holder = Waiter(100), async = Waiter(20, true);
  app.GetAvailableXMLCollection(user, R2(holder));
  TXMLCollection* got = nullptr;
  std::thread waiting([&] { got = app.GetAvailableXMLCollection(user, R2(async)); });
  ASSERT_TRUE(WaitUntil([&] { return user->WaitingQueue.Count() == 1; }, std::chrono::milliseconds(20000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // several timed-out passes
  // A timed-out pass must not release a unit it never obtained.
  EXPECT_EQ(user->GetUnits(), 0);
  app.UnacquireXMLCollection(user, only, R2(holder));
  waiting.join();
  EXPECT_EQ(got, only);
  app.UnacquireXMLCollection(user, only, R2(async));
  ExpectAtRest(user);
}

TEST_F(XMLAppPoolTest, ADisabledCollectionIsNeverLent) {
  TXMLCollection* first = Add(user);
  TXMLCollection* second = Add(user);
  // Disabling takes away no unit: the pool keeps 2 units with one collection it may lend.
  app.SetModuleStatus(u"User", 0, false);
  TComPtr<TXMLRequest> a = Waiter(100), b = Waiter(50);
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(a)), second);
  // The first loan leaves 1 unit, so this request gets past the unit but finds no enabled idle
  // collection. The unit must go back on failure, or the next loan and the final count of 2 would
  // fail.
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.GetAvailableXMLCollection(user, R2(b)); }), u"Timeout");
  app.SetModuleStatus(u"", 0, true);
  TComPtr<TXMLRequest> c = Waiter(100);
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(c)), first);
  app.UnacquireXMLCollection(user, first, R2(c));
  app.UnacquireXMLCollection(user, second, R2(a));
  ExpectAtRest(user);
}

// The pool keeps which collections are free beside its list: it follows
// removals, returns and a collection disabled while lent.
TEST_F(XMLAppPoolTest, CollectionsAreLentInListOrderAcrossRemovalsAndReturns) {
  Add(user);
  TXMLCollection* second = Add(user);
  TXMLCollection* third = Add(user);
  TXMLCollection* fourth = Add(user);
  // Later indexes shift down: second is now at 0, third at 1 and fourth at 2, while the units stay
  // at 4.
  app.KillModule(u"User", 0);  // idle: removed at once
  TComPtr<TXMLRequest> a = Waiter(100), b = Waiter(100), c = Waiter(100), d = Waiter(50);
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(a)), second);
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(b)), third);
  app.SetModuleStatus(u"User", 0, false);  // second, while lent
  app.UnacquireXMLCollection(user, second, R2(a));
  // second is back and idle but disabled, so the search passes over it, and third is still lent.
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(c)), fourth);
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.GetAvailableXMLCollection(user, R2(d)); }), u"Timeout");
  app.SetModuleStatus(u"User", 0, true);
  app.UnacquireXMLCollection(user, fourth, R2(c));
  // Both second and fourth are free here; the one earlier in the list wins, not the one returned
  // last.
  EXPECT_EQ(app.GetAvailableXMLCollection(user, R2(a)), second);
  app.UnacquireXMLCollection(user, second, R2(a));
  app.UnacquireXMLCollection(user, third, R2(b));
  EXPECT_EQ(user->GetIdleCount(), 3);
  EXPECT_EQ(user->GetUnits(), 4);  // the removed collection's unit stays
}

TEST_F(XMLAppPoolTest, KillModuleRemovesAnIdleCollectionAtOnceAndABusyOneWhenGivenBack) {
  Add(user);
  TXMLCollection* busy = Add(user);
  TComPtr<TXMLRequest> r = Waiter(100);
  // Disabled just long enough to steer the loan to index 1, which leaves index 0 idle for the
  // first kill.
  app.SetModuleStatus(u"User", 0, false);
  ASSERT_EQ(app.GetAvailableXMLCollection(user, R2(r)), busy);
  app.SetModuleStatus(u"User", 0, true);
  EXPECT_EQ(app.CollectionCount(), 2);

  app.KillModule(u"User", 0);  // idle
  EXPECT_EQ(app.CollectionCount(), 1);
  EXPECT_EQ(user->Count(), 1);
  EXPECT_EQ(user->GetIdleCount(), 0);
  EXPECT_EQ(user->GetUnits(), 1);  // the removed collection's unit stays

  // The same index now means the busy collection, because the removal moved it from 1 to 0.
  app.KillModule(u"User", 0);  // busy: only marked
  EXPECT_EQ(user->Count(), 1);
  // The mark is read while the collection is still lent; giving it back is what takes it out of
  // the pool and the application.
  EXPECT_TRUE(busy->KillWhenIdle);
  EXPECT_EQ(app.CollectionCount(), 1);
  app.UnacquireXMLCollection(user, busy, R2(r));
  EXPECT_EQ(user->Count(), 0);
  EXPECT_EQ(app.CollectionCount(), 0);
  EXPECT_EQ(user->GetIdleCount(), 0);

  EXPECT_TRUE(Contains(MessageOf<EListError>([&] { app.KillModule(u"User", 3); }),
                       u"TXMLApplication.KillModule - PoolName[User] ModuleIndex[3]"));
  app.KillModule(u"Nowhere", 0);  // an unknown pool does nothing
}

TEST_F(XMLAppPoolTest, KillRequestKillsTheRequestOfABusyCollectionOnly) {
  TXMLCollection* only = Add(user);
  app.KillRequest(u"User", u"0");  // idle: nothing to kill
  // Made after the first KillRequest, which found the collection idle; that call leaves no mark
  // that would hit the next borrower.
  TComPtr<TXMLRequest> r = Waiter(100);
  app.GetAvailableXMLCollection(user, R2(r));
  app.KillRequest(u"User", u"0");
  EXPECT_TRUE(r->IsKilled());
  // The index arrives as text. One that is not a number raises a conversion error whose message
  // also names the method.
  EXPECT_TRUE(
      Contains(MessageOf<EConvertError>([&] { app.KillRequest(u"User", u"first"); }), u"TXMLApplication.KillRequest"));
  app.UnacquireXMLCollection(user, only, R2(r));
}

// Each new collection gets the next single bit, starting again after ProcessorCount of them: with
// 3 processors the masks are 1, 2, 4 and then 1.
TEST_F(XMLAppPoolTest, AffinityMasksFollowCreationOrderAndWrap) {
  app.InitParams->SetValue(u"Tavrik_ThreadsAffinity", u"1");
  // ProcessorCount is shared by the whole process, so the test puts it back before it checks the
  // masks.
  const int32_t saved = ProcessorCount;
  ProcessorCount = 3;
  std::vector<int32_t> masks;
  for (int i = 0; i < 4; ++i) {
    TXMLCollection* c = app.CreateNewXMLCollection(nullptr, u"User", user);
    app.AddXMLCollection(user, c);
    EXPECT_TRUE(c->ThreadsAffinity);
    masks.push_back(c->AffinityMask);
  }
  ProcessorCount = saved;
  EXPECT_EQ(masks, (std::vector<int32_t>{1, 2, 4, 1}));
}

TEST_F(XMLAppPoolTest, APoolElementSetsTheAffinityMaskAndTheDispatchThread) {
  TComPtr<TXMLCursor> config = MakeCom<TXMLCursor>();
  config->LoadXML(
      u"<XMLServer><Pool><Name>User</Name><ThreadsAffinity>1</ThreadsAffinity>"
      u"<ThreadsAffinityMask>12</ThreadsAffinityMask><DispatchThread>1</DispatchThread></Pool>"
      u"<Pool><Name>Async</Name><ThreadsAffinity>1</ThreadsAffinity><ThreadsAffinityMask>x</ThreadsAffinityMask>"
      u"</Pool></XMLServer>");
  // Set before the collections are created, so that each pool's element can be found by its name.
  // The init parameter for affinity is not set here; the element alone turns it on.
  app.ServerConfig = config.get();
  TXMLCollection* c = app.CreateNewXMLCollection(nullptr, u"User", user);
  app.AddXMLCollection(user, c);
  EXPECT_TRUE(c->ThreadsAffinity);
  // The configured mask replaces the one from creation order, which would be 1 for a first
  // collection.
  EXPECT_EQ(c->AffinityMask, 12);
  EXPECT_NE(c->GetDispatchThread(), nullptr);
  TXMLCollectionPool* async = app.AddPool(u"Async");
  TXMLCollection* d = app.CreateNewXMLCollection(nullptr, u"Async", async);
  app.AddXMLCollection(async, d);
  EXPECT_EQ(d->AffinityMask, 0);  // not a number
  EXPECT_EQ(d->GetDispatchThread(), nullptr);
}

}  // namespace

namespace {

// The upload registry stays bounded: uploads nobody follows leave after
// their time or, beyond the bound, oldest first; an upload a progress page
// follows stays; ids are found whatever their case.
TEST(XMLAppUploads, TheRegistryIsBoundedAndKeepsTheFollowedUploads) {
  TXMLApplication app;
  app.MaxUploads = 100;
  TXMLUploadProgress page(u"FOLLOWED");
  // The result tells whether the id was already registered: false the first time, true on the next
  // line, where the page is attached to the existing entry.
  EXPECT_FALSE(app.UploadRegister(u"followed", nullptr));
  EXPECT_TRUE(app.UploadRegister(u"Followed", &page));
  // Fifty times the bound, so the followed entry, the oldest of all, would be long gone if age
  // alone decided.
  for (int i = 0; i < 5000; ++i) EXPECT_FALSE(app.UploadRegister(u"R" + IntToStrW(i), nullptr));
  EXPECT_LE(app.UploadCount(), 100u);
  EXPECT_EQ(app.FindUpload(u"FOLLOWED"), &page);
  EXPECT_EQ(app.FindUpload(u"R0"), nullptr);
  EXPECT_TRUE(app.UploadRegister(u"r4999", nullptr));  // the newest is still there
  // Past their time the loose entries leave at the next registration.
  app.UploadKeepTime = std::chrono::seconds(0);
  // With a keep time of zero the older loose entries go, but the entry being registered survives
  // its own clean-up.
  app.UploadRegister(u"LAST", nullptr);
  EXPECT_EQ(app.UploadCount(), 2u);  // the followed one and the last
  EXPECT_EQ(app.FindUpload(u"followed"), &page);
}

}  // namespace
