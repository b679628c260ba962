// The ID generator in database mode: blocks of Step values reserved in the
// table Tavrik_Generators that several hosts share. Two generators on one
// database stand for two hosts, a new generator for a restarted host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "data_access/DacOwnConnection.h"
#include "platform/win/Text.h"
#include "script_engine/TavrikGenID.h"
#include "tests/common/Exceptions.h"
#include "tests/common/Missing.h"
#include "tests/common/ScratchFolder.h"
#include "tests/common/TestServers.h"

namespace {

using testsupport::MessageOf;

// Parameter lists as their text.
WideString SqliteParams(const std::string& file) { return Utf8ToWide("ConnectionString=Provider=SQLite;Data Source=" + file); }

std::shared_ptr<TDacOwnConnection> Connect(const WideString& middleware, const WideString& params) {
  TWideStrings list;
  list.SetText(params);
  return std::make_shared<TDacOwnConnection>(middleware, list);
}

// A generator of the database ("a host") with blocks of Step values.
TComPtr<TTavrikGenerator> Host(const WideString& middleware, const WideString& params, int64_t step) {
  TComPtr<TTavrikGenerator> generator = MakeCom<TTavrikGenerator>();
  generator->BlockSource = DatabaseBlockSource(Connect(middleware, params));
  generator->Step = step;
  return generator;
}

class GeneratorBlocks : public ::testing::Test {
 protected:
  testsupport::ScratchFolder scratch;
  WideString params = SqliteParams(scratch.PosixPath() + "/ids.db");
  WideString LastInTable(const WideString& name) {
    TDacOwnConnection::TRows rows = Connect(u"ADO", params)->Rows(u"SELECT LastValue FROM Tavrik_Generators WHERE Name = :Name", {{u"Name", name}});
    return rows.empty() ? WideString() : rows[0][0];
  }
};

TEST_F(GeneratorBlocks, ABlockIsInTheTableBeforeItsValuesAreHandedOutAndARestartNeverGoesBack) {
  TComPtr<TTavrikGenerator> first = Host(u"ADO", params, 10);
  EXPECT_EQ(first->GetNewID(u"ORDER"), u"1");
  EXPECT_EQ(first->GetNewID(u"ORDER"), u"2");
  EXPECT_EQ(LastInTable(u"ORDER"), u"10");
  // Another host (or this one restarted) starts after the reserved block.
  TComPtr<TTavrikGenerator> second = Host(u"ADO", params, 10);
  EXPECT_EQ(second->GetNewID(u"ORDER"), u"11");
  EXPECT_EQ(LastInTable(u"ORDER"), u"20");
  // The first host hands out the rest of its block, then takes the next free one.
  for (int value = 3; value <= 10; ++value) EXPECT_EQ(first->GetNewID(u"ORDER"), IntToStrW(value));
  EXPECT_EQ(first->GetNewID(u"ORDER"), u"21");
  // Names count apart.
  EXPECT_EQ(second->GetNewID(u"GENERAL"), u"1");
  first.reset();
  second.reset();
  TComPtr<TTavrikGenerator> restarted = Host(u"ADO", params, 10);
  EXPECT_EQ(restarted->GetNewID(u"ORDER"), u"31");
}

TEST_F(GeneratorBlocks, AnIncrementTakesConsecutiveValuesAndNeverGoesBack) {
  TComPtr<TTavrikGenerator> host = Host(u"ADO", params, 10);
  EXPECT_EQ(host->IncValue(u"ORDER", u"3"), u"3");  // 1 .. 3
  // More than the block has left: a block of its own, all of them in a row.
  EXPECT_EQ(host->IncValue(u"ORDER", u"25"), u"35");  // 11 .. 35
  EXPECT_EQ(LastInTable(u"ORDER"), u"35");
  EXPECT_EQ(host->IncValue(u"ORDER", u"0"), u"35");
  EXPECT_EQ(MessageOf([&] { host->IncValue(u"ORDER", u"-1"); }),
            u"IncValue - A generator of the database never goes back: increment -1");
  EXPECT_EQ(host->GetNewID(u"ORDER"), u"36");
}

// Three hosts of many threads each on one PostgreSQL or MariaDB database:
// no value twice, and a restarted host goes on after all of them.
TEST(GeneratorBlocksOnServers, ThreeHostsNeverHandOutOneValueTwice) {
  for (const testsupport::TTestServer& server : testsupport::TestServers()) {
    SCOPED_TRACE(server.Name);
    if (!server.Running())
      TAVRIK_MISSING() << server.Variable() << " is not set: no " << server.Name
                       << " test server (scripts/test starts one)";
    TWideStrings list;
    for (const auto& [name, value] : server.Values()) list.SetValue(Utf8ToWide(name), Utf8ToWide(value));
    const WideString middleware = Utf8ToWide(server.Middleware), params = list.GetText();
    // A name of this run's own: other tests share the table.
    const WideString name = u"ROWS_" + IntToStrW(int64_t(::getpid()));
    std::vector<TComPtr<TTavrikGenerator>> hosts;
    for (int i = 0; i < 3; ++i) hosts.push_back(Host(middleware, params, 7));
    std::vector<std::vector<int64_t>> got(12);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) got[t].push_back(std::stoll(WideToUtf8(hosts[t % 3]->GetNewID(name))));
      });
    for (std::thread& thread : threads) thread.join();
    std::map<int64_t, size_t> seen;
    for (size_t t = 0; t < got.size(); ++t) {
      for (size_t i = 1; i < got[t].size(); ++i) EXPECT_LT(got[t][i - 1], got[t][i]);  // each thread goes up
      for (int64_t v : got[t])
        if (!seen.emplace(v, t).second) ADD_FAILURE() << v << " twice, threads " << seen[v] << " and " << t;
    }
    EXPECT_EQ(seen.size(), 12u * 200u);
    TComPtr<TTavrikGenerator> restarted = Host(middleware, params, 7);
    EXPECT_GT(std::stoll(WideToUtf8(restarted->GetNewID(name))), seen.rbegin()->first);
    Connect(middleware, params)
        ->Exec(u"DELETE FROM Tavrik_Generators WHERE Name = :Name", {{u"Name", name}});
  }
}

}  // namespace
