/*
 * Checks the import from its small rules up to whole runs. The first tests call the SQL forms,
 * site corrections and archive naming directly, and ImportLogTest works on log files on disk.
 * ImportRunTest builds SQLite databases from schema scripts, zips a source database, calls
 * ImportArchive and compares the messages caught by the log observer, the log files left behind
 * and the rows of the target database. Observer and files differ: re-creating a log empties its
 * file, while the observer keeps the earlier messages.
 */
#include <gtest/gtest.h>

#include <regex>

#include "SqliteFile.h"
#include "TestSupport.h"
#include "import_tool/CommandRunner.h"
#include "import_tool/CopyRules.h"
#include "import_tool/ImportLog.h"
#include "import_tool/ImportRun.h"
#include "platform/win/DateTime.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// ---- value forms and rules ------------------------------------------------------
TEST(SqlForms, TextNumberAndDate) {
  EXPECT_EQ(SqlText(u""), u"Null");
  // A quote inside the text is doubled, so it can't end the SQL literal early.
  EXPECT_EQ(SqlText(u"O'Neil"), u"'O''Neil'");
  EXPECT_EQ(SqlText(u"a, ,b"), u"'a, ,b'");
  // SqlNumber only turns commas into points and rejects nothing; IsSqlNumber then decides. So
  // "12,5" becomes "12.5" and passes, while "1,2,3" becomes "1.2.3" and fails. "True" and "False"
  // count as numbers, but the word "Null" does not, which matters for a source field holding that
  // text.
  struct {
    const char16_t* in;
    const char16_t* out;
    bool valid;
  } numbers[] = {{u"Null", u"Null", false},    {u"12,5", u"12.5", true},    {u"-3", u"-3", true},
                 {u"1,5E-5", u"1.5E-5", true}, {u"2e10", u"2e10", true},    {u"True", u"True", true},
                 {u"False", u"False", true},   {u"12a", u"12a", false},     {u".5", u".5", false},
                 {u"1.", u"1.", false},        {u"1,2,3", u"1.2.3", false}, {u"1;DROP", u"1;DROP", false},
                 {u"1E", u"1E", false},        {u"--1", u"--1", false}};
  EXPECT_EQ(SqlNumber(u""), u"Null");
  for (auto& n : numbers) {
    EXPECT_EQ(SqlNumber(n.in), n.out) << U8(n.in);
    EXPECT_EQ(IsSqlNumber(SqlNumber(n.in)), n.valid) << U8(n.in);
  }
  EXPECT_EQ(SqlDate(Variant::Null()), u"Null");
  TDateTime d = ComposeDateTime(EncodeDate(2004, 3, 7), EncodeTime(14, 30, 0, 0));
  // The literal puts the month first and drops the time: 7 March 2004 at 14:30 gives 03/07/2004.
  EXPECT_EQ(SqlDate(Variant::FromDate(d)), u"#03/07/2004#");
  // The settings are shared by the whole process, so they are saved and put back for the tests
  // that follow.
  TFormatSettings saved = FormatSettings();
  FormatSettings().DateSeparator = u'-';  // the literal's separator is always "/"
  EXPECT_EQ(SqlDate(Variant::FromDate(d)), u"#03/07/2004#");
  FormatSettings() = saved;
}

TEST(SiteRules, CorrectionsAndOffsets) {
  // Names are matched at eight characters. Used and new vehicles have separate corrections and
  // offsets: LAMBERSA stays itself with offset 0 for used ones but becomes LOMME with 1200000 for
  // new ones. The capital È spelling is corrected to CHAPELLE and the small è spelling is not.
  // LOOS and VILLENEU share 1600000 for new vehicles.
  struct {
    const char16_t* site;
    const char16_t* used;
    int32_t usedOffset;
    const char16_t* fresh;
    int32_t newOffset;
  } cases[] = {
      {u"RONCQ", u"RONCQ", 100000, u"RONCQ", 1100000},
      {u"LOMME", u"LOMME", 200000, u"LOMME", 1200000},
      {u"ARMENTIE", u"CHAPELLE", 300000, u"CHAPELLE", 1300000},
      {u"ARMENTI\u00C8", u"CHAPELLE", 300000, u"CHAPELLE", 1300000},
      {u"ARMENTI\u00E8", u"ARMENTI\u00E8", 0, u"ARMENTI\u00E8", 1000000},
      {u"B\u00C9THUNE", u"BETHUNE", 400000, u"BETHUNE", 1400000},
      {u"ROUBAIX", u"ROUBAIX", 500000, u"ROUBAIX", 1500000},
      {u"LAMBERSA", u"LAMBERSA", 0, u"LOMME", 1200000},
      {u"LOOS", u"LOOS", 0, u"LOOS", 1600000},
      {u"VILLENEU", u"VILLENEU", 0, u"VILLENEU", 1600000},
      {u"", u"", 0, u"", 1000000},
  };
  for (auto& c : cases) {
    // The offset is looked up with the corrected name, as in a run. ARMENTIE first becomes
    // CHAPELLE, and that name gives 300000.
    WideString used = CorrectUsedSite(c.site), fresh = CorrectNewSite(c.site);
    EXPECT_EQ(used, c.used) << U8(c.site);
    EXPECT_EQ(UsedSiteOffset(used), c.usedOffset) << U8(c.site);
    EXPECT_EQ(fresh, c.fresh) << U8(c.site);
    EXPECT_EQ(NewSiteOffset(fresh), c.newOffset) << U8(c.site);
  }
  // Only a to z are raised. The small è stays, which is why that spelling misses the correction
  // above.
  EXPECT_EQ(UpperAZ(u"Armenti\u00E8res"), u"ARMENTI\u00E8RES");
}

// The name is cut at the first dash and gets a lower-case ".mdb". Without a dash, or with one in
// first place, each "ZIP" in the name is replaced by "MDB", so ZIPZIP.ZIP gives MDBMDB.MDB.
TEST(ImportNames, DatabaseNameOfArchive) {
  struct {
    const char16_t* archive;
    const char16_t* db;
  } cases[] = {{u"VNDATAS-0001.ZIP", u"VNDATAS.mdb"},
               {u"BDCOMMUN.ZIP", u"BDCOMMUN.MDB"},
               {u"-0001.ZIP", u"-0001.MDB"},
               {u"A-B-C.ZIP", u"A.mdb"},
               {u"ZIPZIP.ZIP", u"MDBMDB.MDB"}};
  for (auto& c : cases) EXPECT_EQ(DatabaseNameOfArchive(c.archive), c.db) << U8(c.archive);
  EXPECT_EQ(ExtractFileName(u"c:\\a\\b\\x.zip"), u"x.zip");
  EXPECT_EQ(ExtractFileName(u"x.zip"), u"x.zip");
}

// ---- logs ---------------------------------------------------------------------------
class ImportLogTest : public ::testing::Test {
 protected:
  TOwnWinRoot root;
  void SetUp() override {
    // Each test starts with an empty folder, because what a write does depends on whether its log
    // already exists.
    win::DeleteTree(kTempFolder);
    win::ForceDirectories(kTempFolder);
  }
};

TEST_F(ImportLogTest, FirstMessageOnlyCreatesTheLog) {
  WideString path = u"c:\\windows\\temp\\MarqueSITE.log";
  // The log does not exist yet, so this call creates it and its text is dropped. Callers must
  // create a log before the first message they want to keep.
  WriteImportLog(u"SITE", u"lost");
  ASSERT_TRUE(win::FileExists(path));
  EXPECT_EQ(ReadBytes(path), "");
  WriteImportLog(u"SITE", u"Ann\u00E9e 1");
  WriteImportLog(u"SITE", u"two");
  std::string text = ReadBytes(path);
  // The accented letter is expected as the single ANSI byte E9. The raw string leaves the escape
  // to the regex, which takes exactly two hex digits; an ordinary C++ literal would read the
  // following "e" as a third digit.
  std::regex line(R"((\d\d/\d\d/\d{4} \d\d:\d\d:\d\d) - Ann\xE9e 1\r\n\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - two\r\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // An empty message empties an existing log and writes no stamp.
  WriteImportLog(u"SITE", u"");
  EXPECT_EQ(ReadBytes(path), "");
  WriteImportLog(u"", u"");
  EXPECT_TRUE(win::FileExists(u"c:\\windows\\temp\\Marque.log"));
}

TEST_F(ImportLogTest, StampFollowsTheProcessSettings) {
  TFormatSettings saved = FormatSettings();
  FormatSettings().ShortDateFormat = u"yyyy-mm-dd";
  FormatSettings().DateSeparator = u'-';
  // This first call only creates the file, so that the next message is kept.
  WriteImportLog(u"", u"");
  WriteImportLog(u"", u"x");
  FormatSettings() = saved;
  EXPECT_TRUE(std::regex_match(ReadBytes(u"c:\\windows\\temp\\Marque.log"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - x\r\n)")));
}

TEST_F(ImportLogTest, LogNamesThatLeaveTheTempFolderAreRefused) {
  // The log name becomes part of a file path. Separators, a drive colon and ".." are refused,
  // while a single dot inside a name is allowed.
  for (const char16_t* bad : {u"..\\x", u"a\\b", u"a/b", u"c:x", u".."})
    EXPECT_THROW(WriteImportLog(bad, u""), EInvalidArgument) << U8(bad);
  EXPECT_NO_THROW(WriteImportLog(u"VN.x", u""));
}

TEST_F(ImportLogTest, MissingTempFolderIsAnIOError) {
  win::DeleteTree(kTempFolder);
  EXPECT_THROW(WriteImportLog(u"", u""), EInOutError);
}

// ---- the import run -------------------------------------------------------------------
class TRecordingRunner : public TCommandRunner {
 public:
  // Programs the import would start are noted here and not run, so a test can check them without
  // side effects.
  std::vector<WideString> Started;
  void Open(const WideString& program) override { Started.push_back(program); }
};

// The key under which the observer's map holds the messages of the main log.
const char* const kMain = "";

class ImportRunTest : public ::testing::Test {
 protected:
  TOwnWinRoot root;
  void SetUp() override {
    // The runner is handed over by pointer and belongs to the fixture, and the observer below
    // captures this. TearDown has to unregister both before the fixture is destroyed.
    SetCommandRunner(&runner);
    SetImportLogObserver([this](const WideString& log, const WideString& msg) { logs[U8(log)].push_back(U8(msg)); });
    LeaveTestFolders();
    // Old archives, logs and databases would change the outcome, so both trees are rebuilt. The
    // target database's folder is created here, but its file only by BuildTarget, which lets a
    // test run without one.
    win::DeleteTree(u"c:\\windows");
    win::DeleteTree(u"c:\\projects");
    win::ForceDirectories(kExtractFolder);
    win::ForceDirectories(u"c:\\projects\\bdvo");
  }
  void TearDown() override {
    SetCommandRunner(nullptr);
    SetImportLogObserver(nullptr);
  }
  static std::string Schema(const char* name) {
    return ReadPosix(std::string(TAVRIK_SOURCE_DIR "/tests/import_tool/schema/") + name);
  }
  // A database file built from a schema script and statements.
  static void BuildDb(const WideString& path, const char* schema, const std::string& rows) {
    // A database left at this path would already hold the tables, and the schema script would then
    // run against them.
    win::DeleteFile(path);
    // SQLite opens the host's own path, so the Windows-style path is translated first.
    TSqliteDb db(win::MapPath(path));
    db.Exec(Schema(schema));
    db.Exec(rows);
  }
  void BuildTarget(const std::string& rows = "") { BuildDb(kTargetDatabase, "target.sql", rows); }
  // An archive holding the source database under the name given.
  WideString Archive(const char* archiveName, const char* entryName, const char* schema, const std::string& rows) {
    // The source database is built in the scratch folder, not in the extraction folder. The run
    // can therefore find it only by unpacking the archive.
    WideString db = work + u"source.db";
    BuildDb(db, schema, rows);
    WideString zip = WideString(u"c:\\windows\\temp\\voimport\\") + W(archiveName);
    MakeZip(zip, std::string(R"({"entries":[{"name":")") + entryName + R"(","file":")" + win::MapPath(db) +
                     R"(","deflate":true}]})");
    return zip;
  }
  std::vector<std::vector<std::string>> Target(const std::string& sql) {
    return TSqliteDb(win::MapPath(kTargetDatabase)).Rows(sql);
  }
  // Lines of a log file, without their stamps.
  static Lines LogFile(const std::string& name) {
    std::string text = ReadBytes(W("c:\\windows\\temp\\Marque" + name + ".log"));
    Lines out;
    std::regex stamp(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - )");
    size_t start = 0;
    // Lines end in CRLF, so the next one starts two bytes after the end found. The stamp is
    // removed because it changes with each run, and the ANSI bytes become UTF-8 to compare with
    // the expected texts.
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end - start);
      out.push_back(U8(AnsiToWide(std::regex_replace(line, stamp, ""))));
      start = end + 2;
    }
    return out;
  }
  TRecordingRunner runner;
  TScriptedDialogs dialogs;
  std::map<std::string, Lines> logs;  // every message the run wrote, "" for re-creations
  // Must be declared before work: members are initialized in order of declaration, and work takes
  // its path from this folder.
  ScratchFolder workFolder{kScratchParent};
  WideString work = workFolder.Path();
};

TEST_F(ImportRunTest, MissingArchiveStartsIisReset) {
  ImportArchive(u"c:\\windows\\temp\\voimport\\missing.zip");
  // No target database was built, so the "FICHIER BDVO EXISTE" line is absent here.
  EXPECT_EQ(logs[kMain],
            (Lines{"", "FICHIER ZIP : MISSING.ZIP", "FICHIER Destination : c:\\windows\\temp\\VOImport\\MISSING.MDB",
                   "FICHIER EXTRAIT : 0"}));
  EXPECT_EQ(runner.Started, std::vector<WideString>{u"iisReset"});
  // After the run there is a file at the missing archive's path. 22 bytes is the size of a zip
  // without entries, which consists of the end record alone.
  EXPECT_EQ(win::FileSize(u"c:\\windows\\temp\\voimport\\missing.zip"), 22);
}

TEST_F(ImportRunTest, TwoFilesAreExtractedAndNothingIsCopied) {
  BuildTarget();
  WideString zip = u"c:\\windows\\temp\\voimport\\vnDatas-0001.zip";
  MakeZip(zip, R"({"entries":[{"name":"VNDATAS.mdb","data":"x"},{"name":"other.txt","data":"y"}]})");
  ImportArchive(zip);
  // Copying needs exactly one extracted file. With two, the run ends after naming both databases
  // and never reaches "FICHIER EXTRAIT OK", even though VNDATAS.mdb is among them.
  EXPECT_EQ(logs[kMain], (Lines{"", "FICHIER BDVO EXISTE", "FICHIER ZIP : VNDATAS-0001.ZIP",
                                "FICHIER Destination : c:\\windows\\temp\\VOImport\\VNDATAS.mdb", "FICHIER EXTRAIT : 2",
                                "FICHIER VO : c:\\projects\\bdvo\\bdmarlune.mdb",
                                "FICHIER NEWDB : c:\\windows\\temp\\VOImport\\VNDATAS.mdb"}));
  EXPECT_TRUE(runner.Started.empty());
  // The file lacks the first observed message, the one that re-created the log.
  EXPECT_EQ(LogFile(""), Lines(logs[kMain].begin() + 1, logs[kMain].end()));
}

TEST_F(ImportRunTest, SingleFileOfAnotherNameIsNotCopied) {
  BuildTarget();
  WideString zip = u"c:\\windows\\temp\\voimport\\vnDatas-0001.zip";
  MakeZip(zip, R"({"entries":[{"name":"OTHER.mdb","data":"x"}]})");
  // If this leftover survived, it would pass for the database from the archive.
  WriteBytes(u"c:\\windows\\temp\\VOImport\\VNDATAS.mdb", "stale");  // deleted before the extraction
  ImportArchive(zip);
  // One file was extracted, but not under the expected name, so the NEWDB line never follows.
  EXPECT_EQ(logs[kMain].back(), "FICHIER VO : c:\\projects\\bdvo\\bdmarlune.mdb");
  EXPECT_EQ(logs[kMain][4], "FICHIER EXTRAIT : 1");
  EXPECT_FALSE(win::FileExists(u"c:\\windows\\temp\\VOImport\\VNDATAS.mdb"));
}

// Row 1 fills many columns and has a quote in a name, row 2 has a KMS that is not a number, and
// row 3 belongs to another site and has commas in its text. Two Roncq rows against one Lomme row
// decide the site for the whole file.
const char kUsedRows[] = R"(
INSERT INTO VO (idVO, "N°VO", Site, InfoMarque, Vendeur, KMS, CV, DateEntree, FlagPrepaMecanique, PrixVente, NbPlaces)
  VALUES (1, 501, 'Roncq', 'Peugeot', 'O''Neil', 12.5, 7, '2004-03-07 14:30:00', 1, '9 900', 5);
INSERT INTO VO (idVO, "N°VO", Site, InfoMarque, KMS) VALUES (2, 502, 'Roncq', 'Renault', '12a');
INSERT INTO VO (idVO, "N°VO", Site, InfoMarque, Commentaires) VALUES (3, 503, 'Lomme', 'Fiat', 'a, ,b');
INSERT INTO "VO - FreVO" (idVO, DateFrevo, LibelleFrevo, "N°Comptable", "N°Facture", MontantHT)
  VALUES (1, '2004-04-01 00:00:00', 'Pneus', '611', 'F-1', 250.75);
INSERT INTO "VO - FreVO" (idVO, LibelleFrevo) VALUES (3, 'Vidange');
INSERT INTO "VO - Liens Images" (idVO, DateImage, NumImage, NomImage) VALUES (1, '2004-03-07 10:00:00', 2, 'photo.jpg');
)";

// The ids sit at the edges of the RONCQ range, which starts at 100000 and stops before 199999.
// 100000, 100005 and 199998 must go; 199999 and 200001 must stay.
const char kUsedTarget[] = R"(
INSERT INTO tVO (idVO, Site) VALUES (100000, 'RONCQ'), (100005, 'RONCQ'), (199998, 'RONCQ'), (199999, 'X'), (200001, 'LOMME');
INSERT INTO "tVO - FreVO" (idVO) VALUES (100005), (200001);
INSERT INTO "tVO - Liens Images" (idVO) VALUES (100005);
)";

TEST_F(ImportRunTest, UsedVehicles) {
  BuildTarget(kUsedTarget);
  WideString zip = Archive("BDDATAS.zip", "BDDATAS.MDB", "bddatas.sql", kUsedRows);
  ImportArchive(zip);

  // The site with the most vehicles comes first, and the run takes that one for all rows.
  const char* site =
      "SELECT VO.Site FROM VO GROUP BY VO.Site HAVING (((VO.Site) Is Not Null)) ORDER BY Count(VO.idVO) DESC;";
  EXPECT_EQ(logs[kMain], (Lines{"", "FICHIER BDVO EXISTE", "FICHIER ZIP : BDDATAS.ZIP",
                                "FICHIER Destination : c:\\windows\\temp\\VOImport\\BDDATAS.MDB", "FICHIER EXTRAIT : 1",
                                "FICHIER VO : c:\\projects\\bdvo\\bdmarlune.mdb",
                                "FICHIER NEWDB : c:\\windows\\temp\\VOImport\\BDDATAS.MDB", "FICHIER EXTRAIT OK",
                                "CONNECTION ADO FICHIER VO OK",
                                "CONNECTION ADO FICHIER NEWBD OK : c:\\windows\\temp\\VOImport\\BDDATAS.MDB", site,
                                "QUERY NEWBD POUR INFO SITE", "RONCQ : 100000", "", "OK"}));
  Lines& s = logs["RONCQ"];
  // Stops the test before the iterator arithmetic below could leave the vector.
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(Lines(s.begin(), s.begin() + 5),
            (Lines{"", "RONCQ : 100000", "DELETE * FROM tVO WHERE (idVO>= 100000 And idVO<199999);",
                   "DELETE * FROM [tVO - FreVO] WHERE (((idVO)>= 100000 And (idVO)<199999));",
                   "DELETE * FROM [tVO - Liens Images] WHERE (((idVO)>= 100000 And (idVO)<199999));"}));
  // The last row's lines, then the summary.
  Lines tail{"",
             "Insertion VO : 3 enregistrements OK",
             "Insertion FreVO : 2 enregistrements OK",
             "Insertion Enregistrement Images : 1/1",
             "INSERT INTO [tVO - Liens Images] ( idVO,DateImage,NumImage,NomImage ) Select 100001, #03/07/2004#, 2, "
             "'photo.jpg'",
             "",
             "Insertion VO : 3 enrg. - FreVO : 2 enrg. - Images : 1 enrg."};
  EXPECT_EQ(Lines(s.end() - 7, s.end()), tail);
  // The site log is re-created before the summary, so its file ends up with that one line although
  // the observer saw them all.
  EXPECT_EQ(LogFile("RONCQ"), Lines{"Insertion VO : 3 enrg. - FreVO : 2 enrg. - Images : 1 enrg."});
  EXPECT_EQ(LogFile(""), Lines{"OK"});

  // Row 2 has a KMS that is not a number: skipped, its counter used up.
  EXPECT_NE(std::find(s.begin(), s.end(), "Insertion Enregistrement VO : 2/3"), s.end());
  // Target ids are the source id plus 100000. Row 2 is missing, yet row 3 still becomes 100003,
  // and it is stored under RONCQ although its source says Lomme. The entry date has lost its time
  // of day.
  EXPECT_EQ(Target("SELECT idVO, TypeVO, NVO, Site, InfoMarque, Vendeur, KMS, CV, DateEntree, FlagPrepaMecanique, "
                   "PrixVente, NbPlaces, Commentaires FROM tVO ORDER BY idVO"),
            (std::vector<std::vector<std::string>>{
                {"100001", "1", "501.0", "RONCQ", "Peugeot", "O'Neil", "12.5", "7.0", "2004-03-07 00:00:00", "1",
                 "9 900", "5.0", ""},
                {"100003", "1", "503.0", "RONCQ", "Fiat", "", "", "", "", "", "", "", "a, ,b"},
                {"199999", "", "", "X", "", "", "", "", "", "", "", "", ""},
                {"200001", "", "", "LOMME", "", "", "", "", "", "", "", "", ""}}));
  EXPECT_EQ(
      Target(
          "SELECT idVO, DateFrevo, LibelleFrevo, NComptable, NFacture, MontantHT FROM \"tVO - FreVO\" ORDER BY idVO"),
      (std::vector<std::vector<std::string>>{{"100001", "2004-04-01 00:00:00", "Pneus", "611", "F-1", "250.75"},
                                             {"100003", "", "Vidange", "", "", ""},
                                             {"200001", "", "", "", "", ""}}));
  EXPECT_EQ(Target("SELECT idVO, NumImage, NomImage FROM \"tVO - Liens Images\""),
            (std::vector<std::vector<std::string>>{{"100001", "2.0", "photo.jpg"}}));
}

// Two spellings of Lambersart outnumber Loos, and for new vehicles that site is corrected to
// LOMME. The NVN values cover an empty text, a number and NULL.
const char kNewRows[] = R"(
INSERT INTO VN (idVN, NVN, Site, InfoMarque, DateOrdre, VFinancement) VALUES (7, '', 'Lambersart', 'VW', '2004-03-07 14:30:00', 1500);
INSERT INTO VN (idVN, NVN, Site, InfoMarque) VALUES (8, '123', 'lambersart', 'Audi');
INSERT INTO VN (idVN, NVN, Site) VALUES (9, NULL, 'Loos');
)";

TEST_F(ImportRunTest, NewVehicles) {
  // 1200001 lies in the range that is cleared for LOMME; 1100001 belongs to RONCQ's range and must
  // survive.
  BuildTarget("INSERT INTO tVehicles (idVO, Site) VALUES (1200001, 'LOMME'), (1100001, 'RONCQ');");
  WideString zip = Archive("vnDatas-0001.zip", "VNDATAS.mdb", "vndatas.sql", kNewRows);
  ImportArchive(zip);
  Lines& main = logs[kMain];
  ASSERT_GE(main.size(), 5u);
  EXPECT_EQ(Lines(main.end() - 5, main.end()),
            (Lines{"SELECT VN.Site FROM VN GROUP BY VN.Site HAVING (((VN.Site) Is Not Null)) ORDER BY "
                   "Count(VN.idVN) DESC;",
                   "QUERY NEWBD POUR INFO SITE", "VNLOMME : 1200000", "", "OK"}));
  // Unlike the used vehicles' log, this one is not re-created before the summary, so the last
  // row's lines stay in the file. Source id 9 becomes 1200000 + 9 = 1200009.
  EXPECT_EQ(LogFile("VNLOMME"),
            (Lines{"Insertion Enregistrement VN : 3/3",
                   "INSERT INTO tVehicles ( idVO,TypeVO,NVO,Site,InfoMarque,InfoModele,InfoVersion,DateOrdre,DateCdeVW,"
                   "Vendeur,Acheteur,CP,DateLivrTheo,DateLivraison,DatePresFinancement,TypeFinancement,VFinancement,"
                   "DatePaiement,Commentaires,ComFinancement,DateAnnulation,ComFinPrevue,ComFinRecue,ReprMarque,"
                   "ReprModele,ReprPrix,ReprNVO ) Select 1200009, 2, 1200009, 'LOMME', Null, Null, Null, Null, Null, "
                   "Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, Null, "
                   "Null, Null",
                   "Insertion VN : 3 enrg. "}));
  EXPECT_EQ(logs["VNLOMME"][1], "VNLOMME : 1200000");
  EXPECT_EQ(logs["VNLOMME"][2], "DELETE * FROM tVehicles WHERE (idVO>= 1200000 And idVO<1299999);");
  EXPECT_EQ(LogFile(""), Lines{"OK"});
  // Without an NVN the new id serves as NVO, as for 1200007 and 1200009; the given number 123 is
  // kept.
  EXPECT_EQ(Target("SELECT idVO, TypeVO, NVO, Site, InfoMarque, DateOrdre, VFinancement FROM tVehicles ORDER BY idVO"),
            (std::vector<std::vector<std::string>>{
                {"1100001", "", "", "RONCQ", "", "", ""},
                {"1200007", "2", "1200007.0", "LOMME", "VW", "2004-03-07 00:00:00", "1500.0"},
                {"1200008", "2", "123.0", "LOMME", "Audi", "", ""},
                {"1200009", "2", "1200009.0", "LOMME", "", "", ""}}));
}

TEST_F(ImportRunTest, Equipments) {
  // Equipment has no site or id range: the whole table is emptied first, so this row must be gone
  // afterwards.
  BuildTarget("INSERT INTO TABLEEQUIPEMENTS VALUES ('old', '1', 'O', 'Old');");
  WideString zip = Archive("BDCOMMUN.ZIP", "BDCOMMUN.MDB", "bdcommun.sql",
                           "INSERT INTO TABLEEQUIPEMENTS VALUES ('Int', 3, 'CLIM', 'Climatisation'), "
                           "('Ext', 4, 'JA', 'Jantes alu');");
  ImportArchive(zip);
  Lines& main = logs[kMain];
  // The classification is a number in the source statement but goes into the target as quoted
  // text, 3 becoming '3'.
  Lines tail{"DELETE * FROM TABLEEQUIPEMENTS",
             "",
             "Insertion Enregistrement Equips : 1/2",
             "INSERT INTO [TABLEEQUIPEMENTS] ( TypeEquipement,IDClassement,AbbrEquipement,LibelleEquipement ) Select "
             "'Int', '3', 'CLIM', 'Climatisation'",
             "",
             "Insertion Enregistrement Equips : 2/2",
             "INSERT INTO [TABLEEQUIPEMENTS] ( TypeEquipement,IDClassement,AbbrEquipement,LibelleEquipement ) Select "
             "'Ext', '4', 'JA', 'Jantes alu'",
             "",
             "Insertion Equipements : 2 enrg.",
             "",
             "OK"};
  ASSERT_GE(main.size(), tail.size());
  EXPECT_EQ(Lines(main.end() - long(tail.size()), main.end()), tail);
  // The delete directly follows the connection message, so no site query was made.
  EXPECT_EQ(main[main.size() - tail.size() - 1],
            "CONNECTION ADO FICHIER NEWBD OK : c:\\windows\\temp\\VOImport\\BDCOMMUN.MDB");
  EXPECT_EQ(LogFile(""), Lines{"OK"});
  EXPECT_EQ(
      Target("SELECT * FROM TABLEEQUIPEMENTS"),
      (std::vector<std::vector<std::string>>{{"Int", "3", "CLIM", "Climatisation"}, {"Ext", "4", "JA", "Jantes alu"}}));
}

TEST_F(ImportRunTest, SitelessUsedVehiclesLogToTheMainLog) {
  // Without a site the offset is 0 and the cleared range is 0 up to, not including, 99999. Id 5 is
  // deleted, 100000 stays, and source id 1 is stored unchanged.
  BuildTarget("INSERT INTO tVO (idVO) VALUES (5), (100000);");
  WideString zip = Archive("BDDATAS.zip", "BDDATAS.MDB", "bddatas.sql", "INSERT INTO VO (idVO) VALUES (1);");
  ImportArchive(zip);
  Lines& main = logs[kMain];
  EXPECT_NE(std::find(main.begin(), main.end(), " : 0"), main.end());
  EXPECT_NE(std::find(main.begin(), main.end(), "DELETE * FROM tVO WHERE (idVO>= 0 And idVO<99999);"), main.end());
  EXPECT_EQ(LogFile(""), Lines{"OK"});
  EXPECT_EQ(Target("SELECT idVO, Site FROM tVO ORDER BY idVO"),
            (std::vector<std::vector<std::string>>{{"1", ""}, {"100000", ""}}));
}

TEST_F(ImportRunTest, LowerCaseArmentieresKeepsOffsetZero) {
  BuildTarget();
  WideString zip = Archive("BDDATAS.zip", "BDDATAS.MDB", "bddatas.sql",
                           "INSERT INTO VO (idVO, Site) VALUES (1, 'Armenti\xC3\xA8res');");
  ImportArchive(zip);
  // The name is cut to eight letters and keeps its small è, so no correction or offset applies. It
  // also names the log, and source id 1 stays 1.
  EXPECT_EQ(LogFile("ARMENTI\xC3\xA8"), Lines{"Insertion VO : 1 enrg. - FreVO : 0 enrg. - Images : 0 enrg."});
  EXPECT_EQ(Target("SELECT idVO, Site FROM tVO"), (std::vector<std::vector<std::string>>{{"1", "ARMENTI\xC3\xA8"}}));
}

TEST_F(ImportRunTest, SitesThatWouldLeaveTheTempFolderAreRefused) {
  BuildTarget("INSERT INTO tVO (idVO) VALUES (5);");
  WideString zip =
      Archive("BDDATAS.zip", "BDDATAS.MDB", "bddatas.sql", "INSERT INTO VO (idVO, Site) VALUES (1, '..\\..\\x');");
  // The site is used as a log name, and that is refused before the delete runs. The old row 5 is
  // therefore still in the target.
  EXPECT_THROW(ImportArchive(zip), EInvalidArgument);
  EXPECT_EQ(Target("SELECT idVO FROM tVO"), (std::vector<std::vector<std::string>>{{"5"}}));
}

TEST_F(ImportRunTest, NonIntegerIdStopsTheRun) {
  BuildTarget();
  WideString zip = Archive("BDDATAS.zip", "BDDATAS.MDB", "bddatas.sql",
                           "INSERT INTO VO (idVO, Site) VALUES (1, 'RONCQ'), ('x1', 'RONCQ'), (3, 'RONCQ');");
  // A bad id ends the run, unlike a bad number in another column, which only skips its row. Row 1
  // is already stored as 100001 and stays; row 3 is never reached.
  EXPECT_THROW(ImportArchive(zip), EConvertError);
  EXPECT_EQ(Target("SELECT idVO FROM tVO"), (std::vector<std::vector<std::string>>{{"100001"}}));
}

TEST_F(ImportRunTest, FailedDeleteStopsTheRun) {
  BuildTarget("DROP TABLE tVehicles;");
  WideString zip = Archive("vnDatas-0001.zip", "VNDATAS.mdb", "vndatas.sql", "INSERT INTO VN (idVN) VALUES (1);");
  EXPECT_THROW(ImportArchive(zip), EOleException);  // with the database's message
  // The site and offset line is written before the delete, so it is the last message when the
  // delete throws.
  EXPECT_EQ(logs[kMain].back(), "VN : 1000000");
}

TEST_F(ImportRunTest, NumberValueReadingNullFailsItsRow) {
  BuildTarget();
  // The text 'Null' passes through SqlNumber unchanged and is then rejected as a number, so row 1
  // is skipped. A real NULL in row 2 is written as Null and the row is stored as 1100000 + 2.
  WideString zip =
      Archive("vnDatas-0001.zip", "VNDATAS.mdb", "vndatas.sql",
              "INSERT INTO VN (idVN, Site, VFinancement) VALUES (1, 'Roncq', 'Null'), (2, 'Roncq', NULL);");
  ImportArchive(zip);
  EXPECT_EQ(Target("SELECT idVO, VFinancement FROM tVehicles"),
            (std::vector<std::vector<std::string>>{{"1100002", ""}}));
}

// Sites are counted without regard to case, as a genuine Jet file counts
// them: three Roncq rows outnumber two Lomme rows.
TEST_F(ImportRunTest, SitesAreCountedWithoutRegardToCase) {
  BuildTarget();
  // Counted by exact spelling, each Roncq form would have one row and Lomme would win with two.
  WideString zip = Archive("vnDatas-0001.zip", "VNDATAS.mdb", "vndatas.sql",
                           "INSERT INTO VN (idVN, Site) VALUES (1, 'Roncq'), (2, 'roncq'), (3, 'RONCQ'), (4, 'Lomme'), "
                           "(5, 'Lomme');");
  ImportArchive(zip);
  // All five rows are imported under RONCQ, the two Lomme rows included.
  EXPECT_EQ(LogFile("VNRONCQ").back(), "Insertion VN : 5 enrg. ");
  EXPECT_EQ(Target("SELECT DISTINCT Site FROM tVehicles"), (std::vector<std::vector<std::string>>{{"RONCQ"}}));
}

TEST_F(ImportRunTest, LoosAndVilleneuveShareTheirRange) {
  // Importing Loos clears the range from 1600000, so the VILLENEU vehicle 1600001 is deleted too.
  // 1700000 lies beyond the range and stays.
  BuildTarget("INSERT INTO tVehicles (idVO, Site) VALUES (1600001, 'VILLENEU'), (1700000, 'X');");
  WideString zip =
      Archive("vnDatas-0001.zip", "VNDATAS.mdb", "vndatas.sql", "INSERT INTO VN (idVN, Site) VALUES (2, 'Loos');");
  ImportArchive(zip);
  EXPECT_EQ(Target("SELECT idVO, Site FROM tVehicles ORDER BY idVO"),
            (std::vector<std::vector<std::string>>{{"1600002", "LOOS"}, {"1700000", "X"}}));
}

}  // namespace
