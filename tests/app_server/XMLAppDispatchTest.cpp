// The dispatch of requests through pools and collections.
#include "tests/app_server/AppFixture.h"

#include "foundation/Files.h"
#include "foundation/Secrets.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

using XMLAppDispatchTest = UserPoolFixture;

TEST_F(XMLAppDispatchTest, NextActionChainsRunEachActionOnce) {
  TComPtr<TXMLRequest> r = Request(WideString());
  r->GetContext()->SetValue(u"Next.A", u"B");
  r->GetContext()->SetValue(u"Next.B", u"C");
  r->GetContext()->SetValue(u"Next.C", u"C");  // an action whose NextAction is itself ends the chain quietly
  app.DispatchLocalRequest(R2(r), u"a");       // upper-cased when handed in
  EXPECT_EQ(r->GetAction(), u"A");
  EXPECT_EQ(Value(r, u"Trail"), u"A;B;C;");
  EXPECT_EQ(r->GetRequestPath()->GetCommaText(), u"A,B,C");
  EXPECT_EQ(Value(r, u"NextAction"), u"");
  EXPECT_EQ(Value(r, u"Tavrik_SOAPBodyElementName"), u"tns:CResponse");
  // The module's events run once around the chain, since every action is the same module's.
  EXPECT_EQ(Value(r, u"Events"), u"Shop.BeforeDispatch;Shop.AfterDispatch;");
  EXPECT_EQ(r->GetErrorCode(), u"");
}

TEST_F(XMLAppDispatchTest, AnActionReachedAgainIsACircularDispatch) {
  TComPtr<TXMLRequest> r = Request(u"A");
  r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
  r->GetContext()->SetValue(u"Next.A", u"B");
  r->GetContext()->SetValue(u"Next.B", u"A");
  app.DispatchLocalRequest(R2(r), WideString());
  EXPECT_EQ(r->GetErrorCode(), u"CIRCULAR_DISPATCH_DETECTED");
  EXPECT_EQ(Value(r, u"Trail"), u"A;B;");
  TWideStrings* log = r->GetLogErrors();
  ASSERT_TRUE(log);
  EXPECT_TRUE(Contains(log->GetText(), u"Current action:A - Previous actions: A,B")) << U8(log->GetText());
  EXPECT_TRUE(Contains(log->GetText(), u"TXMLApplication.XMLCollectionDispatchRequest"));
  // The collection was given back.
  EXPECT_EQ(user->GetIdleCount(), 1);
  EXPECT_EQ(user->GetUnits(), 1);
}

TEST_F(XMLAppDispatchTest, AnUnknownActionFailsQuietly) {
  TComPtr<TXMLRequest> r = Request(WideString());
  app.DispatchLocalRequest(R2(r), u"Nothing");
  EXPECT_EQ(r->GetContent(), u"<html><body>Component &quot;NOTHING&quot; not found.</body></html>");
  TComPtr<TXMLRequest> blank = Request(u"");
  blank->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
  app.DispatchLocalRequest(R2(blank), WideString());
  EXPECT_TRUE(Contains(blank->GetContent(), u"BLANK_ACTION_AT_XMLCOLLECTIONDISPATCHREQUEST"));
}

TEST_F(XMLAppDispatchTest, AnActionOfAnotherPoolIsRedirectedWhenSwitchedOn) {
  TXMLCollectionPool* orders = Pool(u"Orders", 1);
  EXPECT_EQ(app.GetActionPool(u"ORDERS"), u"Orders");

  // On a collection of the User pool the action is missing.
  TComPtr<TXMLRequest> off = Request(u"ORDERS");
  off->SetMaxWaitingTime(2000);
  bool handled = false;
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.GetAvailableXMLCollectionAndDispatchRequest(user, R2(off), handled); }),
            u"Component \"ORDERS\" not found.");

  app.InitParams->SetValue(u"Tavrik_PoolRedirect", u"1");
  TComPtr<TXMLRequest> on = Request(u"ORDERS");
  handled = false;
  app.GetAvailableXMLCollectionAndDispatchRequest(user, R2(on), handled);
  EXPECT_FALSE(handled);
  EXPECT_EQ(Value(on, u"Action"), u"ORDERS");
  EXPECT_EQ(Value(on, u"Trail"), u"");

  // The host entry dispatches it again on the pool that owns it.
  TComPtr<TXMLRequest> chained = Request(u"A");
  chained->GetContext()->SetValue(u"Next.A", u"Orders");
  EXPECT_TRUE(app.DispatchRequest(R2(chained)));
  EXPECT_EQ(Value(chained, u"Trail"), u"A;Orders;");
  EXPECT_EQ(orders->GetIdleCount(), 1);
  EXPECT_EQ(user->GetIdleCount(), 1);

  // Dispatched on two pools, a request still queues its follow-ups once.
  app.StartAsyncThread();
  recorded.Each([](IXMLContext* c) { return c->GetValue(u"Action"); });
  TComPtr<TXMLRequest> twice = Request(u"A");
  twice->GetContext()->SetValue(u"Next.A", u"Orders");
  twice->AddAsyncRequest(u"Record");
  EXPECT_TRUE(app.DispatchRequest(R2(twice)));
  ASSERT_TRUE(WaitUntil([&] { return app.GetRequestQueue()->Count() == 0 && app.GetAsyncThread()->Idle(); },
                        std::chrono::milliseconds(20000)));
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"RECORD"}));
}

TEST_F(XMLAppDispatchTest, AnActionWhoseNextActionIsItselfInAnotherSpellingRunsOnce) {
  TComPtr<TXMLRequest> r = Request(WideString());
  r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
  r->GetContext()->SetValue(u"Next.B", u"b");  // upper-cased when handed in, kept as written as NextAction
  app.DispatchLocalRequest(R2(r), u"b");
  EXPECT_EQ(r->GetErrorCode(), u"");
  EXPECT_EQ(Value(r, u"Trail"), u"B;");
  EXPECT_EQ(r->GetRequestPath()->GetCommaText(), u"B");
}

// Shop's actions live in the User pool only, Admin's in TavrikAdm only, so
// a chain between them changes pools at each hop.
class XMLAppPoolChainTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    user = Pool(u"User", 1);
    admin = Pool(u"TavrikAdm", 1);
    app.InitParams->SetValue(u"Tavrik_PoolRedirect", u"1");
  }
  WideString ModulesXML() const override {
    return u"<XMLModules><XMLModule><Name>Shop</Name><Pools><Pool><Name>User</Name></Pool></Pools></XMLModule>"
           u"<XMLModule><Name>Admin</Name><Pools><Pool><Name>TavrikAdm</Name></Pool></Pools></XMLModule>"
           u"</XMLModules>";
  }
  TComPtr<TXMLRequest> Chain(std::initializer_list<std::pair<const char16_t*, const char16_t*>> next) {
    TComPtr<TXMLRequest> r = Request(u"A");
    for (const auto& [from, to] : next) r->GetContext()->SetValue(WideString(u"Next.") + from, to);
    return r;
  }
  TXMLCollectionPool* user = nullptr;
  TXMLCollectionPool* admin = nullptr;
};

TEST_F(XMLAppPoolChainTest, EveryPoolChangeOfAChainIsFollowed) {
  ASSERT_EQ(app.GetActionPool(u"A"), u"User");
  ASSERT_EQ(app.GetActionPool(u"ORDERS"), u"TavrikAdm");
  TComPtr<TXMLRequest> r = Chain({{u"A", u"Orders"}, {u"Orders", u"C"}, {u"C", u"FormError"}});
  r->GetContext()->SetValue(u"Next.FormError", u"B");
  EXPECT_TRUE(app.DispatchRequest(R2(r)));
  EXPECT_EQ(r->GetErrorCode(), u"");
  EXPECT_EQ(Value(r, u"Trail"), u"A;Orders;C;FormError;B;");
  EXPECT_EQ(r->GetRequestPath()->GetCommaText(), u"A,Orders,C,FormError,B");
  EXPECT_EQ(user->GetIdleCount(), 1);
  EXPECT_EQ(admin->GetIdleCount(), 1);
}

TEST_F(XMLAppPoolChainTest, AnActionReachedAgainOnAnyPoolIsACircularDispatch) {
  struct TCase {
    std::vector<std::pair<const char16_t*, const char16_t*>> Next;
    WideString Trail, Message;
  };
  const TCase cases[] = {
      {{{u"A", u"Orders"}, {u"Orders", u"A"}}, u"A;Orders;", u"Current action:A - Previous actions: A,Orders"},
      {{{u"A", u"Orders"}, {u"Orders", u"C"}, {u"C", u"orders"}},
       u"A;Orders;C;",
       u"Current action:orders - Previous actions: A,Orders,C"},
      {{{u"A", u"B"}, {u"B", u"Orders"}, {u"Orders", u"b"}},
       u"A;B;Orders;",
       u"Current action:b - Previous actions: A,B,Orders"},
  };
  for (const TCase& c : cases) {
    TComPtr<TXMLRequest> r = Request(u"A");
    r->GetContext()->SetValue(u"Tavrik_RaiseException", u"1");
    for (const auto& [from, to] : c.Next) r->GetContext()->SetValue(WideString(u"Next.") + from, to);
    app.DispatchRequest(R2(r));
    EXPECT_EQ(r->GetErrorCode(), u"CIRCULAR_DISPATCH_DETECTED") << U8(c.Trail);
    EXPECT_EQ(Value(r, u"Trail"), c.Trail);
    ASSERT_TRUE(r->GetLogErrors());
    EXPECT_TRUE(Contains(r->GetLogErrors()->GetText(), c.Message)) << U8(r->GetLogErrors()->GetText());
    EXPECT_EQ(user->GetIdleCount(), 1);
    EXPECT_EQ(admin->GetIdleCount(), 1);
  }
}

TEST_F(XMLAppDispatchTest, AFailedDispatchStillQueuesItsFollowUpsAndGivesTheCollectionBack) {
  app.StartAsyncThread();
  recorded.Each([](IXMLContext* c) { return c->GetValue(u"Action") + u"/" + c->GetValue(u"Tavrik_Async"); });
  TComPtr<TXMLRequest> r = Request(u"A");
  r->GetContext()->SetValue(u"Next.A", u"Fail");
  r->AddAsyncRequest(u"record");
  app.DispatchLocalRequest(R2(r), WideString());
  EXPECT_EQ(Value(r, u"Trail"), u"A;Fail;");
  ASSERT_TRUE(recorded.WaitFor(1));
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"RECORD/1"}));
  // The asynchronous thread gives its collection back after the recorder ran.
  EXPECT_TRUE(WaitUntil([&] { return user->GetIdleCount() == 1; }, std::chrono::milliseconds(20000)))
      << user->GetIdleCount();
}

TEST_F(XMLAppDispatchTest, ExecuteAsyncResolvesTheActionThroughOnActionNotFound) {
  app.StartAsyncThread();
  recorded.Each([](IXMLContext* c) { return c->GetValue(u"Action") + u" " + c->GetValue(u"Request.RemoteAddr"); });
  EXPECT_EQ(MessageOf<ETavrikExit>([&] { app.ExecuteAsync(nullptr, u"Missing"); }),
            u"TXMLApplication.ExecuteAsync - XMLService: Missing\r\nComponent \"Missing\" not found.");
  TMethod method;
  TComponent holder(nullptr);
  struct TReplacer : TObject {
    void Replace(IDispatch*, TActionNotFoundEventArgs* Args) {
      if (Args->Action == u"Missing") {
        Args->NewAction = u"record";
        Args->Handled = true;
      }
    }
  } replacer;
  TMethodTable table;
  table.Publish(u"Replace", &TReplacer::Replace);
  method.Code = table.Find(u"Replace");
  method.Data = &replacer;
  app.AddApplicationEventHandler(aeOnActionNotFound, u"Shop", method);
  app.ExecuteAsync(nullptr, u"Missing");
  ASSERT_TRUE(recorded.WaitFor(1));
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"RECORD 127.0.0.1"}));
}

TEST_F(XMLAppDispatchTest, WithoutAnAsyncThreadExecuteAsyncFails) {
  TComPtr<TXMLRequest> r = Request(u"A");
  EXPECT_EQ(MessageOf([&] { app.ExecuteAsync(R2(r), u"Record"); }), u"No Async thread");
  EXPECT_TRUE(Contains(r->GetLogErrors()->GetText(), u"TXMLApplication.ExecuteAsync - XMLService: Record"));
}

// A listener of the collection's BeforeDispatch that marks it handled.
class TMarkingListener : public TQuietCollectionListener {
 public:
  using TQuietCollectionListener::TQuietCollectionListener;
  std::vector<WideString>* Log = nullptr;
  bool Mark = false;
  void AfterDispatch(IXMLCollection*, TXMLCollectionAfterDispatchEventArgs*) override { Log->push_back(u"after"); }
  void BeforeDispatch(IXMLCollection*, TXMLCollectionBeforeDispatchEventArgs* Args) override {
    Log->push_back(u"listener");
    if (Mark) Args->Handled = true;
  }
  void OnException(IXMLCollection*, TXMLCollectionExceptionEventArgs* Args) override {
    Log->push_back(u"exception:" + Args->ExceptionMessage);
    Args->Handled = Mark;
  }
};

// Puts a marking listener on the collection, writing into Log.
TMarkingListener* Listen(TXMLCollection* collection, TComponent& owner, std::vector<WideString>& log, bool mark) {
  auto* listener = new TMarkingListener(&owner);
  listener->SetName(u"Marker");
  listener->Log = &log;
  listener->Mark = mark;
  collection->GetCollectionEvents()->AddObject(u"Shop.Marker", listener);
  return listener;
}

TEST_F(XMLAppDispatchTest, AHandledBeforeDispatchEndsTheDispatchBeforeAnyAction) {
  TXMLCollection* collection = user->GetXMLCollection(0);
  std::vector<WideString> log;
  TComponent owner(nullptr);
  Listen(collection, owner, log, true);
  TComPtr<TXMLRequest> r = Request(u"A");
  app.DispatchLocalRequest(R2(r), WideString());
  EXPECT_EQ(log, (std::vector<WideString>{u"listener"}));
  EXPECT_EQ(Value(r, u"Trail"), u"");  // no action, no AfterDispatch
  collection->GetCollectionEvents()->Clear();
}

TEST_F(XMLAppDispatchTest, TheCollectionsOnExceptionCanSwallowAFailure) {
  TXMLCollection* collection = user->GetXMLCollection(0);
  std::vector<WideString> log;
  TComponent owner(nullptr);
  TMarkingListener* listener = Listen(collection, owner, log, false);
  TComPtr<TXMLRequest> r = Request(u"Fail");
  r->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
  app.DispatchLocalRequest(R2(r), WideString());
  ASSERT_EQ(log.size(), 2u);  // BeforeDispatch, OnException, and no AfterDispatch
  EXPECT_TRUE(Contains(log[1], u"Order <failed>"));
  EXPECT_TRUE(Contains(r->GetContent(), u"<document>"));  // a local request answers the exception document

  listener->Mark = true;
  log.clear();
  TComPtr<TXMLRequest> swallowed = Request(u"Fail");
  app.DispatchLocalRequest(R2(swallowed), WideString());
  EXPECT_EQ(swallowed->GetContent(), u"");  // handled: no error output
  collection->GetCollectionEvents()->Clear();
}

TEST_F(XMLAppDispatchTest, ADispatchThreadRunsEveryDispatchOfItsCollection) {
  app.InitParams->SetValue(u"Tavrik_UseActiveScript", u"1");
  TXMLCollectionPool* threaded = Pool(u"Threaded", 1);
  TXMLCollection* collection = threaded->GetXMLCollection(0);
  ASSERT_NE(collection->GetDispatchThread(), nullptr);
  std::vector<uint64_t> threads;
  RecordHook() = [&](IXMLContext*) { threads.push_back(GetCurrentThreadId()); };
  for (int i = 0; i < 3; ++i) {
    TComPtr<TXMLRequest> r = Request(u"Record");
    bool handled = false;
    app.GetAvailableXMLCollectionAndDispatchRequest(threaded, R2(r), handled);
    EXPECT_TRUE(handled);
  }
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], GetCurrentThreadId());
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  // A failure on the thread reaches the requesting side with its class.
  TComPtr<TXMLRequest> failing = Request(u"Fail");
  bool handled = false;
  EXPECT_TRUE(
      Contains(MessageOf([&] { app.GetAvailableXMLCollectionAndDispatchRequest(threaded, R2(failing), handled); }),
               u"Order <failed>"));
  EXPECT_EQ(threaded->GetIdleCount(), 1);
}

TEST_F(XMLAppDispatchTest, ASuspendedCollectionHoldsItsNextDispatchUntilResumed) {
  app.SuspendModule(u"User", 0);
  EXPECT_TRUE(user->GetXMLCollection(0)->Suspended);
  TComPtr<TXMLRequest> r = Request(u"A");
  std::thread runner([&] { app.DispatchLocalRequest(R2(r), WideString()); });
  ASSERT_TRUE(
      WaitUntil([&] { return user->GetXMLCollection(0)->DispatchGate.Waiting(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(Value(r, u"Trail"), u"");
  app.ResumeModule(u"User", 0);
  runner.join();
  EXPECT_EQ(Value(r, u"Trail"), u"A;");
  EXPECT_FALSE(user->GetXMLCollection(0)->Suspended);
}

TEST_F(XMLAppDispatchTest, SetNeedToInitializeReinitializesEveryCollectionOnce) {
  Pool(u"User", 1);
  app.SetNeedToInitialize(true);
  EXPECT_TRUE(app.GetNeedToInitialize());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(user->GetXMLCollection(i)->GetNeedToInitialize());
  for (int i = 0; i < 2; ++i) {
    TXMLCollection* collection = user->GetXMLCollection(i);
    TComPtr<TXMLRequest> r = Request(u"A");
    bool handled = false;
    collection->SetXMLRequest(R2(r));
    app.XMLCollectionDispatchRequest(collection, R2(r), handled);
    collection->SetXMLRequest(nullptr);
    EXPECT_EQ(Value(r, u"Trail"), u"A;");
  }
  EXPECT_FALSE(user->GetXMLCollection(0)->GetNeedToInitialize());
  EXPECT_FALSE(user->GetXMLCollection(1)->GetNeedToInitialize());
  app.SetNeedToInitialize(false);
  EXPECT_FALSE(app.GetNeedToInitialize());
}

TEST_F(XMLAppDispatchTest, UploadRegisterAttachesOnlyToRegisteredIds) {
  TXMLUploadProgress progress(u"R7");
  EXPECT_EQ(progress.Name, u"TXMLUploadProgress.R7");
  EXPECT_FALSE(app.UploadRegister(u"R7", &progress));  // nobody registered it
  EXPECT_EQ(app.FindUpload(u"R7"), nullptr);
  EXPECT_FALSE(app.UploadRegister(u"R7", nullptr));  // registered, no progress yet
  EXPECT_TRUE(app.UploadRegister(u"R7", &progress));
  EXPECT_EQ(app.FindUpload(u"R7"), &progress);
}

TEST_F(XMLAppDispatchTest, AddNewXMLCollectionBuildsOneMoreForThePool) {
  app.AddNewXMLCollection(nullptr, u"");
  EXPECT_EQ(user->Count(), 2);
  EXPECT_EQ(user->GetXMLCollection(1)->PoolName, u"User");
  EXPECT_NE(user->GetXMLCollection(1)->FindModule(u"Shop"), nullptr);
  EXPECT_EQ(user->GetXMLCollection(1)->FindModule(u"SHOP"), user->GetXMLCollection(1)->FindModule(u"Shop"));
  EXPECT_EQ(user->GetXMLCollection(1)->FindModule(u"Admin"), nullptr);
  app.AddNewXMLCollection(nullptr, u"Nowhere");  // nothing
  EXPECT_EQ(user->Count(), 2);
  EXPECT_EQ(user->GetUnits(), 2);
}

}  // namespace

TEST_F(XMLAppDispatchTest, EveryOperationAFailureLeavesWritesItsLineToTheRequestLog) {
  auto* shop = dynamic_cast<TXMLModule*>(user->GetXMLCollection(0)->FindModule(u"Shop"));
  ASSERT_TRUE(shop);
  const TXMLBeforeDispatchEvent before = shop->OnBeforeDispatch, after = shop->OnAfterDispatch;
  const TXMLBeforeDispatchEvent raise = [](TObject*, bool&) { throw EUser(u"The event failed"); };
  struct Case {
    const char16_t* Failing;
    const char16_t* Tail;  // the last lines of the request log, innermost first
  };
  for (const Case& c : {
           Case{u"Action",
                u"TXMLService.Execute - Name=Fail\r\nXMLApp.ExecuteActionComponent\r\n"
                u"TXMLApplication.XMLCollectionDispatchRequest\r\n"},
           Case{u"BeforeDispatch",
                u"The event failed\r\n"
                u"TXMLApplication.XMLCollectionDispatchRequest.ExecuteXMLModuleBeforeDispatch\r\n"
                u"TXMLApplication.XMLCollectionDispatchRequest\r\n"},
           Case{u"AfterDispatch",
                u"The event failed\r\n"
                u"TXMLApplication.XMLCollectionDispatchRequest.ExecuteXMLModuleAfterDispatch\r\n"
                u"TXMLApplication.XMLCollectionDispatchRequest\r\n"},
       }) {
    SCOPED_TRACE(U8(c.Failing));
    const WideString failing = c.Failing;
    shop->OnBeforeDispatch = failing == u"BeforeDispatch" ? raise : before;
    shop->OnAfterDispatch = failing == u"AfterDispatch" ? raise : after;
    TComPtr<TXMLRequest> r = Request(failing == u"Action" ? u"Fail" : u"A");
    app.DispatchLocalRequest(R2(r), WideString());
    ASSERT_TRUE(r->GetLogErrors());
    const WideString log = r->GetLogErrors()->GetText(), tail = c.Tail;
    EXPECT_TRUE(log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0) << U8(log);
    EXPECT_EQ(user->GetIdleCount(), 1);
  }
  shop->OnBeforeDispatch = before;
  shop->OnAfterDispatch = after;
}
