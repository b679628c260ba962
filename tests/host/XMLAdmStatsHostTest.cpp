// The administration module's statistics pages on the sample, served by the
// real program: the pages read while the scripts they describe are
// rewritten under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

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
         std::string(kSession) +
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

  std::filesystem::path folder, app;
  HostProcess host;
};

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((pages < 1000 || rewrites < 600) && badPages == 0 && !host.Exited(0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (std::thread& t : threads) t.join();

  ASSERT_FALSE(host.Exited(0)) << host.Errors().substr(0, 8000);
  EXPECT_EQ(badPages, 0) << lastBad;
  EXPECT_GE(pages, 1000);
  EXPECT_GT(served, 0);
  EXPECT_EQ(host.Errors().find("ERROR: AddressSanitizer"), std::string::npos) << host.Errors().substr(0, 8000);
}

}  // namespace
