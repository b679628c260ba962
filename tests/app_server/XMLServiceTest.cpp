#include "app_server/XMLService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_server/XMLComponent.h"
#include "foundation/ConfigCheck.h"
#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "tests/app_server/AppServerTestSupport.h"
#include "tests/app_server/ServiceTestInstructions.h"

namespace {

std::vector<std::string>& Steps() { return ServiceSteps(); }

// A collection listener whose OnExecuteXMLService writes its name and may skip.
class TSkipListener : public TQuietCollectionListener {
 public:
  using TQuietCollectionListener::TQuietCollectionListener;
  bool Skip = false;
  void OnExecuteXMLService(IXMLCollection*, TExecuteXMLServiceEventArgs* Args) override {
    Steps().push_back("listener:" + U8(GetName()) + ":" + U8(Args->Name));
    Args->Skip = Skip;
  }
};

class TPipelineCollection : public TTestCollection {
 public:
  void ExecuteHooks(const WideString& EventSignature, IXMLCursor* Input, IXMLCursor* Output) override {
    // The XMLGram's own hooks are the script engine's business.
    if (EventSignature.rfind(u"XMLCollection.", 0) == 0) Steps().push_back("hooks:" + U8(EventSignature));
    TTestCollection::ExecuteHooks(EventSignature, Input, Output);
  }
};

class XMLServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterServiceTestInstructions();
    Steps().clear();
    folder = u"Z:\\tmp\\svctest_" + IntToStrW(getpid()) + u"_" +
             Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    win::ForceDirectories(folder);
    collection = NewTestCollection<TPipelineCollection>();
    request = MakeRequest();
    collection->SetXMLRequest(request.get());
    orders = Action(shop, u"Orders");
    service = orders->GetXMLService();
    WriteGram(u"orders.xml", u"<XMLGram><Write Name=\"A\" Element=\"Total\" Value=\"Amount\"/></XMLGram>");
    service->XMLGram = u"orders.xml";
    WriteFile(u"orders.xsl", Stylesheet(""));
    service->BeforeXMLService = [](TObject*, IXMLService*, bool&) { Steps().push_back("BeforeXMLService"); };
    service->AfterXMLService = [](TObject*, IXMLService*) { Steps().push_back("AfterXMLService"); };
    service->BeforeXMLGram = [this](TObject*, IXMLGram*, IXMLCursor* in, IXMLCursor*, bool&) {
      Steps().push_back("BeforeXMLGram");
      inputXML = in ? in->GetXML() : u"(nil)";
    };
    service->AfterXMLGram = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { Steps().push_back("AfterXMLGram"); };
  }
  void TearDown() override {
    CheckFileAge = savedCheckFileAge;
    std::error_code ec;
    std::filesystem::remove_all(win::MapPath(folder), ec);
  }

  TXMLComponent* Action(TComponent& owner, const WideString& name) {
    auto* c = new TXMLComponent(&owner);
    c->SetName(name);
    c->GetXMLService()->SetXMLCollection(collection.get());
    c->GetXMLService()->XMLPath = folder;
    collection->AddComponent(c, owner.GetName());
    return c;
  }
  void WriteFile(const WideString& name, const std::string& text) {
    std::ofstream(win::MapPath(folder + name), std::ios::binary | std::ios::trunc) << text;
    ForgetFileAges();  // the next check sees the edit at once
  }
  static std::string Stylesheet(const std::string& imports) {
    return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + imports +
           "<xsl:template match=\"/\"><html/></xsl:template></xsl:stylesheet>";
  }
  void WriteGram(const WideString& name, const WideString& xml) { WriteFile(name, U8(xml)); }
  IXMLContext* Context() { return request->GetContext().get(); }
  WideString XMLOf(const TComPtr<IXMLCursor>& doc) { return doc ? doc->GetXML() : u"(nil)"; }
  static bool Has(const WideString& text, std::u16string_view part) { return text.find(part) != WideString::npos; }

  bool savedCheckFileAge = CheckFileAge.load();
  WideString folder;
  // The owners outlive the collection, which lets their services go first.
  TComponent shop{nullptr}, other{nullptr};
  TCollectionPtr<TPipelineCollection> collection;
  TComPtr<TXMLRequest> request;
  TXMLComponent* orders = nullptr;
  TXMLService* service = nullptr;
  WideString inputXML;
};

TEST_F(XMLServiceTest, RunsTheGramIntoANewDocumentBetweenItsEvents) {
  Context()->SetValue(u"Amount", u"42");
  TComPtr<IXMLCursor> doc = service->CreateDocument(nullptr, nullptr);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"hooks:XMLCollection.OnExecuteXMLService", "BeforeXMLService",
                                               "BeforeXMLGram", "run:A", "AfterXMLGram", "AfterXMLService"}));
  EXPECT_TRUE(Has(XMLOf(doc), u"<document><Total>42</Total></document>")) << U8(XMLOf(doc));
  EXPECT_EQ(inputXML, u"(nil)");  // nothing in the context describes an input document
  EXPECT_EQ(request->GetServiceStack()->Count(), 0);
}

TEST_F(XMLServiceTest, ASkippingListenerEndsTheServiceButTheHooksStillRun) {
  auto* first = new TSkipListener(&shop);
  first->SetName(u"First");
  first->Skip = true;
  auto* second = new TSkipListener(&shop);
  second->SetName(u"Second");
  collection->GetCollectionEvents()->AddObject(u"First", first);
  collection->GetCollectionEvents()->AddObject(u"Second", second);
  TComPtr<IXMLCursor> doc = service->CreateDocument(nullptr, nullptr);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"listener:First:Orders", "hooks:XMLCollection.OnExecuteXMLService"}));
  EXPECT_FALSE(doc);

  // The hooks skip through their context value; a value left from before is cleared.
  first->Skip = false;
  Steps().clear();
  Context()->SetValue(u"XMLCollection.OnExecuteXMLService.Skip", u"1");
  service->CreateDocument(nullptr, nullptr);
  EXPECT_EQ(Steps().back(), "AfterXMLService");
  Steps().clear();
  collection->Actions[u"XMLCollection.OnExecuteXMLService"] = [this] {
    Context()->SetValue(u"XMLCollection.OnExecuteXMLService.Skip", u"1");
  };
  EXPECT_FALSE(service->CreateDocument(nullptr, nullptr));
  EXPECT_EQ(Steps().back(), "hooks:XMLCollection.OnExecuteXMLService");
  WideString content;
  service->CreateContent(Context(), content);
  EXPECT_EQ(content, u"");
}

TEST_F(XMLServiceTest, HandledBeforeXMLServiceSkipsToAfterXMLService) {
  service->BeforeXMLService = [](TObject*, IXMLService*, bool& handled) {
    Steps().push_back("BeforeXMLService");
    handled = true;
  };
  EXPECT_FALSE(service->CreateDocument(nullptr, nullptr));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"hooks:XMLCollection.OnExecuteXMLService", "BeforeXMLService",
                                               "AfterXMLService"}));
}

TEST_F(XMLServiceTest, TheInputDocumentComesFromTheContext) {
  struct Case {
    std::vector<std::pair<const char16_t*, const char16_t*>> values;
    const char16_t* expected;
  } cases[] = {
      {{{u"InputDoc", u"<In><A>1</A></In>"}, {u"Tavrik_InputDoc", u"<Other/>"}}, u"<In><A>1</A></In>"},
      {{{u"Tavrik_InputDoc", u"<Other/>"}}, u"<Other/>"},
      {{{u"Order[1].Qty", u"2"},
        {u"Order[1].Price", u"5"},
        {u"Order[x].Qty", u"9"},
        {u"Order[2].Qty", u"3"},
        {u"Tavrik_Pivot", u"Order"}},
       u"<Context><Order><Qty>2</Qty><Price>5</Price></Order><Order><Qty>3</Qty></Order></Context>"},
      {{{u"Order[1].No", u"7"},
        {u"Order[1].Line[1].Qty", u"2"},
        {u"Order[1].Line[2].Qty", u"4"},
        {u"Order[2].No", u"8"},
        {u"Tavrik_PivotXML", u"<Order><Line/></Order>"}},
       // A new row takes its nested rows first, then its own fields.
       u"<Context><Order><Line><Qty>2</Qty></Line><Line><Qty>4</Qty></Line><No>7</No></Order>"
       u"<Order><No>8</No></Order></Context>"},
  };
  for (const Case& k : cases) {
    Context()->Clear();
    for (auto& [name, value] : k.values) Context()->SetValue(name, value);
    service->CreateDocument(nullptr, nullptr);
    EXPECT_TRUE(Has(inputXML, k.expected)) << U8(inputXML);
    // The clean-up drops the one-request values.
    EXPECT_EQ(Context()->GetValue(u"Tavrik_Pivot"), u"");
    EXPECT_EQ(Context()->GetValue(u"InputDoc"), u"");
  }
  Context()->Clear();
  Context()->SetValue(u"InputDoc", u"<broken");
  EXPECT_THROW(service->CreateDocument(nullptr, nullptr), Exception);
  EXPECT_TRUE(Has(request->GetLogItems(), u"TXMLService.CreateDocument.CreateInputDoc - Name=Orders"));
}

// An input document a client sent (a request body, a form field) is read
// as a client's document: no document type declaration, so no entity.
TEST_F(XMLServiceTest, AClientsInputDocumentHasNoDocumentTypeDeclaration) {
  const WideString text = u"<!DOCTYPE In [<!ENTITY a \"b\">]><In>&a;</In>";
  for (const char16_t* name : {u"InputDoc", u"Tavrik_InputDoc"}) {
    Context()->Clear();
    TComPtr<IXMLContextMarks> marks;
    ASSERT_TRUE(Supports(Context(), marks));
    marks->SetClientValue(name, text);
    try {
      service->CreateDocument(nullptr, nullptr);
      ADD_FAILURE() << "read " << U8(inputXML);
    } catch (const Exception& e) {
      EXPECT_TRUE(Has(e.Message(), u"A request body may not hold a document type declaration (DOCTYPE)"))
          << U8(e.Message());
    }
  }
  // The application's own text is read as before.
  Context()->Clear();
  Context()->SetValue(u"InputDoc", u"<!DOCTYPE In><In>1</In>");
  service->CreateDocument(nullptr, nullptr);
  EXPECT_TRUE(Has(inputXML, u"<In>1</In>")) << U8(inputXML);
}

TEST_F(XMLServiceTest, PreXSLReplacesTheInputDocument) {
  WriteFile(u"pre.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template match=\"/\"><Pre><xsl:value-of select=\"Context/Customer\"/></Pre></xsl:template>"
            "</xsl:stylesheet>");
  service->PreXSL = u"pre.xsl";
  Context()->SetValue(u"Customer", u"Dupont");
  Context()->SetValue(u"Odd name", u"no element for it");
  service->CreateDocument(nullptr, nullptr);
  EXPECT_TRUE(Has(inputXML, u"<Pre>Dupont</Pre>")) << U8(inputXML);

  service->PreXSL = u"missing.xsl";
  try {
    service->CreateDocument(nullptr, nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"XSL file not found \"" + ShownPath(folder + u"missing.xsl") + u"\".");
  }
  WideString log = request->GetLogItems();
  EXPECT_TRUE(Has(log, u"TXMLService.CreateDocument.PreXSLProcessing - Name=Orders"));
}

TEST_F(XMLServiceTest, AChangedScriptIsPreparedAgainWhileFileAgesAreChecked) {
  const std::string path = win::MapPath(folder + u"orders.xml");
  for (bool check : {true, false}) {
    CheckFileAge = check;
    WriteGram(u"orders.xml", u"<XMLGram><Write Name=\"A\"/></XMLGram>");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    service->UnPrepare();
    service->CreateDocument(nullptr, nullptr);
    EXPECT_TRUE(service->IsPrepared());
    WriteGram(u"orders.xml", u"<XMLGram><Write Name=\"B\"/></XMLGram>");
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    Steps().clear();
    service->CreateDocument(nullptr, nullptr);
    EXPECT_EQ(Steps()[3], check ? "run:B" : "run:A") << check;
  }
}

TEST_F(XMLServiceTest, APrivateServiceRunsOnlyForItsOwnModule) {
  service->Scope = scPrivate;
  Action(shop, u"Sibling");
  Action(other, u"Stranger");
  // Dispatched as the request's action, and invoked from its own module.
  EXPECT_TRUE(service->CreateDocument(nullptr, nullptr));
  request->StackXMLService(u"Sibling");
  EXPECT_TRUE(service->CreateDocument(nullptr, nullptr));
  request->UnstackXMLService(u"Sibling");

  request->StackXMLService(u"Stranger");
  try {
    service->CreateDocument(nullptr, nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"ERR_PRIVATE_INVOCATION_NOT_PERMITTED");
  }
  EXPECT_EQ(request->GetErrorCode(), u"ERR_PRIVATE_INVOCATION_NOT_PERMITTED");
  EXPECT_TRUE(Has(request->GetLogItems(), u"Invoking private XMLService 'Orders' from 'Stranger' is not permitted"));
  EXPECT_EQ(request->GetServiceStack()->Count(), 1);  // only the caller
}

TEST_F(XMLServiceTest, ExceptionsGoToExceptionActionOrOnException) {
  WriteGram(u"orders.xml", u"<XMLGram><Write Name=\"A\" Element=\"Before\"/><Write Name=\"B\" Fail=\"1\"/></XMLGram>");
  // ExceptionAction: the document built so far comes back, the message waits in the context.
  Context()->SetValue(u"ExceptionAction", u"ShowError");
  TComPtr<IXMLCursor> doc = service->CreateDocument(nullptr, nullptr);
  EXPECT_TRUE(Has(XMLOf(doc), u"<Before/>")) << U8(XMLOf(doc));
  EXPECT_EQ(Context()->GetValue(u"Tavrik_Exception"), u"failed B");
  EXPECT_EQ(Context()->GetValue(u"NextAction"), u"ShowError");
  EXPECT_EQ(request->GetServiceStack()->Count(), 0);

  // OnException marks it handled and learns the class.
  Context()->SetValue(u"ExceptionAction", u"");
  WideString seen;
  service->OnException = [&](TObject*, IXMLService*, const WideString& cls, const WideString& message, bool& handled) {
    seen = cls + u":" + message;
    handled = true;
  };
  EXPECT_NO_THROW(service->CreateDocument(nullptr, nullptr));
  // The instruction's failure crossed its automation interface: the class is EOleException.
  EXPECT_EQ(seen, u"EOleException:failed B");

  // Nobody handles it: the failure goes on with the service's line in the trail.
  service->OnException = nullptr;
  EXPECT_THROW(service->CreateDocument(nullptr, nullptr), EOleException);
  EXPECT_TRUE(Has(request->GetLogItems(), u"TXMLService.CreateDocument - Name=Orders"));
  EXPECT_EQ(request->GetServiceStack()->Count(), 0);
}

TEST_F(XMLServiceTest, OutputDocumentForms) {
  service->XSL = u"orders.xsl";
  // A new document: the standard parameters first, then the script's work.
  TComPtr<IXMLCursor> doc = service->CreateDocument(nullptr, nullptr);
  WideString xml = XMLOf(doc);
  EXPECT_TRUE(Has(xml, u"<document><Tavrik_Params><Tavrik_Date>")) << U8(xml);
  EXPECT_TRUE(Has(xml, u"<Tavrik_Action>Orders</Tavrik_Action>"));
  EXPECT_TRUE(Has(xml, u"<Tavrik_NavigatorName>MSIE</Tavrik_NavigatorName>"));
  EXPECT_TRUE(Has(xml, u"<Tavrik_RequestSession/>"));
  EXPECT_TRUE(Has(xml, u"</Tavrik_Params><Total/>"));

  Context()->SetValue(u"Tavrik_StandardParams", u"0");
  EXPECT_FALSE(Has(XMLOf(service->CreateDocument(nullptr, nullptr)), u"Tavrik_Params"));
  Context()->SetValue(u"Tavrik_StandardParams", u"");

  // An invoking script's document: a container element, no standard additions.
  TComPtr<IXMLCursor> caller = MakeCom<TXMLCursor>();
  caller->LoadXML(u"<Caller/>");
  Context()->SetValue(u"Tavrik_ContainerName", u"Rows");
  TComPtr<IXMLCursor> rows = service->CreateDocument(nullptr, caller.get());
  EXPECT_EQ(rows->GetName(), u"Rows");
  EXPECT_EQ(caller->GetXML().substr(caller->GetXML().find(u"<Caller")), u"<Caller><Rows><Total/></Rows></Caller>\n");
  Context()->SetValue(u"Tavrik_ContainerName", u"");

  // The SOAP envelope, whatever the case of the format.
  Context()->SetValue(u"Tavrik_OutputFormat", u"soap");
  Context()->SetValue(u"Tavrik_Host", u"shop.example");
  Context()->SetValue(u"Tavrik_ScriptName", u"/tavrik");
  Context()->SetValue(u"Tavrik_SOAPBodyElementName", u"tns:OrdersResponse");
  xml = XMLOf(service->CreateDocument(nullptr, nullptr));
  EXPECT_TRUE(Has(xml, u"xmlns:tns=\"http://shop.example/tavrik/wsdl\"")) << U8(xml);
  EXPECT_TRUE(Has(xml, u"<SOAP-ENV:Body><tns:OrdersResponse><Total/></tns:OrdersResponse></SOAP-ENV:Body>"));
  // No parameters were inserted with the envelope; the runtime part still applies.
  EXPECT_FALSE(Has(xml, u"<Tavrik_Date>"));
  EXPECT_TRUE(Has(xml, u"</SOAP-ENV:Body><Tavrik_Params><Tavrik_RequestSession/>"));
}

TEST_F(XMLServiceTest, NavigationParamsEncodeTheirValues) {
  service->XSL = u"orders.xsl";
  service->InputParams.Add(u"Q");
  service->InputParams.Add(u"List_STARTINGROW");
  service->InputParams.Add(u"Empty");
  Context()->SetValue(u"Q", u"a b&c");
  Context()->SetValue(u"List_STARTINGROW", u"20");
  WideString xml = XMLOf(service->CreateDocument(nullptr, nullptr));
  EXPECT_TRUE(Has(xml, u"<Tavrik_InputParams>Q=a b&amp;c&amp;List_STARTINGROW=20</Tavrik_InputParams>")) << U8(xml);
  EXPECT_TRUE(Has(xml, u"<Tavrik_NavigationParams>Q=a+b%26c</Tavrik_NavigationParams>"));
  EXPECT_EQ(Context()->GetValue(u"Tavrik_InputParams"), u"Q=a b&c&List_STARTINGROW=20");
}

TEST_F(XMLServiceTest, ExecuteSetsTheXMLContent) {
  service->NextAction = u"List";
  static_cast<IXMLService*>(service)->Execute();
  EXPECT_TRUE(Has(request->GetContent(), u"<document><Total/></document>")) << U8(request->GetContent());
  EXPECT_EQ(Context()->GetValue(u"NextAction"), u"List");

  // A request value overrides the component's setting; Tavrik_SkipContent sets nothing.
  Context()->SetValue(u"NextAction", u"Other");
  Context()->SetValue(u"Tavrik_SkipContent", u"1");
  request->SetContent(u"");
  service->Execute();
  EXPECT_EQ(Context()->GetValue(u"NextAction"), u"Other");
  EXPECT_EQ(request->GetContent(), u"");
}

// The service works on its collection's current request, and without one
// it fails naming itself.
TEST_F(XMLServiceTest, TheServiceWorksOnTheCollectionsCurrentRequest) {
  TComPtr<TXMLRequest> second = MakeRequest();
  collection->SetXMLRequest(second.get());
  service->Execute();
  EXPECT_TRUE(Has(second->GetContent(), u"<document><Total/></document>")) << U8(second->GetContent());
  EXPECT_EQ(request->GetContent(), u"");
  collection->SetXMLRequest(nullptr);
  EXPECT_TRUE(
      Has(MessageOf([&] { service->Execute(); }), u"TXMLService.GetXMLRequest - Name=Orders - no current request"))
      << U8(MessageOf([&] { service->Execute(); }));
}

TEST_F(XMLServiceTest, ExecuteInstructionRunsOneInstructionAlone) {
  WriteGram(u"orders.xml", u"<XMLGram><Write Name=\"A\"><Write Name=\"Inner\"/></Write></XMLGram>");
  service->ExecuteInstruction(u"A.Inner", nullptr, nullptr);
  EXPECT_EQ(Steps(), std::vector<std::string>{"run:Inner"});
  try {
    service->ExecuteInstruction(u"Nope", nullptr, nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TXMLService.ExecuteXMLInstruction - Cannot find XMLInstruction Nope");
  }
  EXPECT_TRUE(Has(request->GetLogItems(), u"TXMLService.ExecuteInstruction - Name=Orders XMLInstruction=Nope"));
}

TEST_F(XMLServiceTest, AMissingScriptFailsInPrepare) {
  service->XMLGram = u"missing.xml";
  EXPECT_THROW(service->CreateDocument(nullptr, nullptr), Exception);
  WideString log = request->GetLogItems();
  EXPECT_TRUE(Has(log, u"Cannot load document " + ShownPath(folder + u"missing.xml"))) << U8(log);
  EXPECT_TRUE(Has(log, u"TXMLService.Prepare - Name=Orders"));
}

TEST_F(XMLServiceTest, TheReplayDumpStaysInItsFolder) {
  InstallTestInitParams({{u"Tavrik_DefaultDataDir", folder + u"data"}, {u"Tavrik_Encoding", u"ISO-8859-1"}});
  Context()->SetValue(u"Tavrik_ReplaySessionFileName", u"step1.log");
  Context()->SetValue(u"Tavrik_ReplaySessionID", u"S1");
  Context()->SetValue(u"Tavrik_Password", u"secret");
  // No folder: nothing is written and nothing fails.
  EXPECT_TRUE(service->CreateDocument(nullptr, nullptr));
  const WideString replay = folder + u"data\\ReplaySessions\\S1\\";
  win::ForceDirectories(replay);
  service->CreateDocument(nullptr, nullptr);
  EXPECT_TRUE(win::FileExists(replay + u"step1.OutputDoc.xml"));
  WideString saved;
  ReadStringFromFile(saved, replay + u"step1.Context.xml");
  EXPECT_TRUE(Has(saved, u"Tavrik_ReplaySessionID")) << U8(saved);
  EXPECT_FALSE(Has(saved, u"secret"));
  // A name from the request cannot leave the replay folder.
  Context()->SetValue(u"Tavrik_ReplaySessionFileName", u"..\\..\\..\\escaped.log");
  EXPECT_THROW(service->CreateDocument(nullptr, nullptr), Exception);
  EXPECT_FALSE(win::FileExists(folder + u"escaped.Context.xml"));
  UninstallTestInitParams();
}

TEST_F(XMLServiceTest, LocalesMergeEveryStylesheetFileOfTheRequestLanguage) {
  CheckFileAge = true;
  WriteFile(u"orders.xsl", Stylesheet("<xsl:import href=\"common.xsl\"/>"));
  WriteFile(u"common.xsl", Stylesheet(""));
  WriteFile(u"orders.Locales.xml",
            "<L><ENGLISH><Hello>Hello</Hello></ENGLISH><FRENCH><Hello>Bonjour</Hello></FRENCH></L>");
  WriteFile(u"common.Locales.xml", "<L><ENGLISH><Bye>Bye</Bye></ENGLISH></L>");
  service->XSL = u"orders.xsl";
  Context()->SetValue(u"Tavrik_Language", u"french");
  WideString xml = XMLOf(service->CreateDocument(nullptr, nullptr));
  // The imported file has no FRENCH entries: its ENGLISH ones stand in.
  EXPECT_TRUE(Has(xml, u"<Locales><Hello>Bonjour</Hello><Bye>Bye</Bye></Locales>")) << U8(xml);

  // A changed locale file is merged again.
  WriteFile(u"orders.Locales.xml", "<L><FRENCH><Hello>Salut</Hello></FRENCH></L>");
  std::filesystem::last_write_time(win::MapPath(folder + u"orders.Locales.xml"),
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  xml = XMLOf(service->CreateDocument(nullptr, nullptr));
  EXPECT_TRUE(Has(xml, u"<Locales><Hello>Salut</Hello><Bye>Bye</Bye></Locales>")) << U8(xml);
  // An unknown language adds nothing.
  Context()->SetValue(u"Tavrik_Language", u"GERMAN");
  EXPECT_FALSE(Has(XMLOf(service->CreateDocument(nullptr, nullptr)), u"<Locales>"));
}

TEST_F(XMLServiceTest, InitializeEventsReadsScriptAndMethodBindings) {
  TComPtr<IXMLCursor> definition = MakeCom<TXMLCursor>();
  definition->LoadXML(
      u"<XMLService><Events>"
      u"<Event><Name>AfterXMLService</Name><Script>1</Script><MethodName>After</MethodName></Event>"
      u"<Event><Name>BeforeXMLGram</Name><Script>0</Script><MethodName>Missing</MethodName></Event>"
      u"<Event><Name>BeforeXMLService</Name><Script>0</Script><MethodName>Missing</MethodName></Event>"
      u"</Events></XMLService>");
  service->InitializeEvents(definition.get());
  EXPECT_EQ(service->ScriptBindings[size_t(TXMLServiceEvent::AfterXMLService)].MethodName, u"After");
  EXPECT_EQ(service->MethodBindings[size_t(TXMLServiceEvent::BeforeXMLGram)].MethodName, u"Missing");
  // Without a module resolver a bound XMLGram event loses its handler; a service event keeps it.
  EXPECT_FALSE(bool(service->BeforeXMLGram));
  EXPECT_TRUE(bool(service->BeforeXMLService));
  service->CreateDocument(nullptr, nullptr);
  // The script runs, then the hooks of the event it started.
  ASSERT_GE(collection->Log.size(), 2u);
  EXPECT_EQ(std::vector<WideString>(collection->Log.end() - 2, collection->Log.end()),
            (std::vector<WideString>{u"Script:After", u"Hooks:Orders.AfterXMLService"}));
}

TEST_F(XMLServiceTest, TheXMLContentCarriesTheConfiguredEncoding) {
  InstallTestInitParams({{u"Tavrik_Encoding", u"ISO-8859-1"}});
  WideString content;
  service->CreateContent(Context(), content);
  UninstallTestInitParams();
  EXPECT_EQ(content.rfind(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << U8(content);
}

}  // namespace
