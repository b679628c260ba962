// The collection built in code: lifetime, registration and its duplicate
// rules, lookups, shared queries, data operations on a real SQLite data
// source, services run by name (also from Invoke and Import in real
// grams), hooks, statistics, pivots, variable expansion and the dispatch
// thread.
#include <atomic>

#include "app_server/DataComponents.h"
#include "script_engine/XMLGram.h"
#include "tests/app_server/AppServerTestSupport.h"
#include "tests/app_server/CollectionTestSupport.h"

namespace {

// Hands out a reference, so a handler that pushes a step and the test that compares the list work
// on one vector. SetUp empties it, or steps of an earlier test would show up in the next
// comparison.
std::vector<std::string>& Steps() { return CollectionSteps(); }

// Tests create a module's components first and hand it to the collection's Add afterwards, because
// Add is the call that registers the components and raises on a name clash.
TXMLModule* NewModule(const WideString& name) {
  TXMLModule* module = CreateXMLModule<TXMLModule>(nullptr);
  module->SetName(name);
  return module;
}

// No stored form is read here, so Loaded is called by hand. The name is set first, so that
// whatever Loaded does already sees it.
TXMLComponent* NewAction(TComponent* owner, const WideString& name) {
  auto* action = new TXMLComponent(owner);
  action->SetName(name);
  action->Loaded();
  return action;
}

// An action whose BeforeXMLService runs Body (the service then goes on as usual).
TXMLComponent* NewHandledAction(TComponent* owner, const WideString& name, std::function<void()> body) {
  auto* action = new TXMLComponent(owner);
  action->SetName(name);
  // The body is captured by value: the std::function passed in is gone by the time a service runs
  // the handler. What the body itself captures by reference or pointer must still outlive the
  // component.
  action->BeforeXMLService = [body](TObject*, IXMLService*, bool&) { body(); };
  action->Loaded();
  return action;
}

// A listener that can be duplicated: NewInstance makes an empty object without owner and Assign
// carries Setting over. Setting is the evidence by which a test sees that the application's copy
// was filled from the module's listener.
class TListener : public TQuietApplicationListener {
 public:
  using TQuietApplicationListener::TQuietApplicationListener;
  WideString Setting;
  TCustomXMLApplicationEvents* NewInstance() const override { return new TListener(nullptr); }
  // The cast is unchecked, so Source must be a TListener; that holds when the target came from
  // NewInstance of the same object. The name is not copied here, so a copy that bears the right
  // name got it from the code that registers it.
  void Assign(const TCustomXMLApplicationEvents& Source) override {
    Setting = static_cast<const TListener&>(Source).Setting;
  }
};

class XMLCollectionTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    // Runs after the base set-up, so steps recorded during that set-up are dropped as well.
    Steps().clear();
  }
  // An SQLite data source of the module on a file of the test folder.
  TDacDatabaseComponent* NewDataSource(TComponent* owner, const WideString& name, const WideString& file) {
    auto* source = new TDacDatabaseComponent(owner);
    source->SetName(name);
    // Middleware and connection string have to be in place before Open, which connects with them.
    // Tests that need separate databases pass different file names.
    source->Database()->SetMiddleware(u"ADO");
    source->Database()->Params().SetValue(u"ConnectionString",
                                          u"Provider=SQLite;Data Source=" + Utf8ToWide(UnixPath(file)));
    source->Database()->Open();  // as a stored form's Connected does
    return source;
  }
  TDacQueryComponent* NewQuery(TComponent* owner, const WideString& name, const WideString& sql,
                               const WideString& dataSource = WideString()) {
    auto* query = new TDacQueryComponent(owner);
    query->SetName(name);
    // A blank name is allowed: once the module is added, such a query is bound to the collection's
    // first data source, as the look-up test checks.
    query->DatabaseName = dataSource;
    query->Query()->SQL().SetText(sql);
    return query;
  }
};

// ---- lifetime ------------------------------------------------------------------------------

TEST_F(XMLCollectionTest, ReleasingTheLastInterfaceLeavesTheCollectionToItsPool) {
  TXMLModule* shop = NewModule(u"Shop");
  collection->Add(shop);
  {
    // Both pointers lead to the same object and are released at the end of the block. If that
    // release brought the count to zero, the collection would be gone and the checks below would
    // touch freed memory.
    TComPtr<IXMLCollection> dual(static_cast<IXMLCollection*>(collection));
    TComPtr<IXMLCollection2> plain = dual.As<IXMLCollection2>();
    ASSERT_TRUE(plain);
  }
  EXPECT_EQ(collection->RefCount(), 1);  // its own reference
  EXPECT_EQ(collection->GetModuleCount(), 1);

  // A reference kept past Free finds an empty collection.
  TXMLCollection* other = new TXMLCollection();
  TXMLModule* module = NewModule(u"Kept");
  NewDataSource(module, u"Main", u"kept.db");
  // The handler asks the collection from within the module's destruction. By then the data source
  // must be off the list, or a look-up would hand out an object whose owner is being torn down.
  module->OnDestroy = [other](TObject*) {
    Steps().push_back(std::string("module freed, data source ") +
                      (other->FindDatabase(u"Main") ? "still listed" : "gone"));
  };
  other->Add(module);
  // This second reference keeps the object alive through Free, which makes the calls on kept below
  // valid. It must be taken before Free, while the collection still holds its own reference.
  TComPtr<IXMLCollection2> kept(static_cast<IXMLCollection2*>(other));
  other->DetachModules();
  other->Free();
  EXPECT_EQ(Steps(), std::vector<std::string>{"module freed, data source gone"});
  EXPECT_EQ(kept->GetModuleCount(), 0);
  EXPECT_EQ(kept->FindModule(u"Kept"), nullptr);
  EXPECT_EQ(kept->GetDatabaseCount(), 0);
}

// ---- registration ----------------------------------------------------------------------------

TEST_F(XMLCollectionTest, DuplicateNamesFollowTheRulesOfTheirClass) {
  TXMLModule* a = NewModule(u"A");
  NewDataSource(a, u"Main", u"a.db");
  NewAction(a, u"Orders");
  TXMLModule* b = NewModule(u"B");
  auto* secondMain = NewDataSource(b, u"Main", u"b.db");
  // The order decides the outcome: A's Main comes first and stays in the data source list, while
  // B's Main comes last and takes the name in the component map.
  collection->Add(a);
  collection->Add(b);
  // A data source of an existing name is accepted: the list keeps the first, the map names the last.
  EXPECT_EQ(collection->GetDatabaseCount(), 1);
  // FindDatabase goes by the list and so answers A's data source, whereas LookupComponent goes by
  // the map and answers B's. Both ignore case.
  EXPECT_EQ(collection->FindDatabase(u"main"), static_cast<TDacDatabase*>(collection->Databases().GetObject(0)));
  EXPECT_NE(collection->FindDatabase(u"Main"), secondMain->Database());
  EXPECT_EQ(collection->LookupComponent(u"MAIN"), secondMain);
  // A blank name stands for the first data source, which here is A's Main.
  EXPECT_EQ(collection->FindDatabase(u""), collection->FindDatabase(u"Main"));

  struct Case {
    const char16_t* module;
    bool dataSource;
    const char16_t* name;
    const char* message;
  };
  // Three clashes: action against action, action against data source, and data source against
  // action. A repeated name is accepted just where both sides are data sources, which is why none
  // of these rows pairs two of them.
  const Case cases[] = {
      {u"C", false, u"Orders",
       "TXMLCollection.AddComponent Component[Orders] defined in Module[A] as TXMLComponent and in Module[C] as "
       "TXMLComponent"},
      {u"D", false, u"Main",
       "TXMLCollection.AddComponent Component[Main] defined in Module[B] as TDacDatabase and in Module[D] as "
       "TXMLComponent"},
      {u"E", true, u"Orders",
       "TXMLCollection.AddComponent Component[Orders] defined in Module[A] as TXMLComponent and in Module[E] as "
       "TDacDatabase"},
  };
  for (const Case& c : cases) {
    TXMLModule* m = NewModule(c.module);
    if (c.dataSource) {
      NewDataSource(m, c.name, u"x.db");
    } else {
      NewAction(m, c.name);
    }
    // Module D clashes on Main, and the map holds B's Main since B was added last; Orders was
    // registered by A alone. The string object is needed for the comparison, as two char16_t
    // pointers would compare by address.
    const std::string owner = c.module == std::u16string(u"D") ? "B" : "A";
    EXPECT_EQ(U8(MessageOf([&] { collection->Add(m); })),
              std::string(c.message) + "\r\nOne collection holds one component of a name: place Module[" + owner +
                  "] and Module[" + WideToUtf8(c.module) +
                  "] in different pools, each with an XMLModule element whose Pools name its pools, in the modules "
                  "file (a module without an XMLModule element is created in every pool).");
  }
  EXPECT_EQ(U8(MessageOf([&] { collection->Add(nullptr); })), "TXMLCollection.Add - Module is nil");
  // Adding a module again registers nothing twice.
  collection->Add(a);
  // The five are A to E. C, D and E stay listed although their Add raised an exception, while nil
  // and the second Add of A contribute nothing.
  EXPECT_EQ(collection->GetModuleCount(), 5);
}

TEST_F(XMLCollectionTest, ActionsListenersAndApplicationListenersAreRegisteredOncePerApplication) {
  // Builds the same module content for two collections, so the second call offers the application
  // an action and a listener whose names it already knows. The returned listener is the module's
  // own, to be compared with the application's copy.
  auto build = [&](TXMLCollection* target) {
    TXMLModule* module = NewModule(u"Shop");
    NewAction(module, u"Orders");
    auto* listener = new TListener(module);
    listener->SetName(u"Watch");
    listener->Setting = u"kept";
    auto* own = new TQuietCollectionListener(module);
    own->SetName(u"Local");
    target->Add(module);
    return listener;
  };
  TListener* first = build(collection);
  build(NewCollection(u"Async"));
  // The action was built into the User collection before the Async one, so the later registration
  // must leave the pool as it was.
  EXPECT_EQ(app.GetActionPool(u"ORDERS"), u"User");  // the first registration wins
  ASSERT_EQ(app.GetApplicationListenerCount(), 1);
  auto* copy = dynamic_cast<TListener*>(app.FindApplicationListener(u"Shop.Watch"));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, first);  // the application's own object, without owner
  EXPECT_EQ(copy->GetOwner(), nullptr);
  EXPECT_EQ(copy->GetName(), u"Watch");
  EXPECT_EQ(copy->Setting, u"kept");
  // The module owns two listeners, but Watch went to the application, so the collection lists
  // Local alone. Entries carry the module name in front, as in Shop.Local.
  ASSERT_EQ(collection->GetCollectionEvents()->Count(), 1);
  EXPECT_EQ(collection->GetCollectionEvents()->Get(0), u"Shop.Local");
  // The service knows its collection and module.
  auto* service = dynamic_cast<TXMLService*>(collection->GetXMLService(u"orders").get());
  EXPECT_EQ(service->GetXMLCollection(), static_cast<IXMLCollection*>(collection));
  EXPECT_EQ(service->ModuleName, u"Shop");
}

// ---- lookups ---------------------------------------------------------------------------------

TEST_F(XMLCollectionTest, LookupsAnswerNilOrFailAsEachSays) {
  // With no data source at all, the blank name has no first one to stand for and gives nil instead
  // of an exception.
  EXPECT_EQ(collection->FindDatabase(u""), nullptr);
  TXMLModule* shop = NewModule(u"Shop");
  NewDataSource(shop, u"Main", u"shop.db");
  NewQuery(shop, u"Count", u"SELECT 1 AS N");
  NewAction(shop, u"Orders");
  collection->Add(shop);

  TDacQuery* count = collection->FindQuery(u"Count");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Database(), collection->FindDatabase(u"Main"));  // bound to the first data source
  EXPECT_EQ(collection->FindQuery(u"Shop.Count"), count);
  // An unknown module or an unknown name gives nil, but a name that exists with another class
  // raises: the caller made a mistake there that nil would hide.
  EXPECT_EQ(collection->FindQuery(u"Nowhere.Count"), nullptr);
  EXPECT_EQ(U8(MessageOf([&] { collection->FindQuery(u"Shop.Orders"); })), "Component Orders is not a TDacQuery");
  EXPECT_EQ(collection->FindQuery(u"Missing"), nullptr);
  // FindQuery just looks up, while GetQuery also prepares. This check has to precede the GetQuery
  // call because both return the same object, which stays prepared afterwards.
  EXPECT_FALSE(count->Prepared());
  EXPECT_TRUE(collection->GetQuery(u"Count"));
  EXPECT_TRUE(count->Prepared());
  EXPECT_TRUE(collection->GetDatabase(u"Main"));  // the driver of a connected data source

  // Main exists but is a data source. GetXMLService answers nil for it, while Execute raises and
  // also writes the name into the request's error log.
  EXPECT_EQ(collection->GetXMLService(u"Main"), nullptr);
  EXPECT_EQ(U8(MessageOf([&] { collection->FindComponent(u"Gone"); })),
            "TXMLCollection.FindComponent - ActionName=Gone\r\nComponent \"Gone\" not found.");
  EXPECT_EQ(U8(MessageOf([&] { collection->Execute(u"Main"); })), "Component Main is not an XMLService");
  EXPECT_GE(request->GetLogErrors()->IndexOf(u"TXMLCollection.Execute - XMLService=Main"), 0);
  EXPECT_EQ(U8(MessageOf([&] { collection->FindXMLService(u"Gone"); })),
            "TXMLCollection.FindXMLService - Name=Gone\r\nXMLService \"Gone\" does not exist.");
  // Through the dual interface the failure is a status with the message.
  TComPtr<IXMLCollection> dual(static_cast<IXMLCollection*>(collection));
  EXPECT_EQ(U8(MessageOf([&] { dual->Execute(u"Main"); })), "Component Main is not an XMLService");
  EXPECT_EQ(U8(MessageOf([&] { collection->ExecuteSoapOperation(u"Quote"); })), "Cannot find SoapOperation Quote");
  EXPECT_EQ(collection->GetModuleNo(0), shop);
  // The data source, the query and the action make three; the failed look-ups above have added
  // nothing.
  EXPECT_EQ(collection->GetComponentCount(), 3);
}

// Modules are found by any case of their name, as the list compares them,
// also once a module is added after a look-up, and once a name outside
// printable ASCII joins the table (accents count, case does not).
TEST_F(XMLCollectionTest, ModulesAreFoundByAnyCaseOfTheirNameAsTheTableChanges) {
  TXMLModule* shop = NewModule(u"Shop");
  collection->Add(shop);
  EXPECT_EQ(collection->FindModule(u"SHOP"), shop);
  // The miss matters: a table built for this look-up does not know Store yet, so the Add below has
  // to bring it up to date or the next look-up would miss as well.
  EXPECT_EQ(collection->FindModule(u"Store"), nullptr);
  TXMLModule* store = NewModule(u"Store");
  collection->Add(store);
  EXPECT_EQ(collection->FindModule(u"store"), store);
  // A trailing space is part of the name, unlike the control character tested at the end.
  EXPECT_EQ(collection->FindModule(u"Shop "), nullptr);
  // The name holds a small e with grave accent and the look-up below the capital one, so matching
  // them takes case rules beyond ASCII. The plain e of Modele must still differ.
  TXMLModule* model = NewModule(u"Mod\u00e8le");
  collection->Add(model);
  EXPECT_EQ(collection->FindModule(u"MOD\u00c8LE"), model);
  EXPECT_EQ(collection->FindModule(u"Modele"), nullptr);
  // Asked again after the accented name has joined, since a table that changes how it compares
  // must go on finding its plain ASCII names.
  EXPECT_EQ(collection->FindModule(u"sTORE"), store);
  EXPECT_EQ(collection->FindModule(u"Sh\u0001op"), shop);  // an ignorable character
}

// The indexes of a list of module names are those FindModule finds, for
// another list, and after the table gains a module.
TEST_F(XMLCollectionTest, ModuleIndexesOfAListFollowTheListAndTheTable) {
  TXMLModule* shop = NewModule(u"Shop");
  collection->Add(shop);
  const std::vector<WideString> names{u"store", u"SHOP", u"Gone"};
  const std::vector<WideString> others{u"Store"};
  // Turns indexes into modules so that results can be set beside those of FindModule. A negative
  // index means that no module has that name and becomes nullptr; it must not reach GetObject.
  auto modules = [&](const std::vector<WideString>& list) {
    std::vector<TXMLModule*> found;
    for (int index : collection->ModuleIndexesOf(list))
      found.push_back(index < 0 ? nullptr : static_cast<TXMLModule*>(collection->Modules().GetObject(index)));
    return found;
  };
  EXPECT_EQ(modules(names), (std::vector<TXMLModule*>{nullptr, shop, nullptr}));
  TXMLModule* store = NewModule(u"Store");
  collection->Add(store);
  // The same vector is asked a second time. An answer remembered from before the Add would still
  // give nullptr for store, so anything kept for a list has to be dropped when the table grows.
  EXPECT_EQ(modules(names), (std::vector<TXMLModule*>{store, shop, nullptr}));
  // Another list in between must get its own answer: one entry, not the three belonging to names.
  // The loop below then asks for names again.
  EXPECT_EQ(modules(others), (std::vector<TXMLModule*>{store}));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(modules(names)[i], collection->FindModule(names[i]));
}

// Mended: a shared query is the statement on one data source; the same
// text on another data source is another query.
TEST_F(XMLCollectionTest, SharedQueriesMatchTheStatementAndTheDataSource) {
  TXMLModule* shop = NewModule(u"Shop");
  NewDataSource(shop, u"Orders", u"orders.db");
  NewDataSource(shop, u"Stock", u"stock.db");
  collection->Add(shop);
  TDacQuery* first = collection->GetSharedQuery(u"Orders", u"SELECT 1", u"");
  // Neither the line break at the end nor the different parameter text makes another query, so
  // callers that write the same statement slightly differently share one prepared object.
  EXPECT_EQ(collection->GetSharedQuery(u"Orders", u"SELECT 1\r\n", u"A=INTEGER"), first);
  EXPECT_EQ(collection->GetSharedQuery(u"", u"SELECT 1", u""), first);  // blank: the first data source
  TDacQuery* stock = collection->GetSharedQuery(u"Stock", u"SELECT 1", u"");
  EXPECT_NE(stock, first);
  EXPECT_EQ(stock->Database(), collection->FindDatabase(u"Stock"));
  // Four calls left two queries: three of them met in the one on Orders, the fourth made the one
  // on Stock.
  EXPECT_EQ(collection->SharedQueryCount(), 2);
}

// ---- data operations -------------------------------------------------------------------------

TEST_F(XMLCollectionTest, DataOperationsRunTheNamedQueriesOnTheRequestContext) {
  TXMLModule* shop = NewModule(u"Shop");
  NewDataSource(shop, u"Main", u"shop.db");
  NewQuery(shop, u"Create", u"CREATE TABLE Orders (Code TEXT, Qty INTEGER)");
  // The parameters :Code and :Qty are filled from the context values of the same names, so the
  // loop below sets these values before it runs the query.
  NewQuery(shop, u"Add", u"INSERT INTO Orders (Code, Qty) VALUES (:Code, :Qty)");
  NewQuery(shop, u"One", u"SELECT Code, Qty FROM Orders WHERE Code = :Code");
  NewQuery(shop, u"All", u"SELECT Code FROM Orders ORDER BY Code");
  // The handler interferes with the loop that runs it in two ways: it overwrites the service name
  // on each row, and at row B it asks for a stop. The loop has to withstand the first and obey the
  // second.
  NewHandledAction(shop, u"Row", [this] {
    Steps().push_back("Row:" + U8(Context()->GetValue(u"Code")));
    Context()->SetValue(u"Tavrik_XMLService", u"Other");  // does not change the next row's service
    if (Context()->GetValue(u"Code") == u"B") Context()->SetValue(u"Tavrik_Break", u"1");
  });
  NewHandledAction(shop, u"Other", [] { Steps().push_back("Other"); });
  collection->Add(shop);

  collection->DBBatch(u"Create");
  for (auto [code, qty] : {std::pair{u"A", u"1"}, {u"B", u"2"}, {u"C", u"3"}}) {
    Context()->SetValue(u"Code", code);
    Context()->SetValue(u"Qty", qty);
    collection->DBBatch(u"Add");
  }
  Context()->SetValue(u"Code", u"B");
  // Qty still holds 3 from the last insert. Blanking it shows that the 2 checked below was read
  // from row B and is not a leftover.
  Context()->SetValue(u"Qty", u"");
  collection->DBExtract(u"One");
  EXPECT_EQ(Context()->GetValue(u"Qty"), u"2");

  collection->DBForEach(u"All", u"Row");
  // The query sorts by Code, so A and B run and the break set at B keeps C out. No Other step
  // appears, although the handler named that service after row A.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Row:A", "Row:B"}));
  EXPECT_EQ(Context()->GetValue(u"Tavrik_XMLService"), u"Row");

  std::vector<std::string> seen;
  // The last argument is the pointer given to DBForEachProc, handed through untouched. The
  // callback casts it back to std::string, so the caller must pass just that type and keep it
  // alive during the run.
  TDBForEachProc proc{[&](TDacQuery*, const TComPtr<IXMLContext>& context, void* data) {
    seen.push_back(U8(context->GetValue(u"Code")) + *static_cast<std::string*>(data));
  }};
  std::string mark = "!";
  // The flag is still 1 from row B. It is cleared so that it cannot cut short the next run, which
  // expects all three rows.
  Context()->SetValue(u"Tavrik_Break", u"");
  collection->DBForEachProc(u"All", proc, &mark);
  EXPECT_EQ(seen, (std::vector<std::string>{"A!", "B!", "C!"}));

  EXPECT_EQ(U8(MessageOf([&] { collection->DBBatch(u"Nope"); })), "TXMLCollection.DBBatch - Unknown query: Nope");
  EXPECT_EQ(U8(MessageOf([&] { collection->DBExtract(u"Nope"); })), "TXMLCollection.DBExtract - Unknown query: Nope");
  EXPECT_EQ(U8(MessageOf([&] { collection->DBForEach(u"Nope", u"Row"); })),
            "TXMLCollection.DBForEach - Unknown query: Nope");
  // The count covers the three calls that raised as well, so a frame has to take its line off when
  // an exception leaves it too.
  EXPECT_EQ(request->GetCallStack()->Count(), 0);  // every frame popped its line
}

// ---- services run from grams -------------------------------------------------------------

// Mended: Invoke into CONTEXT and Import by XMLService reach a real
// service through its second interface.
TEST_F(XMLCollectionTest, InvokeAndImportReachRealServices) {
  Write(u"price.xml",
        "<XMLGram><Assign Name=\"P\"><Fields><Field><Name>Amount</Name></Field></Fields></Assign></XMLGram>");
  // The chain to follow: Page's Invoke runs the service Price, and with CONTEXT as destination the
  // resulting XML lands in the context value PriceXML instead of in Page's own document.
  Write(u"page.xml",
        "<XMLGram><Invoke Name=\"I\"><XMLService>Price</XMLService><OutputDestination>CONTEXT</OutputDestination>"
        "<OutputFieldName>PriceXML</OutputFieldName></Invoke></XMLGram>");
  Write(u"lib.xml",
        "<XMLGram><Assign Name=\"L\"><Fields><Field><Name>Total</Name></Field></Fields></Assign></XMLGram>");
  Write(u"uses.xml", "<XMLGram><Import Name=\"U\" XMLService=\"Lib\"/></XMLGram>");
  TXMLModule* shop = NewModule(u"Shop");
  for (auto [name, gram] :
       {std::pair{u"Price", u"price.xml"}, {u"Page", u"page.xml"}, {u"Lib", u"lib.xml"}, {u"Uses", u"uses.xml"}}) {
    TXMLComponent* action = NewAction(shop, name);
    action->SetXMLGram(gram);
    action->SetXMLPath(folder);
  }
  collection->Add(shop);
  // The Assign grams copy context values of the listed field names into their output, so both
  // values must be set before a document is created.
  Context()->SetValue(u"Amount", u"42");
  Context()->SetValue(u"Total", u"7");

  IXMLService* page = collection->GetXMLService(u"Page").get();
  ASSERT_TRUE(dynamic_cast<IXMLService2*>(page));
  TComPtr<IXMLCursor> doc = dynamic_cast<TXMLService*>(page)->CreateDocument(nullptr, nullptr);
  EXPECT_TRUE(Contains(Context()->GetValue(u"PriceXML"), u"<Amount>42</Amount>"))
      << U8(Context()->GetValue(u"PriceXML"));

  TComPtr<IXMLCursor> uses =
      dynamic_cast<TXMLService*>(collection->GetXMLService(u"Uses").get())->CreateDocument(nullptr, nullptr);
  ASSERT_TRUE(uses);
  EXPECT_TRUE(Contains(uses->GetXML(), u"<Total>7</Total>")) << U8(uses->GetXML());
  // The imported gram is the collection's, prepared once under its full path.
  EXPECT_EQ(collection->GetImportedXMLGrams()->GetCount(), 1);

  // One instruction of a service's gram, alone.
  TComPtr<IXMLCursor> output(new TXMLCursor());
  output->LoadXML(u"<Out/>");
  // The result is added to the document the caller supplies, which therefore needs a root element
  // beforehand.
  collection->ExecuteXMLInstruction(u"Lib", u"L", nullptr, output.get());
  EXPECT_TRUE(Contains(output->GetXML(), u"<Total>7</Total>")) << U8(output->GetXML());
  // An unknown instruction raises and is logged too. The message is searched for its core, so text
  // around it does not matter.
  EXPECT_NE(U8(MessageOf([&] {
              collection->ExecuteXMLInstruction(u"Lib", u"Gone", nullptr, output.get());
            })).find("Cannot find XMLInstruction Gone"),
            std::string::npos);
  EXPECT_GE(request->GetLogErrors()->IndexOf(u"TXMLCollection.ExecuteXMLInstruction - XMLInstruction=Lib "
                                             u"XMLInstruction=Gone"),
            0);
}

// ---- hooks ----------------------------------------------------------------------------------

TEST_F(XMLCollectionTest, HooksRunInOrderAndAFailureStopsThemWithTheContainerValuesRestored) {
  // A global switch, set before the hooks run because record reads the call stack text. The last
  // line of the test turns it off again for the tests that follow.
  StackTraceActive = true;
  TXMLModule* shop = NewModule(u"Shop");
  // Makes a handler that writes down the context as it is while the hook runs; afterwards the
  // container values are restored and could no longer be observed. The name is kept as a pointer,
  // which is fine for string literals.
  auto record = [this](const char* name) {
    return [this, name] {
      Steps().push_back(
          std::string(name) + " container=" + U8(Context()->GetValue(u"Tavrik_ContainerName")) +
          " skip=" + U8(Context()->GetValue(u"Tavrik_SkipContainer")) +
          (Contains(request->GetCallStackText(), u"EventSignature[Orders.AfterXSL] Hook[audit]") ? " stacked" : ""));
    };
  };
  NewHandledAction(shop, u"First", record("First"));
  NewHandledAction(shop, u"Broken", [] { throw Exception(u"hook failed"); });
  NewHandledAction(shop, u"Last", record("Last"));
  collection->Add(shop);
  // The fields are the action to run, whether it goes to an asynchronous request, the container
  // name and skip value in force during the hook, and the hook's name as the call stack shows it.
  app.AddHook(u"Orders.AfterXSL", {u"First", false, u"Box", u"0", u"audit"});
  // No component named Mail exists in the module. That does no harm, since this hook is queued as
  // a request with Action=Mail and not run here.
  app.AddHook(u"Orders.AfterXSL", {u"Mail", true, u"", u"", u"later"});
  app.AddHook(u"Orders.AfterXSL", {u"Broken", false, u"", u"", u"broken"});
  app.AddHook(u"Orders.AfterXSL", {u"Last", false, u"", u"", u"last"});
  // Values of the surrounding container, different from the Box and 0 of the first hook, so that
  // the checks below can tell a restored value from one left behind.
  Context()->SetValue(u"Tavrik_ContainerName", u"Outer");
  Context()->SetValue(u"Tavrik_SkipContainer", u"1");

  TComPtr<IXMLCursor> output(new TXMLCursor());
  output->LoadXML(u"<document/>");
  std::string message = U8(MessageOf([&] { collection->ExecuteHooks(u"Orders.AfterXSL", nullptr, output.get()); }));
  EXPECT_NE(message.find("hook failed"), std::string::npos) << message;
  // First ran with its own container values, Mail was queued, Broken recorded nothing before it
  // threw, and Last was not reached.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"First container=Box skip=0 stacked"}));
  EXPECT_EQ(Context()->GetValue(u"Tavrik_ContainerName"), u"Outer");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_SkipContainer"), u"1");
  // The request queued before the failure stays queued; the exception does not take it back.
  ASSERT_EQ(request->GetAsyncRequests()->size(), 1u);
  EXPECT_EQ((*request->GetAsyncRequests())[0]->GetContext()->GetValue(u"Action"), u"Mail");
  EXPECT_TRUE(Contains(request->GetLogItems() + request->GetLogErrors()->GetText(),
                       u"TXMLCollection.ExecuteHooks - EventSignature[Orders.AfterXSL]"));
  EXPECT_EQ(request->GetCallStack()->Count(), 0);

  // Without hooks nothing runs, not even with no request being served.
  collection->SetXMLRequest(nullptr);
  collection->ExecuteHooks(u"Orders.Nothing", nullptr, nullptr);
  StackTraceActive = false;
}

// Mended: an owner event that a code handler starts runs the hooks
// registered under its signature, also when they were registered after the
// service read its definition.
TEST_F(XMLCollectionTest, AServiceEventStartedByItsHandlerRunsTheHooks) {
  TXMLModule* shop = NewModule(u"Shop");
  // Put together by hand because NewAction sets no handler, and AfterXMLService should be in place
  // before Loaded, as in NewHandledAction.
  auto* orders = new TXMLComponent(shop);
  orders->SetName(u"Orders");
  orders->AfterXMLService = [](TObject*, IXMLService*) { Steps().push_back("AfterXMLService"); };
  orders->Loaded();
  NewHandledAction(shop, u"Audit", [] { Steps().push_back("Audit"); });
  collection->Add(shop);
  // The signature is the component's name, a dot and the event's name. The component's own handler
  // runs first and the hook after it, which the order of the two steps proves.
  app.AddHook(u"Orders.AfterXMLService", {u"Audit", false, u"", u"", u"audit"});
  dynamic_cast<TXMLService*>(collection->GetXMLService(u"Orders").get())->CreateDocument(nullptr, nullptr);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"AfterXMLService", "Audit"}));
}

// ---- statistics, pivots, caches ----------------------------------------------------------

TEST_F(XMLCollectionTest, NamedStatisticsFollowTheirStackWhileTheSwitchIsOn) {
  // StatsActive is global, so its value is saved here and put back as soon as the last StopStats
  // is done.
  const bool saved = StatsActive;
  StatsActive = false;
  // While the switch is off, StartStats pushes nothing, so no entry named Off may exist later: the
  // single entry counted below is Page.
  collection->StartStats(u"Off");
  EXPECT_EQ(collection->StatsStack().Count(), 0);
  StatsActive = true;
  collection->StopStats();  // an empty stack: nothing
  collection->StartStats(u"Page");
  // Nested in the first measurement and differing in case alone. Both end up in one entry, whose
  // count is therefore 2, and two stops empty the stack.
  collection->StartStats(u"page");
  collection->StopStats();
  collection->StopStats();
  StatsActive = saved;
  EXPECT_EQ(collection->StatsStack().Count(), 0);
  ASSERT_EQ(collection->GetNamedStats()->GetCount(), 1);
  auto* stats = dynamic_cast<TNamedStats*>(collection->GetNamedStats()->GetObject(u"PAGE").get());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Stats.Count.load(), 2);
}

TEST_F(XMLCollectionTest, PivotsAndUnpivotsMoveFieldsBetweenTheContextAndADocument) {
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  Context()->SetValue(u"City", u"Lyon");
  // Marks Zip as sent by a client, while City is set without the mark. One marked field is enough
  // to mark the combined value Address.
  marks->SetClientValue(u"Zip", u"69000");
  // Spaces around a name are trimmed and empty names skipped, so "City, Zip,," yields two
  // elements. The second argument names both the root element and the context value that receives
  // the document.
  collection->Unpivot(u"City, Zip,,", u"Address");
  EXPECT_EQ(TrimW(Context()->GetValue(u"Address")), u"<Address><City>Lyon</City><Zip>69000</Zip></Address>");
  bool client = false;
  marks->GetValueAndMark(u"Address", client);
  EXPECT_TRUE(client);  // it holds a value a client sent

  // Both fields are blanked so that the values found after Pivot can have come from the Address
  // document alone.
  Context()->SetValue(u"City", u"");
  Context()->SetValue(u"Zip", u"");
  collection->Pivot(u"Address");
  EXPECT_EQ(Context()->GetValue(u"City"), u"Lyon");
  EXPECT_EQ(Context()->GetValue(u"Zip"), u"69000");

  // Unpivot reads what the target value already holds. An element left open does not parse, so the
  // call raises and logs the offending text instead of overwriting it.
  Context()->SetValue(u"Bad", u"<open>");
  EXPECT_NE(U8(MessageOf([&] { collection->Unpivot(u"City", u"Bad"); })), "<no exception>");
  EXPECT_TRUE(
      Contains(request->GetLogErrors()->GetText(), u"TXMLCollection.Unpivot - Invalid XML document in Bad - <open>"));
}

TEST_F(XMLCollectionTest, CacheItemsAreRemovedByDroppingTheirObject) {
  TComPtr<IXMLContext2> cache;
  ASSERT_TRUE(Supports(collection->GetXMLCache(), cache));
  cache->SetValueAndObject(u"Page", u"1", static_cast<IUnknown*>(collection->CreateXMLCursor().get()));
  // Removing an unknown name must not create an entry for it as a side effect.
  collection->RemoveXMLCacheItem(u"Absent");
  EXPECT_EQ(cache->IndexOf(u"Absent"), -1);
  collection->RemoveXMLCacheItem(u"page");
  // The entry itself stays at index 0 and has merely lost its object, so code that asks the cache
  // must test the object and not just the presence of the name.
  ASSERT_EQ(cache->IndexOf(u"Page"), 0);
  EXPECT_FALSE(cache->GetObject(u"Page"));
  // With the application's shared cache, every collection has the one map.
  app.SharedXMLCacheActive = true;
  EXPECT_EQ(collection->GetXMLCache().get(), static_cast<IXMLContext*>(app.SharedXMLCache.get()));
  EXPECT_EQ(NewCollection(u"Async")->GetXMLCache().get(), collection->GetXMLCache().get());
}

// ---- variables ------------------------------------------------------------------------------

TEST_F(XMLCollectionTest, VariablesComeFromTheContextThenTheInitParametersThenTheStandardParameters) {
  // Both exists in the context and the init parameters, Site in the init and the standard
  // parameters, Brand in the standard parameters alone. Each name thus tests one step of the
  // order.
  app.InitParams->SetValue(u"Both", u"init");
  app.InitParams->SetValue(u"Site", u"init-site");
  app.StandardParams = TComPtr<IXMLCursor>(new TXMLCursor());
  app.StandardParams->LoadXML(u"<Std><Brand>std-brand</Brand><Site>std-site</Site></Std>");
  Context()->SetValue(u"Both", u"ctx");
  // An unknown name and the malformed {$Broken[} expand to nothing, which leaves three slashes in
  // a row after std-brand. {$open has no closing brace and is copied as it stands. Names match in
  // any case, as {$site} shows.
  EXPECT_EQ(collection->ExpandVariables(u"{$Both}/{$site}/{$Brand}/{$None}/{$Broken[}/{$open"),
            u"ctx/init-site/std-brand///{$open");
  collection->SetXMLRequest(nullptr);
  // Without a request the text comes back unexpanded, although the init parameters could supply
  // Both.
  EXPECT_EQ(collection->ExpandVariables(u"{$Both}"), u"{$Both}");
}

// Mended: a template takes init and standard parameters like every
// expansion; values a client sent are HTML-escaped, others stay as written.
TEST_F(XMLCollectionTest, TemplatesExpandLikeEveryTextAndEscapeClientValues) {
  app.InitParams->SetValue(u"Site", u"Tavrik");
  app.StandardParams = TComPtr<IXMLCursor>(new TXMLCursor());
  // Parsing turns the entity into a plain ampersand, and the expected text holds B&B: a standard
  // parameter is inserted without escaping.
  app.StandardParams->LoadXML(u"<Std><Brand>B&amp;B</Brand></Std>");
  Write(u"page.htm", "<p>{$Name}</p><p>{$Site}</p><i>{$Brand}</i>{$Markup}");
  TXMLModule* shop = NewModule(u"Shop");
  TXMLComponent* page = NewAction(shop, u"Page");
  page->SetXSL(u"page.htm");
  page->SetXMLPath(folder);
  collection->Add(shop);
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // Name and Markup both contain tags and differ in the client mark. The marked one comes out
  // escaped, including its quotes as &#39;, while the <b> element goes through as markup.
  marks->SetClientValue(u"Name", u"<script>alert('x')</script>");
  Context()->SetValue(u"Markup", u"<b>bold</b>");
  EXPECT_EQ(page->GetXMLService()->LoadTemplate(Context()),
            u"<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p><p>Tavrik</p><i>B&B</i><b>bold</b>");
}

// ---- the dispatch thread -----------------------------------------------------------------

class TWaitingThread : public TCustomXMLCollectionThread {
 public:
  // Keeps a reference to the caller's flag, so the flag must outlive the thread. The test declares
  // it before creating any thread.
  explicit TWaitingThread(std::atomic<bool>& ended) : TCustomXMLCollectionThread(u"Pool[User]"), FEnded(ended) {}

 protected:
  // The wait has a time limit, so the loop looks at Terminated again even if nobody sets the
  // event. The flag is set after the loop, which makes true mean that the body has left its
  // waiting.
  void Execute() override {
    while (!Terminated()) StartEvent.WaitFor(5000);
    FEnded = true;
  }

 private:
  // Atomic because the thread writes it while the test's thread reads it.
  std::atomic<bool>& FEnded;
};

TEST_F(XMLCollectionTest, TheDispatchThreadIsStoppedAndJoinedWhenTheCollectionIsFreed) {
  std::atomic<bool> ended{false};
  auto* thread = new TWaitingThread(ended);
  // The event names are a prefix and the object's address in decimal, so two threads alive at the
  // same time cannot share a name.
  EXPECT_EQ(thread->StartEventName, u"SE" + IntToStrW(int64_t(reinterpret_cast<uintptr_t>(thread))));
  EXPECT_EQ(thread->FinishEventName, u"FE" + IntToStrW(int64_t(reinterpret_cast<uintptr_t>(thread))));
  EXPECT_EQ(thread->ThreadClassName(), u"Pool[User]");
  TXMLCollection* pooled = new TXMLCollection();
  // The thread is attached before it starts, so its body does not run without a collection.
  pooled->SetDispatchThread(thread);
  thread->Start();
  EXPECT_EQ(thread->Collection.load(), pooled);
  pooled->Free();
  // Read at once, without waiting: this holds only if Free ends the thread and joins it before
  // returning.
  EXPECT_TRUE(ended);  // its body ended before Free returned

  // A thread freed first takes itself off its collection.
  auto* early = new TWaitingThread(ended);
  // This thread is not started; deleting it must still clear the collection's pointer, or the
  // collection would later try to stop an object that no longer exists.
  collection->SetDispatchThread(early);
  delete early;
  EXPECT_EQ(collection->GetDispatchThread(), nullptr);
}

}  // namespace
