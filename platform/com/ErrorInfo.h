// Thread-local error information and the status convention of dual calls.
//
// A dual method returns a status. The server side catches every exception
// and records its message here (HandleSafeCallException); the caller side
// checks the status and raises EOleException with the recorded message
// (SafeCallCheck), so the message crosses the call and the class does not.
#pragma once

#include <exception>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/win/Exceptions.h"

struct TErrorInfo {
  TGUID IID;  // the interface whose method failed
  WideString Source;
  WideString Description;
  WideString HelpFile;
  int HelpContext = 0;
};

// Records (replaces) the calling thread's error information.
void SetErrorInfo(const TErrorInfo& info);
void ClearErrorInfo();
// Takes the thread's error information away; false when there is none.
bool GetErrorInfo(TErrorInfo& out);

// Inside a catch block: records the current exception as the error of a
// method of interface iid and returns its status: the code of an
// EOleSysError when that is negative, else E_UNEXPECTED.
HRESULT HandleSafeCallException(const TGUID& iid) noexcept;

// The message an EOleException gets from a recorded description: trailing
// blanks, control characters and full stops removed.
WideString TrimErrorDescription(std::u16string_view description);

// Raises EOleException for a failed status of a call on interface iid: the
// recorded description (trimmed) as the message, or the platform's message
// for the status when nothing was recorded for that interface.
[[noreturn]] void RaiseSafeCallError(HRESULT hr, const TGUID& iid);
inline void SafeCallCheck(HRESULT hr, const TGUID& iid) {
  if (hr < 0) RaiseSafeCallError(hr, iid);
}
