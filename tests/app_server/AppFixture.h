// A running application for the dispatch tests: two module classes, pools
// made from a modules configuration, collections built by the
// application itself.
//
// TShopWM ("Shop", in every pool) has the actions A, B, C, Fail, Record
// and Page. Each writes its name into the context value "Trail"; the
// context value "Next." + name, when set, becomes its NextAction; Fail
// raises; Record hands the context to RecordHook. TAdminWM ("Admin", only
// in the pools its element lists) has FormError, which renders the error
// page, and Orders.
#pragma once

#include <functional>
#include <mutex>

#include "app_server/XMLApp.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLModule.h"
#include "foundation/Errors.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "tests/app_server/AppServerTestSupport.h"

// What the Record action does besides writing the trail (set by a test).
inline std::function<void(IXMLContext* Context)>& RecordHook() {
  static std::function<void(IXMLContext*)> hook;
  return hook;
}

class TRecordingModule : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;

 protected:
  void AddAction(const WideString& name) {
    auto* component = new TXMLComponent(this);
    component->SetName(name);
    component->BeforeXMLService = [this, name](TObject*, IXMLService*, bool&) { Run(name); };
  }
  void Run(const WideString& name) {
    TComPtr<IXMLContext> context = GetContext();
    context->SetValue(u"Trail", context->GetValue(u"Trail") + name + u";");
    const WideString next = context->GetValue(u"Next." + name);
    if (!next.empty()) context->SetValue(u"NextAction", next);
    if (name == u"Fail") throw EUser(u"Order <failed> & Tavrik_Password=hunter2");
    if (name == u"Record" && RecordHook()) RecordHook()(context.get());
    if (name == u"FormError") {
      TComPtr<IXMLRequest> request = GetXMLRequest();
      request->SetContentType(u"text/html");
      request->SetContent(u"<page>" + context->GetValue(u"ExceptionMessage") + u"|" +
                          context->GetValue(u"Tavrik_ExceptionXML") + u"</page>");
      context->SetValue(u"Tavrik_SkipContent", u"1");
    }
  }
};

class TShopWM : public TRecordingModule {
 public:
  using TRecordingModule::TRecordingModule;
  WideString ClassName() const override { return u"TShopWM"; }

 protected:
  bool ReadStoredForm() override {
    for (const char16_t* name : {u"A", u"B", u"C", u"Fail", u"Record", u"Page"}) AddAction(name);
    OnBeforeDispatch = [this](TObject*, bool&) { Note(u"Shop.BeforeDispatch"); };
    OnAfterDispatch = [this](TObject*, bool&) { Note(u"Shop.AfterDispatch"); };
    return true;
  }
  void Note(const WideString& what) {
    if (TComPtr<IXMLContext> context = GetContext())
      context->SetValue(u"Events", context->GetValue(u"Events") + what + u";");
  }
};

class TAdminWM : public TRecordingModule {
 public:
  using TRecordingModule::TRecordingModule;
  WideString ClassName() const override { return u"TAdminWM"; }

 protected:
  bool ReadStoredForm() override {
    AddAction(u"FormError");
    AddAction(u"Orders");
    return true;
  }
};

inline void RegisterTestModuleClasses() {
  // Registered as "TShop" and "TAdmin": the modules are named "Shop" and "Admin".
  RegisterModuleClasses({ModuleClassOf<TShopWM>(u"TShop"), ModuleClassOf<TAdminWM>(u"TAdmin")});
}

// What the Record action saw, one note per run, from any thread.
class TRecorded {
 public:
  // Makes Record add Note(context) here.
  void Each(std::function<WideString(IXMLContext*)> Note) {
    RecordHook() = [this, Note](IXMLContext* context) {
      WideString note = Note(context);
      std::lock_guard<std::mutex> guard(lock_);
      items_.push_back(note);
    };
  }
  std::vector<WideString> Items() {
    std::lock_guard<std::mutex> guard(lock_);
    return items_;
  }
  // Waits (bounded) until Count notes are there.
  bool WaitFor(size_t Count) {
    return WaitUntil(
        [&] {
          std::lock_guard<std::mutex> guard(lock_);
          return items_.size() >= Count;
        },
        std::chrono::milliseconds(20000));
  }

 private:
  std::mutex lock_;
  std::vector<WideString> items_;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestModuleClasses();
    RecordHook() = nullptr;
    TXMLApplication::Install(&app);
    app.RootDir = dir.Path();
    app.InitParams->SetValue(u"Tavrik_LogDir", u"Log");
    TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
    modules->LoadXML(ModulesXML());
    app.ModulesConfig = modules.get();
  }
  void TearDown() override {
    app.StopAsyncThread();
    RecordHook() = nullptr;
    TXMLApplication::Install(nullptr);
  }

  // Admin lives in the pools listed here; Shop has no element (every pool).
  virtual WideString ModulesXML() const {
    return u"<XMLModules><XMLModule><Name>Admin</Name><Pools><Pool><Name>TavrikAdm</Name></Pool>"
           u"<Pool><Name>Orders</Name></Pool></Pools></XMLModule></XMLModules>";
  }

  TXMLCollectionPool* Pool(const WideString& name, int collections) {
    TXMLCollectionPool* pool = app.FindPool(name);
    if (!pool || pool->Name != name) pool = app.AddPool(name);
    for (int i = 0; i < collections; ++i) app.AddXMLCollection(pool, app.CreateNewXMLCollection(nullptr, name, pool));
    return pool;
  }

  TComPtr<TXMLRequest> Request(const WideString& action) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->GetContext()->SetValue(u"Action", action);
    r->SetMaxWaitingTime(60000);
    return r;
  }
  static WideString Value(const TComPtr<TXMLRequest>& r, const WideString& name) {
    return r->GetContext()->GetValue(name);
  }

  ScratchFolder dir;
  TXMLApplication app;
  TRecorded recorded;
};

// The same with a User pool of one collection.
class UserPoolFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    user = Pool(u"User", 1);
  }
  TXMLCollectionPool* user = nullptr;
};
