#pragma once
// Freeing a whole document as xmlFreeDoc frees it, with the elements and
// texts under its elements taken by a walk of its own: a node is freed by
// its type without libxml2's checks of every kind of node, and an element
// name met again is known to be the dictionary's (or not) from the first
// time, without asking the dictionary for each node. Attributes, namespace
// declarations and every other kind of node are freed by libxml2 itself,
// and so is what is left of the document.

#include <libxml/tree.h>

namespace xml {

// Frees Doc (null: nothing) and all it holds, as xmlFreeDoc does.
void FreeDocument(xmlDocPtr doc);

}  // namespace xml
