/*
 * Keeps one pending error record per thread and uses it to carry a failure across a call that
 * returns only a status. HandleSafeCallException turns the current exception into a status and a
 * record; RaiseSafeCallError takes the record out on the calling side and throws it as a new
 * exception. Both must run on the same thread, or the message is lost.
 */
#include "platform/com/ErrorInfo.h"

#include <optional>

#include "platform/win/Exceptions.h"

namespace {
thread_local std::optional<TErrorInfo> tErrorInfo;
}

void SetErrorInfo(const TErrorInfo& info) { tErrorInfo = info; }
void ClearErrorInfo() { tErrorInfo.reset(); }

bool GetErrorInfo(TErrorInfo& out) {
  if (!tErrorInfo) return false;
  out = std::move(*tErrorInfo);
  tErrorInfo.reset();
  return true;
}

HRESULT HandleSafeCallException(const TGUID& iid) noexcept {
  HRESULT hr = E_UNEXPECTED;
  TErrorInfo info;
  info.IID = iid;
  try {
    throw;
  } catch (const EOleSysError& e) {
    // A zero or positive code leaves E_UNEXPECTED in place, because SafeCallCheck would take it
    // for success.
    if (e.ErrorCode < 0) hr = e.ErrorCode;
    info.Description = e.Message();
    info.HelpContext = e.HelpContext();
    if (auto* oe = dynamic_cast<const EOleException*>(&e)) {
      info.Source = oe->Source;
      info.HelpFile = oe->HelpFile;
    }
  } catch (const Exception& e) {
    info.Description = e.Message();
    info.HelpContext = e.HelpContext();
  } catch (const std::exception& e) {
    info.Description = Utf8ToWide(e.what());
  } catch (...) {  // a failure of no known kind goes back as E_UNEXPECTED, without a description
  }
  // Storing the strings can throw, and an exception leaving this noexcept function would end the
  // program.
  try {
    SetErrorInfo(info);
  } catch (...) {  // the status code still reports the failure
    ReportSwallowed(u"ErrorInfo", u"SetErrorInfo");
  }
  return hr;
}

WideString TrimErrorDescription(std::u16string_view d) {
  size_t n = d.size();
  while (n > 0 && (d[n - 1] <= u' ' || d[n - 1] == u'.')) --n;
  return WideString(d.substr(0, n));
}

void RaiseSafeCallError(HRESULT hr, const TGUID& iid) {
  TErrorInfo info;
  WideString message;
  // The record is consumed even when its IID differs, so a stale one cannot surface in a later
  // call.
  if (GetErrorInfo(info) && info.IID == iid) message = TrimErrorDescription(info.Description);
  else info = TErrorInfo{};
  if (message.empty()) message = HResultMessage(hr);
  throw EOleException(message, hr, info.Source, info.HelpFile, info.HelpContext);
}
