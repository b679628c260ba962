#include "platform/xml/XsltValueOf.h"

#include <libxml/dict.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/imports.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/xml/PlainDecimal.h"
#include "platform/xml/StrEqual.h"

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

bool IsElementOrDocument(xmlNodePtr node) {
  return node &&
         (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE);
}

// child::NAME, the first in document order: an element of that name
// without a namespace.
xmlNodePtr FirstChildNamed(xmlNodePtr node, const xmlChar* name) {
  for (xmlNodePtr c = node->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !c->ns && SameXmlString(c->name, name)) return c;
  return nullptr;
}

// Whether a callback is told of new nodes (libxml2's xmlRegisterNodeDefault):
// -1 when it is to be asked, else as TransformScope found it.
thread_local int tRegistering = -1;

bool Registering() {
  if (tRegistering >= 0) return tRegistering != 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return xmlRegisterNodeDefaultValue != nullptr;
#pragma GCC diagnostic pop
}

// An element's string value: its one text node's own text (Copy stays
// null), or else what libxml2 gathers into Copy.
const xmlChar* StringValue(xmlNodePtr element, xmlChar*& copy) {
  xmlNodePtr only = element->children;
  if (!only) return reinterpret_cast<const xmlChar*>("");
  if (!only->next && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE) && only->content)
    return only->content;
  copy = xmlNodeGetContent(element);
  return copy;
}

// Room for a short text in the node itself, over its properties and nsDef,
// as libxml2 keeps one when it parses with XML_PARSE_COMPACT: libxml2 frees,
// replaces and adds to such a text as to any other.
constexpr size_t kInNodeText = 2 * sizeof(void*);
static_assert(offsetof(xmlNode, nsDef) == offsetof(xmlNode, properties) + sizeof(void*));

// What xsltCopyTextString does with String written into the element
// Target: a new text node last in it, or String added to the text node
// that is. The new node is made and linked here, as libxml2 would make and
// link it, without the checks of a node that may come from elsewhere; the
// text is added to a text node by libxslt, which keeps the room it has
// grown, and every case but an element's new text is left to it. A short
// text is kept in its node; libxslt is then told of no room to grow, and
// adds to it as to another's text.
void CopyText(xsltTransformContextPtr ctxt, xmlNodePtr target, const xmlChar* string, int noescape) {
  const size_t len = std::strlen(reinterpret_cast<const char*>(string));
  if (!target || target->type != XML_ELEMENT_NODE || (target->last && target->last->type == XML_TEXT_NODE) ||
      (ctxt->type == XSLT_OUTPUT_XML && ctxt->style->cdataSection) || len > INT_MAX / 2 || Registering()) {
    xsltCopyTextString(ctxt, target, string, noescape);
    return;
  }
  const bool inNode = len < kInNodeText;
  auto copy = static_cast<xmlNodePtr>(xmlMalloc(sizeof(xmlNode)));
  auto content = copy && inNode ? nullptr : static_cast<xmlChar*>(xmlMalloc(len + 1));
  if (!copy || (!inNode && !content)) {
    xmlFree(copy);
    xmlFree(content);
    xsltCopyTextString(ctxt, target, string, noescape);
    return;
  }
  std::memset(copy, 0, sizeof(xmlNode));
  if (inNode) content = reinterpret_cast<xmlChar*>(&copy->properties);
  std::memcpy(content, string, len);
  content[len] = 0;
  copy->type = XML_TEXT_NODE;
  copy->name = noescape ? xmlStringTextNoenc : xmlStringText;
  copy->content = content;
  copy->doc = target->doc;
  copy->parent = target;
  copy->prev = target->last;
  if (target->last) target->last->next = copy;
  else target->children = copy;
  target->last = copy;
  if (inNode) {
    ctxt->lasttext = nullptr;
    ctxt->lasttsize = ctxt->lasttuse = 0;
  } else {
    ctxt->lasttext = content;
    ctxt->lasttsize = int(len);
    ctxt->lasttuse = int(len);
  }
}

void ChildValueOf(xsltTransformContextPtr ctxt, xmlNodePtr node, xmlNodePtr inst, xsltElemPreCompPtr castedComp) {
  auto comp = reinterpret_cast<xsltStylePreCompPtr>(castedComp);
  if (!IsElementOrDocument(node)) {
    xsltValueOf(ctxt, node, inst, castedComp);
    return;
  }
  xmlNodePtr found = FirstChildNamed(node, comp->select);
  if (!found) return;  // the empty string writes nothing
  xmlChar* copy = nullptr;
  const xmlChar* value = StringValue(found, copy);
  if (!value) {
    xsltTransformError(ctxt, nullptr, inst,
                       "Internal error in xsltValueOf(): failed to cast an XPath object to string.\n");
    ctxt->state = XSLT_STATE_STOPPED;
    return;
  }
  if (value[0]) CopyText(ctxt, ctxt->insert, value, comp->noescape);
  if (copy) xmlFree(copy);
}

// format-number(NAME, 'pattern') with the stylesheet's default decimal
// format: the child's string value as a number, formatted by FormatPlainDecimal
// or else by libxslt's own conversion. The name and the pattern are kept in the instruction's
// fields that xsl:value-of leaves unused (name, use), as strings of the
// stylesheet's dictionary. A pattern libxslt refuses goes the whole way
// through libxslt, which reports it.
void FormattedChildValueOf(xsltTransformContextPtr ctxt, xmlNodePtr node, xmlNodePtr inst,
                           xsltElemPreCompPtr castedComp) {
  auto comp = reinterpret_cast<xsltStylePreCompPtr>(castedComp);
  xsltDecimalFormatPtr format = ctxt->style ? ctxt->style->decimalFormat : nullptr;
  if (!IsElementOrDocument(node) || !format) {
    xsltValueOf(ctxt, node, inst, castedComp);
    return;
  }
  // No such child: the empty node set, whose number is that of "".
  double number = xmlXPathCastStringToNumber(reinterpret_cast<const xmlChar*>(""));
  if (xmlNodePtr found = FirstChildNamed(node, comp->name)) {
    xmlChar* copy = nullptr;
    const xmlChar* value = StringValue(found, copy);
    if (!value) {
      xsltValueOf(ctxt, node, inst, castedComp);
      return;
    }
    number = xmlXPathCastStringToNumber(value);
    if (copy) xmlFree(copy);
  }
  char plain[kPlainDecimalRoom];
  if (FormatPlainDecimal(format, comp->use, number, plain)) {
    if (plain[0]) CopyText(ctxt, ctxt->insert, reinterpret_cast<const xmlChar*>(plain), comp->noescape);
    return;
  }
  xmlChar* result = nullptr;
  if (xsltFormatNumberConversion(format, const_cast<xmlChar*>(comp->use), number, &result) != XPATH_EXPRESSION_OK) {
    xmlFree(result);
    xsltValueOf(ctxt, node, inst, castedComp);
    return;
  }
  if (result && result[0]) CopyText(ctxt, ctxt->insert, result, comp->noescape);
  xmlFree(result);
}

void SkipBlanks(const xmlChar*& p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
}

// A bare name at P (IsBareChildName's rules), moved past.
bool TakeName(const xmlChar*& p, std::string& name) {
  const xmlChar* start = p;
  if (!IsNameStart(*p)) return false;
  while (IsNameChar(*p)) ++p;
  name.assign(reinterpret_cast<const char*>(start), size_t(p - start));
  return IsBareChildName(reinterpret_cast<const xmlChar*>(name.c_str()));
}

// "format-number(NAME, 'pattern')" (blanks between the parts, either
// quote): the name and the pattern.
bool IsFormattedChild(const xmlChar* s, std::string& name, std::string& pattern) {
  if (!s) return false;
  const xmlChar* p = s;
  SkipBlanks(p);
  static const char kFunction[] = "format-number";
  if (xmlStrncmp(p, reinterpret_cast<const xmlChar*>(kFunction), sizeof kFunction - 1) != 0) return false;
  p += sizeof kFunction - 1;
  SkipBlanks(p);
  if (*p++ != '(') return false;
  SkipBlanks(p);
  if (!TakeName(p, name)) return false;
  SkipBlanks(p);
  if (*p++ != ',') return false;
  SkipBlanks(p);
  const xmlChar quote = *p++;
  if (quote != '\'' && quote != '"') return false;
  const xmlChar* start = p;
  while (*p && *p != quote) ++p;
  if (!*p) return false;
  pattern.assign(reinterpret_cast<const char*>(start), size_t(p - start));
  ++p;
  SkipBlanks(p);
  if (*p++ != ')') return false;
  SkipBlanks(p);
  return *p == 0;
}

}  // namespace

TransformScope::TransformScope() : previous_(tRegistering) {
  tRegistering = -1;
  tRegistering = Registering() ? 1 : 0;
}

TransformScope::~TransformScope() { tRegistering = previous_; }

void ReadChildValuesDirectly(_xsltStylesheet* style) {
  for (xsltStylesheetPtr s = style; s; s = xsltNextImport(s))
    for (xsltElemPreCompPtr e = s->preComps; e; e = e->next) {
      if (e->type != XSLT_FUNC_VALUEOF || e->func != xsltValueOf) continue;
      auto comp = reinterpret_cast<xsltStylePreCompPtr>(e);
      if (!comp->comp) continue;
      std::string name, pattern;
      if (IsBareChildName(comp->select)) {
        e->func = ChildValueOf;
      } else if (!comp->name && !comp->use && IsFormattedChild(comp->select, name, pattern)) {
        comp->name = xmlDictLookup(s->dict, reinterpret_cast<const xmlChar*>(name.c_str()), -1);
        comp->use = xmlDictLookup(s->dict, reinterpret_cast<const xmlChar*>(pattern.c_str()), -1);
        if (comp->name && comp->use) e->func = FormattedChildValueOf;
      }
    }
}

}  // namespace xml
