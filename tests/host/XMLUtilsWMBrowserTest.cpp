// The utility module's pages in a real browser: the sample's page sends a
// file and shows the upload's progress page beside it; the calendar page.
// Screenshots go into the test's output folder.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"

namespace {

using namespace hosttest;

// The login has to come first because the upload is refused to visitors. Both pages are opened in
// the same browser, so the session cookie set by the login goes along with the later requests.
TEST(UtilsBrowser, AFileSentFromThePageIsFollowedByItsProgressPageAndStored) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  std::filesystem::path folder = OutputFolder("UtilsBrowser");
  std::filesystem::path app = CopySample(folder);
  CopyTestUsers(app);
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");

  // Uploads are for users who logged in: demo logs in on the login form.
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_FormLogin")) + "}");
  // The double negation turns the element, or null, into true or false. A page that has loaded
  // without the form therefore reads "complete|false" and does not match.
  ASSERT_EQ(browser.WaitFor("document.readyState + '|' + !!document.getElementById('submit')", "complete|true"),
            "complete|true");
  EXPECT_EQ(browser.Evaluate("document.getElementById('username').value = 'demo';"
                             "document.getElementById('password').value = 'demo';"
                             "document.getElementById('submit').click(); 'sent'"),
            "sent");
  // The click only starts a navigation, and the login form itself is already "complete". The path
  // and title in the expected text keep the old page from ending the wait too early.
  ASSERT_EQ(browser.WaitFor("document.readyState + '|' + location.pathname + '|' + document.title",
                            "complete|/Tavrik_Login|Tavrik sample"),
            "complete|/Tavrik_Login|Tavrik sample");

  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("UtilsUpload")) + "}");
  std::string loaded =
      browser.WaitFor("document.readyState + '|' + !!document.getElementById('send')", "complete|true");
  ASSERT_EQ(loaded, "complete|true");
  // A file of 2 MB chosen as a user would, then sent.
  EXPECT_EQ(browser.Evaluate("const t = new DataTransfer();"
                             "t.items.add(new File(['x'.repeat(2 * 1024 * 1024)], 'browser.txt'));"
                             "document.getElementById('file').files = t.files;"
                             "document.getElementById('send').click(); 'sent'"),
            "sent");
  // The progress page sits in a frame, whose document or elements may not be there yet. The guards
  // then give "|" in place of a script error, so polling can go on.
  const std::string state =
      "(() => { const d = document.getElementById('progress').contentDocument;"
      "  const end = d && d.getElementById('end'); const count = d && d.getElementById('count');"
      "  return (end ? end.textContent : '') + '|' + (count ? count.textContent : ''); })()";
  // The file is 2048 KB. The multipart boundary and headers add a few bytes to the body, and
  // rounding up to whole KB makes 2049.
  std::string shown = browser.WaitFor(state, "Upload complete|2049 / 2049");
  EXPECT_EQ(shown, "Upload complete|2049 / 2049");
  EXPECT_TRUE(SaveScreenshot(browser, folder / "upload-progress.png"));
  EXPECT_EQ(ReadText(app / "data" / "Upload" / "browser.txt"), std::string(2 * 1024 * 1024, 'x'));

  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("Tavrik_Calendar")) + "}");
  // Expects twelve month tables and exactly one cell marked as today.
  std::string months = browser.WaitFor(
      "document.readyState + '|' + document.querySelectorAll('table.month').length + '|' +"
      "document.querySelectorAll('td.today').length",
      "complete|12|1");
  EXPECT_EQ(months, "complete|12|1");
  EXPECT_TRUE(SaveScreenshot(browser, folder / "calendar.png"));
}

}  // namespace
