// The administration module's generators of service and query definition
// files, and its WSDL document, on a real application: two modules whose
// actions, handlers, security entries and queries are declared in code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app_server/DataComponents.h"
#include "app_server/XMLApp.h"
#include "app_server/XMLCollectionConfig.h"
#include "app_server/XMLComponent.h"
#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "modules/XMLAdm_Generate.h"
#include "modules/XMLAdm_dmd.h"
#include "platform/win/Paths.h"
#include "tests/app_server/AppServerTestSupport.h"
#include "tests/common/Missing.h"

namespace {

// When set, the modules' stored forms publish their handler methods only:
// their actions and queries then come from the definition files.
bool& BareForms() {
  // One flag shared by the whole program. Both ReadStoredForm methods read it while Start builds
  // the modules, so a test must set it before Start. Changing it afterwards has no effect on
  // modules that already exist.
  static bool bare = false;
  return bare;
}

// Appends to the context value "Trail" instead of replacing it, so the trail records the order in
// which handlers ran during one request. Calls with "orders.before" and then "list" leave
// "orders.before;list;".
void Note(TXMLModule& Module, const WideString& What) {
  TComPtr<IXMLContext> context = Module.GetContext();
  context->SetValue(u"Trail", context->GetValue(u"Trail") + What + u";");
}

// The trail is copied at the moment of the call, so a handler has to call Note before Answer or
// its own step won't show. For customer 42 the content becomes "orders:42|orders.before;list;".
void Answer(TXMLModule& Module, const WideString& Text) {
  Module.GetXMLRequest()->SetContent(Text + u"|" + Module.GetContext()->GetValue(u"Trail"));
}

// Sales: ListOrders (published, answers the customer), OrderPage (private,
// with a page and a chain), and the query OrderQuery.
class TSalesWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TSalesWM"; }

  void ListOrdersBeforeXMLService(TObject*, IXMLService*, bool& Handled) {
    Note(*this, u"list");
    Answer(*this, u"orders:" + GetContext()->GetValue(u"CUSTOMER"));
    Handled = true;
  }
  void OrderPageAfterXMLGram(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { Note(*this, u"page"); }
  // Leaves the bool argument alone, so dispatching goes on to the action. Its note is the test's
  // evidence that the module-level binding works, both when made in code and when rebuilt from the
  // modules file.
  void OrdersBeforeDispatch(TObject*, bool&) { Note(*this, u"orders.before"); }

 protected:
  // The methods are published before the BareForms check because definition files bind handlers by
  // method name. A bare module must still offer those names, or the rebuilt actions would have
  // nothing to bind to. MethodAddress below also relies on the names being published first.
  bool ReadStoredForm() override {
    PublishMethod(u"ListOrdersBeforeXMLService", &TSalesWM::ListOrdersBeforeXMLService);
    PublishMethod(u"OrderPageAfterXMLGram", &TSalesWM::OrderPageAfterXMLGram);
    PublishMethod(u"OrdersBeforeDispatch", &TSalesWM::OrdersBeforeDispatch);
    if (BareForms()) return true;
    // This event belongs to the module and not to an action, so its binding is expected in the
    // modules file, as XMLModule.BeforeDispatch, and not in the services file.
    OnBeforeDispatch = MethodAddress(u"OrdersBeforeDispatch").As<void(TObject*, bool&)>();
    auto* list = new TXMLComponent(this);
    list->SetName(u"ListOrders");
    list->SetScope(scPublished);
    list->GetXMLService()->InputParams.Add(u"CUSTOMER");
    // An entry doesn't say whether it means a group or a user. That is decided when the
    // definitions are written, by looking at the groups of the security document: with ADM listed
    // there, ADM becomes a Group element and JOE a User element.
    list->GetXMLService()->SecurityList.Add(u"ADM");
    list->GetXMLService()->SecurityList.Add(u"JOE");
    list->BeforeXMLService = MethodAddress(u"ListOrdersBeforeXMLService").As<void(TObject*, IXMLService*, bool&)>();
    auto* page = new TXMLComponent(this);
    page->SetName(u"OrderPage");
    page->SetScope(scPrivate);
    page->SetXSL(u"page.xsl");
    page->SetXMLGram(u"page.xmlgram");
    // Next action, exception action and data source are set here so that the round trip has
    // non-empty values to compare. Settings joins them into its string, so losing any of them in
    // the generated files makes the test fail.
    page->SetNextAction(u"ListOrders");
    page->SetExceptionAction(u"OrderFailed");
    page->SetDataSource(u"DB");
    page->AfterXMLGram =
        MethodAddress(u"OrderPageAfterXMLGram").As<void(TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*)>();
    // A handler that is no published method has no name to write.
    page->BeforeXMLService = [](TObject*, IXMLService*, bool&) {};
    auto* query = new TDacQueryComponent(this);
    query->SetName(u"OrderQuery");
    query->DatabaseName = u"DB";
    // Two lines with a CRLF between them, and a type but no value for ID. The tests check that the
    // line break survives in the generated file and that a parameter without a value gets no Value
    // element.
    query->Query()->SQL().SetText(u"SELECT * FROM ORDERS\r\nWHERE ID = :ID");
    query->Query()->ParamTypes().SetText(u"ID=INTEGER");
    return true;
  }
};

// Store: StockLevel (published) and a BusinessService.
class TStoreWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TStoreWM"; }

  void StockLevelBeforeXMLService(TObject*, IXMLService*, bool& Handled) {
    Note(*this, u"stock");
    Answer(*this, u"stock:" + GetContext()->GetValue(u"ITEM"));
    Handled = true;
  }
  void QuoteBeforeXMLGram(IXMLGram*, TBeforeXMLGramEventArgs* e) { e->Skip = true; }
  void QuoteAfterXMLGram(IXMLGram*, TAfterXMLGramEventArgs*) {}

 protected:
  bool ReadStoredForm() override {
    PublishMethod(u"StockLevelBeforeXMLService", &TStoreWM::StockLevelBeforeXMLService);
    PublishMethod(u"QuoteBeforeXMLGram", &TStoreWM::QuoteBeforeXMLGram);
    PublishMethod(u"QuoteAfterXMLGram", &TStoreWM::QuoteAfterXMLGram);
    if (BareForms()) return true;
    auto* level = new TXMLComponent(this);
    level->SetName(u"StockLevel");
    level->SetScope(scPublished);
    level->GetXMLService()->InputParams.Add(u"ITEM");
    level->BeforeXMLService = MethodAddress(u"StockLevelBeforeXMLService").As<void(TObject*, IXMLService*, bool&)>();
    auto* quote = new BusinessService(this);
    quote->SetName(u"Quote");
    // The events of a BusinessService pass an argument object, while those of TXMLComponent pass a
    // sender and a bool. The signature given to As has to be the one the method was published
    // with.
    quote->BeforeXMLGram = MethodAddress(u"QuoteBeforeXMLGram").As<void(IXMLGram*, TBeforeXMLGramEventArgs*)>();
    quote->AfterXMLGram = MethodAddress(u"QuoteAfterXMLGram").As<void(IXMLGram*, TAfterXMLGramEventArgs*)>();
    return true;
  }
};

using TValues = std::vector<std::pair<WideString, WideString>>;

// Fixture that keeps the configuration files in a scratch folder and builds the application from
// them. SetUp only writes the files; a test calls Start itself, so it can replace a file first.
// Stop followed by Start rebuilds the application from whatever the generators left in the folder,
// which is how the round trip is tested.
class XMLAdmGenerate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset here and again in TearDown, because the flag outlives the fixture and a test that ends
    // early would otherwise leave bare modules to the next one.
    BareForms() = false;
    WriteText(File(u"XMLServer.xml"),
              "<XMLServer><Import><HRef>XMLModules.xml</HRef><NodePath>/XMLModules</NodePath></Import></XMLServer>");
    // Sales has an entry of its own (with an import to be replaced); Store has none.
    WriteText(File(u"XMLModules.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept -->\n<XMLModules><XMLModule><Name>Sales</Name>"
              "<XMLPath>orders</XMLPath><Import><HRef>old.xml</HRef><NodePath>/XMLServices</NodePath></Import>"
              "</XMLModule></XMLModules>");
    // The import that Sales starts with has to lead to a readable file. It is empty, so before
    // generation the actions of Sales come from its code alone.
    WriteText(File(u"old.xml"), "<XMLServices/>");
  }
  void TearDown() override {
    Stop();
    BareForms() = false;
  }

  WideString File(const WideString& Name) const { return PathCombine(dir.Path(), Name); }

  // An application on the files of the folder: one pool User of one collection.
  void Start() {
    app = std::make_unique<TXMLApplication>();
    TXMLApplication::Install(app.get());
    // The same folder serves as root and server folder, so the file names in imports, such as
    // Sales.XMLServices.xml, and the files the tests read back are in one place.
    app->RootDir = dir.Path();
    app->ServerFolder = dir.Path();
    app->InitParams->SetValue(u"Tavrik_LogDir", u"Log");
    // With both checks unset, requests run without a login. Otherwise ListOrders, which lists ADM
    // and JOE, could not be called by the anonymous requests of Run.
    app->Security.CheckAuthentication = nullptr;
    app->Security.CheckAuthorization = nullptr;
    TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
    // Read from disk at every Start, not from a text in the code. After a generator has run, the
    // next Start therefore sees the rewritten entries and their new imports.
    modules->Load(File(u"XMLModules.xml"));
    app->ModulesConfig = modules.get();
    TComPtr<TXMLCursor> sources = MakeCom<TXMLCursor>();
    // Connected is FALSE, so building the collection doesn't need a database behind the connection
    // string. The test that prepares a query points this source at a file of its own and connects
    // it there.
    sources->LoadXML(
        u"<DataSources><DataSource><Name>DB</Name><Middleware>ADO</Middleware><Params><Param>"
        u"<Name>ConnectionString</Name><Value>Provider=SQLite;Data Source=db.sqlite</Value></Param>"
        u"</Params><Connected>FALSE</Connected></DataSource></DataSources>");
    app->DataSourcesConfig = sources.get();
    // The collection holds these modules only, whatever other tests of the
    // program registered.
    TXMLCollectionPool* pool = app->AddPool(u"User");
    TXMLCollection* collection = new TXMLCollection();
    collection->PoolName = u"User";
    collection->DBStats = &pool->DBStats;
    AddModule(collection, CreateXMLModule<TdmdXMLAdm>(nullptr), u"dmdXMLAdm");
    AddModule(collection, CreateXMLModule<TSalesWM>(nullptr), u"Sales");
    AddModule(collection, CreateXMLModule<TStoreWM>(nullptr), u"Store");
    // Initialize comes after the three modules are added, since it applies the data sources and
    // module entries to what the collection holds. The pool gets the collection last, when it is
    // ready to serve requests.
    collection->Initialize(nullptr, app->DataSourcesConfig.get(), app->ModulesConfig.get());
    app->AddXMLCollection(pool, collection);
  }
  void AddModule(TXMLCollection* Collection, TXMLModule* Module, const WideString& Name) {
    // The name is set first because the check and the collection are handed only the module
    // object, and entries of the modules file are matched by name.
    Module->SetName(Name);
    CheckIfNotRegistered(app->ModulesConfig.get(), Module);
    Collection->Add(Module);
  }
  // Uninstalls the application before destroying it, so the global pointer never refers to a dead
  // object. Returns at once when there is none, which lets a test call it halfway and TearDown
  // call it again.
  void Stop() {
    if (!app) return;
    TXMLApplication::Install(nullptr);
    app.reset();
  }

  // Returns the request after DispatchRequest has come back, so callers can read its content and
  // errors at once. Values are set in list order after Action, so a later pair with the same name
  // replaces an earlier one.
  TComPtr<TXMLRequest> Run(const WideString& Action, const TValues& Values = {}) {
    TComPtr<TXMLRequest> r = MakeRequest();
    r->SetMaxWaitingTime(60000);
    r->GetContext()->SetValue(u"Action", Action);
    for (const auto& [name, value] : Values) r->GetContext()->SetValue(name, value);
    app->DispatchRequest(R2(r));
    return r;
  }
  // Joins the content and the logged errors, as the tests look for a failure text without caring
  // which of the two carries it. A request without an error log contributes an empty string. The
  // action is really run, with its effects on the files.
  WideString Failure(const WideString& Action, const TValues& Values = {}) {
    TComPtr<TXMLRequest> r = Run(Action, Values);
    return r->GetContent() + u"\n" + (r->GetLogErrors() ? r->GetLogErrors()->GetText() : WideString());
  }
  TXMLCollection* Collection() { return app->FindPool(u"User")->GetXMLCollection(0); }
  // Gives null both for an unknown name and for something that is not an XML component. The
  // pointer belongs to the current collection and must not be used after Stop.
  TCustomXMLComponent* Component(const WideString& Name) {
    return dynamic_cast<TCustomXMLComponent*>(Collection()->LookupComponent(Name));
  }
  // Loads the file from disk, so the checks see what was written and not the configuration the
  // application holds in memory.
  TComPtr<TXMLCursor> Document(const WideString& Name) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->Load(File(Name));
    return doc;
  }
  // The answers of the actions the two modules serve.
  std::vector<WideString> Answers() {
    // The order matters to the callers: index 0 is the answer of ListOrders, index 1 that of
    // StockLevel.
    std::vector<WideString> answers;
    answers.push_back(Run(u"ListOrders", {{u"CUSTOMER", u"42"}})->GetContent());
    answers.push_back(Run(u"StockLevel", {{u"ITEM", u"7"}})->GetContent());
    return answers;
  }
  // What the reloaded collection must have the same of.
  static WideString Settings(TCustomXMLComponent* c) {
    // Returns a string and not the service, because the components compared belong to two
    // applications and the first is gone when the second is built. Handlers are not part of it;
    // Answers covers those by running them.
    TXMLService* s = c->GetXMLService();
    return s->GetName() + u"|" + s->XSL + u"|" + s->XMLGram + u"|" + s->NextAction + u"|" + s->ExceptionAction + u"|" +
           s->DataSource + u"|" + IntToStrW(int(s->Scope)) + u"|" + s->InputParams.GetText() + u"|" +
           s->SecurityList.GetText();
  }

  // Declared before the application, so it is destroyed after it: members go in reverse order, and
  // the folder object is still there while the application shuts down.
  ScratchFolder dir;
  std::unique_ptr<TXMLApplication> app;
};

// Round trip in four steps: record the answers and settings of modules declared in code, generate
// their files, rebuild the same modules from the files with only their methods published, and
// compare. A last generation from the rebuilt collection must give the same text again.
TEST_F(XMLAdmGenerate, TheFilesOfTwoModulesRebuildACollectionThatBehavesTheSame) {
  Start();
  const std::vector<WideString> before = Answers();
  // The module's own event runs before the action's handler, hence "orders.before;" ahead of
  // "list;". Store binds no such event, so its trail holds a single step.
  EXPECT_EQ(before[0], u"orders:42|orders.before;list;");
  EXPECT_EQ(before[1], u"stock:7|stock;");
  const WideString orders = Settings(Component(u"ListOrders")), page = Settings(Component(u"OrderPage")),
                   stock = Settings(Component(u"StockLevel"));
  TComPtr<TXMLRequest> r =
      Run(u"Tavrik_GenerateAllXMLServices", {{u"GenerateEvents", u"1"}, {u"GenerateQueries", u"1"}});
  // The text after << is evaluated only if the assertion fails. Failure then runs the action a
  // second time, without the two options, to obtain an error text.
  ASSERT_EQ(R2(r)->GetErrorCode(), u"") << WideToUtf8(Failure(u"Tavrik_GenerateAllXMLServices").substr(0, 2000));
  ASSERT_TRUE(win::FileExists(File(u"Sales.XMLServices.xml")));
  ASSERT_TRUE(win::FileExists(File(u"Store.Queries.xml")));

  // The modules file: Sales's entry found again and its import rewritten,
  // Store's entry appended, both with both imports; the module's handler
  // bound by name; the file's comment kept.
  TComPtr<TXMLCursor> modules = Document(u"XMLModules.xml");
  EXPECT_EQ(modules->Select(u"//XMLModule[Name='Sales']")->GetCount(), 1);
  EXPECT_EQ(modules->GetValue(u"//XMLModule[Name='Sales']/Import[NodePath='/XMLServices']/HRef"),
            u"Sales.XMLServices.xml");
  EXPECT_EQ(modules->GetValue(u"//XMLModule[Name='Store']/Import[NodePath='/Queries']/HRef"), u"Store.Queries.xml");
  EXPECT_EQ(modules->GetValue(u"//XMLModule[Name='Sales']/Events/Event[Name='XMLModule.BeforeDispatch']/MethodName"),
            u"OrdersBeforeDispatch");
  EXPECT_TRUE(Contains(ReadText(File(u"XMLModules.xml")), "<!-- kept -->"));

  TComPtr<TXMLCursor> services = Document(u"Sales.XMLServices.xml");
  // The action was given page.xmlgram, while the XML element is expected to say page.xml. The
  // comparison of Settings further down shows that the setting still comes back unchanged.
  EXPECT_EQ(services->GetValue(u"/XMLServices/XMLService[Name='OrderPage']/XML"), u"page.xml");
  // The count is checked as well as the value, because an absent element also reads as an empty
  // string. ListOrders has no page, yet its XML element must be there.
  EXPECT_EQ(services->Select(u"/XMLServices/XMLService[Name='ListOrders']/XML")->GetCount(), 1);
  EXPECT_EQ(services->GetValue(u"/XMLServices/XMLService[Name='ListOrders']/XML"), u"");
  EXPECT_EQ(services->GetValue(u"/XMLServices/XMLService[Name='ListOrders']/Scope"), u"Published");
  // Script is 0 for a binding to a published method of the module. A binding to a script function
  // has 1, as in the test of stock.js below.
  EXPECT_EQ(services->GetValue(u"/XMLServices/XMLService[Name='OrderPage']/Events/Event[Name='AfterXMLGram']/Script"),
            u"0");
  EXPECT_EQ(services->Select(u"//XMLService[Name='OrderPage']/Events/Event[Name='BeforeXMLService']")->GetCount(), 0);
  TComPtr<TXMLCursor> queries = Document(u"Sales.Queries.xml");
  EXPECT_EQ(queries->GetValue(u"/Queries/Query[Name='OrderQuery']/DataSource"), u"DB");
  EXPECT_EQ(queries->GetValue(u"/Queries/Query/Params/Param[Name='ID']/Type"), u"INTEGER");
  // The query has a declared type for ID but was never given a value, so its Param holds a name
  // and a type and no Value. A prepared query differs, as a later test shows.
  EXPECT_EQ(queries->Select(u"/Queries/Query/Params/Param/Value")->GetCount(), 0);
  // The SQL was set without a final line break but comes out with one, as it is kept as a list of
  // lines. The check works on the raw text because a parsed document would no longer show the
  // CDATA section.
  EXPECT_TRUE(Contains(ReadText(File(u"Sales.Queries.xml")), "<![CDATA[SELECT * FROM ORDERS\r\nWHERE ID = :ID\r\n]]>"));
  // Taken before the second generation overwrites these files. The last check compares against
  // this text character by character.
  const std::string first = ReadText(File(u"Sales.XMLServices.xml")) + ReadText(File(u"Store.XMLServices.xml"));
  Stop();

  // The same modules with nothing but their methods, built from the files.
  BareForms() = true;
  Start();
  ASSERT_TRUE(Component(u"ListOrders"));
  EXPECT_EQ(Settings(Component(u"ListOrders")), orders);
  EXPECT_EQ(Settings(Component(u"OrderPage")), page);
  EXPECT_EQ(Settings(Component(u"StockLevel")), stock);
  TDacQuery* query = Collection()->FindQuery(u"OrderQuery");
  ASSERT_TRUE(query);
  // Lines count from 0, so 1 is the second line. It shows that the break between the lines was
  // read back as a break and not joined into one line.
  EXPECT_EQ(query->SQL().Get(1), u"WHERE ID = :ID");
  EXPECT_EQ(query->ParamTypes().GetValue(u"ID"), u"INTEGER");
  ASSERT_TRUE(query->Database());
  EXPECT_EQ(query->Database()->Name(), u"DB");
  // Equal answers prove that the handlers were bound again, the module's included: if
  // XMLModule.BeforeDispatch were not restored, the first answer would lack "orders.before;".
  EXPECT_EQ(Answers(), before);

  // Generated again from the rebuilt collection: the same files, the
  // bindings the definitions made included.
  r = Run(u"Tavrik_GenerateAllXMLServices", {{u"GenerateEvents", u"1"}});
  ASSERT_EQ(R2(r)->GetErrorCode(), u"");
  EXPECT_EQ(ReadText(File(u"Sales.XMLServices.xml")) + ReadText(File(u"Store.XMLServices.xml")), first);
}

TEST_F(XMLAdmGenerate, GeneratedFilesAreIndentedAndAHandWrittenModulesFileKeepsItsLayout) {
  WriteText(File(u"XMLModules.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- kept -->\n<XMLModules>\n"
            "  <!-- Sales, by hand -->\n"
            "  <XMLModule>\n"
            "    <Name>Sales</Name>\n"
            "    <XMLPath>orders</XMLPath>\n"
            "    <Import><HRef>old.xml</HRef><NodePath>/XMLServices</NodePath></Import>\n"
            "  </XMLModule>\n"
            "</XMLModules>\n");
  Start();
  // GenerateEvents is left out, so the checks below expect nothing but a second import to be added
  // to the entry of Sales.
  TComPtr<TXMLRequest> r = Run(u"Tavrik_GenerateAllXMLServices", {{u"GenerateQueries", u"1"}});
  ASSERT_EQ(R2(r)->GetErrorCode(), u"") << WideToUtf8(Failure(u"Tavrik_GenerateAllXMLServices").substr(0, 2000));
  const std::string modules = ReadText(File(u"XMLModules.xml"));
  // What was there keeps its lines (the import's file name rewritten in place).
  EXPECT_TRUE(Contains(modules,
                       "<!-- kept -->\n<XMLModules>\n  <!-- Sales, by hand -->\n  <XMLModule>\n    <Name>Sales</Name>\n"
                       "    <XMLPath>orders</XMLPath>\n"
                       "    <Import><HRef>Sales.XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import>\n"
                       "    <Import>\n      <"))
      << modules;
  // What was added is indented like its neighbours, each element on a line.
  EXPECT_TRUE(Contains(modules, "\n      <HRef>Sales.Queries.xml</HRef>\n")) << modules;
  // Two spaces a level: HRef at six, the closing Import at four, the closing XMLModule at two. The
  // new entry for Store must start on a line of its own at the depth of the entries before it.
  EXPECT_TRUE(Contains(modules, "\n    </Import>\n  </XMLModule>\n  <XMLModule>\n    <Name>Store</Name>\n")) << modules;
  EXPECT_TRUE(Contains(modules, "\n  </XMLModule>\n</XMLModules>")) << modules;
  // A generated file is indented whole.
  const std::string services = ReadText(File(u"Sales.XMLServices.xml"));
  EXPECT_TRUE(Contains(services, "<XMLServices>\n  <XMLService>\n    <Name>")) << services;
  EXPECT_TRUE(Contains(services, "\n  </XMLService>\n</XMLServices>")) << services;
  // And reads back as the same configuration.
  EXPECT_EQ(Document(u"XMLModules.xml")->GetValue(u"//XMLModule[Name='Store']/Import[NodePath='/Queries']/HRef"),
            u"Store.Queries.xml");
}

TEST_F(XMLAdmGenerate, OneModuleAndItsFailures) {
  // The module's entry names it in another letter case.
  WriteText(File(u"XMLModules.xml"), "<XMLModules><XMLModule><Name>sales</Name></XMLModule></XMLModules>");
  Start();
  EXPECT_TRUE(Contains(Failure(u"Tavrik_GenerateXMLServices"), u"Blank XMLModuleName param"));
  EXPECT_TRUE(Contains(Failure(u"Tavrik_GenerateXMLServices", {{u"XMLModuleName", u"Nowhere"}}),
                       u"Cannot find XMLModule Nowhere"));
  // ListOrders exists in the collection, but as an action. The lookup by name finds it, so the
  // failure differs from that of an unknown name.
  EXPECT_TRUE(Contains(Failure(u"Tavrik_GenerateXMLServices", {{u"XMLModuleName", u"ListOrders"}}),
                       u"Module ListOrders is not an XMLModule"));
  // The module found whatever the letter case of its name; no query file unless asked.
  TComPtr<TXMLRequest> r = Run(u"Tavrik_GenerateXMLServices", {{u"XMLModuleName", u"sales"}});
  ASSERT_EQ(R2(r)->GetErrorCode(), u"");
  // The context keeps the name as the request spelled it, while the file names and the new entry
  // use the module's own spelling, Sales.
  EXPECT_EQ(r->GetContext()->GetValue(u"XMLModule"), u"sales");
  EXPECT_FALSE(win::FileExists(File(u"Sales.Queries.xml")));
  TComPtr<TXMLCursor> modules = Document(u"XMLModules.xml");
  // The entry of another letter case is not the module's: a second one.
  EXPECT_EQ(modules->Select(u"//XMLModule")->GetCount(), 2);
  EXPECT_EQ(modules->GetValue(u"//XMLModule[Name='Sales']/Import/HRef"), u"Sales.XMLServices.xml");
  // The entry spelled in lower case is left as it was. The count of two above is this entry plus
  // the new one for Sales; the other modules were not asked for and get none.
  EXPECT_EQ(modules->Select(u"//XMLModule[Name='sales']/Import")->GetCount(), 0);
  // Without GenerateEvents no Events element.
  EXPECT_EQ(Document(u"Sales.XMLServices.xml")->Select(u"//Events")->GetCount(), 0);

  // Tavrik_GenerateQueries without a module writes nothing and does not fail.
  const std::string modulesText = ReadText(File(u"XMLModules.xml"));
  r = Run(u"Tavrik_GenerateQueries");
  EXPECT_EQ(R2(r)->GetErrorCode(), u"");
  EXPECT_EQ(ReadText(File(u"XMLModules.xml")), modulesText);
  // Asking for queries alone must write the query file of Store and leave its services file
  // unwritten.
  r = Run(u"Tavrik_GenerateQueries", {{u"XMLModuleName", u"Store"}});
  EXPECT_TRUE(win::FileExists(File(u"Store.Queries.xml")));
  EXPECT_FALSE(win::FileExists(File(u"Store.XMLServices.xml")));
}

TEST_F(XMLAdmGenerate, AFailedAllRunLeavesEveryFileAsItWas) {
  Start();
  // Store's services file cannot be replaced: a folder stands in its place.
  ASSERT_TRUE(win::ForceDirectories(File(u"Store.XMLServices.xml")));
  // The text is taken before the run so that the whole file can be compared after it. One module
  // that can't be written must undo the run for the others too: neither their services files nor a
  // changed modules file may remain.
  const std::string modulesText = ReadText(File(u"XMLModules.xml"));
  EXPECT_TRUE(Contains(Failure(u"Tavrik_GenerateAllXMLServices"), u"Cannot replace file"));
  EXPECT_EQ(ReadText(File(u"XMLModules.xml")), modulesText);
  EXPECT_FALSE(win::FileExists(File(u"Sales.XMLServices.xml")));
  EXPECT_FALSE(win::FileExists(File(u"dmdXMLAdm.XMLServices.xml")));
  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(win::MapPath(dir.Path())))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(XMLAdmGenerate, SecurityEntriesAreGroupsOfTheSecurityFileOrUsers) {
  Start();
  {
    // The document and the group table are replaced together under the lock, so no reader sees one
    // without the other. The braces release it before the definitions are built below.
    TLock lock(app->SecurityLock);
    TComPtr<TXMLCursor> security = MakeCom<TXMLCursor>();
    // A group whose ID would break a query built from the entry.
    security->LoadXML(
        u"<Security><Groups><Group><ID>ADM</ID></Group><Group><ID>O'NEIL</ID></Group></Groups></Security>");
    app->SecurityDoc = security.get();
    app->SecurityGroups = {{u"ADM", u"IsAdm"}, {u"O'NEIL", u"IsOneil"}};
  }
  // The apostrophe is the point: put between single quotes in an XPath expression, this entry
  // would end the literal after the O. It must still be recognized as a group.
  Component(u"StockLevel")->GetXMLService()->SecurityList.Add(u"O'NEIL");
  TXMLModule* orders = Collection()->FindModule(u"Sales");
  // The second argument says whether event bindings are written. The cursor returned stands on the
  // XMLServices element, which is why the paths below start at XMLService.
  TComPtr<IXMLCursor> doc = XMLAdm::BuildXMLServices(orders, false);
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='ListOrders']/Security/Group"), u"ADM");
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='ListOrders']/Security/User"), u"JOE");
  // OrderPage has no security entries and isn't marked as kept for administrators, so no Security
  // element is written at all. The steps below turn that into an empty element and then a filled
  // one.
  EXPECT_EQ(doc->Select(u"XMLService[Name='OrderPage']/Security")->GetCount(), 0);
  doc = XMLAdm::BuildXMLServices(Collection()->FindModule(u"Store"), false);
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='StockLevel']/Security/Group"), u"O'NEIL");
  // An action kept for administrators that was opened to everyone is
  // written open (an empty Security element), else as the administrators.
  TXMLService* page = Component(u"OrderPage")->GetXMLService();
  page->KeptForAdministrators = true;
  doc = XMLAdm::BuildXMLServices(orders, false);
  EXPECT_EQ(doc->Select(u"XMLService[Name='OrderPage']/Security")->GetCount(), 1);
  EXPECT_EQ(doc->Select(u"XMLService[Name='OrderPage']/Security/*")->GetCount(), 0);
  // Puts the administrators' entries into the list. ADM is a group of the document loaded above
  // and is written as Group; SUPERVISOR isn't one and is written as User.
  page->KeepForAdministrators();
  doc = XMLAdm::BuildXMLServices(orders, false);
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='OrderPage']/Security/Group"), u"ADM");
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='OrderPage']/Security/User"), u"SUPERVISOR");
}

TEST_F(XMLAdmGenerate, ABusinessServiceWritesTheBindingsItsClassHas) {
  Start();
  TComPtr<IXMLCursor> doc = XMLAdm::BuildXMLServices(Collection()->FindModule(u"Store"), true);
  TComPtr<IXMLCursor> events = doc->Select(u"XMLService[Name='Quote']/Events/Event");
  std::vector<WideString> names;
  for (; !events->GetEOF(); events->Next())
    names.push_back(events->GetValue(u"Name") + u"=" + events->GetValue(u"MethodName"));
  // Compares the complete list in order, so a binding too many fails the test just as a lost one
  // does.
  EXPECT_EQ(names, (std::vector<WideString>{u"BeforeXMLGram=QuoteBeforeXMLGram", u"AfterXMLGram=QuoteAfterXMLGram"}));
}

TEST(XMLAdmEventBinding, AnExistingBindingIsRewrittenAndLosesItsModule) {
  TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(
      u"<XMLModule><Events><Event><Name>XMLModule.OnCreate</Name><Module>Other</Module>"
      u"<MethodName>Old</MethodName></Event></Events></XMLModule>");
  TComPtr<IXMLCursor> element = doc->Select(u"/XMLModule");
  // Finds the event by its name and rewrites it in place. The module argument is blank, so the old
  // Module, which said Other, must not survive: the new method belongs to the module itself.
  XMLAdm::WriteEventBinding(element.get(), u"XMLModule.OnCreate", u"New", u"0", WideString());
  // A blank method name writes nothing. The count of two below is therefore the rewritten OnCreate
  // and the new AfterXMLGram.
  XMLAdm::WriteEventBinding(element.get(), u"XMLModule.OnInitialize", WideString(), u"0", WideString());
  XMLAdm::WriteEventBinding(element.get(), u"AfterXMLGram", u"Done", u"1", u"Scripts", u"JScript", u"x.js");
  EXPECT_EQ(doc->Select(u"//Event")->GetCount(), 2);
  EXPECT_EQ(doc->GetValue(u"//Event[Name='XMLModule.OnCreate']/MethodName"), u"New");
  EXPECT_EQ(doc->GetValue(u"//Event[Name='XMLModule.OnCreate']/Module"), u"");
  EXPECT_EQ(doc->GetValue(u"//Event[Name='XMLModule.OnCreate']/Script"), u"0");
  EXPECT_EQ(doc->GetValue(u"//Event[Name='AfterXMLGram']/FileName"), u"x.js");
  EXPECT_EQ(doc->GetValue(u"//Event[Name='AfterXMLGram']/Language"), u"JScript");
}

// ---- the WSDL document ----

class XMLAdmWsdl : public XMLAdmGenerate {
 protected:
  // The base writes its files first and this replaces the modules file. Start comes last because
  // it loads that file, so the tests of this class find the application running and don't call
  // Start themselves.
  void SetUp() override {
    XMLAdmGenerate::SetUp();
    WriteText(File(u"XMLModules.xml"),
              "<XMLModules><XMLModule><Name>Sales</Name><XMLPath>orders</XMLPath><Import><HRef>orders.xml</HRef>"
              "<NodePath>/XMLServices</NodePath></Import></XMLModule><XMLModule><Name>Store</Name><XMLPath>stock"
              "</XMLPath><Import><HRef>stock.xml</HRef><NodePath>/XMLServices</NodePath></Import></XMLModule>"
              "</XMLModules>");
    // Three scopes on purpose: Published, Public and a lower-case published. A description of the
    // whole module should include the first and the third; the Public one appears when it is asked
    // for by name.
    WriteText(File(u"orders.xml"),
              "<XMLServices><XMLService><Name>ListOrders</Name><Scope>Published</Scope><InputParams><Param><Name>"
              "CUSTOMER</Name></Param><Param><Name>YEAR</Name></Param></InputParams><OutputParams><Param><Name>TOTAL"
              "</Name></Param></OutputParams></XMLService><XMLService><Name>OrderPage</Name><Scope>Public</Scope>"
              "<XSD>order.xsd</XSD><InputParams><Param><Name>ID</Name></Param></InputParams></XMLService>"
              "<XMLService><Name>Ping</Name><Scope>published</Scope></XMLService></XMLServices>");
    // StockLevel has no Scope here although the module's code publishes it, and the description of
    // every module is expected to leave it out. Ping shares its name with a service of Sales, to
    // show that both are kept.
    WriteText(File(u"stock.xml"),
              "<XMLServices><XMLService><Name>Ping</Name><Scope>Published</Scope></XMLService><XMLService><Name>"
              "StockLevel</Name><Events><Event><Name>AfterXMLGram</Name><Script>1</Script><Language>JScript"
              "</Language><Module>Scripts</Module><MethodName>Done</MethodName><FileName>stock.js</FileName>"
              "</Event></Events></XMLService></XMLServices>");
    // The folder is the XMLPath of Sales, below which the schema named in its definition is looked
    // up.
    win::ForceDirectories(File(u"orders"));
    // An element of its own with a default namespace beside the xsd prefix.
    WriteText(File(u"orders\\order.xsd"),
              "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><xsd:complexType name=\"Line\" "
              "xmlns=\"urn:lines\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"/><xsd:element name=\"Order\" "
              "type=\"xsd:string\"/></xsd:schema>");
    Start();
    // Set after Start, since the application doesn't exist before it. The names in the document
    // are built from it: Shop gives ShopPortType, ShopBinding and ShopService.
    app->InitParams->SetValue(u"Tavrik_InstanceName", u"Shop");
  }

  // The WSDL text of a request from shop.example:8080 to the script /app.
  WideString Wsdl(TValues Values) {
    // The defaults go to the front, so a host given by the test comes later in the list and
    // replaces the default when Run sets the values. The list is taken by value, so the caller's
    // is unchanged.
    Values.insert(Values.begin(), {{u"Tavrik_Host", u"shop.example:8080"}, {u"Tavrik_ScriptName", u"/app"}});
    TComPtr<TXMLRequest> r = Run(u"WSDL", Values);
    return r->GetContent();
  }
  TComPtr<TXMLCursor> Parsed(const WideString& Text) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->LoadXML(Text);
    return doc;
  }
  static std::vector<WideString> Values(const TComPtr<TXMLCursor>& Doc, const WideString& XPath) {
    std::vector<WideString> values;
    // Collects the values in document order, so a comparison with a list checks order and
    // duplicates as well as content. The path "." reads the selected node itself, which works for
    // attributes too.
    for (TComPtr<IXMLCursor> c = Doc->Select(XPath); !c->GetEOF(); c->Next()) values.push_back(c->GetValue(u"."));
    return values;
  }
  // xmllint's verdict on the text: "" when it is well-formed.
  std::string Lint(const WideString& Text) {
    // The shell needs the path of the host system, while WriteText and ReadText take the program's
    // own path. Both lead to the same files, so the output of xmllint can be read back as
    // check.wsdl.out.
    const std::string file = win::MapPath(File(u"check.wsdl")), out = file + ".out";
    WriteText(File(u"check.wsdl"), WideToUtf8(Text));
    const int rc = std::system(("xmllint --noout '" + file + "' > '" + out + "' 2>&1").c_str());
    return rc == 0 ? std::string() : "xmllint failed: " + ReadText(File(u"check.wsdl.out"));
  }
  bool LintInstalled() { return std::system("xmllint --version > /dev/null 2>&1") == 0; }
};

TEST_F(XMLAdmWsdl, AModuleInRpcStyle) {
  if (!LintInstalled()) TAVRIK_MISSING() << "xmllint is not installed (scripts/setup installs libxml2-utils)";
  const WideString text = Wsdl({{u"XMLModule", u"Sales"}});
  EXPECT_EQ(Lint(text), "");
  TComPtr<TXMLCursor> doc = Parsed(text);
  // An XPath name without a prefix matches no namespace, so the elements of the WSDL document
  // can't be selected until prefixes are declared. These are the test's own and needn't be those
  // used in the document.
  doc->DOMDocument()->SetSelectionNamespaces(
      u"xmlns:w='http://schemas.xmlsoap.org/wsdl/' xmlns:s='http://schemas.xmlsoap.org/wsdl/soap/'");
  // Only the published services, in file order; Scope compared upper-cased.
  EXPECT_EQ(Values(doc, u"/w:definitions/w:portType[@name='ShopPortType']/w:operation/@name"),
            (std::vector<WideString>{u"ListOrders", u"Ping"}));
  EXPECT_EQ(Values(doc, u"/w:definitions/w:message[@name='ListOrders']/w:part/@name"),
            (std::vector<WideString>{u"CUSTOMER", u"YEAR"}));
  EXPECT_EQ(Values(doc, u"/w:definitions/w:message[@name='ListOrdersResponse']/w:part/@name"),
            (std::vector<WideString>{u"TOTAL"}));
  EXPECT_EQ(doc->Select(u"/w:definitions/w:message[@name='Ping']/w:part")->GetCount(), 0);
  EXPECT_EQ(doc->Select(u"/w:definitions/w:types")->GetCount(), 0);
  EXPECT_EQ(doc->GetValue(u"/w:definitions/w:binding[@type='tns:ShopPortType']/s:binding/@style"), u"rpc");
  EXPECT_EQ(Values(doc, u"//w:binding/w:operation/s:operation/@soapAction"),
            (std::vector<WideString>{u"ListOrders", u"Ping"}));
  // Four bodies: two operations with an input and an output each.
  EXPECT_EQ(Values(doc, u"//w:binding/w:operation/*/s:body/@use"), (std::vector<WideString>(4, u"encoded")));
  EXPECT_EQ(doc->GetValue(u"//w:binding/w:operation/w:input/s:body/@namespace"), u"http://shop.example:8080/app/wsdl");
  // The target namespace is the address of the endpoint with /wsdl added, so it changes with the
  // host and script name of the request.
  EXPECT_EQ(doc->GetValue(u"/w:definitions/@targetNamespace"), u"http://shop.example:8080/app/wsdl");
  EXPECT_EQ(doc->GetValue(u"/w:definitions/w:service[@name='ShopService']/w:port[@binding='tns:ShopBinding']/"
                          u"s:address/@location"),
            u"http://shop.example:8080/app");
  EXPECT_EQ(doc->GetValue(u"//w:service/w:documentation"), u"Provides access to all XMLServices defined in Shop");
}

TEST_F(XMLAdmWsdl, EveryModuleInDocumentStyle) {
  const WideString text = Wsdl({{u"BindingStyle", u"document"}});
  TComPtr<TXMLCursor> doc = Parsed(text);
  doc->DOMDocument()->SetSelectionNamespaces(
      u"xmlns:w='http://schemas.xmlsoap.org/wsdl/' xmlns:x='http://www.w3.org/2001/XMLSchema'");
  // Two modules with a service of the same name: two operations.
  EXPECT_EQ(Values(doc, u"//w:portType/w:operation/@name"), (std::vector<WideString>{u"ListOrders", u"Ping", u"Ping"}));
  EXPECT_EQ(doc->GetValue(u"//w:message[@name='ListOrders']/w:part[@name='Request']/@element"), u"tns:ListOrders");
  EXPECT_EQ(Values(doc, u"//x:schema/x:element[@name='ListOrders']/x:complexType/x:sequence/x:element/@name"),
            (std::vector<WideString>{u"CUSTOMER", u"YEAR"}));
  // Both Ping services get a request element of their own, hence two. As neither has parameters,
  // their sequences are there but empty, which the next check shows.
  EXPECT_EQ(doc->Select(u"//x:schema/x:element[@name='Ping']/x:complexType/x:sequence")->GetCount(), 2);
  EXPECT_EQ(doc->Select(u"//x:schema/x:element[@name='Ping']/x:complexType/x:sequence/*")->GetCount(), 0);
  // Six: ListOrders and the two Ping operations, with an input and an output each.
  EXPECT_EQ(Values(doc, u"//w:binding/w:operation/*/*/@use"), (std::vector<WideString>(6, u"literal")));
  // Another letter case is rpc style.
  EXPECT_TRUE(Contains(Wsdl({{u"BindingStyle", u"Document"}}), u"style=\"rpc\""));
}

TEST_F(XMLAdmWsdl, ANamedServiceWithItsSchemaDeclaresTheDefaultNamespaceOnce) {
  if (!LintInstalled()) TAVRIK_MISSING() << "xmllint is not installed (scripts/setup installs libxml2-utils)";
  // Public services are described when named; the name's letter case is free.
  const WideString text = Wsdl({{u"XMLService", u"orderpage"}});
  EXPECT_EQ(Lint(text), "") << WideToUtf8(text);
  size_t declarations = 0;
  // Counted in the text because a parsed document wouldn't reveal a redundant declaration. The
  // search goes on one character after each hit, so it ends when no further one is found.
  for (size_t at = text.find(u"xmlns=\"http://schemas.xmlsoap.org/wsdl/\""); at != WideString::npos;
       at = text.find(u"xmlns=\"http://schemas.xmlsoap.org/wsdl/\"", at + 1))
    ++declarations;
  EXPECT_EQ(declarations, 1u) << WideToUtf8(text);
  TComPtr<TXMLCursor> doc = Parsed(text);
  doc->DOMDocument()->SetSelectionNamespaces(
      u"xmlns:w='http://schemas.xmlsoap.org/wsdl/' xmlns:x='http://www.w3.org/2001/XMLSchema'");
  EXPECT_EQ(Values(doc, u"//w:types/x:schema/x:element/@name"),
            (std::vector<WideString>{u"orderpageResponse", u"Order"}));
  // Line comes from order.xsd, as does the element Order above. It brings a default namespace of
  // its own into the schema, and must still be found there as a schema type.
  EXPECT_EQ(doc->Select(u"//w:types/x:schema/x:complexType[@name='Line']")->GetCount(), 1);
  EXPECT_EQ(doc->GetValue(u"//w:message[@name='OrderPageResponse']/w:part[@name='Response']/@element"),
            u"tns:OrderPageResponse");
  EXPECT_EQ(Values(doc, u"//w:message[@name='OrderPage']/w:part/@name"), (std::vector<WideString>{u"ID"}));
}

TEST_F(XMLAdmWsdl, TheEndpointFollowsTheSchemeOrTheConfiguredAddress) {
  // Selecting by local-name() needs no namespace prefixes, so each call can parse a new document
  // without declaring them.
  auto location = [&](const TValues& values) {
    TComPtr<TXMLCursor> doc = Parsed(Wsdl(values));
    return doc->GetValue(u"//*[local-name()='address']/@location");
  };
  EXPECT_EQ(location({{u"XMLModule", u"Store"}, {u"Tavrik_HTTPS", u"1"}}), u"https://shop.example:8080/app");
  app->InitParams->SetValue(u"Tavrik_BaseURL", u"https://public.example/tavrik/");
  // A configured address wins over the host of the request. Its trailing slash is dropped and the
  // script name isn't appended.
  EXPECT_EQ(location({{u"XMLModule", u"Store"}, {u"Tavrik_Host", u"evil.example"}}), u"https://public.example/tavrik");
  app->InitParams->SetValue(u"Tavrik_BaseURL", u"ftp://public.example/");
  EXPECT_TRUE(Contains(Failure(u"WSDL", {{u"Tavrik_Host", u"a"}}), u"Tavrik_BaseURL must be an http or https address"));
  // Clearing the setting makes the host of the request count again. A host holding a quote and
  // angle brackets must be refused, as it would otherwise end up inside an attribute of the
  // document.
  app->InitParams->SetValue(u"Tavrik_BaseURL", u"");
  EXPECT_TRUE(Contains(Failure(u"WSDL", {{u"Tavrik_Host", u"a\"><x"}}), u"names no host"));
}

TEST_F(XMLAdmWsdl, UnknownNamesFailAndNoNameGivesBareNames) {
  EXPECT_TRUE(Contains(Failure(u"WSDL", {{u"Tavrik_Host", u"h"}, {u"XMLService", u"Nothing"}}),
                       u"Cannot found XMLService Nothing"));
  EXPECT_TRUE(Contains(Failure(u"WSDL", {{u"Tavrik_Host", u"h"}, {u"XMLModule", u"Nothing"}}),
                       u"Cannot found XMLModule Nothing"));
  // With no instance name the names shrink to their fixed endings, such as PortType and Port,
  // which are still valid names.
  app->InitParams->SetValue(u"Tavrik_InstanceName", u"");
  TComPtr<TXMLCursor> doc = Parsed(Wsdl({{u"XMLModule", u"Store"}}));
  for (const char16_t* path : {u"/*/*[local-name()='portType']/@name", u"/*/*[local-name()='binding']/@name",
                               u"/*/*[local-name()='service']/@name", u"//*[local-name()='port']/@name"})
    EXPECT_NE(doc->GetValue(path), u"Shop") << WideToUtf8(path);
  EXPECT_EQ(doc->GetValue(u"/*/*[local-name()='portType']/@name"), u"PortType");
  EXPECT_EQ(doc->GetValue(u"//*[local-name()='port']/@name"), u"Port");
  // No empty name (not an NCName) and no sentence left hanging.
  EXPECT_TRUE(doc->Select(u"/*/@name")->GetEOF());
  EXPECT_EQ(doc->GetValue(u"//*[local-name()='documentation']"), u"Provides access to all XMLServices");
}

TEST_F(XMLAdmWsdl, AScriptBindingIsWrittenWithItsLanguageModuleAndFile) {
  TComPtr<IXMLCursor> doc = XMLAdm::BuildXMLServices(Collection()->FindModule(u"Store"), true);
  // This binding comes from stock.xml and not from the module's code. Writing it again from the
  // collection shows that a script binding read from a definition file loses none of its parts.
  TComPtr<IXMLCursor> event = doc->Select(u"XMLService[Name='StockLevel']/Events/Event[Name='AfterXMLGram']");
  ASSERT_FALSE(event->GetEOF());
  EXPECT_EQ(event->GetValue(u"MethodName"), u"Done");
  EXPECT_EQ(event->GetValue(u"Script"), u"1");
  EXPECT_EQ(event->GetValue(u"Language"), u"JScript");
  EXPECT_EQ(event->GetValue(u"Module"), u"Scripts");
  EXPECT_EQ(event->GetValue(u"FileName"), u"stock.js");
  // The code binding of the stored form comes first.
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='StockLevel']/Events/Event[1]/Name"), u"BeforeXMLService");
}

TEST_F(XMLAdmGenerate, APreparedQueryWritesItsParametersWithoutSecrets) {
  const WideString db = File(u"bound.sqlite");
  Start();
  TDacQuery* query = Collection()->FindQuery(u"OrderQuery");
  ASSERT_TRUE(query && query->Database());
  // Disconnected while its parameters change, then connected again, so the new connection string
  // is the one in effect. The database file lies in the scratch folder.
  query->Database()->SetConnected(false);
  query->Database()->Params().SetText(u"ConnectionString=Provider=SQLite;Data Source=" + db);
  query->Database()->SetConnected(true);
  // Selects a constant, so the statement can be prepared without any table. The parameter values
  // are set after Prepare.
  query->SQL().SetText(u"SELECT 1 WHERE :ID = :Tavrik_Password");
  query->Prepare();
  query->SetParamAsString(u"ID", u"5");
  query->SetParamAsString(u"Tavrik_Password", u"hunter2");
  TComPtr<IXMLCursor> doc = XMLAdm::BuildQueries(Collection()->FindModule(u"Sales"));
  EXPECT_EQ(doc->Select(u"Query/Params/Param")->GetCount(), 2);
  EXPECT_EQ(doc->GetValue(u"Query/Params/Param[Name='ID']/Value"), u"5");
  // Both the count and the value are needed: the Value element must exist and be empty, and an
  // absent one would read as empty too. ID beside it keeps its 5.
  EXPECT_EQ(doc->Select(u"Query/Params/Param[Name='Tavrik_Password']/Value")->GetCount(), 1);
  EXPECT_EQ(doc->GetValue(u"Query/Params/Param[Name='Tavrik_Password']/Value"), u"");
  // Searches the whole document, so the password's value can't have slipped into another element
  // either.
  EXPECT_FALSE(Contains(doc->GetXML(), u"hunter2"));
}

TEST_F(XMLAdmWsdl, GeneratedDefinitionsKeepWhatTheDescriptionReads) {
  TComPtr<IXMLCursor> doc = XMLAdm::BuildXMLServices(Collection()->FindModule(u"Sales"), false);
  // The code of Sales declares neither output parameters nor a schema, so these come from
  // orders.xml. Generating must write them out again, or the next WSDL document built from the
  // generated file would lose them.
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='ListOrders']/OutputParams/Param/Name"), u"TOTAL");
  EXPECT_EQ(doc->GetValue(u"XMLService[Name='OrderPage']/XSD"), u"order.xsd");
  EXPECT_EQ(doc->Select(u"XMLService[Name='Ping']/XSD")->GetCount(), 0);
}

}  // namespace
