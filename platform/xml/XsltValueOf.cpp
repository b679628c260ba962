#include "platform/xml/XsltValueOf.h"

#include <libxml/tree.h>
#include <libxslt/imports.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <initializer_list>

namespace xml {

namespace {

bool IsNameStart(xmlChar c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(xmlChar c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }

// A select that is nothing but a child element's name (ASCII, no prefix, no
// blanks); not one of the operator names, which libxml2 might read otherwise.
bool IsBareChildName(const xmlChar* s) {
  if (!s || !IsNameStart(s[0])) return false;
  for (const xmlChar* p = s + 1; *p; ++p)
    if (!IsNameChar(*p)) return false;
  for (const char* op : {"and", "or", "div", "mod"})
    if (xmlStrEqual(s, reinterpret_cast<const xmlChar*>(op))) return false;
  return true;
}

void ChildValueOf(xsltTransformContextPtr ctxt, xmlNodePtr node, xmlNodePtr inst, xsltElemPreCompPtr castedComp) {
  auto comp = reinterpret_cast<xsltStylePreCompPtr>(castedComp);
  if (!node ||
      (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE && node->type != XML_HTML_DOCUMENT_NODE)) {
    xsltValueOf(ctxt, node, inst, castedComp);
    return;
  }
  // child::NAME, the first in document order: elements of that name
  // without a namespace.
  xmlNodePtr found = nullptr;
  for (xmlNodePtr c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !c->ns && xmlStrEqual(c->name, comp->select)) {
      found = c;
      break;
    }
  if (!found) return;  // the empty string writes nothing
  xmlNodePtr only = found->children;
  if (!only) return;
  if (!only->next && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE) && only->content) {
    if (only->content[0]) xsltCopyTextString(ctxt, ctxt->insert, only->content, comp->noescape);
    return;
  }
  xmlChar* value = xmlNodeGetContent(found);
  if (!value) {
    xsltTransformError(ctxt, nullptr, inst,
                       "Internal error in xsltValueOf(): failed to cast an XPath object to string.\n");
    ctxt->state = XSLT_STATE_STOPPED;
    return;
  }
  if (value[0]) xsltCopyTextString(ctxt, ctxt->insert, value, comp->noescape);
  xmlFree(value);
}

}  // namespace

void ReadChildValuesDirectly(_xsltStylesheet* style) {
  for (xsltStylesheetPtr s = style; s; s = xsltNextImport(s))
    for (xsltElemPreCompPtr e = s->preComps; e; e = e->next) {
      if (e->type != XSLT_FUNC_VALUEOF || e->func != xsltValueOf) continue;
      auto comp = reinterpret_cast<xsltStylePreCompPtr>(e);
      if (comp->comp && IsBareChildName(comp->select)) e->func = ChildValueOf;
    }
}

}  // namespace xml
