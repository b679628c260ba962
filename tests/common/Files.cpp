/*
 * Reads, writes and dates whole files for tests, by POSIX path or by Windows path. Windows paths
 * go through win::MapPath before the standard library or a system call sees them. Reads do not
 * report a failure: a file that is not there gives an empty text, so a poll may begin before the
 * file exists. Replacing a file writes and dates a sibling first and renames it last.
 */
#include "tests/common/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/win/Paths.h"
#include "tests/common/Wait.h"

namespace testsupport {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string ReadFileOnceWritten(const std::filesystem::path& path, const std::string& last) {
  std::string text;
  WaitUntil(
      [&] {
        // Kept outside the lambda, so on a timeout the caller gets the last, perhaps partial,
        // read.
        text = ReadFile(path);
        return text.find(last) != std::string::npos;
      },
      std::chrono::seconds(10));
  return text;
}

std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(folder))
    for (auto& entry : std::filesystem::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

std::string TempFile(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

void WriteText(const WideString& file, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(win::MapPath(file)).parent_path());
  std::ofstream(win::MapPath(file), std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const WideString& file) { return ReadFile(win::MapPath(file)); }

unsigned ModeOf(const WideString& file) {
  struct stat st {};
  if (::stat(win::MapPath(file).c_str(), &st) != 0) return 0;
  // Drops the file type bits: 0100644 gives 0644.
  return unsigned(st.st_mode & 0777);
}

void SetFileTime(const WideString& file, time_t seconds) {
  // Access time first, modification time second; both get the same second.
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, win::MapPath(file).c_str(), times, 0), 0);
}

void ReplaceFile(const WideString& file, const std::string& text, time_t seconds) {
  const WideString temporary = file + u".new";
  WriteText(temporary, text);
  // Dated before the rename, so the file does not appear under its final name with another time.
  SetFileTime(temporary, seconds);
  ASSERT_TRUE(win::MoveFile(temporary, file, true));
}

}  // namespace testsupport
