/*
 * Reads TAVRIK_REQUIRE_SERVERS at each call; a value other than exactly "1" counts as not
 * required.
 */
#include "tests/common/Missing.h"

#include <cstdlib>
#include <cstring>

namespace testsupport {

bool ServersRequired() {
  const char* value = std::getenv("TAVRIK_REQUIRE_SERVERS");
  return value && std::strcmp(value, "1") == 0;
}

const char* MissingHead() { return ServersRequired() ? "Missing, and TAVRIK_REQUIRE_SERVERS=1 requires it" : ""; }

}  // namespace testsupport
