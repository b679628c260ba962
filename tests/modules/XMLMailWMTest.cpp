// The send-page modules: the forms' user lists, a page mailed to a scripted
// SMTP peer, the instant message text, and the recipients, names and
// addresses they refuse.
#include "app_server/XMLPasswords.h"
#include "modules/XMLMailWM.h"
#include "tests/common/Missing.h"
#include "tests/modules/ModuleAppFixture.h"
#include "tests/net/MailReader.h"
#include "tests/net/NetTestSupport.h"

using moduletest::ModuleAppFixture;
using moduletest::RedirectHook;

namespace {

const char kSecurity[] =
    "<Users>"
    "<User><Name>ann</Name><Name_>ANN</Name_><ID>U1</ID><Email>ann@shop.test</Email><Messenger>ann@im.test</Messenger>"
    "</User>"
    "<User><Name>bob@shop.test</Name><Name_>BOB@SHOP.TEST</Name_><ID>U2</ID></User>"
    "</Users>";

const char kCatalogXSL[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><body class=\"page\"><h1>Item "
    "<xsl:value-of select=\"//Item/Id\"/> in <xsl:value-of select=\"//Item/Lang\"/></h1></body></html>"
    "</xsl:template></xsl:stylesheet>";

class SendPageTest : public ModuleAppFixture {
 protected:
  void SetUp() override {
    ModuleAppFixture::SetUp();
    // bob@shop.test logs in by his password (an automatic login).
    std::string security = kSecurity;
    const std::string bob = "<ID>U2</ID>";
    security.replace(security.find(bob), bob.size(),
                     bob + "<Password>" + U8(MakeStoredPassword(u"bob-pw", 1000)) + "</Password>");
    Security(security);
    WriteText(dir(u"Catalog.xsl"), kCatalogXSL);
    app.InitParams->SetValue(u"SMTP_Host", u"127.0.0.1");
    app.InitParams->SetValue(u"SMTP_Port", IntToStrW(peer.port()));
    app.InitParams->SetValue(u"SMTP_HeloName", u"client.test");
    app.InitParams->SetValue(u"Tavrik_ContactEmail", u"contact@shop.test");
    Start();
    RedirectHook() = [this](IXMLContext* context) {
      redirected = true;
      document = context->GetValue(u"Tavrik_Document");
      id = context->GetValue(u"Id");
      fromAddress = context->GetValue(u"FromAddress");
    };
  }
  // The request sent by bob@shop.test, logged in.
  static TComPtr<TXMLRequest> LoggedIn(TComPtr<TXMLRequest> r) {
    gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_UserName", u"bob@shop.test", true);
    gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_Password", u"bob-pw", true);
    return r;
  }
  TComPtr<TXMLRequest> Mail(const WideString& PageURL, const WideString& ToList, const WideString& Comments,
                            bool loggedIn = true) {
    TComPtr<TXMLRequest> r =
        Request(u"Tavrik_EmailPage", {{u"PageURL", PageURL}, {u"ToList", ToList}, {u"Comments", Comments}});
    r->GetContext()->SetValue(u"Tavrik_ScriptName", u"/app");
    return loggedIn ? LoggedIn(r) : r;
  }

  nettest::SmtpPeer peer;
  bool redirected = false;
  WideString document, id, fromAddress;
};

TEST_F(SendPageTest, FormsListTheUsersOfTheSecurityFile) {
  for (const char16_t* action : {u"Tavrik_FormEmailPage", u"Tavrik_FormIMPage"}) {
    TComPtr<TXMLRequest> r = LoggedIn(Request(action, {{u"PageURL", u"/app/Catalog"}}));
    r->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
    const WideString out = Run(r);
    EXPECT_EQ(Texts(out, u"//Users/User/Name"), (std::vector<WideString>{u"ann", u"bob@shop.test"})) << U8(out);
    EXPECT_EQ(Texts(out, u"//Users/User/Email"), (std::vector<WideString>{u"ann@shop.test", u"bob@shop.test"}));
    // A visitor who did not log in sees nobody.
    TComPtr<TXMLRequest> anonymous = Request(action, {{u"PageURL", u"/app/Catalog"}});
    anonymous->GetContext()->SetValue(u"Tavrik_OutputFormat", u"XML");
    const WideString none = Run(anonymous);
    EXPECT_TRUE(Contains(none, u"Users")) << U8(none);
    EXPECT_TRUE(Texts(none, u"//Users/User/Name").empty()) << U8(none);
    EXPECT_FALSE(Contains(none, u"ann@shop.test")) << U8(none);
  }
  // The shipped stylesheet makes the form of it.
  const WideString page = Run(LoggedIn(Request(u"Tavrik_FormEmailPage", {{u"PageURL", u"/app/Catalog"}})));
  EXPECT_TRUE(Contains(page, u"value=\"ann@shop.test\"")) << U8(page);
  EXPECT_TRUE(Contains(page, u"action=\"Tavrik_EmailPage\""));
}

TEST_F(SendPageTest, MailsTheRenderedPageWithTheComments) {
  TComPtr<TXMLRequest> r = Mail(u"/app/Catalog?Id=7&Lang=en", u"Ann <ann@shop.test>", u"Look at <b>this</b>\r\nSoon");
  Run(r);
  ASSERT_TRUE(WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(20000)));
  // The sender is the user who logged in.
  EXPECT_TRUE(peer.Received("MAIL FROM:<bob@shop.test>"));
  EXPECT_TRUE(peer.Received("RCPT TO:<ann@shop.test>"));
  std::string body;
  for (const std::string& line : peer.Data()) body += line + "\n";
  EXPECT_NE(body.find("Item 7 in en"), std::string::npos) << body;
  const size_t start = body.find("<body class=\"page\">");
  const size_t comments = body.find("Look at &lt;b&gt;this&lt;/b&gt;<br>");
  ASSERT_NE(start, std::string::npos) << body;
  EXPECT_NE(comments, std::string::npos) << body;
  EXPECT_LT(start, comments);
  // The page's fields lived only while it was rendered, and the action went on.
  EXPECT_TRUE(redirected);
  EXPECT_EQ(id, u"");
  EXPECT_TRUE(Contains(document, u"Item 7 in en"));
  bool client = false;
  EXPECT_EQ(gram::MarkedValue(r->GetContext().get(), u"Tavrik_BaseHREF", client), u"/app/Catalog?Id=7&Lang=en");
  EXPECT_TRUE(client);
}

TEST_F(SendPageTest, RefusesRecipientsOutsideTheSecurityFile) {
  struct TCase {
    const char16_t* action;
    const char16_t* to;
  } cases[] = {{u"Tavrik_EmailPage", u"eve@evil.test"},
               {u"Tavrik_EmailPage", u"ann@shop.test\r\neve@evil.test"},
               {u"Tavrik_EmailPage", u"ann"},  // a name the mail form does not list as an address
               {u"Tavrik_IMPage", u"eve@im.test"}};
  for (const TCase& c : cases) {
    TComPtr<TXMLRequest> r = LoggedIn(Request(c.action, {{u"PageURL", u"/app/Catalog?Id=1"}, {u"ToList", c.to}}));
    r->GetContext()->SetValue(u"Tavrik_ScriptName", u"/app");
    const WideString out = Run(r);
    EXPECT_TRUE(Contains(out, u"Tavrik_RECIPIENT_NOT_ALLOWED")) << U8(c.to) << ": " << U8(out);
  }
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_FALSE(redirected);
}

TEST_F(SendPageTest, RefusesPagesAndFieldsAClientMayNotName) {
  struct TCase {
    const char16_t* url;
    const char16_t* code;
  } cases[] = {{u"/app/Nowhere?Id=1", u"Tavrik_COMPONENT_NOT_FOUND"},
               {u"/app/?Id=1", u"Tavrik_MISSING_ACTION"},
               {u"/app/Catalog?Tavrik_Authenticated=1", u"Tavrik_RESERVED_NAME"},
               {u"/app/Catalog?Request.RemoteAddr=10.0.0.1", u"Tavrik_RESERVED_NAME"},
               // A PDF needs the converter; no other output than HTML goes.
               {u"/app/Catalog?Id=1&Tavrik_OutputFormat=PDF", u"No HTML to PDF converter is configured"},
               {u"/app/Catalog?Tavrik_OutputFormat=XML", u"A page is mailed as HTML: this page is text/xml"}};
  for (const TCase& c : cases) {
    const WideString out = Run(Mail(c.url, u"ann@shop.test", u""));
    EXPECT_TRUE(Contains(out, c.code)) << U8(c.url) << ": " << U8(out);
  }
  EXPECT_EQ(peer.connections(), 0);
}

// The mail as a mail reader shows it: the page's text in its charset, and
// its links pointing at this server.
TEST_F(SendPageTest, AMailReaderShowsThePageWithItsLinksOnThisServer) {
  if (!nettest::PythonInstalled()) TAVRIK_MISSING() << "python3 is not installed (scripts/setup installs it)";
  WriteText(dir(u"Catalog.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><body><h1>Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
            "e "
            "<xsl:value-of select=\"//Item/Id\"/></h1><a href=\"Catalog?Id=8\">next</a><img src=\"/img/logo.png\"/>"
            "<a href=\"#top\">top</a><a href=\"http://other.test/x\">out</a><a href=\"mailto:a@b.test\">m</a>"
            "</body></html></xsl:template></xsl:stylesheet>");
  TComPtr<TXMLRequest> r = Mail(u"/app/Catalog?Id=7", u"ann@shop.test", u"See");
  r->GetContext()->SetValue(u"Tavrik_Host", u"www.shop.test");
  Run(r);
  ASSERT_TRUE(WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::milliseconds(20000)));
  const nettest::ReadMail mail = nettest::ReadWithPython(peer.Data());
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_EQ(mail.fields.at("content-type"), "text/html");
  EXPECT_EQ(mail.fields.at("charset"), "windows-1252");
  EXPECT_EQ(mail.fields.at("mime-version"), "1.0");
  const std::string& text = mail.text;
  EXPECT_NE(text.find("Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                      "e 7"),
            std::string::npos)
      << text;
  for (const char* link :
       {"href=\"http://www.shop.test/app/Catalog?Id=8\"", "src=\"http://www.shop.test/img/logo.png\"", "href=\"#top\"",
        "href=\"http://other.test/x\"", "href=\"mailto:a@b.test\""})
    EXPECT_NE(text.find(link), std::string::npos) << link << " in " << text;
  EXPECT_NE(text.find("See"), std::string::npos);
}

// The links of the mail name this server's own address (Tavrik_BaseURL,
// else the request's host), whatever page or base the sender gives.
TEST_F(SendPageTest, TheMailsLinksNameThisServerWhateverPageOrBaseTheSenderGives) {
  WriteText(dir(u"Catalog.xsl"),
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><body>"
            "<a href=\"Catalog?Id=8\">next</a><img src=\"/img/logo.png\"/></body></html></xsl:template>"
            "</xsl:stylesheet>");
  struct TCase {
    const char16_t* PageURL;
    const char16_t* Base;     // the sender's Tavrik_BaseHREF
    const char16_t* BaseURL;  // the setting
    const char* Next;
    const char* Logo;
  } cases[] = {
      {u"http://evil.test/app/Catalog?Id=7", u"", u"", "http://www.shop.test/app/Catalog?Id=8",
       "http://www.shop.test/img/logo.png"},
      {u"/app/Catalog?Id=7", u"http://evil.test/x/", u"", "http://www.shop.test/app/Catalog?Id=8",
       "http://www.shop.test/img/logo.png"},
      {u"/app/Catalog?Id=7", u"//evil.test/x/", u"https://public.test/app/", "https://public.test/app/Catalog?Id=8",
       "https://public.test/img/logo.png"},
  };
  size_t mails = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(U8(c.PageURL) + " " + U8(c.Base));
    app.InitParams->SetValue(u"Tavrik_BaseURL", c.BaseURL);
    TComPtr<TXMLRequest> r = Mail(c.PageURL, u"ann@shop.test", u"");
    r->GetContext()->SetValue(u"Tavrik_Host", u"www.shop.test");
    if (*c.Base) gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_BaseHREF", c.Base, true);
    Run(r);
    ++mails;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> lines = peer.Lines();
          return size_t(std::count(lines.begin(), lines.end(), std::string("QUIT"))) >= mails;
        },
        std::chrono::milliseconds(20000)));
    std::string body;
    for (const std::string& line : peer.Data()) body += line + "\n";
    EXPECT_NE(body.find(std::string("href=\"") + c.Next + "\""), std::string::npos) << body;
    EXPECT_NE(body.find(std::string("src=\"") + c.Logo + "\""), std::string::npos) << body;
    EXPECT_EQ(body.find("evil.test"), std::string::npos) << body;
  }
}

TEST(AbsoluteLinksTest, RelativeValuesOfHrefAndSrcTakeTheBase) {
  struct TCase {
    const char16_t* page;
    const char16_t* base;
    const char16_t* expected;
  } cases[] = {
      {u"<a href=\"x?a=1\">x</a>", u"http://h.test/app/List?Theme=plain", u"<a href=\"http://h.test/app/x?a=1\">x</a>"},
      {u"<a HREF='/y'>y</a><img src=z.png>", u"https://h.test",
       u"<a HREF='https://h.test/y'>y</a><img src=https://h.test/z.png>"},
      {u"<a href=\"?p=2\"></a><link href=\"//cdn.test/c.css\">", u"http://h.test/a/b?q=1#f",
       u"<a href=\"http://h.test/a/b?p=2\"></a><link href=\"http://cdn.test/c.css\">"},
      // Text, comments, other attributes and absolute or fragment values stay.
      {u"<p title=\"href=x\">src=y</p><!-- <a href=\"c\"> --><a href=\"#t\" data-src=\"d\">", u"http://h.test/",
       u"<p title=\"href=x\">src=y</p><!-- <a href=\"c\"> --><a href=\"#t\" data-src=\"d\">"},
      // Scripts and styles are no markup.
      {u"<SCRIPT>if (a<b) x.src=\"s\";</script ><a href=\"t\"><style>p{src=u}</style>", u"http://h.test/",
       u"<SCRIPT>if (a<b) x.src=\"s\";</script ><a href=\"http://h.test/t\"><style>p{src=u}</style>"},
      // The base is attribute text; a base of another scheme changes nothing.
      {u"<a href=\"x\">", u"http://h.test/\"q/", u"<a href=\"http://h.test/&quot;q/x\">"},
      {u"<a href=\"x\">", u"javascript:alert(1)//", u"<a href=\"x\">"},
  };
  for (const TCase& c : cases) EXPECT_EQ(AbsoluteLinks(c.page, c.base), c.expected) << U8(c.page);
}

TEST_F(SendPageTest, TheInstantMessageNamesTheSenderAndThePage) {
  struct TCase {
    const char16_t* url;
    const char16_t* expected;  // the page's address in the message; empty: refused
  } cases[] = {{u"shop/item", u"http://www.shop.test/shop/item"},
               {u"/shop/item", u"http://www.shop.test/shop/item"},
               {u"https://other.test/x?a=http://y", u"https://other.test/x?a=http://y"},
               {u"HTTP://other.test/", u"HTTP://other.test/"},
               {u"javascript:alert(1)", u""},
               {u"ftp://files.test/x", u""}};
  for (const TCase& c : cases) {
    redirected = false;
    TComPtr<TXMLRequest> r = LoggedIn(
        Request(u"Tavrik_IMPage",
                {{u"PageURL", c.url}, {u"ToList", u"ann@im.test"}, {u"FromName", u"Ann"}, {u"Comments", u"  "}}));
    r->GetContext()->SetValue(u"Tavrik_Host", u"www.shop.test");
    const WideString out = Run(r);
    if (!*c.expected) {
      EXPECT_TRUE(Contains(out, u"Tavrik_INVALID_PAGEURL")) << U8(c.url) << ": " << U8(out);
      EXPECT_FALSE(redirected);
      continue;
    }
    ASSERT_TRUE(redirected) << U8(c.url) << ": " << U8(out);
    const size_t at = document.find(u" at ");
    // The user who logged in, not the name the form gave.
    EXPECT_EQ(document.substr(0, at), u"From bob@shop.test") << U8(document);
    EXPECT_EQ(document.substr(document.find(u"\r\n") + 2), c.expected) << U8(document);
    EXPECT_EQ(fromAddress, u"bob@shop.test");
  }
}

// Without a login nothing is sent, whatever user name the visitor gives;
// a page the sender may not open himself is not sent either.
TEST_F(SendPageTest, OnlyAUserWhoLoggedInSendsAndOnlyPagesHeMayOpen) {
  for (const char16_t* action : {u"Tavrik_EmailPage", u"Tavrik_IMPage"}) {
    TComPtr<TXMLRequest> r =
        Request(action, {{u"PageURL", u"/app/Catalog?Id=1"}, {u"ToList", u"ann@shop.test"}, {u"Comments", u"hi"}});
    r->GetContext()->SetValue(u"Tavrik_ScriptName", u"/app");
    gram::SetMarkedValue(r->GetContext().get(), u"Tavrik_UserName", u"bob@shop.test", true);
    const WideString out = Run(r);
    EXPECT_TRUE(Contains(out, u"Tavrik_AUTHENTICATION_REQUIRED")) << U8(action) << ": " << U8(out);
  }
  // Catalog is for the group ADM now; bob is no member.
  auto* catalog = dynamic_cast<TCustomXMLComponent*>(collection->LookupComponent(u"Catalog"));
  ASSERT_NE(catalog, nullptr);
  catalog->GetXMLService()->SecurityList.Add(u"ADM");
  const WideString out = Run(Mail(u"/app/Catalog?Id=7", u"ann@shop.test", u"hi"));
  EXPECT_TRUE(Contains(out, u"Tavrik_ACCESS_DENIED")) << U8(out);
  EXPECT_EQ(peer.connections(), 0);
  EXPECT_FALSE(redirected);
}

TEST(InsertCommentsTest, AtTheMarkerElseAfterTheBodyTag) {
  const WideString block =
      u"\r\n\r\n<div style=\"background-color: white; color: black; font-family: Verdana, Arial, "
      u"Times; font-size: 10pt; width: 100%; padding: 3px; border-style: solid; border-width: 1px; "
      u"border-color: black\">\r\nA &lt;b&gt;<br>\r\nB\r\n</div>\r\n<br>\r\n";
  EXPECT_EQ(InsertComments(u"<html><body id=\"x\"><p/></body>", u"A <b>\r\nB"),
            u"<html><body id=\"x\">" + block + u"<p/></body>");
  EXPECT_EQ(InsertComments(u"<body><p><!--Tavrik_INSERT_COMMENTS--></p>", u"A <b>\r\nB"),
            u"<body><p><!--Tavrik_INSERT_COMMENTS-->" + block + u"</p>");
  EXPECT_EQ(InsertComments(u"<BODY>text", u"A"), u"<BODY>text");  // the tag is found in its exact case only
  EXPECT_EQ(InsertComments(u"<body>text", u" \r\n "), u"<body>text");
}

TEST(InstantMessageTextTest, LinesOfSenderCommentsAndAddress) {
  EXPECT_EQ(InstantMessageText(u"Ann", u"10:00:00", u"", u"http://h/shop/item"),
            u"From Ann at 10:00:00\r\nhttp://h/shop/item");
  EXPECT_EQ(InstantMessageText(u"Ann", u"10:00:00", u" See ", u"http://h/x"),
            u"From Ann at 10:00:00\r\n See \r\nhttp://h/x");
  EXPECT_EQ(InstantMessageText(u"", u"10:00:00", u"", u"http://h/x"), u"http://h/x");
}

}  // namespace
