// The administration module's statistics pages on the sample, served by the
// real program: the figures they show after a known load, and the pages
// read while the scripts they describe are rewritten under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/XMLCursor.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

const char* const kSession = "5B2D8F4A6C1E3907BDF1A2C3E4F50617";

// An administrator with an open session: the administration pages are
// kept for administrators.
std::string SecurityFile() {
  return "<?xml version=\"1.0\"?><Security><Groups>"
         "<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
         "</Groups><Users><User><Name>admin</Name><Name_>ADMIN</Name_><ID>U1</ID><FullName>The administrator"
         "</FullName><Password>unused</Password><Enabled>1</Enabled><Session>" +
         StoredSession(kSession) +
         "</Session><SessionExpiration></SessionExpiration><Groups><Group>ADM</Group></Groups></User>"
         "</Users></Security>";
}

class XMLAdmStatsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app = CopySample(folder);
    std::filesystem::create_directories(app / "data");
    WriteText(app / "data" / "Security.xml", SecurityFile());
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  }

  // A request as the administrator.
  Reply Get(const std::string& path) {
    return Fetch(host.Url(path), [](CURL* c) {
      curl_easy_setopt(c, CURLOPT_COOKIE, (std::string("Tavrik_UserName=admin; Tavrik_Session=") + kSession).c_str());
    });
  }

  // An administration page as its XML document; fails the test when it
  // does not answer 200.
  TComPtr<TXMLCursor> Page(const std::string& path) {
    Reply reply = Get(path + (path.find('?') == std::string::npos ? "?" : "&") + "Tavrik_OutputFormat=XML");
    EXPECT_EQ(reply.status, 200) << path << "\n" << reply.body.substr(0, 2000);
    auto doc = MakeCom<TXMLCursor>();
    doc->LoadXML(Utf8ToWide(reply.body));
    return doc;
  }

  static int Number(const TComPtr<TXMLCursor>& doc, const WideString& xpath) {
    const WideString text = doc->GetValue(xpath);
    return text.empty() ? 0 : std::stoi(WideToUtf8(text));
  }

  std::filesystem::path folder, app;
  HostProcess host;
};

// After a known load the application's records count what the host did:
// every request it served (read from the client, answered and streamed),
// and the one start-up; the pool's database record counts every run of a
// query of its collections, as the query's own record does.
TEST_F(XMLAdmStatsHost, TheApplicationAndDatabaseRecordsCountAKnownLoad) {
  const std::string service = "Tavrik_StatsXMLService?Tavrik_Pool=User&XMLService=Rows";
  TComPtr<TXMLCursor> before = Page("Tavrik_Stats");
  const int served = Number(before, u"/document/XMLApplicationStats/RequestCount");
  const int dbBefore = Number(Page("Tavrik_PoolStats?Tavrik_Pool=User"), u"/document/PoolStats/DBStats/RequestCount");
  const int queryBefore = Number(Page(service), u"//XMLInstruction[Name='ITEM']/Query/RequestCount");
  constexpr int kRequests = 12;
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(Get("Rows?Tavrik_OutputFormat=XML").status, 200);

  // Each request is counted once its answer went out: the first page, the
  // two after it, the rows and the pages asked while waiting.
  const int asked = 2 + kRequests;
  TComPtr<TXMLCursor> after;
  // The last answer may go out a moment after its client read it: wait
  // (bounded) until the host booked it.
  int round = 0;
  WaitUntil(
      [&] {
        after = Page("Tavrik_Stats");
        return Number(after, u"/document/XMLApplicationStats/RequestCount") >= served + 1 + asked + round++;
      },
      std::chrono::milliseconds(2000), std::chrono::milliseconds(20));
  const int total = Number(after, u"/document/XMLApplicationStats/RequestCount");
  const int rounds = total - served - 1 - asked;  // the statistics pages asked while waiting
  EXPECT_GE(rounds, 0);
  EXPECT_LT(rounds, 100);
  // A request is read before it runs: this page is counted there already.
  EXPECT_EQ(Number(after, u"/document/XMLApplicationStats/ReadClientStats/RequestCount"), total + 1);
  EXPECT_EQ(Number(after, u"/document/XMLApplicationStats/StreamStats/RequestCount"), total);
  EXPECT_EQ(Number(after, u"/document/XMLApplicationStats/InitializeStats/RequestCount"), 1);
  EXPECT_FALSE(after->GetValue(u"/document/XMLApplicationStats/CPUTime").empty() &&
               after->GetValue(u"/document/XMLApplicationStats/AverageTime").empty());

  // Each Rows request runs the ITEM query once, and the TOTAL count of its
  // pages once: the pool's database record books both.
  const int queryAfter = Number(Page(service), u"//XMLInstruction[Name='ITEM']/Query/RequestCount");
  EXPECT_EQ(queryAfter - queryBefore, kRequests);
  TComPtr<TXMLCursor> pool = Page("Tavrik_PoolStats?Tavrik_Pool=User");
  EXPECT_EQ(Number(pool, u"/document/PoolStats/DBStats/RequestCount") - dbBefore, 2 * kRequests);
  EXPECT_FALSE(pool->GetValue(u"/document/PoolStats/DBStats/AverageTime").empty());
  TComPtr<TXMLCursor> stats = Page("Tavrik_Stats");
  EXPECT_FALSE(stats->GetValue(u"/document/PoolsStats/PoolStats[Name='User']/DBAverageTime").empty());
  // The administration pages run no query.
  EXPECT_EQ(Number(Page("Tavrik_PoolStats?Tavrik_Pool=TavrikAdm"), u"/document/PoolStats/DBStats/RequestCount"), 0);
}

// The service page merges the instruction trees of every collection of the
// pool while those collections run the service and prepare its script
// again, because its file keeps changing. No page may fail, the host must
// live on, and (in the sanitizer build) no report may come.
TEST_F(XMLAdmStatsHost, TheServicePageReadsScriptsThatAreRewrittenUnderLoad) {
  const std::filesystem::path script = app / "Sample" / "List.xmlgram";
  const std::string original = ReadText(script);
  ASSERT_NE(original.find("<Assign Name=\"PAGE\">"), std::string::npos);
  // Two versions of the script with trees of different shapes; the longer
  // one takes a while to walk and to free.
  std::string extra;
  for (int i = 0; i < 300; ++i)
    extra += "<Assign Name=\"EXTRA" + std::to_string(i) +
             "\"><Fields><Field><Name>A</Name><Value>1</Value></Field></Fields></Assign>";
  std::string longer = original;
  longer.replace(longer.find("<Assign Name=\"PAGE\">"), 0, extra);

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0}, pages{0}, badPages{0}, rewrites{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        Reply reply = Fetch(host.Url("Rows?Tavrik_OutputFormat=XML"));
        (reply.status == 200 ? served : failed)++;
      }
    });
  threads.emplace_back([&] {
    for (int version = 0; !stop; ++version) {
      WriteText(script, version % 2 ? original : longer);
      rewrites++;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::mutex badLock;
  std::string lastBad;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      while (!stop) {
        Reply reply = Get("Tavrik_StatsXMLService?Tavrik_Pool=User&XMLService=Rows&Tavrik_OutputFormat=XML");
        if (reply.status == 200 && reply.body.find("<XMLServiceStats>") != std::string::npos) pages++;
        else {
          badPages++;
          std::lock_guard lock(badLock);
          lastBad = std::to_string(reply.status) + " " + reply.body.substr(0, 500);
        }
      }
    });
  WaitUntil([&] { return (pages >= 300 && rewrites >= 200) || badPages != 0 || host.Exited(0); },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& t : threads) t.join();

  ASSERT_FALSE(host.Exited(0)) << host.Errors().substr(0, 8000);
  EXPECT_EQ(badPages, 0) << lastBad;
  // Enough of both within the bound, also in the slower sanitizer build.
  EXPECT_GE(pages, 300);
  EXPECT_GE(rewrites, 200);
  EXPECT_GT(served, 0);
  const std::string errors = host.Errors();
  EXPECT_EQ(errors.find("ERROR: AddressSanitizer"), std::string::npos) << errors.substr(0, 8000);
  EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << errors.substr(0, 8000);
}

}  // namespace
