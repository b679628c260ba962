#pragma once
// A transformation's HTML result written straight into a string, byte for
// byte as libxml2's htmlDocContentDumpFormatOutput writes it (its layout
// rules for block and inline elements, empty elements, raw-text elements,
// boolean and URI attributes, escapes), without its output buffer and
// without looking every element's name up again in libxml2's table.
#include <libxml/tree.h>

#include <string>

namespace xml {

// Appends Doc's HTML to Out. Skip (may be null) is an element left out, with
// the line break that would follow it. False, with Out as it was, for a tree
// this writer leaves to libxml2 (an element declaring namespaces).
bool AppendHtml(xmlDocPtr doc, bool format, xmlNodePtr skip, std::string& out);

}  // namespace xml
