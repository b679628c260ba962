// An application for the administration module's tests: the module in its
// own pool "TavrikAdm", a shop module in every pool, a "User" pool of two
// collections first (the default pool) and the shipped stylesheets and
// scripts of the sample's module folder. Requests ask for XML output, so a
// page's document is read as the handlers wrote it.
//
// The shop module's actions: A does nothing; Count times the named counter
// given in the context value "Counter"; Hold waits until the test opens
// its gate, so its collection stays busy meanwhile. Its stored form also
// holds a query component "Orders".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app_server/DataComponents.h"
#include "app_server/XMLApp.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLAdm_dmd.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace admtest {

// Opens once; every Hold waits for it (bounded, so a failing test ends).
class TGate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(FMutex);
      FOpen = true;
    }
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(FMutex);
    ++FArrived;
    FChanged.wait_for(lock, std::chrono::seconds(30), [&] { return FOpen; });
  }
  // How many Holds have come to the gate so far (they stay counted).
  int Arrived() const { return FArrived.load(); }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FOpen = false;
  std::atomic<int> FArrived{0};
};

inline TGate*& HoldGate() {
  static TGate* gate = nullptr;
  return gate;
}

class TShopWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TShopWM"; }

 protected:
  bool ReadStoredForm() override {
    Add(u"A", nullptr, [](TXMLModule&) {});
    Add(u"Page", u"Page.xsl", [](TXMLModule&) {});
    Add(u"Count", nullptr, [](TXMLModule& m) {
      IXMLCollection* collection = m.GetXMLCollection();
      collection->StartStats(m.GetContext()->GetValue(u"Counter"));
      collection->StopStats();
    });
    Add(u"Hold", nullptr, [](TXMLModule&) {
      if (TGate* gate = HoldGate()) gate->Wait();
    });
    auto* orders = new TDacQueryComponent(this);
    orders->SetName(u"Orders");
    return true;
  }

 private:
  void Add(const WideString& name, const char16_t* xsl, std::function<void(TXMLModule&)> body) {
    auto* component = new TXMLComponent(this);
    component->SetName(name);
    if (xsl) component->SetXSL(xsl);
    component->BeforeXMLService = [this, body](TObject*, IXMLService*, bool& Handled) {
      body(*this);
      Handled = true;
      GetContext()->SetValue(u"Tavrik_SkipContent", u"1");
    };
  }
};

// The shipped module folder, as a path of the program.
inline WideString ShippedFolder() { return u"Z:" + Utf8ToWide(TAVRIK_SOURCE_DIR) + u"/examples/sample/XMLAdm"; }

class XMLAdmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModuleClasses({ModuleClassOf<TdmdXMLAdm>(u"TdmdXMLAdm"), ModuleClassOf<TShopWM>(u"TShop")});
    savedStats = StatsActive;
    savedStack = StackTraceActive.load();
    StatsActive = true;
    HoldGate() = &gate;
    TXMLApplication::Install(&app);
    app.RootDir = dir.Path();
    app.InitParams->SetValue(u"Tavrik_LogDir", u"Log");
    TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
    modules->LoadXML(u"<XMLModules><XMLModule><Name>dmdXMLAdm</Name><XMLPath>" + ShippedFolder() +
                     u"</XMLPath><Pools><Pool><Name>TavrikAdm</Name></Pool></Pools></XMLModule></XMLModules>");
    app.ModulesConfig = modules.get();
    user = Pool(u"User", 2);
    adm = Pool(u"TavrikAdm", 1);
  }
  void TearDown() override {
    gate.Open();
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    app.StopAsyncThread();
    HoldGate() = nullptr;
    StatsActive = savedStats;
    StackTraceActive.store(savedStack);
    TXMLApplication::Install(nullptr);
  }

  TXMLCollectionPool* Pool(const WideString& name, int collections) {
    TXMLCollectionPool* pool = app.FindPool(name);
    if (!pool || pool->Name != name) pool = app.AddPool(name);
    // The tests play the administrator without logging in.
    for (int i = 0; i < collections; ++i) {
      TXMLCollection* collection = app.CreateNewXMLCollection(nullptr, name, pool);
      OpenKeptActions(collection);
      app.AddXMLCollection(pool, collection);
    }
    return pool;
  }

  using TValues = std::vector<std::pair<WideString, WideString>>;

  TComPtr<TXMLRequest> NewRequest(const TValues& values) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->SetMaxWaitingTime(60000);
    r->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
    for (const auto& [name, value] : values) r->GetContext()->SetValue(name, value);
    return r;
  }
  // How many nodes the path selects in the document.
  static int Count(const TComPtr<TXMLCursor>& doc, const WideString& xpath) { return doc->Select(xpath)->GetCount(); }
  static WideString At(const TComPtr<TXMLCursor>& doc, const WideString& xpath) { return doc->GetValue(xpath); }

  // The administration module of a collection.
  TdmdXMLAdm& Adm(int index = 0) { return *dynamic_cast<TdmdXMLAdm*>(ModuleIn(adm, index, u"dmdXMLAdm")); }

  // Runs the action to its end, handed in as the host hands in a client's
  // request (its address kept).
  TComPtr<TXMLRequest> Run(const WideString& action, const TValues& values = {}) {
    TComPtr<TXMLRequest> r = NewRequest(values);
    r->GetContext()->SetValue(u"Action", action);
    app.DispatchRequest(R2(r));
    return r;
  }
  // Starts the action on a thread of its own (joined at the end of the test).
  TComPtr<TXMLRequest> Start(const WideString& action, const TValues& values = {}) {
    TComPtr<TXMLRequest> r = NewRequest(values);
    r->GetContext()->SetValue(u"Action", action);
    threads.emplace_back([this, r] {
      app.DispatchRequest(R2(r));
      ++finished;
    });
    return r;
  }
  // The page's document: the response of an administration action.
  TComPtr<TXMLCursor> Page(const WideString& action, const TValues& values = {}) {
    TComPtr<TXMLRequest> r = Run(action, values);
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->LoadXML(r->GetContent());
    lastContent = r->GetContent();
    return doc;
  }
  // The failure text of an action that must fail.
  WideString Failure(const WideString& action, const TValues& values = {}) {
    TComPtr<TXMLRequest> r = Run(action, values);
    return r->GetContent() + u"\n" + (r->GetLogErrors() ? r->GetLogErrors()->GetText() : WideString());
  }

  TXMLCollection* Collection(TXMLCollectionPool* pool, int index) { return pool->GetXMLCollection(index); }
  TXMLModule* ModuleIn(TXMLCollectionPool* pool, int index, const WideString& name) {
    return Collection(pool, index)->FindModule(name);
  }

  ScratchFolder dir;
  TXMLApplication app;
  TGate gate;
  std::vector<std::thread> threads;
  std::atomic<int> finished{0};  // requests started by Start that have ended
  TXMLCollectionPool* user = nullptr;
  TXMLCollectionPool* adm = nullptr;
  WideString lastContent;
  bool savedStats = false;
  bool savedStack = false;
};

}  // namespace admtest
