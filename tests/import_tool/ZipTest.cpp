/*
 * Checks how TZip lists an archive and extracts from it, on small archives that MakeZip builds
 * from a JSON text in scratch folders. SetZipFileName reads the directory at once, so listing is
 * tested without extraction; Extract then loads an unzip library from DllFolder and reports back
 * through events, dialogs and its return value. Tests on ZipTest use the real library and look at
 * the files written, while those on ZipCallbackTest use a scripted one that plays chosen callback
 * steps and records the answers. Questions to the user are answered from lists in
 * TScriptedDialogs, which have to be filled before the call that asks.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cctype>
#include <cstdlib>

#include "TestSupport.h"
#include "import_tool/ProgressForm.h"
#include "import_tool/Zip.h"
#include "platform/ui/Application.h"

using namespace testsupport;
using ui::TModalResult;

namespace {

// No window of these tests may reach a display.
const int kNoDisplay = (unsetenv("DISPLAY"), 0);

// Each test gets a new fixture object, and with it new scratch folders and empty dialog lists.
// Archives go into dir and extracted files into out, so a file found in out can only come from an
// extraction or from the test itself.
class ZipTest : public ::testing::Test {
 protected:
  // gtest calls this after the members have been built. Extraction changes the current folder of
  // the whole process, so that state would otherwise pass from one test to the next.
  void SetUp() override { LeaveTestFolders(); }
  // A TZip on the archive, with the real library and no dialog.
  std::unique_ptr<TZip> Open(const WideString& archive) {
    auto z = std::make_unique<TZip>();
    z->DllFolder = RealDllFolder();
    z->ShowProgressDialog = false;
    // The archive is read in this call, so an unusable one throws out of Open before any caller
    // sees the object. The library folder and the other settings matter only once Extract runs,
    // and tests may replace them after Open.
    z->SetZipFileName(archive);
    z->ExtractDir = out;
    return z;
  }
  // These stand before dir and out because members are initialised in the order of declaration,
  // and the two paths are taken from the folder objects.
  ScratchFolder dirFolder{kScratchParent}, outFolder{kScratchParent};
  WideString dir = dirFolder.Path(), out = outFolder.Path();
  TScriptedDialogs dialogs;
};

// A test name from a case's description.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n;
  // gtest accepts only letters, digits and underscores in a parameter name, so "MS-DOS host"
  // becomes "MS_DOS_host". Descriptions must still differ after this replacement. The cast is
  // needed because isalnum is undefined for negative char values.
  for (char c : std::string(info.param.what)) n += std::isalnum((unsigned char)c) ? c : '_';
  return n;
}

// Runs f and turns the expected exception into text that can be compared. If f returns normally
// the result is a fixed marker, so a missing exception shows up as a text mismatch. Exceptions of
// other types pass through and fail the test.
std::string ZipExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZipException& e) {
    return U8(e.Message());
  }
  return "(no ZipException)";
}

// ---- the directory -----------------------------------------------------------------
struct ListCase {
  const char* what;
  const char* json;
  const char* firstName;  // UTF-8
  // The value expected from OemNames(), which is one answer for the whole archive and not one for
  // each entry.
  bool oem;
  bool scanned;  // the end record is not the last 22 bytes
};

// gtest finds this overload by argument type and uses it in failure messages; without it the
// struct would be printed as raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.what; }

class ZipListTest : public ZipTest, public ::testing::WithParamInterface<ListCase> {};

// Each case must hold exactly two entries, the second named second.txt, since the checks below are
// shared by all cases.
TEST_P(ZipListTest, ListsTheCentralDirectory) {
  const ListCase& c = GetParam();
  WideString zip = dir + u"a.zip";
  MakeZip(zip, c.json);
  auto z = Open(zip);
  // This has to be an ASSERT, because the following lines index the first two entries.
  ASSERT_EQ(z->Entries().size(), 2u) << c.what;
  EXPECT_EQ(U8(z->Entries()[0]->FileName), c.firstName) << c.what;
  EXPECT_EQ(z->Entries()[1]->FileName, u"second.txt");
  EXPECT_EQ(z->OemNames(), c.oem) << c.what;
  int64_t size = win::FileSize(zip);
  // An end record without a comment is 22 bytes long, so it starts at size - 22. The nine
  // characters of "a comment" move it to size - 31, and only a backward search finds it there.
  // Data in front of the archive leaves the distance from the end unchanged.
  EXPECT_EQ(z->EndRecord().Position == size - 22, !c.scanned) << c.what;
  EXPECT_EQ(z->EndRecord().Record.TotalEntries, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipListTest,
    ::testing::Values(
        ListCase{"plain", R"({"entries":[{"name":"a/b/c.txt"},{"name":"second.txt"}]})", "a\\b\\c.txt", false, false},
        ListCase{"comment", R"({"comment":"a comment","entries":[{"name":"x.txt"},{"name":"second.txt"}]})", "x.txt",
                 false, true},
        ListCase{"data in front", R"({"prefix":"SFX stub bytes","entries":[{"name":"x.txt"},{"name":"second.txt"}]})",
                 "x.txt", false, false},
        // 0x82 is "é" in CP850 and "‚" in Windows-1252.
        ListCase{"MS-DOS host",
                 R"({"entries":[{"name":"x","raw_name_hex":"82","host":0},{"name":"second.txt","host":0}]})",
                 "\xC3\xA9", true, false},
        ListCase{"Unix host", R"({"entries":[{"name":"x","raw_name_hex":"82","host":3},{"name":"second.txt"}]})",
                 "\xE2\x80\x9A", false, false},
        ListCase{"NTFS host",
                 R"({"entries":[{"name":"x","raw_name_hex":"82","host":11,"version":50},{"name":"second.txt"}]})",
                 "\xC3\xA9", true, false},
        ListCase{"UTF-8 flag", R"({"entries":[{"name":"\u00e9t\u00e9.txt","host":0},{"name":"second.txt"}]})",
                 "\xC3\xA9t\xC3\xA9.txt", true, false}),
    CaseName<ListCase>);

// Pins the exact limit of the search for the end record. With 65513 comment bytes the record and
// comment take 22 + 65513 = 65535 bytes and are found; one byte more makes 65536 and the archive
// is rejected, even though the format's 16-bit length field could hold that comment.
TEST_F(ZipTest, CommentBeyondTheScanWindowIsNotAZipFile) {
  WideString zip = dir + u"long.zip";
  MakeZip(zip, std::string(R"({"comment":")") + std::string(65514, 'c') + R"(","entries":[{"name":"a"}]})");
  EXPECT_EQ(ZipExceptionText([&] { Open(zip); }), "\"" + U8(zip) + "\"\nis not a valid Zip file.");

  WideString fits = dir + u"fits.zip";
  MakeZip(fits, std::string(R"({"comment":")") + std::string(65513, 'c') + R"(","entries":[{"name":"a"}]})");
  EXPECT_EQ(Open(fits)->Entries().size(), 1u);
  EXPECT_EQ(Open(fits)->EndRecord().Comment.size(), 65513u);
}

// The lengths are the two edges: an empty file, and 21 bytes, one less than the smallest possible
// end record. Both must give the ordinary error and not a read before the start of the file.
TEST_F(ZipTest, ShortFilesAreNotZipFiles) {
  for (size_t n : {size_t(0), size_t(21)}) {
    WideString zip = dir + u"short.zip";
    WriteBytes(zip, std::string(n, 'x'));
    EXPECT_EQ(ZipExceptionText([&] { Open(zip); }), "\"" + U8(zip) + "\"\nis not a valid Zip file.") << n;
  }
}

TEST_F(ZipTest, MissingArchiveIsCreatedEmpty) {
  WideString zip = dir + u"new.zip";
  int changed = 0;
  TZip z;
  // The handler has to be in place before SetZipFileName, as that call fires it. This is why the
  // test builds its own TZip instead of using Open.
  z.OnContentsChanged = [&](void*) { ++changed; };
  z.SetZipFileName(zip);
  EXPECT_EQ(changed, 1);
  std::string bytes = ReadBytes(zip);
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 4), "PK\x05\x06");
  // An empty archive is just the end record: a 4-byte signature and 18 zero bytes. The length is
  // given explicitly because a literal would end at its first zero.
  EXPECT_EQ(bytes.substr(4), std::string(18, '\0'));
  EXPECT_TRUE(z.Entries().empty());
  z.ExtractDir = out;
  z.DllFolder = u"c:\\no\\library\\here";
  EXPECT_EQ(z.Extract(), 0);  // nothing to do: the library is not even looked for
}

// Two different failures: the drive can be reached but the folder for the new archive is missing,
// or the drive itself cannot be reached. The second has a message of its own that does not name
// the path.
TEST_F(ZipTest, FailuresOfSettingTheName) {
  WideString noFolder = dir + u"missing\\new.zip";
  EXPECT_EQ(ZipExceptionText([&] { TZip().SetZipFileName(noFolder); }), "Unable to create \n\"" + U8(noFolder) + "\"");
  EXPECT_EQ(ZipExceptionText([&] { TZip().SetZipFileName(u"q:\\nowhere\\a.zip"); }),
            "Unable to access the selected drive!");
}

// Patches bytes of a file.
void Patch(const WideString& path, size_t fromEnd, const std::string& bytes, bool atStart = false) {
  std::string s = ReadBytes(path);
  // Counts back from the end unless atStart is set. The offset must lie within the file, or the
  // subtraction wraps and replace throws. As many bytes are removed as are put in, so the file
  // length and the offsets stored in the archive stay valid.
  size_t at = atStart ? fromEnd : s.size() - fromEnd;
  s.replace(at, bytes.size(), bytes);
  WriteBytes(path, s);
}

// rfind locates the last central header, so the first entry still reads correctly and the second
// fails on its signature. The empty list afterwards shows that entries read before the error are
// dropped and not left as a partial result.
TEST_F(ZipTest, DamagedDirectoryIsAnError) {
  WideString zip = dir + u"bad.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt"},{"name":"b.txt"}]})");
  std::string s = ReadBytes(zip);
  size_t second = s.rfind("PK\x01\x02");
  s[second + 3] = 9;
  WriteBytes(zip, s);
  TZip z;
  EXPECT_EQ(ZipExceptionText([&] { z.SetZipFileName(zip); }), "Error reading CentralFileHeader.");
  EXPECT_TRUE(z.Entries().empty());
}

// Without a comment the end record is the last 22 bytes, and 22 - 4 points just behind its
// signature, at the number of this disk. The bytes are little-endian: 0x03E9 is 3 * 256 + 233 =
// 1001, the first value over the limit.
TEST_F(ZipTest, DiskNumbersAbove1000AreInvalid) {
  WideString zip = dir + u"disk.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt"}]})");
  Patch(zip, 22 - 4, std::string("\xE9\x03", 2));  // this disk = 1001
  EXPECT_EQ(ZipExceptionText([&] { TZip().SetZipFileName(zip); }), "\"" + U8(zip) + "\"\nis not a valid Zip file.");
}

// A removable drive with a label, for the multi-disk rules.
class TFloppy : public TVolumeService {
 public:
  // The object registers itself for the whole process and is taken out again by the destructor, so
  // only one may exist at a time and it has to live as long as the calls it should affect.
  TFloppy() { SetVolumeService(this); }
  ~TFloppy() override { SetVolumeService(nullptr); }
  // Read anew on every query, so a test can change the disk in the drive by assigning to it.
  WideString Label;
  bool ReadVolumeLabel(const WideString& /*root*/, WideString& label) override {
    label = Label;
    return true;
  }
  // True for every path, which makes the scratch folder count as a floppy and brings the disk
  // prompts into play.
  bool IsRemovableDrive(const WideString&) override { return true; }
};

// The prefix includes its trailing space: "PKBACK#003" gives 0, while "PKBACK# 012xyz" gives 12
// because text after the digits is ignored. Zero means that no number was found.
TEST_F(ZipTest, DiskNumberFromLabel) {
  TFloppy floppy;
  WideString file = dir + u"f.zip";
  WriteBytes(file, "x");
  struct {
    const char16_t* label;
    int number;
  } cases[] = {{u"PKBACK# 003", 3}, {u"PKBACK# 012xyz", 12}, {u"PKBACK# abc", 0}, {u"PKBACK#003", 0}, {u"", 0}};
  for (auto& c : cases) {
    floppy.Label = c.label;
    EXPECT_EQ(DiskNumberFromLabel(file), c.number) << U8(c.label);
  }
  floppy.Label = u"PKBACK# 003";
  // The label is still valid here, so the 0 comes from the missing file alone.
  EXPECT_EQ(DiskNumberFromLabel(dir + u"absent.zip"), 0);
}

// On a removable drive with a numbered label, a file without an end record is taken for an earlier
// part of a set. It leads to a prompt and not to the "not a valid Zip file" exception. Cancel ends
// the call normally with no entries.
TEST_F(ZipTest, LastDiskPromptCancelledGivesAnEmptyList) {
  TFloppy floppy;
  floppy.Label = u"PKBACK# 002";
  WideString zip = dir + u"part.zip";
  WriteBytes(zip, std::string(100, 'x'));
  dialogs.Answers = {TModalResult::Cancel};
  TZip z;
  z.SetZipFileName(zip);
  EXPECT_TRUE(z.Entries().empty());
  ASSERT_EQ(dialogs.Boxes.size(), 1u);
  EXPECT_EQ(U8(dialogs.Boxes[0].Text),
            "This is [ Disk 2 ] of a multiple disk Zip file.\nInsert the last disk of the Zip file before pressing "
            "[ OK ] to continue ...");
  EXPECT_EQ(dialogs.Boxes[0].Buttons, ui::TMsgButtons::OKCancel);
  EXPECT_EQ(dialogs.Boxes[0].Icon, ui::TMsgIcon::Information);
  EXPECT_EQ(dialogs.Boxes[0].Caption, ui::Application().Title);
}

TEST_F(ZipTest, LastDiskPromptRetriesUntilTheArchiveIsThere) {
  TFloppy floppy;
  floppy.Label = u"PKBACK# 001";
  WideString zip = dir + u"part.zip";
  WriteBytes(zip, std::string(100, 'x'));
  WideString good = dir + u"good.zip";
  MakeZip(good, R"({"entries":[{"name":"a.txt"}]})");
  // The test "inserts the last disk" while the box is up.
  struct TSwap : TScriptedDialogs {
    WideString from, to;
    ui::TModalResult MessageBox(const ui::TMessageRequest& r) override {
      // The file is replaced before the answer is handed back, so the search that follows OK
      // already sees the complete archive. Only one answer is queued, which means that the first
      // retry has to succeed.
      WriteBytes(to, ReadBytes(from));
      return TScriptedDialogs::MessageBox(r);
    }
  } swap;
  swap.from = good;
  swap.to = zip;
  swap.Answers = {TModalResult::OK};
  TZip z;
  z.SetZipFileName(zip);
  EXPECT_EQ(z.Entries().size(), 1u);
}

// The label agrees with this disk's number, 2, so the end record is accepted, but it places the
// directory on disk 1. The prompt therefore names disk 1, and Cancel again leaves an empty list
// without an exception.
TEST_F(ZipTest, CentralDirectoryOnAnotherDisk) {
  TFloppy floppy;
  floppy.Label = u"PKBACK# 002";
  WideString zip = dir + u"multi.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt"}]})");
  Patch(zip, 22 - 4, std::string("\x02\x00\x01\x00", 4));  // this disk 2, directory on disk 1
  dialogs.Answers = {TModalResult::Cancel};
  TZip z;
  z.SetZipFileName(zip);
  EXPECT_TRUE(z.Entries().empty());
  ASSERT_EQ(dialogs.Boxes.size(), 1u);
  EXPECT_EQ(U8(dialogs.Boxes[0].Text),
            "Insert [ Disk 1 ] of the Zip file into the floppy drive\nbefore pressing [ OK ] to continue ...");
}

// Both disk fields and the label say 1, so the directory can be listed without a prompt. The
// refusal comes only from Extract, as a message and a result of 0; the single recorded box proves
// that listing asked nothing.
TEST_F(ZipTest, MultiDiskArchiveIsNotExtracted) {
  TFloppy floppy;
  floppy.Label = u"PKBACK# 001";
  WideString zip = dir + u"multi.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt"}]})");
  // Disk 1 holding its own directory at the stored offset (no data in front).
  Patch(zip, 22 - 4, std::string("\x01\x00\x01\x00", 4));
  TZip z;
  z.SetZipFileName(zip);
  ASSERT_EQ(z.Entries().size(), 1u);
  dialogs.Answers = {TModalResult::OK};
  EXPECT_EQ(z.Extract(), 0);
  ASSERT_EQ(dialogs.Boxes.size(), 1u);
  EXPECT_EQ(U8(dialogs.Boxes[0].Text),
            "Cannot Add, Delete or Extract from a multiple disk Zip file...\nMerge this Zip file onto the hard disk "
            "before retrying.");
}

// A missing target folder is reported in a box and gives 0. It is not created and no exception is
// thrown, unlike the library failures.
TEST_F(ZipTest, MissingExtractionFolder) {
  WideString zip = dir + u"a.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt","data":"x"}]})");
  auto z = Open(zip);
  z->ExtractDir = dir + u"nope";
  dialogs.Answers = {TModalResult::OK};
  EXPECT_EQ(z->Extract(), 0);
  ASSERT_EQ(dialogs.Boxes.size(), 1u);
  EXPECT_EQ(dialogs.Boxes[0].Text, u"Unable to extract files to:\n\"" + dir + u"nope\"\nThis folder does not exist.");
}

// The first folder holds only the archive, so no library is found there. The exception is expected
// from Extract alone: Open needs no library to read the directory.
TEST_F(ZipTest, LibraryThatCannotBeUsed) {
  WideString zip = dir + u"a.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt","data":"x"}]})");
  struct {
    WideString folder;
    const char* message;
  } cases[] = {{dir, "Unable to load \"UnzDll.dll\"."},
               {FakeDllFolder("noexec"), "Unable to load \"UnzDll.dll\"."},
               {FakeDllFolder("old"), "Error - invalid version of ZipDll.dll or UnzDll.dll"}};
  for (auto& c : cases) {
    auto z = Open(zip);
    z->DllFolder = c.folder;
    EXPECT_EQ(ZipExceptionText([&] { z->Extract(); }), c.message) << U8(c.folder);
  }
}

// ---- extraction with the real library ---------------------------------------------
TEST_F(ZipTest, ExtractsEveryFileIntoTheFolder) {
  WideString zip = dir + u"two.zip";
  MakeZip(zip, R"({"prefix":"stub","comment":"c","entries":[{"name":"sub/one.txt","data":"first","deflate":true},
                  {"name":"two.txt","data":"second"}]})");
  auto z = Open(zip);
  std::vector<std::string> events;
  // The begin event carries the entry's own size and then the totals for the batch: 5 bytes for
  // "first", 2 files, and 5 + 6 = 11 bytes in all.
  z->OnVurlBeginFileEvent = [&](void*, const WideString& n, int32_t size, int32_t files, int32_t bytes) {
    events.push_back("begin " + U8(n) + " " + std::to_string(size) + " " + std::to_string(files) + " " +
                     std::to_string(bytes));
  };
  // The third argument is the size of this step and not a running sum, so two.txt reports 6 of 11
  // and not 11 of 11. A handler that wants the overall progress has to add the steps up.
  z->OnVurlProgressEvent = [&](void*, const WideString& n, int32_t done, int32_t total) {
    events.push_back("progress " + U8(n) + " " + std::to_string(done) + " " + std::to_string(total));
  };
  z->OnVurlEndBatchEvent = [&](void*, int32_t skipped, int32_t files, int32_t bytes) {
    events.push_back("end " + std::to_string(skipped) + " " + std::to_string(files) + " " + std::to_string(bytes));
  };
  // Extract empties this list, so a second call on the same object would need it filled again. The
  // pattern also matches sub\one.txt, which lies in a folder inside the archive.
  z->FileSpecs = {u"*.txt"};
  EXPECT_EQ(z->Extract(), 2);
  EXPECT_TRUE(z->FileSpecs.empty());
  // Without the folder option every file lands in the folder itself.
  EXPECT_EQ(ReadBytes(out + u"one.txt"), "first");
  EXPECT_EQ(ReadBytes(out + u"two.txt"), "second");
  // Extraction leaves the process in the target folder. CurrentFolder returns no trailing
  // backslash here, so one is added for the comparison.
  EXPECT_EQ(win::CurrentFolder() + u"\\", win::NormalizePath(out));
  EXPECT_EQ(events, (std::vector<std::string>{"begin sub\\one.txt 5 2 11", "progress sub\\one.txt 5 11",
                                              "begin two.txt 6 2 11", "progress two.txt 6 11", "end 0 2 11"}));
}

TEST_F(ZipTest, ExtractedFilesGetTheProcessPermissions) {
  WideString zip = dir + u"mode.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt","data":"1"}]})");
  // With this mask a file created with mode 0666 ends up as 0666 & ~027 = 0640. The mask belongs
  // to the whole process, so the old one is put back before the checks.
  mode_t old = ::umask(027);
  auto z = Open(zip);
  int32_t n = z->Extract();
  ::umask(old);
  EXPECT_EQ(n, 1);
  struct stat st;
  ASSERT_EQ(::stat(win::MapPath(out + u"a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(ZipTest, FolderOptionKeepsTheFolders) {
  WideString zip = dir + u"tree.zip";
  MakeZip(zip, R"({"entries":[{"name":"sub","folder":true},{"name":"sub/deep/one.txt","data":"1"}]})");
  auto z = Open(zip);
  z->ExtractOptions = eoUpdate | eoDirNames;
  // The folder entry is not counted: two entries give a result of 1.
  EXPECT_EQ(z->Extract(), 1);
  EXPECT_EQ(ReadBytes(out + u"sub\\deep\\one.txt"), "1");
}

TEST_F(ZipTest, RelativeFoldersAreTakenFromTheCurrentFolderOfTheCall) {
  // The extraction changes the current folder; the relative names still mean
  // what they meant when Extract was called.
  MakeZip(dir + u"rel.zip", R"({"entries":[{"name":"a.txt","data":"x"}]})");
  // The target must exist before the call, since Extract refuses a missing folder.
  win::ForceDirectories(dir + u"sub");
  ASSERT_EQ(::chdir(win::MapPath(dir).c_str()), 0);
  TZip z;
  z.DllFolder = RealDllFolder();
  z.ShowProgressDialog = false;
  // Open is not used because it would set an absolute extraction folder. Both names here are
  // relative to dir, the current folder at this point.
  z.SetZipFileName(u"rel.zip");
  z.ExtractDir = u"sub";
  EXPECT_EQ(z.Extract(), 1);
  EXPECT_EQ(ReadBytes(dir + u"sub\\a.txt"), "x");
  EXPECT_EQ(win::CurrentFolder() + u"\\", win::NormalizePath(dir + u"sub\\"));
}

// Extraction and listing can name the same entry differently. With host 3 the directory list
// decodes 0x82 as Windows-1252, as the "Unix host" case shows, while the library ignores the host
// and uses CP850. The event names and the files on disk follow the library.
TEST_F(ZipTest, LibraryDecodesNamesAsOemUnlessMarkedUtf8) {
  WideString zip = dir + u"names.zip";
  // 0x82 is "é" in CP850; the second name carries the UTF-8 flag.
  MakeZip(zip, R"({"entries":[{"name":"x","raw_name_hex":"822e747874","host":3,"data":"1"},
                  {"name":"\u00fc.txt","data":"2"}]})");
  auto z = Open(zip);
  std::vector<WideString> names;
  z->OnVurlBeginFileEvent = [&](void*, const WideString& n, int32_t, int32_t, int32_t) { names.push_back(n); };
  EXPECT_EQ(z->Extract(), 2);
  EXPECT_EQ(names, (std::vector<WideString>{u"\u00E9.txt", u"\u00FC.txt"}));
  EXPECT_EQ(ReadBytes(out + u"\u00E9.txt"), "1");
  EXPECT_EQ(ReadBytes(out + u"\u00FC.txt"), "2");
}

// Five of the six entries are skipped: two climb out through "..", one is absolute, one has a
// drive prefix and one is a symbolic link. The last entry contains two dots inside a name, which
// is allowed, and shows that the batch goes on after refusals.
TEST_F(ZipTest, UnsafeEntriesAreRefused) {
  WideString zip = dir + u"evil.zip";
  MakeZip(zip, R"({"entries":[{"name":"../evil.txt","data":"a"},{"name":"/abs.txt","data":"b"},
                  {"name":"c:drive.txt","data":"c"},{"name":"link","data":"/etc/passwd","symlink":true},
                  {"name":"sub/../../up.txt","data":"d"},{"name":"ok..name.txt","data":"e"}]})");
  auto z = Open(zip);
  z->ExtractOptions = eoUpdate | eoDirNames;
  int32_t skipped = -1;
  z->OnVurlEndBatchEvent = [&](void*, int32_t s, int32_t, int32_t) { skipped = s; };
  EXPECT_EQ(z->Extract(), 1);
  EXPECT_EQ(skipped, 5);
  EXPECT_EQ(ReadBytes(out + u"ok..name.txt"), "e");
  EXPECT_FALSE(win::FileExists(dir + u"evil.txt"));
  EXPECT_FALSE(win::FileExists(u"c:\\tests\\ZipTest\\up.txt"));
  EXPECT_FALSE(win::FileExists(u"c:\\abs.txt"));
  EXPECT_FALSE(win::FileExists(out + u"link"));
  struct stat st;
  // lstat looks at the link itself and not at its target, so a link left behind is noticed even if
  // its target could not be opened.
  EXPECT_NE(::lstat(win::MapPath(out + u"link").c_str(), &st), 0);
}

TEST_F(ZipTest, TotalSizeIsCapped) {
  WideString zip = dir + u"big.zip";
  MakeZip(
      zip,
      R"({"entries":[{"name":"small.txt","data":"12345"},{"name":"big.txt","data":"x","size":5000,"deflate":true}]})");
  // The limit is passed through the process environment, so it has to be set before Extract and
  // removed afterwards for the following tests. The 5 bytes of small.txt fit into 1000 and the
  // 5000 of big.txt do not; the result is a lower count, not an exception.
  setenv("UNZDLL_MAX_TOTAL_BYTES", "1000", 1);
  auto z = Open(zip);
  int32_t n = z->Extract();
  unsetenv("UNZDLL_MAX_TOTAL_BYTES");
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(win::FileExists(out + u"small.txt"));
  EXPECT_FALSE(win::FileExists(out + u"big.txt"));
}

struct OverwriteCase {
  const char* what;
  uint32_t options;
  // Whether the file on disk is older than the archive's entry; false stands for the same age or
  // newer.
  bool older;
  std::vector<TModalResult> answers;
  bool overwritten;
  const char* box;  // the question asked, or ""
};

void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.what; }

class ZipOverwriteTest : public ZipTest, public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(ZipOverwriteTest, ExistingFile) {
  const OverwriteCase& c = GetParam();
  WideString zip = dir + u"a.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt","data":"zipped"}]})");
  WriteBytes(out + u"a.txt", "existing");
  // The age is set after writing, because writing gives the file a new modification time.
  SetAge(out + u"a.txt", c.older);
  auto z = Open(zip);
  z->ExtractOptions = c.options;
  dialogs.Answers.assign(c.answers.begin(), c.answers.end());
  EXPECT_EQ(z->Extract(), c.overwritten ? 1 : 0) << c.what;
  EXPECT_EQ(ReadBytes(out + u"a.txt"), c.overwritten ? "zipped" : "existing") << c.what;
  // An empty text means that no question may appear at all. Otherwise exactly one must, and a
  // newer file is asked about with the error icon and a different default button, so that
  // replacing it takes a deliberate choice.
  if (*c.box) {
    ASSERT_EQ(dialogs.Boxes.size(), 1u) << c.what;
    EXPECT_EQ(U8(dialogs.Boxes[0].Text), c.box) << c.what;
    EXPECT_EQ(dialogs.Boxes[0].Buttons, ui::TMsgButtons::YesNoCancel);
    EXPECT_EQ(dialogs.Boxes[0].Icon, c.older ? ui::TMsgIcon::Information : ui::TMsgIcon::Error);
    EXPECT_EQ(dialogs.Boxes[0].DefaultButton, c.older ? 0 : 1);
  } else {
    EXPECT_TRUE(dialogs.Boxes.empty()) << c.what;
  }
}

const char kOlder[] = "\"a.txt\" is older than the zipped file.\nOverwrite this file? ...";
const char kNewer[] =
    "\"a.txt\" is the same age or newer than the zipped file.\nDo you really want to overwrite this file? ...";

// With no option set, even a newer file is replaced without a question. Update keeps it silently,
// and only eoAskOverwrite opens a box. With one entry in the archive, No and Cancel both give 0
// and cannot be told apart here.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipOverwriteTest,
    ::testing::Values(OverwriteCase{"default, older", eoUpdate, true, {}, true, ""},
                      OverwriteCase{"default, newer", eoUpdate, false, {}, false, ""},
                      OverwriteCase{"freshen, older", eoFreshen, true, {}, true, ""},
                      OverwriteCase{"no option, newer", 0, false, {}, true, ""},
                      OverwriteCase{"ask, older, yes", eoAskOverwrite, true, {TModalResult::Yes}, true, kOlder},
                      OverwriteCase{"ask, newer, no", eoAskOverwrite, false, {TModalResult::No}, false, kNewer},
                      OverwriteCase{
                          "ask, newer, cancel", eoAskOverwrite, false, {TModalResult::Cancel}, false, kNewer}),
    CaseName<OverwriteCase>);

TEST_F(ZipTest, EncryptedEntryAsksForThePassword) {
  WideString zip = dir + u"sec.zip";
  MakeZip(zip, R"({"entries":[{"name":"sec.txt","data":"secret","password":"pw"},{"name":"open.txt","data":"o"}]})");
  auto z = Open(zip);
  ASSERT_TRUE(z->Entries()[0]->Encrypted);
  EXPECT_FALSE(z->Entries()[1]->Encrypted);
  // Taken in order, one for each prompt. The wrong first password leads to a second prompt with a
  // different text, and the file still counts once it is decrypted.
  dialogs.Inputs = {WideString(u"wrong"), WideString(u"pw")};
  EXPECT_EQ(z->Extract(), 2);
  EXPECT_EQ(ReadBytes(out + u"sec.txt"), "secret");
  ASSERT_EQ(dialogs.Prompts.size(), 2u);
  EXPECT_EQ(U8(dialogs.Prompts[0]), "A new password is required for \"sec.txt\"");
  EXPECT_EQ(U8(dialogs.Prompts[1]), "Password is invalid, please retry ...");
}

TEST_F(ZipTest, PasswordPropertyIsTriedFirst) {
  WideString zip = dir + u"sec.zip";
  MakeZip(zip, R"({"entries":[{"name":"sec.txt","data":"secret","password":"pw"}]})");
  auto z = Open(zip);
  z->Password = u"pw";
  EXPECT_EQ(z->Extract(), 1);
  EXPECT_TRUE(dialogs.Prompts.empty());
}

// After the third wrong password the file is given up: there is no fourth prompt, no file remains
// and the count stays 0.
TEST_F(ZipTest, ThreeWrongPasswordsSkipTheFile) {
  WideString zip = dir + u"sec.zip";
  MakeZip(zip, R"({"entries":[{"name":"sec.txt","data":"secret","password":"pw"}]})");
  auto z = Open(zip);
  dialogs.Inputs = {WideString(u"a"), WideString(u"b"), WideString(u"c")};
  EXPECT_EQ(z->Extract(), 0);
  EXPECT_EQ(dialogs.Prompts.size(), 3u);
  EXPECT_FALSE(win::FileExists(out + u"sec.txt"));
}

TEST_F(ZipTest, NoPasswordAsksWhetherToGoOn) {
  WideString zip = dir + u"sec.zip";
  MakeZip(zip, R"({"entries":[{"name":"sec.txt","data":"secret","password":"pw"},{"name":"open.txt","data":"o"}]})");
  for (auto answer : {TModalResult::Yes, TModalResult::No}) {
    // The pass answered with Yes extracts this file. Without the deletion the next pass would find
    // it and could not show that No stops the batch.
    win::DeleteFile(out + u"open.txt");
    auto z = Open(zip);
    dialogs.Boxes.clear();
    // No value stands for a password prompt closed without an entry. It leads to the question
    // below, where Yes skips only the encrypted file and No cancels the rest, so open.txt is not
    // reached.
    dialogs.Inputs = {std::nullopt};
    dialogs.Answers = {answer};
    EXPECT_EQ(z->Extract(), answer == TModalResult::Yes ? 1 : 0);
    EXPECT_EQ(z->Cancelled(), answer != TModalResult::Yes);
    ASSERT_EQ(dialogs.Boxes.size(), 1u);
    EXPECT_EQ(U8(dialogs.Boxes[0].Text),
              "No password was entered so the file will not be extracted...\nDo you wish to continue extracting "
              "other files?");
    EXPECT_EQ(dialogs.Boxes[0].Buttons, ui::TMsgButtons::YesNo);
    EXPECT_EQ(win::FileExists(out + u"open.txt"), answer == TModalResult::Yes);
  }
}

// Yes keeps the damaged file and counts it, giving 2. No leaves it out and goes on, giving 1.
// Cancel also gives up the entries behind it, giving 0 and neither file.
TEST_F(ZipTest, BrokenCrcAsks) {
  WideString zip = dir + u"crc.zip";
  MakeZip(zip, R"({"entries":[{"name":"bad.txt","data":"damaged","bad_crc":true},{"name":"ok.txt","data":"o"}]})");
  struct {
    TModalResult answer;
    int32_t count;
    bool kept, second;
  } cases[] = {
      {TModalResult::Yes, 2, true, true}, {TModalResult::No, 1, false, true}, {TModalResult::Cancel, 0, false, false}};
  for (auto& c : cases) {
    // Extraction updates by default, so files left by the previous pass could be kept as current
    // and distort both the count and the checks.
    win::DeleteFile(out + u"bad.txt");
    win::DeleteFile(out + u"ok.txt");
    auto z = Open(zip);
    dialogs.Boxes.clear();
    dialogs.Answers = {c.answer};
    EXPECT_EQ(z->Extract(), c.count);
    EXPECT_EQ(win::FileExists(out + u"bad.txt"), c.kept);
    EXPECT_EQ(win::FileExists(out + u"ok.txt"), c.second);
    ASSERT_EQ(dialogs.Boxes.size(), 1u);
    EXPECT_EQ(U8(dialogs.Boxes[0].Text), "\"bad.txt\" may be corrupted (CRC error).\nExtract this file anyway? ...");
    EXPECT_EQ(dialogs.Boxes[0].DefaultButton, 1);
  }
  EXPECT_TRUE(ui::Application().Title.size() > 0);
}

TEST_F(ZipTest, TraceFileHoldsTheLibraryMessages) {
  WideString zip = dir + u"a.zip";
  MakeZip(zip, R"({"entries":[{"name":"a.txt","data":"x"}]})");
  auto z = Open(zip);
  z->TraceMessages = true;
  EXPECT_EQ(z->Extract(), 1);
  WideString exe = win::ModuleFileName();
  // The trace lies beside the test program, with the extension replaced. A dot counts only after
  // the last backslash: c:\x\t.exe gives c:\x\t.trace, but in c:\v1.2\t the dot belongs to the
  // folder and .trace is appended.
  WideString trace =
      exe.substr(
          0, exe.rfind(u'.') == WideString::npos || exe.rfind(u'.') < exe.rfind(u'\\') ? exe.size() : exe.rfind(u'.')) +
      u".trace";
  EXPECT_EQ(ReadBytes(trace), "  extracting: a.txt\r\n");
}

TEST_F(ZipTest, ProgressDialogLayoutAndCancel) {
  TZip z;
  // The form works on z, which is declared first and so is destroyed after it.
  TProgressForm f(z);
  EXPECT_EQ(f.Caption(), ui::Application().Title);
  EXPECT_EQ(f.Width(), 300);
  EXPECT_EQ(f.Height(), 100);
  EXPECT_EQ(f.Label->Caption(), u"wait ...");
  EXPECT_EQ(f.Label->Left(), 10);
  EXPECT_EQ(f.Label->Top(), 15);
  EXPECT_EQ(f.ProgressBar->Left(), 10);
  EXPECT_EQ(f.ProgressBar->Top(), 35);
  EXPECT_EQ(f.CancelButton->Top(), 60);
  EXPECT_EQ(f.CancelButton->Left(), 112);
  f.Show();
  // The click does two things: it marks the TZip as cancelled, which the callback looks at later,
  // and it hides the form.
  f.CancelButton->Click();
  EXPECT_TRUE(z.Cancelled());
  EXPECT_FALSE(f.Showing());
}

// ---- the callback, driven by the scripted library ---------------------------------
struct FakeStep {
  // Arrays of this struct are handed to the scripted library by pointer, so the order and types of
  // the fields must match the library's own declaration.
  int Action, Flag, Number;
  const char* Text;
};

// Opens the library file that TZip is pointed at by ScriptedZip. dlopen returns the same loaded
// instance for the same file, so a script set here is the one TZip plays. This handle also keeps
// the library loaded, with its recorded answers, after TZip has released its own.
class ScriptedLibrary {
 public:
  ScriptedLibrary() {
    std::string path = win::MapPath(FakeDllFolder("scripted")) + "/libUnzDll.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW);
    // An ASSERT cannot be used in a constructor because it expands to a return with a value, so
    // the destructor has to allow for a null handle.
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~ScriptedLibrary() {
    if (handle_) dlclose(handle_);
  }
  template <typename F>
  F Get(const char* name) {
    // The symbol carries no type, so F must repeat the exact signature of the exported function;
    // neither compiler nor linker can check it.
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  void Script(const std::vector<FakeStep>& steps, int result) {
    // The vector is usually a temporary that is gone before Extract plays the steps, so the
    // library has to take its own copy. The Text pointers are literals and stay valid. The result
    // is what the library's call returns in the end.
    Get<void (*)(const FakeStep*, int, int)>("FakeUnzSetScript")(steps.data(), int(steps.size()), result);
  }
  int Played() { return Get<int (*)()>("FakeUnzPlayed")(); }
  UnzCallbackRecord Answer(int i, int& returned) {
    // Copies the record as the callback left it after step i, counted from 0, and stores the
    // callback's return value in returned. Only steps below Played() have an answer.
    return *Get<const UnzCallbackRecord* (*)(int, int*)>("FakeUnzAnswer")(i, &returned);
  }

 private:
  void* handle_ = nullptr;
};

class ZipCallbackTest : public ZipTest {
 protected:
  std::unique_ptr<TZip> ScriptedZip() {
    WideString zip = dir + u"a.zip";
    MakeZip(zip, R"({"entries":[{"name":"a.txt","data":"x"}]})");
    auto z = Open(zip);
    z->DllFolder = FakeDllFolder("scripted");
    return z;
  }
  // As a member it is loaded before the test body and closed after it, so it outlives every TZip
  // created there.
  ScriptedLibrary lib;
};

TEST_F(ZipCallbackTest, ParameterRecord) {
  auto z = ScriptedZip();
  z->Password = u"secret";
  z->FileSpecs = {u"*.mdb", u"b.txt"};
  // An empty script makes no callbacks; the 7 only has to come back unchanged from Extract.
  lib.Script({}, 7);
  EXPECT_EQ(z->Extract(), 7);
  const char *zip, *folder, *password, *spec0;
  auto* p = lib.Get<const UnzParams* (*)(const char**, const char**, const char**, const char**)>("FakeUnzParams")(
      &zip, &folder, &password, &spec0);
  EXPECT_EQ(p->Caller, z.get());
  EXPECT_EQ(p->Version, 160);
  EXPECT_EQ(p->Messages, -1);
  EXPECT_EQ(p->RecordKind, 3);
  EXPECT_EQ(p->Terminator, 7);
  // Flags are passed as -1 for true and 0 for false, so a comparison with 1 would fail. Update is
  // set although the test chose no options, which shows that it is the default.
  EXPECT_EQ(p->Update, -1);
  EXPECT_EQ(p->Freshen, 0);
  EXPECT_EQ(p->TestOnly, 0);
  EXPECT_EQ(p->AllFiles, 0);
  EXPECT_EQ(p->Directories, 0);
  EXPECT_EQ(p->SpecCount, 2);
  EXPECT_EQ(std::string(password), "secret");
  EXPECT_EQ(std::string(spec0), "*.mdb");
  EXPECT_EQ(AnsiToWide(zip), win::NormalizePath(dir + u"a.zip"));
  EXPECT_EQ(AnsiToWide(folder), win::NormalizePath(out));
  EXPECT_EQ(p->Reserved0, 0);
  EXPECT_EQ(p->Reserved44, 0);
}

// The three modes exclude each other: update wins over both test and freshen, and test counts only
// when it stands alone in these cases. AllFiles is set when none of the three is chosen, as with
// eoAskOverwrite or eoDirNames.
TEST_F(ZipCallbackTest, OptionFlags) {
  struct {
    uint32_t options;
    intptr_t test, update, freshen, dirs, all;
  } cases[] = {
      {eoUpdate, 0, -1, 0, 0, 0},
      {eoFreshen, 0, 0, -1, 0, 0},
      {eoTest, -1, 0, 0, 0, 0},
      {eoTest | eoUpdate, 0, -1, 0, 0, 0},
      {eoUpdate | eoFreshen, 0, -1, 0, 0, 0},
      {eoDirNames, 0, 0, 0, -1, -1},
      {eoAskOverwrite, 0, 0, 0, 0, -1},
  };
  for (auto& c : cases) {
    auto z = ScriptedZip();
    z->ExtractOptions = c.options;
    lib.Script({}, 0);
    z->Extract();
    const char *a, *b, *d, *e;
    auto* p = lib.Get<const UnzParams* (*)(const char**, const char**, const char**, const char**)>("FakeUnzParams")(
        &a, &b, &d, &e);
    EXPECT_EQ(p->TestOnly, c.test) << c.options;
    EXPECT_EQ(p->Update, c.update) << c.options;
    EXPECT_EQ(p->Freshen, c.freshen) << c.options;
    EXPECT_EQ(p->Directories, c.dirs) << c.options;
    EXPECT_EQ(p->AllFiles, c.all) << c.options;
    // An unset password and an empty file list reach the library as null pointers and not as empty
    // strings.
    EXPECT_EQ(p->Password, nullptr);
    EXPECT_EQ(p->FileSpecs, nullptr);
  }
}

TEST_F(ZipCallbackTest, ProgressActionsDriveEventsAndDialog) {
  auto z = ScriptedZip();
  z->ShowProgressDialog = true;
  std::vector<std::string> seen;
  int lastPosition = -1, lastMax = -1;
  WideString label;
  z->OnVurlBeginFileEvent = [&](void* s, const WideString& n, int32_t size, int32_t files, int32_t bytes) {
    EXPECT_EQ(s, z.get());
    seen.push_back("begin " + U8(n) + " " + std::to_string(size) + " " + std::to_string(files) + " " +
                   std::to_string(bytes));
  };
  z->OnVurlProgressEvent = [&](void*, const WideString& n, int32_t done, int32_t total) {
    seen.push_back("progress " + U8(n) + " " + std::to_string(done) + " " + std::to_string(total));
    // The dialog exists only while Extract runs, so its state has to be copied inside the handler.
    lastPosition = z->ProgressDialog()->ProgressBar->Position();
    lastMax = z->ProgressDialog()->ProgressBar->Max();
    label = z->ProgressDialog()->Label->Caption();
  };
  z->OnVurlEndBatchEvent = [&](void*, int32_t skipped, int32_t files, int32_t bytes) {
    seen.push_back("end " + std::to_string(skipped) + " " + std::to_string(files) + " " + std::to_string(bytes));
  };
  // Actions 5 and 6 supply the totals, 2 files and 1000 bytes, which later events repeat. Action
  // 11 adds to the skipped count reported at the end, and the unknown 99 must be passed over.
  // Neither 7 nor 11 raises an event of its own.
  lib.Script({{5, 0, 2, ""},
              {6, 0, 1000, ""},
              {7, 0, 0, ""},
              {1, 0, 600, "one.mdb"},
              {2, 0, 500, ""},
              {2, 0, 100, ""},
              {11, 0, 0, "two.mdb"},
              {99, 0, 0, ""},
              {3, 0, 0, ""}},
             1);
  EXPECT_EQ(z->Extract(), 1);
  EXPECT_EQ(z->ProgressDialog(), nullptr);  // released after the call
  EXPECT_EQ(seen, (std::vector<std::string>{"begin one.mdb 600 2 1000", "progress one.mdb 500 1000",
                                            "progress one.mdb 100 1000", "end 1 2 1000"}));
  // The callback runs before the dialog takes the position, so the events see the previous step.
  EXPECT_EQ(lastMax, 65535);
  // The bar has a fixed range of 65535, to which bytes are scaled: 500 * 65.535 = 32767.5, cut to
  // 32767. The last event belongs to the 100-byte step but still sees the position after the first
  // 500.
  EXPECT_EQ(lastPosition, int(500.0f * (65535.0f / 1000.0f)));
  EXPECT_EQ(label, u"one.mdb");
}

TEST_F(ZipCallbackTest, PasswordAnswersInTheRecord) {
  auto z = ScriptedZip();
  std::string longAnswer(600, 'p');
  dialogs.Inputs = {WideString(u"first"), WideString(u"again"), W(longAnswer)};
  // Number holds the tries left and comes back one lower: 3 becomes 2 and 2 becomes 1, while 0
  // stays 0 and does not turn negative. It also picks the prompt, with 3 asking for a new password
  // and 2 reporting a wrong one.
  lib.Script({{8, 0, 3, "a.mdb"}, {8, 0, 2, "a.mdb"}, {8, 0, 0, "a.mdb"}}, 0);
  z->Extract();
  ASSERT_EQ(lib.Played(), 3);
  int ret;
  UnzCallbackRecord r = lib.Answer(0, ret);
  EXPECT_EQ(std::string(r.Text), "first");
  EXPECT_EQ(r.Flag, 1);
  EXPECT_EQ(r.Number, 2);
  EXPECT_EQ(ret, 0);
  r = lib.Answer(1, ret);
  EXPECT_EQ(std::string(r.Text), "again");
  EXPECT_EQ(r.Number, 1);
  r = lib.Answer(2, ret);
  EXPECT_EQ(std::string(r.Text), std::string(511, 'p'));  // cut to what the record holds
  EXPECT_EQ(r.Number, 0);
  EXPECT_EQ(U8(dialogs.Prompts[0]), "A new password is required for \"a.mdb\"");
  EXPECT_EQ(U8(dialogs.Prompts[1]), "Password is invalid, please retry ...");
}

TEST_F(ZipCallbackTest, CancelStopsAtTheNextCallback) {
  auto z = ScriptedZip();
  z->ShowProgressDialog = true;
  // A Cancel click during the library's work.
  z->OnVurlProgressEvent = [&](void*, const WideString&, int32_t, int32_t) {
    z->ProgressDialog()->CancelButton->Click();
  };
  // The click happens inside the event of the third step, and that same callback already returns
  // -1, so the last two steps are not played. The step before it still returned 0.
  lib.Script({{6, 0, 10, ""}, {5, 0, 1, ""}, {2, 0, 5, ""}, {2, 0, 5, ""}, {3, 0, 0, ""}}, 3);
  EXPECT_EQ(z->Extract(), 3);  // whatever the library reports
  ASSERT_EQ(lib.Played(), 3);
  int ret;
  lib.Answer(1, ret);
  EXPECT_EQ(ret, 0);
  lib.Answer(2, ret);
  EXPECT_EQ(ret, -1);
}

// Number starts as 9, so a callback that left it alone would be noticed. Without update or freshen
// the answer is 1 whatever the flag; with them flags 1 and 3 give 1, and 0 and 2 give 0.
TEST_F(ZipCallbackTest, FileExistsAnswers) {
  struct {
    uint32_t options;
    int flag;
    intptr_t number;
  } cases[] = {{0, 0, 1}, {eoDirNames, 0, 1}, {eoUpdate, 1, 1}, {eoUpdate, 0, 0}, {eoFreshen, 3, 1}, {eoFreshen, 2, 0}};
  for (auto& c : cases) {
    auto z = ScriptedZip();
    z->ExtractOptions = c.options;
    lib.Script({{10, c.flag, 9, "a.mdb"}}, 0);
    z->Extract();
    int ret;
    EXPECT_EQ(lib.Answer(0, ret).Number, c.number) << c.options << " " << c.flag;
  }
}

// A negative result from the library is not passed on as a count. It becomes an ERangeError, which
// ZipExceptionText would not catch, hence the direct check.
TEST_F(ZipCallbackTest, NegativeCountIsAnError) {
  auto z = ScriptedZip();
  lib.Script({}, -2);
  EXPECT_THROW(z->Extract(), ERangeError);
}

}  // namespace
