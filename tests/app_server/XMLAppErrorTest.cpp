// Error output: the full report (exception document, error page, record
// file, system log) and the short answers (SOAP fault, XML error, minimal
// HTML page), none of them with init parameters or secrets for a client.
#include "platform/web/MemoryWeb.h"
#include "tests/app_server/AppFixture.h"
#include "tests/app_server/AppServerTestSupport.h"

#include "app_server/XMLPasswords.h"
#include "foundation/Files.h"

namespace {

constexpr std::u16string_view kSecret = u"hunter2";
constexpr std::u16string_view kCard = u"4111-1111";
constexpr std::u16string_view kSmtpSecret = u"smtp-s3cret";
constexpr std::u16string_view kDBHost = u"db.internal.example";

class XMLAppErrorTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    Pool(u"User", 1);
    app.InitParams->SetValue(u"SMTP_Password", WideString(kSmtpSecret));
    app.InitParams->SetValue(u"DB_Host", WideString(kDBHost));
    app.HiddenParams.Add(u"CardNumber");
    // The full report is shown to everyone on a server in development.
    app.InitParams->SetValue(u"Tavrik_Development", u"1");
    app.ReportSystemLog = [this](const WideString& ident, const WideString& message) {
      systemLog.push_back(ident + u": " + message);
    };
  }

  // A web request that fails with Fail, carrying secrets in every place.
  TComPtr<TXMLRequest> Failing(const WideString& outputFormat = {}) {
    web = std::make_unique<TMemoryWebRequest>();
    response = std::make_unique<TMemoryWebResponse>(web.get());
    TComPtr<TXMLRequest> r = MakeCom<TXMLRequest>(web.get(), response.get());
    IXMLContext* context = r->GetContext().get();
    context->SetValue(u"Action", u"Fail");
    context->SetValue(u"Tavrik_Password", WideString(kSecret));
    context->SetValue(u"CardNumber", WideString(kCard));
    context->SetValue(u"Request.URL", u"/shop?x=]]>");
    if (!outputFormat.empty()) context->SetValue(u"Tavrik_OutputFormat", outputFormat);
    r->GetHTTPFields()->Add(u"CardNumber=" + WideString(kCard));
    r->GetHTTPFields()->Add(u"cardnumber=" + WideString(kCard));  // a second item of the name
    r->GetCookies()->Add(u"Tavrik_Session=ABCDEF0123456789");
    r->SetMaxWaitingTime(60000);
    return r;
  }
  WideString Content() const { return AnsiToWide(response->Content); }
  std::string Header(const char* name) const { return response->GetCustomHeader(name); }

  // The record files written so far, with their text.
  std::vector<std::pair<WideString, std::string>> Records() {
    std::vector<std::pair<WideString, std::string>> found;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(win::MapPath(dir(u"Log")), ec))
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        found.emplace_back(win::UnmapPath(e.path().string()), s.str());
      }
    return found;
  }
  static void ExpectNoSecret(const WideString& text) {
    for (std::u16string_view secret : {kSecret, kCard, kSmtpSecret, std::u16string_view(u"ABCDEF0123456789")})
      EXPECT_FALSE(Contains(text, secret)) << U8(secret) << " in " << U8(text);
  }
  static void ExpectWellFormed(const WideString& xml) {
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    EXPECT_NO_THROW(doc->LoadXML(xml)) << U8(xml);
  }
  void Fail(const TComPtr<TXMLRequest>& r) { app.DispatchRequest(R2(r)); }

  std::unique_ptr<TMemoryWebRequest> web;
  std::unique_ptr<TMemoryWebResponse> response;
  std::vector<WideString> systemLog;
};

TEST_F(XMLAppErrorTest, TheExceptionDocumentCarriesNoInitParamsAndNoSecret) {
  TComPtr<TXMLRequest> r = Failing();
  r->GetContext()->SetValue(u"Tavrik_DisplayFormError", u"0");
  Fail(r);
  const WideString doc = Content();
  EXPECT_EQ(response->ContentType, "text/xml");
  // The failure crossed the service's automation interface: its class is that of a failed call.
  EXPECT_EQ(Header("ExceptionClass"), "EOleException");
  EXPECT_TRUE(Contains(doc, u"<document>")) << U8(doc);
  EXPECT_TRUE(Contains(doc, u"<HTTPParams>"));
  EXPECT_TRUE(Contains(doc, u"<CurrentContext>"));
  EXPECT_TRUE(Contains(doc, u"Order &lt;failed&gt;") || Contains(doc, u"Order <failed>"));
  EXPECT_FALSE(Contains(doc, u"<InitParams"));
  EXPECT_FALSE(Contains(doc, kDBHost));
  ExpectNoSecret(doc);
  ExpectWellFormed(doc);
  // Every item of a hidden name keeps its name and loses its value.
  EXPECT_TRUE(Contains(doc, u"name=\"cardnumber\""));

  // The record file has the init parameters, masked the same way.
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const WideString record = AnsiToWide(records[0].second);
  EXPECT_TRUE(Contains(record, u"<InitParams>"));
  EXPECT_TRUE(Contains(record, kDBHost));
  ExpectNoSecret(record);
  EXPECT_TRUE(Contains(record, u"<ExtraData>"));
  EXPECT_TRUE(Contains(doc, u"<LogFile>"));
  EXPECT_EQ(Value(r, u"Tavrik_ExceptionXML"), u"");
  EXPECT_TRUE(systemLog.empty());
}

// Out of development, a visitor gets the error code and the first log line
// only, in the document as on the error page; a logged-in supervisor gets
// everything.
TEST_F(XMLAppErrorTest, OnlyAnAdministratorSeesTheFullReportOutOfDevelopment) {
  app.InitParams->SetValue(u"Tavrik_Development", u"0");
  for (const bool displayed : {false, true}) {
    SCOPED_TRACE(displayed ? "error page" : "document");
    if (displayed) Pool(u"TavrikAdm", 1);
    TComPtr<TXMLRequest> r = Failing(u"XML");
    if (!displayed) r->GetContext()->SetValue(u"Tavrik_DisplayFormError", u"0");
    r->GetContext()->SetValue(u"Tavrik_UserID", u"SUPERVISOR");  // not logged in
    Fail(r);
    const WideString doc = Content();
    EXPECT_TRUE(Contains(doc, u"<document>")) << U8(doc);
    EXPECT_TRUE(Contains(doc, u"Order &lt;failed&gt;") || Contains(doc, u"Order <failed>")) << U8(doc);
    for (const char16_t* hidden :
         {u"<HTTPParams", u"<CurrentContext", u"<Cookies", u"<LogFile", u"<RemoteHost", u"<URL", u"/shop"})
      EXPECT_FALSE(Contains(doc, hidden)) << U8(hidden) << " in " << U8(doc);
    EXPECT_EQ(Header("ExceptionClass"), "");
    ExpectNoSecret(doc);
    if (!displayed) ExpectWellFormed(doc);
  }
  // The record file on the server still has everything.
  EXPECT_FALSE(Records().empty());

  // The supervisor, logged in by his password.
  WriteText(dir(u"Security.xml"),
            "<Security><Users><User><Name>sup</Name><Name_>SUP</Name_><ID>SUPERVISOR</ID>"
            "<Enabled>1</Enabled><Password>" +
                WideToUtf8(MakeStoredPassword(WideString(kSecret), 1000)) + "</Password></User></Users></Security>");
  app.SecurityFile = dir(u"Security.xml");
  TComPtr<TXMLRequest> r = Failing();
  r->GetContext()->SetValue(u"Tavrik_DisplayFormError", u"0");
  r->GetContext()->SetValue(u"Tavrik_UserName", u"sup");
  Fail(r);
  EXPECT_TRUE(Contains(Content(), u"<CurrentContext>")) << U8(Content());
  EXPECT_TRUE(Contains(Content(), u"<HTTPParams>"));
}

TEST_F(XMLAppErrorTest, TheErrorPageOfTheAdministrationPoolShowsTheDocument) {
  Pool(u"TavrikAdm", 1);
  TComPtr<TXMLRequest> r = Failing();
  Fail(r);
  const WideString page = Content();
  EXPECT_TRUE(Contains(page, u"<page>")) << U8(page);
  EXPECT_TRUE(Contains(page, u"Order <failed>"));
  EXPECT_TRUE(Contains(page, u"<document>"));
  EXPECT_FALSE(Contains(page, u"<InitParams"));
  ExpectNoSecret(page);
  EXPECT_EQ(Records().size(), 1u);
}

// A request killed while it runs stops with REQUEST_KILLED; its error page
// still runs (neither its pool wait nor its own work is ended by that kill)
// and shows that error, and the request stays killed.
TEST_F(XMLAppErrorTest, AKilledRequestGetsTheErrorPageOfItsKill) {
  Pool(u"TavrikAdm", 1);
  TComPtr<TXMLRequest> r = Failing();
  r->GetContext()->SetValue(u"Action", u"Record");
  bool killedOnThePage = true;
  RecordHook() = [&](IXMLContext*) {
    r->Kill();
    CheckRequestKilled(R2(r), u"TXMLGram.ProcessXMLInstructions");
  };
  app.Security.CheckAuthorization = [&](TXMLCollection*, TCustomXMLComponent*, const WideString& action,
                                        IXMLRequest2*) {
    if (action == u"FORMERROR") killedOnThePage = r->IsKilled();
  };
  Fail(r);
  const WideString page = Content();
  EXPECT_TRUE(Contains(page, u"<page>")) << U8(page);
  EXPECT_TRUE(Contains(page, u"REQUEST_KILLED")) << U8(page);
  EXPECT_FALSE(Contains(page, u"RequestKilled")) << U8(page);
  EXPECT_FALSE(killedOnThePage);
  EXPECT_TRUE(r->IsKilled());
  EXPECT_EQ(Records().size(), 1u);
}

// Without an administration pool the full report is the server's own
// page; a client who may not see it gets a minimal page.
TEST_F(XMLAppErrorTest, WithoutAnAdministrationPoolTheFullReportIsTheServersOwnPage) {
  TComPtr<TXMLRequest> r = Failing();
  Fail(r);
  EXPECT_EQ(response->ContentType, "text/html");
  EXPECT_EQ(Header("Cache-control"), "no-cache");
  const WideString page = Content();
  EXPECT_TRUE(Contains(page, u"<h1>The request failed</h1>")) << U8(page);
  EXPECT_TRUE(Contains(page, u"<p id=\"message\">Order &lt;failed&gt; &amp; Tavrik_Password=")) << U8(page);
  EXPECT_TRUE(Contains(page, u"<th>CardNumber</th>")) << U8(page);
  ExpectNoSecret(page);
  EXPECT_EQ(Records().size(), 1u);

  app.InitParams->SetValue(u"Tavrik_Development", u"0");
  Fail(Failing());
  EXPECT_EQ(response->ContentType, "text/html");
  EXPECT_TRUE(Contains(Content(), u"<html><body>Order &lt;failed&gt; &amp; Tavrik_Password=")) << U8(Content());
  ExpectNoSecret(Content());
}

TEST_F(XMLAppErrorTest, ASOAPRequestGetsAFaultAndStillARecord) {
  TComPtr<TXMLRequest> r = Failing(u"SOAP");
  Fail(r);
  const WideString fault = Content();
  EXPECT_EQ(response->ContentType, "text/xml");
  EXPECT_EQ(response->StatusCode, 500);
  EXPECT_TRUE(Contains(fault, u"<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>")) << U8(fault);
  EXPECT_TRUE(Contains(fault, u"<faultstring>Order &lt;failed&gt; &amp;"));
  ExpectNoSecret(fault);
  ExpectWellFormed(fault);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(XMLAppErrorTest, ShortAnswersWithoutTheFullReport) {
  struct Case {
    WideString Format;
    bool FormError;  // Tavrik_FormError left on (an ETavrikExit then)
    std::u16string_view Expected;
    const char* ContentType;
  };
  const std::vector<Case> cases = {
      {u"XML", false, u"<Error><Code>Server</Code><Message><![CDATA[", "text/xml"},
      {u"SOAP", false, u"<SOAP-ENV:Fault>", "text/xml"},
      {u"", false, u"<html><body>Order &lt;failed&gt;", ""},
      {u"", true, u"<html><body>WAIT_TIMEOUT</body></html>", ""},
  };
  for (const Case& c : cases) {
    TComPtr<TXMLRequest> r = Failing(c.Format);
    if (c.FormError) {
      app.HandleException(ETavrikExit(u"WAIT_TIMEOUT"), R2(r));
    } else {
      r->GetContext()->SetValue(u"Tavrik_FormError", u"0");
      Fail(r);
    }
    EXPECT_TRUE(Contains(Content(), c.Expected)) << U8(c.Format) << ": " << U8(Content());
    if (*c.ContentType) {
      EXPECT_EQ(response->ContentType, c.ContentType);
    }
    if (c.Format.empty()) {
      EXPECT_EQ(Header("Cache-control"), "no-cache");
    }
    EXPECT_EQ(Header("ExceptionClass"), "");
    ExpectNoSecret(Content());
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(XMLAppErrorTest, TheRecordAndTheSystemLogFollowTheirSwitches) {
  app.InitParams->SetValue(u"Tavrik_SaveEventLog", u"0");
  app.InitParams->SetValue(u"Tavrik_SaveEventLogNT", u"1");
  app.InitParams->SetValue(u"Tavrik_InstanceName", u"shop");
  TComPtr<TXMLRequest> r = Failing();
  Fail(r);
  EXPECT_TRUE(Records().empty());
  ASSERT_EQ(systemLog.size(), 1u);
  EXPECT_TRUE(Contains(systemLog[0], u"shop: Order <failed>")) << U8(systemLog[0]);
  EXPECT_EQ(Value(r, u"Tavrik_SaveEventLog"), u"0");
}

TEST_F(XMLAppErrorTest, ALogFileNameOutsideTheLogFolderIsReplaced) {
  const std::vector<std::pair<WideString, bool>> names = {{u"..\\escaped.log", false},
                                                          {u"sub\\..\\..\\escaped.log", false},
                                                          {u"C:\\escaped.log", false},
                                                          {u"\\escaped.log", false},
                                                          {u"kept\\mine.log", true}};
  for (const auto& [name, kept] : names) {
    TComPtr<TXMLRequest> r = Failing();
    r->GetContext()->SetValue(u"Tavrik_ExceptionLogFileName", name);
    r->GetContext()->SetValue(u"Tavrik_DisplayFormError", u"0");
    Fail(r);
    const WideString logFile = r->GetContext()->GetValue(u"Tavrik_ExceptionLogFileName");
    EXPECT_EQ(Contains(Content(), u"<LogFile>" + name + u"</LogFile>"), kept) << U8(name);
  }
  for (const auto& [path, text] : Records()) EXPECT_TRUE(win::InsideFolder(path, dir(u"Log"))) << U8(path);
  EXPECT_FALSE(win::FileExists(dir(u"escaped.log")));
  EXPECT_TRUE(win::FileExists(dir(u"Log\\kept\\mine.log")));
}

// An application listener that takes over every exception.
class TTakeOver : public TQuietApplicationListener {
 public:
  using TQuietApplicationListener::TQuietApplicationListener;
  WideString Seen;
  void OnException(IDispatch*, TXMLApplicationOnExceptionEventArgs* Args) override {
    Seen = Args->ExceptionMessage;
    Args->Handled = true;
  }
  TCustomXMLApplicationEvents* NewInstance() const override { return new TTakeOver(nullptr); }
};

TEST_F(XMLAppErrorTest, AnOnExceptionListenerThatHandlesItLeavesTheResponseAlone) {
  TComponent owner(nullptr);
  TTakeOver listener(&owner);
  listener.SetName(u"TakeOver");
  app.AddApplicationListener(u"Shop.TakeOver", &listener);
  TComPtr<TXMLRequest> r = Failing();
  Fail(r);
  EXPECT_EQ(Content(), u"");
  EXPECT_TRUE(Records().empty());
  auto* copy = dynamic_cast<TTakeOver*>(app.FindApplicationListener(u"Shop.TakeOver"));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(Contains(copy->Seen, u"Order <failed>"));
}

}  // namespace

namespace {

size_t TotalSize(const std::vector<std::pair<WideString, std::string>>& records) {
  size_t total = 0;
  for (const auto& [path, text] : records) total += text.size();
  return total;
}

}  // namespace

// Whatever a request holds, its failure writes a few pages: every dumped
// value is cut, with a note of its length.
TEST_F(XMLAppErrorTest, DumpedValuesAreCutSoAFailureDoesNotGrowWithTheRequest) {
  const WideString big(1000000, u'x');
  const WideString note = u"... [cut: 1000007 characters in all]";
  Pool(u"TavrikAdm", 1);
  for (const bool page : {false, true}) {
    TComPtr<TXMLRequest> r = Failing();
    IXMLContext* context = r->GetContext().get();
    context->SetValue(u"InputDoc", u"<r>" + big + u"</r>");
    context->SetValue(u"Request.URL", u"/shop?" + big);
    context->SetValue(big, u"a name as long");
    r->GetHTTPFields()->Add(u"Note=<r>" + big + u"</r>");
    r->GetCookies()->Add(u"Big=<r>" + big + u"</r>");
    r->LogError(u"<r>" + big + u"</r>");
    if (!page) context->SetValue(u"Tavrik_DisplayFormError", u"0");
    Fail(r);
    const WideString answer = Content();
    EXPECT_LT(answer.size(), 64000u) << (page ? "page" : "document");
    if (!page) {
      ExpectWellFormed(answer);
      EXPECT_TRUE(Contains(answer, note)) << U8(answer.substr(0, 3000));
      EXPECT_TRUE(Contains(answer, u"<InputDoc>") || Contains(answer, u"name=\"InputDoc\""));
    }
  }
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [path, text] : records) {
    EXPECT_LT(text.size(), 64000u);
    EXPECT_NE(text.find("[cut: 1000007 characters in all]"), std::string::npos);
  }
}

// The record folder keeps its bound: the oldest records go first.
TEST_F(XMLAppErrorTest, TheRecordFolderKeepsItsBoundRemovingTheOldestFirst) {
  app.InitParams->SetValue(u"Tavrik_MaxLogDirSize", u"30000");
  const int count = 30;
  for (int i = 0; i < count; ++i) {
    TComPtr<TXMLRequest> r = Failing();
    r->GetContext()->SetValue(u"Tavrik_ExceptionLogFileName", u"rec" + IntToStrW(100 + i) + u".log");
    r->GetContext()->SetValue(u"Filler", WideString(1500, u'f'));
    r->GetContext()->SetValue(u"Tavrik_DisplayFormError", u"0");
    Fail(r);
    EXPECT_LE(TotalSize(Records()), 30000u) << i;
  }
  std::vector<WideString> names;
  for (const auto& [path, text] : Records()) names.push_back(path.substr(path.find_last_of(u"\\/") + 1));
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  ASSERT_LT(names.size(), size_t(count));
  // What is left is the newest ones, in a row up to the last.
  EXPECT_EQ(names.back(), u"rec" + IntToStrW(100 + count - 1) + u".log");
  const size_t first = size_t(count) - names.size();
  for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(names[k], u"rec" + IntToStrW(int64_t(100 + first + k)) + u".log");
}
