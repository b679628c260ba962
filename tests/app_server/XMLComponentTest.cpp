/*
 * Exercises the components as wrappers round the TXMLService that GetXMLService returns: a value
 * set on the component is read back from the service, and an event is raised by calling the
 * service's callback directly. A handler assigned to a component takes effect only through a setup
 * step (Loaded, SetupEvents or the creation of the module), so tests assign before that step and
 * fire after it. TOrdersWM supplies a module with both kinds of component, and its Calls list
 * shows which handler ran. The BusinessService and WebForm tests look at the arguments object
 * handed to their handlers.
 */
#include "app_server/XMLComponent.h"

#include <gtest/gtest.h>

#include "app_server/XMLModule.h"
#include "foundation/XMLCursor.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace {

// A module whose stored form holds one TXMLComponent and one BusinessService
// and publishes two handler methods.
class TOrdersWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TOrdersWM"; }

  // Both stay null until ReadStoredForm has run, so they can be used only on a module made by
  // CreateXMLModule.
  TXMLComponent* Orders = nullptr;
  BusinessService* Invoices = nullptr;
  // Handler names in the order they ran. The list grows with each firing, so a test that fires
  // again clears it first.
  std::vector<WideString> Calls;

  // Sets Handled while ModuleBeforeXMLService leaves it alone, so the flag as well as the log
  // tells the two apart.
  void OrdersBeforeXMLService(TObject*, IXMLService*, bool& Handled) {
    Calls.push_back(u"OrdersBeforeXMLService");
    Handled = true;
  }
  void ModuleBeforeXMLService(TObject*, IXMLService*, bool&) { Calls.push_back(u"ModuleBeforeXMLService"); }

 protected:
  bool ReadStoredForm() override {
    // Publishing comes first because MethodAddress below finds the method by this name.
    // ModuleBeforeXMLService is assigned to nothing here; it is published so that BindEventMethod
    // can find it later.
    PublishMethod(u"OrdersBeforeXMLService", &TOrdersWM::OrdersBeforeXMLService);
    PublishMethod(u"ModuleBeforeXMLService", &TOrdersWM::ModuleBeforeXMLService);
    Orders = new TXMLComponent(this);
    Orders->SetName(u"Orders");
    Orders->BeforeXMLService = MethodAddress(u"OrdersBeforeXMLService").As<void(TObject*, IXMLService*, bool&)>();
    Invoices = new BusinessService(this);
    Invoices->SetName(u"Invoices");
    // This handler answers through e->Handled rather than a bool reference, and BusinessService
    // has to carry that answer back to the bool that the service's caller passed.
    Invoices->BeforeXMLService = [this](IXMLService*, TBeforeXMLServiceEventArgs* e) {
      Calls.push_back(u"InvoicesHandler");
      e->Handled = true;
    };
    return true;
  }
};

// Runs the callback alone, with no script or hooks. A missing callback gives false just as a
// handler that sets nothing does, so tests also look at Calls or at the callback itself.
bool FireBeforeXMLService(TCustomXMLComponent& component) {
  bool handled = false;
  TXMLService* s = component.GetXMLService();
  if (s->BeforeXMLService) s->BeforeXMLService(s, s, handled);
  return handled;
}

// One leading separator is dropped, so \xml\orders.xml is stored as xml\orders.xml. A path with a
// drive, a share path that begins with two backslashes, a relative path and empty text stay as
// given.
TEST(XMLComponentTest, FileSettingsLoseALeadingSeparatorWithoutDrive) {
  struct Case {
    const char16_t* given;
    const char16_t* stored;
  } cases[] = {
      {u"\\xml\\orders.xml", u"xml\\orders.xml"},
      {u"/xml/orders.xml", u"xml/orders.xml"},
      {u"C:\\xml\\orders.xml", u"C:\\xml\\orders.xml"},
      {u"xml\\orders.xml", u"xml\\orders.xml"},
      {u"\\\\server\\share\\a.xsl", u"\\\\server\\share\\a.xsl"},
      {u"", u""},
  };
  TXMLComponent c(nullptr);
  for (const Case& k : cases) {
    c.SetXMLGram(k.given);
    c.SetXSL(k.given);
    c.SetPreXSL(k.given);
    EXPECT_EQ(c.GetXMLGram(), k.stored);
    EXPECT_EQ(c.GetXSL(), k.stored);
    EXPECT_EQ(c.GetPreXSL(), k.stored);
    c.SetXMLPath(k.given);  // stored as given
    EXPECT_EQ(c.GetXMLPath(), k.given);
  }
}

TEST(XMLComponentTest, PropertiesLiveInTheService) {
  TXMLComponent c(nullptr);
  EXPECT_EQ(c.GetScope(), scPublic);
  c.SetName(u"Orders");
  c.SetNextAction(u"List");
  TWideStrings params;
  params.Add(u"ID");
  params.Add(u"Page");
  c.SetInputParams(params);
  // Emptying the caller's list shows that SetInputParams took a copy: the service still lists ID
  // and Page below.
  params.Clear();
  TXMLService* s = c.GetXMLService();
  EXPECT_EQ(static_cast<IXMLService*>(s)->GetName(), u"Orders");
  EXPECT_EQ(s->NextAction, u"List");
  EXPECT_EQ(s->InputParams.GetText(), u"ID\r\nPage\r\n");
}

TEST(XMLComponentTest, AServiceFailureBecomesAnExceptionWithItsMessage) {
  TXMLComponent c(nullptr);
  c.SetName(u"Orders");
  try {
    // The component belongs to no collection, so the service's request fails. FAIL catches a
    // silent return, and an exception of another type is not caught here and fails the test as
    // well.
    c.Execute();
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TXMLService.GetXMLRequest - XMLCollection is nil");
  }
}

TEST(XMLComponentTest, HandlerReachesTheServiceUntilRemovedAndSetUpAgain) {
  std::unique_ptr<TOrdersWM> module(CreateXMLModule<TOrdersWM>(nullptr));
  EXPECT_EQ(module->Orders->GetXMLService()->GetModule(), module.get());
  // Creating the module has already connected the handler, so no SetupEvents call is needed before
  // firing.
  EXPECT_TRUE(FireBeforeXMLService(*module->Orders));
  EXPECT_EQ(module->Calls, std::vector<WideString>{u"OrdersBeforeXMLService"});

  module->Orders->BeforeXMLService = nullptr;
  EXPECT_TRUE(bool(module->Orders->GetXMLService()->BeforeXMLService));  // not seen before SetupEvents
  module->Orders->SetupEvents();
  EXPECT_FALSE(bool(module->Orders->GetXMLService()->BeforeXMLService));
}

TEST(XMLComponentTest, ComponentOutsideAModuleHasNoResolver) {
  TXMLComponent c(nullptr);
  // Called by hand because no module loads this component.
  c.Loaded();
  EXPECT_EQ(c.GetXMLService()->GetModule(), nullptr);
  EXPECT_FALSE(bool(c.GetXMLService()->GetResolver()));
}

TEST(XMLComponentTest, DefinitionBindingReplacesTheBusinessServiceHandler) {
  std::unique_ptr<TOrdersWM> module(CreateXMLModule<TOrdersWM>(nullptr));
  TXMLService* s = module->Invoices->GetXMLService();
  EXPECT_EQ(s->GetModule(), nullptr);  // BusinessService clears it
  EXPECT_TRUE(FireBeforeXMLService(*module->Invoices));
  EXPECT_EQ(module->Calls, std::vector<WideString>{u"InvoicesHandler"});

  // Without a resolver a service event keeps its callback.
  s->BindEventMethod(TXMLServiceEvent::BeforeXMLService, WideString(), u"ModuleBeforeXMLService");
  module->Calls.clear();
  FireBeforeXMLService(*module->Invoices);
  EXPECT_EQ(module->Calls, std::vector<WideString>{u"InvoicesHandler"});

  // The collection sets the resolver to the module that holds the component.
  s->SetModule(module.get());
  // The bind is repeated now that the service has a module in which to look the name up.
  s->BindEventMethod(TXMLServiceEvent::BeforeXMLService, WideString(), u"ModuleBeforeXMLService");
  module->Calls.clear();
  // False because the module's method only logs. InvoicesHandler would have set the flag, so it
  // was replaced and not merely followed by the new one.
  EXPECT_FALSE(FireBeforeXMLService(*module->Invoices));
  EXPECT_EQ(module->Calls, std::vector<WideString>{u"ModuleBeforeXMLService"});

  // An unknown method, or one of another handler form, leaves no callback.
  TraceCapture trace;
  // With a resolver a failed lookup empties the callback, whereas without one the old callback
  // survived above.
  s->BindEventMethod(TXMLServiceEvent::BeforeXMLService, WideString(), u"NoSuchMethod");
  EXPECT_FALSE(bool(s->BeforeXMLService));
  s->BindEventMethod(TXMLServiceEvent::AfterXMLGram, WideString(), u"ModuleBeforeXMLService");
  EXPECT_FALSE(bool(s->AfterXMLGram));
}

TEST(BusinessServiceTest, SkipComesBackAndTheDocumentsAreReleased) {
  BusinessService c(nullptr);
  TBeforeXMLGramEventArgs* seen = nullptr;
  int calls = 0;
  c.BeforeXMLGram = [&](IXMLGram*, TBeforeXMLGramEventArgs* e) {
    EXPECT_TRUE(e->InputDoc && e->OutputDoc);
    EXPECT_TRUE(!seen || seen == e);  // one arguments object, reused
    seen = e;
    ++calls;
    e->Skip = true;
  };
  // Has to follow the assignment of BeforeXMLGram, since it connects the handlers to the service.
  c.Loaded();
  auto input = MakeCom<TXMLCursor>(), output = MakeCom<TXMLCursor>();
  for (int i = 0; i < 2; ++i) {
    bool skip = false;
    c.GetXMLService()->BeforeXMLGram(nullptr, nullptr, input.get(), output.get(), skip);
    EXPECT_TRUE(skip);
    // The arguments object outlives the call but its documents do not, so a handler must not keep
    // it in order to read them later.
    EXPECT_FALSE(seen->InputDoc || seen->OutputDoc);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(bool(c.GetXMLService()->BeforeXSL));  // not an event of BusinessService
}

TEST(BusinessServiceTest, InstructionAndExceptionArguments) {
  BusinessService c(nullptr);
  c.BeforeInstruction = [](IXMLInstruction*, TBeforeInstructionEventArgs* e) {
    EXPECT_TRUE(e->Input && e->Output);
    e->Skip = true;
  };
  c.OnException = [](IXMLService*, TXMLExceptionEventArgs* e) {
    EXPECT_EQ(e->ExceptionClass, u"EUser");
    EXPECT_EQ(e->ExceptionMessage, u"refused");
    e->Handled = true;
  };
  c.Loaded();
  TXMLService* s = c.GetXMLService();
  auto doc = MakeCom<TXMLCursor>();
  bool skip = false, handled = false;
  // The handler reads only the two documents, so the other pointers can be null and one document
  // can serve as both input and output.
  s->BeforeInstruction(s, nullptr, nullptr, nullptr, doc.get(), doc.get(), skip);
  s->OnException(s, s, u"EUser", u"refused", handled);
  EXPECT_TRUE(skip);
  EXPECT_TRUE(handled);
}

TEST(WebFormTest, AfterXSLKeepsItsHTML) {
  WebForm c(nullptr);
  TAfterXSLEventArgs* args = nullptr;
  c.AfterXSL = [&](IXMLService*, TAfterXSLEventArgs* e) { args = e; };
  c.Loaded();
  TXMLService* s = c.GetXMLService();
  s->AfterXSL(s, s, u"<p>done</p>");
  // Stops here if the handler never ran, because the next line reads through the pointer.
  ASSERT_NE(args, nullptr);
  // Unlike the documents of BeforeXMLGram, the text can still be read after the event has ended.
  EXPECT_EQ(args->HTML, u"<p>done</p>");
  EXPECT_FALSE(bool(s->BeforeXSL));
}

}  // namespace
