// The mail form of the sample application in a real browser: headless
// Chromium opens the form for the list page, which lists the users of the
// security file, picks two, adds a comment and sends; the rendered list page
// reaches a scripted SMTP server. A screenshot of the form goes into the
// test's output folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/common/Missing.h"
#include "tests/common/Wait.h"
#include "tests/host/Chromium.h"
#include "tests/host/HttpClient.h"
#include "tests/net/MailReader.h"
#include "tests/net/NetTestSupport.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

// The sample in folder with its security file of two users, sending to peer.
std::filesystem::path SampleSendingTo(const std::filesystem::path& folder, const nettest::SmtpPeer& peer) {
  std::filesystem::path app = CopySample(folder);
  // The sample's own security file (Tavrik_SecurityFile names it).
  std::filesystem::create_directories(app / "data");
  WriteText(app / "data" / "Security.xml",
            "<Security><Users>"
            "<User><Name>ann@shop.test</Name><Name_>ANN@SHOP.TEST</Name_><ID>U1</ID><Email>ann@shop.test</Email>"
            "<Password>ann-pw</Password></User>"
            "<User><Name>bob</Name><Name_>BOB</Name_><ID>U2</ID><Email>bob@shop.test</Email></User>"
            "</Users></Security>");
  auto param = [](const std::string& name, const std::string& value) {
    return "<Param><Name>" + name + "</Name><Value>" + value + "</Value></Param>";
  };
  // The sample's own mail server is on 127.0.0.1: only its port and sender change.
  EXPECT_TRUE(EditFile(app / "XMLServer.xml", param("SMTP_Host", "127.0.0.1"), param("SMTP_Host", "127.0.0.1")));
  EXPECT_TRUE(
      EditFile(app / "XMLServer.xml", param("SMTP_Port", "25"), param("SMTP_Port", std::to_string(peer.port()))));
  EXPECT_TRUE(EditFile(app / "XMLServer.xml", param("Tavrik_ContactEmail", "tavrik@localhost"),
                       param("Tavrik_ContactEmail", "shop@shop.test")));
  return app;
}

TEST(SendPageBrowser, TheMailFormSendsTheListPageToAUserOfTheSecurityFile) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  nettest::SmtpPeer peer;
  std::filesystem::path folder = OutputFolder("SendPageBrowser");
  std::filesystem::path app = SampleSendingTo(folder, peer);
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();

  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  // Pages are sent by users who logged in: ann logs in on the login form.
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormLogin")) + "}");
  ASSERT_EQ(browser.WaitFor("document.readyState + '|' + !!document.getElementById('submit')", "complete|true"),
            "complete|true");
  EXPECT_EQ(browser.Evaluate("document.getElementById('username').value = 'ann@shop.test';"
                             "document.getElementById('password').value = 'ann-pw';"
                             "document.getElementById('submit').click(); 'sent'"),
            "sent");
  ASSERT_EQ(browser.WaitFor("document.readyState + '|' + location.pathname", "complete|/Tavrik_Login"),
            "complete|/Tavrik_Login");
  browser.Call("Page.navigate",
               "{\"url\":" + JsonString(host.Url("Tavrik_FormEmailPage?PageURL=%2FList%3FTheme%3Dplain")) + "}");
  const std::string form =
      "document.readyState + '|' + document.getElementById('page').textContent + '|' +"
      "Array.from(document.querySelectorAll('input[name=Recipient]')).map(e => e.value).join(',')";
  const std::string wanted = "complete|/List?Theme=plain|ann@shop.test,bob@shop.test";
  std::string shown = browser.WaitFor(form, wanted);
  ASSERT_NE(shown.find(wanted), std::string::npos) << shown;

  std::string shot = browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}");
  std::optional<std::string> data = Field(shot, "data");
  ASSERT_TRUE(data) << shot.substr(0, 300);
  WriteText(folder / "mail-form.png", Base64Decode(*data));
  std::printf("screenshot: %s\n", (folder / "mail-form.png").c_str());

  EXPECT_EQ(browser.Evaluate("document.querySelectorAll('input[name=Recipient]').forEach(e => e.checked = true);"
                             "document.querySelector('textarea[name=Comments]').value = 'Have a <look>';"
                             "document.getElementById('send').click(); 'sent'"),
            "sent");
  WaitUntil([&] { return peer.Received("QUIT"); }, std::chrono::seconds(20));
  ASSERT_TRUE(peer.Received("QUIT")) << ReadText(folder / "host.err");
  EXPECT_TRUE(peer.Received("RCPT TO:<ann@shop.test>"));
  EXPECT_TRUE(peer.Received("RCPT TO:<bob@shop.test>"));
  // From the user who logged in, not from the server's contact address.
  EXPECT_TRUE(peer.Received("MAIL FROM:<ann@shop.test>"));
  std::string body;
  for (const std::string& line : peer.Data()) body += line + "\n";
  EXPECT_NE(body.find("Items (3)"), std::string::npos) << body;
  EXPECT_NE(body.find("Have a &lt;look&gt;"), std::string::npos) << body;
}

// The same over HTTP: the mailed list page reads in a mail reader with its
// links on this server, the sender gets the page he came from, and a page
// asked for as PDF goes as the mail's attachment, never to the sender.
TEST(SendPageHost, TheMailedPageReadsInAMailReaderAndAPDFGoesAttached) {
  if (!nettest::PythonInstalled()) TAVRIK_MISSING() << "python3 is not installed (scripts/setup installs it)";
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
    TAVRIK_MISSING() << "pdftotext (Debian's poppler-utils, scripts/setup installs it)";
  nettest::SmtpPeer peer;
  std::filesystem::path folder = OutputFolder("SendPageHost");
  std::filesystem::path app = SampleSendingTo(folder, peer);
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  auto send = [&](const std::string& pageURL) {
    // Sent by a user who logs in with the request.
    return Post(host.Url("Tavrik_EmailPage"),
                "Tavrik_UserName=" + Escaped("ann@shop.test") + "&Tavrik_Password=ann-pw&PageURL=" + Escaped(pageURL) +
                    "&ToList=" + Escaped("ann@shop.test") + "&Comments=" +
                    Escaped("Cr\xC3\xA8me <b>br\xC3\xBBl\xC3\xA9"
                            "e</b>"),
                {"Content-Type: application/x-www-form-urlencoded"});
  };
  // The mails the peer received to the end.
  auto mails = [&] {
    const std::vector<std::string> lines = peer.Lines();
    return std::count(lines.begin(), lines.end(), std::string("QUIT"));
  };
  auto waitForMail = [&](long count) { return WaitUntil([&] { return mails() >= count; }, std::chrono::seconds(60)); };

  const Reply printed = send("/List?Tavrik_OutputFormat=PDF");
  EXPECT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(printed.headers.find("application/pdf"), std::string::npos) << printed.headers;
  EXPECT_EQ(printed.body.find("%PDF"), std::string::npos);
  EXPECT_NE(printed.body.find("location.href = \"/List?Tavrik_OutputFormat=PDF\""), std::string::npos) << printed.body;
  ASSERT_TRUE(waitForMail(1)) << ReadText(folder / "host.err");
  {
    const nettest::ReadMail mail = nettest::ReadWithPython(peer.Data());
    ASSERT_TRUE(mail.ok) << mail.error;
    EXPECT_EQ(mail.fields.at("mime-version"), "1.0");
    EXPECT_EQ(mail.fields.at("content-type"), "text/html");
    EXPECT_NE(mail.text.find("is attached as PDF"), std::string::npos) << mail.text;
    EXPECT_NE(mail.text.find("Cr\xC3\xA8me &lt;b&gt;br\xC3\xBBl\xC3\xA9"
                             "e&lt;/b&gt;"),
              std::string::npos)
        << mail.text;
    ASSERT_EQ(mail.attachments.size(), 1u);
    EXPECT_EQ(mail.attachments[0].contentType, "application/pdf");
    EXPECT_EQ(mail.attachments[0].fileName, "List.pdf");
    ASSERT_EQ(mail.attachments[0].data.rfind("%PDF", 0), 0u) << mail.attachments[0].data.substr(0, 200);
    const std::filesystem::path file = folder / "mailed.pdf";
    WriteText(file, mail.attachments[0].data);
    std::string text;
    if (FILE* p = ::popen(("pdftotext '" + file.string() + "' -").c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
      ::pclose(p);
    }
    EXPECT_NE(text.find("Bicycle"), std::string::npos) << text;
    EXPECT_NE(text.find("Kettle"), std::string::npos) << text;
  }

  const Reply sent = send("/List?Theme=plain");
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.headers.find("Content-Type: text/html"), std::string::npos) << sent.headers;
  // The page he came from, not the one rendered for the mail.
  EXPECT_NE(sent.body.find("location.href = \"/List?Theme=plain\""), std::string::npos) << sent.body;
  EXPECT_EQ(sent.body.find("Items (3)"), std::string::npos) << sent.body;
  ASSERT_TRUE(waitForMail(2)) << ReadText(folder / "host.err");
  const nettest::ReadMail mail = nettest::ReadWithPython(peer.Data());
  ASSERT_TRUE(mail.ok) << mail.error;
  EXPECT_TRUE(mail.attachments.empty());
  EXPECT_EQ(mail.fields.at("content-type"), "text/html");
  EXPECT_EQ(mail.fields.at("charset"), "windows-1252");
  EXPECT_EQ(mail.fields.at("mime-version"), "1.0");
  EXPECT_NE(mail.text.find("Items (3)"), std::string::npos) << mail.text;
  EXPECT_NE(mail.text.find("Cr\xC3\xA8me &lt;b&gt;br\xC3\xBBl\xC3\xA9"
                           "e&lt;/b&gt;"),
            std::string::npos)
      << mail.text;
  const std::string site = host.Url();
  EXPECT_NE(mail.text.find("href=\"" + site + "Vehicles\""), std::string::npos) << site << " " << mail.text;
  for (size_t at = mail.text.find("href=\""); at != std::string::npos; at = mail.text.find("href=\"", at + 1)) {
    const std::string value = mail.text.substr(at + 6, mail.text.find('"', at + 6) - at - 6);
    EXPECT_TRUE(value.rfind("http", 0) == 0 || value.rfind("#", 0) == 0) << value;
  }
}

// Whatever page, base and sender the client names, the mail's links name
// this server and the mail comes from the user's own address, under a
// display name that holds no other address.
TEST(SendPageHost, TheMailedLinksAndTheSenderAreTheServersWhateverTheClientSends) {
  if (!nettest::PythonInstalled()) TAVRIK_MISSING() << "python3 is not installed (scripts/setup installs it)";
  nettest::SmtpPeer peer;
  std::filesystem::path folder = OutputFolder("SendPageHostOwnLinks");
  std::filesystem::path app = SampleSendingTo(folder, peer);
  // bob's name is no address; his full name tries to make one.
  WriteText(app / "data" / "Security.xml",
            "<Security><Users>"
            "<User><Name>ann@shop.test</Name><Name_>ANN@SHOP.TEST</Name_><ID>U1</ID><Email>ann@shop.test</Email>"
            "</User>"
            "<User><Name>bob</Name><Name_>BOB</Name_><ID>U2</ID><Email>bob@shop.test</Email>"
            "<FullName>Boss\" &lt;boss@evil.example&gt;, \"Bob</FullName><Password>bob-pw</Password></User>"
            "</Users></Security>");
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  const std::string site = host.Url();
  struct TCase {
    std::string pageURL, base;
  } cases[] = {{"http://evil.example/List?Theme=plain", ""},
               {"/List?Theme=plain", "http://evil.example/"},
               {"/List?Theme=plain", "//evil.example/x/"}};
  long mails = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.pageURL + " " + c.base);
    const Reply sent =
        Post(host.Url("Tavrik_EmailPage"),
             "Tavrik_UserName=bob&Tavrik_Password=bob-pw&PageURL=" + Escaped(c.pageURL) +
                 "&Tavrik_BaseHREF=" + Escaped(c.base) + "&ToList=" + Escaped("ann@shop.test") +
                 "&FromEmail=" + Escaped("m@evil.example") + "&FromName=" + Escaped("Mallory <m@evil.example>"),
             {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.body.find("evil.example"), std::string::npos) << sent.body;
    ++mails;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::vector<std::string> lines = peer.Lines();
          return std::count(lines.begin(), lines.end(), std::string("QUIT")) >= mails;
        },
        std::chrono::seconds(60)))
        << ReadText(folder / "host.err");
    EXPECT_TRUE(peer.Received("MAIL FROM:<bob@shop.test>"));
    const nettest::ReadMail mail = nettest::ReadWithPython(peer.Data());
    ASSERT_TRUE(mail.ok) << mail.error;
    const std::string& from = mail.fields.at("from");
    EXPECT_EQ(std::count(from.begin(), from.end(), '@'), 1) << from;
    EXPECT_EQ(from.find(','), std::string::npos) << from;
    EXPECT_TRUE(from.ends_with("<bob@shop.test>")) << from;
    EXPECT_NE(from.find("Bob"), std::string::npos) << from;
    EXPECT_NE(mail.text.find("href=\"" + site + "Vehicles\""), std::string::npos) << site << " " << mail.text;
    EXPECT_EQ(mail.text.find("evil.example"), std::string::npos) << mail.text;
  }
}

// A visitor who has not logged in is refused as one who must log in.
TEST(SendPageHost, AVisitorsMailIsRefusedAsALoginThatIsNeeded) {
  nettest::SmtpPeer peer;
  std::filesystem::path folder = OutputFolder("SendPageHostVisitor");
  std::filesystem::path app = SampleSendingTo(folder, peer);
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  for (const char* action : {"Tavrik_EmailPage", "Tavrik_IMPage"}) {
    const Reply refused = Post(host.Url(action), "PageURL=" + Escaped("/List") + "&ToList=" + Escaped("ann@shop.test"),
                               {"Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(refused.status, 403) << action << ": " << refused.body;
  }
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
