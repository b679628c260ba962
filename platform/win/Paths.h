// Windows paths on Linux.
//
// Paths stay in Windows form inside the program and are mapped here, at the
// OS boundary: drive X: is $WINROOT/x (WINROOT defaults to
// ~/.local/share/winroot), drive Z: is "/", "\" and "/" both separate, and a
// path without a drive is on Z: (so a POSIX absolute path means itself, and a
// relative path is taken from the current folder). Each segment is looked up
// case-insensitively: an exact match first, else a case-insensitive match of
// an existing entry, else the segment as written (so a new file takes the
// case of the folders that exist).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/Text.h"

namespace win {

// The folder drives are mapped under.
std::string WinRoot();

// Lexical Windows form: drive letter upper-cased, "\" separators, "." and
// ".." resolved (never above the drive root). A path without a drive gets
// the drive and folder of the current folder.
WideString NormalizePath(std::u16string_view path);

// The POSIX path a Windows path names, with the case-insensitive lookup.
std::string MapPath(std::u16string_view path);
// The POSIX path a Windows path names with every segment as written (no
// look-up): what exists there is the exact match.
std::string MapPathAsWritten(std::u16string_view path);
// The Windows form of a POSIX path ("Z:\..." unless it lies under WINROOT).
WideString UnmapPath(const std::string& posixPath);

// True when Path lies inside Root (or is Root itself), after "..", drive
// letters, case and symbolic links are resolved.
bool InsideFolder(std::u16string_view path, std::u16string_view root);

bool FileExists(std::u16string_view path);  // a file, not a folder
bool DirectoryExists(std::u16string_view path);
// Creates every missing folder of Path; false when one cannot be made.
bool ForceDirectories(std::u16string_view path);
bool DeleteFile(std::u16string_view path);
bool RemoveDirectory(std::u16string_view path);
// Moves or renames; falls back to copy and delete across file systems.
// Refuses to replace an existing target unless replaceExisting.
bool MoveFile(std::u16string_view from, std::u16string_view to, bool replaceExisting = false);
bool CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);
// Deletes a folder and everything in it; symbolic links are removed, never
// followed. An empty or blank path (which would name the current folder) is
// refused: false, nothing deleted.
bool DeleteTree(std::u16string_view path);
// stat of what a Windows path names (symbolic links followed).
bool StatPath(std::u16string_view path, struct stat& st);
// A file time as a Windows file time (100 ns units since 1601).
int64_t ToFileTime(const struct timespec& ts);
// Last write time as a Windows file time (100 ns units since 1601), or -1.
int64_t FileAge(std::u16string_view path);
int64_t FileSize(std::u16string_view path);  // -1 when absent
// Names (not paths) of the entries of a folder; "." and ".." are left out.
std::vector<WideString> ListFolder(std::u16string_view path);

// The full Windows path of the running program.
WideString ModuleFileName();
// The current folder in Windows form, ending without a separator.
WideString CurrentFolder();

}  // namespace win
