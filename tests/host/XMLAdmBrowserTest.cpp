// The administration pages of the sample in a real browser: an anonymous
// visitor is refused, an administrator (a member of the ADM group of the
// security file, known by his session cookie) sees the dashboard with every
// pool and changes a pool from it. Screenshots go into the test's output
// folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"

namespace {

using namespace hosttest;

const char* const kSession = "4F2A9C0E7D1B3A5C6E8F0A2B4C6D8E0F";

// The users of the test: an administrator and a plain user, each with an
// open session.
std::string SecurityFile() {
  return "<?xml version=\"1.0\"?><Security><Groups>"
         "<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
         "</Groups><Users>"
         "<User><Name>admin</Name><Name_>ADMIN</Name_><ID>U1</ID><FullName>The administrator</FullName>"
         "<Password>unused</Password><Enabled>1</Enabled><Session>" +
         StoredSession(kSession) +
         "</Session><SessionExpiration></SessionExpiration><Groups><Group>ADM</Group></Groups></User>"
         "<User><Name>clerk</Name><Name_>CLERK</Name_><ID>U2</ID><FullName>A clerk</FullName>"
         "<Password>unused</Password><Enabled>1</Enabled><Session>" +
         StoredSession("0123456789ABCDEF0123456789ABCDEF") +
         "</Session>"
         "<SessionExpiration></SessionExpiration><Groups></Groups></User>"
         "</Users></Security>";
}

void Screenshot(Chromium& browser, const std::filesystem::path& file) {
  std::string shot = browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}");
  std::optional<std::string> data = Field(shot, "data");
  ASSERT_TRUE(data) << shot.substr(0, 300);
  WriteText(file, Base64Decode(*data));
  std::printf("screenshot: %s\n", file.c_str());
}

void SetCookie(Chromium& browser, const HostProcess& host, const std::string& name, const std::string& value) {
  std::string reply =
      browser.Call("Network.setCookie", "{\"name\":" + JsonString(name) + ",\"value\":" + JsonString(value) +
                                            ",\"url\":" + JsonString(host.Url()) + "}");
  ASSERT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
}

TEST(XMLAdmBrowser, TheDashboardIsForAdministratorsOnly) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  std::filesystem::path folder = OutputFolder("XMLAdmBrowser");
  std::filesystem::path app = CopySample(folder);
  std::filesystem::create_directories(app / "data");
  WriteText(app / "data" / "Security.xml", SecurityFile());
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();

  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  const std::string state =
      "document.readyState + '|' + (document.querySelector('h1') ? document.querySelector('h1').textContent : '') +"
      "'|' + Array.from(document.querySelectorAll('.pool-name')).map(e => e.textContent).join(',') + '|' +"
      "document.body.innerText.slice(0, 4000)";

  // Anonymous: refused, and no pool is shown.
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_Dashboard")) + "}");
  // Waits for the refusal itself: the blank page before it is complete too.
  auto loadedWith = [&](const std::string& text) {
    return "(document.readyState == 'complete' && document.body.innerText.indexOf('" + text + "') >= 0) + ''";
  };
  browser.WaitFor(loadedWith("Tavrik_AUTHENTICATION_REQUIRED"), "true");
  std::string refused = browser.Evaluate(state);
  EXPECT_EQ(refused.rfind("complete|Dashboard|", 0), std::string::npos) << refused;
  EXPECT_EQ(refused.find("User,Async"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Tavrik_AUTHENTICATION_REQUIRED"), std::string::npos) << refused;
  Screenshot(browser, folder / "anonymous.png");

  // A user who is no administrator: refused too.
  SetCookie(browser, host, "Tavrik_UserName", "clerk");
  SetCookie(browser, host, "Tavrik_Session", "0123456789ABCDEF0123456789ABCDEF");
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_Stats")) + "}");
  browser.WaitFor(loadedWith("Tavrik_ACCESS_DENIED"), "true");
  std::string clerk = browser.Evaluate(state);
  EXPECT_EQ(clerk.rfind("complete|Statistics|", 0), std::string::npos) << clerk;
  EXPECT_NE(clerk.find("Tavrik_ACCESS_DENIED"), std::string::npos) << clerk;

  // The administrator sees every pool of the sample.
  SetCookie(browser, host, "Tavrik_UserName", "admin");
  SetCookie(browser, host, "Tavrik_Session", kSession);
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_Dashboard")) + "}");
  std::string shown = browser.WaitFor(state, "complete|Dashboard|User,Async,TavrikAdm");
  ASSERT_NE(shown.find("complete|Dashboard|User,Async,TavrikAdm"), std::string::npos) << shown;
  const std::string users = "document.querySelectorAll('#pool-User tr.collection').length + ''";
  EXPECT_EQ(browser.Evaluate(users), "8");
  Screenshot(browser, folder / "dashboard.png");

  // One more collection for User, from the pool's own button.
  EXPECT_EQ(browser.Evaluate("document.querySelector('#pool-User form[action=\"Tavrik_AddNewModule\"] "
                             "input[type=submit]').click(); 'sent'"),
            "sent");
  std::string added = browser.WaitFor("document.readyState + '|' + " + users, "complete|9");
  EXPECT_EQ(added, "complete|9");

  // The statistics page through the menu.
  EXPECT_EQ(browser.Evaluate("document.querySelector('nav a[href=\"Tavrik_Stats\"]').click(); 'sent'"), "sent");
  std::string stats = browser.WaitFor(state, "complete|Statistics|");
  EXPECT_NE(stats.find("complete|Statistics|"), std::string::npos) << stats;
  EXPECT_EQ(browser.Evaluate("Array.from(document.querySelectorAll('tr.pool td:first-child')).map(e => "
                             "e.textContent).join(',')"),
            "User,Async,TavrikAdm");
  Screenshot(browser, folder / "statistics.png");
}

}  // namespace
