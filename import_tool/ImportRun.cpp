/*
 * Runs one import from archive to finished copy. ImportArchive derives the database name from the
 * archive's name, extracts into the fixed folder and goes on only if exactly one file came out and
 * both databases exist. It then opens the connections and picks the copy by database name. The
 * TImportRun carries connections, counts and the log name between these steps. Progress goes to
 * the general log, and errors pass through to the caller.
 */
#include "import_tool/ImportRun.h"

#include "import_tool/CommandRunner.h"
#include "import_tool/ImportLog.h"
#include "import_tool/Zip.h"
#include "platform/win/Paths.h"

namespace {
const char16_t kJetHead[] = u"Provider=Microsoft.Jet.OLEDB.4.0;User ID=admin;Data Source=";
const char16_t kJetShare[] = u";Mode=Share Deny None;";
const char16_t kJetTail[] = u"Extended Properties=\"\";Persist Security Info=False;Jet OLEDB:System database=\"\";";
const char16_t kJetSourceTail[] =
    u"Jet OLEDB:Registry Path=\"\";Jet OLEDB:Database Password=\"\";Jet OLEDB:Engine Type=4;"
    u"Jet OLEDB:Database Locking Mode=0;Jet OLEDB:Global Partial Bulk Ops=2;"
    u"Jet OLEDB:Global Bulk Transactions=1;Jet OLEDB:New Database Password=\"\";"
    u"Jet OLEDB:Create System Database=False;Jet OLEDB:Encrypt Database=False;"
    u"Jet OLEDB:Don't Copy Locale on Compact=False;Jet OLEDB:Compact Without Replica Repair=False;Jet OLEDB:SFP=False";
}  // namespace

WideString ExtractFileName(const WideString& path) {
  size_t p = path.find_last_of(u"\\/:");
  return p == WideString::npos ? path : path.substr(p + 1);
}

WideString DatabaseNameOfArchive(const WideString& name) {
  WideString db = StringReplaceW(name, u"ZIP", u"MDB", true, true);
  // Positions count from 1. In VNDATAS-0001.ZIP the dash is at 8, so the first 7 characters are
  // kept. A dash in first place would leave an empty name, so the plain ZIP to MDB replacement
  // stands then.
  size_t dash = PosW(u"-", name);
  if (dash >= 2) db = CopyW(name, 1, ptrdiff_t(dash) - 1) + u".mdb";
  return db;
}

void OpenImportConnections(TImportRun& run) {
  run.TargetConnection = CreateImportConnection();
  run.TargetConnection->SetConnectionString(kJetHead + run.TargetPath + kJetShare + kJetTail);
  run.TargetConnection->Open();
  WriteImportLog(u"", u"CONNECTION ADO FICHIER VO OK");
  run.Command = run.TargetConnection->CreateCommand();
  run.SourceConnection = CreateImportConnection();
  // Only the string is set; the source opens with its first query, while the target is opened
  // above.
  run.SourceConnection->SetConnectionString(kJetHead + run.DestinationPath + kJetShare + kJetTail + kJetSourceTail);
  WriteImportLog(u"", u"CONNECTION ADO FICHIER NEWBD OK : " + run.DestinationPath);
}

void ImportArchive(const WideString& archivePath) {
  TImportRun run;
  run.TargetPath = kTargetDatabase;
  WriteImportLog(u"", u"");
  if (win::FileExists(run.TargetPath)) WriteImportLog(u"", u"FICHIER BDVO EXISTE");
  WideString name = UpperAZ(ExtractFileName(archivePath));
  WriteImportLog(u"", u"FICHIER ZIP : " + name);
  run.DestinationPath = kExtractFolder + DatabaseNameOfArchive(name);
  WriteImportLog(u"", u"FICHIER Destination : " + run.DestinationPath);
  // Removes a leftover from an earlier run, so that finding the file after extraction shows it
  // came from this archive.
  if (win::FileExists(run.DestinationPath)) win::DeleteFile(run.DestinationPath);

  {
    TZip zip;
    zip.SetZipFileName(archivePath);
    zip.ExtractDir = kExtractFolder;
    run.ExtractedCount = zip.Extract();
  }
  WriteImportLog(u"", u"FICHIER EXTRAIT : " + IntToStrW(run.ExtractedCount));
  // An archive that yields nothing is not treated as an error: the command is requested and the
  // run ends.
  if (run.ExtractedCount == 0) {
    CommandRunner().Open(u"iisReset");
    return;
  }
  bool target = win::FileExists(run.TargetPath);
  bool destination = win::FileExists(run.DestinationPath);
  if (target) WriteImportLog(u"", u"FICHIER VO : " + run.TargetPath);
  if (destination) WriteImportLog(u"", u"FICHIER NEWDB : " + run.DestinationPath);
  if (run.ExtractedCount != 1 || !destination || !target) return;

  WriteImportLog(u"", u"FICHIER EXTRAIT OK");
  OpenImportConnections(run);
  // Upper-cased again because the dash rule adds a lower-case .mdb.
  WideString db = UpperAZ(ExtractFileName(run.DestinationPath));
  if (db == u"BDDATAS.MDB") {
    ImportUsedVehicles(run);
    // Drops the last row's progress so that the summary stands alone in the site log.
    WriteImportLog(run.SiteLogName, u"");
    WriteImportLog(run.SiteLogName, u"Insertion VO : " + IntToStrW(run.VOCount) + u" enrg. " + u"- FreVO : " +
                                        IntToStrW(run.FreVOCount) + u" enrg. " + u"- Images : " +
                                        IntToStrW(run.ImageCount) + u" enrg.");
  } else if (db == u"VNDATAS.MDB") {
    ImportNewVehicles(run);
    WriteImportLog(run.SiteLogName, u"Insertion VN : " + IntToStrW(run.VNCount) + u" enrg. ");
  } else if (db == u"BDCOMMUN.MDB") {
    ImportEquipments(run);
    WriteImportLog(run.SiteLogName, u"");
    WriteImportLog(run.SiteLogName, u"Insertion Equipements : " + IntToStrW(run.EquipmentCount) + u" enrg.");
  } else {
    // An unknown database name ends the run without copying and without the closing OK.
    return;
  }
  WriteImportLog(u"", u"");
  // Reached only after a copy has finished; early returns and exceptions leave the general log
  // without it.
  WriteImportLog(u"", u"OK");
}
