#pragma once
// libxml2's string equality, for the program's own hot comparisons of
// names: inline here, and behind the program's xmlStrEqual (StrEqual.cpp),
// which libxml2 and libxslt call.
#include <libxml/xmlstring.h>

#include <cstring>

namespace xml {

inline bool SameXmlString(const xmlChar* a, const xmlChar* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  // Most names that differ do from the first byte on.
  if (a[0] != b[0]) return false;
  if (!a[0]) return true;
  return std::strcmp(reinterpret_cast<const char*>(a + 1), reinterpret_cast<const char*>(b + 1)) == 0;
}

}  // namespace xml
