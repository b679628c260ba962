// The configuration check over the real program on a copy of the tutorial:
// each mistake planted in its main configuration, modules file, services
// file and scripts is printed on the console as "file:line: message" with
// the file's real path, at the start and again when a changed file is read;
// a script that cannot run fails its requests with the same message. The
// untouched tutorial and sample start without a word of it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;
namespace fs = std::filesystem;

// The line (1 for the first) of the first Text in File; 0 when it is not there.
int LineOf(const fs::path& file, const std::string& text) {
  const std::string all = ReadText(file);
  const size_t at = all.find(text);
  if (at == std::string::npos) return 0;
  return 1 + int(std::count(all.begin(), all.begin() + std::ptrdiff_t(at), '\n'));
}

// Replaces Old by New in File and moves its write time on, so that the
// server sees a new version even within the second of the last one.
void Change(const fs::path& file, const std::string& old, const std::string& replacement) {
  const auto before = fs::last_write_time(file);
  ASSERT_TRUE(EditFile(file, old, replacement)) << file << " has no " << old;
  fs::last_write_time(file, before + std::chrono::seconds(2));
}

// An HTML page's text with its markup characters back.
std::string Unescaped(std::string text) {
  for (const auto& [entity, character] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&amp;", "&"}})
    for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += 1)
      text.replace(at, std::strlen(entity), character);
  return text;
}

struct Planted {
  fs::path file;
  std::string old, replacement;
  std::string marker;   // the planted text whose line the message names
  std::string message;  // what follows "file:line: "
};

class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = OutputFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    app = CopyExample(folder, "tutorial");
    notes = app / "Notes";
  }
  void TearDown() override {
    host.Signal(SIGTERM);
    host.Exited(30000);
  }
  // The console line "file:line: message" for Planted.
  static std::string Expected(const Planted& p) {
    return p.file.string() + ":" + std::to_string(LineOf(p.file, p.marker)) + ": " + p.message;
  }
  // Whether the console holds Line, waiting for it at most 20 s.
  bool ConsoleShows(const std::string& line) {
    return testsupport::WaitUntil([&] { return host.Errors().find(line) != std::string::npos; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(50));
  }

  fs::path folder, app, notes;
  HostProcess host;
};

TEST_F(ConfigCheck, EachPlantedMistakeIsPrintedWithItsFileAndLine) {
  const std::vector<Planted> planted = {
      {app / "XMLServer.xml", "<Levels>1</Levels>", "<Level>1</Level>", "<Level>",
       "the element <Level> is not a setting of Trace (did you mean <Levels>?)"},
      {app / "XMLModules.xml",
       "<Name>XMLSecurityWM</Name>\n    <XMLPath>Security</XMLPath>\n    <Pools><Pool><Name>User",
       "<Name>XMLSecurityWM</Name>\n    <XMLPath>Security</XMLPath>\n    <Pools><Pool><Name>Users", "Users",
       "the module XMLSecurityWM names the pool Users, which the main configuration does not declare (did you "
       "mean User?): it is created in no pool"},
      {notes / "Notes.XMLServices.xml", "<XSL>Journal.xsl</XSL>", "<XSl>Journal.xsl</XSl>", "<XSl>",
       "the element <XSl> is not a setting of an XMLService (did you mean <XSL>?)"},
      {notes / "Notes.XMLServices.xml", "</XMLServices>",
       "<XMLService><Name>Gone</Name>\n<XMLGram>Gone.xmlgram</XMLGram></XMLService>\n</XMLServices>",
       "<XMLGram>Gone.xmlgram",
       "the service Gone names the script " + (notes / "Gone.xmlgram").string() + ", which does not exist"},
      {notes / "Notes.XMLServices.xml", "</XMLServices>",
       "<XMLService><Name>Plain</Name><XMLGram>List.xmlgram</XMLGram>\n<XSL>Plain.xsl</XSL></XMLService>\n"
       "</XMLServices>",
       "<XSL>Plain.xsl",
       "the service Plain names the stylesheet " + (notes / "Plain.xsl").string() + ", which does not exist"},
      {notes / "List.xmlgram", "</XMLGram>", "  <Asign Name=\"X\"/>\n</XMLGram>", "<Asign",
       "the element <Asign> of the script is no instruction the server knows (did you mean <Assign>?)"},
  };
  for (const Planted& p : planted) ASSERT_TRUE(EditFile(p.file, p.old, p.replacement)) << p.file << ": " << p.old;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  for (const Planted& p : planted) EXPECT_TRUE(ConsoleShows(Expected(p))) << Expected(p) << "\n" << host.Errors();
  // No path in the Windows form the program uses inside.
  EXPECT_EQ(host.Errors().find("Z:\\"), std::string::npos) << host.Errors();

  // A script that cannot run fails each of its requests with its problem; a
  // stranger sees it without the server's paths.
  const std::string list = "List.xmlgram:" + std::to_string(LineOf(notes / "List.xmlgram", "<Asign")) +
                           ": the element <Asign> of the script is no instruction the server knows";
  const std::string gone =
      "Notes.XMLServices.xml:" + std::to_string(LineOf(notes / "Notes.XMLServices.xml", "<XMLGram>Gone.xmlgram")) +
      ": the service Gone names the script Gone.xmlgram, which does not exist";
  for (int run = 0; run < 2; ++run)
    for (const auto& [action, message] : {std::pair{"List", list}, std::pair{"Gone", gone}}) {
      Reply reply = Fetch(host.Url(action));
      EXPECT_EQ(reply.status, 500) << action;
      EXPECT_NE(Unescaped(reply.body).find(message), std::string::npos) << action << "\n" << reply.body;
      EXPECT_EQ(reply.body.find(app.string()), std::string::npos) << reply.body;
    }
  // Each problem of one version of a file is printed once.
  const std::string errors = host.Errors();
  const std::string first = Expected(planted.back());
  EXPECT_EQ(errors.find(first), errors.rfind(first)) << errors;
}

TEST_F(ConfigCheck, AChangedFileIsCheckedAgainWhenItIsReadAgain) {
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  ASSERT_EQ(Fetch(host.Url("List")).status, 200) << host.Errors();

  const std::vector<Planted> later = {
      {notes / "List.xmlgram", "</XMLGram>", "  <Blok/>\n</XMLGram>", "<Blok",
       "the element <Blok> of the script is no instruction the server knows (did you mean <Block>?)"},
      {notes / "Notes.XMLServices.xml", "<Scope>Private</Scope>", "<Scop>Private</Scop>", "<Scop>",
       "the element <Scop> is not a setting of an XMLService (did you mean <Scope>?)"},
  };
  for (const Planted& p : later) Change(p.file, p.old, p.replacement);
  // Both are read again by the next request to the module.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        Fetch(host.Url("List"));
        return host.Errors().find(Expected(later[1])) != std::string::npos &&
               host.Errors().find(Expected(later[0])) != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)))
      << Expected(later[0]) << "\n"
      << Expected(later[1]) << "\n"
      << host.Errors();
  // The trace (UTF-16, read by its ASCII characters) holds them too.
  std::string trace;
  for (const auto& entry : fs::directory_iterator(app / "data" / "log"))
    if (entry.is_regular_file()) {
      const std::string text = ReadText(entry.path());
      for (size_t i = 2; i + 1 < text.size(); i += 2)
        if (text[i + 1] == 0) trace += text[i];
    }
  for (const Planted& p : later) EXPECT_NE(trace.find(Expected(p)), std::string::npos) << Expected(p) << "\n" << trace;
}

// A setting of the table whose value is bad stops the start, naming the
// file, the line, the setting and what it must be; one whose bad value has
// a documented fallback starts with it, and says so once.
TEST_F(ConfigCheck, ABadSettingStopsTheStartNamingItsFileAndLine) {
  const fs::path config = app / "XMLServer.xml";
  const std::string params = "<Param><Name>Tavrik_LogDir</Name><Value>data\\log</Value></Param>";
  const std::vector<Planted> bad = {
      {config, "<Port>8081</Port>", "<Port>80x</Port>", "<Port>",
       "the element WebHost/Port must be a whole number from 0 to 65535, not \"80x\""},
      {config, "<GraceTime>10</GraceTime>", "<GraceTime>7200</GraceTime>", "<GraceTime>",
       "the element WebHost/GraceTime must be a whole number from 0 to 3600, not \"7200\""},
      {config, params, params + "\n<Param><Name>Tavrik_UploadWait</Name><Value>soon</Value></Param>",
       "Tavrik_UploadWait",
       "the init parameter Tavrik_UploadWait must be a whole number from 0 to 86400000, not \"soon\""},
      {config, params, params + "\n<Param><Name>tavrik_development</Name><Value>yes</Value></Param>",
       "tavrik_development", "the init parameter Tavrik_Development must be 0 or 1, not \"yes\""},
      {config, params, params + "\n<Param><Name>Tavrik_SecurityDirectory</Name><Value>LDPA</Value></Param>",
       "Tavrik_SecurityDirectory",
       "the init parameter Tavrik_SecurityDirectory must be one of XML, LDAP or WINNT, not \"LDPA\""},
      {config, "<GraceTime>10</GraceTime>",
       "<GraceTime>10</GraceTime>\n<TrustedProxies>10.0.0.1, proxy.example</TrustedProxies>", "<TrustedProxies>",
       "WebHost/TrustedProxies: proxy.example is no address or range"},
      {config, "<Params><Param>", "<Params><Param><Value>x</Value></Param>\n<Param>", "<Param><Value>x",
       "a Param of the data source NotesDB has no Name"},
      {config, "Data Source=data\\notes.db", "data\\notes.db", "data\\notes.db",
       "the ConnectionString of the data source NotesDB is malformed: the part \"data\\notes.db\" is no Key=Value "
       "pair"},
  };
  for (const Planted& p : bad) {
    const fs::path run = OutputFolder(std::string("BadSetting") + std::to_string(&p - bad.data()));
    const fs::path copy = CopyExample(run, "tutorial");
    const fs::path file = copy / p.file.filename();
    ASSERT_TRUE(EditFile(file, p.old, p.replacement)) << p.old;
    HostProcess failing;
    EXPECT_FALSE(failing.Start(file, run)) << p.replacement;
    ASSERT_TRUE(failing.Exited(30000));
    EXPECT_EQ(failing.ExitStatus(), 1);
    const std::string expected = file.string() + ":" + std::to_string(LineOf(file, p.marker)) + ": " + p.message;
    EXPECT_NE(failing.Errors().find(expected), std::string::npos) << expected << "\n" << failing.Errors();
  }

  // The documented fallback: 720 minutes for a login time-out that is no
  // number; it is reported with the file's other problems.
  ASSERT_TRUE(
      EditFile(config, params, params + "\n<Param><Name>Tavrik_LoginTimeOut</Name><Value>long</Value></Param>"));
  const Planted misspelt = {config, "<Levels>1</Levels>", "<Level>1</Level>", "<Level>",
                            "the element <Level> is not a setting of Trace (did you mean <Levels>?)"};
  ASSERT_TRUE(EditFile(config, misspelt.old, misspelt.replacement));
  ASSERT_TRUE(host.Start(config, folder)) << host.Errors();
  EXPECT_TRUE(ConsoleShows(Expected(misspelt))) << Expected(misspelt) << "\n" << host.Errors();
  const std::string warning = config.string() + ":" + std::to_string(LineOf(config, "Tavrik_LoginTimeOut")) +
                              ": the init parameter Tavrik_LoginTimeOut is \"long\", which is not a whole number "
                              "from 1 to 2147483647: it reads as 720";
  EXPECT_TRUE(ConsoleShows(warning)) << warning << "\n" << host.Errors();
  EXPECT_EQ(Fetch(host.Url("List")).status, 200);
  const std::string errors = host.Errors();
  EXPECT_EQ(errors.find(warning), errors.rfind(warning)) << errors;
}

// Data sources imported from a document of their own are read once at the
// start and checked as strictly as the main configuration's: a bad Param
// there stops the start naming that file and line; good ones serve the
// pages.
TEST_F(ConfigCheck, ImportedDataSourcesAreCheckedAtTheStartAndServeThePages) {
  const fs::path config = app / "XMLServer.xml";
  const std::string all = ReadText(config);
  const size_t from = all.find("<DataSource>");
  const size_t to = all.find("</DataSource>") + std::strlen("</DataSource>");
  ASSERT_NE(from, std::string::npos);
  const std::string source = all.substr(from, to - from);
  ASSERT_TRUE(
      EditFile(config, source, "<Import><HRef>DataSources.xml</HRef><NodePath>/DataSources</NodePath></Import>"));
  const fs::path sources = app / "DataSources.xml";
  const std::string good = "<Param><Name>ConnectionString</Name>";
  const std::string bad = "<Param><Name>CommandTimeOut</Name><Value>soon</Value></Param>\n" + good;
  WriteText(sources, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DataSources>\n" + source + "\n</DataSources>\n");
  ASSERT_TRUE(EditFile(sources, good, bad));

  HostProcess failing;
  EXPECT_FALSE(failing.Start(config, folder));
  ASSERT_TRUE(failing.Exited(30000));
  EXPECT_EQ(failing.ExitStatus(), 1);
  const std::string expected = sources.string() + ":" + std::to_string(LineOf(sources, "CommandTimeOut")) +
                               ": the Param CommandTimeOut of the data source NotesDB must be a whole number from "
                               "-2147483648 to 2147483647, not \"soon\"";
  EXPECT_NE(failing.Errors().find(expected), std::string::npos) << expected << "\n" << failing.Errors();

  ASSERT_TRUE(EditFile(sources, bad, good));
  ASSERT_TRUE(host.Start(config, folder)) << host.Errors();
  const auto page = Fetch(host.Url("List"));
  EXPECT_EQ(page.status, 200) << page.body;
}

TEST_F(ConfigCheck, TheShippedExamplesStartWithoutAProblem) {
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  ASSERT_EQ(Fetch(host.Url("List")).status, 200);
  EXPECT_EQ(host.Errors().find(": the "), std::string::npos) << host.Errors();

  HostProcess sample;
  const fs::path other = OutputFolder("ConfigCheckSample");
  ASSERT_TRUE(sample.Start(CopySample(other) / "XMLServer.xml", other)) << sample.Errors();
  EXPECT_EQ(sample.Errors().find(": the "), std::string::npos) << sample.Errors();
  sample.Signal(SIGTERM);
  sample.Exited(30000);
}

}  // namespace
