/*
 * Checks the program's own xmlStrEqual in two ways: its answers for null, empty, equal, longer,
 * shorter and non-ASCII strings, and, through the dynamic linker, that a lookup by name finds it
 * before the one in libxml2.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libxml/xmlstring.h>

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

}  // namespace

TEST(StrEqual, AnswersAsLibxml2) {
  const xmlChar* same = X("http://www.w3.org/1999/XSL/Transform");
  struct Case {
    const xmlChar* a;
    const xmlChar* b;
    int equal;
  } cases[] = {
      {nullptr, nullptr, 1},
      {nullptr, X(""), 0},
      {X(""), nullptr, 0},
      {X(""), X(""), 1},
      {same, same, 1},
      {same, X("http://www.w3.org/1999/XSL/Transform"), 1},
      {same, X("http://www.w3.org/1999/XSL/Transforms"), 0},
      {same, X("http://www.w3.org/1999/XSL/Transfor"), 0},
      {X("td"), X("tr"), 0},
      {X("t"), X("td"), 0},
      {X("td"), X("t"), 0},
      {X("\xc3\xa9t\xc3\xa9"), X("\xc3\xa9t\xc3\xa9"), 1},
      {X("\xc3\xa9"), X("\xc3\xa8"), 0},
      {X("a"), X(""), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmlStrEqual(c.a, c.b), c.equal) << (c.a ? reinterpret_cast<const char*>(c.a) : "(null)") << " "
                                              << (c.b ? reinterpret_cast<const char*>(c.b) : "(null)");
  }
}

// The libraries find the program's own definition before libxml2's.
TEST(StrEqual, IsTheOneTheLibrariesCall) {
  // xmlStrncmp serves to find the file libxml2 was loaded from. RTLD_NOLOAD then gives a handle to
  // that loaded library without loading another copy, and dlclose drops just this extra reference.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&xmlStrncmp), &info), 0);
  void* libxml2 = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libxml2, nullptr) << info.dli_fname;
  void* its = dlsym(libxml2, "xmlStrEqual");
  dlclose(libxml2);
  void* found = dlsym(RTLD_DEFAULT, "xmlStrEqual");
  EXPECT_EQ(found, reinterpret_cast<void*>(&xmlStrEqual));
  EXPECT_NE(found, its);
}
