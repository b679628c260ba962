#include "platform/xml/FreeTree.h"

#include <libxml/dict.h>
#include <libxml/globals.h>
#include <libxml/xmlmemory.h>

#include <cstddef>

#include "platform/xml/NameSlot.h"

namespace xml {

namespace {

// Frees the strings of a document's nodes as libxml2 does: those its
// dictionary holds stay. The element names found in it are remembered, one
// to a slot chosen by the address, so that the same name pointer is looked
// up once.
class TStrings {
 public:
  explicit TStrings(xmlDictPtr dict) : dict_(dict) {}

  void FreeName(const xmlChar* name) {
    if (!name) return;
    if (dict_) {
      const xmlChar*& slot = owned_[Slot(name)];
      if (slot == name) return;
      if (xmlDictOwns(dict_, name)) {
        slot = name;
        return;
      }
    }
    xmlFree(const_cast<xmlChar*>(name));
  }

  void FreeText(const xmlChar* text) {
    if (text && !(dict_ && xmlDictOwns(dict_, text))) xmlFree(const_cast<xmlChar*>(text));
  }

 private:
  static constexpr unsigned kBits = 5;
  static size_t Slot(const xmlChar* name) { return NameSlot(name, kBits); }
  xmlDictPtr dict_;
  const xmlChar* owned_[size_t(1) << kBits] = {};
};

void FreeNode(xmlNodePtr cur, TStrings& strings) {
  switch (cur->type) {
    case XML_ELEMENT_NODE:
      if (cur->properties) xmlFreePropList(cur->properties);
      if (cur->nsDef) xmlFreeNsList(cur->nsDef);
      strings.FreeName(cur->name);
      xmlFree(cur);
      break;
    case XML_TEXT_NODE:
      if (cur->content != reinterpret_cast<xmlChar*>(&cur->properties)) strings.FreeText(cur->content);
      xmlFree(cur);
      break;
    default:
      xmlFreeNode(cur);
      break;
  }
}

// Frees what Top holds, children first, as xmlFreeNodeList walks; Top is
// left without children.
void FreeChildren(xmlNodePtr top, TStrings& strings) {
  xmlNodePtr cur = top->children;
  top->children = top->last = nullptr;
  size_t depth = 0;
  while (cur) {
    while (cur->type == XML_ELEMENT_NODE && cur->children) {
      cur = cur->children;
      ++depth;
    }
    xmlNodePtr next = cur->next;
    xmlNodePtr parent = cur->parent;
    FreeNode(cur, strings);
    if (next) {
      cur = next;
    } else {
      if (depth == 0 || !parent) break;
      --depth;
      cur = parent;
      cur->children = nullptr;
      cur->last = nullptr;
    }
  }
}

}  // namespace

void FreeDocument(xmlDocPtr doc) {
  if (!doc) return;
    // Nodes told to a deregistering callback, and IDs and references that
    // their attributes take out of the document's tables, are libxml2's own
    // affair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool plain = !xmlDeregisterNodeDefaultValue && !doc->ids && !doc->refs;
#pragma GCC diagnostic pop
  if (plain) {
    TStrings strings(doc->dict);
    for (xmlNodePtr c = doc->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE) FreeChildren(c, strings);
  }
  xmlFreeDoc(doc);
}

}  // namespace xml
