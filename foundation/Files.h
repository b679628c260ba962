// File and path functions of the framework, on the Windows path layer
// (platform/win/Paths.h).
//
// Paths use the backslash. The file operations marked "booked" measure their
// own duration into FileStats while StatsActive is set, also when they fail.
// Failures raise Exception with the messages given below; a system error
// message is appended only when the system reported an error code.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win/Text.h"

class TWideStrings;

// ---- paths ------------------------------------------------------------------
// Directory, a backslash unless it is empty or ends with one, then the name
// without one leading backslash; then trailing set: a backslash is added to a
// non-empty result that lacks one; clear: one trailing backslash is removed.
WideString PathCombine(std::u16string_view directory, std::u16string_view name, bool trailingBackslash = false);
// The first part combined with each further part in turn.
WideString PathCombineN(const std::vector<WideString>& parts, bool trailingBackslash = false);
// Segments up to and including each backslash, then the rest; directory is
// the path up to and including its last backslash. The list is cleared first.
void SplitPath(std::u16string_view path, std::vector<WideString>& list, WideString& directory);
// Each leading "..\" drops one base segment; the rest is combined with what remains.
WideString ResolveRelativePath(std::u16string_view relativePath, const std::vector<WideString>& baseSegments);
// True without a drive ("C:") or a UNC server ("\\server"); "\x" is relative.
bool IsRelativePath(std::u16string_view path);
WideString ExpandPath(std::u16string_view path, std::u16string_view base);
WideString NormalizeSlashes(std::u16string_view path);
// The running module's full name (long-path prefixes removed), computed once.
WideString GetModuleName();
WideString GetModulePath();  // its folder, with the trailing backslash
// "yyyymmdd.hhnnss.zzz" + the microseconds within the millisecond + extension,
// inside a folder named by folderFormat when that is given. Never the same
// name twice in one process.
WideString UniqueFileName(std::u16string_view folderFormat, std::u16string_view extension);
// The name UniqueFileName forms for the date-time t, without the uniqueness rule.
WideString UniqueFileNameAt(double t, std::u16string_view folderFormat, std::u16string_view extension);
// Windows file mask: "*" and "?", case-insensitive; "*.*" matches every name.
bool MatchesMask(std::u16string_view name, std::u16string_view mask);

// The same on the framework's string list.
WideString PathCombineN(const TWideStrings& parts, bool trailingBackslash = false);
void SplitPath(std::u16string_view path, TWideStrings& list, WideString& directory);
WideString ResolveRelativePath(std::u16string_view relativePath, const TWideStrings& baseSegments);

// ---- directories -----------------------------------------------------------------
// Creates the directory with its missing parents; nothing for an empty name.
// Raises "Cannot create directory " + name (+ system message) on failure.
void EnsureDirectory(std::u16string_view directory);
// Appends the plain names matching the mask: subdirectories only, or files only.
void ListDirectory(std::u16string_view directory, std::u16string_view mask, std::vector<WideString>& list,
                   bool directories);
void ListDirectory(std::u16string_view directory, std::u16string_view mask, TWideStrings& list, bool directories);
// Deletes every file (FileDelete with the raise flag), then each
// subdirectory, then the directory (silently). Symbolic links are deleted,
// never followed.
void DeleteTree(std::u16string_view directory, bool raise);

// ---- files ------------------------------------------------------------------------
// Last write time as a Windows file time; -1 when absent, 0 for a directory. Booked.
// The age read also answers GetCheckedFileAge of the same file from now on.
int64_t GetFileAge(std::u16string_view fileName);

// ---- file ages checked for changes ---------------------------------------------------
// Whether a file changed since it was read is asked on every request (stylesheets,
// scripts, services and security files, locale files). Such a check takes the age
// that any thread of the process read at most FileAgeInterval milliseconds ago,
// so a change is seen within that time, and each file is read once per interval
// however many requests ask. 0: every check reads the age. 1000 unless set.
extern std::atomic<int64_t> FileAgeInterval;
// GetFileAge for such a check (booked when it reads the age).
int64_t GetCheckedFileAge(std::u16string_view fileName);
// Every file's next check reads its age again (as after an edit that must be
// seen at once).
void ForgetFileAges();
// Strict: never overwrites, raises on failure; otherwise overwrites and answers false. Booked.
bool FileCopy(std::u16string_view source, std::u16string_view destination, bool strict);
bool FileDelete(std::u16string_view fileName, bool raise);                                             // booked
bool FileMove(std::u16string_view source, std::u16string_view destination, bool replace, bool raise);  // booked
// The whole file as bytes. Booked.
void ReadAnsiStringFromFile(AnsiString& text, std::u16string_view fileName);
// UTF-16 after the bytes FF FE, else 8-bit text of the system code page. Booked.
void ReadStringFromFile(WideString& text, std::u16string_view fileName);
// UTF-16LE. Replace set, or a new file: created (folders too) with FF FE
// first. Replace clear on an existing file: appended without a mark. A new
// file appears with its mark already in it, so concurrent appenders (threads
// or processes) write one mark and lose no text. Raise clear: a failure
// answers false. Booked.
bool WriteUnicodeStringToFile(std::u16string_view text, std::u16string_view fileName, bool replace, bool raise);
// Creates or truncates the file (folders too) and writes the bytes. Booked.
// Raises "Cannot create file " + name + " " + system message, or
// "Cannot write file " + name + " " + system message.
void WriteAnsiStringToFile(const AnsiString& text, std::u16string_view fileName);
// The bytes as the whole new content of the file, readable by this user only
// (mode 0600): written to a temporary file beside it and renamed over it, so
// a reader finds the old content or the new, never a part. Folders are made.
// Booked. Raises as WriteAnsiStringToFile.
void WritePrivateFile(const AnsiString& bytes, std::u16string_view fileName);
// Unicode: a new UTF-16 file with its mark; else the system code page.
void WriteStringToFile(std::u16string_view text, std::u16string_view fileName, bool unicode);
// Gives the text the declaration <?xml version="1.0" encoding="ISO-8859-15"?>
// and writes it in ISO-8859-15, with character references for what that
// lacks, so it reads back unchanged.
void SaveXMLToFile(std::u16string_view xml, std::u16string_view fileName);
// The same written with WritePrivateFile.
void SavePrivateXMLToFile(std::u16string_view xml, std::u16string_view fileName);
// ISO-8859-15 bytes of text, characters it lacks as "&#N;".
AnsiString WideToIso885915Xml(std::u16string_view text);
