// A running application with the security and profile modules and one
// module of pages (Home, Secret, Other), served through the host's entry
// point with web objects kept in memory, so tests read the cookies,
// headers and content a browser would get.
//
// The security file holds the users below; Secret is open to the group
// STAFF only. Requests carry their values as a client sends them (marked),
// and Browser carries the cookies from one answer to the next request.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "app_server/XMLApp.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLPasswords.h"
#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "modules/StandardModules.h"
#include "modules/XMLProfileWM.h"
#include "modules/XMLSecurityWM.h"
#include "platform/web/MemoryWeb.h"
#include "platform/win/DateTime.h"
#include "platform/win/Format.h"
#include "script_engine/TavrikGenID.h"
#include "tests/app_server/AppServerTestSupport.h"

namespace sectest {

// Pages that note in the context value "Trail" that they ran, and whether
// the request was authenticated then.
class TPagesWM : public TXMLModule {
 public:
  using TXMLModule::TXMLModule;
  WideString ClassName() const override { return u"TPagesWM"; }

 protected:
  bool ReadStoredForm() override {
    for (const char16_t* name : {u"Home", u"Secret", u"Other"}) {
      auto* component = new TXMLComponent(this);
      component->SetName(name);
      component->BeforeXMLService = [this, name = WideString(name)](TObject*, IXMLService*, bool& handled) {
        TComPtr<IXMLContext> context = GetContext();
        context->SetValue(
            u"Trail", context->GetValue(u"Trail") + name + u"(" + context->GetValue(u"Tavrik_Authenticated") + u");");
        GetXMLRequest()->SetContent(u"page " + name);
        handled = true;
      };
    }
    return true;
  }
};

struct TUserRow {
  WideString Name, ID, Password, Enabled = u"1", Session, Groups;
};

// One answer as a browser sees it.
struct TAnswer {
  TComPtr<TXMLRequest> Request;
  std::unique_ptr<TMemoryWebRequest> Web;
  std::unique_ptr<TMemoryWebResponse> Response;

  WideString Value(const WideString& name) const { return Request->GetContext()->GetValue(name); }
  // The actions the request ran, comma-separated.
  WideString Path() const { return Request->GetRequestPath()->GetCommaText(); }
  const TWebCookie* Cookie(const std::string& name) const {
    for (const TWebCookie& c : Response->Cookies)
      if (c.Name == name) return &c;
    return nullptr;
  }
  WideString Content() const { return AnsiToWide(Response->Content); }
};

using TValues = std::vector<std::pair<WideString, WideString>>;

class ModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the modules under test: the other standard modules declare
    // actions of the same names (one pool cannot hold both).
    RegisterModuleClasses({ModuleClassOf<TXMLProfileWM>(u"TXMLProfileWM"),
                           ModuleClassOf<TXMLSecurityWM>(u"TXMLSecurityWM"), ModuleClassOf<TPagesWM>(u"TPagesWM")});
    TXMLApplication::Install(&app);
    savedCheckFileAge_ = CheckFileAge.load();
    CheckFileAge = true;
    generator_ = MakeCom<TTavrikGenerator>();
    generator_->FileName = dir(u"generators.xml");
    generator_->InMemory = true;
    generator_->Counters.AddWithValue(u"GENERAL", 500);
    SetTavrikGenerator(generator_.get());
    app.RootDir = dir.Path();
    app.InitParams->SetValue(u"Tavrik_LogDir", u"Log");
    app.InitParams->SetValue(u"Tavrik_DefaultAction", u"Home");
    app.InitParams->SetValue(u"Tavrik_SupervisorEmail", u"root@example.org");
    app.InitParams->SetValue(u"Tavrik_SupervisorPassword", u"root-secret");
    app.InitParams->SetValue(u"Tavrik_ProfileDir", dir(u"profiles"));
    WriteText(dir(u"Security\\Tavrik_FormLogin.xmlgram"), "<XMLGram/>");
    WriteText(dir(u"Security\\Tavrik_FormChangePwd.xmlgram"), "<XMLGram/>");
    const char* page =
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><p>form</p></xsl:template></xsl:stylesheet>";
    WriteText(dir(u"Security\\Tavrik_FormLogin.xsl"), page);
    WriteText(dir(u"Security\\Tavrik_FormChangePwd.xsl"), page);
    TComPtr<TXMLCursor> modules = MakeCom<TXMLCursor>();
    modules->LoadXML(u"<XMLModules><XMLModule><Name>XMLSecurityWM</Name><XMLPath>" + dir(u"Security") +
                     u"</XMLPath></XMLModule><XMLModule><Name>XMLProfileWM</Name><XMLPath>" + dir(u"Profile") +
                     u"</XMLPath></XMLModule></XMLModules>");
    app.ModulesConfig = modules.get();
    users = {
        {u"Alice", u"u-alice", MakeStoredPassword(u"wonder", 1000), u"1", u"", u"STAFF"},
        {u"Bob", u"u-bob", u"", u"1", u"", u""},  // no password yet
        {u"Carol", u"u-carol", MakeStoredPassword(u"carol-pw", 1000), u"0", u"", u"STAFF"},
        {u"Dave", u"u-dave", MakeStoredPassword(u"dave-pw", 1000), u"1", u"DA5E0000000000000000000000000001", u""},
    };
    WriteSecurityFile();
    app.SecurityFile = dir(u"Security.xml");
  }
  void TearDown() override {
    CheckFileAge = savedCheckFileAge_;
    SetTavrikGenerator(nullptr);
    TXMLApplication::Install(nullptr);
  }

  void WriteSecurityFile() {
    WideString xml =
        u"<?xml version=\"1.0\"?><Security><Groups>"
        u"<Group><ID>STAFF</ID><FieldName>IsStaff</FieldName><Name>Staff</Name>"
        u"<DirectoryGroupName>CN=STAFF,OU=GROUPS,DC=TAVRIK,DC=TEST</DirectoryGroupName></Group>"
        u"<Group><ID>OPS</ID><FieldName>IsOps</FieldName><Name>Ops</Name>"
        u"<DirectoryGroupName>CN=OPS,OU=GROUPS,DC=TAVRIK,DC=TEST</DirectoryGroupName></Group>"
        u"<Group><ID>LOCAL</ID><FieldName>IsLocal</FieldName><Name>Local</Name></Group>"
        u"</Groups><Users>";
    for (const TUserRow& u : users) {
      WideString groups;
      if (!u.Groups.empty()) groups = u"<Group>" + StringReplaceW(u.Groups, u",", u"</Group><Group>") + u"</Group>";
      xml += u"<User><Name>" + u.Name + u"</Name><Name_>" + UpperW(u.Name) + u"</Name_><ID>" + u.ID +
             u"</ID><Password>" + u.Password + u"</Password><Enabled>" + u.Enabled + u"</Enabled><Session>" +
             SessionDigest(u.Session) + u"</Session><SessionExpiration>" + FloatToStrW(Now() + 1) +
             u"</SessionExpiration><Groups>" + groups + u"</Groups></User>";
    }
    WriteText(dir(u"Security.xml"), WideToUtf8(xml + u"</Users></Security>"));
  }

  // The pool, made on first use (after a test changed the settings).
  void EnsurePool() {
    if (pool_) return;
    pool_ = app.AddPool(u"User");
    app.AddXMLCollection(pool_, app.CreateNewXMLCollection(nullptr, u"User", pool_));
    auto* secret = dynamic_cast<TCustomXMLComponent*>(pool_->GetXMLCollection(0)->LookupComponent(u"Secret"));
    secret->GetXMLService()->SecurityList.Add(u"STAFF");
  }

  // Dispatches Action with the client's values and the browser's cookies.
  TAnswer Call(const WideString& action, const TValues& values = {}, const TValues& server = {}) {
    EnsurePool();
    TAnswer a;
    a.Web = std::make_unique<TMemoryWebRequest>("POST");
    a.Web->SetField("Host", "app.example:8080");
    a.Response = std::make_unique<TMemoryWebResponse>(a.Web.get());
    a.Request = MakeCom<TXMLRequest>(a.Web.get(), a.Response.get());
    a.Request->SetMaxWaitingTime(60000);
    TXMLContext& context = a.Request->ContextObject();
    for (const auto& [name, value] : cookies) {
      a.Request->GetCookies()->Add(name + u"=" + value);
      context.SetClientValue(name, value);
    }
    for (const auto& [name, value] : values) context.SetClientValue(name, value);
    context.SetClientValue(u"Request.Host", u"app.example:8080");
    context.SetValue(u"Request.RemoteAddr", u"198.51.100.7");
    context.SetValue(u"Request.RemoteHost", u"198.51.100.7");
    context.SetValue(u"Tavrik_ScriptName", u"");
    context.SetValue(u"Tavrik_HTTPS", https ? u"1" : u"0");
    for (const auto& [name, value] : server) context.SetValue(name, value);
    context.SetClientValue(u"ACTION", action);
    context.SetValue(u"Action", action);
    app.DispatchRequest(R2(a.Request));
    // The browser keeps what it was sent.
    for (const TWebCookie& c : a.Response->Cookies) {
      if (c.MaxAge == 0) cookies.erase(AnsiToWide(c.Name));
      else cookies[AnsiToWide(c.Name)] = AnsiToWide(c.Value);
    }
    return a;
  }
  TAnswer Login(const WideString& name, const WideString& password, const TValues& more = {}) {
    TValues values = {{u"UserName", name}, {u"Password", password}};
    values.insert(values.end(), more.begin(), more.end());
    return Call(u"Tavrik_Login", values);
  }

  // A user entry's child as the file holds it now.
  WideString Stored(const WideString& user, const WideString& child) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->Load(dir(u"Security.xml"));
    for (TComPtr<IXMLCursor> u = doc->Select(u"Users/User"); !u->GetEOF(); u->Next())
      if (u->GetValue(u"Name_") == UpperW(user)) return u->GetValue(child);
    return u"<no user>";
  }
  WideString StoredGroups(const WideString& user) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->Load(dir(u"Security.xml"));
    WideString groups;
    for (TComPtr<IXMLCursor> u = doc->Select(u"Users/User"); !u->GetEOF(); u->Next())
      if (u->GetValue(u"Name_") == UpperW(user))
        for (TComPtr<IXMLCursor> g = u->Select(u"Groups/Group"); !g->GetEOF(); g->Next())
          groups += (groups.empty() ? u"" : u",") + g->GetValue(u".");
    return groups;
  }

  ScratchFolder dir;
  TXMLApplication app;
  std::vector<TUserRow> users;
  std::map<WideString, WideString> cookies;  // what the browser sends back
  bool https = false;

 private:
  bool savedCheckFileAge_ = true;
  TComPtr<TTavrikGenerator> generator_;
  TXMLCollectionPool* pool_ = nullptr;
};

}  // namespace sectest
