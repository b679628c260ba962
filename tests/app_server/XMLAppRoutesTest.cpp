// One application object behind every layer: each route a layer takes to
// the init parameters and to the asynchronous queue reaches the same ones,
// and scripts see the application's members.
#include <thread>

#include "app_server/XMLServiceApplication.h"
#include "app_server/XMLVariables.h"
#include "platform/com/AutoObject.h"
#include "script_engine/XMLGramEvents.h"
#include "script_engine/XMLInstrSMTP.h"
#include "tests/app_server/AppFixture.h"

namespace {

class XMLAppRoutesTest : public UserPoolFixture {
 protected:
  // Lends the only collection of a pool of its own to the test: while it
  // is lent it cannot re-initialise, so after SetNeedToInitialize the
  // queue waits until SetNeedToInitialize (false) or the collection's return.
  TXMLCollection* HoldACollection() {
    held = Pool(u"Held", 1);
    holder = MakeRequest();
    holder->SetMaxWaitingTime(2000);
    return app.GetAvailableXMLCollection(held, R2(holder));
  }
  void GiveItBack(TXMLCollection* collection) { app.UnacquireXMLCollection(held, collection, R2(holder)); }

  TXMLCollectionPool* held = nullptr;
  TComPtr<TXMLRequest> holder;
};

// A layer's view follows every installation, on every thread: an
// application without the view, none, and the application again.
TEST_F(XMLAppRoutesTest, EachLayersViewFollowsTheInstalledApplication) {
  class TPlainApplication : public IXMLApplicationServices {
   public:
    TComPtr<IXMLContext> GetInitParams() override { return nullptr; }
    TComPtr<IXMLContext> GetContext() override { return nullptr; }
  } plain;
  using TViews = std::pair<IXMLGramApplication*, IXMLServiceApplication*>;
  const TViews none;
  auto views = [] { return TViews(XMLGramApplication(), XMLServiceApplication()); };
  auto onAnotherThread = [&] {
    TViews seen;
    std::thread([&] { seen = views(); }).join();
    return seen;
  };
  const auto installed = views();
  ASSERT_NE(installed.first, nullptr);
  ASSERT_NE(installed.second, nullptr);
  EXPECT_EQ(onAnotherThread(), installed);
  SetXMLApplicationServices(&plain);
  EXPECT_EQ(views(), none);
  EXPECT_EQ(onAnotherThread(), views());
  SetXMLApplicationServices(nullptr);
  EXPECT_EQ(views(), none);
  TXMLApplication::Install(&app);
  EXPECT_EQ(views(), installed);
  EXPECT_EQ(onAnotherThread(), installed);
}

TEST_F(XMLAppRoutesTest, EveryLayerFindsTheSameApplication) {
  IXMLApplicationServices* services = XMLApplicationServices();
  EXPECT_EQ(services, static_cast<IXMLApplicationServices*>(&app));
  ASSERT_NE(XMLGramApplication(), nullptr);
  ASSERT_NE(XMLServiceApplication(), nullptr);
  EXPECT_EQ(dynamic_cast<TXMLApplication*>(XMLGramApplication()), &app);
  EXPECT_EQ(dynamic_cast<TXMLApplication*>(XMLServiceApplication()), &app);
  EXPECT_EQ(XMLApplication, &app);

  app.InitParams->SetValue(u"SMTP_Host", u"mail.example");
  app.InitParams->SetValue(u"Tavrik_Portal", u"shop");
  const IXMLContext* params = app.InitParams.get();
  EXPECT_EQ(services->GetInitParams().get(), params);
  EXPECT_EQ(XMLGramApplication()->GetInitParams().get(), params);
  EXPECT_EQ(XMLServiceApplication()->GetInitParams().get(), params);
  EXPECT_EQ(XMLInitParam(u"Tavrik_Portal"), u"shop");
  // A key made once reads the same parameter, in any case, and follows its changes.
  const TContextKey portal(u"TAVRIK_portal"), none(u"Tavrik_None");
  EXPECT_EQ(XMLInitParam(portal), u"shop");
  EXPECT_EQ(XMLInitParam(none), u"");
  app.InitParams->SetValue(u"tavrik_PORTAL", u"shop2");
  EXPECT_EQ(XMLInitParam(portal), u"shop2");
  app.InitParams->SetValue(u"Tavrik_Portal", u"shop");
  EXPECT_EQ(AppInitParam(u"SMTP_Host"), u"mail.example");
  TXMLCollection* collection = user->GetXMLCollection(0);
  TComPtr<TXMLRequest> r = Request(u"A");
  collection->SetXMLRequest(R2(r));
  EXPECT_EQ(collection->ExpandVariables(u"{$Tavrik_Portal}"), u"shop");
  // Every request of the application has them as its global parameters.
  collection->SetXMLRequest(nullptr);
  app.DispatchLocalRequest(R2(r), WideString());
  EXPECT_EQ(r->GetGlobalParams().get(), params);
  EXPECT_EQ(r->GetContext().As<IXMLContext3>()->GetGlobalParams().get(),
            TComPtr<IXMLContext>(app.Context).As<IXMLContext2>().get());
  // The script bridge reads the same switch.
  app.InitParams->SetValue(u"Tavrik_UseActiveScript", u"0");
  collection->SetXMLRequest(R2(r));
  EXPECT_TRUE(Contains(MessageOf([&] { collection->ExecuteMethod(u"JScript", u"Shop", Variant(), u"x.js", u"Run"); }),
                       u"ActiveScript has been disabled in InitParams"));
  collection->SetXMLRequest(nullptr);
}

TEST_F(XMLAppRoutesTest, EveryRouteToTheQueueReachesTheOneQueue) {
  app.StartAsyncThread();
  ASSERT_TRUE(WaitUntil([&] { return app.GetAsyncThread()->Idle(); }, std::chrono::milliseconds(20000)));
  EXPECT_EQ(XMLApplicationServices()->GetRequestQueue(), app.GetRequestQueue());
  // Held while the application re-initializes: queued requests wait.
  TXMLCollection* busy = HoldACollection();
  ASSERT_NE(busy, nullptr);
  app.SetNeedToInitialize(true);
  recorded.Each([](IXMLContext* c) { return c->GetValue(u"Route"); });
  auto queued = [&](const WideString& route) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->GetContext()->SetValue(u"Route", route);
    return r;
  };
  app.ExecuteAsync(R2(queued(u"application")), u"Record");
  XMLApplicationServices()->ExecuteAsync(R2(queued(u"foundation")), u"Record");
  XMLGramApplication()->ExecuteAsync(R2(queued(u"script engine")), u"Record");
  XMLServiceApplication()->ExecuteAsync(R2(queued(u"service")), u"Record");
  // A service queues a copy of the request it serves, and a follow-up
  // request is queued when the request ends.
  TComPtr<TXMLRequest> served = Request(u"A");
  served->GetContext()->SetValue(u"Route", u"follow-up");
  served->AddAsyncRequest(u"Record");
  app.DispatchLocalRequest(R2(served), WideString());
  EXPECT_EQ(app.GetRequestQueue()->Count(), 5);
  EXPECT_TRUE(recorded.Items().empty());
  app.SetNeedToInitialize(false);
  ASSERT_TRUE(recorded.WaitFor(5));
  EXPECT_EQ(recorded.Items(),
            (std::vector<WideString>{u"application", u"foundation", u"script engine", u"service", u"follow-up"}));
  GiveItBack(busy);
}

TEST_F(XMLAppRoutesTest, AServiceThatGoesAsynchronousLeavesItsOwnRequestAlone) {
  app.StartAsyncThread();
  recorded.Each([](IXMLContext* c) { return c->GetValue(u"Tavrik_Async"); });
  TComPtr<TXMLRequest> r = Request(u"A");
  // The test takes the pool's only collection for its request: the queued
  // copy waits until the test has given it back.
  TXMLCollection* collection = app.GetAvailableXMLCollection(user, R2(r));
  ASSERT_EQ(collection, user->GetXMLCollection(0));
  TComPtr<IXMLService> record = collection->GetXMLService(u"Record");
  ASSERT_TRUE(record);
  record->ExecuteAsync();
  app.UnacquireXMLCollection(user, collection, R2(r));
  EXPECT_FALSE(r->GetAsync());  // the request served is still the client's
  EXPECT_EQ(Value(r, u"Tavrik_Async"), u"");
  ASSERT_TRUE(recorded.WaitFor(1));
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"1"}));
}

// After SetNeedToInitialize the queue waits until every collection has
// re-initialised: the idle ones are re-initialised for it, a lent one when
// it comes back; then the requests queued meanwhile run, and so do later ones.
TEST_F(XMLAppRoutesTest, TheQueueRunsAgainOnceEveryCollectionHasReinitialised) {
  app.StartAsyncThread();
  ASSERT_TRUE(WaitUntil([&] { return app.GetAsyncThread()->Idle(); }, std::chrono::milliseconds(20000)));
  recorded.Each([](IXMLContext* c) { return c->GetValue(u"Note"); });
  auto queue = [&](const WideString& note) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->GetContext()->SetValue(u"Note", note);
    app.ExecuteAsync(R2(r), u"Record");
  };

  // Every collection idle: they re-initialise at once and the request
  // queued after the call runs.
  app.SetNeedToInitialize(true);
  queue(u"idle");
  ASSERT_TRUE(recorded.WaitFor(1));
  EXPECT_FALSE(user->GetXMLCollection(0)->GetNeedToInitialize());
  EXPECT_FALSE(app.GetNeedToInitialize());

  // One collection lent: the others re-initialise, the queue waits for it.
  TXMLCollection* busy = HoldACollection();
  ASSERT_NE(busy, nullptr);
  app.SetNeedToInitialize(true);
  queue(u"held");
  ASSERT_TRUE(
      WaitUntil([&] { return !user->GetXMLCollection(0)->GetNeedToInitialize(); }, std::chrono::milliseconds(20000)));
  EXPECT_TRUE(busy->GetNeedToInitialize());
  EXPECT_TRUE(app.GetNeedToInitialize());
  EXPECT_EQ(app.GetRequestQueue()->Count(), 1);
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"idle"}));
  GiveItBack(busy);
  ASSERT_TRUE(recorded.WaitFor(2));
  EXPECT_FALSE(busy->GetNeedToInitialize());
  EXPECT_FALSE(app.GetNeedToInitialize());
  queue(u"later");
  ASSERT_TRUE(recorded.WaitFor(3));
  EXPECT_EQ(recorded.Items(), (std::vector<WideString>{u"idle", u"held", u"later"}));
  // Nothing of the pools' count was lost on the way.
  ASSERT_TRUE(WaitUntil([&] { return app.GetRequestQueue()->Count() == 0 && app.GetAsyncThread()->Idle(); },
                        std::chrono::milliseconds(20000)));
  EXPECT_EQ(user->GetIdleCount(), 1);
  EXPECT_EQ(held->GetIdleCount(), 1);
}

TEST_F(XMLAppRoutesTest, ScriptsSeeTheApplicationsMembers) {
  app.InitParams->SetValue(u"Tavrik_Portal", u"shop");
  app.RootDir = u"C:\\shop\\";
  app.ModuleFileName = u"C:\\shop\\server.so";
  TComPtr<IDispatch> object = app.GetApplicationObject();
  ASSERT_TRUE(object);
  EXPECT_EQ(object.get(), app.GetApplicationObject().get());  // one object
  for (const char16_t* getter : {u"GetInitParams", u"Get_InitParams", u"InitParams"}) {
    Variant params = DispCall(object.get(), getter);
    EXPECT_EQ(VarToStr(DispCall(params.ToDispatch().get(), u"GetValue", {Variant(u"Tavrik_Portal")})), u"shop")
        << U8(getter);
  }
  EXPECT_EQ(VarToStr(DispCall(object.get(), u"getrootdir")), u"C:\\shop\\");
  EXPECT_EQ(VarToStr(DispCall(object.get(), u"GetModuleFileName")), u"C:\\shop\\server.so");
  app.Context->SetValue(u"Visits", u"3");
  Variant context = DispCall(object.get(), u"GetContext");
  EXPECT_EQ(VarToStr(DispCall(context.ToDispatch().get(), u"GetValue", {Variant(u"Visits")})), u"3");
  DispCall(object.get(), u"SetNeedToInitialize", {Variant(true)});
  EXPECT_TRUE(app.GetNeedToInitialize());
  EXPECT_THROW(DispCall(object.get(), u"Shutdown"), EOleError);
}

TEST_F(XMLAppRoutesTest, ModulesFollowTheRegistryOrderAndTheirPools) {
  TXMLCollectionPool* admin = Pool(u"TavrikAdm", 1);
  TXMLCollection* adminCollection = admin->GetXMLCollection(0);
  ASSERT_GE(adminCollection->GetModuleCount(), 2);
  EXPECT_EQ(adminCollection->GetModuleNo(0)->GetName(), u"Shop");
  EXPECT_EQ(adminCollection->GetModuleNo(1)->GetName(), u"Admin");
  // Which pools get which module, with and without Pool elements in the
  // main configuration.
  struct Case {
    WideString Pool;
    bool PoolsDeclared;
    bool Shop, Admin;
  };
  const std::vector<Case> cases = {
      {u"User", false, true, false},    {u"Async", false, true, false}, {u"TavrikAdm", false, true, true},
      {u"Orders", false, true, true},   {u"Other", false, true, false}, {u"User", true, true, false},
      {u"TavrikAdm", true, true, true},
  };
  for (const Case& c : cases) {
    TComPtr<TXMLCursor> config = MakeCom<TXMLCursor>();
    config->LoadXML(c.PoolsDeclared ? u"<XMLServer><Pool><Name>User</Name></Pool></XMLServer>" : u"<XMLServer/>");
    app.ServerConfig = config.get();
    TXMLCollection* built = app.CreateNewXMLCollection(nullptr, c.Pool, nullptr);
    EXPECT_EQ(built->FindModule(u"Shop") != nullptr, c.Shop) << U8(c.Pool);
    EXPECT_EQ(built->FindModule(u"Admin") != nullptr, c.Admin) << U8(c.Pool);
    built->DetachModules();
    built->Free();
  }
}

}  // namespace
