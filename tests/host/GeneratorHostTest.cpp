// The ID generator of the main configuration's Generator element, under
// the real tavrik-host program: a gram with GenID served over HTTP gets
// increasing ids from a generator file (which keeps them over a restart),
// from counters in memory or from a remote generator; a generator file that
// is missing or broken stops the start with its name.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <regex>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

// A small application: the module Ids, whose action Next fills FIRST and
// SECOND from the generator ORDER and answers them, and the utility module
// (its Tavrik_GetNewID answers a generator's next value as text; it is kept
// for administrators, and the bypass file lets it through here, as for the
// hosts that ask this one as their remote generator).
void WriteApplication(const std::filesystem::path& app, const std::string& generator) {
  std::filesystem::remove_all(app);
  std::filesystem::create_directories(app / "Ids");
  WriteText(app / "XMLServer.xml",
            "<?xml version=\"1.0\"?><XMLServer><WebHost><Address>127.0.0.1</Address><GraceTime>5</GraceTime>"
            "</WebHost><Trace><Directory>log</Directory><Levels>1,2</Levels></Trace>"
            "<InitParams><Param><Name>Tavrik_ByPassFile</Name><Value>ByPass.xml</Value></Param></InitParams>"
            "<AsyncThread><Enabled>0</Enabled></AsyncThread>"
            "<Pool><Name>User</Name><Collections>2</Collections></Pool>" +
                generator +
                "<Import><HRef>XMLModules.xml</HRef><NodePath>/XMLModules</NodePath></Import>"
                "<DataSource><Name>KDB</Name><Middleware>ADO</Middleware><Params><Param><Name>ConnectionString</Name>"
                "<Value>Provider=SQLite;Data Source=objects.db</Value></Param></Params></DataSource></XMLServer>");
  std::string unused;
  for (const char* module :
       {"dmdXMLAdm", "XMLProfileWM", "XMLDesignWM", "XMLMailWM", "XMLMessengerWM", "XMLSecurityWM"})
    unused += std::string("<XMLModule><Name>") + module + "</Name><Pools><Pool><Name>Unused</Name></Pool></Pools>" +
              "</XMLModule>";
  WriteText(app / "XMLModules.xml",
            "<?xml version=\"1.0\"?><XMLModules>"
            "<XMLModule><Name>Ids</Name><XMLPath>Ids</XMLPath><Pools><Pool><Name>User</Name></Pool></Pools>"
            "<Import><HRef>Ids\\Ids.XMLServices.xml</HRef><NodePath>/XMLServices</NodePath></Import></XMLModule>"
            "<XMLModule><Name>XMLUtilsWM</Name><Pools><Pool><Name>User</Name></Pool></Pools></XMLModule>" +
                unused + "</XMLModules>");
  WriteText(app / "ByPass.xml",
            "<?xml version=\"1.0\"?><ByPass><Actions><Action><Name>Tavrik_GetNewID</Name></Action></Actions></ByPass>");
  WriteText(app / "Ids" / "Ids.XMLServices.xml",
            "<?xml version=\"1.0\"?><XMLServices>"
            "<XMLService><Name>Next</Name><XMLGram>Next.xmlgram</XMLGram></XMLService>"
            "<XMLService><Name>Store</Name><XMLGram>Store.xmlgram</XMLGram></XMLService></XMLServices>");
  WriteText(app / "Ids" / "Next.xmlgram",
            "<?xml version=\"1.0\"?><XMLGram>"
            "<GenID Name=\"Ids\"><Fields><Field Name=\"FIRST\" Generator=\"ORDER\"/>"
            "<Field Name=\"SECOND\" Generator=\"ORDER\"/></Fields></GenID>"
            "<Assign Name=\"IDS\"><Fields><Field><Name>FIRST</Name></Field><Field><Name>SECOND</Name></Field>"
            "</Fields></Assign></XMLGram>");
  // An object stored in the object store's table K, its id from GENERAL.
  WriteText(app / "Ids" / "Store.xmlgram",
            "<?xml version=\"1.0\"?><XMLGram>"
            "<KInsert Name=\"New\"><DataSource>KDB</DataSource><K_DATA_ROOT>NOTE</K_DATA_ROOT><K_ID>NoteID</K_ID>"
            "<Fields><Field>TEXT</Field></Fields></KInsert>"
            "<Assign Name=\"STORED\"><Fields><Field><Name>NoteID</Name></Field></Fields></Assign></XMLGram>");
}

std::string GeneratorFile(const std::string& orderCurrent) {
  return "<?xml version=\"1.0\"?><Generators>"
         "<Generator><Name>ORDER</Name><Kind>Counter</Kind><Current>" +
         orderCurrent +
         "</Current></Generator>"
         "<Generator><Name>GENERAL</Name><Kind>Counter</Kind><Current>0</Current></Generator>"
         "<Generator><Name>KEY</Name><Kind>GUID</Kind></Generator></Generators>";
}

// The text of the first element Name of Text ("" when there is none).
std::string ElementText(const std::string& text, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("<" + name + ">([^<]*)</" + name + ">"))) return {};
  return match[1];
}

// The Current of the generator Name in the generator file.
std::string CurrentOf(const std::filesystem::path& file, const std::string& name) {
  const std::string text = ReadText(file);
  for (size_t at = 0, end; (end = text.find("</Generator>", at)) != std::string::npos; at = end + 1) {
    const std::string generator = text.substr(at, end - at);
    if (generator.find("<Name>" + name + "</Name>") != std::string::npos) return ElementText(generator, "Current");
  }
  return {};
}

// The two ids one request to Next answers, as "FIRST,SECOND".
std::string NextIds(HostProcess& host) {
  Reply reply = Fetch(host.Url("Next"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return ElementText(reply.body, "FIRST") + "," + ElementText(reply.body, "SECOND");
}

void StopHost(HostProcess& host) {
  host.Signal(SIGTERM);
  ASSERT_TRUE(host.Exited(30000));
  EXPECT_EQ(host.ExitStatus(), 0) << host.Errors();
}

class GeneratorOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app_ = folder_ / "app";
  }
  std::filesystem::path folder_, app_;
};

TEST_F(GeneratorOverHttp, TheFilesCountersIncreaseAndGoOnAfterARestart) {
  WriteApplication(app_, "<Generator><FileName>data/Generators.xml</FileName></Generator>");
  std::filesystem::create_directories(app_ / "data");
  WriteText(app_ / "data" / "Generators.xml", GeneratorFile("41"));
  {
    HostProcess host;
    ASSERT_TRUE(host.Start(app_ / "XMLServer.xml", folder_)) << host.Errors();
    EXPECT_EQ(NextIds(host), "42,43");
    EXPECT_EQ(NextIds(host), "44,45");
    // Each value is in the file before it is handed out.
    EXPECT_EQ(CurrentOf(app_ / "data" / "Generators.xml", "ORDER"), "45");
    StopHost(host);
  }
  HostProcess again;
  ASSERT_TRUE(again.Start(app_ / "XMLServer.xml", folder_)) << again.Errors();
  EXPECT_EQ(NextIds(again), "46,47");
  StopHost(again);
  EXPECT_EQ(CurrentOf(app_ / "data" / "Generators.xml", "ORDER"), "47");
}

TEST_F(GeneratorOverHttp, CountersInMemoryStartAtTheirStartAndEndWithTheProcess) {
  WriteApplication(app_,
                   "<Generator><Counters><Counter><Name>ORDER</Name><Start>500</Start></Counter>"
                   "<Counter><Name>GENERAL</Name></Counter></Counters></Generator>");
  for (int run = 0; run < 2; ++run) {
    HostProcess host;
    ASSERT_TRUE(host.Start(app_ / "XMLServer.xml", folder_)) << host.Errors();
    EXPECT_EQ(NextIds(host), "500,501") << run;
    EXPECT_EQ(NextIds(host), "502,503") << run;
    // Without a Start a counter begins at 1; a name no counter has gets nothing.
    EXPECT_EQ(Fetch(host.Url("Tavrik_GetNewID?GeneratorName=GENERAL")).body, "1");
    EXPECT_EQ(Fetch(host.Url("Tavrik_GetNewID?GeneratorName=OTHER")).body, "");
    StopHost(host);
  }
}

// The object store's instructions take their ids from GENERAL.
TEST_F(GeneratorOverHttp, StoredObjectsGetTheirIdsFromGeneral) {
  WriteApplication(app_, "<Generator><FileName>Generators.xml</FileName></Generator>");
  WriteText(app_ / "Generators.xml", GeneratorFile("41"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((app_ / "objects.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE K (K_ID INTEGER PRIMARY KEY, K_SCOPE INTEGER, K_VERSION INTEGER, "
                         "K_ENABLED INTEGER, KKND_ID1 INTEGER, KKND_ID2 INTEGER, KKND_ID3 INTEGER, K_STATUS INTEGER, "
                         "K_NAME_ VARCHAR(200), K_VALUE_ VARCHAR(200), K_SYSTEM VARCHAR(4000), K_DATA VARCHAR(4000), "
                         "K_RIGHT INTEGER)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  HostProcess host;
  ASSERT_TRUE(host.Start(app_ / "XMLServer.xml", folder_)) << host.Errors();
  for (const char* id : {"1", "2"}) {
    Reply stored = Fetch(host.Url("Store?TEXT=note"));
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(ElementText(stored.body, "NoteID"), id) << stored.body;
  }
  StopHost(host);
  EXPECT_EQ(CurrentOf(app_ / "Generators.xml", "GENERAL"), "2");
  EXPECT_EQ(CurrentOf(app_ / "Generators.xml", "ORDER"), "41");
  ASSERT_EQ(sqlite3_open((app_ / "objects.db").c_str(), &db), SQLITE_OK);
  std::string ids;
  sqlite3_exec(
      db, "SELECT K_ID FROM K ORDER BY K_ID",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += std::string(values[0]) + " ";
        return 0;
      },
      &ids, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(ids, "1 2 ");
}

// One host hands out the values of its file to another through its
// Tavrik_GetNewID action.
TEST_F(GeneratorOverHttp, ARemoteGeneratorIsAskedOverHttp) {
  const std::filesystem::path source = folder_ / "source";
  WriteApplication(source, "<Generator><FileName>Generators.xml</FileName></Generator>");
  WriteText(source / "Generators.xml", GeneratorFile("9"));
  HostProcess ids;
  ASSERT_TRUE(ids.Start(source / "XMLServer.xml", folder_ / "source")) << ids.Errors();
  WriteApplication(app_, "<Generator><URLFormat>" + ids.Url() +
                             "Tavrik_GetNewID?GeneratorName=%s&amp;Step=%s"
                             "</URLFormat></Generator>");
  HostProcess host;
  ASSERT_TRUE(host.Start(app_ / "XMLServer.xml", folder_)) << host.Errors();
  EXPECT_EQ(NextIds(host), "10,11");
  EXPECT_EQ(NextIds(ids), "12,13");
  EXPECT_EQ(NextIds(host), "14,15");
  StopHost(host);
  StopHost(ids);
  EXPECT_EQ(CurrentOf(source / "Generators.xml", "ORDER"), "15");
}

// A generator file the host cannot use stops the start, naming the file.
TEST_F(GeneratorOverHttp, AMissingOrBrokenGeneratorFileStopsTheStart) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    const char* reason;
  };
  const Case cases[] = {
      {"missing", nullptr, "does not exist"},
      {"not XML", "<Generators><Generator>", "cannot be read"},
      {"another root", "<Counters/>", "has no root Generators"},
      {"a counter without a number",
       "<Generators><Generator><Name>ORDER</Name><Current>x</Current></Generator>"
       "</Generators>",
       "ORDER"},
  };
  for (const Case& c : cases) {
    WriteApplication(app_, "<Generator><FileName>counters/Generators.xml</FileName></Generator>");
    const std::filesystem::path file = app_ / "counters" / "Generators.xml";
    if (c.content) {
      std::filesystem::create_directories(file.parent_path());
      WriteText(file, c.content);
    }
    HostProcess host;
    EXPECT_FALSE(host.Start(app_ / "XMLServer.xml", folder_)) << c.what;
    ASSERT_TRUE(host.Exited(30000)) << c.what;
    EXPECT_EQ(host.ExitStatus(), 1) << c.what;
    const std::string errors = host.Errors();
    EXPECT_NE(errors.find("The generator file " + file.string()), std::string::npos) << c.what << "\n" << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << c.what << "\n" << errors;
    EXPECT_EQ(host.Output().find("Serving on"), std::string::npos) << c.what;
  }
}

}  // namespace
