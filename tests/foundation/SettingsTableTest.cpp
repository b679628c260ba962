// The typed settings of a set of init parameters: texts as given, numbers
// read (a bad one as its fallback), the absent ones as the table's default
// or none.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/SettingsTable.h"
#include "foundation/XMLContext.h"
#include "platform/com/AutoObject.h"

namespace {

// Each case gives at most one parameter to a fresh context, so what it checks cannot come from a
// neighbouring case. A bad number and an absent one are kept apart: "soon" as the receive time-out
// reads as 2000, while no value at all reads as something that tests false.
TEST(SettingsTable, TheMailMessengerDirectoryAndScriptSettingsAreReadOnce) {
  struct Case {
    const char16_t* name;
    const char16_t* value;  // nullptr: not given
    // A predicate rather than an expected value, because the fields differ in type: texts, numbers
    // that may be missing, and flags.
    std::function<bool(const TServerSettings&)> holds;
    const char* what;
  };
  const Case cases[] = {
      {u"SMTP_Password", u" a b ", [](const TServerSettings& s) { return s.SMTPPassword == u" a b "; }, "blanks kept"},
      {u"SMTP_Host", u"mail.example", [](const TServerSettings& s) { return s.SMTPHost == u"mail.example"; }, "host"},
      {u"SMTP_Port", u"2525", [](const TServerSettings& s) { return s.SMTPPort == 2525; }, "port"},
      {u"SMTP_Port", nullptr, [](const TServerSettings& s) { return !s.SMTPPort; }, "no port"},
      {u"SMTP_ReceiveTimeOut", u"soon", [](const TServerSettings& s) { return s.SMTPReceiveTimeOutMs == 2000; },
       "receive fallback"},
      {u"SMTP_ReceiveTimeOut", nullptr, [](const TServerSettings& s) { return !s.SMTPReceiveTimeOutMs; },
       "no receive time-out"},
      {u"SMTP_MailTimeOut", u"500", [](const TServerSettings& s) { return s.SMTPMailTimeOutMs == 500; }, "mail"},
      {u"SMTP_DirectMail", u"true", [](const TServerSettings& s) { return s.SMTPDirectMail == u"true"; }, "direct"},
      {u"IM_Port", u"5222", [](const TServerSettings& s) { return s.IMPort == 5222; }, "messenger port"},
      {u"IM_QuitSession", nullptr, [](const TServerSettings& s) { return s.IMQuitSession; }, "quit by default"},
      {u"IM_QuitSession", u"0", [](const TServerSettings& s) { return !s.IMQuitSession; }, "kept open"},
      {u"LDAP_UserURL", u"ldap://d/cn={$UserName}",
       [](const TServerSettings& s) { return s.LDAPUserURL == u"ldap://d/cn={$UserName}"; }, "directory"},
      {u"Tavrik_ScriptTimeOut", u"250", [](const TServerSettings& s) { return s.ScriptTimeOutMs == 250; }, "limit"},
      {u"Tavrik_ScriptTimeOut", u"abc", [](const TServerSettings& s) { return s.ScriptTimeOutMs == 30000; },
       "limit fallback"},
      {u"Tavrik_ScriptTimeOut", nullptr, [](const TServerSettings& s) { return !s.ScriptTimeOutMs; }, "no limit"},
      {u"Tavrik_GZIPCompression", u"9", [](const TServerSettings& s) { return s.GZIPCompression == 9; }, "level"},
  };
  for (const Case& c : cases) {
    TComPtr<TXMLContext> params = MakeCom<TXMLContext>();
    // A null value skips the call, so the parameter is truly absent. An empty text would be a
    // given value, which is another case.
    if (c.value) params->SetValue(c.name, c.value);
    // The result is used within one full expression, so even a temporary owner keeps the settings
    // alive while the predicate reads them.
    EXPECT_TRUE(c.holds(*SettingsOfInitParams(params.get()))) << c.what;
  }
}

// A request's parameters are read as they are when they are not the
// application's.
TEST(SettingsTable, ParamsOfTheirOwnAreReadAsTheyAre) {
  TComPtr<TXMLContext> params = MakeCom<TXMLContext>();
  // The first read comes before the parameter is set and the second after it, on the same object.
  // An answer remembered from the first read would fail the second check.
  EXPECT_FALSE(SettingsOfParams(params.get()).GZIP);
  params->SetValue(u"Tavrik_GZIP", u"1");
  EXPECT_TRUE(SettingsOfParams(params.get()).GZIP);
}

}  // namespace
