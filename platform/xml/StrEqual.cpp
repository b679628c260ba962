// libxml2's xmlStrEqual, defined by the program itself so that libxml2 and
// libxslt call this one: the same answer, with the bytes compared by the C
// library's strcmp, many at a time, once the first ones are the same,
// instead of one by one. libxslt asks it at every instruction it runs
// whether the element is in the XSLT namespace, a comparison of that
// namespace's whole name, and XPath asks it at every node a name test meets.

#include <libxml/xmlstring.h>

#include <cstring>

int xmlStrEqual(const xmlChar* str1, const xmlChar* str2) {
  if (str1 == str2) return 1;
  if (!str1 || !str2) return 0;
  // Most names that differ do from the first byte on.
  if (str1[0] != str2[0]) return 0;
  if (!str1[0]) return 1;
  return std::strcmp(reinterpret_cast<const char*>(str1 + 1), reinterpret_cast<const char*>(str2 + 1)) == 0;
}
