// The three table copies of the import run and the SQL literal forms they
// write values in.
#pragma once

#include <cstdint>
#include <memory>

#include "import_tool/ImportDatabase.h"
#include "platform/com/Variant.h"
#include "platform/win/Text.h"

// The state of one import run, shared by the run and its copies.
struct TImportRun {
  WideString TargetPath;
  WideString DestinationPath;
  int32_t ExtractedCount = 0;
  std::unique_ptr<TImportConnection> TargetConnection;
  std::unique_ptr<TImportConnection> SourceConnection;
  std::unique_ptr<TImportCommand> Command;
  WideString SiteLogName;
  // Source row counts (rows read, not rows stored).
  int32_t VOCount = 0, FreVOCount = 0, ImageCount = 0, VNCount = 0, EquipmentCount = 0;
};

// Empty text gives Null; otherwise the text in single quotes, quotes doubled.
WideString SqlText(const WideString& value);
// Empty text gives Null; otherwise the text with "," turned into ".".
// The result of any other value may stand in a statement only when it
// passes IsSqlNumber.
WideString SqlNumber(const WideString& value);
// A decimal number (-, digits, optional point and digits, optional
// exponent) or the words True and False.
bool IsSqlNumber(const WideString& literal);
// Null gives Null; otherwise "#mm/dd/yyyy#" (the time of day dropped).
WideString SqlDate(const Variant& value);

// Upper-cases the letters a-z only.
WideString UpperAZ(const WideString& s);

// The site rules: site from the most frequent Site value, its corrections
// and its id offset.
WideString CorrectUsedSite(const WideString& site);
WideString CorrectNewSite(const WideString& site);
int32_t UsedSiteOffset(const WideString& site);
int32_t NewSiteOffset(const WideString& site);  // with the 1000000 added

void ImportUsedVehicles(TImportRun& run);
void ImportNewVehicles(TImportRun& run);
void ImportEquipments(TImportRun& run);
