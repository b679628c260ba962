// A test that cannot find a server, tool or fixture it needs: skipped, or
// failed when TAVRIK_REQUIRE_SERVERS=1.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/common/Missing.h"

namespace {

void NeedsWhatIsNotThere() { TAVRIK_MISSING() << "no test server"; }

// Sets an environment variable for a scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Missing, SkipsUnlessServersAreRequired) {
  struct Case {
    const char* setting;  // TAVRIK_REQUIRE_SERVERS; null: unset
    bool fails;
    const char* message;
  } cases[] = {
      {nullptr, false, "no test server"},
      {"0", false, "no test server"},
      {"yes", false, "no test server"},
      {"1", true, "Missing, and TAVRIK_REQUIRE_SERVERS=1 requires it\nno test server"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TAVRIK_REQUIRE_SERVERS", c.setting);
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      NeedsWhatIsNotThere();
    }
    const char* setting = c.setting ? c.setting : "(unset)";
    ASSERT_EQ(results.size(), 1) << setting;
    const ::testing::TestPartResult& result = results.GetTestPartResult(0);
    EXPECT_EQ(result.fatally_failed(), c.fails) << setting;
    EXPECT_EQ(result.skipped(), !c.fails) << setting;
    EXPECT_STREQ(result.message(), c.message) << setting;
  }
}

}  // namespace
