/*
 * Reads, moves and finally deletes the temporary files uploaded with a request, and tests paths
 * against a list of allowed folders. An upload's path sits in the list until ClearFiles shifts it
 * to a second store; DeleteFiles goes through both and passes over borrowed paths. The folder test
 * stands apart: no upload method calls it.
 */
#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/XMLRequestFilesPrivate.h"
#include "platform/win/Paths.h"

namespace {

constexpr std::u16string_view kSource = u"TXMLRequest";

bool IsFolderSeparator(char16_t c) { return c == u'\\' || c == u'/' || c == u':'; }

// The folder without the trailing separator ("" when none).
WideString FolderPart(const WideString& path) {
  // For "C:\in\a.txt" the scan stops at 6 and the separator is dropped, which gives "C:\in". A
  // colon is kept, so "C:a.txt" gives "C:".
  size_t i = path.size();
  while (i > 0 && !IsFolderSeparator(path[i - 1])) --i;
  if (i > 0 && path[i - 1] != u':') --i;
  return path.substr(0, i);
}

// "X:" of the path after normalisation (a path without a drive is on the
// current folder's drive).
WideString DriveOf(const WideString& path) { return UpperW(win::NormalizePath(path).substr(0, 2)); }

}  // namespace

// ---- uploads ----------------------------------------------------------------------------

WideString TRequestUploads::GetFileContent(int32_t Index) const {
  FFiles.Get(Index);  // the list's index error for an index outside it
  WideString path = FFiles.GetValueFromIndex(Index);
  WideString text;
  ReadStringFromFile(text, path);  // booked into FileStats by the reader
  return text;
}

void TRequestUploads::SaveFile(int32_t Index, const WideString& Destination) {
  WideString source = FFiles.GetValueFromIndex(Index);
  WideString folder = FolderPart(Destination);
  if (!folder.empty() && !win::DirectoryExists(folder)) EnsureDirectory(folder);
  // Across drives the source is deleted only after the copy has returned, so a copy that raises
  // leaves the upload in place. The list keeps the old path, which DeleteFiles later skips as
  // absent.
  if (DriveOf(source) != DriveOf(Destination)) {
    if (win::FileExists(Destination)) FileDelete(Destination, true);
    FileCopy(source, Destination, true);
    FileDelete(source, false);
  } else {
    FileMove(source, Destination, true, true);
  }
}

void TRequestUploads::ClearFiles() {
  for (int i = 0; i < FFiles.GetCount(); ++i) FClearedFiles.push_back(FFiles.GetValueFromIndex(i));
  FFiles.Clear();
}

void TRequestUploads::BorrowFrom(const TRequestUploads& Source) {
  FFiles.Assign(Source.FFiles);
  // Starting from what Source itself borrowed lets a copy of a copy spare the first request's
  // files too.
  FBorrowedFiles = Source.FBorrowedFiles;
  for (int i = 0; i < Source.FFiles.GetCount(); ++i) FBorrowedFiles.insert(Source.FFiles.GetValueFromIndex(i));
}

void TRequestUploads::DeleteFiles(const ITraceRequest* Trace) {
  std::vector<WideString> paths = std::move(FClearedFiles);
  for (int i = 0; i < FFiles.GetCount(); ++i) paths.push_back(FFiles.GetValueFromIndex(i));
  for (const WideString& path : paths) {
    // A path listed twice is gone by its second turn and is skipped here.
    if (path.empty() || FBorrowedFiles.count(path) || !win::FileExists(path)) continue;
    try {
      FileDelete(path, false);
    } catch (...) {  // a file left behind does not fail the request
      TraceSwallowed(u"TXMLRequest", u"DeleteUploadedFiles - FileDelete");
    }
    if (LogLevelInfo) TraceInfo(LogSettings, Trace, kSource, u"Remainging file [" + path + u"] deleted");
  }
}

// ---- the allowed folders -------------------------------------------------------------------

void TRequestFileRoots::Check(const WideString& Operation, const WideString& Path) const {
  if (!FSet) return;
  // An empty folder name matches nothing, so a list of empty names refuses every path.
  for (const WideString& root : FRoots)
    if (!root.empty() && win::InsideFolder(Path, root)) return;
  throw Exception(u"TXMLRequest." + Operation + u" - the file lies outside the allowed folders: " + Path);
}
