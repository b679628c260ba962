// Files a test writes and reads back: whole files, the files a run left in
// a folder (its logs), scratch files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The bytes of a file that another thread is still writing: read again
// until they hold Last (at most about ten seconds), then as they are.
std::string ReadFileOnceWritten(const std::filesystem::path& path, const std::string& last);
// The regular files below a folder, at any depth; none when it is absent.
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& folder);
// Writes Content to a file of that name in the test's temporary folder and
// returns its path.
std::string TempFile(const std::string& name, const std::string& content);

}  // namespace testsupport
