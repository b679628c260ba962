// A URL's query read into fields as libmicrohttpd reads it, with a bound on
// the number of fields.
#include <gtest/gtest.h>

#include "platform/web/HttpdRequest.h"

namespace {

TEST(QueryString, FieldsAsTheServerReadsThem) {
  struct TCase {
    const char* query;
    THeaderList fields;
  };
  // Pieces split at "&" and then at the first "=", so "a=x=y" has the value "x=y". An empty piece
  // before an "&" still makes a field, but nothing follows a trailing one. A "%" without two hex
  // digits stays as written.
  const TCase cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"a=x=y", {{"a", "x=y"}}},
      {"a=1&", {{"a", "1"}}},
      {"&a=1", {{"", ""}, {"a", "1"}}},
      {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"n+m=a+b%20c", {{"n m", "a b c"}}},
      {"%41%4a%4B=%zz%4%", {{"AJK", "%zz%4%"}}},
      {"v=%00end", {{"v", std::string("\0end", 4)}}},
      {"v=%2B%26%3D", {{"v", "+&="}}},
  };
  for (const TCase& c : cases) {
    THeaderList fields;
    EXPECT_TRUE(ParseQueryString(c.query, 100, fields)) << c.query;
    EXPECT_EQ(fields, c.fields) << c.query;
  }
}

TEST(QueryString, MoreFieldsThanTheLimitAreRefused) {
  THeaderList fields;
  EXPECT_TRUE(ParseQueryString("a&b&c", 3, fields));
  fields.clear();
  // The fourth field makes the call fail, but the three read before it stay in the list.
  EXPECT_FALSE(ParseQueryString("a&b&c&d", 3, fields));
  EXPECT_EQ(fields.size(), 3u);
  fields.clear();
  EXPECT_TRUE(ParseQueryString("a&b&c&", 3, fields));  // nothing after the last "&"
}

}  // namespace
