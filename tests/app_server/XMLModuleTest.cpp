/*
 * Exercises modules built on TXMLModule, from creation and form reading to handler lookup, request
 * context, initialisation and creation by registered class name. Where the stored form matters,
 * modules come from CreateXMLModule or CreateModule, which return them with the form read and
 * OnCreate already fired; the other tests construct TXMLModule directly. Two things outlive a
 * single test: the class registry, and the CheckFileAge switch, which one test changes and puts
 * back.
 */
#include "app_server/XMLModule.h"

#include <gtest/gtest.h>

#include "app_server/XMLComponent.h"
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// Supplies its form in code instead of a resource. Created counts how often OnCreate fired, so a
// test can tell once from never or twice.
class TCustomersWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TCustomersWM"; }
  int Created = 0;
  void Lookup(TObject*, bool& Handled) { Handled = true; }

 protected:
  // The virtual call reaches this override only after the TXMLModule constructor has finished; a
  // call from inside that constructor would run the base version.
  bool ReadStoredForm() override {
    PublishMethod(u"Lookup", &TCustomersWM::Lookup);
    OnCreate = [this](TObject*) { ++Created; };
    return true;
  }
};

// A derived class that keeps the base stored form: it has none.
class TEmptyWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TEmptyWM"; }
};

TEST(XMLModuleTest, XMLPathEndsWithOneBackslash) {
  TXMLModule m(nullptr);
  // Only the first entry names std::pair: it fixes the element type, and the other braces convert
  // to it. The empty path must stay empty, because a lone backslash would mean the root of the
  // current drive.
  for (auto [given, stored] : {std::pair{u"C:\\app\\xml", u"C:\\app\\xml\\"},
                               {u"C:\\app\\xml\\", u"C:\\app\\xml\\"},
                               {u"xml", u"xml\\"},
                               {u"", u""}}) {
    m.SetXMLPath(given);
    EXPECT_EQ(m.GetXMLPath(), stored);
  }
}

TEST(XMLModuleTest, StoredFormIsReadAndOnCreateFires) {
  std::unique_ptr<TCustomersWM> m(CreateXMLModule<TCustomersWM>(nullptr));
  EXPECT_EQ(m->Created, 1);
  // Creation and initialisation are separate steps: OnCreate has run, yet the module still waits
  // for Initialize.
  EXPECT_TRUE(m->NeedToInitialize());
  EXPECT_NE(m->GetConfig(), nullptr);
}

TEST(XMLModuleTest, ClassWithoutStoredFormWritesOneDebugLine) {
  TraceCapture trace;
  std::unique_ptr<TEmptyWM> m(CreateXMLModule<TEmptyWM>(nullptr));
  EXPECT_EQ(trace.Count(u"TEmptyWM 4 TXMLModule.Create - DFM resource not found for TEmptyWM"), 1);
  EXPECT_EQ(m->GetComponentCount(), 0);
  std::unique_ptr<TXMLModule> plain(CreateXMLModule<TXMLModule>(nullptr));
  EXPECT_EQ(trace.Count(u"DFM resource not found"), 1);  // the base class reads no form
}

TEST(XMLModuleTest, FindEventHandlerInTheModuleAndThroughTheCollection) {
  TraceCapture trace;
  auto collection = NewTestCollection();
  // Held by a raw pointer because the collection becomes its owner below; a unique_ptr here would
  // free it a second time.
  TCustomersWM* customers = CreateXMLModule<TCustomersWM>(nullptr);
  std::unique_ptr<TEmptyWM> other(CreateXMLModule<TEmptyWM>(nullptr));
  customers->SetName(u"Customers");
  other->SetName(u"Other");
  collection->Add(customers);  // the collection owns it now
  // Links the module to the collection without adding it, so the unique_ptr remains its owner.
  other->SetXMLCollection(collection.get());

  TMethod method;
  // An empty module name searches the module itself.
  customers->FindEventHandler(WideString(), u"lookup", method);  // case-insensitive
  EXPECT_EQ(method.Data, customers);
  bool handled = false;
  method.As<void(TObject*, bool&)>()(nullptr, handled);
  EXPECT_TRUE(handled);

  other->FindEventHandler(u"customers", u"Lookup", method);
  EXPECT_EQ(method.Data, customers);
  // As yields an empty function when the requested signature differs from the published one, so a
  // handler is not called with the wrong arguments.
  EXPECT_FALSE(bool(method.As<void(TObject*)>()));  // another handler form
  EXPECT_TRUE(trace.Lines.empty() || trace.Count(u"not found - ") == 0);

  // The method variable still holds the previous hit, so this also shows that a failed lookup
  // clears it.
  other->FindEventHandler(u"Nowhere", u"Lookup", method);
  EXPECT_FALSE(method.Assigned());
  EXPECT_EQ(trace.Count(u"TEmptyWM 2 Module not found - Self.Name[Other] ModuleName[Nowhere] MethodName[Lookup]"), 1);
  other->FindEventHandler(u"Customers", u"Missing", method);
  EXPECT_FALSE(method.Assigned());
  EXPECT_EQ(trace.Count(u"Event handler not found - Self.Name[Other] ModuleName[Customers] MethodName[Missing]"), 1);
  // Without a collection only the module's own methods are found.
  customers->SetXMLCollection(nullptr);
  // Even the module's own name is not resolved now, as a non-empty module name is looked up
  // through the collection.
  customers->FindEventHandler(u"Customers", u"Lookup", method);
  EXPECT_FALSE(method.Assigned());
}

TEST(XMLModuleTest, ContextOfTheCollectionsCurrentRequest) {
  TXMLModule m(nullptr);
  EXPECT_FALSE(m.GetContext());
  auto collection = NewTestCollection();
  m.SetXMLCollection(collection.get());
  EXPECT_FALSE(m.GetContext());  // no current request
  auto request = MakeRequest();
  collection->SetXMLRequest(request.get());
  EXPECT_EQ(m.GetContext().get(), request->GetContext().get());
}

// A failing OnInitialize leaves the flag set, so a later Initialize can try again. The error keeps
// its type and gains a first line naming the module.
TEST(XMLModuleTest, InitializeClearsTheFlagOnlyWhenItSucceeds) {
  TXMLModule m(nullptr);
  m.SetName(u"Sales");
  m.OnInitialize = [](TObject*) { throw EUser(u"no data source"); };
  try {
    m.Initialize();
    FAIL();
  } catch (const EUser& e) {
    EXPECT_EQ(e.Message(), u"TXMLModule.Initialize - Name=Sales\r\nno data source");
  }
  EXPECT_TRUE(m.NeedToInitialize());
  int calls = 0;
  // Adds one only when the sender is this module, so the count checks the argument too.
  m.OnInitialize = [&](TObject* sender) { calls += sender == &m; };
  m.Initialize();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(m.NeedToInitialize());
}

TEST(XMLModuleTest, ChangedServicesFileAsksForInitialisation) {
  // The switch is shared by the whole process. The checks below are EXPECT, not ASSERT, so a
  // failed one still lets the test reach the line that restores it.
  bool saved = CheckFileAge.load();
  WideString file = u"C:\\apptest\\module\\services.xml";
  win::ForceDirectories(u"C:\\apptest\\module");
  win::DeleteFile(file);
  WriteStringToFile(u"<XMLServices/>", file, false);
  TXMLModule m(nullptr);
  m.Initialize();
  m.ServicesFileName = file;
  m.ServicesFileAge = GetFileAge(file);
  CheckFileAge = true;
  EXPECT_FALSE(m.NeedToInitialize());
  // A recorded age one less than the real one stands for a file that changed after it was read.
  m.ServicesFileAge -= 1;
  CheckFileAge = false;
  EXPECT_FALSE(m.NeedToInitialize());  // the switch is off
  CheckFileAge = true;
  EXPECT_TRUE(m.NeedToInitialize());
  m.ServicesFileAge += 1;
  EXPECT_TRUE(m.NeedToInitialize());  // the flag stays set until Initialize
  m.Initialize();
  m.ServicesFileName.clear();
  EXPECT_FALSE(m.NeedToInitialize());  // no services file, no age to follow
  CheckFileAge = saved;
}

TEST(ModuleClassRegistryTest, RegistersEachNameOnceInOrder) {
  AddModuleClass<TCustomersWM>(u"TCustomersWM");
  AddModuleClass<TEmptyWM>(u"TEmptyWM");
  // The ignored call names a different class, so the module created below, a TCustomersWM, proves
  // that the first registration was kept.
  AddModuleClass<TEmptyWM>(u"tcustomerswm");  // a name already present is ignored
  TWideStrings* registry = ModuleClassRegistry();
  ASSERT_NE(registry, nullptr);
  int customers = registry->IndexOf(u"TCustomersWM");
  int empty = registry->IndexOf(u"TEmptyWM");
  ASSERT_GE(customers, 0);
  EXPECT_LT(customers, empty);
  auto* item = static_cast<TModuleClassItem*>(registry->GetObject(customers));
  EXPECT_EQ(item->Name, u"TCustomersWM");
  EXPECT_EQ(item->Language, kCompiledModuleTag);

  std::unique_ptr<TXMLModule> m(CreateModule(u"TCustomersWM", item));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ClassName(), u"TCustomersWM");
  EXPECT_EQ(static_cast<TCustomersWM*>(m.get())->Created, 1);
  EXPECT_EQ(m->GetOwner(), nullptr);

  EXPECT_EQ(CreateModule(u"None", nullptr), nullptr);
  // Works on a copy, because the registry's own entry must keep its language for later lookups.
  TModuleClassItem script = *item;
  script.Language = u"Script";
  EXPECT_EQ(CreateModule(u"TCustomersWM", &script), nullptr);
}

TEST(ModuleClassRegistryTest, ConstructorFailureNamesTheClass) {
  TModuleClassItem item;
  item.Name = u"TBrokenWM";
  item.Language = WideString(kCompiledModuleTag);
  // The lambda spells out its return type because its body only throws, from which the compiler
  // would deduce void.
  item.ModuleClass = {u"TBrokenWM", [](TComponent*) -> TXMLModule* { throw Exception(u"no form"); }};
  try {
    CreateModule(u"TBrokenWM", &item);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TXMLApplication.CreateNewXMLCollection - Create TBrokenWM\r\nno form");
  }
}

TEST(ComponentTest, OwnerFreesItsComponentsAndFindsThemByName) {
  auto* owner = new TXMLModule(nullptr);
  auto* a = new TXMLComponent(owner);
  a->SetName(u"Orders");
  auto* b = new BusinessService(owner);
  b->SetName(u"Invoices");
  EXPECT_EQ(owner->FindComponent(u"orders"), a);
  EXPECT_EQ(owner->GetComponentCount(), 2);
  // A deleted component must leave its owner's list, or deleting the owner below would free it
  // twice.
  delete a;
  EXPECT_EQ(owner->GetComponentCount(), 1);
  EXPECT_EQ(owner->FindComponent(u"Orders"), nullptr);
  delete owner;  // frees b
}

}  // namespace
