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

}  // namespace
