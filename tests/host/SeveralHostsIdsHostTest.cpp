// Three tavrik-host programs on one application, each with its own data
// folder, whose ID generator takes its values from one PostgreSQL or
// MariaDB database: rows added through all of them at once never get one
// id twice, and a host started again goes on after every id handed out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "data_access/DacOwnConnection.h"
#include "tests/common/Missing.h"
#include "tests/common/TestServers.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"
#include "tests/host/SharedDatabaseApp.h"

namespace {

using namespace hosttest;
using testsupport::TestServers;
using testsupport::TTestServer;

// One host's copy of the application: the module Ids, whose action Next
// fills FIRST and SECOND from the generator Generator, its ids from the
// database DB in blocks of 5.
void WriteApplication(const std::filesystem::path& app, const TTestServer& server, const std::string& generator) {
  WriteSharedDatabaseApp(app, server,
                         "<AsyncThread><Enabled>0</Enabled></AsyncThread>"
                         "<Pool><Name>User</Name><Collections>4</Collections></Pool>"
                         "<Generator><DataSource>DB</DataSource><Step>5</Step></Generator>",
                         "Ids", {"User"},
                         {{"Next", "<GenID Name=\"Ids\"><Fields><Field Name=\"FIRST\" Generator=\"" + generator +
                                       "\"/><Field Name=\"SECOND\" Generator=\"" + generator +
                                       "\"/></Fields></GenID>"
                                       "<Assign Name=\"IDS\"><Fields><Field><Name>FIRST</Name></Field>"
                                       "<Field><Name>SECOND</Name></Field></Fields></Assign>"}});
}

std::string ElementText(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return {};
  return match[1];
}

// The two ids of one request to Next (none when it failed).
std::vector<long long> NextIds(HostProcess& host) {
  Reply reply = Fetch(host.Url("Next"));
  if (reply.status != 200) {
    ADD_FAILURE() << reply.status << " " << reply.body;
    return {};
  }
  return {std::stoll(ElementText(reply.body, "FIRST")), std::stoll(ElementText(reply.body, "SECOND"))};
}

TEST(SeveralHostsIds, HostsOnOneDatabaseNeverHandOutOneIdTwiceAndARestartGoesOn) {
  for (const TTestServer& server : TestServers()) {
    SCOPED_TRACE(server.Name);
    if (!server.Running())
      TAVRIK_MISSING() << server.Variable() << " is not set: no " << server.Name
                       << " test server (scripts/test starts one)";
    const std::filesystem::path folder = OutputFolder(std::string("SeveralHostsIds") + server.Name);
    // A generator of this run's own: other tests share the table.
    const std::string generator = "ROWS_" + std::to_string(::getpid());
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < 3; ++i) {
      const std::filesystem::path app = folder / ("app" + std::to_string(i));
      WriteApplication(app, server, generator);
      hosts.push_back(std::make_unique<HostProcess>());
      ASSERT_TRUE(hosts.back()->Start(app / "XMLServer.xml", app)) << hosts.back()->Errors();
    }
    // Six clients, each on its own host in turn.
    std::mutex lock;
    std::map<long long, int> seen;  // id -> client
    std::vector<std::string> twice;
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c)
      clients.emplace_back([&, c] {
        for (int i = 0; i < 30; ++i) {
          std::vector<long long> ids = NextIds(*hosts[size_t(c + i) % hosts.size()]);
          std::lock_guard<std::mutex> guard(lock);
          // One host's values rise (other requests may come in between).
          if (ids.size() == 2 && ids[1] <= ids[0])
            twice.push_back("not rising: " + std::to_string(ids[0]) + "," + std::to_string(ids[1]));
          for (long long id : ids)
            if (!seen.emplace(id, c).second) twice.push_back(std::to_string(id));
        }
      });
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(twice.empty()) << twice.size() << " faults, the first " << twice.front();
    EXPECT_EQ(seen.size(), 6u * 30u * 2u);
    for (auto& host : hosts) StopHost(*host);

    HostProcess again;
    ASSERT_TRUE(again.Start(folder / "app0" / "XMLServer.xml", folder / "app0")) << again.Errors();
    std::vector<long long> next = NextIds(again);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_GT(next[0], seen.rbegin()->first);
    StopHost(again);

    TWideStrings params;
    for (const auto& [name, value] : server.Values()) params.SetValue(Utf8ToWide(name), Utf8ToWide(value));
    TDacOwnConnection(Utf8ToWide(server.Middleware), params)
        .Exec(u"DELETE FROM Tavrik_Generators WHERE Name = :Name", {{u"Name", Utf8ToWide(generator)}});
  }
}

// Settings of the database modes that cannot work stop the start, naming
// what is wrong.
TEST(SeveralHostsIds, SettingsThatCannotWorkStopTheStart) {
  const TTestServer sqlite{"SQLite", "ADO", {}};
  struct Case {
    const char* settings;
    const char* message;
  };
  const Case cases[] = {
      {"<Generator><DataSource>Other</DataSource></Generator>",
       "The element Generator/DataSource names the data source Other, which the main configuration does not declare"},
      {"<Generator><DataSource>DB</DataSource><FileName>Generators.xml</FileName></Generator>",
       "The element Generator takes a DataSource, or FileName and URLFormat, or Counters, not both"},
      {"<Generator><DataSource>DB</DataSource><Step>0</Step></Generator>",
       "The element Step must be a whole number from 1 to 2147483647"},
      {"<Generator><FileName>Generators.xml</FileName><MaxStep>0</MaxStep></Generator>",
       "The element MaxStep must be a whole number from 1 to 2147483647"},
      {"<AsyncThread><DataSource>DB</DataSource><Directory>queue</Directory></AsyncThread>",
       "The element AsyncThread takes a DataSource or a Directory, not both"},
      {"<AsyncThread><DataSource>Other</DataSource></AsyncThread>",
       "The element AsyncThread/DataSource names the data source Other, which the main configuration does not declare"},
      {"<AsyncThread><DataSource>DB</DataSource><Table>Jobs;</Table></AsyncThread>",
       "The queue's table name Jobs; is not a plain name"},
  };
  const std::filesystem::path folder = OutputFolder("SeveralHostsSettings");
  for (const Case& c : cases) {
    const std::filesystem::path app = folder / "app";
    WriteSharedDatabaseApp(app, sqlite, c.settings, "Ids", {"User"}, {});
    WriteText(app / "Generators.xml", "<Generators/>");
    HostProcess host;
    EXPECT_FALSE(host.Start(app / "XMLServer.xml", folder)) << c.settings;
    ASSERT_TRUE(host.Exited(30000)) << c.settings;
    EXPECT_EQ(host.ExitStatus(), 1) << c.settings;
    EXPECT_NE(host.Errors().find(c.message), std::string::npos) << c.settings << "\n" << host.Errors();
  }
}

}  // namespace
