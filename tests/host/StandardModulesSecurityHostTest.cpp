// The standard modules' actions that change or show the server's state, in
// a new application that places them without their services files: kept
// for a logged-in administrator, unless a services file grants them, and
// the start names every module whose actions are open to everyone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

const char* const kSession = "7C41D09B2E6F48A3915D0C7E8B2A4F61";

// The administrator (group ADM) with an open session, and a user of no group.
const char* const kSecurity =
    "<?xml version=\"1.0\"?><Security><Groups>"
    "<Group><ID>ADM</ID><FieldName>IsAdmin</FieldName><Name>Administrators</Name></Group>"
    "</Groups><Users>"
    "<User><Name>admin</Name><Name_>ADMIN</Name_><ID>U1</ID><Password>unused</Password><Enabled>1</Enabled>"
    "<Session>SESSION</Session><Groups><Group>ADM</Group></Groups></User>"
    "</Users></Security>";

// The administration module in the User pool beside the application's
// own module, the utility and design modules in a pool of their own; none
// of the three has a services file.
const char* const kModules =
    "<XMLModules>"
    "<XMLModule><Name>Notes</Name><XMLPath>Notes</XMLPath><Pools><Pool><Name>User</Name></Pool></Pools>"
    "<Import><HRef>Notes\\Notes.XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import></XMLModule>"
    "<XMLModule><Name>dmdXMLAdm</Name><XMLPath>XMLAdm</XMLPath><Pools><Pool><Name>User</Name></Pool></Pools>"
    "ADM_IMPORT</XMLModule>"
    "<XMLModule><Name>XMLUtilsWM</Name><XMLPath>XMLUtils</XMLPath><Pools><Pool><Name>Tools</Name></Pool></Pools>"
    "</XMLModule>"
    "<XMLModule><Name>XMLDesignWM</Name><XMLPath>Design</XMLPath><Pools><Pool><Name>Tools</Name></Pool></Pools>"
    "</XMLModule>"
    "<XMLModule><Name>XMLSecurityWM</Name><Pools><Pool><Name>Unused</Name></Pool></Pools></XMLModule>"
    "<XMLModule><Name>XMLProfileWM</Name><Pools><Pool><Name>Unused</Name></Pool></Pools></XMLModule>"
    "<XMLModule><Name>XMLMailWM</Name><Pools><Pool><Name>Unused</Name></Pool></Pools></XMLModule>"
    "<XMLModule><Name>XMLMessengerWM</Name><Pools><Pool><Name>Unused</Name></Pool></Pools></XMLModule>"
    "</XMLModules>";

const char* const kServer =
    "<?xml version=\"1.0\"?><XMLServer>"
    "<WebHost><Address>127.0.0.1</Address><DataFolder>data</DataFolder></WebHost>"
    "<InitParams>"
    "<Param><Name>Tavrik_DefaultAction</Name><Value>Hello</Value></Param>"
    "SECURITY_FILE"
    "<Param><Name>Tavrik_LogDir</Name><Value>data\\log</Value></Param>"
    "<Param><Name>Tavrik_DefaultDataDir</Name><Value>data</Value></Param>"
    "<Param><Name>Tavrik_AllowReplaySession</Name><Value>1</Value></Param>"
    "<Param><Name>Tavrik_Design</Name><Value>1</Value></Param>"
    "<Param><Name>Tavrik_PoolRedirect</Name><Value>1</Value></Param>"
    "</InitParams>"
    "<Generator><Counters><Counter><Name>GENERAL</Name></Counter></Counters></Generator>"
    "<Trace><Directory>data\\log</Directory><Levels>1,2</Levels></Trace>"
    "<Pool><Name>User</Name><Collections>2</Collections></Pool>"
    "<Pool><Name>Tools</Name><Collections>1</Collections></Pool>"
    "<Import><HRef>XMLModules.xml</HRef><NodePath>/XMLModules</NodePath></Import>"
    "</XMLServer>";

// A page whose text is its stylesheet's.
std::string HelloXSL(const std::string& text) {
  return "<?xml version=\"1.0\"?><xsl:stylesheet version=\"1.0\" "
         "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"><xsl:output method=\"text\"/>"
         "<xsl:template match=\"/\">" +
         text + "</xsl:template></xsl:stylesheet>";
}

std::string Replaced(std::string text, const std::string& old, const std::string& replacement) {
  text.replace(text.find(old), old.size(), replacement);
  return text;
}

class StandardModulesSecurity : public ::testing::Test {
 protected:
  // AdmServices: the administration module's services file, none when empty.
  void Start(const std::string& admServices, bool securityFile = true) {
    folder = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app = folder / "app";
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app / "data");
    std::filesystem::create_directories(app / "Notes");
    const std::filesystem::path sample = std::filesystem::path(TAVRIK_SOURCE_DIR) / "examples" / "sample";
    for (const char* module : {"XMLAdm", "XMLUtils", "Design"}) {
      std::filesystem::copy(sample / module, app / module, std::filesystem::copy_options::recursive);
      for (const auto& entry : std::filesystem::directory_iterator(app / module))
        if (entry.path().filename().string().find("XMLServices") != std::string::npos)
          std::filesystem::remove(entry.path());
    }
    WriteText(app / "Notes" / "Notes.XMLServices.xml",
              "<XMLServices><XMLService><Name>Hello</Name><XSL>Hello.xsl</XSL></XMLService></XMLServices>");
    WriteText(app / "Notes" / "Hello.xsl", HelloXSL("one"));
    std::string import;
    if (!admServices.empty()) {
      WriteText(app / "XMLAdm" / "XMLAdm.XMLServices.xml", admServices);
      import = "<Import><HRef>XMLAdm\\XMLAdm.XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import>";
    }
    WriteText(app / "XMLModules.xml", Replaced(kModules, "ADM_IMPORT", import));
    WriteText(app / "XMLServer.xml",
              Replaced(kServer, "SECURITY_FILE",
                       securityFile ? "<Param><Name>Tavrik_SecurityFile</Name><Value>data\\Security.xml</Value></Param>"
                                    : ""));
    // The file keeps the session's digest; the cookie carries the id.
    WriteText(app / "data" / "Security.xml", Replaced(kSecurity, "SESSION", StoredSession(kSession)));
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  }

  Reply Anonymous(const std::string& path) { return Fetch(host.Url(path)); }
  Reply Admin(const std::string& path) {
    return Fetch(host.Url(path), [](CURL* c) {
      curl_easy_setopt(c, CURLOPT_COOKIE, (std::string("Tavrik_UserName=admin; Tavrik_Session=") + kSession).c_str());
    });
  }

  // The number of collections of the User pool, as the administrator's dashboard shows it.
  int UserCollections() {
    Reply page = Admin("Tavrik_Dashboard?Tavrik_OutputFormat=XML");
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 2000);
    const std::string pool = page.body.substr(0, page.body.find("<Name>Tools</Name>"));
    int count = 0;
    for (size_t at = pool.find("<XMLCollection>"); at != std::string::npos; at = pool.find("<XMLCollection>", at + 1))
      ++count;
    return count;
  }

  // The trace file's text (UTF-16; its lines here are ASCII).
  std::string TraceText() {
    std::string text;
    if (std::filesystem::exists(app / "data" / "log"))
      for (const auto& entry : std::filesystem::directory_iterator(app / "data" / "log"))
        if (entry.is_regular_file())
          for (char c : ReadText(entry.path()))
            if (c != '\0') text += c;
    return text;
  }

  std::filesystem::path folder, app;
  HostProcess host;
};

// Without their services files the actions that change the server answer
// 403 to an anonymous client and change nothing; the administrator runs them.
TEST_F(StandardModulesSecurity, WithoutServicesFilesOnlyTheAdministratorChangesTheServer) {
  Start("");
  ASSERT_EQ(Anonymous("Hello").body, "one");
  const int collections = UserCollections();
  ASSERT_EQ(collections, 2);

  struct TCase {
    const char* path;
  } cases[] = {
      {"Tavrik_SetTavrik_CheckfileAge?Tavrik_CheckFileAge=0"},
      {"Tavrik_KillModule?Tavrik_Pool=User&MODULE_INDEX=1"},
      {"Tavrik_SetNeedToInitialize?XMLModule=Notes"},
      {"Tavrik_Ping"},
      {"Tavrik_StartReplaySession?Tavrik_ReplaySessionName=stranger"},
      {"Tavrik_StopReplaySession"},
      {"Tavrik_Design_BatchSQL?DataSource=Any&SQLStatement=DELETE%20FROM%20T"},
  };
  for (const TCase& c : cases) {
    const Reply reply = Anonymous(c.path);
    EXPECT_EQ(reply.status, 403) << c.path << "\n" << reply.body.substr(0, 1000);
    EXPECT_EQ(reply.body.find("Tavrik_PONG"), std::string::npos) << c.path;
  }
  // Nothing changed: both collections serve, no recording was started, and
  // a changed stylesheet is still read again.
  EXPECT_EQ(UserCollections(), collections);
  EXPECT_FALSE(std::filesystem::exists(app / "data" / "ReplaySessions" / "stranger"));
  WriteText(app / "Notes" / "Hello.xsl", HelloXSL("two"));
  EXPECT_TRUE(WaitUntil([&] { return Anonymous("Hello").body == "two"; }, std::chrono::seconds(5),
                        std::chrono::milliseconds(100)));
  // The start named no module: none is open to everyone.
  EXPECT_EQ(host.Output().find("open to everyone"), std::string::npos) << host.Output();

  // The administrator runs them.
  EXPECT_EQ(Admin("Tavrik_Ping").body, "Tavrik_PONG");
  EXPECT_EQ(Admin("Tavrik_SetTavrik_CheckfileAge?Tavrik_CheckFileAge=1&Tavrik_OutputFormat=XML").status, 200);
  const Reply kill = Admin("Tavrik_KillModule?Tavrik_Pool=User&MODULE_INDEX=1&Tavrik_OutputFormat=XML");
  EXPECT_EQ(kill.status, 200) << kill.body.substr(0, 2000);
  EXPECT_EQ(UserCollections(), collections - 1);
  const Reply record = Admin("Tavrik_StartReplaySession?Tavrik_ReplaySessionName=admin");
  EXPECT_EQ(record.status, 200) << record.body.substr(0, 2000);
  EXPECT_TRUE(std::filesystem::is_directory(app / "data" / "ReplaySessions" / "admin"));
}

// A services file that grants one action to everyone opens that action
// alone, and the start names the module and the action.
TEST_F(StandardModulesSecurity, AServicesFileOpensWhatItGrantsAndTheStartWarnsOfIt) {
  Start(
      "<XMLServices><XMLService><Name>Tavrik_Ping</Name><Security/></XMLService>"
      "<XMLService><Name>Tavrik_Stats</Name><XSL>Tavrik_Stats.xsl</XSL>"
      "<Security><Group>ADM</Group></Security></XMLService></XMLServices>");
  EXPECT_EQ(Anonymous("Tavrik_Ping").body, "Tavrik_PONG");
  EXPECT_EQ(Anonymous("Tavrik_Stats?Tavrik_OutputFormat=XML").status, 403);
  EXPECT_EQ(Anonymous("Tavrik_KillModule?Tavrik_Pool=User&MODULE_INDEX=1").status, 403);
  EXPECT_EQ(UserCollections(), 2);
  const std::string warning =
      "Warning: the module dmdXMLAdm has actions open to everyone (its services file grants them): Tavrik_Ping\n";
  EXPECT_NE(host.Output().find(warning), std::string::npos) << host.Output();
  const std::string line = "FrameworkHost 2 " + warning.substr(0, warning.size() - 1);
  EXPECT_TRUE(WaitUntil([&] { return TraceText().find(line) != std::string::npos; }, std::chrono::seconds(5),
                        std::chrono::milliseconds(50)))
      << TraceText();
}

// Without a security file nobody can log in: what is kept for
// administrators is refused, the rest of the application answers.
TEST_F(StandardModulesSecurity, WithoutASecurityFileTheAdministrationIsRefused) {
  Start("", false);
  EXPECT_EQ(Anonymous("Hello").body, "one");
  for (const char* path : {"Tavrik_Ping", "Tavrik_KillModule?Tavrik_Pool=User&MODULE_INDEX=1",
                           "Tavrik_SetTavrik_CheckfileAge?Tavrik_CheckFileAge=0", "Tavrik_StartReplaySession"})
    EXPECT_EQ(Admin(path).status, 403) << path;
}

}  // namespace
