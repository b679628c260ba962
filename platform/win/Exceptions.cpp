/*
 * Builds the UTF-8 text behind what(), passes swallowed exceptions on to one process-wide handler,
 * and turns operating-system error codes into EOSError.
 */
#include "platform/win/Exceptions.h"

#include <atomic>
#include <cerrno>
#include <cstring>

const char* Exception::what() const noexcept {
  try {
    // Converted on first use and cached; SetMessage clears the cache, so a pointer returned
    // earlier must not be used after a message change.
    if (utf8_.empty()) utf8_ = WideToUtf8(message_);
    return utf8_.c_str();
  } catch (...) {
    return "Exception";
  }
}

namespace {
std::atomic<TSwallowedHandler> gSwallowedHandler{nullptr};
}

void SetSwallowedHandler(TSwallowedHandler handler) { gSwallowedHandler.store(handler); }

void ReportSwallowed(const WideString& source, const WideString& operation) noexcept {
  // One load serves both the test and the call, so a concurrent SetSwallowedHandler cannot slip a
  // null in between.
  if (TSwallowedHandler handler = gSwallowedHandler.load()) {
    try {
      handler(source, operation);
    } catch (...) {  // the report itself failed: nothing more to do
    }
  }
}

WideString SysErrorMessage(int code) {
  char buf[256];
  const char* s = strerror_r(code, buf, sizeof buf);
  return Utf8ToWide(s);
}

void RaiseLastOSError(int code, const WideString& prefix) {
  if (code == 0) code = errno;
  EOSError e(prefix + u"System Error.  Code: " + IntToStrW(code) + u".\r\n" + SysErrorMessage(code));
  e.ErrorCode = code;
  throw e;
}
