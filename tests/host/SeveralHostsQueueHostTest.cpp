// tavrik-host programs on one application (each with its own data folder)
// whose asynchronous queue is a table of one PostgreSQL or MariaDB
// database: a job queued on a host that is killed with SIGKILL while it
// runs is run by another host once its lease has run out, and a job that
// ran is not run again by a host started later.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>

#include "data_access/DacOwnConnection.h"
#include "tests/common/Missing.h"
#include "tests/common/TestServers.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"
#include "tests/host/SharedDatabaseApp.h"
#include "tests/script_engine/LoopbackHttpPeer.h"

namespace {

using namespace hosttest;
using testsupport::TestServers;
using testsupport::TTestServer;
using testsupport::WaitUntil;

// One host's copy of the application: the action Queue queues the job
// Work, which tells the peer at Peer its ID and the host's name.
void WriteApplication(const std::filesystem::path& app, const TTestServer& server, const std::string& table,
                      const std::string& peer, const std::string& host) {
  WriteSharedDatabaseApp(app, server,
                         "<AsyncThread><DataSource>DB</DataSource><Table>" + table +
                             "</Table><Lease>2</Lease><PollInterval>100</PollInterval></AsyncThread>"
                             "<Pool><Name>User</Name><Collections>2</Collections></Pool>"
                             "<Pool><Name>Async</Name><Collections>1</Collections></Pool>",
                         "Jobs", {"User", "Async"},
                         {{"Queue", "<Invoke Name=\"Q\"><XMLService>Work</XMLService><Async>1</Async></Invoke>"},
                          {"Work", "<HTTPInvoke Name=\"Peer\" Method=\"GET\" Select=\"/*\" URL=\"" + peer +
                                       "/work?ID={$ID}&amp;Host=" + host + "\"/>"}});
}

// The jobs a peer was told of: ID -> the hosts that ran it.
std::map<std::string, std::vector<std::string>> Jobs(TLoopbackHttpPeer& peer) {
  std::map<std::string, std::vector<std::string>> jobs;
  const std::regex target("/work\\?ID=([^&]*)&Host=(.*)");
  for (const THttpExchange& x : peer.Exchanges()) {
    std::smatch match;
    if (std::regex_match(x.Target, match, target)) jobs[match[1]].push_back(match[2]);
  }
  return jobs;
}

TEST(SeveralHostsQueue, AJobOfAKilledHostRunsOnAnotherAfterItsLeaseAndAFinishedJobNeverAgain) {
  for (const TTestServer& server : TestServers()) {
    SCOPED_TRACE(server.Name);
    if (!server.Running())
      TAVRIK_MISSING() << server.Variable() << " is not set: no " << server.Name
                       << " test server (scripts/test starts one)";
    // The first host's job waits on its peer until the host is killed.
    std::atomic<bool> release{false};
    TLoopbackHttpPeer holding([&](const THttpExchange&) {
      WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(60000));
      return TLoopbackHttpPeer::TAnswer{200, "<Done/>"};
    });
    TLoopbackHttpPeer answering([](const THttpExchange&) { return TLoopbackHttpPeer::TAnswer{200, "<Done/>"}; });
    const std::string table = std::string("Tavrik_Jobs_") + server.Name + "_" + std::to_string(::getpid());
    TWideStrings params;
    for (const auto& [name, value] : server.Values()) params.SetValue(Utf8ToWide(name), Utf8ToWide(value));
    TDacOwnConnection db(Utf8ToWide(server.Middleware), params);
    db.Exec(u"DROP TABLE IF EXISTS " + Utf8ToWide(table));

    const std::filesystem::path folder = OutputFolder(std::string("SeveralHostsQueue") + server.Name);
    const char* names[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i)
      WriteApplication(folder / names[i], server, table, (i == 0 ? holding : answering).Base(), names[i]);
    auto start = [&](HostProcess& host, int i) {
      return host.Start(folder / names[i] / "XMLServer.xml", folder / names[i]);
    };

    HostProcess first;
    ASSERT_TRUE(start(first, 0)) << first.Errors();
    Reply queued = Fetch(first.Url("Queue?ID=1"));
    EXPECT_EQ(queued.status, 200) << queued.body;
    ASSERT_TRUE(WaitUntil([&] { return !Jobs(holding)["1"].empty(); }, std::chrono::milliseconds(30000)))
        << first.Errors();
    first.Signal(SIGKILL);
    ASSERT_TRUE(first.Exited(30000));

    HostProcess second;
    ASSERT_TRUE(start(second, 1)) << second.Errors();
    EXPECT_TRUE(WaitUntil([&] { return !Jobs(answering)["1"].empty(); }, std::chrono::milliseconds(30000)))
        << second.Errors();
    EXPECT_EQ(Fetch(second.Url("Queue?ID=2")).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return !Jobs(answering)["2"].empty(); }, std::chrono::milliseconds(30000)));
    StopHost(second);

    // A host started later passes over the jobs that ran.
    HostProcess third;
    ASSERT_TRUE(start(third, 2)) << third.Errors();
    EXPECT_EQ(Fetch(third.Url("Queue?ID=3")).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return !Jobs(answering)["3"].empty(); }, std::chrono::milliseconds(30000)));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return db.Rows(u"SELECT COUNT(*) FROM " + Utf8ToWide(table) + u" WHERE State <> 'DONE'")[0][0] == u"0";
        },
        std::chrono::milliseconds(30000)));
    StopHost(third);
    release = true;

    auto jobs = Jobs(answering);
    EXPECT_EQ(jobs["1"], std::vector<std::string>{"second"});
    EXPECT_EQ(jobs["2"], std::vector<std::string>{"second"});
    EXPECT_EQ(jobs["3"], std::vector<std::string>{"third"});
    EXPECT_EQ(Jobs(holding)["1"].size(), 1u);
    EXPECT_EQ(db.Rows(u"SELECT State, Runs FROM " + Utf8ToWide(table) + u" ORDER BY Id"),
              (TDacOwnConnection::TRows{{u"DONE", u"2"}, {u"DONE", u"1"}, {u"DONE", u"1"}}));
    db.Exec(u"DROP TABLE IF EXISTS " + Utf8ToWide(table));
  }
}

}  // namespace
