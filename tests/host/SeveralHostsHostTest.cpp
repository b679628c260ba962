// Two hosts of one application behind a balancer, each with a data folder
// of its own, their sessions and login counts in one database
// (Tavrik_SessionDataSource): a session opened on one host holds on the
// other and ends on both, concurrent logins on both keep every session, a
// throttled pair waits on both, the address a trusted proxy forwards is the
// client's, and each host names itself in its files and trace lines. Run
// on SQLite and on the PostgreSQL and MariaDB servers scripts/test starts,
// and with the sessions in the one security file both hosts share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "data_access/DacDatabase.h"
#include "data_access/DacQuery.h"
#include "tests/common/Missing.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

const std::vector<std::string> kForm = {"Content-Type: application/x-www-form-urlencoded"};
const std::string kWrong = "The user name or the password is wrong.";
// The proxy both hosts trust; clients take it as their source address.
const std::string kProxy = "127.0.0.9";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Param(const std::string& name, const std::string& value) {
  return "<Param><Name>" + name + "</Name><Value>" + value + "</Value></Param>";
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of a header of the answer; empty when it has none.
std::string Header(const Reply& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = reply.headers.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return reply.headers.substr(start, reply.headers.find("\r\n", start) - start);
}

// The text of the files of a folder (the trace's lines are UTF-16 ASCII).
std::string FolderText(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file())
      for (char c : ReadText(entry.path()))
        if (c != '\0') text += c;
  return text;
}

// The names of the files under a folder and its subfolders.
std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  return names;
}

class SeveralHosts : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string engine = GetParam();
    folder_ = OutputFolder(std::string("SeveralHosts") + engine);
    app_ = CopySample(folder_);
    CopyTestUsers(app_);
    // The engine's data source: its middleware and connection parameters.
    std::string middleware;
    std::vector<std::pair<std::string, std::string>> params;
    if (engine == "SQLite") {
      std::filesystem::remove(folder_ / "sessions.db");
      middleware = "ADO";
      params = {{"ConnectionString", "Provider=SQLite;Data Source=" + (folder_ / "sessions.db").string()}};
    } else if (engine == "PostgreSQL") {
      if (Env("TAVRIK_PG_HOST").empty())
        TAVRIK_MISSING() << "no PostgreSQL server for the shared sessions (scripts/test starts one)";
      middleware = "PostgreSQL";
      params = {{"host", Env("TAVRIK_PG_HOST")},
                {"port", Env("TAVRIK_PG_PORT")},
                {"dbname", Env("TAVRIK_PG_DB")},
                {"user", Env("TAVRIK_PG_USER")},
                {"password", Env("TAVRIK_PG_PASSWORD")}};
    } else if (engine == "MariaDB") {
      if (Env("TAVRIK_MYSQL_HOST").empty())
        TAVRIK_MISSING() << "no MariaDB server for the shared sessions (scripts/test starts one)";
      middleware = "MySQL";
      params = {{"Host", Env("TAVRIK_MYSQL_HOST")},
                {"Port", Env("TAVRIK_MYSQL_PORT")},
                {"Database", Env("TAVRIK_MYSQL_DB")},
                {"User", Env("TAVRIK_MYSQL_USER")},
                {"Password", Env("TAVRIK_MYSQL_PASSWORD")}};
    }
    middleware_ = middleware;
    params_ = params;
    if (middleware == "PostgreSQL" || middleware == "MySQL")
      for (const char* table : {"TAVRIK_SESSIONS", "TAVRIK_LOGIN_THROTTLE", "TAVRIK_HOST_STATS"})
        Query(std::string("DROP TABLE IF EXISTS ") + table);
    std::string dataSource, sessionParams;
    if (!middleware.empty()) {
      dataSource = "<DataSource><Name>SessionDB</Name><Middleware>" + middleware + "</Middleware><Params>";
      for (const auto& [name, value] : params) dataSource += Param(name, value);
      dataSource += "</Params></DataSource>";
      sessionParams = Param("Tavrik_SessionDataSource", "SessionDB");
    }
    // An action that fails: its script file is not there.
    ASSERT_TRUE(
        EditFile(app_ / "Sample" / "Sample.XMLServices.xml", "</XMLServices>",
                 "<XMLService><Name>NoGram</Name><XMLGram>Missing.xmlgram</XMLGram></XMLService></XMLServices>"));
    const std::filesystem::path config = app_ / "XMLServer.xml";
    ASSERT_TRUE(EditFile(config, "</XMLServer>", dataSource + "</XMLServer>"));
    ASSERT_TRUE(EditFile(
        config, "<InitParams>",
        "<InitParams>" + sessionParams + Param("Tavrik_LoginFirstDelay", "3600") + Param("Tavrik_SaveEventLog", "1")));
    ASSERT_TRUE(EditFile(config, "<GraceTime>",
                         "<TrustedProxies>" + kProxy + ", ::1</TrustedProxies><HostName>alpha</HostName><GraceTime>"));
    // The second host: the same application, a data folder, log and
    // generator file of its own, the same security file.
    const std::filesystem::path second = app_ / "XMLServer2.xml";
    std::filesystem::copy_file(config, second, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(EditFile(second, "<HostName>alpha</HostName>", "<HostName>beta</HostName>"));
    ASSERT_TRUE(EditFile(second, "<DataFolder>data</DataFolder>", "<DataFolder>data2</DataFolder>"));
    ASSERT_TRUE(EditFile(second, "<Value>data\\log</Value>", "<Value>data2\\log</Value>"));
    ASSERT_TRUE(EditFile(second, "<Directory>data\\log</Directory>", "<Directory>data2\\log</Directory>"));
    ASSERT_TRUE(
        EditFile(second, "<FileName>data/Generators.xml</FileName>", "<FileName>data2/Generators.xml</FileName>"));
    ASSERT_TRUE(EditFile(second, "<Value>data\\stats</Value>", "<Value>data2\\stats</Value>"));
    std::filesystem::create_directories(app_ / "data2");
    std::filesystem::copy_file(app_ / "Generators.xml", app_ / "data2" / "Generators.xml");
    std::filesystem::create_directories(folder_ / "alpha");
    std::filesystem::create_directories(folder_ / "beta");
    ASSERT_TRUE(alpha_.Start(config, folder_ / "alpha")) << alpha_.Errors() << alpha_.Output();
    ASSERT_TRUE(beta_.Start(second, folder_ / "beta")) << beta_.Errors() << beta_.Output();
  }

  // Runs Sql on the store's database; the rows it returns, each field's text.
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    TDacDatabase database;
    database.SetMiddleware(Utf8ToWide(middleware_));
    TWideStrings list;
    for (const auto& [name, value] : params_) list.SetValue(Utf8ToWide(name), Utf8ToWide(value));
    database.SetParams(list);
    database.Open();
    std::vector<std::vector<std::string>> rows;
    TDacQuery query;
    query.SetDatabase(&database);
    query.SQL().SetText(Utf8ToWide(sql));
    if (sql.rfind("SELECT", 0) == 0) {
      for (query.Open(); !query.Eof(); query.Next()) {
        rows.emplace_back();
        for (int32_t i = 0; i < query.FieldCount(); ++i) rows.back().push_back(WideToUtf8(query.GetFieldNoAsString(i)));
      }
      query.Close();
    } else {
      query.ExecSQL();
    }
    database.Close();
    return rows;
  }

  // A login on Host from the source address From, with the headers given;
  // the cookies it opens ("Tavrik_Session=...; Tavrik_UserName=..."), or
  // empty, with the reply in Out.
  static std::string LogIn(HostProcess& host, const std::string& user, const std::string& password,
                           const std::string& from = "127.0.0.1", const std::vector<std::string>& headers = {},
                           Reply* out = nullptr) {
    std::vector<std::string> lines = kForm;
    lines.insert(lines.end(), headers.begin(), headers.end());
    Reply login = Post(host.Url("Tavrik_Login"), "UserName=" + user + "&Password=" + Escaped(password), lines,
                       [&](CURL* c) { curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str()); });
    if (out) *out = login;
    const size_t at = login.headers.find("Set-Cookie: Tavrik_Session=");
    if (login.status != 200 || at == std::string::npos || Has(login.headers, "Tavrik_Session=*")) return {};
    return login.headers.substr(at + 12, login.headers.find(';', at) - at - 12) + "; Tavrik_UserName=" + user;
  }
  // The statistics page, the administrator's: 200 with a session that
  // holds, 403 without.
  static Reply Stats(HostProcess& host, const std::string& cookies) {
    return Fetch(host.Url("Tavrik_Stats?Tavrik_OutputFormat=XML"),
                 [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str()); });
  }

  std::filesystem::path folder_, app_;
  std::string middleware_;  // empty: the sessions stay in the security file
  std::vector<std::pair<std::string, std::string>> params_;
  HostProcess alpha_, beta_;
};

TEST_P(SeveralHosts, ASessionHoldsOnEveryHostAndALogoutEndsItOnAll) {
  const std::string cookies = LogIn(alpha_, "admin", "admin");
  ASSERT_FALSE(cookies.empty());
  EXPECT_EQ(Stats(beta_, cookies).status, 200);
  EXPECT_EQ(Stats(alpha_, cookies).status, 200);
  // The security file keeps no session in this mode.
  EXPECT_FALSE(
      Has(ReadText(app_ / "data" / "Security.xml"), StoredSession(cookies.substr(15, cookies.find(';') - 15))));

  // A second device of the same user: both sessions stand.
  const std::string other = LogIn(beta_, "admin", "admin");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(Stats(alpha_, other).status, 200);
  EXPECT_EQ(Stats(alpha_, cookies).status, 200);

  // A logout on beta ends the first session on alpha too, and only that one.
  const Reply logout =
      Fetch(beta_.Url("Tavrik_Logout"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str()); });
  EXPECT_LT(logout.status, 400) << logout.headers;
  EXPECT_EQ(Stats(alpha_, cookies).status, 403);
  EXPECT_EQ(Stats(beta_, cookies).status, 403);
  EXPECT_EQ(Stats(alpha_, other).status, 200);
}

// The session's row: its id's digest, the user, the client the proxy
// forwarded and the host of the login; once it has expired no host takes
// it, and the first that sees it deletes it.
TEST_P(SeveralHosts, TheSessionsRowKeepsItsDigestAndAnExpiredOneEndsOnEveryHost) {
  const std::string cookies = LogIn(alpha_, "admin", "admin", kProxy, {"X-Forwarded-For: 10.7.7.7"});
  ASSERT_FALSE(cookies.empty());
  const std::string id = cookies.substr(15, cookies.find(';') - 15);
  const std::string digest = StoredSession(id);
  const std::string where = " FROM TAVRIK_SESSIONS WHERE SESSION_ID = '" + digest + "'";
  EXPECT_EQ(Query("SELECT USER_NAME, REMOTE_HOST, HOST_NAME" + where),
            (std::vector<std::vector<std::string>>{{"ADMIN", "10.7.7.7", "alpha"}}));
  EXPECT_TRUE(Query("SELECT USER_NAME FROM TAVRIK_SESSIONS WHERE SESSION_ID = '" + id + "'").empty());
  ASSERT_EQ(Stats(beta_, cookies).status, 200);

  Query("UPDATE TAVRIK_SESSIONS SET EXPIRES = 1 WHERE SESSION_ID = '" + digest + "'");
  EXPECT_EQ(Stats(beta_, cookies).status, 403);
  EXPECT_EQ(Stats(alpha_, cookies).status, 403);
  EXPECT_TRUE(Query("SELECT USER_NAME" + where).empty());
}

TEST_P(SeveralHosts, ConcurrentLoginsOnBothHostsKeepEverySession) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<std::string>> logins;
    for (HostProcess* host : {&alpha_, &beta_})
      for (const char* user : {"admin", "demo"})
        logins.push_back(std::async(std::launch::async, [host, user] {
          Reply reply;
          const std::string cookies = LogIn(*host, user, user, "127.0.0.1", {}, &reply);
          EXPECT_FALSE(cookies.empty()) << reply.status << "\n" << reply.headers << reply.body.substr(0, 2000);
          return cookies;
        }));
    std::vector<std::string> sessions;
    for (auto& login : logins) sessions.push_back(login.get());
    // The administrators' sessions (0 on alpha, 2 on beta) open the
    // statistics on either host; every login opened one.
    for (const std::string& s : sessions) EXPECT_FALSE(s.empty()) << round;
    for (size_t i : {size_t(0), size_t(2)})
      for (HostProcess* host : {&alpha_, &beta_}) EXPECT_EQ(Stats(*host, sessions[i]).status, 200) << round << " " << i;
  }
}

TEST_P(SeveralHosts, AThrottledPairWaitsOnBothHosts) {
  // Five free failures on alpha, from one client.
  for (int i = 0; i < 5; ++i) {
    Reply wrong;
    LogIn(alpha_, "demo", "guess" + std::to_string(i), "127.0.0.2", {}, &wrong);
    ASSERT_EQ(wrong.status, 200) << i;
    EXPECT_TRUE(Has(wrong.body, kWrong)) << i;
  }
  // The next try of the pair waits on beta, even with the right password.
  Reply held;
  EXPECT_TRUE(LogIn(beta_, "demo", "demo", "127.0.0.2", {}, &held).empty());
  EXPECT_EQ(held.status, 429) << held.headers;
  ASSERT_FALSE(Header(held, "Retry-After").empty()) << held.headers;
  EXPECT_GE(std::stol(Header(held, "Retry-After")), 3500);
  // Another client of the same user is not held back.
  EXPECT_FALSE(LogIn(beta_, "demo", "demo", "127.0.0.3").empty());
}

TEST_P(SeveralHosts, TheClientIsTheAddressATrustedProxyForwards) {
  // Through the proxy, the client 10.1.2.3 spends its free failures on
  // alpha (a hop it wrote itself in front is not believed).
  for (int i = 0; i < 5; ++i) {
    Reply wrong;
    LogIn(alpha_, "demo", "guess" + std::to_string(i), kProxy, {"X-Forwarded-For: 6.6.6.6, 10.1.2.3"}, &wrong);
    ASSERT_EQ(wrong.status, 200) << i;
  }
  struct TCase {
    const char* from;
    std::string forwarded;
    bool held;
  } cases[] = {
      {kProxy.c_str(), "X-Forwarded-For: 10.1.2.3", true},   // the same client through the proxy, on beta too
      {kProxy.c_str(), "X-Forwarded-For: 10.1.2.4", false},  // another client through the proxy
      {"127.0.0.3", "X-Forwarded-For: 10.1.2.3", false},     // an untrusted peer's header changes nothing
  };
  for (const TCase& c : cases) {
    Reply reply;
    const std::string cookies = LogIn(beta_, "demo", "demo", c.from, {c.forwarded}, &reply);
    EXPECT_EQ(reply.status == 429, c.held) << c.from << " " << c.forwarded << "\n" << reply.headers;
    EXPECT_EQ(cookies.empty(), c.held) << c.from << " " << c.forwarded;
  }
  // The access log names the client the proxy forwarded, and the host.
  const std::string log = ReadText(app_ / "data" / "log" / "access.log");
  EXPECT_TRUE(Has(log, "10.1.2.3 - - [")) << log;
  EXPECT_FALSE(Has(log, kProxy + " - ")) << log;
  EXPECT_TRUE(Has(log, "ms alpha\n")) << log;
  // A proxy that says https gets the Secure cookie.
  Reply secure;
  ASSERT_FALSE(
      LogIn(alpha_, "admin", "admin", kProxy, {"X-Forwarded-For: 10.9.9.9", "X-Forwarded-Proto: https"}, &secure)
          .empty());
  EXPECT_TRUE(Has(Header(secure, "Set-Cookie"), "; secure;")) << secure.headers;
  Reply plain;
  ASSERT_FALSE(LogIn(alpha_, "admin", "admin", "127.0.0.3", {"X-Forwarded-Proto: https"}, &plain).empty());
  EXPECT_FALSE(Has(Header(plain, "Set-Cookie"), "; secure;")) << plain.headers;
}

TEST_P(SeveralHosts, EachHostNamesItselfInItsFilesAndLines) {
  struct TCase {
    HostProcess* host;
    const char* name;
    const char* data;
  } cases[] = {{&alpha_, "alpha", "data"}, {&beta_, "beta", "data2"}};
  for (const TCase& c : cases) {
    // A failing request leaves an error record.
    const Reply failed = Fetch(c.host->Url("NoGram"));
    EXPECT_EQ(failed.status, 500) << c.name;
    const std::filesystem::path log = app_ / c.data / "log";
    // Its name: the moment, the host, ".log" (the day's trace file is
    // "yyyymmdd.log").
    std::vector<std::string> records;
    testsupport::WaitUntil(
        [&] {
          records.clear();
          for (const std::string& name : FileNames(log))
            if (name.size() > 20 && name.find('.') == 8 && name.substr(name.size() - 4) == ".log")
              records.push_back(name);
          return !records.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    ASSERT_FALSE(records.empty()) << c.name;
    for (const std::string& record : records) EXPECT_TRUE(Has(record, std::string(".") + c.name + ".log")) << record;
    // Each trace line names the host after its time.
    const std::string trace = FolderText(log);
    EXPECT_TRUE(
        std::regex_search(trace, std::regex(std::string("\\d\\d:\\d\\d:\\d\\d \\d{3}\\.\\d{3} ") + c.name + " \\d+ ")))
        << trace.substr(0, 2000);
    // The statistics page names it too.
    const std::string admin = LogIn(*c.host, "admin", "admin");
    EXPECT_TRUE(Has(Stats(*c.host, admin).body, std::string("<HostName>") + c.name + "</HostName>")) << c.name;
  }
}

// The text between the first "<Tag>" at or after From and its end tag.
std::string Element(const std::string& text, const std::string& tag, size_t from = 0) {
  const size_t at = text.find("<" + tag + ">", from);
  if (at == std::string::npos) return {};
  const size_t start = at + tag.size() + 2;
  return text.substr(start, text.find("</" + tag + ">", start) - start);
}

TEST_P(SeveralHosts, TheStatisticsPageAddsUpAllHosts) {
  const std::string onAlpha = LogIn(alpha_, "admin", "admin"), onBeta = LogIn(beta_, "admin", "admin");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fetch(beta_.Url("Rows")).status, 200);
  // Each page writes its host's row before it reads them all.
  ASSERT_EQ(Stats(beta_, onBeta).status, 200);
  const Reply page = Stats(alpha_, onAlpha);
  ASSERT_EQ(page.status, 200);
  const std::string all = Element(page.body, "AllHostsStats");
  ASSERT_FALSE(all.empty()) << page.body.substr(0, 3000);
  long sum = 0;
  std::vector<std::string> names;
  for (size_t at = all.find("<Host>"); at != std::string::npos; at = all.find("<Host>", at + 1)) {
    names.push_back(Element(all, "HostName", at));
    sum += std::stol(Element(all, "RequestCount", at));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"})) << all;
  // beta's row holds its login, its rows pages and its statistics page.
  const size_t beta = all.find("<HostName>beta</HostName>");
  ASSERT_NE(beta, std::string::npos);
  EXPECT_GE(std::stol(Element(all, "RequestCount", beta)), 4) << all;
  const size_t last = all.rfind("</Host>");
  EXPECT_EQ(std::stol(Element(all, "RequestCount", last)), sum) << all;
  // The page shows them.
  const Reply html =
      Fetch(alpha_.Url("Tavrik_Stats"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, onAlpha.c_str()); });
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(Has(html.body, "<h2>All hosts</h2>")) << html.body.substr(0, 3000);
  EXPECT_TRUE(Has(html.body, "<td>beta</td>")) << html.body.substr(0, 3000);
}

// Without a session database both hosts write the one security file: a
// login takes the file's lock and applies its session to the file as it is
// then, so logins at the same moment on both hosts keep both sessions.
using SeveralHostsOnOneSecurityFile = SeveralHosts;

TEST_P(SeveralHostsOnOneSecurityFile, ConcurrentLoginsOnBothHostsKeepBothSessions) {
  for (int round = 0; round < 10; ++round) {
    std::future<std::string> admin = std::async(std::launch::async, [&] { return LogIn(alpha_, "admin", "admin"); });
    std::future<std::string> demo = std::async(std::launch::async, [&] { return LogIn(beta_, "demo", "demo"); });
    const std::string a = admin.get(), d = demo.get();
    ASSERT_FALSE(a.empty()) << round;
    ASSERT_FALSE(d.empty()) << round;
    const std::string file = ReadText(app_ / "data" / "Security.xml");
    for (const std::string& cookies : {a, d})
      EXPECT_TRUE(Has(file, StoredSession(cookies.substr(15, cookies.find(';') - 15)))) << round << " " << cookies;
    EXPECT_EQ(Stats(alpha_, a).status, 200) << round;
  }
}

std::string EngineName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(Engines, SeveralHosts, ::testing::Values("SQLite", "PostgreSQL", "MariaDB"), EngineName);
INSTANTIATE_TEST_SUITE_P(File, SeveralHostsOnOneSecurityFile, ::testing::Values("File"), EngineName);

}  // namespace
