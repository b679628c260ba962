// The own-origin check of return pages: each target as a browser on a page
// of http://app.example:8080 reads it, and whether it stays on this server.
#include "foundation/OwnOrigin.h"

#include <gtest/gtest.h>

namespace {

struct TTargetCase {
  const char16_t* Target;
  const char16_t* Kept;  // what the check hands on; null: refused
};

TEST(OwnOrigin, TargetsStayOnThisServerAsTheBrowserReadsThem) {
  const std::vector<WideString> origins = {u"http://app.example:8080", u"https://public.example"};
  const TTargetCase cases[] = {
      // Paths of this server, and addresses of its own origins.
      {u"/List?Theme=plain", u"/List?Theme=plain"},
      {u"List", u"List"},
      {u"?a=1", u"?a=1"},
      {u"#top", u"#top"},
      {u"/a:b", u"/a:b"},
      {u"List?next=http://evil.example/", u"List?next=http://evil.example/"},
      {u"http://app.example:8080/app/List", u"http://app.example:8080/app/List"},
      {u"HTTP://APP.EXAMPLE:8080", u"HTTP://APP.EXAMPLE:8080"},
      {u"https://public.example:443/x", u"https://public.example:443/x"},
      {u"http://app.example:08080/", u"http://app.example:08080/"},
      {u"https://public.example:/", u"https://public.example:/"},
      {u"http://app.example:8080\\@evil.example", u"http://app.example:8080/@evil.example"},
      {u"http://app.example:8080#@evil.example", u"http://app.example:8080#@evil.example"},
      // Blanks and controls at the ends, tabs and line breaks inside are
      // dropped; "\" is "/" before the query.
      {u"  /List \r\n", u"/List"},
      {u"\x01/Li\tst", u"/List"},
      {u"\\List?a=\\", u"/List?a=\\"},
      // Another server however it is written.
      {u"//evil.example", nullptr},
      {u" //evil.example", nullptr},
      {u"\x1F//evil.example", nullptr},
      {u"/\t/evil.example", nullptr},
      {u"/\\evil.example", nullptr},
      {u"\\\\evil.example", nullptr},
      {u"\\/evil.example", nullptr},
      {u"http://evil.example/", nullptr},
      {u"http:evil.example", nullptr},
      {u"https:/\\evil.example", nullptr},
      {u"http:///evil.example", nullptr},
      {u"http://app.example:8080@evil.example/", nullptr},
      {u"http://app.example:8080.evil.example/", nullptr},
      {u"http://app.example:8081/", nullptr},
      {u"http://app.example:8080:80/", nullptr},
      {u"http://app.example:80800/", nullptr},
      {u"http://app.example:8080x/", nullptr},
      {u"http://evil.example?.app.example:8080", nullptr},
      {u"https://app.example:8080/", nullptr},
      {u"http://public.example/", nullptr},
      {u"http://app%2Eexample:8080/", nullptr},
      // Other schemes, however they are hidden.
      {u"javascript:alert(1)", nullptr},
      {u" JavaScript:alert(1)", nullptr},
      {u"java\nscript:alert(1)", nullptr},
      {u"data:text/html,x", nullptr},
      {u"ftp://app.example:8080/", nullptr},
      // Nothing, or a control character inside.
      {u"", nullptr},
      {u" \t ", nullptr},
      {u"/Li\x01st", nullptr},
  };
  for (const TTargetCase& c : cases) {
    const std::optional<WideString> kept = OwnOriginTarget(c.Target, origins);
    if (c.Kept) EXPECT_EQ(kept, std::optional<WideString>(c.Kept)) << U8(c.Target);
    else EXPECT_FALSE(kept) << U8(c.Target) << " kept as " << U8(kept.value_or(WideString()));
  }
  EXPECT_EQ(OwnOriginTarget(u"/List", {}), std::optional<WideString>(u"/List"));
  EXPECT_FALSE(OwnOriginTarget(u"http://app.example:8080/", {}));
}

TEST(OwnOrigin, OriginsOfAddressesAndRequests) {
  EXPECT_EQ(OriginOf(u"HTTPS://Public.Example:443/tavrik/"), u"https://public.example");
  EXPECT_EQ(OriginOf(u"http://h.example:8080"), u"http://h.example:8080");
  EXPECT_EQ(OriginOf(u"ftp://h.example/"), u"");
  EXPECT_EQ(OriginOf(u"/relative"), u"");
  EXPECT_EQ(OriginOf(u"http://user@h.example/"), u"");
  EXPECT_EQ(RequestOrigin(u"App.Example:80", false), u"http://app.example");
  EXPECT_EQ(RequestOrigin(u"app.example:8443", true), u"https://app.example:8443");
  EXPECT_EQ(RequestOrigin(u"", false), u"");
  EXPECT_EQ(RequestOrigin(u"[::1]:8080", false), u"http://[::1]:8080");
  EXPECT_EQ(RequestOrigin(u"[::1]", true), u"https://[::1]");
}

}  // namespace
