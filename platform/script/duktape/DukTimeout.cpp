#include "platform/script/duktape/DukTimeout.h"

// Named by DUK_USE_EXEC_TIMEOUT_CHECK in our duk_config.h.
extern "C" int tavrik_duk_exec_timeout_check(void* udata) {
  auto* limit = static_cast<TDukTimeout*>(udata);
  return limit && limit->TimedOut() ? 1 : 0;
}
