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
