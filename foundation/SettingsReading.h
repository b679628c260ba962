// The reading of the main configuration's settings through the settings
// table (foundation/SettingsTable.h), with the problems it finds, located
// as the configuration check locates its own (foundation/ConfigCheck.h).
#pragma once

#include "foundation/ConfigCheck.h"
#include "foundation/SettingsTable.h"

// The settings of the main configuration (Root: its document or root
// element; FileName: its file, as the problems name it) with the problems
// found: a bad value of a setting without a fallback is a Fatal problem
// (and the setting keeps its default), one with a fallback a warning.
struct TSettingsReading {
  std::shared_ptr<const TServerSettings> Settings;
  TConfigProblems Problems;
};
TSettingsReading ParseServerSettings(IXMLCursor* Root, const WideString& FileName);
// The table's checks of the Params of the DataSource elements of another
// data-sources document (Root; FileName names it), as ParseServerSettings
// checks the main configuration's: the problems found are added to
// Problems, each Fatal.
void CheckDataSourceSettings(IXMLCursor* Root, const WideString& FileName, TConfigProblems& Problems);
