// Each test of this program registers the module classes it needs; the
// registry is cut back after every test, so a test run in the same process
// as the others sees only its own classes (two classes declaring one action
// name cannot share a pool).
#include <gtest/gtest.h>

#include "app_server/XMLModule.h"

namespace {

class TModuleClassScope : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { FCount = ModuleClassCount(); }
  void OnTestEnd(const ::testing::TestInfo&) override { TrimModuleClasses(FCount); }

 private:
  int FCount = 0;
};

const bool installed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TModuleClassScope);
  return true;
}();

}  // namespace
