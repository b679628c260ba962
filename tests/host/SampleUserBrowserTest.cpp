// The sample as its user sees it, in headless Chromium through the program:
// who is logged in, what a step did, a refusal for lack of rights and the
// calendar's names. Screenshots go into the test's output folder.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"
#include "tests/host/HostProcess.h"

namespace {

using namespace hosttest;

class SampleUserBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = OutputFolder(std::string("SampleUserBrowser.") + info->name());
    std::filesystem::path app = CopySample(folder);
    CopyTestUsers(app);
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
    ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
    ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  }

  // Waits until the page at Path (its path only) is loaded and holds Text;
  // answers "complete|<path>|found" then.
  std::string WaitForPage(const std::string& path, const std::string& text) {
    return browser.WaitFor(
        "document.readyState + '|' + location.pathname + '|' + (document.body && "
        "document.body.innerText.indexOf(" +
            JsonString(text) + ") >= 0 ? 'found' : 'missing')",
        "complete|/" + path + "|found");
  }
  std::string Open(const std::string& path, const std::string& text) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url(path)) + "}");
    return WaitForPage(path.substr(0, path.find('?')), text);
  }
  std::string Text() { return browser.Evaluate("document.body.innerText"); }
  void LogIn(const std::string& user) {
    ASSERT_EQ(Open("Tavrik_FormLogin", "User name"), "complete|/Tavrik_FormLogin|found");
    EXPECT_EQ(browser.Evaluate("document.getElementById('username').value = " + JsonString(user) +
                               "; document.getElementById('password').value = " + JsonString(user) +
                               "; document.getElementById('submit').click(); 'sent'"),
              "sent");
    ASSERT_EQ(WaitForPage("Tavrik_Login", "Logged in as"), "complete|/Tavrik_Login|found") << Text().substr(0, 400);
  }

  std::filesystem::path folder;
  HostProcess host;
  Chromium browser;
};

TEST_F(SampleUserBrowser, ThePagesSayWhoIsLoggedInAndWhatWasDone) {
  // Before the login: the list offers to log in.
  ASSERT_EQ(Open("List", "Items"), "complete|/List|found");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#who').textContent"), "Not logged in · Log in");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#who a').getAttribute('href')"), "Tavrik_FormLogin");

  LogIn("demo");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#user').textContent"), "demo");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#who a').getAttribute('href')"), "Tavrik_Logout");
  EXPECT_TRUE(SaveScreenshot(browser, folder / "logged-in.png"));

  // An add says it was done, on the list it leads back to.
  EXPECT_EQ(browser.Evaluate("document.getElementById('name').value = 'Teapot';"
                             "document.getElementById('submit').click(); 'sent'"),
            "sent");
  ASSERT_EQ(WaitForPage("List", "The item is added."), "complete|/List|found") << Text().substr(0, 400);
  EXPECT_NE(Text().find("Teapot"), std::string::npos);
  EXPECT_EQ(browser.Evaluate("document.querySelector('#user').textContent"), "demo");
  EXPECT_TRUE(SaveScreenshot(browser, folder / "added.png"));
  // Shown again without the add, the list says nothing of it.
  ASSERT_EQ(Open("List", "Teapot"), "complete|/List|found");
  EXPECT_EQ(browser.Evaluate("String(document.querySelector('#done'))"), "null");

  // A profile save says it was done; the form alone does not.
  ASSERT_EQ(Open("Tavrik_FormProfile", "Profile"), "complete|/Tavrik_FormProfile|found");
  EXPECT_EQ(browser.Evaluate("String(document.querySelector('#done'))"), "null");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#profile #submit').click(); 'sent'"), "sent");
  ASSERT_EQ(WaitForPage("Tavrik_UpdateProfile", "Your profile is saved."), "complete|/Tavrik_UpdateProfile|found")
      << Text().substr(0, 400);
  EXPECT_TRUE(SaveScreenshot(browser, folder / "profile-saved.png"));

  // A page for administrators: a user who is logged in is told he is not
  // allowed, not asked to log in.
  ASSERT_EQ(Open("Tavrik_Dashboard", "Tavrik_ACCESS_DENIED"), "complete|/Tavrik_Dashboard|found")
      << Text().substr(0, 400);
  EXPECT_EQ(browser.Evaluate("document.querySelector('#denied').textContent.slice(0, 45)"),
            "You are not allowed to open this page, demo. ");
  EXPECT_EQ(browser.Evaluate("String(document.querySelector('#login'))"), "null");
  EXPECT_TRUE(SaveScreenshot(browser, folder / "not-allowed.png"));

  // Logged out, the same page asks to log in.
  ASSERT_EQ(Open("Tavrik_Logout", "User name"), "complete|/Tavrik_Logout|found");
  ASSERT_EQ(Open("Tavrik_Dashboard", "Tavrik_AUTHENTICATION_REQUIRED"), "complete|/Tavrik_Dashboard|found");
  EXPECT_EQ(browser.Evaluate("String(document.querySelector('#denied'))"), "null");
  EXPECT_EQ(browser.Evaluate("document.querySelector('#login a').getAttribute('href')"), "Tavrik_FormLogin");
}

TEST_F(SampleUserBrowser, TheCalendarNamesItsDaysAsItsMonths) {
  // The day names of the cultures the sample may run in, by their January.
  const std::map<std::string, std::string> days = {{"January", "Mon,Tue,Wed,Thu,Fri,Sat,Sun"},
                                                   {"janvier", "lun.,mar.,mer.,jeu.,ven.,sam.,dim."}};
  ASSERT_EQ(Open("Tavrik_Calendar", "Previous year"), "complete|/Tavrik_Calendar|found") << Text().substr(0, 400);
  const std::string january = browser.Evaluate("document.querySelector('#month1 caption').textContent");
  ASSERT_EQ(days.count(january), 1u) << january;
  const std::string names =
      "Array.from(document.querySelectorAll('#month1 tr.daynames th:not(.week)')).map(e => e.textContent).join(',')";
  EXPECT_EQ(browser.Evaluate(names), days.at(january));
  EXPECT_TRUE(SaveScreenshot(browser, folder / "calendar.png"));
  ASSERT_EQ(Open("Tavrik_PopupCalendar", "\u00a0"), "complete|/Tavrik_PopupCalendar|found") << Text().substr(0, 400);
  EXPECT_EQ(browser.Evaluate("Array.from(document.querySelectorAll('#days tr.daynames th')).map(e => "
                             "e.textContent).join(',')"),
            days.at(january));
}

}  // namespace
