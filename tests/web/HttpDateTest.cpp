// HTTP dates: local date-times in the fixed English form, in GMT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "platform/web/HttpdRequest.h"
#include "platform/win/DateTime.h"

namespace {

// Central European time with its summer rule, so that both offsets and
// the change of day, month and year on the way to GMT occur.
class HttpDates : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(HttpDates, LocalTimesInGmt) {
  struct TCase {
    int year, month, day, hour, minute, second, msec;
    const char* text;
  };
  const TCase cases[] = {
      {1994, 11, 6, 9, 49, 37, 0, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1994, 11, 6, 9, 49, 37, 999, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {2024, 7, 1, 2, 0, 0, 0, "Mon, 01 Jul 2024 00:00:00 GMT"},
      {2024, 1, 1, 0, 30, 0, 0, "Sun, 31 Dec 2023 23:30:00 GMT"},
      {2000, 2, 29, 12, 0, 0, 0, "Tue, 29 Feb 2000 11:00:00 GMT"},
      {2021, 3, 1, 0, 59, 59, 0, "Sun, 28 Feb 2021 23:59:59 GMT"},
      {1970, 1, 1, 1, 0, 0, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1899, 12, 31, 12, 0, 0, 0, "Sun, 31 Dec 1899 11:00:00 GMT"},
      {1000, 1, 1, 0, 0, 0, 0, "Tue, 31 Dec 0999 23:00:00 GMT"},
      {1, 1, 1, 0, 0, 0, 0, "Sun, 31 Dec 0000 23:00:00 GMT"},
      {9999, 12, 31, 23, 59, 59, 0, "Fri, 31 Dec 9999 22:59:59 GMT"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(HttpDate(EncodeDate(c.year, c.month, c.day) + EncodeTime(c.hour, c.minute, c.second, c.msec)), c.text)
        << c.year << "-" << c.month << "-" << c.day;
  // Every day and month name, a day at a time through a leap year.
  std::set<std::string> names;
  for (int day = 0; day < 366; ++day) {
    const std::string text = HttpDate(EncodeDate(2024, 1, 1) + day + 0.5);
    ASSERT_EQ(text.size(), 29u) << text;
    names.insert(text.substr(0, 3));
    names.insert(text.substr(8, 3));
  }
  EXPECT_EQ(names, (std::set<std::string>{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun", "Jan", "Feb", "Mar", "Apr",
                                          "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"}));
}

}  // namespace
