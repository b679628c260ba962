// The sample's error page and the administration's snapshot, query and
// service pages in a real browser, over the program serving the sample.
// Screenshots go into the test's output folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"

namespace {

using namespace hosttest;

// Drives the sample through a real browser and checks what a user sees: the error page after a
// rejected form, and the administration's counts and snapshots after known requests. For each test
// the fixture copies the sample, writes a Security.xml with one administrator, then starts the
// host and the browser in that order. Tests move with Open, which hands back the page's state as
// one string to compare. The session value below reaches the file through StoredSession and the
// browser as a plain cookie, so both must come from this constant.
const char* const kAdminSession = "A1B2C3D4E5F60718293A4B5C6D7E8F90";

class XMLAdmPagesBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = OutputFolder(std::string("XMLAdmPagesBrowser.") + info->name());
    std::filesystem::path app = CopySample(folder);
    std::filesystem::create_directories(app / "data");
    // Written before the host starts, so that the user is there from the first request on. Root is
    // enabled and belongs to ADM, the group whose field is IsAdmin.
    WriteText(app / "data" / "Security.xml",
              "<?xml version=\"1.0\"?><Security><Groups><Group><ID>ADM</ID><FieldName>IsAdmin</FieldName>"
              "<Name>Administrators</Name></Group></Groups><Users><User><Name>root</Name><Name_>ROOT</Name_>"
              "<ID>U9</ID><FullName>Root</FullName><Password>unused</Password><Enabled>1</Enabled><Session>" +
                  StoredSession(kAdminSession) +
                  "</Session><SessionExpiration></SessionExpiration><Groups><Group>ADM</Group></Groups>"
                  "</User></Users></Security>");
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
    ASSERT_TRUE(browser.Start(folder)) << "chromium did not start";
    ASSERT_TRUE(browser.OpenPage()) << ReadText(folder / "chromium.log");
  }

  // Opens the page and waits until its state starts with Expected.
  std::string Open(const std::string& path, const std::string& expected) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url(path)) + "}");
    // Nothing is checked here: a caller that depends on the page compares the returned state
    // again.
    return browser.WaitFor(kState, expected);
  }
  void Shot(const std::string& name) {
    std::optional<std::string> data = Field(browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}"), "data");
    // A fatal assertion leaves only Shot; the calling test runs on without the picture.
    ASSERT_TRUE(data);
    WriteText(folder / name, Base64Decode(*data));
    std::printf("screenshot: %s\n", (folder / name).c_str());
  }
  void LogInAsAdministrator() {
    // The cookies are bound to the host's address, so the host must be running, and they must be
    // set before an administration page is opened.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"Tavrik_UserName", "root"},
                                      std::pair<std::string, std::string>{"Tavrik_Session", kAdminSession}}) {
      std::string reply =
          browser.Call("Network.setCookie", "{\"name\":" + JsonString(name) + ",\"value\":" + JsonString(value) +
                                                ",\"url\":" + JsonString(host.Url()) + "}");
      ASSERT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
    }
  }

  // Three parts joined by bars: load state, text of the first h1 or nothing, and up to 4000
  // characters of visible text. The list page thus starts with complete|Items.
  static constexpr const char* kState =
      "document.readyState + '|' + (document.querySelector('h1') ? document.querySelector('h1').textContent : '')"
      " + '|' + document.body.innerText.slice(0, 4000)";
  std::filesystem::path folder;
  HostProcess host;
  Chromium browser;
};

TEST_F(XMLAdmPagesBrowser, AFailingRequestShowsTheErrorPage) {
  // The sample's form, posted without a name, fails its constraint.
  Open("List", "complete|Items");
  EXPECT_EQ(browser.Evaluate("document.getElementById('name').value = ''; document.getElementById('note').value = 'x';"
                             "document.getElementById('submit').click(); 'sent'"),
            "sent");
  std::string page = browser.WaitFor(kState, "complete|The request failed|");
  EXPECT_EQ(page.rfind("complete|The request failed|", 0), 0u) << page;
  EXPECT_EQ(browser.Evaluate("document.querySelector('#message').textContent"), "A name is needed");
  EXPECT_GT(std::stoi(browser.Evaluate("document.querySelectorAll('#log li').length + ''")), 0);
  Shot("error-page.png");

  // Asked for directly, the page shows nothing a client sent as its error.
  std::string direct = Open("FormError?ExceptionMessage=Call+555+now", "complete|");
  EXPECT_EQ(direct.find("555"), std::string::npos) << direct;
}

TEST_F(XMLAdmPagesBrowser, SnapshotsQueriesAndServicePages) {
  LogInAsAdministrator();
  // Known requests: the list page twice.
  Open("List", "complete|");
  Open("List", "complete|");

  // The wait uses a shorter prefix than the assertion, so a wrong module or pool name shows up in
  // the failure text.
  std::string service = Open("Tavrik_StatsXMLService?Tavrik_Pool=User&XMLService=List", "complete|Action List");
  ASSERT_EQ(service.rfind("complete|Action List of module Sample in pool User", 0), 0u) << service;
  // The first cell of the second row equals the two List openings above; one more opening before
  // this point would change it.
  EXPECT_EQ(browser.Evaluate("document.querySelector('table tr:nth-child(2) td').textContent"), "2");
  EXPECT_GT(std::stoi(browser.Evaluate("document.querySelectorAll('tr.instruction').length + ''")), 0);
  Shot("service.png");

  std::string queries = Open("Tavrik_StatsQueries?Tavrik_Pool=User", "complete|Queries of pool User");
  EXPECT_EQ(queries.rfind("complete|Queries of pool User", 0), 0u) << queries;

  // Two snapshots, compared; then one deleted from the comparison page.
  Open("Tavrik_SaveStats", "complete|Statistics");
  Open("List", "complete|");
  std::string saved = Open("Tavrik_SaveStats", "complete|Statistics");
  EXPECT_EQ(saved.rfind("complete|Statistics", 0), 0u) << saved;
  // Each snapshot brings one delete form, so the count is 2 after two saves and 1 after a
  // deletion.
  const std::string rows = "document.querySelectorAll('form[action=\"Tavrik_DeleteStats\"]').length + ''";
  std::string compared = Open("Tavrik_CompareStats", "complete|Statistics snapshots");
  EXPECT_EQ(compared.rfind("complete|Statistics snapshots", 0), 0u) << compared;
  EXPECT_EQ(browser.Evaluate(rows), "2");
  Shot("snapshots.png");
  EXPECT_EQ(browser.Evaluate("document.querySelector('form[action=\"Tavrik_DeleteStats\"] button').click(); 'sent'"),
            "sent");
  // Moving on before the delete page has loaded could cut off the post and leave both snapshots in
  // place.
  browser.WaitFor("document.readyState + '|' + location.pathname", "complete|/Tavrik_DeleteStats");
  EXPECT_EQ(Open("Tavrik_CompareStats", "complete|Statistics snapshots").rfind("complete|", 0), 0u);
  EXPECT_EQ(browser.Evaluate(rows), "1");
}

}  // namespace
