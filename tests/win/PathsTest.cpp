/*
 * Checks how Windows paths are mapped onto a Unix file tree, and the file operations built on that
 * mapping. The fixture points WINROOT at a folder of its own, where drive C: is the subfolder "c";
 * tests create files there by their Unix names and look them up by their Windows names. Several
 * tests change the tree or WINROOT between two look-ups, because mappings and folder listings are
 * kept and must not go stale.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/win/Paths.h"

namespace {

// Gives each test an empty drive C: and removes the whole root afterwards. WINROOT belongs to the
// process, so these tests can't run side by side in threads of one program.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's trees.
    root_ = std::string(TAVRIK_BINARY_DIR) + "/winroot/paths-" + std::to_string(getpid());
    // Has to come before the first win:: call that maps a drive path, or C: would be created under
    // another root.
    setenv("WINROOT", root_.c_str(), 1);
    ASSERT_TRUE(win::ForceDirectories(u"C:\\"));
  }
  // Also runs when SetUp stopped at its assertion. The root lies above the drive folders, so
  // UnmapPath is needed to give DeleteTree a Windows name for it.
  void TearDown() override { win::DeleteTree(win::UnmapPath(root_)); }
  // Takes a Unix path, so the file gets exactly the case written here. Its single byte is what the
  // FileSize check counts.
  static void Touch(const std::string& p) { std::ofstream(p) << "x"; }
  std::string root_;
};

}  // namespace

TEST_F(PathsTest, DriveMapping) {
  // The new root holds nothing but "c", so the remaining segments match no folder and are taken as
  // written.
  EXPECT_EQ(win::MapPath(u"C:\\windows\\temp\\x.zip"), root_ + "/c/windows/temp/x.zip");
  EXPECT_EQ(win::MapPath(u"d:/a/b"), root_ + "/d/a/b");
  EXPECT_EQ(win::MapPath(u"Z:\\tmp\\x"), "/tmp/x");
  EXPECT_EQ(win::MapPath(u"/tmp/x"), "/tmp/x");
  EXPECT_EQ(win::MapPath(u"C:\\a\\..\\..\\b"), root_ + "/c/b");  // never above the drive root
  // Normalizing raises the drive letter, turns slashes round and drops ".", but keeps a trailing
  // backslash.
  EXPECT_EQ(win::NormalizePath(u"c:/a/./b\\"), u"C:\\a\\b\\");
  EXPECT_EQ(win::UnmapPath(root_ + "/c/a/b"), u"C:\\a\\b");
  // A Unix path outside the WINROOT drives is named through Z:, which stands for the Unix root.
  EXPECT_EQ(win::UnmapPath("/etc/hosts"), u"Z:\\etc\\hosts");
}

// Paths checked again and again keep their mapping per thread: a new
// WINROOT must still be followed.
TEST_F(PathsTest, RepeatedLookUpsFollowWinRoot) {
  ASSERT_TRUE(win::ForceDirectories(u"C:\\Shop"));
  Touch(root_ + "/c/Shop/Services.xml");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(win::MapPathAsWritten(u"C:\\Shop\\..\\Shop\\Services.xml"), root_ + "/c/Shop/Services.xml");
    EXPECT_TRUE(win::FileExists(u"C:\\Shop\\Services.xml"));
  }
  const std::string other = root_ + "-other";
  // Nothing tells the mapping code about this change; a kept mapping has to be checked against the
  // current WINROOT, or the next line would still get the old root.
  setenv("WINROOT", other.c_str(), 1);
  EXPECT_EQ(win::MapPathAsWritten(u"C:\\Shop\\..\\Shop\\Services.xml"), other + "/c/Shop/Services.xml");
  EXPECT_FALSE(win::FileExists(u"C:\\Shop\\Services.xml"));
  // Going back must work too: an answer of "missing" found under the other root must not stick to
  // the same Windows path.
  setenv("WINROOT", root_.c_str(), 1);
  EXPECT_TRUE(win::FileExists(u"C:\\Shop\\Services.xml"));
}

TEST_F(PathsTest, SegmentsAreFoundWhateverTheirCase) {
  ASSERT_TRUE(win::ForceDirectories(u"C:\\Windows\\Temp\\VOImport"));
  Touch(root_ + "/c/Windows/Temp/VOImport/BDDATAS.MDB");
  EXPECT_TRUE(win::FileExists(u"c:\\windows\\temp\\voimport\\bddatas.mdb"));
  EXPECT_TRUE(win::DirectoryExists(u"C:\\WINDOWS\\TEMP\\voimport\\"));
  // a new file takes the case of the folders that exist
  EXPECT_EQ(win::MapPath(u"c:\\windows\\temp\\voimport\\new.log"), root_ + "/c/Windows/Temp/VOImport/new.log");
  // the exact name wins over a case-insensitive one
  Touch(root_ + "/c/Windows/Temp/VOImport/bddatas.mdb");
  // Two files now differ only by case. The exact one must be picked, whichever the folder lists
  // first.
  EXPECT_EQ(win::MapPath(u"C:\\Windows\\Temp\\VOImport\\bddatas.mdb"), root_ + "/c/Windows/Temp/VOImport/bddatas.mdb");
}

// Folders not changed for a while have their listing kept; a change to the
// folder (a new entry, a rename) must be seen by the next look-up.
TEST_F(PathsTest, KeptFolderListingsFollowTheFolder) {
  ASSERT_TRUE(win::ForceDirectories(u"C:\\Site\\Data"));
  const std::string dir = root_ + "/c/Site/Data";
  Touch(dir + "/Old.txt");
  // Access and modification time, both long past. A folder changed just now does not get its
  // listing kept, so without this the test would not reach the kept listing at all.
  const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), past, 0), 0);
  EXPECT_FALSE(win::FileExists(u"c:\\site\\data\\NEW.TXT"));  // the listing is kept now
  EXPECT_EQ(win::FileAge(u"c:\\site\\data\\new.txt"), -1);
  EXPECT_EQ(win::MapPath(u"c:\\site\\data\\OLD.TXT"), dir + "/Old.txt");
  // Creating the entry renews the folder's modification time, which is the sign that the listing
  // is out of date.
  Touch(dir + "/New.txt");
  EXPECT_TRUE(win::FileExists(u"c:\\site\\data\\NEW.TXT"));
  EXPECT_EQ(win::MapPath(u"C:\\SITE\\DATA\\new.txt"), dir + "/New.txt");
  EXPECT_GT(win::FileAge(u"c:\\site\\data\\new.txt"), 0);
  // Back-dated once more so that the look-up of old.txt can keep a listing again; the rename that
  // follows must then make that one stale.
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), past, 0), 0);
  EXPECT_TRUE(win::FileExists(u"c:\\site\\data\\old.txt"));
  ASSERT_EQ(rename((dir + "/Old.txt").c_str(), (dir + "/Renamed.txt").c_str()), 0);
  EXPECT_FALSE(win::FileExists(u"c:\\site\\data\\old.txt"));
  EXPECT_EQ(win::MapPath(u"c:\\site\\data\\RENAMED.txt"), dir + "/Renamed.txt");
  // a missing folder on the way: the rest is taken as written
  EXPECT_EQ(win::MapPath(u"c:\\site\\none\\X.txt"), root_ + "/c/Site/none/X.txt");
  EXPECT_FALSE(win::DirectoryExists(u"c:\\site\\none"));
  EXPECT_TRUE(win::DirectoryExists(u"c:\\SITE\\data"));
}

TEST_F(PathsTest, InsideFolderResolvesDotsAndLinks) {
  ASSERT_TRUE(win::ForceDirectories(u"C:\\app\\data"));
  ASSERT_TRUE(win::ForceDirectories(u"C:\\secret"));
  EXPECT_TRUE(win::InsideFolder(u"C:\\app\\data\\x.txt", u"C:\\app"));
  // The folder counts as inside itself, whatever the case or a trailing backslash.
  EXPECT_TRUE(win::InsideFolder(u"c:\\APP", u"C:\\app\\"));
  EXPECT_FALSE(win::InsideFolder(u"C:\\app\\..\\secret\\x", u"C:\\app"));
  // The folder's name is a plain prefix of this path, so comparing characters without regard to
  // segment ends would wrongly accept it.
  EXPECT_FALSE(win::InsideFolder(u"C:\\application\\x", u"C:\\app"));
  EXPECT_FALSE(win::InsideFolder(u"D:\\app\\x", u"C:\\app"));
  EXPECT_FALSE(win::InsideFolder(u"/etc/passwd", u"C:\\app"));
  // By its text the path below stays within the folder; only resolving the link shows that it
  // leads to C:\secret. The last segment, x, does not exist, so that must not stop the resolving.
  ASSERT_EQ(symlink((root_ + "/c/secret").c_str(), (root_ + "/c/app/data/link").c_str()), 0);
  EXPECT_FALSE(win::InsideFolder(u"C:\\app\\data\\link\\x", u"C:\\app"));
}

TEST_F(PathsTest, DeleteTreeNeverFollowsLinks) {
  ASSERT_TRUE(win::ForceDirectories(u"C:\\keep"));
  Touch(root_ + "/c/keep/precious");
  ASSERT_TRUE(win::ForceDirectories(u"C:\\gone\\sub"));
  Touch(root_ + "/c/gone/sub/f");
  // Deleting the tree has to remove the link itself. Descending through it would delete the file
  // in C:\keep.
  ASSERT_EQ(symlink((root_ + "/c/keep").c_str(), (root_ + "/c/gone/link").c_str()), 0);
  EXPECT_TRUE(win::DeleteTree(u"C:\\gone"));
  EXPECT_FALSE(win::DirectoryExists(u"C:\\gone"));
  EXPECT_TRUE(win::FileExists(u"C:\\keep\\precious"));
}

// An empty path would name the current folder: DeleteTree refuses it, as a
// fixture's TearDown after a SetUp that failed early passes it.
TEST_F(PathsTest, DeleteTreeRefusesAnEmptyPath) {
  std::string work = root_ + "/work";
  ASSERT_TRUE(win::ForceDirectories(win::UnmapPath(work)));
  Touch(work + "/precious");
  // The current folder is moved to a throwaway one, so that an empty path taken for "here" would
  // cost only the file made above.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(work.c_str()), 0);
  // The results are checked only after the old folder is current again, as TearDown deletes this
  // one.
  bool empty = win::DeleteTree(u""), blank = win::DeleteTree(u"  ");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_FALSE(empty);
  EXPECT_FALSE(blank);
  EXPECT_EQ(access((work + "/precious").c_str(), F_OK), 0);
}

TEST_F(PathsTest, MoveCopyDeleteAndAge) {
  Touch(root_ + "/c/a.txt");
  EXPECT_GT(win::FileAge(u"C:\\a.txt"), 116444736000000000LL);
  EXPECT_EQ(win::FileSize(u"C:\\A.TXT"), 1);
  // The last argument means opposite things in the two calls: for CopyFile true refuses an
  // existing target, so the second copy fails; for MoveFile true allows replacing it.
  EXPECT_TRUE(win::CopyFile(u"C:\\a.txt", u"C:\\b.txt", true));
  EXPECT_FALSE(win::CopyFile(u"C:\\a.txt", u"C:\\b.txt", true));
  EXPECT_FALSE(win::MoveFile(u"C:\\a.txt", u"C:\\b.txt"));
  EXPECT_TRUE(win::MoveFile(u"C:\\a.txt", u"C:\\b.txt", true));
  EXPECT_FALSE(win::FileExists(u"C:\\a.txt"));
  // across file systems (the build folder and /dev/shm usually differ)
  if (access("/dev/shm", W_OK) == 0) {
    // A rename cannot cross file systems, so this move has to fall back on copying the file and
    // removing the source. The process id keeps names apart in the shared folder.
    std::string shm = "/dev/shm/tavrik-move-" + std::to_string(getpid());
    EXPECT_TRUE(win::MoveFile(u"C:\\b.txt", win::UnmapPath(shm)));
    EXPECT_TRUE(win::FileExists(win::UnmapPath(shm)));
    EXPECT_TRUE(win::DeleteFile(win::UnmapPath(shm)));
  }
  EXPECT_EQ(win::FileAge(u"C:\\missing"), -1);
}

TEST(ModuleFileName, IsTheRunningProgram) {
  WideString m = win::ModuleFileName();
  // The program lies outside the WINROOT drives, hence Z:. The next check ties the test to the
  // program's name: renaming the test_win binary breaks it.
  EXPECT_EQ(m.substr(0, 2), u"Z:");
  EXPECT_NE(m.find(u"test_win"), WideString::npos);
}
