// What a test does when a server, tool or fixture it needs is not there: it
// is skipped, or, when TAVRIK_REQUIRE_SERVERS=1 (as in CI), it fails, so a
// run cannot pass with part of the suite untested.
#pragma once

#include <gtest/gtest.h>

namespace testsupport {

// TAVRIK_REQUIRE_SERVERS is "1".
bool ServersRequired();
// The head of the message of a missing server, tool or fixture.
const char* MissingHead();

}  // namespace testsupport

// Ends the test (or its SetUp) for something it needs and cannot find; the
// reason is streamed into it:
//   if (port.empty()) TAVRIK_MISSING() << "TAVRIK_PG_HOST is not set";
#define TAVRIK_MISSING()                                                                                               \
  return ::testing::internal::AssertHelper(::testsupport::ServersRequired() ? ::testing::TestPartResult::kFatalFailure \
                                                                            : ::testing::TestPartResult::kSkip,        \
                                           __FILE__, __LINE__, ::testsupport::MissingHead()) = ::testing::Message()
