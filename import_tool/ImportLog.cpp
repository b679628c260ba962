/*
 * Turns log names into files under one fixed prefix and writes stamped lines to them, opening and
 * closing the file on each call so that no handle is kept between writes.
 */
#include "import_tool/ImportLog.h"

#include <cerrno>
#include <cstdio>

#include "platform/win/DateTime.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

bool SafeLogName(const WideString& logName) {
  return logName.find_first_of(u"\\/:") == WideString::npos && logName.find(u"..") == WideString::npos;
}

WideString ImportLogPath(const WideString& logName) {
  if (!SafeLogName(logName))
    throw EInvalidArgument(Format(u"Invalid log name \"%s\": it would leave the temp folder", {logName}));
  return WideString(kLogPrefix) + logName + u".log";
}

namespace {
TImportLogObserver g_observer;

[[noreturn]] void RaiseIOError(int code) {
  EInOutError e(Format(u"I/O error %d", {code}));
  e.ErrorCode = code;
  throw e;
}
}  // namespace

void WriteImportLog(const WideString& logName, const WideString& message) {
  WideString path = ImportLogPath(logName);
  // A message for a missing log is replaced by an empty one, so callers write an empty message
  // first.
  WideString msg = win::FileExists(path) ? message : WideString();
  std::string file = win::MapPath(path);
  FILE* f = std::fopen(file.c_str(), msg.empty() ? "wb" : "ab");
  if (!f) RaiseIOError(errno);
  bool ok = true;
  if (!msg.empty()) {
    std::string line = WideToAnsi(FormatDateTime(u"ddddd tt", Now()) + u" - " + msg) + "\r\n";
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // Saved before fclose, which may overwrite errno.
  int err = errno;
  // Buffered data may reach the disk only on closing, so a full disk can first show here.
  if (std::fclose(f) != 0 && ok) ok = false, err = errno;
  if (!ok) RaiseIOError(err);
  if (g_observer) g_observer(logName, msg);
}

void SetImportLogObserver(TImportLogObserver observer) { g_observer = std::move(observer); }
