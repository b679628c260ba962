// The program's start-up, in this process: the application built from a
// small main configuration (no module), its pools and its security.
#include "host/FrameworkHost.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_server/XMLApp.h"
#include "host/ApplicationDispatcher.h"
#include "script_engine/TavrikGenID.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;
using host::FrameworkHost;
using host::HostOptions;

// Counts the occurrences of Part in Text.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Every trace file of the folder (UTF-16 text), one after the other, as UTF-8.
std::string TraceText(const std::filesystem::path& folder) {
  WideString text;
  if (!std::filesystem::exists(folder)) return {};
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string bytes = ReadText(entry.path());
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += char16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
  }
  return WideToUtf8(text);
}

class FrameworkHostStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[4096];
    cwd_ = ::getcwd(buffer, sizeof buffer) ? buffer : ".";
    folder_ = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_ / "log");
  }
  void TearDown() override {
    host_.reset();
    (void)::chdir(cwd_.c_str());
  }

  // Writes XMLServer.xml with these init parameters and pools, and starts
  // the host on it.
  void Start(const std::string& params, const std::string& pools) {
    // The administration module keeps to a pool of its own: it declares an
    // action the utility module declares too, and one pool cannot hold both.
    WriteText(folder_ / "XMLModules.xml",
              "<XMLModules><XMLModule><Name>dmdXMLAdm</Name><Pools><Pool><Name>TavrikAdm</Name></Pool></Pools>"
              "</XMLModule></XMLModules>");
    WriteText(folder_ / "XMLServer.xml",
              "<?xml version=\"1.0\"?><XMLServer><WebHost><Address>127.0.0.1</Address></WebHost>"
              "<InitParams>" +
                  params +
                  "</InitParams>"
                  "<Trace><Directory>log</Directory><Levels>1,2</Levels></Trace>"
                  "<AsyncThread><Enabled>0</Enabled></AsyncThread>" +
                  pools + "<Import><HRef>XMLModules.xml</HRef><NodePath>/XMLModules</NodePath></Import></XMLServer>");
    HostOptions options;
    options.ConfigFile = (folder_ / "XMLServer.xml").string();
    options.Port = 0;
    host_ = std::make_unique<FrameworkHost>(options);
    host_->Start();
  }
  std::string StopAndReadTrace() {
    host_->Stop();
    return TraceText(folder_ / "log");
  }

  std::string cwd_;
  std::filesystem::path folder_;
  std::unique_ptr<FrameworkHost> host_;
};

const char* const kNoSecurityFile = "TXMLApplication.StartSecurity - no security file (Tavrik_SecurityFile)";
const char* const kNoGenerator = "No ID generator is configured";

}  // namespace

// Without a security file every request is allowed: the warning is traced
// by the start, once, before any request.
TEST_F(FrameworkHostStart, WarnsOnceAtStartWithoutASecurityFile) {
  Start("", "<Pool><Name>User</Name><Collections>1</Collections></Pool>");
  EXPECT_EQ(Occurrences(StopAndReadTrace(), kNoSecurityFile), 1u);
}

// Without a Generator element no ID generator answers: the start traces a
// warning, once; a configured generator is no cause for one.
TEST_F(FrameworkHostStart, WarnsOnceAtStartWithoutAGenerator) {
  const std::string pool = "<Pool><Name>User</Name><Collections>1</Collections></Pool>";
  Start("", pool);
  EXPECT_EQ(Occurrences(StopAndReadTrace(), kNoGenerator), 1u);
  std::filesystem::remove_all(folder_ / "log");
  Start("", pool + "<Generator><Counters><Counter><Name>GENERAL</Name></Counter></Counters></Generator>");
  EXPECT_EQ(host_->Application()->Generator->GetNewID(u"GENERAL"), u"1");
  EXPECT_EQ(Occurrences(StopAndReadTrace(), kNoGenerator), 0u);
}

// A Generator element the host cannot build a generator from stops the start.
TEST_F(FrameworkHostStart, AGeneratorElementThatCannotWorkStopsTheStart) {
  struct Case {
    const char* element;
    const char* message;
  };
  const Case cases[] = {
      {"<Generator/>", "The element Generator needs a FileName, a URLFormat or Counters"},
      {"<Generator><FileName>g.xml</FileName><Counters><Counter><Name>A</Name></Counter></Counters></Generator>",
       "The element Generator takes Counters, or FileName and URLFormat, not both"},
      {"<Generator><Counters><Counter><Start>3</Start></Counter></Counters></Generator>",
       "A Generator/Counters/Counter has no Name"},
      {"<Generator><Counters><Counter><Name>A</Name></Counter><Counter><Name>a</Name></Counter></Counters>"
       "</Generator>",
       "The generator counter a is given twice"},
      {"<Generator><Counters><Counter><Name>A</Name><Start>x</Start></Counter></Counters></Generator>",
       "The element Start must be a whole number from -2147483647 to 2147483647, not \"x\""},
      {"<Generator><URLFormat>file:///ids/%s/%s</URLFormat></Generator>",
       "The generator's URLFormat must be an http or https address: file:///ids/%s/%s"},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      Start("", std::string("<Pool><Name>User</Name><Collections>1</Collections></Pool>") + c.element);
    } catch (const Exception& e) {
      message = WideToUtf8(e.Message());
    }
    EXPECT_EQ(message, c.message) << c.element;
    host_.reset();
  }
}

// The security file is read at the start: the flags of its groups (the
// FieldName, else the Name) are names no client may send, from the first
// request on.
TEST_F(FrameworkHostStart, TheSecurityFilesGroupFlagsAreReservedFromTheStart) {
  WriteText(folder_ / "Security.xml",
            "<?xml version=\"1.0\"?><Security><Groups>"
            "<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
            "<Group><ID>SALES</ID><FieldName></FieldName><Name>IsSales</Name></Group>"
            "</Groups><Users></Users></Security>");
  Start("<Param><Name>Tavrik_SecurityFile</Name><Value>Security.xml</Value></Param>",
        "<Pool><Name>User</Name><Collections>1</Collections></Pool>");
  host::ApplicationDispatcher dispatcher(*host_->Application());
  struct Case {
    const char16_t* name;
    bool reserved;
  };
  for (const Case& c : {Case{u"IsAdmin", true}, Case{u"isadmin", true}, Case{u"IsSales", true},
                        Case{u"Administrators", false}, Case{u"NAME", false}})
    EXPECT_EQ(dispatcher.IsReservedName(c.name), c.reserved) << WideToUtf8(c.name);
  EXPECT_EQ(Occurrences(StopAndReadTrace(), kNoSecurityFile), 0u);
}

// The pools are those of the configuration's Pool elements, each with its
// number of collections.
TEST_F(FrameworkHostStart, ThePoolsComeFromThePoolElements) {
  Start("",
        "<Pool><Name>User</Name><Collections>3</Collections></Pool>"
        "<Pool><Name>Admin</Name><Collections>1</Collections></Pool>"
        "<Pool><Name>Reports</Name><Collections>0</Collections></Pool>");
  TXMLApplication& app = *host_->Application();
  ASSERT_EQ(app.GetPoolCount(), 3);
  struct Case {
    const char16_t* name;
    int32_t collections;
  };
  for (const Case& c : {Case{u"User", 3}, Case{u"Admin", 1}, Case{u"Reports", 0}}) {
    TXMLCollectionPool* pool = app.FindPool(c.name);
    ASSERT_NE(pool, nullptr) << WideToUtf8(c.name);
    EXPECT_EQ(pool->Count(), c.collections) << WideToUtf8(c.name);
    EXPECT_EQ(pool->GetIdleCount(), c.collections) << WideToUtf8(c.name);
  }
  // Each pool dispatches on threads of its own, as many as it has
  // collections; the host's workers only run what no pool takes.
  EXPECT_EQ(app.CollectionCount(), 4);
  auto& dispatcher = dynamic_cast<host::ApplicationDispatcher&>(host_->WebHost()->Dispatcher());
  for (const Case& c : {Case{u"User", 3}, Case{u"Admin", 1}, Case{u"Reports", 0}})
    EXPECT_EQ(dispatcher.ThreadsOf(app.FindPool(c.name)), unsigned(c.collections)) << WideToUtf8(c.name);
  EXPECT_EQ(host_->WebHost()->DispatchThreads(), 4u);
  EXPECT_EQ(host_->WebHost()->WorkerCount(), 1u);
}

// A pool's threads follow its collections, whatever the number of cores;
// a collection added while the host runs gets its thread.
TEST_F(FrameworkHostStart, EachPoolHasAThreadPerCollection) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Start("", "<Pool><Name>User</Name><Collections>" + std::to_string(cores + 1) +
                "</Collections></Pool><Pool><Name>Admin</Name><Collections>2</Collections></Pool>");
  TXMLApplication& app = *host_->Application();
  EXPECT_EQ(app.CollectionCount(), int32_t(cores + 3));
  auto& dispatcher = dynamic_cast<host::ApplicationDispatcher&>(host_->WebHost()->Dispatcher());
  EXPECT_EQ(dispatcher.ThreadsOf(app.FindPool(u"User")), cores + 1);
  EXPECT_EQ(dispatcher.ThreadsOf(app.FindPool(u"Admin")), 2u);
  app.AddNewXMLCollection(nullptr, u"Admin");
  // Noticed at the next request's arrival (the request itself has no action to run).
  Fetch(host_->Url() + "Nothing");
  EXPECT_EQ(dispatcher.ThreadsOf(app.FindPool(u"Admin")), 3u);
  EXPECT_EQ(host_->WebHost()->DispatchThreads(), cores + 4);
}

namespace {

// The rows of Table in the SQLite file, or -1 when it cannot be read.
int64_t RowCount(const std::filesystem::path& file, const std::string& table) {
  sqlite3* db = nullptr;
  int64_t rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace

// The sample's start-up hook queues Started, an action of the module that
// is declared for the Async pool alone: the queue runs it on that pool.
TEST_F(FrameworkHostStart, TheSamplesQueuedActionRunsOnTheAsyncPool) {
  const std::filesystem::path app = CopySample(folder_);
  HostOptions options;
  options.ConfigFile = (app / "XMLServer.xml").string();
  options.Port = 0;
  host_ = std::make_unique<FrameworkHost>(options);
  host_->Start();
  TXMLApplication& application = *host_->Application();
  EXPECT_EQ(application.GetActionPool(u"Started"), u"Async");
  EXPECT_EQ(application.GetActionPool(u"List"), u"User");
  TXMLCollectionPool* async = application.FindPool(u"Async");
  ASSERT_NE(async, nullptr);
  // Both within 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  WaitUntil([&] { return RowCount(app / "data" / "sample.db", "STARTS") >= 1; }, left());
  EXPECT_EQ(RowCount(app / "data" / "sample.db", "STARTS"), 1);
  WaitUntil([&] { return async->PoolStats.Count.load() >= 1; }, left());
  EXPECT_EQ(async->PoolStats.Count.load(), 1);
  host_->Stop();
}
