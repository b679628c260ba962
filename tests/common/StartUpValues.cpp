// The start-up values the host would set, for every test of a program that
// asks for them (tavrik_tests ... STARTUP).
#include <gtest/gtest.h>

#include "foundation/Stats.h"
#include "platform/win/Kernel.h"

namespace {
struct StartUpValues : ::testing::Environment {
  void SetUp() override {
    TicksPerSecond = QueryPerformanceFrequency();
    StartTicks = GetTicks();
    StartDateTime = Now();
  }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new StartUpValues);
}  // namespace
