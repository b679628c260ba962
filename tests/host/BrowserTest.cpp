// The sample application in a real browser: headless Chromium loads the
// list page, fills in and submits the form, follows the answer back to the
// list and shows the new row. A screenshot of the final page goes into the
// test's output folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"

namespace {

using namespace hosttest;

TEST(Browser, TheListPageTakesARowFromItsForm) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  std::filesystem::path folder = OutputFolder("Browser");
  std::filesystem::path app = CopySample(folder);
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();

  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url("List")) + "}");
  const std::string page =
      "document.readyState + '|' + location.pathname + '|' +"
      "Array.from(document.querySelectorAll('td.name')).map(e => e.textContent).join(',')";
  std::string before = browser.WaitFor(page, "complete|/List|Bicycle,Lamp,Kettle");
  ASSERT_NE(before.find("complete|/List|Bicycle,Lamp,Kettle"), std::string::npos) << before;

  // Filled in and sent as a user would; the answer sends the browser back
  // to the list.
  EXPECT_EQ(browser.Evaluate("document.getElementById('name').value = 'Row from Chromium';"
                             "document.getElementById('note').value = 'typed in a browser';"
                             "document.getElementById('submit').click(); 'sent'"),
            "sent");
  // Waits for the loaded list itself: the new row can show while the page
  // is still loading.
  const std::string listed = "complete|/List|Bicycle,Lamp,Kettle,Row from Chromium";
  std::string after = browser.WaitFor(page, listed);
  EXPECT_NE(after.find(listed), std::string::npos) << after;
  EXPECT_EQ(browser.Evaluate("document.cookie"), "Sample_Added=1");

  std::string shot = browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}");
  std::optional<std::string> data = Field(shot, "data");
  ASSERT_TRUE(data) << shot.substr(0, 300);
  std::string png = Base64Decode(*data);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  WriteText(folder / "list-after-submit.png", png);
  std::printf("screenshot: %s\n", (folder / "list-after-submit.png").c_str());
}

// Error pages answer 404, 403 or 500 now: the browser still shows them.
TEST(Browser, ErrorPagesShowWithTheirStatus) {
  if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
  std::filesystem::path folder = OutputFolder("BrowserErrorPages");
  std::filesystem::path app = CopySample(folder);
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  Chromium browser;
  ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
  ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  struct {
    const char* path;
    const char* shown;
    const char* screenshot;
  } cases[] = {
      {"NoSuchAction", "Component \"NOSUCHACTION\" not found.", "error-404.png"},
      {"Tavrik_Dashboard", "Tavrik_", "error-403.png"},
      {"List?Tavrik_XSLFile=..%5CXMLAdm%5CFormError.xsl", "Stylesheet outside the XML folder", "error-500.png"},
  };
  for (const auto& c : cases) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url(c.path)) + "}");
    // The page of this address, loaded, with its text.
    const std::string loaded = "/" + std::string(c.path) + "|complete|";
    const std::string text = browser.WaitFor(
        "location.pathname + location.search + '|' + document.readyState + '|' + "
        "(document.body ? document.body.innerText : '')",
        loaded);
    ASSERT_NE(text.find(loaded), std::string::npos) << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.path << "\n" << text;
    EXPECT_TRUE(SaveScreenshot(browser, folder / c.screenshot)) << c.path;
  }
}

}  // namespace
