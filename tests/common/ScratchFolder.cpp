/*
 * Gives a test a folder whose name comes from the process id and the running test, so parallel
 * processes do not meet. Names in use are kept in a set under a lock, and a second folder of the
 * same test gets a number. The name enters the set before the folder is emptied and leaves it
 * after the folder is removed.
 */
#include "tests/common/ScratchFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/win/Paths.h"

namespace testsupport {

namespace {

WideString TempFolder() {
  WideString folder = win::UnmapPath(std::filesystem::temp_directory_path().string());
  if (folder.empty() || folder.back() != u'\\') folder += u'\\';
  return folder;
}

// "<pid>_<suite>_<test>", with no "/" of a parameterised test's name.
WideString NameFor(int pid) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  WideString name = u"tavrik_" + IntToStrW(pid) + u"_" + Utf8ToWide(info ? info->test_suite_name() : "none") + u"_" +
                    Utf8ToWide(info ? info->name() : "none");
  // A "/" would split the name into nested folders.
  for (char16_t& c : name)
    if (c == u'/') c = u'_';
  return name;
}

// The folders held now, so that two of one test differ.
std::mutex heldLock;
std::set<WideString> held;

}  // namespace

ScratchFolder::ScratchFolder() : ScratchFolder(TempFolder()) {}

ScratchFolder::ScratchFolder(const WideString& parent) {
  const WideString base = parent + NameFor(getpid());
  {
    std::lock_guard<std::mutex> guard(heldLock);
    path_ = base;
    // With the base name held, n starts at 2 and gives "_2", then "_3".
    for (int n = 2; held.count(path_); ++n) path_ = base + u"_" + IntToStrW(n);
    held.insert(path_);
  }
  posix_ = win::MapPath(path_);
  path_ += u"\\";
  std::error_code ec;
  // Clears what an earlier process with the same id may have left.
  std::filesystem::remove_all(posix_, ec);
  if (!win::ForceDirectories(path_)) ADD_FAILURE() << "cannot make the folder " << posix_;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  std::filesystem::remove_all(posix_, ec);
  std::lock_guard<std::mutex> guard(heldLock);
  // The set holds names without the final backslash, so it is cut off here.
  held.erase(path_.substr(0, path_.size() - 1));
}

WideString ScratchFolder::PathFor(int pid) { return TempFolder() + NameFor(pid) + u"\\"; }

}  // namespace testsupport
