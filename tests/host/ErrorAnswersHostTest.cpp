// What a failed request answers over HTTP, served by the real program on
// the sample: a stranger gets the short answer (no server path, no
// exception class, no statement text, the server's own error page); a
// logged-in administrator, or everybody on a server in development, gets
// the full report; and the error record keeps no key or token in the clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "tests/common/Missing.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

// Actions of the copy that fail: a script file that is not there, and a
// statement the database refuses.
constexpr const char* kStatement = "SELECT SECRETCOLUMN FROMM NOSUCHTABLE WHERE ID = 1";

std::filesystem::path FailingSample(const std::filesystem::path& folder, bool development) {
  std::filesystem::path app = CopySample(folder);
  CopyTestUsers(app);
  EditFile(app / "Sample" / "Sample.XMLServices.xml", "</XMLServices>",
           "<XMLService><Name>NoGram</Name><XMLGram>Missing.xmlgram</XMLGram></XMLService>"
           "<XMLService><Name>BadSQL</Name><XMLGram>BadSQL.xmlgram</XMLGram></XMLService>"
           "<XMLService><Name>BadPG</Name><XMLGram>BadPG.xmlgram</XMLGram></XMLService></XMLServices>");
  for (const auto& [gram, source] : {std::pair{"BadSQL.xmlgram", "SampleDB"}, std::pair{"BadPG.xmlgram", "PgDB"}})
    WriteText(app / "Sample" / gram,
              std::string("<?xml version=\"1.0\"?><XMLGram><DBExtract Name=\"ITEM\" Kind=\"Multiple\"><DataSource>") +
                  source + "</DataSource><Statement>" + kStatement + "</Statement></DBExtract></XMLGram>");
  if (development)
    EditFile(app / "XMLServer.xml", "<InitParams>",
             "<InitParams><Param><Name>Tavrik_Development</Name><Value>1</Value></Param>");
  return app;
}

// The name=value pairs of a reply's Set-Cookie headers, as a Cookie header.
std::string CookiesOf(const Reply& reply) {
  std::string cookies;
  std::regex setCookie("Set-Cookie: ([^=]+=[^;\r\n]*)");
  for (std::sregex_iterator it(reply.headers.begin(), reply.headers.end(), setCookie), end; it != end; ++it)
    cookies += (cookies.empty() ? "" : "; ") + (*it)[1].str();
  return cookies;
}

// Everything under a folder, one text; a UTF-16 file (the trace) by its
// ASCII characters.
std::string FilesUnder(const std::filesystem::path& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadText(entry.path());
    if (text.rfind("\xFF\xFE", 0) == 0) {
      for (size_t i = 2; i + 1 < text.size(); i += 2)
        if (text[i + 1] == 0) all += text[i];
    } else {
      all += text;
    }
    all += "\n";
  }
  return all;
}

class ErrorAnswers : public ::testing::Test {
 protected:
  // Config: elements added to the main configuration; Edit: a change of
  // the copy, which must succeed.
  void Serve(bool development, const std::string& config = {},
             const std::function<bool(const std::filesystem::path&)>& edit = nullptr) {
    folder = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app = FailingSample(folder, development);
    if (!config.empty()) ASSERT_TRUE(EditFile(app / "XMLServer.xml", "</XMLServer>", config + "</XMLServer>"));
    if (edit) ASSERT_TRUE(edit(app));
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  }
  Reply Get(const std::string& path, const std::string& cookies = {}) {
    return Fetch(host.Url(path), [&](CURL* c) {
      if (!cookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str());
    });
  }
  // The server's folders, in the program's (Windows) form and as they are.
  std::vector<std::string> ServerPaths() const {
    std::string real = std::filesystem::canonical(app).string();
    std::string windows = "Z:" + real;
    for (char& c : windows)
      if (c == '/') c = '\\';
    return {"Z:\\", windows, real};
  }
  // Fails the test when the reply shows more than the short answer.
  void ExpectShortAnswer(const std::string& path, const Reply& reply, const std::string& shown) {
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_FALSE(reply.Has("ExceptionClass")) << path << "\n" << reply.headers;
    for (const std::string& hidden : ServerPaths())
      EXPECT_EQ(reply.body.find(hidden), std::string::npos) << path << ": " << hidden << " in\n" << reply.body;
    for (const char* hidden : {"SECRETCOLUMN", "NOSUCHTABLE", "FROMM", "TDBExtract", "TXMLGram"})
      EXPECT_EQ(reply.body.find(hidden), std::string::npos) << path << ": " << hidden << " in\n" << reply.body;
    EXPECT_NE(reply.body.find(shown), std::string::npos) << path << "\n" << reply.body;
  }
  // The full report: the exception's class, the request's log with the
  // statement and the script's real path (not the program's Windows form).
  void ExpectFullReport(const Reply& reply) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.Has("ExceptionClass: ")) << reply.headers;
    EXPECT_NE(reply.body.find(kStatement), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(ServerPaths()[2] + "/Sample/BadSQL.xmlgram"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(ServerPaths()[1]), std::string::npos) << reply.body;
  }

  HostProcess host;
  std::filesystem::path folder, app;
};

TEST_F(ErrorAnswers, AStrangerGetsTheShortAnswerOnly) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  struct {
    const char* path;
    const char* shown;  // what the answer still tells
  } cases[] = {
      {"NoGram", "Missing.xmlgram"},
      {"NoGram?Tavrik_OutputFormat=XML", "Missing.xmlgram"},
      {"BadSQL", "syntax error"},
      {"BadSQL?Tavrik_OutputFormat=XML", "syntax error"},
      {"BadSQL?Tavrik_OutputFormat=SOAP", "syntax error"},
  };
  for (const auto& c : cases) ExpectShortAnswer(c.path, Get(c.path), c.shown);
}

// The error page is the one the server's configuration gives, whatever
// stylesheet the failed request asks for.
TEST_F(ErrorAnswers, TheErrorPageKeepsItsOwnStylesheet) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  const std::string page = Get("BadSQL").body;
  ASSERT_NE(page.find("<h1>The request failed</h1>"), std::string::npos) << page;
  for (const char* asked :
       {"BadSQL?Tavrik_XSLFile=Tavrik_Dashboard.xsl", "BadSQL?Tavrik_XSLFile=..%5CSample%5CList.xsl",
        "BadSQL?Tavrik_Formatter=Print&Tavrik_XSLFile=Tavrik_AdmMenu.xsl"}) {
    Reply reply = Get(asked);
    EXPECT_EQ(reply.status, 500) << asked;
    EXPECT_NE(reply.body.find("<h1>The request failed</h1>"), std::string::npos) << asked << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("Dashboard"), std::string::npos) << asked << "\n" << reply.body;
  }
}

TEST_F(ErrorAnswers, ALoggedInAdministratorGetsTheFullReport) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  Reply login = Post(host.Url("Tavrik_Login"), "UserName=admin&Password=admin",
                     {"Content-Type: application/x-www-form-urlencoded"});
  const std::string cookies = CookiesOf(login);
  ASSERT_NE(cookies.find("Tavrik_Session="), std::string::npos) << login.headers;
  ExpectFullReport(Get("BadSQL", cookies));
  // A user who is no administrator gets the short answer.
  Reply staff = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=demo",
                     {"Content-Type: application/x-www-form-urlencoded"});
  ExpectShortAnswer("BadSQL as demo", Get("BadSQL", CookiesOf(staff)), "syntax error");
}

// PostgreSQL quotes the statement on lines of its own ("LINE 1: ...").
TEST_F(ErrorAnswers, AStrangerGetsNoStatementFromPostgreSQL) {
  const char* host = std::getenv("TAVRIK_PG_HOST");
  if (!host || !*host)
    TAVRIK_MISSING() << "TAVRIK_PG_HOST is not set: no PostgreSQL test server (scripts/test starts one)";
  std::string params;
  for (const auto& [name, variable] :
       {std::pair{"host", "TAVRIK_PG_HOST"}, std::pair{"port", "TAVRIK_PG_PORT"}, std::pair{"dbname", "TAVRIK_PG_DB"},
        std::pair{"user", "TAVRIK_PG_USER"}, std::pair{"password", "TAVRIK_PG_PASSWORD"}}) {
    const char* value = std::getenv(variable);
    params += std::string("<Param><Name>") + name + "</Name><Value>" + (value ? value : "") + "</Value></Param>";
  }
  ASSERT_NO_FATAL_FAILURE(Serve(false, "<DataSource><Name>PgDB</Name><Middleware>PostgreSQL</Middleware><Params>" +
                                           params + "</Params></DataSource>"));
  for (const char* path : {"BadPG", "BadPG?Tavrik_OutputFormat=XML"})
    ExpectShortAnswer(path, Get(path), "syntax error");
}

TEST_F(ErrorAnswers, ADevelopmentServerGivesEveryoneTheFullReport) {
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  ExpectFullReport(Get("BadSQL"));
}

// Keys and tokens a request carries stay out of its error record, of the
// trace (which lists the request's fields here) and of the access log, as
// passwords do, and so do the values of the names the configuration hides;
// the record keeps their names. The administrator's full report shows them
// masked too.
TEST_F(ErrorAnswers, KeysAndTokensAreMaskedInTheErrorRecord) {
  ASSERT_NO_FATAL_FAILURE(
      Serve(false, "<HiddenParams><Name>Shop_CardNumber</Name></HiddenParams>", [](const std::filesystem::path& app) {
        return EditFile(app / "XMLServer.xml", "<Levels>1,2</Levels>", "<Levels>1,2,3</Levels>") &&
               EditFile(app / "XMLServer.xml", "<InitParams>",
                        "<InitParams><Param><Name>Tavrik_LogRequest</Name><Value>1</Value></Param>"
                        "<Param><Name>Tavrik_LogRequestParams</Name><Value>1</Value></Param>");
      }));
  const char* const secrets[] = {"tok-4f1c9a", "key-77d2e0", "sec-a1b2c3", "ses-99ff00", "4111-1111-1111"};
  const std::string query = std::string("access_token=") + secrets[0] + "&api_key=" + secrets[1] +
                            "&client_secret=" + secrets[2] + "&JSESSIONID=" + secrets[3] +
                            "&Shop_CardNumber=" + secrets[4];
  Reply reply = Get("BadSQL?" + query);
  EXPECT_EQ(reply.status, 500);
  Reply login = Post(host.Url("Tavrik_Login"), "UserName=admin&Password=admin",
                     {"Content-Type: application/x-www-form-urlencoded"});
  Reply full = Get("BadSQL?Tavrik_OutputFormat=XML&" + query, CookiesOf(login));
  ASSERT_NE(full.body.find("<HTTPParams>"), std::string::npos) << full.body;
  const std::string logs = FilesUnder(app / "data" / "log");
  ASSERT_NE(logs.find("<ContextItem name=\"access_token\">"), std::string::npos) << logs.substr(0, 3000);
  EXPECT_NE(logs.find("<ContextItem name=\"api_key\">"), std::string::npos);
  EXPECT_NE(logs.find("<ContextItem name=\"Shop_CardNumber\">"), std::string::npos);
  EXPECT_NE(logs.find(" access_token=********"), std::string::npos) << "no trace of the fields";
  for (const char* secret : secrets) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in the log folder";
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << secret << " in the answer";
    EXPECT_EQ(full.body.find(secret), std::string::npos) << secret << " in the full report";
  }
}

}  // namespace
