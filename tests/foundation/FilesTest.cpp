/*
 * Checks how Windows-style paths are joined, split and resolved, how files are written, read,
 * copied, moved, listed and deleted, and how file ages are cached. The path tests work on strings
 * alone, while the file tests run in a folder of their own and look at the raw bytes or messages
 * that come out. Where a test calls the operating system itself, it first turns the drive-letter
 * path into a native one with win::MapPath. The statistics pointer and switch, the age interval
 * and the variable WINROOT are process-wide, so a test that changes them puts them back before it
 * ends. The age tests prove caching by counting booked file operations, which is why their files
 * are written before the counting begins.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/Stats.h"
#include "foundation/Trace.h"
#include "platform/win/Paths.h"
#include "platform/win/WideStrings.h"
#include "tests/common/Exceptions.h"

namespace {

// A fresh folder per test under C:\filestest\<pid>.
class FilesTest : public ::testing::Test {
 protected:
  // Process ids come round again, so a folder left by an earlier run may bear the same name; it is
  // removed before the new one is made. The test's own name in the path keeps tests of one process
  // apart.
  void SetUp() override {
    dir = u"C:\\filestest\\" + IntToStrW(getpid()) + u"\\" +
          Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    win::DeleteTree(dir);
    EnsureDirectory(dir);
  }
  void TearDown() override { win::DeleteTree(dir); }
  WideString F(std::u16string_view name) { return PathCombine(dir, name); }
  // Returns the file undecoded, so that a test can see byte order marks and code page bytes that
  // the wide reader would turn into text.
  AnsiString Bytes(std::u16string_view name) {
    AnsiString b;
    ReadAnsiStringFromFile(b, F(name));
    return b;
  }
  WideString dir;
};

using testsupport::MessageOf;

}  // namespace

TEST(Paths, CombineTable) {
  struct {
    const char16_t *dir, *name;
    bool trailing;
    const char16_t* result;
  } cases[] = {{u"C:\\a", u"b", false, u"C:\\a\\b"},
               {u"C:\\a\\", u"\\b", true, u"C:\\a\\b\\"},
               {u"", u"b", false, u"b"},
               {u"C:\\a", u"b\\", false, u"C:\\a\\b"},
               {u"C:\\a", u"", true, u"C:\\a\\"},
               {u"C:\\a\\", u"", false, u"C:\\a"},
               {u"", u"", true, u""},
               {u"C:\\a", u"\\\\b", false, u"C:\\a\\\\b"}};
  // One backslash between the parts is enough, whichever side brings it, and the trailing flag
  // alone decides how the result ends: "b\" without the flag loses its backslash. Nothing is put
  // in front of a name when the folder is empty. A name with two leading backslashes keeps both in
  // the result, as they are not folded into one.
  for (auto c : cases) EXPECT_EQ(PathCombine(c.dir, c.name, c.trailing), c.result) << U8(c.dir) << "|" << U8(c.name);
  EXPECT_EQ(PathCombineN({u"C:", u"x", u"y.txt"}), u"C:\\x\\y.txt");
  EXPECT_EQ(PathCombineN({u"C:\\x"}), u"C:\\x");
  EXPECT_EQ(PathCombineN({u"C:\\x\\"}, false), u"C:\\x\\");  // a single part is returned unchanged
  EXPECT_EQ(PathCombineN({u"C:", u"x"}, true), u"C:\\x\\");
}

TEST(Paths, SplitAndResolve) {
  // The stale entry must be gone after the call: SplitPath replaces the list and does not append
  // to it.
  std::vector<WideString> list = {u"stale"};
  WideString d;
  SplitPath(u"C:\\a\\b.txt", list, d);
  // Each folder part keeps its backslash, so plain concatenation of the parts gives the path
  // again. The last part has one only if the path ended in one.
  EXPECT_EQ(list, (std::vector<WideString>{u"C:\\", u"a\\", u"b.txt"}));
  EXPECT_EQ(d, u"C:\\a\\");
  SplitPath(u"b.txt", list, d);
  EXPECT_EQ(list, (std::vector<WideString>{u"b.txt"}));
  EXPECT_EQ(d, u"");
  SplitPath(u"C:\\a\\", list, d);
  EXPECT_EQ(list, (std::vector<WideString>{u"C:\\", u"a\\"}));
  // The base is a folder in split form, without a file name.
  std::vector<WideString> base = {u"C:\\", u"a\\", u"b\\"};
  EXPECT_EQ(ResolveRelativePath(u"..\\c\\d.txt", base), u"C:\\a\\c\\d.txt");
  EXPECT_EQ(ResolveRelativePath(u"../../c/d.txt", base), u"C:\\c\\d.txt");
  // Each ".." takes one part off the base, the drive included. Three parts are used up by the
  // first three, the fourth finds nothing left and is ignored, and the bare file name remains.
  EXPECT_EQ(ResolveRelativePath(u"..\\..\\..\\..\\d.txt", base), u"d.txt");
  EXPECT_EQ(ResolveRelativePath(u"d.txt", base), u"C:\\a\\b\\d.txt");
}

TEST(Paths, OnTheStringList) {
  TWideStrings list;
  list.Add(u"stale");
  WideString d;
  SplitPath(u"C:\\a\\b\\c.txt", list, d);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[3], u"c.txt");
  // Taking off the file name turns the split path into a base folder of three parts. They end in
  // backslashes already, and joining them must not double these.
  list.Delete(3);
  EXPECT_EQ(PathCombineN(list, true), u"C:\\a\\b\\");
  EXPECT_EQ(ResolveRelativePath(u"..\\x.txt", list), u"C:\\a\\x.txt");
}

TEST(Paths, RelativeAndExpand) {
  struct {
    const char16_t* path;
    bool relative;
  } cases[] = {
      {u"C:\\x", false}, {u"\\\\server\\share\\x", false}, {u"x\\y", true}, {u"\\x", true}, {u"", true}, {u"c:", false},
      {u"x", true}};
  // Only a drive letter with a colon or a double backslash makes a path absolute here. "\x", which
  // names no drive, counts as relative, and so does the empty path.
  for (auto c : cases) EXPECT_EQ(IsRelativePath(c.path), c.relative) << U8(c.path);
  // The folder is put in front of a relative path only; "D:/z/y.xml" keeps its own drive. Forward
  // slashes are turned in both cases.
  EXPECT_EQ(ExpandPath(u"x/y.xml", u"C:\\app"), u"C:\\app\\x\\y.xml");
  EXPECT_EQ(ExpandPath(u"D:/z/y.xml", u"C:\\app"), u"D:\\z\\y.xml");
  EXPECT_EQ(NormalizeSlashes(u"a/b\\c/"), u"a\\b\\c\\");
}

TEST(Paths, ModuleName) {
  WideString name = GetModuleName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, GetModuleName());
  EXPECT_NE(name.find(u"test_foundation"), WideString::npos);
  // The module path keeps its final backslash, hence the + 1 after the position of the last one.
  EXPECT_EQ(GetModulePath(), name.substr(0, name.rfind(u'\\') + 1));
}

TEST(Paths, MaskTable) {
  struct {
    const char16_t *name, *mask;
    bool match;
  } cases[] = {{u"a.xml", u"*.xml", true}, {u"A.XML", u"*.xml", true}, {u"a.xsl", u"*.xml", false},
               {u"abc", u"*.*", true},     {u"abc", u"a?c", true},     {u"abbc", u"a?c", false},
               {u"abc", u"*", true},       {u"", u"*", true},          {u"x.tar.gz", u"*.gz", true},
               {u"ab", u"a*b*", true},     {u"ab", u"a*c", false}};
  // Letter case does not matter, and "*.*" also takes names without a dot, as "abc" shows. "?"
  // stands for exactly one character, while "*" may stand for none: in "a*b*" both stars match
  // nothing against "ab".
  for (auto c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << U8(c.name) << " " << U8(c.mask);
}

TEST(Paths, UniqueFileNameExample) {
  // The time of day is a fraction of 86400 seconds. Half a microsecond (5e-7) is added because the
  // sum is a binary fraction that may fall just below the wanted value, and cutting it off would
  // then give 345677 instead of 345678.
  TDateTime t = EncodeDate(2026, 12, 17) + (13 * 3600 + 5 * 60 + 12.345678 + 5e-7) / 86400;
  EXPECT_EQ(UniqueFileNameAt(t, u"", u".xml"), u"20261217.130512.345678.xml");
  // The date pattern names a folder that is put before the file name; with an empty pattern there
  // is none.
  EXPECT_EQ(UniqueFileNameAt(t, u"yyyy-mm", u".xml"), u"2026-12\\20261217.130512.345678.xml");
  // The microseconds are not zero-padded.
  t = EncodeDate(2026, 12, 17) + (13 * 3600 + 5 * 60 + 12.345007 + 5e-7) / 86400;
  // 12.345007 seconds give the milliseconds 345 and the remaining microseconds 7, which are
  // written one after the other as "3457".
  EXPECT_EQ(UniqueFileNameAt(t, u"", u".xml"), u"20261217.130512.3457.xml");
}

TEST(Paths, UniqueFileNames) {
  std::set<WideString> names;
  // The fraction has three digits of milliseconds and then one to three of microseconds, since the
  // latter come without leading zeros.
  std::regex form(R"(\d{8}\.\d{6}\.\d{3}\d{1,3}\.xml)");
  for (int i = 0; i < 2000; ++i) {
    WideString n = UniqueFileName(u"", u".xml");
    EXPECT_TRUE(std::regex_match(U8(n), form)) << U8(n);
    names.insert(n);
  }
  // A set drops duplicates, so the full count proves that names asked for in quick succession all
  // differ, even where the clock has hardly moved between two calls.
  EXPECT_EQ(names.size(), 2000u);
  WideString inFolder = UniqueFileName(u"yyyy-mm", u".txt");
  EXPECT_EQ(inFolder.substr(0, 8), FormatDateTime(u"yyyy-mm", Now()) + u"\\");
}

TEST_F(FilesTest, UnicodeFilesAndMarks) {
  // The third argument chooses between appending (false) and replacing (true), as the calls below
  // show.
  EXPECT_TRUE(WriteUnicodeStringToFile(u"one \u0416", F(u"u.txt"), false, true));
  EXPECT_TRUE(WriteUnicodeStringToFile(u"two", F(u"u.txt"), false, true));
  // The mark is written once, when the file is new, and not again by the appending call: 2 bytes
  // of mark, 10 for the five characters of the first text and 6 for "two" make 18. The length is
  // given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(Bytes(u"u.txt"), AnsiString("\xFF\xFEo\0n\0e\0 \0\x16\x04t\0w\0o\0", 18));
  WideString text;
  ReadStringFromFile(text, F(u"u.txt"));
  EXPECT_EQ(text, u"one \u0416two");
  EXPECT_TRUE(WriteUnicodeStringToFile(u"new", F(u"u.txt"), true, true));
  ReadStringFromFile(text, F(u"u.txt"));
  EXPECT_EQ(text, u"new");
  // Folders are created for a new file.
  EXPECT_TRUE(WriteUnicodeStringToFile(u"deep", F(u"a\\b\\c.txt"), false, true));
  EXPECT_EQ(Bytes(u"a\\b\\c.txt").substr(0, 2), "\xFF\xFE");
}

TEST_F(FilesTest, ReadingByteOrderMarkRules) {
  struct {
    AnsiString bytes;
    WideString text;
  } cases[] = {{"caf\xE9 \x80", u"caf\u00e9 \u20ac"},  // 8-bit text of the system code page
               {"", u""},                              // empty
               {"x", u"x"},                            // one byte
               {"\xFF", u"\u00ff"},                    // one byte that starts a mark
               {AnsiString("\xFF\xFE", 2), u""},       // a mark alone
               {AnsiString("\xFF\xFE"
                           "A\0B",
                           5),
                u"A"},  // odd size: the last byte is dropped
               {AnsiString("\xFE\xFF\0A", 4), WideString(u"\u00fe\u00ff\0A", 4)}};  // big-endian mark is not one
  // Only the two bytes FF FE at the start select UTF-16; everything else is read byte by byte
  // through the code page, where 80 is the euro sign. The five-byte case is a mark, one whole
  // character and half of another. All cases go to the same file, so each write must replace the
  // former content.
  for (auto& c : cases) {
    WriteAnsiStringToFile(c.bytes, F(u"r.txt"));
    WideString text;
    ReadStringFromFile(text, F(u"r.txt"));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(FilesTest, WriteStringToFileBothWays) {
  WriteStringToFile(u"\u00e9t\u00e9 \u0416", F(u"a.txt"), false);
  // The Cyrillic letter has no place in the 8-bit code page and becomes a question mark. The
  // accented letters take one byte each, and no mark is written.
  EXPECT_EQ(Bytes(u"a.txt"), "\xE9t\xE9 ?");
  WriteStringToFile(u"\u0416", F(u"w.txt"), true);
  // With the wide flag the same letter survives: the mark FF FE and then U+0416 with its low byte
  // first.
  EXPECT_EQ(Bytes(u"w.txt"), "\xFF\xFE\x16\x04");
}

TEST_F(FilesTest, ReadFailuresCarryTheirContext) {
  WideString missing = F(u"missing.txt");
  WideString m = MessageOf<EInOutError>([&] {
    WideString t;
    ReadStringFromFile(t, missing);
  });
  // PosW counts from 1, so adding 1 gives a length that takes in both characters of the line
  // break. The context line must be the first one, with the cause on the lines after it.
  EXPECT_EQ(m.substr(0, PosW(u"\r\n", m) + 1), u"XMLUtils.ReadStringFromFile - FileName=" + missing + u"\r\n");
  EXPECT_NE(m.find(u"Cannot open file " + missing + u" "), WideString::npos);
  m = MessageOf<EInOutError>([&] {
    AnsiString t;
    ReadAnsiStringFromFile(t, missing);
  });
  EXPECT_EQ(m.substr(0, m.find(u"\r\n")), u"XMLUtils.ReadAnsiStringFromFile - FileName=" + missing);
}

TEST_F(FilesTest, WriteFailuresAreReported) {
  // An ordinary file stands where the calls below need a folder, which makes them fail whatever
  // rights the test runs with.
  WriteAnsiStringToFile("x", F(u"plain"));
  // A folder cannot be made below a file.
  EXPECT_THROW(EnsureDirectory(F(u"plain\\sub")), EInOutError);
  // An empty path asks for no folder and is not an error; a bare file name has such an empty
  // folder part.
  EXPECT_NO_THROW(EnsureDirectory(u""));
  WideString m = MessageOf<EInOutError>([&] { WriteAnsiStringToFile("y", F(u"plain\\sub\\f.txt")); });
  // These 23 characters are the whole phrase "Cannot create directory". It stands at the very
  // start, so this failure comes without a context line in front, unlike the one from
  // WriteStringToFile below.
  EXPECT_EQ(m.substr(0, 23), u"Cannot create directory");
  m = MessageOf<EInOutError>([&] { WriteStringToFile(u"y", F(u"plain\\f.txt"), false); });
  EXPECT_EQ(m.substr(0, m.find(u"\r\n")), u"XMLUtils.WriteStringToFile - FileName=" + F(u"plain\\f.txt"));
  // The last argument decides how the same failure is told: false as the result, or an exception.
  EXPECT_FALSE(WriteUnicodeStringToFile(u"y", F(u"plain\\f.txt"), true, false));
  EXPECT_THROW(WriteUnicodeStringToFile(u"y", F(u"plain\\f.txt"), true, true), EInOutError);
}

TEST_F(FilesTest, CopyDeleteMove) {
  WriteAnsiStringToFile("source", F(u"s.txt"));
  WriteAnsiStringToFile("old", F(u"d.txt"));
  // With true an existing target makes the copy raise and stays as it was; with false it is
  // replaced. A source that is missing gives the result false in the latter form.
  WideString m = MessageOf<Exception>([&] { FileCopy(F(u"s.txt"), F(u"d.txt"), true); });
  EXPECT_EQ(m.substr(0, m.find(u"\r\n")), u"Cannot copy file " + F(u"s.txt") + u" to " + F(u"d.txt"));
  EXPECT_EQ(Bytes(u"d.txt"), "old");
  EXPECT_TRUE(FileCopy(F(u"s.txt"), F(u"d.txt"), false));
  EXPECT_EQ(Bytes(u"d.txt"), "source");
  EXPECT_FALSE(FileCopy(F(u"none.txt"), F(u"d.txt"), false));

  // The third argument allows an existing target to be replaced, the fourth turns a refusal into
  // an exception. The two refused moves must leave the source in place, as the third one still
  // needs it.
  EXPECT_FALSE(FileMove(F(u"s.txt"), F(u"d.txt"), false, false));
  EXPECT_THROW(FileMove(F(u"s.txt"), F(u"d.txt"), false, true), EInOutError);
  EXPECT_TRUE(FileMove(F(u"s.txt"), F(u"d.txt"), true, true));
  EXPECT_FALSE(win::FileExists(F(u"s.txt")));

  EXPECT_TRUE(FileDelete(F(u"d.txt"), true));
  // The file went with the call before, so both forms of failure are met on the same missing file:
  // the result false, then the exception.
  EXPECT_FALSE(FileDelete(F(u"d.txt"), false));
  m = MessageOf<Exception>([&] { FileDelete(F(u"d.txt"), true); });
  EXPECT_EQ(m.substr(0, m.find(u"\r\n")), u"Cannot delete file " + F(u"d.txt"));
}

TEST_F(FilesTest, FileAgeAndListing) {
  // A missing file has the age -1 and a folder 0, so neither can be taken for the time of a real
  // file.
  EXPECT_EQ(GetFileAge(F(u"missing")), -1);
  EXPECT_EQ(GetFileAge(dir), 0);
  WriteAnsiStringToFile("x", F(u"a.xml"));
  WriteAnsiStringToFile("x", F(u"b.XML"));
  WriteAnsiStringToFile("x", F(u"c.txt"));
  EnsureDirectory(F(u"sub.xml"));
  EXPECT_GT(GetFileAge(F(u"a.xml")), 116444736000000000LL);  // after 1970
  // Listing appends: the entry already there must stay in front. Only what comes after it is
  // sorted, because the order in which a folder gives its files is not fixed.
  std::vector<WideString> list = {u"kept"};
  ListDirectory(dir, u"*.xml", list, false);
  std::sort(list.begin() + 1, list.end());
  EXPECT_EQ(list, (std::vector<WideString>{u"kept", u"a.xml", u"b.XML"}));
  list.clear();
  // The last argument selects folders instead of files; it does not add them. That is why
  // "sub.xml" was left out above although its name fits the mask, and stands alone here.
  ListDirectory(dir, u"*", list, true);
  EXPECT_EQ(list, (std::vector<WideString>{u"sub.xml"}));
  // A folder that does not exist adds nothing and raises nothing, so the one entry from the call
  // before remains.
  ListDirectory(F(u"missing"), u"*", list, false);
  EXPECT_EQ(list.size(), 1u);
  TWideStrings files;
  ListDirectory(dir, u"c.*", files, false);
  ASSERT_EQ(files.Count(), 1);
  EXPECT_EQ(files[0], u"c.txt");
}

TEST_F(FilesTest, DeleteTreeNeverFollowsLinks) {
  WideString outside = F(u"outside");
  WriteAnsiStringToFile("keep", PathCombine(outside, u"k.txt"));
  WriteAnsiStringToFile("x", F(u"tree\\a.txt"));
  WriteAnsiStringToFile("x", F(u"tree\\sub\\b.txt"));
  // The link lies inside the tree and leads to a folder beside it. Deleting must remove the link
  // itself; going through it would take k.txt along.
  ASSERT_EQ(::symlink(win::MapPath(outside).c_str(), (win::MapPath(F(u"tree")) + "/link").c_str()), 0);
  DeleteTree(F(u"tree"), true);
  EXPECT_FALSE(win::DirectoryExists(F(u"tree")));
  EXPECT_TRUE(win::FileExists(PathCombine(outside, u"k.txt")));
}

TEST_F(FilesTest, SaveXMLToFileWritesIso885915) {
  struct {
    WideString xml;
    AnsiString bytes;
  } cases[] = {
      {u"<a>\u00e9\u20ac</a>", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a>\xE9\xA4</a>"},
      {u"<?xml version=\"1.0\"?>\r\n<a/>", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>\r\n<a/>"},
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a/>"},
      {u"<a>\u00a4\u0416\U0001F600\u0153</a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a>&#164;&#1046;&#128512;\xBD</a>"},
      // The declaration text inside the document is content, not the declaration.
      {u"<a><![CDATA[<?xml version=\"1.0\"?>]]></a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a><![CDATA[<?xml version=\"1.0\"?>]]></a>"},
      {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><!--<?xml version=\"1.0\"?>-->\u00e9</a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a><!--<?xml version=\"1.0\"?>-->\xE9</a>"}};
  // The file gets one declaration naming ISO-8859-15, added where there is none and replacing one
  // that names another encoding or none. Characters without a byte in that set become decimal
  // references: U+0416 is &#1046;, and U+1F600 gives the single reference &#128512; although it
  // takes two UTF-16 units. U+00A4 needs one too, as its byte A4 means the euro sign here.
  for (auto& c : cases) {
    SaveXMLToFile(c.xml, F(u"x.xml"));
    EXPECT_EQ(Bytes(u"x.xml"), c.bytes);
  }
}

TEST_F(FilesTest, FileOperationsAreBookedAlsoWhenTheyFail) {
  TStats stats;
  TStats* saved = FileStats;
  bool savedActive = StatsActive;
  FileStats = &stats;
  StatsActive = true;
  FileDelete(F(u"missing"), false);
  GetFileAge(F(u"missing"));
  WriteAnsiStringToFile("x", F(u"f.txt"));
  // From here on nothing is booked. The three calls above count, two of them on a missing file;
  // the deletion below does not, so the total is 3.
  StatsActive = false;
  FileDelete(F(u"f.txt"), false);
  // The pointer must leave the local object before the test returns, or later file operations
  // would book into a dead one.
  FileStats = saved;
  StatsActive = savedActive;
  EXPECT_EQ(stats.Count.load(), 3);
}

// ---- file ages checked for changes -----------------------------------------------

// Counts the file operations booked while it lives, with the interval of
// checked ages set to Interval milliseconds; every file is read again at
// the first check.
class FileAgeChecks {
 public:
  explicit FileAgeChecks(int64_t interval)
      : savedStats_(FileStats), savedActive_(StatsActive), savedInterval_(FileAgeInterval.load()) {
    FileStats = &stats_;
    StatsActive = true;
    FileAgeInterval = interval;
    // Ages read before this point would otherwise answer the first check without a read, and the
    // count would come out too low.
    ForgetFileAges();
  }
  // The body runs before the members are destroyed, so the global pointer is off stats_ by the
  // time stats_ goes. The ages are forgotten once more so that none kept under this interval
  // serves a later test.
  ~FileAgeChecks() {
    FileStats = savedStats_;
    StatsActive = savedActive_;
    FileAgeInterval = savedInterval_;
    ForgetFileAges();
  }
  // Counts every booked file operation, not only age reads: a write or delete through the file
  // functions during the object's life would raise it too.
  int32_t Reads() const { return stats_.Count.load(); }

 private:
  TStats stats_;
  TStats* savedStats_;
  bool savedActive_;
  int64_t savedInterval_;
};

void SetAge(const WideString& file, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // The time is set by a direct system call, which neither books an operation nor touches the
  // checked ages. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, win::MapPath(file).c_str(), times, 0), 0);
}

TEST_F(FilesTest, ACheckedAgeIsReadOncePerIntervalForAllThreads) {
  WriteAnsiStringToFile("x", F(u"a.xsl"));
  SetAge(F(u"a.xsl"), 1700000000);
  const int64_t age = GetFileAge(F(u"a.xsl"));
  // 3600000 milliseconds are an hour, so no age falls due again while the test runs.
  FileAgeChecks checks(3600000);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads with 500 rounds of three checks make 12000 checks, answered by three reads.
      // The answers for a missing file (-1) and for a folder (0) are kept just like a real age.
      for (int i = 0; i < 500; ++i)
        if (GetCheckedFileAge(F(u"a.xsl")) != age || GetCheckedFileAge(F(u"missing.xsl")) != -1 ||
            GetCheckedFileAge(dir) != 0)
          ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(checks.Reads(), 3);  // each file once

  // An edit is not seen within the interval, unless the ages are forgotten
  // or the file's age is read for itself (as a load records it).
  SetAge(F(u"a.xsl"), 1700000100);
  EXPECT_EQ(GetCheckedFileAge(F(u"a.xsl")), age);
  ForgetFileAges();
  const int64_t edited = GetCheckedFileAge(F(u"a.xsl"));
  EXPECT_NE(edited, age);
  SetAge(F(u"a.xsl"), 1700000200);
  // A direct read always goes to the file and also renews the checked age, so the next check
  // answers the new value without a read of its own.
  const int64_t loaded = GetFileAge(F(u"a.xsl"));
  EXPECT_NE(loaded, edited);
  EXPECT_EQ(GetCheckedFileAge(F(u"a.xsl")), loaded);
  // The three reads of the threads, one after the ages were forgotten and one by GetFileAge make
  // five.
  EXPECT_EQ(checks.Reads(), 5);
}

TEST_F(FilesTest, ACheckedAgeSeesAnEditWithinTheInterval) {
  constexpr int64_t kInterval = 200;
  WriteAnsiStringToFile("x", F(u"a.xsl"));
  SetAge(F(u"a.xsl"), 1700000000);
  FileAgeChecks checks(kInterval);
  const int64_t age = GetCheckedFileAge(F(u"a.xsl"));
  // Taken after the read, this moment is never earlier than the one from which the interval
  // counts. Once an interval has passed since it, the kept age must have run out.
  const auto first = std::chrono::steady_clock::now();  // after the reading
  SetAge(F(u"a.xsl"), 1700000100);
  // GetFileAge would renew the checked age and spoil the test, so the expected value is fetched
  // one level lower.
  const int64_t edited = win::FileAge(F(u"a.xsl"));  // read past the checked ages
  ASSERT_NE(edited, age);
  // Every check begun an interval after the last read reads again; poll
  // with a bound far above the interval.
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - first < std::chrono::seconds(20)) {
    // Determined before the check: if the interval had ended only during the check, an old answer
    // would still be right. Before it is due either answer passes; after that only the new age
    // does.
    const bool due = std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(kInterval);
    seen = GetCheckedFileAge(F(u"a.xsl")) == edited;
    EXPECT_TRUE(seen || !due);
    // The failure is noted already; going on would repeat it every 10 milliseconds until the
    // bound.
    if (due && !seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

// The checked ages belong to the root the drive letters map to: WINROOT
// changed, taken out or brought back is followed at the next check, whatever
// else the environment gains or loses meanwhile.
TEST_F(FilesTest, ACheckedAgeFollowsTheRoot) {
  // The pointer leads into the environment, which the calls below change, so the value is copied
  // into a string first. Set keeps an absent variable apart from an empty one. The destructor
  // restores it even when an ASSERT leaves the test early, and TearDown then finds its folder
  // again.
  const char* saved = std::getenv("WINROOT");
  struct TRestore {
    std::string Value;
    bool Set;
    ~TRestore() {
      if (Set) setenv("WINROOT", Value.c_str(), 1);
      else unsetenv("WINROOT");
      unsetenv("TAVRIK_FILESTEST_A");
      unsetenv("TAVRIK_FILESTEST_B");
    }
  } restore{saved ? saved : "", saved != nullptr};
  // Both roots are placed below the root in force at the start, so this line has to run before
  // WINROOT is changed for the first time.
  const std::string base = win::WinRoot() + "/roots-" + std::to_string(getpid());
  const std::string first = base + "/first", other = base + "/other";
  setenv("WINROOT", first.c_str(), 1);
  EnsureDirectory(dir);
  // The same drive-letter path names two different files, one below each root, and their ages are
  // 100 seconds apart. An answer kept for the wrong root is therefore seen at once.
  WriteAnsiStringToFile("x", F(u"a.xsl"));
  SetAge(F(u"a.xsl"), 1700000000);
  const int64_t age = GetFileAge(F(u"a.xsl"));
  setenv("WINROOT", other.c_str(), 1);
  EnsureDirectory(dir);
  WriteAnsiStringToFile("x", F(u"a.xsl"));
  SetAge(F(u"a.xsl"), 1700000100);
  const int64_t otherAge = GetFileAge(F(u"a.xsl"));
  ASSERT_NE(otherAge, age);
  setenv("WINROOT", first.c_str(), 1);

  FileAgeChecks checks(3600000);
  EXPECT_EQ(GetCheckedFileAge(F(u"a.xsl")), age);
  // The steps build on each other, as each starts from the environment the one before has left;
  // they cannot be reordered singly. The file exists only below the two test roots, so -1 is
  // expected whenever WINROOT is out or empty. Setting or removing other variables may move
  // WINROOT within the environment without changing its value, and the answer must hold then.
  struct {
    const char* Step;
    std::function<void()> Change;
    int64_t Expected;
  } steps[] = {
      {"changed", [&] { setenv("WINROOT", other.c_str(), 1); }, otherAge},
      {"changed back", [&] { setenv("WINROOT", first.c_str(), 1); }, age},
      {"a variable added", [&] { setenv("TAVRIK_FILESTEST_A", "1", 1); }, age},
      {"taken out and set last",
       [&] {
         unsetenv("WINROOT");
         setenv("WINROOT", other.c_str(), 1);
       },
       otherAge},
      {"a variable before it taken out", [&] { unsetenv("TAVRIK_FILESTEST_A"); }, otherAge},
      {"taken out", [&] { unsetenv("WINROOT"); }, -1},
      {"a variable added while out", [&] { setenv("TAVRIK_FILESTEST_B", "1", 1); }, -1},
      {"brought back", [&] { setenv("WINROOT", first.c_str(), 1); }, age},
      {"emptied", [&] { setenv("WINROOT", "", 1); }, -1},
      {"set again", [&] { setenv("WINROOT", other.c_str(), 1); }, otherAge},
  };
  for (const auto& s : steps) {
    s.Change();
    EXPECT_EQ(GetCheckedFileAge(F(u"a.xsl")), s.Expected) << s.Step;
    // The first check may have read the file anew; the second shows that the answer kept from it
    // belongs to the new root as well.
    EXPECT_EQ(GetCheckedFileAge(F(u"a.xsl")), s.Expected) << s.Step << ", again";
  }
  // The starting root must be in force again before UnmapPath, because base lies below that root
  // and is turned back into a drive-letter path through it.
  unsetenv("WINROOT");
  if (restore.Set) setenv("WINROOT", restore.Value.c_str(), 1);
  win::DeleteTree(win::UnmapPath(base));
}

TEST_F(FilesTest, WithoutAnIntervalEveryCheckReadsTheAge) {
  WriteAnsiStringToFile("x", F(u"a.xsl"));
  FileAgeChecks checks(0);
  for (int i = 0; i < 5; ++i) GetCheckedFileAge(F(u"a.xsl"));
  EXPECT_EQ(checks.Reads(), 5);
}

// Files of one folder whose names differ in one letter, more of them than
// a thread keeps at hand, and paths of any length: each check answers the
// file's own age, read once within the interval.
TEST_F(FilesTest, CheckedAgesOfManySimilarPathsAreEachTheirOwn) {
  std::vector<WideString> files;
  for (int i = 0; i < 300; ++i) {
    // Up to 39 filler letters vary the length of the path, while the number keeps each name
    // unique, also where the filler repeats after 40 files.
    WideString name = u"p" + WideString(size_t(i % 40), u'x') + u"-" + IntToStrW(i) + u".xsl";
    files.push_back(F(name));
    WriteAnsiStringToFile("x", files.back());
    // The ages lie a minute apart, so an answer taken from another file's entry cannot match by
    // chance.
    SetAge(files.back(), 1700000000 + i * 60);
  }
  std::vector<int64_t> ages;
  for (const WideString& file : files) ages.push_back(GetFileAge(file));
  FileAgeChecks checks(3600000);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(GetCheckedFileAge(files[i]), ages[i]) << i << ", " << round;
  // Two rounds over 300 files are 600 checks; the second round must be answered without any read.
  EXPECT_EQ(checks.Reads(), 300);
}
