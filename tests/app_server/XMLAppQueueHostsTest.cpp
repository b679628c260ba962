// The asynchronous queue of several hosts in one PostgreSQL or MariaDB
// database: a host queues requests and is killed with SIGKILL while one of
// them runs; two other hosts then run the rest, each request once, the one
// the dead host held once more after its lease ran out, and one that runs
// longer than the lease on a live host is never taken by the other one.
// Requests that ran are marked done and never run again.
//
// The hosts are this same test program: with TAVRIK_QHOSTS_CHILD set, the
// test body plays a host.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "data_access/DacOwnConnection.h"
#include "tests/app_server/AppFixture.h"
#include "tests/app_server/ChildHost.h"
#include "tests/common/Missing.h"
#include "tests/common/TestServers.h"

namespace {

using namespace childhost;
using testsupport::TestServers;
using testsupport::TTestServer;

constexpr int kRequests = 12;
constexpr int kBlockAt = 5;  // the request the first host is killed in
constexpr int kLong = 9;     // runs three leases long on a live host
constexpr int kLeaseSeconds = 2;

// The runs recorded: request number -> the hosts that ran it to its end.
std::map<int, std::vector<std::string>> Runs(const std::string& file) {
  std::map<int, std::vector<std::string>> runs;
  std::ifstream in(file);
  for (std::string id, host; in >> id >> host;) runs[std::stoi(id)].push_back(host);
  return runs;
}

std::shared_ptr<TDacOwnConnection> Connect(const TTestServer& server) {
  TWideStrings params;
  for (const auto& [name, value] : server.Values()) params.SetValue(Utf8ToWide(name), Utf8ToWide(value));
  return std::make_shared<TDacOwnConnection>(Utf8ToWide(server.Middleware), params);
}

class XMLAppQueueHostsTest : public AppFixture {
 protected:
  // A host: the first queues the requests and runs them until it blocks
  // in kBlockAt (and is killed there); the others run what is left until
  // the test tells them to stop.
  void RunHost(const TTestServer& server, const std::string& folder, const std::string& mode) {
    const std::string records = folder + "/records";
    RecordHook() = [records, folder, mode](IXMLContext* context) {
      const std::string id = U8(context->GetValue(u"ID"));
      if (mode == "first" && id == std::to_string(kBlockAt)) {
        AppendLine(folder + "/blocked", id);
        for (;;) Sleep(1000);  // killed here
      }
      if (id == std::to_string(kLong)) {
        AppendLine(folder + "/long", mode);
        Sleep(3 * kLeaseSeconds * 1000);
      }
      AppendLine(records, id + " " + mode);
    };
    Pool(u"User", 1);
    app.StartAsyncThreadInDatabase(Connect(server), Utf8ToWide(Env("TAVRIK_QHOSTS_TABLE")), kLeaseSeconds, 100);
    if (mode == "first") {
      for (int id = 1; id <= kRequests; ++id) {
        TComPtr<TXMLRequest> r = MakeRequest();
        r->GetContext()->SetValue(u"ID", IntToStrW(id));
        app.ExecuteAsync(R2(r), u"Record");
      }
      AppendLine(folder + "/queued", "all");
      for (;;) Sleep(1000);
    }
    WaitUntil([&] { return Exists(folder + "/stop"); }, std::chrono::milliseconds(120000));
  }

  pid_t Spawn(const std::string& folder, const std::string& mode, const std::string& table) {
    return SpawnSelf(std::string("XMLAppQueueHostsTest.") +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     {"TAVRIK_QHOSTS_CHILD=" + folder, "TAVRIK_QHOSTS_MODE=" + mode, "TAVRIK_QHOSTS_TABLE=" + table},
                     folder + "/" + mode + ".out");
  }

  void Run(const TTestServer& server) {
    if (const std::string folder = Env("TAVRIK_QHOSTS_CHILD"); !folder.empty()) {
      RunHost(server, folder, Env("TAVRIK_QHOSTS_MODE"));
      return;
    }
    if (!server.Running())
      TAVRIK_MISSING() << server.Variable() << " is not set: no " << server.Name << " test server (scripts/test starts one)";
    // A table of this run's own: other tests may share the database.
    const std::string table = std::string("Tavrik_Queue_") + server.Name + "_" + std::to_string(::getpid());
    const WideString wtable = Utf8ToWide(table);
    std::shared_ptr<TDacOwnConnection> db = Connect(server);
    db->Exec(u"DROP TABLE IF EXISTS " + wtable);
    const std::string folder = win::MapPath(dir.Path());
    const std::string records = folder + "/records";

    pid_t first = Spawn(folder, "first", table);
    ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/blocked") && Exists(folder + "/queued"); },
                          std::chrono::milliseconds(60000)))
        << ReadText(dir(u"first.out"));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    std::error_code gone;
    std::filesystem::remove_all(win::MapPath(ScratchFolder::PathFor(first)), gone);
    auto before = Runs(records);
    for (int id = 1; id < kBlockAt; ++id) EXPECT_EQ(before[id], std::vector<std::string>{"first"}) << id;

    pid_t second = Spawn(folder, "second", table), third = Spawn(folder, "third", table);
    const bool all = WaitUntil(
        [&] {
          auto runs = Runs(records);
          for (int id = 1; id <= kRequests; ++id)
            if (runs[id].empty()) return false;
          return true;
        },
        std::chrono::milliseconds(90000));
    AppendLine(folder + "/stop", "stop");
    for (pid_t pid : {second, third}) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status));
    }
    ASSERT_TRUE(all) << ReadText(dir(u"second.out")) << ReadText(dir(u"third.out"));

    auto runs = Runs(records);
    for (int id = 1; id <= kRequests; ++id) {
      ASSERT_EQ(runs[id].size(), 1u) << "request " << id;
      if (id >= kBlockAt) {
        EXPECT_NE(runs[id][0], "first") << "request " << id;
      }
    }
    // The long request was begun once: its host renewed its lease.
    const std::string began = ReadText(dir(u"long"));
    EXPECT_EQ(std::count(began.begin(), began.end(), '\n'), 1) << began;
    // Every row is done, its snapshot let go; only the one the dead host
    // held was taken twice.
    TDacOwnConnection::TRows rows = db->Rows(u"SELECT State, Runs, Snapshot FROM " + wtable + u" ORDER BY Id");
    ASSERT_EQ(rows.size(), size_t(kRequests));
    for (int id = 1; id <= kRequests; ++id) {
      EXPECT_EQ(rows[id - 1][0], u"DONE") << id;
      EXPECT_EQ(rows[id - 1][1], id == kBlockAt ? u"2" : u"1") << id;
      EXPECT_EQ(rows[id - 1][2], u"") << id;
    }
    db->Exec(u"DROP TABLE IF EXISTS " + wtable);
  }
};

TEST_F(XMLAppQueueHostsTest, OnPostgreSQLEveryRequestRunsOnceAndADeadHostsOneAfterItsLease) { Run(TestServers()[0]); }

TEST_F(XMLAppQueueHostsTest, OnMariaDBEveryRequestRunsOnceAndADeadHostsOneAfterItsLease) { Run(TestServers()[1]); }

}  // namespace
