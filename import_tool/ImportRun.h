// The import run: extracts a zipped Access database, checks it, opens the
// connections and runs the copy its file name calls for.
#pragma once

#include "import_tool/CopyRules.h"
#include "platform/win/Text.h"

void ImportArchive(const WideString& archivePath);
void OpenImportConnections(TImportRun& run);

// The database name an archive's file name stands for ("VNDATAS-0001.ZIP"
// gives "VNDATAS.mdb", "BDCOMMUN.ZIP" gives "BDCOMMUN.MDB").
WideString DatabaseNameOfArchive(const WideString& upperFileName);
// The file-name part of a path.
WideString ExtractFileName(const WideString& path);
