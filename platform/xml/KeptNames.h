#pragma once
// Element names kept for the whole life of the process, for the elements
// that code makes by the thousand under the same few names (the records of
// an extract, the standard parameters of a page). An element of a document
// without a dictionary points to its kept name instead of a copy of its own:
// libxml2 frees a node's name through xmlFree, which the program may choose,
// and the one installed here leaves the kept names alone and frees
// everything else as before.
#include <libxml/xmlstring.h>

#include <string_view>

namespace xml {

// The kept copy of Name; nullptr once the room for kept names is used up
// (then each element copies its name, as libxml2 does by itself).
const xmlChar* KeptName(std::string_view name);

}  // namespace xml
