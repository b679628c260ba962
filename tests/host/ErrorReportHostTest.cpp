// The server's own page of the full error report, over the real program on
// a copy of the tutorial, whose pools hold no "TavrikAdm": a logged-in
// administrator, or everybody on a server in development, sees the
// failure's message, the request's log naming the script and the line of
// the instruction that failed, and the request's values; anybody else gets
// the short answer without the server's paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;
namespace fs = std::filesystem;

// Boss, of the administrators' group ADM, and ann, a member of MEMBERS;
// both with the password "ann".
std::string SecurityFile() {
  const std::string hash =
      "$pbkdf2-sha256$i=210000$5A17C0DE5A17C0DE0123456789ABCDEF$"
      "D38D8C59F23DD86C233B55418D6AD07F66B94D3AD42B7E900B53F9875F3FD8EB";
  auto user = [&](const char* name, const char* upper, const char* id, const char* group) {
    return std::string("<User><Name>") + name + "</Name><Name_>" + upper + "</Name_><ID>" + id + "</ID><Password>" +
           hash + "</Password><Enabled>1</Enabled><Groups><Group>" + group + "</Group></Groups></User>";
  };
  return "<?xml version=\"1.0\"?><Security><Groups>"
         "<Group><ID>MEMBERS</ID><FieldName>IsMember</FieldName><Name>Members</Name></Group>"
         "<Group><ID>ADM</ID><FieldName>IsAdm</FieldName><Name>Administrators</Name></Group></Groups><Users>" +
         user("boss", "BOSS", "U1", "ADM") + user("ann", "ANN", "U2", "MEMBERS") + "</Users></Security>";
}

constexpr const char* kStatement = "SELECT TITLE FROMM NOTES";

class ErrorReport : public ::testing::Test {
 protected:
  void Serve(bool development) {
    folder = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app = CopyExample(folder, "tutorial");
    fs::create_directories(app / "data");
    WriteText(app / "data" / "Security.xml", SecurityFile());
    ASSERT_TRUE(EditFile(app / "Notes" / "Notes.XMLServices.xml", "</XMLServices>",
                         "<XMLService><Name>Bad</Name><XMLGram>Bad.xmlgram</XMLGram></XMLService></XMLServices>"));
    WriteText(app / "Notes" / "Bad.xmlgram",
              std::string("<?xml version=\"1.0\"?>\n<XMLGram>\n  <Assign Name=\"A\"/>\n"
                          "  <DBExtract Name=\"NOTE\"><DataSource>NotesDB</DataSource><Statement>") +
                  kStatement + "</Statement></DBExtract>\n</XMLGram>\n");
    if (development)
      ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<InitParams>",
                           "<InitParams><Param><Name>Tavrik_Development</Name><Value>1</Value></Param>"));
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  }
  void TearDown() override {
    host.Signal(SIGTERM);
    host.Exited(30000);
  }
  std::string LogIn(const std::string& user) {
    Reply login = Post(host.Url("Tavrik_Login"), "UserName=" + user + "&Password=ann",
                       {"Content-Type: application/x-www-form-urlencoded"});
    std::string cookies;
    std::regex setCookie("Set-Cookie: ([^=]+=[^;\r\n]*)");
    for (std::sregex_iterator it(login.headers.begin(), login.headers.end(), setCookie), end; it != end; ++it)
      cookies += (cookies.empty() ? "" : "; ") + (*it)[1].str();
    EXPECT_NE(cookies.find("Tavrik_Session="), std::string::npos) << login.headers << login.body;
    return cookies;
  }
  Reply Bad(const std::string& cookies = {}) {
    return Fetch(host.Url("Bad?Marker=seen-in-report"), [&](CURL* c) {
      if (!cookies.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookies.c_str());
    });
  }
  // The built-in page: the message, the log naming the script and the
  // line of the failed instruction, and the request's fields.
  void ExpectFullReport(const Reply& reply) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(reply.Has("Content-Type: text/html")) << reply.headers;
    EXPECT_NE(reply.body.find("<h1>The request failed</h1>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("<p id=\"message\">"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(kStatement), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("Operation=DBExtract Name=NOTE - " + (app / "Notes" / "Bad.xmlgram").string() + ":4"),
              std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("seen-in-report"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("Z:\\"), std::string::npos) << reply.body;
  }
  void ExpectShortAnswer(const Reply& reply) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body.find("<h1>The request failed</h1>"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(app.string()), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(kStatement), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("syntax error"), std::string::npos) << reply.body;
  }

  fs::path folder, app;
  HostProcess host;
};

TEST_F(ErrorReport, ALoggedInAdministratorSeesTheServersOwnReport) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  ExpectShortAnswer(Bad());
  ExpectShortAnswer(Bad(LogIn("ann")));
  ExpectFullReport(Bad(LogIn("boss")));
}

TEST_F(ErrorReport, ADevelopmentServerShowsEveryoneTheServersOwnReport) {
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  ExpectFullReport(Bad());
}

}  // namespace
