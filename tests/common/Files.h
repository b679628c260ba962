// Files a test writes and reads back: whole files, the files a run left in
// a folder (its logs), scratch files, files named by their Windows path and
// their times.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/Text.h"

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

// Writes Text as the whole file (its folders are made).
void WriteText(const WideString& file, const std::string& text);
// The bytes of the file; empty when it cannot be read.
std::string ReadText(const WideString& file);
// The file's permission bits; 0 when it is absent.
unsigned ModeOf(const WideString& file);
// Sets the file's modification time (seconds since the epoch), so that two
// versions written within one clock tick still differ.
void SetFileTime(const WideString& file, time_t seconds);
// Replaces the file whole with Text aged Seconds (a temporary file renamed
// over it, as an editor or the server does).
void ReplaceFile(const WideString& file, const std::string& text, time_t seconds);

}  // namespace testsupport
