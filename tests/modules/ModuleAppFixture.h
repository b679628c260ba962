// An application for the standard-module tests: the shipped modules as the
// sample application configures them (their files under examples/sample),
// a test module "Pages" with pages of its own, a security file and data
// sources given by each test.
#pragma once

#include <functional>
#include <string>

#include "app_server/XMLApp.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "modules/StandardModules.h"
#include "modules/XMLDesignWM.h"
#include "modules/XMLMailWM.h"
#include "script_engine/XMLClientMarks.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace moduletest {

// What the Pages module's Tavrik_InnerRedirect saw of the context.
inline std::function<void(IXMLContext*)>& RedirectHook() {
  static std::function<void(IXMLContext*)> hook;
  return hook;
}

// "Pages": Catalog renders Catalog.xsl of its folder with the context
// values Id and Lang; Tavrik_InnerRedirect hands the context to RedirectHook.
class TPagesWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TPagesWM"; }

 protected:
  bool ReadStoredForm() override {
    auto* catalog = new TXMLComponent(this);
    catalog->SetName(u"Catalog");
    catalog->SetXSL(u"Catalog.xsl");
    catalog->AfterXMLGram = [this](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor* OutputDoc) {
      TComPtr<IXMLContext> context = GetContext();
      TComPtr<IXMLCursor> item = OutputDoc->AppendChild(u"Item", WideString());
      item->AppendChild(u"Id", context->GetValue(u"Id"));
      item->AppendChild(u"Lang", context->GetValue(u"Lang"));
    };
    auto* redirect = new TXMLComponent(this);
    redirect->SetName(u"Tavrik_InnerRedirect");
    redirect->BeforeXMLService = [this](TObject*, IXMLService*, bool& Handled) {
      if (RedirectHook()) RedirectHook()(GetContext().get());
      Handled = true;
    };
    return true;
  }
};

inline WideString SampleFolder(const char* module) {
  return u"Z:" + Utf8ToWide(std::string(TAVRIK_SOURCE_DIR) + "/examples/sample/" + module);
}

// A module element of the sample's kind, for one of its folders.
inline std::string ModuleElement(const std::string& name, const char* folder) {
  const std::string path = U8(SampleFolder(folder));
  return "<XMLModule><Name>" + name + "</Name><XMLPath>" + path + "</XMLPath><Import><HRef>" + path + "/" + folder +
         ".XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import></XMLModule>";
}

class ModuleAppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the modules under test: the other standard modules declare
    // actions of the same names (one pool cannot hold both).
    RegisterModuleClasses({ModuleClassOf<TXMLDesignWM>(u"TXMLDesignWM"), ModuleClassOf<TXMLMailWM>(u"TXMLMailWM"),
                           ModuleClassOf<TXMLMessengerWM>(u"TXMLMessengerWM")});
    AddModuleClass<TPagesWM>(u"TPagesWM");
    RedirectHook() = nullptr;
    TXMLApplication::Install(&app);
    app.RootDir = dir.Path();
    app.InitParams->SetValue(u"Tavrik_LogDir", u"Log");
  }
  void TearDown() override {
    app.StopAsyncThread();
    RedirectHook() = nullptr;
    TXMLApplication::Install(nullptr);
  }

  // The security file: Text inside its Security element.
  void Security(const std::string& Text) {
    WriteText(dir(u"Security.xml"), "<Security>" + Text + "</Security>");
    app.SecurityFile = dir(u"Security.xml");
  }
  // Builds the User pool of one collection over these data sources.
  void Start(const std::string& DataSources = std::string()) {
    TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
    modules->LoadXML(Utf8ToWide("<XMLModules>" + ModuleElement("XMLDesignWM", "Design") +
                                ModuleElement("XMLMailWM", "Mail") + ModuleElement("XMLMessengerWM", "Messenger") +
                                "<XMLModule><Name>PagesWM</Name><XMLPath>" + U8(dir.Path()) +
                                "</XMLPath></XMLModule></XMLModules>"));
    app.ModulesConfig = modules.get();
    TComPtr<TXMLCursor> sources = MakeCom<TXMLCursor>();
    sources->LoadXML(Utf8ToWide("<DataSources>" + DataSources + "</DataSources>"));
    app.DataSourcesConfig = sources.get();
    pool = app.AddPool(u"User");
    app.AddXMLCollection(pool, app.CreateNewXMLCollection(nullptr, u"User", pool));
    collection = pool->GetXMLCollection(0);
  }

  // A request for Action with values as a browser sends them (client-marked).
  TComPtr<TXMLRequest> Request(const WideString& Action,
                               std::initializer_list<std::pair<const char16_t*, WideString>> Values = {}) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->GetContext()->SetValue(u"Action", Action);
    r->SetMaxWaitingTime(60000);
    for (const auto& [name, value] : Values) gram::SetMarkedValue(r->GetContext().get(), name, value, true);
    return r;
  }
  // Runs the request; answers its content (the output, or the error document).
  WideString Run(const TComPtr<TXMLRequest>& r) {
    app.DispatchLocalRequest(R2(r), WideString());
    return r->GetContent();
  }
  // The texts of the nodes an XPath selects in a document text.
  static std::vector<WideString> Texts(const WideString& XML, const WideString& XPath) {
    std::vector<WideString> out;
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->LoadXML(XML);
    for (TComPtr<IXMLCursor> c = doc->Select(XPath); !c->GetEOF(); c->Next()) out.push_back(c->GetValue(u"."));
    return out;
  }

  ScratchFolder dir;
  TXMLApplication app;
  TXMLCollectionPool* pool = nullptr;
  TXMLCollection* collection = nullptr;
};

}  // namespace moduletest
