// Every administration page of the sample as an administrator reads it, in a
// real browser: whole sentences where nothing is measured yet, counts with
// their noun's number, one date format, no page wider than the window, a way
// back to the menu from every page and a question before an operation that
// changes the server. Screenshots go into the test's output folder.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common/Missing.h"
#include "tests/host/Chromium.h"
#include "tests/host/HostProcess.h"

namespace {

using namespace hosttest;

// Reads the administration pages in a real browser as a logged-in administrator and checks their
// wording, layout, links and confirmation questions. SetUp starts the host on a copy of the
// sample, then the browser, and sets the login cookies, so every test begins as the administrator
// root. Open loads a page and returns its visible text, while Heading and the scripts run through
// Evaluate read whichever page is loaded at that moment, so their place after an Open or a click
// matters. One test walks through the pages and follows a link; the other refuses and then accepts
// operations that change the server.
const char* const kAdminSession = "5C3B2A19087F6E5D4C3B2A1908F7E6D5";

class XMLAdmReadingBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChromiumInstalled()) TAVRIK_MISSING() << "chromium is not installed (scripts/setup installs it)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = OutputFolder(std::string("XMLAdmReadingBrowser.") + info->name());
    std::filesystem::path app = CopySample(folder);
    std::filesystem::create_directories(app / "data");
    // The file must exist before the host starts. It holds the session in the form StoredSession
    // gives, while the cookie further down carries the plain value of the same constant.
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
    // This runs last because the cookies need both a running browser and the host's address. A
    // failed assertion in SetUp keeps the test body from running.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"Tavrik_UserName", "root"},
                                      std::pair<std::string, std::string>{"Tavrik_Session", kAdminSession}}) {
      std::string reply =
          browser.Call("Network.setCookie", "{\"name\":" + JsonString(name) + ",\"value\":" + JsonString(value) +
                                                ",\"url\":" + JsonString(host.Url()) + "}");
      ASSERT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
    }
  }

  // Opens the page and waits until it is loaded with a heading; its text.
  std::string Open(const std::string& path) {
    browser.Call("Page.navigate", "{\"url\":" + JsonString(host.Url(path)) + "}");
    // The pathname has no query, so the path is cut at the question mark:
    // Tavrik_PoolStats?Tavrik_Pool=Async waits for complete|/Tavrik_PoolStats|h1. Without a
    // question mark, find gives npos and substr keeps the whole path.
    std::string state = browser.WaitFor(
        "document.readyState + '|' + location.pathname + '|' + (document.querySelector('h1') ? 'h1' : '')",
        "complete|/" + path.substr(0, path.find('?')) + "|h1");
    EXPECT_EQ(state, "complete|/" + path.substr(0, path.find('?')) + "|h1") << path;
    return browser.Evaluate("document.body.innerText");
  }
  // Needs a page with an h1, which Open waits for; without one the script would fail on null.
  std::string Heading() { return browser.Evaluate("document.querySelector('h1').textContent"); }

  // GoogleTest builds a new fixture for each test, so tests share no host or browser. Members are
  // destroyed in reverse order, the browser before the host it talks to.
  std::filesystem::path folder;
  HostProcess host;
  Chromium browser;
};

TEST_F(XMLAdmReadingBrowser, EveryPageReadsAsWholeSentencesAndLeadsBackToTheMenu) {
  // Something measured, and a snapshot to compare.
  Open("Tavrik_Dashboard");
  Open("Tavrik_SaveStats");
  const std::vector<std::string> pages = {"Tavrik_Dashboard",
                                          "Tavrik_Stats",
                                          "Tavrik_PoolStats?Tavrik_Pool=Async",
                                          "Tavrik_PoolStats?Tavrik_Pool=User",
                                          "Tavrik_ListThreads",
                                          "Tavrik_ListRequests",
                                          "Tavrik_CompareStats",
                                          "Tavrik_ListPerformanceCounter",
                                          "Tavrik_StatsQueries?Tavrik_Pool=User",
                                          "Tavrik_StatsXMLModule?Tavrik_Pool=User&XMLModule=Sample",
                                          "Tavrik_StatsXMLService?Tavrik_Pool=User&XMLService=List",
                                          "Tavrik_CompareStatsXMLModule?Tavrik_Pool=User&XMLModule=Sample"};
  // An empty figure leaves two separators side by side.
  const std::regex broken(
      R"((\( *,)|(, *,)|(, *\))|(\(\s*\))|( {2,}ms)|(\b(collections|requests|average|waiting) +(ms|,|\)))|(\b1 (threads|running requests|collections)\b))");
  // Deliberately loose, so that other formats are caught and then held against isoDate: 3/14/2024
  // and 2024-3-14 both match here and fail there, while 2024-03-14 passes both.
  const std::regex dates(R"(\b\d{1,4}[-/]\d{1,2}[-/]\d{1,4}\b)");
  const std::regex isoDate(R"(^\d{4}-\d{2}-\d{2}$)");
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    std::string text = Open(page);
    std::smatch found;
    // For example, "average ms" is found because its figure is missing, and "1 threads" because of
    // its plural. "11 threads" passes, as there is no word boundary between the two digits.
    EXPECT_FALSE(std::regex_search(text, found, broken)) << found.str() << " in " << text.substr(0, 1500);
    for (auto d = std::sregex_iterator(text.begin(), text.end(), dates); d != std::sregex_iterator(); ++d)
      EXPECT_TRUE(std::regex_match(d->str(), isoDate)) << d->str() << " in " << text.substr(0, 1500);
    // A document wider than the window would need sideways scrolling. String() turns the boolean
    // into text, which is what Evaluate's result is compared with.
    EXPECT_EQ(browser.Evaluate("String(document.documentElement.scrollWidth <= window.innerWidth)"), "true")
        << browser.Evaluate("String(document.documentElement.scrollWidth)");
    EXPECT_EQ(browser.Evaluate("String(document.querySelectorAll('a[href=\"Tavrik_AdmMenu\"]').length > 0)"), "true");
    // The query is dropped from the file name, so both pool pages would be saved as
    // Tavrik_PoolStats.png; the suffix keeps the Async picture from being overwritten by the User
    // one.
    std::string name = page.substr(0, page.find('?'));
    if (page.find("Async") != std::string::npos) name += ".Async";
    EXPECT_TRUE(SaveScreenshot(browser, folder / (name + ".png")));
  }

  // The idle pool's heading and its waiting time, with figures in them.
  Open("Tavrik_Dashboard");
  // textContent keeps the line breaks and indentation of the markup, so runs of white space become
  // one space before the pattern is applied.
  std::string async = browser.Evaluate("document.querySelector('#pool-Async h3').textContent.replace(/\\s+/g, ' ')");
  EXPECT_TRUE(std::regex_search(
      async, std::regex(R"(^Pool Async \(1 collection, (1 request|\d+ requests), average [\d.]+ ms\))")))
      << async;
  // Only a busy collection (the one showing this page) can have its request killed.
  EXPECT_EQ(browser.Evaluate("String(document.querySelectorAll('form[action=\"Tavrik_KillRequest\"]').length)"), "1");
  // With one such form on the whole page and none here, the single form must belong to another
  // pool.
  EXPECT_EQ(
      browser.Evaluate("String(document.querySelectorAll('#pool-Async form[action=\"Tavrik_KillRequest\"]').length)"),
      "0");
  Open("Tavrik_PoolStats?Tavrik_Pool=Async");
  std::string pool = browser.Evaluate("document.body.innerText");
  // The figure needs at least one digit or point, so an empty average fails the match.
  EXPECT_TRUE(std::regex_search(pool, std::regex(R"(\b1 collection · waiting [\d.]+ ms on average)")))
      << pool.substr(0, 500);
  // A total under a second still says something.
  Open("Tavrik_Stats");
  // Counts the pool rows whose fourth cell is blank after trimming; one blank total is enough to
  // fail.
  EXPECT_EQ(browser.Evaluate("Array.from(document.querySelectorAll('tr.pool td:nth-child(4)')).filter(td => "
                             "td.textContent.trim() == '').length + ''"),
            "0");
  EXPECT_EQ(Heading(), "Statistics");
  std::string running = Open("Tavrik_ListRequests");
  // The request that builds this page is itself running, which makes the count 1 and the noun
  // singular. Another request in flight at that moment would change the heading.
  EXPECT_EQ(Heading(), "1 running request");
  Open("Tavrik_ListThreads");
  // The whole heading must match: "1 thread", "5 threads" and "12 threads" pass, "1 threads" does
  // not, since a single digit before the plural may not be 1.
  EXPECT_TRUE(std::regex_match(Heading(), std::regex(R"(1 thread|([02-9]|\d{2,}) threads)"))) << Heading();

  // The menu lists every page an administrator opens.
  Open("Tavrik_AdmMenu");
  // Links are matched by the start of their href, so one that carries a query after the page name
  // counts too.
  for (const char* link :
       {"Tavrik_Dashboard", "Tavrik_Stats", "Tavrik_CompareStats", "Tavrik_ListThreads", "Tavrik_ListRequests",
        "Tavrik_Design_ListDatabases", "WSDL", "Tavrik_DumpRequest", "Tavrik_Ping"})
    EXPECT_EQ(
        browser.Evaluate("String(document.querySelectorAll('a[href^=\"" + std::string(link) + "\"]').length > 0)"),
        "true")
        << link;
  EXPECT_TRUE(SaveScreenshot(browser, folder / "Tavrik_AdmMenu.png"));

  // The snapshots page leads to each module's and each action's comparison.
  Open("Tavrik_CompareStats");
  // Here the whole href is compared, so the link must name the right pool and module and appear
  // exactly once.
  EXPECT_EQ(browser.Evaluate("String(document.querySelectorAll('a[href=\"Tavrik_CompareStatsXMLModule?Tavrik_Pool=User&"
                             "XMLModule=Sample\"]').length)"),
            "1");
  EXPECT_EQ(
      browser.Evaluate("String(document.querySelectorAll('a[href=\"Tavrik_CompareStatsXMLService?Tavrik_Pool=User&"
                       "XMLModule=Sample&XMLService=List\"]').length)"),
      "1");
  // Clicking, rather than calling Open with the same address, proves that the link itself leads to
  // the page.
  browser.Evaluate(
      "document.querySelector('a[href=\"Tavrik_CompareStatsXMLModule?Tavrik_Pool=User&XMLModule=Sample\"]').click()");
  std::string compared = browser.WaitFor(
      "document.readyState + '|' + location.pathname + '|' + "
      "(document.querySelector('h1') ? document.querySelector('h1').textContent : '')",
      "complete|/Tavrik_CompareStatsXMLModule|Module Sample");
  EXPECT_EQ(compared, "complete|/Tavrik_CompareStatsXMLModule|Module Sample in the snapshots");
}

TEST_F(XMLAdmReadingBrowser, OperationsThatChangeTheServerAskFirst) {
  // A page and the CSS selector of the control to click on it. The page is later compared with
  // location.pathname, so it must carry no query.
  struct TCase {
    std::string page, button;
  };
  const std::vector<TCase> cases = {
      {"Tavrik_Dashboard", "form[action=\"Tavrik_SetTavrik_CheckfileAge\"] input[type=submit]"},
      {"Tavrik_Dashboard", "form[action=\"Tavrik_SetTavrik_Stack\"] input[type=submit]"},
      {"Tavrik_Dashboard", "form[action=\"Tavrik_KillRequest\"] input[type=submit]"},
      {"Tavrik_CompareStats", "a[href=\"Tavrik_SaveStats\"]"},
      {"Tavrik_AdmMenu", "a[href=\"Tavrik_SaveStats\"]"},
  };
  // Opening the page anew for each case gives a fresh window, so the replaced confirm and the
  // recorded question of the case before are gone.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page + " " + c.button);
    Open(c.page);
    // The answer is no: the page stays, with the question asked.
    std::string asked = browser.Evaluate(
        "window.asked = ''; window.confirm = m => { window.asked = m; return false; };"
        "document.querySelector(" +
        JsonString(c.button) + ").click(); window.asked");
    // The click runs the page's handler before the script goes on, so the question is already
    // recorded when it is read. An empty string means that confirm was not called.
    EXPECT_NE(asked, "");
    EXPECT_EQ(browser.Evaluate("location.pathname"), "/" + c.page);
  }
  // Said yes, the switch goes through.
  Open("Tavrik_Dashboard");
  // The setting's value before the switch, from which the expected value after it is worked out.
  std::string before = browser.Evaluate("document.querySelector('#check-file-age').textContent");
  // The page was loaded again, so the answer yes has to be put in place here, in the same script
  // as the click.
  browser.Evaluate(
      "window.confirm = () => true; document.querySelector('form[action=\"Tavrik_SetTavrik_CheckfileAge\"] "
      "input[type=submit]').click(); 'sent'");
  std::string after = browser.WaitFor(
      "document.readyState + '|' + location.pathname + '|' + "
      "(document.querySelector('#check-file-age') ? "
      "document.querySelector('#check-file-age').textContent : '')",
      "complete|/Tavrik_SetTavrik_CheckfileAge|");
  // The switch toggles: a value of 1 before must read 0 on the answering page, and anything else
  // must read 1.
  EXPECT_EQ(after, "complete|/Tavrik_SetTavrik_CheckfileAge|" + std::string(before == "1" ? "0" : "1"));
}

}  // namespace
