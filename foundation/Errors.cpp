#include "foundation/Errors.h"

#include <atomic>
#include <exception>

#include "foundation/Trace.h"

void ReRaiseWithContext(const Exception& e, const WideString& context) {
  e.CloneWithMessage(context + u"\r\n" + e.Message())->Raise();
  std::terminate();  // Raise does not return
}

void ReRaiseCurrentWithContext(const WideString& context) {
  try {
    throw;
  } catch (const Exception& e) {
    ReRaiseWithContext(e, context);
  }
}

WideString CurrentExceptionMessage() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return Utf8ToWide(e.what());
  } catch (...) {
    return u"unknown error";
  }
}

namespace {
std::atomic<int64_t> gSwallowedFailures{0};
}  // namespace

int64_t SwallowedFailureCount() { return gSwallowedFailures.load(std::memory_order_relaxed); }

void TraceSwallowed(const WideString& source, const WideString& operation) {
  gSwallowedFailures.fetch_add(1, std::memory_order_relaxed);
  try {
    if (LogLevelWarning) TraceWarning(LogSettings, nullptr, source, operation + u" - " + CurrentExceptionMessage());
  } catch (...) {  // the trace itself failed (out of memory): nothing more to do
  }
}

namespace {
// The layers below the trace report what their destructors swallow here.
const bool kSwallowedHandlerSet = (SetSwallowedHandler(&TraceSwallowed), true);
}  // namespace
