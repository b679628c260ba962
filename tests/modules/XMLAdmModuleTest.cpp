// The administration module's stored form.
#include <gtest/gtest.h>

#include "modules/StandardModules.h"
#include "tests/modules/XMLAdmFixture.h"

namespace {

using XMLAdmModuleTest = admtest::XMLAdmFixture;

bool Lists(const WideString& events, const WideString& event) {
  return (u"," + events + u",").find(u"," + event + u",") != WideString::npos;
}

TEST_F(XMLAdmModuleTest, EveryActionIsBuiltWithItsSettingsAndHandlers) {
  ASSERT_EQ(AdmActions().size(), 41u);
  TdmdXMLAdm& module = Adm();
  EXPECT_EQ(module.GetComponentCount(), 41);
  for (const TAdmAction& row : AdmActions()) {
    SCOPED_TRACE(U8(row.Name));
    TXMLComponent* c = module.Action(row.Name);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetScope(), row.Scope);
    EXPECT_EQ(c->GetXSL(), row.XSL ? WideString(row.XSL) : WideString());
    EXPECT_EQ(c->GetXMLGram(), row.XMLGram ? WideString(row.XMLGram) : WideString());
    EXPECT_EQ(c->GetNextAction(), row.NextAction ? WideString(row.NextAction) : WideString());
    EXPECT_EQ(bool(c->BeforeXMLService), Lists(row.Events, u"BeforeXMLService"));
    EXPECT_EQ(bool(c->BeforeXMLGram), Lists(row.Events, u"BeforeXMLGram"));
    EXPECT_EQ(bool(c->AfterXMLGram), Lists(row.Events, u"AfterXMLGram"));
    EXPECT_EQ(bool(c->BeforeInstruction), Lists(row.Events, u"BeforeInstruction"));
    // The handler is the published method named after the action and the event.
    for (const char16_t* event : {u"BeforeXMLService", u"BeforeXMLGram", u"AfterXMLGram", u"BeforeInstruction"})
      EXPECT_EQ(module.MethodAddress(WideString(row.Name) + event).Assigned(), Lists(row.Events, event));
    // Every action answers in the module's pool.
    EXPECT_EQ(app.GetActionPool(row.Name), u"TavrikAdm");
  }
}

// The sample's services file keeps every setting of the form (an entry
// clears what it leaves out) and limits each action to the supervisor and
// the administrators, except the error page the server dispatches itself.
TEST(XMLAdmServicesFileTest, EveryActionButFormErrorIsForAdministrators) {
  TComPtr<TXMLCursor> file = MakeCom<TXMLCursor>();
  file->Load(admtest::ShippedFolder() + u"/XMLAdm.XMLServices.xml");
  EXPECT_EQ(file->Select(u"/XMLServices/XMLService")->GetCount(), 41);
  for (const TAdmAction& row : AdmActions()) {
    SCOPED_TRACE(U8(row.Name));
    TComPtr<IXMLCursor> entry = file->Select(u"/XMLServices/XMLService[Name='" + WideString(row.Name) + u"']");
    ASSERT_EQ(entry->GetCount(), 1);
    EXPECT_EQ(entry->GetValue(u"XSL"), row.XSL ? WideString(row.XSL) : WideString());
    EXPECT_EQ(entry->GetValue(u"XMLGram"), row.XMLGram ? WideString(row.XMLGram) : WideString());
    EXPECT_EQ(entry->GetValue(u"NextAction"), row.NextAction ? WideString(row.NextAction) : WideString());
    std::vector<WideString> allowed;
    for (TComPtr<IXMLCursor> who = entry->Select(u"Security/*"); !who->GetEOF(); who->Next())
      allowed.push_back(who->GetName() + u":" + who->GetValue(u"."));
    if (WideString(row.Name) == u"FormError") EXPECT_TRUE(allowed.empty());
    else EXPECT_EQ(allowed, (std::vector<WideString>{u"Group:ADM", u"User:SUPERVISOR"}));
  }
}

TEST(XMLAdmRegistrationTest, TheAdministrationModuleComesFirst) {
  std::vector<TModuleClass> classes = StandardModuleClasses();
  ASSERT_FALSE(classes.empty());
  EXPECT_EQ(classes.front().ClassName, u"TdmdXMLAdm");
}

}  // namespace
