// The files of a request: the files the client uploaded with it
// (TRequestUploads) and the folders its files may be sent from and saved
// to (TRequestFileRoots).
//
// Lifetime: parts of their request (TXMLRequest), made and freed with it.
// Threads: the request's own thread.
#pragma once

#include <set>
#include <vector>

#include "foundation/Trace.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// The uploaded files as "name=temporary path" items. The temporary files
// are the request's: DeleteFiles, called as the request ends, deletes those
// still there, also those ClearFiles took off the list, but never those a
// copy of a request borrowed from its original (BorrowFrom), which the
// original deletes.
class TRequestUploads {
 public:
  TWideStrings& Files() { return FFiles; }
  int32_t GetFileCount() const { return FFiles.GetCount(); }
  WideString GetFileName(int32_t Index) const { return FFiles.GetName(Index); }
  // The text of the file (the list's index error outside it).
  WideString GetFileContent(int32_t Index) const;
  // Moves the file to Destination (a copy and a delete across drives),
  // making its folder when absent.
  void SaveFile(int32_t Index, const WideString& Destination);
  // Empties the list; the files go with the others.
  void ClearFiles();
  // Lists the files of Source, which stay Source's to delete.
  void BorrowFrom(const TRequestUploads& Source);
  // Deletes this request's temporary files still there; a file that cannot
  // be deleted stays (a warning line). Trace names the request in the lines.
  void DeleteFiles(const ITraceRequest* Trace);

 private:
  TWideStrings FFiles;
  std::set<WideString> FBorrowedFiles;
  std::vector<WideString> FClearedFiles;
};

// Never set (requests built inside the server), any file passes: the
// callers confine the names themselves. Once set (by the host, on every
// request: the application's root, data and temporary folders), a file
// outside all of them is refused, and a list without folders refuses
// every file.
class TRequestFileRoots {
 public:
  void Set(std::vector<WideString> Roots) {
    FRoots = std::move(Roots);
    FSet = true;
  }
  const std::vector<WideString>& Roots() const { return FRoots; }
  bool IsSet() const { return FSet; }
  // Raises "TXMLRequest.<Operation> - the file lies outside the allowed
  // folders: <Path>" unless the path may be used.
  void Check(const WideString& Operation, const WideString& Path) const;

 private:
  std::vector<WideString> FRoots;
  bool FSet = false;
};
