// Invoke and Import in grams on a collection double: services run on the
// current documents, into the context or as follow-up requests; imported
// files found beside the script or under the XML folder, shared, nested,
// missing and importing themselves.
#include "FileInstrTestSupport.h"

#include <cstring>
#include <map>
#include <mutex>

#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLInstrInvoke.h"

namespace {

using Lines = std::vector<std::string>;

// A service: Execute2 records what the context says and appends an element
// named after it to the output; CreateContent answers Content.
class TServiceDouble : public TAutoIntfObject<DualImpl<IXMLService>>, public IXMLService2 {
 public:
  explicit TServiceDouble(const WideString& name) : TAutoIntfObject(GetStdXMLTypeLib(), IXMLService::IID), Name(name) {}

  void Execute() override {}
  // The event is recorded before the failure is raised, so a failing call still shows up in Steps.
  // The container values are read at the moment of the call, which lets a test see what they were
  // during the run and not only afterwards.
  TComPtr<IXMLCursor> Execute2(IXMLCursor*, IXMLCursor* OutputDoc) override {
    Events().push_back("execute:" + U8s(Name) + " container=" + U8s(Context->GetValue(u"Tavrik_ContainerName")) +
                       " skip=" + U8s(Context->GetValue(u"Tavrik_SkipContainer")));
    if (Fail) throw Exception(u"service " + Name + u" failed");
    if (OutputDoc) OutputDoc->AppendChild(Name, u"");
    return nullptr;
  }
  void ExecuteInstruction(const WideString&, IXMLCursor*, IXMLCursor*) override {}
  bool GetHandled() override { return false; }
  void SetHandled(bool) override {}
  void ExecuteAsync() override {}
  WideString GetName() override { return Name; }

  // Comparing the pointers shows whether the caller passed the request's own context or some other
  // one.
  void CreateContent(IXMLContext* Params, WideString& Content) override {
    Events().push_back("content:" + U8s(Name) + (Params == Context ? " (request context)" : ""));
    if (Fail) throw Exception(u"service " + Name + u" failed");
    Content = Content_;
  }
  WideString GetXMLGram() const override { return XMLGram; }
  WideString GetXMLPath() const override { return XMLPath; }

  WideString Name, XMLGram, XMLPath, Content_;
  bool Fail = false;
  // Borrowed, with no reference held, so the request has to outlive the service. Execute2 reads it
  // without a null check; Add sets it before the service can be found.
  IXMLContext* Context = nullptr;
};

// The collection: its services, components that are no services, the
// follow-up requests and the map of imported grams (freed as the
// collection's own Free frees them: the grams hold the collection).
class TInvokeCollection : public TFileTestCollection {
 public:
  using TFileTestCollection::TFileTestCollection;
  // The map holds the grams and the grams hold the collection, a circle that reference counting
  // does not undo. Each gram is freed first, while the map still refers to it, and the map is
  // emptied afterwards. Without a map there is nothing to do.
  void FreeImportedGrams() {
    if (!Grams) return;
    for (int32_t i = 0; i < Grams->GetCount(); ++i)
      if (TComPtr<IUnknown> object = Grams->GetObjectByIndex(i))
        if (TXMLGram* g = dynamic_cast<TXMLGram*>(object.As<IXMLGram>().get())) g->Free();
    Grams->Clear();
  }

  // The request is only noted and never run, so a test can tell a queued service from an executed
  // one.
  void AddAsyncRequest(const WideString& XMLService) override { Events().push_back("async:" + U8s(XMLService)); }
  TComPtr<IXMLCursor> Execute2(const WideString& XMLService, IXMLCursor* InputDoc, IXMLCursor* OutputDoc) override {
    TServiceDouble* service = Find(XMLService);
    if (!service) throw Exception(u"TXMLCollection.Execute2 - XMLService=" + XMLService);
    return service->Execute2(InputDoc, OutputDoc);
  }
  // Only compared with none: any address stands for a component.
  TComponent* LookupComponent(const WideString& Name) override {
    if (Find(Name) || Plain.count(Name)) return reinterpret_cast<TComponent*>(this);
    return nullptr;
  }
  // Returns null both for an unknown name and for one in Plain. Together with LookupComponent,
  // which is null only for the unknown one, a caller can tell a missing component from one that is
  // no service.
  TComPtr<IXMLService> GetXMLService(const WideString& Name) override { return TComPtr<IXMLService>(Find(Name)); }
  // The strict counterpart of GetXMLService: a name without a service raises an error that quotes
  // it.
  TComPtr<IXMLService> FindXMLService(const WideString& Name) override {
    if (TServiceDouble* s = Find(Name)) return TComPtr<IXMLService>(s);
    throw Exception(u"TXMLCollection.FindXMLService - Name=" + Name);
  }
  // The map is made on the first request and then shared by every gram of this collection, which
  // is how two importers come to the same imported gram.
  TComPtr<IXMLContext2> GetImportedXMLGrams() override {
    if (!Grams) Grams = MakeCom<TXMLHashMap>();
    return TComPtr<IXMLContext2>(Grams.get());
  }

  // The returned reference stays valid as long as the map keeps the service, so a test can go on
  // to set Fail, Content_ or the script path. Adding a name again replaces the earlier service.
  TServiceDouble& Add(const WideString& name, IXMLContext* context) {
    auto service = TComPtr<TServiceDouble>(new TServiceDouble(name));
    service->Context = context;
    Services[name] = service;
    return *service;
  }

  std::map<WideString, TComPtr<TServiceDouble>> Services;
  std::set<WideString> Plain;
  TComPtr<TXMLHashMap> Grams;

 private:
  // The pointer is borrowed from the map, and the name has to match in case.
  TServiceDouble* Find(const WideString& name) {
    auto it = Services.find(name);
    return it == Services.end() ? nullptr : it->second.get();
  }
};

// Writes "docs:" + the root names of its gram's input and output documents.
class TGramDocs : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TGramDocs";
  TGramDocs() : TXMLInstruction(ClassName) {}

 protected:
  // The arguments are ignored on purpose: the documents are asked of the gram, which shows whether
  // an imported gram was handed those of its importer.
  void DoProcess(IXMLContext*, IXMLCursor*, IXMLCursor*) override {
    auto rootName = [](TComPtr<IXMLCursor> doc) {
      return doc ? U8s(doc->GetRootCursor()->GetName()) : std::string("none");
    };
    Events().push_back("docs:" + rootName(XMLGram()->GetInputDoc()) + "/" + rootName(XMLGram()->GetOutputDoc()));
  }
};

class InvokeTest : public FileGramTest {
 public:
  void SetUp() override {
    FileGramTest::SetUp();
    static std::once_flag once;
    // The class registry outlives a single test, while SetUp runs before each one, so the
    // registration is held to once per process.
    std::call_once(once, [] { RegisterClass<TGramDocs>(); });
    // This replaces the fixture's collection and needs the request made by the base SetUp, so it
    // comes after that call and before any test prepares a gram.
    collection = MakeCom<TInvokeCollection>(request.get());
  }
  void TearDown() override {
    FileGramTest::TearDown();
    // The collection is still used after the base TearDown, which therefore must leave it in
    // place.
    Services().FreeImportedGrams();
  }
  // The cast is unchecked and holds only because SetUp stores a TInvokeCollection here.
  TInvokeCollection& Services() { return static_cast<TInvokeCollection&>(*collection); }
  // Prepares; the message of the failure, or "".
  std::string TryPrepare(const WideString& xml) {
    try {
      Prepare(xml);
    } catch (const Exception& e) {
      return U8s(e.Message());
    }
    return {};
  }
  // Runs the first instruction on the object itself, so the message keeps
  // its full stop (a call through the interface drops it).
  std::string RunFirst() {
    try {
      Top(0)->Process(Context(), input.get(), output.get());
    } catch (const Exception& e) {
      return U8s(e.Message());
    }
    return {};
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : LogLines())
      if (l == line) return true;
    return false;
  }
  TXMLInstruction* Top(int i) const { return gram->Instructions().Items(i); }
  TImport* ImportAt(int i) const { return dynamic_cast<TImport*>(Top(i)); }
  // Normalized, so that it can be compared with paths that the import code has normalized too.
  WideString Full(const std::string& relative) const { return win::NormalizePath(Name(relative)); }
  // The map does not exist until something asks for it, and that counts as zero.
  int32_t ImportedCount() { return Services().Grams ? Services().Grams->GetCount() : 0; }
};

TEST(InvokeRegistry, InvokeAndImportStandBetweenCopyAndMatch) {
  WideString tags = InstructionTagUnion();
  size_t copy = tags.find(u"| Copy |"), invoke = tags.find(u"| Invoke |"), import = tags.find(u"| Import |"),
         match = tags.find(u"| Match |");
  ASSERT_NE(invoke, WideString::npos) << U8s(tags);
  ASSERT_NE(import, WideString::npos) << U8s(tags);
  EXPECT_LT(copy, invoke);
  // "| Invoke " is 9 characters long, so the two tags share the bar between them and nothing
  // stands in between.
  EXPECT_EQ(import, invoke + 9);
  EXPECT_LT(import, match);
  EXPECT_EQ(FindInstructionClass(u"invoke")->ClassName, u"TInvoke");
  EXPECT_EQ(FindInstructionClass(u"IMPORT")->ClassName, u"TImport");
}

// ---- Invoke ------------------------------------------------------------------------------

TEST_F(InvokeTest, TheServiceWritesIntoTheCurrentOutputWithTheContainerValuesForItsRun) {
  Services().Add(u"Orders", Context());
  Prepare(
      uR"(<Gram><Invoke Name="I"><XMLService>Orders</XMLService><ContainerName>Box</ContainerName>
    <SkipContainer>1</SkipContainer><OutputDestination>OUTPUT</OutputDestination><TestStep Name="After"/></Invoke></Gram>)");
  Context()->SetValue(u"Tavrik_ContainerName", u"Outer");
  // Set with a client mark, so that the test can check that the mark, and not just the value 0,
  // survives the run.
  SetClientValue(u"Tavrik_SkipContainer", u"0");
  EXPECT_EQ(Run(), "");
  // During the call the service sees Box and 1 instead of Outer and 0, and the child runs only
  // after the service has finished.
  EXPECT_EQ(Steps(), (Lines{"execute:Orders container=Box skip=1", "run:After"}));
  EXPECT_EQ(Xml(output), u"<Output><Orders/></Output>");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_ContainerName"), u"Outer");
  // Starts as false, so a true below can come only from the stored mark.
  bool client = false;
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  EXPECT_EQ(marks->GetValueAndMark(u"Tavrik_SkipContainer", client), u"0");
  EXPECT_TRUE(client) << "the restored value keeps its client mark";
  EXPECT_EQ(Top(0)->GetProcessStats()->Fetches, 1);
}

TEST_F(InvokeTest, AFailingServiceEndsTheInstructionAndTheContainerValuesComeBack) {
  Services().Add(u"Orders", Context()).Fail = true;
  Prepare(
      uR"(<Gram><Invoke Name="I"><XMLService>Orders</XMLService><ContainerName>Box</ContainerName>
    <TestStep Name="After"/></Invoke></Gram>)");
  Context()->SetValue(u"Tavrik_ContainerName", u"Outer");
  EXPECT_EQ(Run(), "service Orders failed");
  // The service was reached, but the child After was not. The skip value is empty, since neither
  // the instruction nor the context gives one.
  EXPECT_EQ(Steps(), (Lines{"execute:Orders container=Box skip="}));
  // The outer value has to come back on the failing path as well, or later instructions of the
  // request would run with Box.
  EXPECT_EQ(Context()->GetValue(u"Tavrik_ContainerName"), u"Outer");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_SkipContainer"), u"");
  EXPECT_TRUE(Logged("TXMLInstruction.Process - Operation=Invoke Name=I" + At(1)));
}

TEST_F(InvokeTest, ContextDestinationInAnyCaseStoresTheCompleteContent) {
  Services().Add(u"Page", Context()).Content_ = u"<html>page</html>";
  Prepare(
      uR"(<Gram><Invoke Name="I"><XMLService>Page</XMLService><OutputDestination>context</OutputDestination>
    <OutputFieldName>Html</OutputFieldName></Invoke></Gram>)");
  EXPECT_EQ(Run(), "");
  // CONTEXT asks the service for its content instead of executing it, so there is no execute line
  // and the output document stays empty.
  EXPECT_EQ(Steps(), (Lines{"content:Page (request context)"}));
  EXPECT_EQ(Context()->GetValue(u"Html"), u"<html>page</html>");
  EXPECT_EQ(Xml(output), u"<Output/>");
  EXPECT_EQ(dynamic_cast<TInvoke*>(Top(0))->OutputDestination(), u"CONTEXT");
}

TEST_F(InvokeTest, ContextDestinationNeedsAnActionComponent) {
  // Listener is known as a component but is no service, which separates the second message from
  // the first.
  Services().Plain.insert(u"Listener");
  struct Case {
    const char16_t* service;
    const char* message;
  } cases[] = {
      {u"Nope", "Component \"Nope\" not found."},
      {u"Listener", "Component \"Listener\" is not an action component."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8s(c.service));
    gram->UnPrepare();
    Prepare(u"<Gram><Invoke Name=\"I\" XMLService=\"" + WideString(c.service) +
            u"\" OutputDestination=\"CONTEXT\" OutputFieldName=\"X\"/></Gram>");
    EXPECT_EQ(RunFirst(), c.message);
    // Through the gram the message loses its full stop, so the expected text is cut by one
    // character: 26 of the 27 in the Nope case.
    EXPECT_EQ(Run(), std::string(c.message).substr(0, strlen(c.message) - 1)) << "through the gram";
    // A failed call must not leave an entry behind, not even an empty one.
    EXPECT_EQ(Context()->IndexOf(u"X"), -1);
  }
}

TEST_F(InvokeTest, AsyncQueuesAFollowUpRequestAndRunsTheChildren) {
  Services().Add(u"Mail", Context());
  Prepare(
      uR"(<Gram>
    <Invoke Name="A"><XMLService>Mail</XMLService><Async>1</Async><OutputDestination>CONTEXT</OutputDestination>
      <TestStep Name="Child"/></Invoke>
    <Invoke Name="B"><XMLService>Mail</XMLService><Async>TRUE</Async></Invoke>
  </Gram>)");
  EXPECT_EQ(Run(), "");
  // Only "1" switches Async on; "TRUE" does not, so the second Invoke runs its service at once.
  // For the first, Async wins over the CONTEXT destination: no content is requested and the
  // missing OutputFieldName does not matter.
  EXPECT_EQ(Steps(), (Lines{"async:Mail", "run:Child", "execute:Mail container= skip="}));
  EXPECT_TRUE(dynamic_cast<TInvoke*>(Top(0))->Async());
  EXPECT_FALSE(dynamic_cast<TInvoke*>(Top(1))->Async());
}

// ---- Import paths ------------------------------------------------------------------------

TEST_F(InvokeTest, HRefIsFoundBesideTheScriptElseUnderTheXMLFolder) {
  Write("XML/Sales/Local.xml", "<G/>");
  Write("XML/Common.xml", "<G/>");
  Write("Shared.xml", "<G/>");
  const WideString sales = Name("XML/Sales");
  struct Case {
    const char16_t* href;
    std::string expected;
  } cases[] = {
      {u"Local.xml", "XML/Sales/Local.xml"},        {u"Common.xml", "XML/Common.xml"},
      {u"..\\Common.xml", "XML/Common.xml"},        {u"../../Shared.xml", "Shared.xml"},
      {u"Sub\\Missing.xml", "XML/Sub/Missing.xml"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win::NormalizePath(ResolveImportPath(c.href, sales)), Full(c.expected)) << U8s(c.href);
  // Lower-case "xml\" parts count; without one the HRef stands alone.
  EXPECT_EQ(ResolveImportPath(u"a.xml", u"C:\\App\\xml\\Sales\\"), u"C:\\App\\xml\\a.xml");
  EXPECT_EQ(ResolveImportPath(u"a.xml", u"C:\\App\\Scripts"), u"a.xml");
  // A path with a drive is complete in itself: the script's folder plays no part, and only the
  // slashes are turned.
  EXPECT_EQ(ResolveImportPath(u"D:/Lib/a.xml", u"C:\\App\\XML"), u"D:\\Lib\\a.xml");
}

// ---- Import runs ---------------------------------------------------------------------------

TEST_F(InvokeTest, ImportedInstructionsRunInPlaceOnTheGramsDocuments) {
  Write("XML/Common/Lib.xml", R"(<XMLGram><TestStep Name="L1"/><GramDocs Name="D"/><TestStep Name="L2"/></XMLGram>)");
  gram->SetXMLPath(Name("XML/Sales"));
  Prepare(
      uR"(<Gram><TestStep Name="Before"/><Import><HRef>Common\Lib.xml</HRef><TestStep Name="Own"/></Import>
    <Import Name="Again" HRef="Common\Lib.xml"/></Gram>)");
  EXPECT_EQ(Run(), "");
  // The imported steps come before the Import's own child, and both runs report the importer's
  // documents. L1 and L2 appear twice although the file was prepared just once.
  EXPECT_EQ(Steps(), (Lines{"run:Before", "run:L1", "docs:Input/Output", "run:L2", "run:Own", "run:L1",
                            "docs:Input/Output", "run:L2"}));
  EXPECT_EQ(ImportedCount(), 1);
  EXPECT_EQ(Top(1)->GetName(), Full("XML/Common/Lib.xml")) << "an Import without a Name is named by its path";
  EXPECT_EQ(Top(2)->GetName(), u"Again");
  TXMLGram* imported = ImportAt(1)->ImportedXMLGram();
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported, ImportAt(2)->ImportedXMLGram());
  EXPECT_EQ(imported->FileName, Full("XML/Common/Lib.xml"));
  // The imported gram takes over the importer's path, not the folder of its own file, so imports
  // inside it start their search from Sales.
  EXPECT_EQ(imported->GetXMLPath(), Name("XML/Sales"));
  EXPECT_EQ(imported->GetServiceName(), u"Svc");
  EXPECT_FALSE(imported->GetOutputDoc()) << "the documents are let go after the run";
}

TEST_F(InvokeTest, TwoServicesOfTheCollectionShareOneImportedGram) {
  Write("XML/Lib.xml", R"(<XMLGram><TestStep Name="L"/></XMLGram>)");
  // Set before Prepare, because the imported gram takes its settings when it is first prepared.
  // The second gram has no handler, which shows at the end whose settings were kept.
  gram->FindEventHandler.Proc = [](const WideString&, const WideString&) { return TXMLInstructionEvent{}; };
  Prepare(uR"(<Gram><Import Name="I" HRef="Lib.xml"/></Gram>)");
  TXMLGram* second = new TXMLGram();
  second->SetServiceName(u"Other");
  second->SetXMLPath(Name("XML"));
  TComPtr<IXMLCursor> root2(new TXMLCursor());
  root2->LoadXML(u"<Gram><Import Name=\"I\" HRef=\"Lib.xml\"/></Gram>");
  static_cast<IXMLGram2*>(second)->Prepare(collection.get(), root2.get());
  TImport* other = dynamic_cast<TImport*>(second->Instructions().Items(0));
  EXPECT_EQ(ImportedCount(), 1);
  EXPECT_EQ(other->ImportedXMLGram(), ImportAt(0)->ImportedXMLGram());
  EXPECT_EQ(other->ImportedXMLGram()->GetServiceName(), u"Svc") << "the first importer's settings stay";
  EXPECT_TRUE(bool(other->ImportedXMLGram()->FindEventHandler));
  // Made by the test and so freed by it. The shared imported gram is not freed with it; that stays
  // in the collection's map until TearDown.
  second->Free();
}

// Neither file lies in Sales, so both are found by falling back to XML. Inner.xml is resolved with
// the path that Outer.xml took over from the gram, and each file gets an entry of its own in the
// map.
TEST_F(InvokeTest, NestedImportsResolveAgainstTheImportersFolder) {
  Write("XML/Outer.xml", R"(<XMLGram><TestStep Name="O1"/><Import HRef="Inner.xml"/><TestStep Name="O2"/></XMLGram>)");
  Write("XML/Inner.xml", R"(<XMLGram><TestStep Name="In"/></XMLGram>)");
  gram->SetXMLPath(Name("XML/Sales"));
  Prepare(uR"(<Gram><Import HRef="Outer.xml"/></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (Lines{"run:O1", "run:In", "run:O2"}));
  EXPECT_EQ(ImportedCount(), 2);
}

TEST_F(InvokeTest, AMissingFileFailsThePreparation) {
  gram->SetXMLPath(Name("XML/Sales"));
  std::string message = TryPrepare(uR"(<Gram><Import HRef="Gone.xml"/></Gram>)");
  EXPECT_NE(message.find("does not exists"), std::string::npos) << message;
  // The Import has no Name and is logged by its path. That is the one under XML, although the
  // search began in Sales.
  EXPECT_TRUE(Logged("TImport.PrepareFromDOMElement - Name=" + U8s(Full("XML/Gone.xml"))));
  EXPECT_EQ(ImportedCount(), 0);
}

// A.xml comes back to itself by way of B.xml, and Self.xml directly. Both are stopped during
// preparation, before anything runs.
TEST_F(InvokeTest, FilesThatImportThemselvesFailInsteadOfRecursing) {
  Write("XML/A.xml", R"(<XMLGram><Import HRef="B.xml"/></XMLGram>)");
  Write("XML/B.xml", R"(<XMLGram><Import HRef="A.xml"/></XMLGram>)");
  Write("XML/Self.xml", R"(<XMLGram><Import HRef="Self.xml"/></XMLGram>)");
  for (const char16_t* href : {u"A.xml", u"Self.xml"}) {
    SCOPED_TRACE(U8s(href));
    gram->UnPrepare();
    std::string message = TryPrepare(u"<Gram><Import HRef=\"" + WideString(href) + u"\"/></Gram>");
    EXPECT_NE(message.find("imports itself"), std::string::npos) << message;
    // No gram of the failed chain may stay in the map, or a later Import of the same file would be
    // given one that was never fully prepared.
    EXPECT_EQ(ImportedCount(), 0);
  }
}

TEST_F(InvokeTest, XMLServiceImportsThatServicesScript) {
  TServiceDouble& orders = Services().Add(u"Orders", Context());
  orders.XMLGram = u"Orders\\Gram.xml";
  orders.XMLPath = Name("XML");
  Write("XML/Orders/Gram.xml", R"(<XMLGram><TestStep Name="FromOrders"/></XMLGram>)");
  // XMLService takes precedence over HRef. Ignored.xml does not exist, so any use of it would fail
  // the preparation. The path is the service's XMLPath joined with its XMLGram.
  Prepare(uR"(<Gram><Import><XMLService>Orders</XMLService><HRef>Ignored.xml</HRef></Import></Gram>)");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (Lines{"run:FromOrders"}));
  EXPECT_EQ(ImportAt(0)->Path(), Full("XML/Orders/Gram.xml"));

  gram->UnPrepare();
  // The collection's message reaches the caller unchanged; the name of the Import that caused it
  // is found only in the log.
  EXPECT_EQ(TryPrepare(uR"(<Gram><Import Name="N" XMLService="Nobody"/></Gram>)"),
            "TXMLCollection.FindXMLService - Name=Nobody");
  EXPECT_TRUE(Logged("TImport.PrepareFromDOMElement - Name=N"));
}

TEST_F(InvokeTest, AFailingImportedInstructionEndsTheImportAndReleasesTheDocuments) {
  Write("XML/Lib.xml", R"(<XMLGram><TestStep Name="Bad" Fail="1"/><TestStep Name="Never"/></XMLGram>)");
  Prepare(uR"(<Gram><Import Name="I" HRef="Lib.xml"><TestStep Name="Own"/></Import></Gram>)");
  EXPECT_EQ(Run(), "failed Bad");
  // The failure stops the remaining imported step and the Import's own child alike.
  EXPECT_EQ(Steps(), (Lines{"run:Bad"}));
  EXPECT_TRUE(Logged("TImport.DoProcess - Name=I"));
  // The imported gram stays in the map after the run, so it has to let go of the documents on
  // failure too; otherwise it would keep those of a finished request alive.
  EXPECT_FALSE(ImportAt(0)->ImportedXMLGram()->GetInputDoc());
  EXPECT_FALSE(ImportAt(0)->ImportedXMLGram()->GetOutputDoc());
}

TEST_F(InvokeTest, AnUnpreparedImportFails) {
  // Created outside any gram, so no owner frees it and the test has to do so at the end.
  TImport* import = new TImport();
  try {
    import->Process(Context(), input.get(), output.get());
    // By default this records the failure and goes on without throwing, so the Free below is still
    // reached.
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(U8s(e.Message()), "FImportedXMLGramObject is nil");
  }
  import->Free();
}

}  // namespace
