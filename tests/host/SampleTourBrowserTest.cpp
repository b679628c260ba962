// A tour of the sample application as shipped, in headless Chromium through
// the program: the administrator of the first users logs in through the
// login form, then one page of each module opens. Screenshots go into the
// test's output folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"
#include "tests/host/HostProcess.h"

namespace {

using namespace hosttest;

// One stop of the tour: the address, the title the page must show and a
// text of its own.
struct TStop {
  std::string path, title, text, shot;
};

TEST(SampleTourBrowser, TheAdministratorLogsInAndOpensAPageOfEachModule) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  std::filesystem::path folder = OutputFolder("SampleTourBrowser");
  std::filesystem::path app = CopySample(folder);
  // The first users, with passwords the test knows, in the data folder.
  CopyTestUsers(app);
  // Design mode on, for the design module's page of the tour.
  ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<Name>Tavrik_Design</Name><Value>0</Value>",
                       "<Name>Tavrik_Design</Name><Value>1</Value>"));
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  // Opens a page and waits until it is loaded and holds Text; answers
  // "complete|<path>|found|<title>|<its text>" then, else what it showed last.
  auto open = [&](const std::string& path, const std::string& text) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url(path)) + "}");
    const std::string probe =
        "document.readyState + '|' + location.pathname + '|' + (document.documentElement &&"
        " document.documentElement.textContent.indexOf(" +
        JsonString(text) +
        ") >= 0 ? 'found' : 'missing') + '|' + document.title + '|' +"
        "(document.documentElement ? document.documentElement.textContent : '')";
    return browser.WaitFor(probe, "complete|/" + path.substr(0, path.find('?')) + "|found|");
  };

  // Before the login, the dashboard refuses and offers the login form.
  std::string refused = open("Tavrik_Dashboard", "Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(refused.rfind("complete|/Tavrik_Dashboard|found|Error|", 0), 0u) << refused.substr(0, 300);
  EXPECT_EQ(browser.Evaluate("document.querySelector('#login a').getAttribute('href')"), "Tavrik_FormLogin");

  std::string form = open("Tavrik_FormLogin", "User name");
  ASSERT_EQ(form.rfind("complete|/Tavrik_FormLogin|found|Log in|", 0), 0u) << form.substr(0, 300);
  EXPECT_EQ(browser.Evaluate("document.getElementById('username').value = 'admin';"
                             "document.getElementById('password').value = 'admin';"
                             "document.getElementById('submit').click(); 'sent'"),
            "sent");
  // The login answers with the default action's page, the list.
  std::string listed = browser.WaitFor(
      "document.readyState + '|' + location.pathname + '|' + document.title + '|' +"
      "document.documentElement.textContent",
      "complete|/Tavrik_Login|Tavrik sample|");
  ASSERT_EQ(listed.rfind("complete|/Tavrik_Login|Tavrik sample|", 0), 0u) << listed.substr(0, 300);
  EXPECT_NE(listed.find("Bicycle"), std::string::npos);
  EXPECT_EQ(browser.Evaluate("String(document.querySelectorAll('#modules a').length)"), "8");

  const std::vector<TStop> tour = {
      {"Tavrik_FormChangePwd", "Change password", "Current password", "security"},
      {"Tavrik_FormProfile", "Profile", "PageSize", "profile"},
      {"UtilsUpload", "Utilities", "Calendar of this year", "utilities"},
      {"Tavrik_Calendar", "Calendar ", "", "calendar"},
      {"Tavrik_FormEmailPage?PageURL=%2FList", "Send this page by mail", "admin@localhost", "mail"},
      {"Tavrik_FormIMPage?PageURL=%2FList", "Send this page by instant message", "demo@localhost", "messenger"},
      {"Tavrik_Design_TableSample?DataSource=SampleDB&SQLStatement=SELECT%20NAME%20FROM%20ITEMS", "", "Kettle",
       "design"},
      {"Tavrik_Dashboard", "Tavrik dashboard", "TavrikAdm", "dashboard"},
      {"Tavrik_Stats", "Tavrik statistics", "Pools", "statistics"},
      {"WSDL", "", "Provides access to all XMLServices", "wsdl"},
  };
  for (const TStop& stop : tour) {
    std::string page = open(stop.path, stop.text);
    const std::string head = "complete|/" + stop.path.substr(0, stop.path.find('?')) + "|found|" + stop.title;
    EXPECT_EQ(page.rfind(head, 0), 0u) << stop.path << ": " << page.substr(0, 400);
    EXPECT_EQ(page.find("The request failed"), std::string::npos) << stop.path << ": " << page.substr(0, 600);
    EXPECT_TRUE(SaveScreenshot(browser, folder / (stop.shot + ".png"))) << stop.path;
  }

  // An administrative action of the utility module ends on the dashboard of
  // the administration pool.
  std::string initialized = open("Tavrik_SetNeedToInitialize", "TavrikAdm");
  EXPECT_EQ(initialized.rfind("complete|/Tavrik_SetNeedToInitialize|found|Tavrik dashboard|", 0), 0u)
      << initialized.substr(0, 400);

  std::string out = open("Tavrik_Logout", "User name");
  EXPECT_EQ(out.rfind("complete|/Tavrik_Logout|found|Log in|", 0), 0u) << out.substr(0, 300);
  std::string again = open("Tavrik_Dashboard", "Tavrik_AUTHENTICATION_REQUIRED");
  EXPECT_EQ(again.rfind("complete|/Tavrik_Dashboard|found|Error|", 0), 0u) << again.substr(0, 300);
}

}  // namespace
