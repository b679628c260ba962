// libxml2's xmlStrEqual, defined by the program itself so that libxml2 and
// libxslt call this one: the same answer, with the bytes compared by the C
// library's strcmp, many at a time, once the first ones are the same,
// instead of one by one. libxslt asks it at every instruction it runs
// whether the element is in the XSLT namespace, a comparison of that
// namespace's whole name, and XPath asks it at every node a name test meets.

#include "platform/xml/StrEqual.h"

int xmlStrEqual(const xmlChar* str1, const xmlChar* str2) { return xml::SameXmlString(str1, str2) ? 1 : 0; }
