#include "platform/win/Exceptions.h"

#include <cerrno>
#include <cstring>

const char* Exception::what() const noexcept {
  try {
    if (utf8_.empty()) utf8_ = WideToUtf8(message_);
    return utf8_.c_str();
  } catch (...) {
    return "Exception";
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
