// Collections built from configuration files written by the test: the main
// configuration, the modules files (one imported), two SQLite data sources
// through the ADO driver, services and queries files and event bindings;
// the pool rules as a table; reloads by file age, failed reloads and
// malformed or circular files.
#include "app_server/DataComponents.h"
#include "app_server/XMLCollectionConfig.h"
#include "data_access/DacDriver.h"
#include "foundation/ConfigCheck.h"
#include "foundation/Secrets.h"
#include "platform/com/AutoObject.h"
#include "tests/app_server/AppServerTestSupport.h"
#include "tests/app_server/CollectionTestSupport.h"

namespace {

// The handlers below add their names to this shared list, and the tests compare it to see which
// ran and in what order. SetUp empties it, so a test starts without the steps of the one before.
std::vector<std::string>& Steps() { return CollectionSteps(); }

// A module class of the program: its published methods serve as handlers.
class TShopModule : public TXMLModule {
 public:
  explicit TShopModule(TComponent* Owner) : TXMLModule(Owner) {}
  WideString ClassName() const override { return u"TShopModule"; }

  // Setting Handled lets a test see that its own argument object reached the handler, besides the
  // step in the list.
  void CollectionBefore(IXMLCollection*, TXMLCollectionBeforeDispatchEventArgs* Args) {
    Steps().push_back("CollectionBefore");
    Args->Handled = true;
  }
  void ApplicationFailed(IDispatch*, TXMLApplicationOnExceptionEventArgs*) { Steps().push_back("ApplicationFailed"); }
  void ModuleBefore(TObject*, bool& Handled) {
    Steps().push_back("ModuleBefore");
    Handled = true;
  }
  void ModuleInit(TObject*) { Steps().push_back("ModuleInit"); }

 protected:
  // The configuration binds events by these strings, through MethodName in the modules file. A
  // handler that is renamed must be renamed in both places, or its event finds no method.
  bool ReadStoredForm() override {
    PublishMethod(u"CollectionBefore", &TShopModule::CollectionBefore);
    PublishMethod(u"ApplicationFailed", &TShopModule::ApplicationFailed);
    PublishMethod(u"ModuleBefore", &TShopModule::ModuleBefore);
    PublishMethod(u"ModuleInit", &TShopModule::ModuleInit);
    return true;
  }
};

// The arguments go into the XML as they are, so they must already be well-formed. extra is placed
// after Params and carries further elements of the data source, such as Connected or Pools.
std::string DataSource(const std::string& name, const std::string& file, const std::string& extra = "") {
  return "<DataSource><Name>" + name +
         "</Name><Middleware>ADO</Middleware><Params><Param><Name>ConnectionString"
         "</Name><Value>Provider=SQLite;Data Source=" +
         file + "</Value></Param></Params>" + extra + "</DataSource>";
}

// NodePath is the root of the imported file. HRef is taken from the main configuration folder and
// not from the importing file's: More\Modules.xml imports Stock\Queries.xml, which lies beside the
// folder More and not inside it.
std::string Import(const std::string& nodePath, const std::string& href) {
  return "<Import><NodePath>" + nodePath + "</NodePath><HRef>" + href + "</HRef></Import>";
}

class XMLCollectionConfigTest : public CollectionTest {
 protected:
  // Only writes the files; nothing is loaded until a test calls Start or Load. A test can
  // therefore replace one file first and leave the rest of the set valid.
  void SetUp() override {
    CollectionTest::SetUp();
    Steps().clear();
    // Without this switch a file that was read once is not read again, and the reload tests would
    // see no change.
    CheckFileAge = true;
    Write(u"XMLServer.xml", "<XMLServer>" + Import("/XMLModules", "XMLModules.xml") +
                                Import("/DataSources", "Config\\DataSources.xml") + "</XMLServer>");
    Write(u"Config\\DataSources.xml", "<DataSources>" + DataSource("OrdersDB", UnixPath(u"orders.db")) +
                                          DataSource("StockDB", UnixPath(u"stock.db")) + "</DataSources>");
    // Shop binds five events. Four have Script 0 and name a published method of the module's
    // class; OnAuthenticate names a language and a script file instead and becomes a script event.
    Write(
        u"XMLModules.xml",
        "<XMLModules>" + Import("/XMLModules", "More\\Modules.xml") +
            "<XMLModule><Name>Shop</Name><XMLPath>Shop</XMLPath>" + Import("/XMLServices", "Shop\\Services.xml") +
            Import("/Queries", "Shop\\Queries.xml") +
            "<Events>"
            "<Event><Name>XMLCollection.BeforeDispatch</Name><Script>0</Script><MethodName>CollectionBefore</"
            "MethodName></Event>"
            "<Event><Name>XMLCollection.OnAuthenticate</Name><Language>JScript</Language><MethodName>Check</MethodName>"
            "<FileName>check.js</FileName></Event>"
            "<Event><Name>XMLApplication.OnException</Name><Script>0</Script><MethodName>ApplicationFailed</"
            "MethodName></Event>"
            "<Event><Name>XMLModule.BeforeDispatch</Name><Script>0</Script><MethodName>ModuleBefore</MethodName></"
            "Event>"
            "<Event><Name>XMLModule.OnInitialize</Name><Script>0</Script><MethodName>ModuleInit</MethodName></Event>"
            "</Events></XMLModule></XMLModules>");
    // No module object is registered for Stock, so the collection has to create one from this
    // entry. It has queries but no services file.
    Write(u"More\\Modules.xml", "<XMLModules><XMLModule><Name>Stock</Name><XMLPath>Stock</XMLPath>" +
                                    Import("/Queries", "Stock\\Queries.xml") + "</XMLModule></XMLModules>");
    Write(u"Shop\\Services.xml", ShopServices("Home"));
    // Only Qty has a declared type. Code is left to the default, which the test of the parameter
    // types relies on.
    Write(u"Shop\\Queries.xml",
          "<Queries>"
          "<Query><Name>CreateOrders</Name><DataSource>OrdersDB</DataSource>"
          "<Statement>CREATE TABLE Orders (Code TEXT, Qty INTEGER)</Statement></Query>"
          "<Query><Name>AddOrder</Name><DataSource>OrdersDB</DataSource>"
          "<Statement>INSERT INTO Orders (Code, Qty) VALUES (:Code, :Qty)</Statement>"
          "<Params><Param><Name>Qty</Name><Type>INTEGER</Type></Param></Params></Query>"
          "<Query><Name>GetOrder</Name><DataSource>OrdersDB</DataSource>"
          "<Statement>SELECT Qty FROM Orders WHERE Code = :Code</Statement></Query>"
          "</Queries>");
    Write(u"Stock\\Queries.xml",
          "<Queries><Query><Name>CreateStock</Name><DataSource>StockDB</DataSource>"
          "<Statement>CREATE TABLE Stock (Item TEXT)</Statement></Query>"
          "<Query><Name>CountStock</Name><DataSource>StockDB</DataSource>"
          "<Statement>SELECT COUNT(*) AS Items FROM Stock</Statement></Query></Queries>");
  }

  // next becomes the NextAction of Orders, so a caller can write a file that differs in one known
  // setting. Home has a scope that is no valid name, to show what such a value is read as.
  static std::string ShopServices(const std::string& next) {
    return "<XMLServices>"
           "<XMLService><Name>Orders</Name><XMLGram>orders.xml</XMLGram><NextAction>" +
           next +
           "</NextAction>"
           "<Scope>private</Scope><InputParams><Param><Name>Code</Name></Param></InputParams>"
           "<Security><User>bob</User><Group>sales</Group></Security><XSD>kept</XSD></XMLService>"
           "<XMLService><Name>Home</Name><Scope>Unknown</Scope></XMLService>"
           "</XMLServices>";
  }

  // Loads the files and builds the collection as the pool does.
  TXMLServerConfiguration Start(TXMLCollection* target) {
    // The configuration is returned because it holds the parsed documents, which the tests pass to
    // Initialize again or change in memory.
    TXMLServerConfiguration config;
    config.Load(FindMainConfigurationFile(folder, WideString()), folder);
    // Set before Initialize, since the application answers from this document whether pools are
    // declared, and that decides which elements a collection takes.
    app.ServerConfig = config.ServerConfig;
    TXMLModule* shop = CreateXMLModule<TShopModule>(nullptr);
    shop->SetName(u"Shop");
    // Must come before Initialize. An entry without a registered object becomes a plain
    // TXMLModule, as Stock does, and that has none of the methods the Shop events name.
    target->Add(shop);
    target->Initialize(request.get(), config.DataSourcesConfig.get(), config.ModulesConfig.get());
    return config;
  }

  // Gives null when the name is unknown or belongs to another kind of component. The pointer is
  // used after the reference it came from is gone, so it is good only while the collection keeps
  // the service.
  TXMLService* Service(const WideString& name) {
    return dynamic_cast<TXMLService*>(collection->GetXMLService(name).get());
  }
};

TEST_F(XMLCollectionConfigTest, ACollectionIsBuiltFromItsFiles) {
  // Must be on before Start, because the OnInitialize handler runs during Initialize.
  app.ModuleInitialization = true;
  TXMLServerConfiguration config = Start(collection);
  // Configured modules are initialized, with the handler their entry binds.
  EXPECT_EQ(Steps(), std::vector<std::string>{"ModuleInit"});
  // Emptied so that the comparison near the end sees only the handlers called by the test itself.
  Steps().clear();
  EXPECT_FALSE(collection->GetNeedToInitialize());
  EXPECT_EQ(config.ModulesFile, Path(u"XMLModules.xml"));
  EXPECT_EQ(config.DataSourcesFile, Path(u"Config\\DataSources.xml"));

  // Modules: the registered instance configured, the imported one created.
  ASSERT_EQ(collection->GetModuleCount(), 2);
  TXMLModule* shop = collection->FindModule(u"Shop");
  // The lower-case name must find Stock.
  TXMLModule* stock = collection->FindModule(u"stock");
  ASSERT_TRUE(shop && stock);
  EXPECT_EQ(shop->ClassName(), u"TShopModule");
  EXPECT_EQ(stock->ClassName(), u"TXMLModule");
  EXPECT_EQ(shop->BaseFolder, Path(u"Shop"));
  EXPECT_EQ(shop->ServicesFileName, Path(u"Shop\\Services.xml"));
  EXPECT_TRUE(shop->ServicesDoc);
  TWideStrings listed;
  // Stock is missing from the list because it has no services file.
  app.GetServiceFileModules(listed);
  EXPECT_EQ(listed.GetCommaText(), u"Shop");

  // Data sources, both connected, in document order.
  ASSERT_EQ(collection->GetDatabaseCount(), 2);
  EXPECT_EQ(collection->GetDatabaseNo(0)->Name(), u"OrdersDB");
  EXPECT_TRUE(collection->FindDatabase(u"StockDB")->Connected());
  // A data source belongs to no module, while the service Home further down is owned by Shop.
  EXPECT_EQ(collection->LookupComponent(u"OrdersDB")->GetOwner(), nullptr);

  // Services with their settings.
  TXMLService* orders = Service(u"Orders");
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->NextAction, u"Home");
  EXPECT_EQ(orders->Scope, scPrivate);
  EXPECT_EQ(orders->XMLPath, Path(u"Shop"));
  EXPECT_EQ(orders->InputParams.GetCommaText(), u"Code");
  EXPECT_EQ(orders->SecurityList.GetCommaText(), u"SALES,BOB");  // groups first, upper-cased
  EXPECT_EQ(orders->GetModule(), shop);
  // An unknown scope is read as public and does not fail the file.
  EXPECT_EQ(Service(u"Home")->Scope, scPublic);
  EXPECT_EQ(app.GetActionPool(u"Home"), u"User");
  EXPECT_EQ(collection->LookupComponent(u"Home")->GetOwner(), shop);

  // Queries on their data sources, by name and through their module.
  EXPECT_EQ(collection->FindQuery(u"AddOrder")->Database(), collection->FindDatabase(u"OrdersDB"));
  // The module's name before the dot selects whose query is meant; AddOrder above is found without
  // it.
  EXPECT_EQ(collection->FindQuery(u"Stock.CountStock")->Database(), collection->FindDatabase(u"StockDB"));
  EXPECT_EQ(collection->FindQuery(u"AddOrder")->ParamTypes().GetText(), u"Qty=INTEGER\r\n");

  // A DBBatch and a DBExtract through the collection, on both files.
  collection->DBBatch(u"CreateOrders");
  collection->DBBatch(u"CreateStock");
  // The statement's :Code and :Qty take their values from context entries of the same names.
  Context()->SetValue(u"Code", u"A1");
  Context()->SetValue(u"Qty", u"12");
  collection->DBBatch(u"AddOrder");
  // Emptied first, so the 12 found after the extract can only have come from the database.
  Context()->SetValue(u"Qty", u"");
  collection->DBExtract(u"GetOrder");
  EXPECT_EQ(Context()->GetValue(u"Qty"), u"12");
  collection->DBExtract(u"Stock.CountStock");
  EXPECT_EQ(Context()->GetValue(u"Items"), u"0");

  // Event bindings: one code handler and one script handler of the
  // collection, the application's handler, the module's own event.
  ASSERT_EQ(collection->GetEventHandlerCount(ceBeforeDispatch), 1);
  EXPECT_EQ(collection->GetEventHandlerName(ceBeforeDispatch, 0), u"Shop");
  TXMLCollectionBeforeDispatchEventArgs args;
  // The handler is stored without its type, so the signature given to As must be the one of
  // CollectionBefore, argument for argument.
  collection->GetEventHandler(ceBeforeDispatch, 0)
      ->Method.As<void(IXMLCollection*, TXMLCollectionBeforeDispatchEventArgs*)>()(collection, &args);
  EXPECT_TRUE(args.Handled);
  ASSERT_EQ(collection->GetScriptEventCount(ceOnAuthenticate), 1);
  // The binding says only check.js; the folder comes from the module's XMLPath.
  EXPECT_EQ(collection->GetScriptEvent(ceOnAuthenticate, 0)->FileName, Path(u"Shop\\check.js"));
  EXPECT_EQ(collection->GetScriptEventName(ceOnAuthenticate, 0), u"Shop");
  ASSERT_EQ(app.GetEventHandlers(aeOnException).size(), 1u);
  ASSERT_TRUE(shop->OnBeforeDispatch);
  bool handled = false;
  shop->OnBeforeDispatch(shop, handled);
  EXPECT_TRUE(handled);
  // ApplicationFailed is absent: it was bound to the application's event, but nothing raised that
  // event.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"CollectionBefore", "ModuleBefore"}));

  // A second configuration adds no second handler.
  collection->SetNeedToInitializeModules(true);
  collection->Initialize(request.get(), config.DataSourcesConfig.get(), config.ModulesConfig.get());
  EXPECT_EQ(collection->GetEventHandlerCount(ceBeforeDispatch), 1);
  EXPECT_EQ(collection->GetScriptEventCount(ceOnAuthenticate), 1);
  EXPECT_EQ(app.GetEventHandlers(aeOnException).size(), 1u);
}

// An element of a service definition that nothing reads (a misspelt one)
// is traced as file:line: message, once per version of the file.
TEST_F(XMLCollectionConfigTest, AnElementOfAServiceThatNothingReadsIsTracedOnce) {
  Start(collection);
  TXMLModule* shop = collection->FindModule(u"Shop");
  // Created after Start, so that lines traced by the first load are not counted.
  TraceCapture trace;
  Rewrite(u"Shop\\Services.xml",
          "<XMLServices><XMLService><Name>Orders</Name><XMLGramm>orders.xml</XMLGramm><XSD>o.xsd</XSD>"
          "</XMLService></XMLServices>");
  collection->InitializeExtModules(request.get(), shop);
  EXPECT_EQ(trace.Count(ShownPath(Path(u"Shop\\Services.xml")) +
                        u":1: the element <XMLGramm> is not a setting of an XMLService (did you mean <XMLGram>?)"),
            1);
  EXPECT_EQ(trace.Count(u"is not a setting"), 1);  // XSD is the WSDL generator's
  // Another collection reading the same version warns no more.
  shop->ServicesFileAge = 0;
  collection->InitializeExtModules(request.get(), shop);
  EXPECT_EQ(trace.Count(u"<XMLGramm>"), 1);
}

TEST_F(XMLCollectionConfigTest, AChangedServicesFileIsReadAgainAndAFailedReloadKeepsTheLastGoodOne) {
  Start(collection);
  TXMLModule* shop = collection->FindModule(u"Shop");
  const int64_t firstAge = shop->ServicesFileAge;

  // Unchanged: nothing is read.
  Service(u"Orders")->NextAction = u"Touched";
  collection->InitializeExtModules(request.get(), shop);
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Touched");

  // Changed: changed settings are assigned, new services added, nothing removed.
  Service(u"Orders")->NextAction = u"Home";
  // Orders gets a new NextAction, an empty InputParams and no Scope; Thanks is new and Home is
  // gone from the file. The checks below take these differences one by one.
  Rewrite(u"Shop\\Services.xml",
          "<XMLServices><XMLService><Name>Orders</Name><XMLGram>orders.xml</XMLGram><NextAction>Thanks</NextAction>"
          "<InputParams/></XMLService><XMLService><Name>Thanks</Name></XMLService></XMLServices>");
  // The module compares the file's age with the one it remembers, so it asks for a reload before
  // anything has been read.
  EXPECT_TRUE(shop->NeedToInitialize());
  collection->InitializeExtModules(request.get(), shop);
  EXPECT_NE(shop->ServicesFileAge, firstAge);
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Thanks");
  EXPECT_EQ(Service(u"Orders")->InputParams.GetCommaText(), u"Code");  // names are never removed
  EXPECT_EQ(Service(u"Orders")->Scope, scPrivate);                     // no Scope: unchanged
  EXPECT_TRUE(Service(u"Thanks"));
  EXPECT_TRUE(Service(u"Home"));
  EXPECT_FALSE(shop->NeedToInitialize());

  // Malformed: the file and the parser's reason; the collection is as it was.
  Rewrite(u"Shop\\Services.xml", "<XMLServices><XMLService><Name>Orders</Name><NextAction>Broken");
  std::string message = U8(MessageOf([&] { collection->InitializeExtModules(request.get(), shop); }));
  EXPECT_NE(message.find(U8(Path(u"Shop\\Services.xml"))), std::string::npos) << message;
  // This is the XML parser's own wording, passed on together with the path of the file.
  EXPECT_NE(message.find("Premature end of data"), std::string::npos) << message;
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Thanks");

  // Mended: a file one of whose definitions fails changes nothing at all,
  // and is not read again until it changes.
  Rewrite(u"Shop\\Services.xml",
          "<XMLServices><XMLService><Name>Orders</Name><NextAction>Half</NextAction></XMLService>"
          "<XMLService><NextAction>Nameless</NextAction></XMLService></XMLServices>");
  message = U8(MessageOf([&] { collection->InitializeExtModules(request.get(), shop); }));
  EXPECT_EQ(message,
            "TXMLCollection.InitializeExtModules.InitializeXMLComponent - Missing \"Name\" in XMLService for "
            "XMLModule : Shop");
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Thanks");
  // The age of the refused file is remembered too, so the next call returns without raising the
  // same error again.
  EXPECT_FALSE(shop->NeedToInitialize());
  collection->InitializeExtModules(request.get(), shop);  // not read again
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Thanks");

  // A service name taken by a data source.
  Rewrite(u"Shop\\Services.xml",
          "<XMLServices><XMLService><Name>Orders</Name><NextAction>Again</NextAction>"
          "</XMLService><XMLService><Name>StockDB</Name></XMLService></XMLServices>");
  EXPECT_EQ(U8(MessageOf([&] { collection->InitializeExtModules(request.get(), shop); })),
            "TXMLCollection.InitializeExtModules.InitializeXMLComponent - Component StockDB in XMLModule Shop is not "
            "an XMLComponent");
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Thanks");

  // A Method no client sends (misspelt) fails the file; a right one is read.
  Rewrite(u"Shop\\Services.xml",
          "<XMLServices><XMLService><Name>Orders</Name><Method>PSOT</Method></XMLService></XMLServices>");
  EXPECT_EQ(U8(MessageOf([&] { collection->InitializeExtModules(request.get(), shop); })),
            "TXMLCollection.InitializeExtModules.InitializeXMLComponent - The Method \"PSOT\" of XMLService Orders in "
            "XMLModule Shop is no HTTP method (GET, POST, PUT, PATCH or DELETE)");
  // The refused file leaves Method as it was, which is empty because no earlier file set it.
  EXPECT_EQ(Service(u"Orders")->Method, u"");
  Rewrite(u"Shop\\Services.xml",
          "<XMLServices><XMLService><Name>Orders</Name><NextAction>Thanks</NextAction><Method>post</Method>"
          "</XMLService></XMLServices>");
  collection->InitializeExtModules(request.get(), shop);
  // The method is accepted in lower case and stored in upper case.
  EXPECT_EQ(Service(u"Orders")->Method, u"POST");

  // With the check-file-age switch off a file read once is not read again.
  CheckFileAge = false;
  // The new file would set NextAction to Later, so Thanks proves that it was not read although its
  // age changed.
  Rewrite(u"Shop\\Services.xml", ShopServices("Later"));
  collection->InitializeExtModules(request.get(), shop);
  EXPECT_EQ(Service(u"Orders")->NextAction, u"Thanks");
}

TEST_F(XMLCollectionConfigTest, AMalformedOrMissingFileFailsTheStartNamingTheFile) {
  Rewrite(u"Shop\\Queries.xml", "<Queries><Query>");
  // Queries files are read while the collection is initialized, so loading the main configuration
  // succeeds and Start fails later. The message has one part per level, from the list of modules
  // down to the module and the file.
  std::string message = U8(MessageOf([&] { Start(collection); }));
  EXPECT_NE(message.find("TXMLCollection.InitializeModules"), std::string::npos) << message;
  EXPECT_NE(message.find("TXMLCollection.InitializeModule - Name: Shop"), std::string::npos) << message;
  EXPECT_NE(message.find("Queries.xml"), std::string::npos) << message;
  EXPECT_TRUE(collection->GetNeedToInitialize());  // the next request tries again

  // This file, in contrast, is read by Load itself, so the error appears before there is a
  // collection to build.
  Rewrite(u"XMLModules.xml", "<XMLModules><XMLModule>");
  TXMLServerConfiguration config;
  message = U8(MessageOf([&] { config.Load(Path(u"XMLServer.xml"), folder); }));
  EXPECT_NE(message.find("TXMLServerConfiguration.Load"), std::string::npos) << message;
  EXPECT_NE(message.find("XMLModules.xml"), std::string::npos) << message;

  std::filesystem::remove(UnixPath(u"XMLServer.xml"));
  // With XMLServer.xml removed and no file named after the library, the search ends at Config.xml,
  // and that is the path the message gives.
  EXPECT_EQ(U8(MessageOf([&] { FindMainConfigurationFile(folder, u"C:\\Server\\tavrik.dll"); })),
            "Cannot find any main configuration file " + U8(Path(u"Config.xml")));
  Write(u"tavrik.xml", "<Main/>");
  // The base name comes from the library and the folder from the first argument: tavrik.dll lies
  // in C:\Server, but the result is in the configuration folder.
  EXPECT_EQ(FindMainConfigurationFile(folder, u"C:\\Server\\tavrik.dll"), Path(u"tavrik.xml"));
}

TEST_F(XMLCollectionConfigTest, AModulesImportThatComesRoundAgainIsRefused) {
  // XMLModules.xml imports More\Modules.xml, which now imports XMLModules.xml again. Followed
  // blindly this would not end. The error lists the chain of files in the order they were
  // imported, so the loop can be found.
  Rewrite(u"More\\Modules.xml", "<XMLModules>" + Import("/XMLModules", "XMLModules.xml") + "</XMLModules>");
  TXMLServerConfiguration config;
  std::string message = U8(MessageOf([&] { config.Load(Path(u"XMLServer.xml"), folder); }));
  EXPECT_NE(message.find("imports itself"), std::string::npos) << message;
  EXPECT_NE(message.find(U8(Path(u"XMLModules.xml")) + " > " + U8(Path(u"More\\Modules.xml"))), std::string::npos)
      << message;
}

TEST_F(XMLCollectionConfigTest, DataSourcesConnectUnlessToldAndReconnectOnlyWhenChanged) {
  Rewrite(u"Config\\DataSources.xml", "<DataSources>" + DataSource("OrdersDB", UnixPath(u"orders.db")) +
                                          DataSource("StockDB", UnixPath(u"stock.db"), "<Connected>false</Connected>") +
                                          "</DataSources>");
  TXMLServerConfiguration config = Start(collection);
  // A configuration without a Connected element means connect, so OrdersDB is open and only
  // StockDB stays closed.
  TDacDatabase* orders = collection->FindDatabase(u"OrdersDB");
  EXPECT_TRUE(orders->Connected());
  EXPECT_FALSE(collection->FindDatabase(u"StockDB")->Connected());
  // The driver object's address is kept to detect a replacement: if it is the same after the next
  // Initialize, the connection was not built anew.
  const IDacDatabase* driver = orders->DriverDatabase().get();

  // Asks for the data sources to be configured again from the same document, so nothing differs
  // from what is already set.
  collection->SetNeedToInitializeDataSources(true);
  collection->Initialize(request.get(), config.DataSourcesConfig.get(), config.ModulesConfig.get());
  EXPECT_EQ(orders->DriverDatabase().get(), driver);  // left alone, connection and all

  // The document is changed in memory and not on disk, as Initialize works from the parsed
  // configuration it is given. The connection string now names another file, so the same database
  // object takes the new parameters and is connected with them.
  config.DataSourcesConfig->LoadXML(
      Utf8ToWide("<DataSources>" + DataSource("OrdersDB", UnixPath(u"other.db")) + "</DataSources>"));
  collection->SetNeedToInitializeDataSources(true);
  collection->Initialize(request.get(), config.DataSourcesConfig.get(), config.ModulesConfig.get());
  EXPECT_TRUE(Contains(orders->Params().GetText(), u"other.db"));
  EXPECT_TRUE(orders->Connected());

  config.DataSourcesConfig->LoadXML(
      u"<DataSources><DataSource><Middleware>ADO</Middleware></DataSource></DataSources>");
  collection->SetNeedToInitializeDataSources(true);
  EXPECT_EQ(U8(MessageOf([&] {
              collection->Initialize(request.get(), config.DataSourcesConfig.get(), config.ModulesConfig.get());
            })),
            "TXMLCollection.InitializeExtDataSources.InitializeDataSource - Missing \"Name\" in a \"DataSource\" "
            "section");
  // The thrown text begins at the inner step. The name of the outer one is found in the request's
  // error log.
  EXPECT_TRUE(Contains(request->GetLogErrors()->GetText(), u"TXMLCollection.InitializeDataSources"));
  // The failure leaves the flag set, so the data sources are still due at the next Initialize.
  EXPECT_TRUE(collection->GetNeedToInitialize());
}

// A driver that repeats its connection parameters when it cannot connect,
// as outside drivers may.
class TEchoingDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>> {
 public:
  TEchoingDatabase() : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID) {}
  void Close() override {}
  void Commit() override {}
  bool GetConnected() override { return false; }
  // FParams is the whole text given to SetParams, passwords included, so whoever passes this
  // message on has to mask it.
  void Open() override { throw Exception(u"Cannot connect with " + FParams); }
  void Rollback() override {}
  void SetParams(const WideString& Params) override { FParams = Params; }
  void StartTransaction() override {}
  TComPtr<IUnknown> GetDriverObject() override { return nullptr; }
  WideString GetTableNames() override { return {}; }
  WideString GetIndexDefs(const WideString&) override { return {}; }
  WideString GetFieldDefs(const WideString&) override { return {}; }
  WideString GetProcedureNames(const WideString&) override { return {}; }
  void ForceCommit() override {}

 private:
  WideString FParams;
};

// A data source that cannot connect fails the start with the driver's
// reason, its passwords masked.
TEST_F(XMLCollectionConfigTest, APasswordNeverReachesAFailureMessage) {
  // Registered in upper case while the file says Echoing, so the lookup of a middleware must
  // ignore case.
  RegisterDacDriver(u"ECHOING", {[] { return DacDatabaseRef(new TEchoingDatabase()); }, nullptr});
  // PWD gets this text with a 1 added and Password gets it alone. The two values differ, but one
  // search for secret finds either of them if it was left in the message.
  const std::string secret = "s3cr3t-Pa55";
  Rewrite(u"Config\\DataSources.xml",
          "<DataSources><DataSource><Name>Remote</Name><Middleware>Echoing</Middleware><Params>"
          "<Param><Name>Server</Name><Value>db.example</Value></Param>"
          "<Param><Name>PWD</Name><Value>" +
              secret +
              "1</Value></Param>"
              "<Param><Name>Password</Name><Value>" +
              secret +
              "</Value></Param>"
              "</Params></DataSource></DataSources>");
  std::string message = U8(MessageOf([&] { Start(collection); }));
  EXPECT_NE(message.find("Cannot connect with"), std::string::npos) << message;
  // The server's name must survive: it shows that the driver's text was passed on and that only
  // the passwords were taken out.
  EXPECT_NE(message.find("db.example"), std::string::npos) << message;
  EXPECT_EQ(message.find(secret), std::string::npos) << message;
  // The error log of the request is a second way out for the same text, so it is checked as well.
  EXPECT_EQ(U8(request->GetLogErrors()->GetText()).find(secret), std::string::npos);
}

// ---- the pool rules ------------------------------------------------------------------------

TEST_F(XMLCollectionConfigTest, PoolMembershipFollowsTheDeclaredPoolsAndThePoolsLists) {
  struct Row {
    bool declared;
    const char* pools;  // the element's Pools list, nullptr: none
    const char16_t* pool;
    bool dataSource, module;
  };
  // Without a Pools list an element belongs to User in both settings. As long as no pool is
  // declared, Async takes data sources and modules too, TavrikAdm takes modules only and Reports
  // takes neither; once one is declared, User alone is left. A Pools list replaces these defaults:
  // an element that lists only Reports is no longer in User.
  const Row rows[] = {
      {false, nullptr, u"User", true, true},        {false, nullptr, u"Async", true, true},
      {false, nullptr, u"TavrikAdm", false, true},  {false, nullptr, u"Reports", false, false},
      {true, nullptr, u"User", true, true},         {true, nullptr, u"Async", false, false},
      {true, nullptr, u"TavrikAdm", false, false},  {true, "Reports", u"Reports", true, true},
      {false, "Reports", u"User", false, false},    {true, "User,Reports", u"Reports", true, true},
      {false, "reports", u"Reports", false, false},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message, since the checks are the same lines for the whole table.
    SCOPED_TRACE(std::string(row.declared ? "declared " : "none ") + (row.pools ? row.pools : "-") + " " +
                 U8(row.pool));
    std::string pools;
    if (row.pools) {
      pools = "<Pools>";
      TWideStrings names;
      // The list User,Reports becomes two Pool elements. The same text is used for the data source
      // and the module, so one row tests both under equal conditions.
      names.SetCommaText(Utf8ToWide(row.pools));
      for (int i = 0; i < names.Count(); ++i) pools += "<Pool><Name>" + U8(names[i]) + "</Name></Pool>";
      pools += "</Pools>";
    }
    // A Pool element in the main configuration is what counts as declaring pools. The data sources
    // are not imported here, so the next lines supply a document for them by hand.
    Rewrite(u"XMLServer.xml", std::string("<XMLServer>") + (row.declared ? "<Pool><Name>User</Name></Pool>" : "") +
                                  Import("/XMLModules", "XMLModules.xml") + "</XMLServer>");
    TXMLServerConfiguration config;
    config.Load(Path(u"XMLServer.xml"), folder);
    config.DataSourcesConfig = TComPtr<IXMLCursor>(new TXMLCursor());
    config.DataSourcesConfig->LoadXML(
        Utf8ToWide("<DataSources>" + DataSource("OrdersDB", UnixPath(u"o.db"), pools) + "</DataSources>"));
    config.ModulesConfig->LoadXML(
        Utf8ToWide("<XMLModules><XMLModule><Name>Plain</Name>" + pools + "</XMLModule></XMLModules>"));
    app.ServerConfig = config.ServerConfig;
    EXPECT_EQ(app.GetPoolsDeclared(), row.declared);
    // The rule is first asked directly and then through a collection of that pool, so a failure
    // shows whether the rule or its use by Initialize is wrong.
    EXPECT_EQ(
        ConfigElementInPool(config.DataSourcesConfig->Select(u"/*/DataSource").get(), row.pool, row.declared, false),
        row.dataSource);
    TXMLCollection* pooled = NewCollection(row.pool);
    pooled->Initialize(request.get(), config.DataSourcesConfig.get(), config.ModulesConfig.get());
    EXPECT_EQ(pooled->FindDatabase(u"OrdersDB") != nullptr, row.dataSource);
    // The module's column differs from that of the data source only for TavrikAdm without declared
    // pools.
    EXPECT_EQ(pooled->FindModule(u"Plain") != nullptr, row.module);
  }
}

// ---- smaller rules -----------------------------------------------------------------------

TEST_F(XMLCollectionConfigTest, QueriesNeedANameAndAKnownDataSource) {
  // The broken query is in Stock, the imported module, so the message also shows that errors there
  // name the right module.
  Rewrite(u"Stock\\Queries.xml",
          "<Queries><Query><Name>Lost</Name><DataSource>Nowhere</DataSource><Statement>SELECT 1</Statement></Query>"
          "</Queries>");
  std::string message = U8(MessageOf([&] { Start(collection); }));
  // The outer and inner messages are joined by a line break: first the module being initialized,
  // then the query and the data source it asked for.
  EXPECT_NE(message.find("TXMLCollection.InitializeModule - Name: Stock\r\n"
                         "TXMLCollection.InitializeExtModules.InitializeQuery - DataSource \"Nowhere\" not found for "
                         "Query : Lost"),
            std::string::npos)
      << message;
  EXPECT_EQ(U8(MessageOf([&] { collection->InitializeModuleQueries(nullptr); })),
            "TXMLCollection.InitializeModuleQueries - Module is nil");
}

TEST_F(XMLCollectionConfigTest, AModuleWithoutAnEntryGetsOneInMemory) {
  // Only the configuration is loaded. The function under test works on the modules document and
  // needs no collection.
  TXMLServerConfiguration config;
  config.Load(Path(u"XMLServer.xml"), folder);
  // The module is added to no collection, so the test itself has to delete it.
  std::unique_ptr<TXMLModule> extra(CreateXMLModule<TXMLModule>(nullptr));
  extra->SetName(u"Extra");
  extra->SetXMLPath(u"C:\\Extra");
  CheckIfNotRegistered(config.ModulesConfig.get(), extra.get());
  // The second call must find the entry made by the first, or the count below would be 2.
  CheckIfNotRegistered(config.ModulesConfig.get(), extra.get());
  TComPtr<IXMLCursor> entries = config.ModulesConfig->Select(u"//XMLModule[Name='Extra']");
  ASSERT_EQ(entries->GetCount(), 1);
  // The path was set without a final backslash and is stored with one.
  EXPECT_EQ(entries->GetValue(u"XMLPath"), u"C:\\Extra\\");
  EXPECT_EQ(U8(MessageOf([&] { CheckIfNotRegistered(nullptr, extra.get()); })),
            "TXMLApplication.CheckIfNotRegistered Extra\r\nXMLModules is nil");
  // Read from disk, because the document in memory does contain the new entry and would prove
  // nothing about the file.
  std::ifstream file(UnixPath(u"XMLModules.xml"));
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written.find("Extra"), std::string::npos);  // the file is not written
}

}  // namespace
