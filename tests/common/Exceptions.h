// The message of the exception a piece of test code raises.
#pragma once

#include "platform/win/Exceptions.h"

namespace testsupport {

// The message of the exception of class E that F raises; "<no exception>"
// when it returns. Exceptions of other classes pass.
template <class E = Exception, class F>
WideString MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

}  // namespace testsupport
