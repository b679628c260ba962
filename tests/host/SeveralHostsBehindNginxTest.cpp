// Three tavrik-host programs behind nginx, as docs/several-hosts.md shows
// them: its web1.xml (with web2 and web3 in place of web1) and its
// tavrik.conf, run as they stand but for loopback addresses, a database of
// this test's own on the PostgreSQL test server and ports picked here. Seen
// over HTTP through nginx, which sends each request to the next host in
// turn: a login on one host holds on the others, 60 clients adding rows for
// 10 s get no ID twice and no failure, a queued request of a host killed
// with SIGKILL while it runs runs once on another, a throttled user name is
// throttled on every host, and a second host on a held data folder is
// refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "data_access/DacDatabase.h"
#include "data_access/DacOwnConnection.h"
#include "data_access/DacQuery.h"
#include "tests/common/Missing.h"
#include "tests/common/TestServers.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"
#include "tests/host/ShownFiles.h"
#include "tests/script_engine/LoopbackHttpPeer.h"

extern char** environ;

namespace {

using namespace hosttest;
using testsupport::TTestServer;
using testsupport::WaitUntil;

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};
const char* const kHosts[] = {"web1", "web2", "web3"};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Param(const std::string& name, const std::string& value) {
  return "<Param><Name>" + name + "</Name><Value>" + value + "</Value></Param>";
}

// The value of a header of the answer; empty when it has none.
std::string Header(const Reply& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = reply.headers.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

// Text with each From of Edits replaced by its To (every one where Every);
// a From that is not there is the page's change, and fails.
struct TEdit {
  std::string from, to;
  bool every = false;
};
std::string Edited(std::string text, const std::vector<TEdit>& edits, const std::string& file) {
  for (const TEdit& e : edits) {
    size_t at = text.find(e.from);
    EXPECT_NE(at, std::string::npos) << file << " of docs/several-hosts.md no longer holds " << e.from;
    for (; at != std::string::npos; at = e.every ? text.find(e.from, at + e.to.size()) : std::string::npos)
      text.replace(at, e.from.size(), e.to);
  }
  return text;
}

std::string NginxProgram() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

// The application of the test, beside the page's configuration: the
// module Shop (in the pools User and Async), the tutorial's login form and
// the users the tests know (demo/demo of STAFF, admin/admin).
void WriteApplication(const std::filesystem::path& app, const std::string& peer) {
  std::filesystem::create_directories(app / "Shop");
  std::filesystem::copy(std::filesystem::path(TAVRIK_SOURCE_DIR) / "examples" / "tutorial" / "Security",
                        app / "Security", std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(std::filesystem::path(TAVRIK_SOURCE_DIR) / "tests" / "host" / "SampleSecurity.xml",
                             app / "Security.xml");
  std::string modules =
      "<?xml version=\"1.0\"?><XMLModules>"
      "<XMLModule><Name>Shop</Name><XMLPath>Shop</XMLPath><Pools><Pool><Name>User</Name></Pool>"
      "<Pool><Name>Async</Name></Pool></Pools>"
      "<Import><HRef>Shop\\Shop.XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import></XMLModule>"
      "<XMLModule><Name>XMLSecurityWM</Name><XMLPath>Security</XMLPath><Pools><Pool><Name>User</Name></Pool>"
      "</Pools></XMLModule>";
  for (const char* standard : {"dmdXMLAdm", "XMLUtilsWM", "XMLProfileWM", "XMLDesignWM", "XMLMailWM", "XMLMessengerWM"})
    modules += std::string("<XMLModule><Name>") + standard +
               "</Name><Pools><Pool><Name>Unused</Name></Pool></Pools></XMLModule>";
  WriteText(app / "XMLModules.xml", modules + "</XMLModules>");
  // Me: the user, for members of STAFF only. Add: a row of ORDERS under a
  // new ID. Queue: queues Work, which tells the peer its ID.
  WriteText(app / "Shop" / "Shop.XMLServices.xml",
            "<?xml version=\"1.0\"?><XMLServices>"
            "<XMLService><Name>Me</Name><XMLGram>Me.xmlgram</XMLGram><Security><Group>STAFF</Group></Security>"
            "</XMLService>"
            "<XMLService><Name>Add</Name><XMLGram>Add.xmlgram</XMLGram><Method>POST</Method></XMLService>"
            "<XMLService><Name>Queue</Name><XMLGram>Queue.xmlgram</XMLGram></XMLService>"
            "<XMLService><Name>Work</Name><XMLGram>Work.xmlgram</XMLGram></XMLService></XMLServices>");
  WriteText(app / "Shop" / "Me.xmlgram",
            "<?xml version=\"1.0\"?><XMLGram><Assign Name=\"ME\"><Fields><Field><Name>Tavrik_UserName</Name>"
            "</Field></Fields></Assign></XMLGram>");
  WriteText(app / "Shop" / "Add.xmlgram",
            "<?xml version=\"1.0\"?><XMLGram>"
            "<GenID Name=\"NewId\"><Fields><Field Name=\"ID\" Generator=\"ORDERS\"/></Fields></GenID>"
            "<DBBatch Name=\"AddOrder\"><DataSource>Shared</DataSource>"
            "<Statement>INSERT INTO ORDERS (ID, CLIENT) VALUES (:ID, :CLIENT)</Statement>"
            "<Params><Param><Name>ID</Name><Type>INTEGER</Type></Param>"
            "<Param><Name>CLIENT</Name><Type>VARCHAR</Type></Param></Params></DBBatch>"
            "<Assign Name=\"ADDED\"><Fields><Field><Name>ID</Name></Field></Fields></Assign></XMLGram>");
  WriteText(app / "Shop" / "Queue.xmlgram",
            "<?xml version=\"1.0\"?><XMLGram><Invoke Name=\"Q\"><XMLService>Work</XMLService><Async>1</Async>"
            "</Invoke></XMLGram>");
  WriteText(app / "Shop" / "Work.xmlgram",
            "<?xml version=\"1.0\"?><XMLGram><HTTPInvoke Name=\"Peer\" Method=\"GET\" "
            "Select=\"/*\" URL=\"" +
                peer + "/work?ID={$ID}\"/></XMLGram>");
}

class SeveralHostsBehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &testsupport::TestServers()[0];
    ASSERT_STREQ(server_->Name, "PostgreSQL");
    if (!server_->Running())
      TAVRIK_MISSING() << server_->Variable() << " is not set: no PostgreSQL test server (scripts/test starts one)";
    nginx_ = NginxProgram();
    if (nginx_.empty()) TAVRIK_MISSING() << "no nginx program (Debian's nginx-light)";
    const auto shown = ShownFiles("several-hosts.md");
    ASSERT_EQ(shown.count("web1.xml"), 1u) << "docs/several-hosts.md shows no web1.xml";
    ASSERT_EQ(shown.count("tavrik.conf"), 1u) << "docs/several-hosts.md shows no tavrik.conf";

    // A database of this run's own: its sessions, IDs, queue and orders.
    database_ = "tavrik_nginx_" + std::to_string(::getpid());
    Admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    Admin("CREATE DATABASE " + database_);
    TWideStrings params;
    for (const auto& [name, value] : server_->Values())
      params.SetValue(Utf8ToWide(name), Utf8ToWide(name == "dbname" ? database_ : value));
    db_ = std::make_unique<TDacOwnConnection>(u"PostgreSQL", params);
    db_->Exec(u"CREATE TABLE ORDERS (ID BIGINT PRIMARY KEY, CLIENT VARCHAR(20))");

    folder_ = OutputFolder("SeveralHostsBehindNginx");
    app_ = folder_ / "app";
    std::filesystem::remove_all(app_);
    WriteApplication(app_, peer_.Base());
    // The page's web1.xml on this machine: loopback, nginx as the trusted
    // proxy, the test server's database.
    const std::vector<TEdit> local = {
        {"<Address>0.0.0.0</Address>", "<Address>127.0.0.1</Address>"},
        {"<TrustedProxies>10.0.0.5</TrustedProxies>", "<TrustedProxies>127.0.0.1</TrustedProxies>"},
        {Param("host", "db.internal"), Param("host", server_->Value("TAVRIK_PG_HOST"))},
        {Param("port", "5432"), Param("port", server_->Value("TAVRIK_PG_PORT"))},
        {Param("dbname", "shop"), Param("dbname", database_)},
        {Param("user", "shop"), Param("user", server_->Value("TAVRIK_PG_USER"))},
        {Param("password", "change-me"), Param("password", server_->Value("TAVRIK_PG_PASSWORD"))},
        // The test's own: a throttled pair waits an hour, past any test.
        {"<InitParams>", "<InitParams>" + Param("Tavrik_LoginFirstDelay", "3600")},
    };
    const std::string web1 = Edited(shown.at("web1.xml"), local, "web1.xml");
    for (size_t i = 0; i < 3; ++i) {
      const std::string name = kHosts[i];
      WriteText(Config(i), Edited(web1, {{"web1", name, true}}, "web1.xml"));
      hosts_.push_back(std::make_unique<HostProcess>());
      ASSERT_TRUE(hosts_.back()->StartWith(Config(i), folder_ / name, {})) << hosts_.back()->Errors();
    }
    StartNginx(shown.at("tavrik.conf"));
  }

  void TearDown() override {
    released_ = true;
    if (nginxPid_ > 0) {
      ::kill(nginxPid_, SIGTERM);
      int status = 0;
      WaitUntil([&] { return ::waitpid(nginxPid_, &status, WNOHANG) == nginxPid_; }, std::chrono::seconds(30),
                std::chrono::milliseconds(10));
    }
    for (auto& host : hosts_)
      if (!host->Exited(0)) {
        EXPECT_TRUE(host->Stop()) << host->Errors();
        EXPECT_EQ(host->ExitStatus(), 0) << host->Errors();
      }
    db_.reset();
    if (!database_.empty()) Admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }

  std::filesystem::path Config(size_t i) const { return app_ / (std::string(kHosts[i]) + ".xml"); }

  // A statement on the test server's own database, outside a transaction.
  void Admin(const std::string& sql) const {
    TDacDatabase database;
    database.SetMiddleware(u"PostgreSQL");
    TWideStrings list;
    for (const auto& [name, value] : server_->Values()) list.SetValue(Utf8ToWide(name), Utf8ToWide(value));
    database.SetParams(list);
    database.Open();
    TDacQuery query;
    query.SetDatabase(&database);
    query.SQL().SetText(Utf8ToWide(sql));
    query.ExecSQL();
    database.Close();
  }

  // nginx on a free loopback port with the page's tavrik.conf in its http
  // block, which tells in X-Upstream which host answered.
  void StartNginx(const std::string& shownConf) {
    const std::filesystem::path dir = folder_ / "nginx";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::permissions(dir / "tmp", std::filesystem::perms::all);
    port_ = UnusedLoopbackPort();
    std::vector<TEdit> edits = {{"listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";"}};
    for (size_t i = 0; i < 3; ++i)
      edits.push_back(
          {"server 10.0.0.1" + std::to_string(i + 1) + ":8080;", "server 127.0.0.1:" + std::to_string(Port(i)) + ";"});
    WriteText(dir / "tavrik.conf", Edited(shownConf, edits, "tavrik.conf"));
    const std::string d = dir.string();
    WriteText(dir / "nginx.conf", "daemon off;\nworker_processes 2;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                      "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n"
                                      "  access_log " +
                                      d +
                                      "/access.log;\n"
                                      "  client_body_temp_path " +
                                      d +
                                      "/tmp/body;\n"
                                      "  proxy_temp_path " +
                                      d +
                                      "/tmp/proxy;\n"
                                      "  fastcgi_temp_path " +
                                      d +
                                      "/tmp/fastcgi;\n"
                                      "  uwsgi_temp_path " +
                                      d +
                                      "/tmp/uwsgi;\n"
                                      "  scgi_temp_path " +
                                      d +
                                      "/tmp/scgi;\n"
                                      "  add_header X-Upstream $upstream_addr always;\n"
                                      "  include " +
                                      d + "/tavrik.conf;\n}\n");
    std::vector<std::string> args = {nginx_, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (d + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawn(&nginxPid_, nginx_.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(
        WaitUntil([&] { return Through("Me").status == 403; }, std::chrono::seconds(20), std::chrono::milliseconds(50)))
        << ReadText(dir / "nginx.out") << ReadText(dir / "error.log");
  }

  int Port(size_t i) const { return std::stoi(hosts_[i]->Url().substr(std::string("http://127.0.0.1:").size())); }
  // The host that answered, by the X-Upstream nginx adds; -1 for none.
  int Served(const Reply& reply) const {
    const std::string upstream = Header(reply, "X-Upstream");
    for (size_t i = 0; i < hosts_.size(); ++i)
      if (upstream == "127.0.0.1:" + std::to_string(Port(i))) return int(i);
    return -1;
  }

  // Sends Request (which checks its answer) until each host has answered
  // one, at most 30 times; true once all have.
  bool OnEveryHost(const std::function<Reply()>& request) const {
    std::set<int> served;
    for (int i = 0; i < 30 && served.size() < hosts_.size(); ++i)
      if (const int host = Served(request()); host >= 0) served.insert(host);
    return served.size() == hosts_.size();
  }

  // A request through nginx, from the loopback address From.
  Reply Through(const std::string& path, const std::string& cookies = {}, const std::string& from = "127.0.0.1") const {
    return Fetch("http://127.0.0.1:" + std::to_string(port_) + "/" + path, [&](CURL* c) {
      curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str());
      if (!cookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str());
    });
  }
  // A login through nginx; the session's cookies, or empty, with the reply
  // in Out.
  std::string LogIn(const std::string& user, const std::string& password, const std::string& from, Reply* out) const {
    Reply login = Post("http://127.0.0.1:" + std::to_string(port_) + "/Tavrik_Login",
                       "UserName=" + user + "&Password=" + Escaped(password) + "&Tavrik_BaseHREF=Me", kForm,
                       [&](CURL* c) { curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str()); });
    if (out) *out = login;
    const size_t at = login.headers.find("Set-Cookie: Tavrik_Session=");
    if (login.status != 200 || at == std::string::npos || Has(login.headers, "Tavrik_Session=*")) return {};
    return login.headers.substr(at + 12, login.headers.find(';', at) - at - 12) + "; Tavrik_UserName=" + user;
  }

  const TTestServer* server_ = nullptr;
  std::string nginx_, database_;
  std::unique_ptr<TDacOwnConnection> db_;
  std::filesystem::path folder_, app_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
  pid_t nginxPid_ = -1;
  int port_ = 0;
  // The peer of the queued requests holds the first until released.
  std::atomic<bool> released_{false};
  std::atomic<int> calls_{0};
  TLoopbackHttpPeer peer_{[this](const THttpExchange&) {
    if (calls_++ == 0) WaitUntil([&] { return released_.load(); }, std::chrono::seconds(90));
    return TLoopbackHttpPeer::TAnswer{200, "<Done/>"};
  }};
};

TEST_F(SeveralHostsBehindNginx, ALoginOnOneHostHoldsOnEveryHostAndALogoutEndsItOnAll) {
  Reply login;
  const std::string cookies = LogIn("demo", "demo", "127.0.0.2", &login);
  ASSERT_FALSE(cookies.empty()) << login.status << login.headers << login.body.substr(0, 2000);
  EXPECT_TRUE(OnEveryHost([&] {
    const Reply me = Through("Me", cookies);
    EXPECT_EQ(me.status, 200) << me.body.substr(0, 2000);
    EXPECT_TRUE(Has(me.body, "<Tavrik_UserName>demo</Tavrik_UserName>")) << me.body.substr(0, 2000);
    return me;
  }));
  // The session's row names the client nginx forwarded.
  EXPECT_EQ(db_->Rows(u"SELECT USER_NAME, REMOTE_HOST FROM TAVRIK_SESSIONS"),
            (TDacOwnConnection::TRows{{u"DEMO", u"127.0.0.2"}}));

  EXPECT_LT(Through("Tavrik_Logout", cookies).status, 400);
  EXPECT_TRUE(OnEveryHost([&] {
    const Reply me = Through("Me", cookies);
    EXPECT_EQ(me.status, 403);
    return me;
  }));
}

TEST_F(SeveralHostsBehindNginx, SixtyClientsAddingRowsForTenSecondsGetNoIdTwiceAndNoFailure) {
  std::mutex lock;
  std::map<long long, int> ids;  // ID -> client
  std::vector<std::string> faults;
  int served[3] = {0, 0, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> clients;
  for (int c = 0; c < 60; ++c)
    clients.emplace_back([&, c] {
      const std::regex id("<ID>([0-9]+)</ID>");
      while (std::chrono::steady_clock::now() < end) {
        const Reply added =
            Post("http://127.0.0.1:" + std::to_string(port_) + "/Add", "CLIENT=c" + std::to_string(c), kForm);
        std::smatch match;
        const bool ok = added.status == 200 && std::regex_search(added.body, match, id);
        std::lock_guard<std::mutex> guard(lock);
        if (!ok) {
          faults.push_back(std::to_string(added.status) + " " + added.body.substr(0, 300));
          continue;
        }
        if (const int host = Served(added); host >= 0) ++served[host];
        if (!ids.emplace(std::stoll(match[1]), c).second) faults.push_back("the ID " + match[1].str() + " twice");
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  ASSERT_GT(ids.size(), 60u);
  for (int host = 0; host < 3; ++host) EXPECT_GT(served[host], 0) << kHosts[host];
  EXPECT_EQ(
      db_->Rows(u"SELECT COUNT(*), COUNT(DISTINCT ID) FROM ORDERS"),
      (TDacOwnConnection::TRows{{Utf8ToWide(std::to_string(ids.size())), Utf8ToWide(std::to_string(ids.size()))}}));
}

// The queue's row names the process that holds it: "machine:pid:random".
pid_t HolderPid(const WideString& host) {
  const std::string text = WideToUtf8(host);
  const size_t first = text.find(':');
  return first == std::string::npos ? -1 : pid_t(std::atoi(text.c_str() + first + 1));
}

TEST_F(SeveralHostsBehindNginx, AQueuedRequestOfAKilledHostRunsOnceOnAnother) {
  const Reply queued = Through("Queue?ID=7");
  ASSERT_EQ(queued.status, 200) << queued.body.substr(0, 2000);
  // Some host runs it: the peer holds its call.
  ASSERT_TRUE(WaitUntil([&] { return calls_ >= 1; }, std::chrono::seconds(30)));
  const auto running = db_->Rows(u"SELECT Host, State FROM Tavrik_Queue");
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(running[0][1], u"RUNNING");
  size_t killed = hosts_.size();
  for (size_t i = 0; i < hosts_.size(); ++i)
    if (hosts_[i]->Pid() == HolderPid(running[0][0])) killed = i;
  ASSERT_LT(killed, hosts_.size()) << WideToUtf8(running[0][0]);
  hosts_[killed]->Signal(SIGKILL);
  ASSERT_TRUE(hosts_[killed]->Exited(30000));
  released_ = true;

  // Another host takes it once the lease has run out, and it is done.
  ASSERT_TRUE(WaitUntil([&] { return db_->Rows(u"SELECT State FROM Tavrik_Queue")[0][0] == u"DONE"; },
                        std::chrono::seconds(60), std::chrono::milliseconds(100)));
  const auto done = db_->Rows(u"SELECT Host, Runs FROM Tavrik_Queue");
  EXPECT_EQ(done[0][1], u"2");
  EXPECT_NE(HolderPid(done[0][0]), hosts_[killed]->Pid()) << WideToUtf8(done[0][0]);
  EXPECT_EQ(calls_, 2);
  for (const THttpExchange& x : peer_.Exchanges()) EXPECT_EQ(x.Target, "/work?ID=7");

  // nginx passes over the dead host: every request is answered by the others.
  for (int i = 0; i < 6; ++i) {
    const Reply me = Through("Me");
    EXPECT_EQ(me.status, 403) << i;
    EXPECT_NE(Served(me), int(killed)) << i;
  }
}

TEST_F(SeveralHostsBehindNginx, AThrottledUserNameIsThrottledOnEveryHost) {
  // Five free failures of demo from 127.0.0.2, spread over the hosts.
  for (int i = 0; i < 5; ++i) {
    Reply wrong;
    EXPECT_TRUE(LogIn("demo", "guess" + std::to_string(i), "127.0.0.2", &wrong).empty());
    ASSERT_EQ(wrong.status, 200) << i << wrong.body.substr(0, 2000);
  }
  // Each host now holds the pair back, the right password too.
  EXPECT_TRUE(OnEveryHost([&] {
    Reply held;
    EXPECT_TRUE(LogIn("demo", "demo", "127.0.0.2", &held).empty());
    EXPECT_EQ(held.status, 429) << held.headers;
    EXPECT_GE(std::atol(Header(held, "Retry-After").c_str()), 3500) << held.headers;
    return held;
  }));
  // The client nginx forwards counts: the same user from another address
  // logs in.
  Reply other;
  EXPECT_FALSE(LogIn("demo", "demo", "127.0.0.3", &other).empty()) << other.status << other.headers;
}

TEST_F(SeveralHostsBehindNginx, ASecondHostOnAHeldDataFolderIsRefused) {
  HostProcess second;
  EXPECT_FALSE(second.StartWith(Config(1), folder_ / "web2-again", {}));
  ASSERT_TRUE(second.Exited(30000));
  EXPECT_EQ(second.ExitStatus(), 1);
  EXPECT_TRUE(Has(second.Errors(), "is held by another host (pid " + std::to_string(hosts_[1]->Pid()) + " on "))
      << second.Errors();
  // The first still serves.
  EXPECT_EQ(Fetch(hosts_[1]->Url("Me")).status, 403);
}

}  // namespace
