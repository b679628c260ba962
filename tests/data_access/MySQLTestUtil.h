// Helpers of the MySQL driver tests.
#pragma once

#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"

// The message of the exception f raises; "(no exception)" when none.
template <class F>
WideString MessageOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"(no exception)";
}
