// The import tool's fixed paths and its progress logs.
#pragma once

#include <functional>

#include "platform/win/Text.h"

// Fixed paths of the tool (Windows form, mapped by the path layer).
inline constexpr char16_t kTargetDatabase[] = u"c:\\projects\\bdvo\\bdmarlune.mdb";
inline constexpr char16_t kExtractFolder[] = u"c:\\windows\\temp\\VOImport\\";
inline constexpr char16_t kTempFolder[] = u"c:\\windows\\temp";
inline constexpr char16_t kLogPrefix[] = u"c:\\windows\\temp\\Marque";
inline constexpr char16_t kDefaultArchive[] = u"c:\\windows\\temp\\voimport\\vnDatas-0001.zip";

// The log file of a log name: kLogPrefix + LogName + ".log". A name that
// would leave the temp folder (a separator, a drive colon or "..") raises
// EInvalidArgument.
WideString ImportLogPath(const WideString& logName);
// True when a log name keeps its log inside the temp folder.
bool SafeLogName(const WideString& logName);

// Appends "ddddd tt - " + Message and CR LF (Windows-1252) to the log; an
// empty Message, or any message to a log that does not exist yet, creates
// or empties the log. Failures raise EInOutError.
void WriteImportLog(const WideString& logName, const WideString& message);

// Sees every line written (log name and message, without the stamp), and
// every re-creation (an empty message). For tests and diagnostics.
using TImportLogObserver = std::function<void(const WideString& logName, const WideString& message)>;
void SetImportLogObserver(TImportLogObserver observer);
