#include "foundation/Errors.h"

#include <exception>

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
