/*
 * Lends libxslt transformation contexts to concurrent transforms and recycles them, so that a
 * context's tables are built once and not for each run. Take pops an idle context and attaches the
 * source document, or makes a new one; Give clears it and puts it back, or frees it. The mutex
 * guards only the idle list, because a context off that list has a single owner. Clear reads the
 * stylesheet, which must therefore still exist when a context comes back.
 */
#include "platform/xml/XsltContexts.h"

#include <libxml/dict.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxslt/documents.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

namespace xml {

namespace {

// Contexts kept for one stylesheet (one a thread that uses it at once).
constexpr size_t kKeptContexts = 64;
// Entries of a kept context's own dictionary beyond which it is let go.
constexpr int kKeptDictionaryEntries = 4096;

// Frees what a transform left in Ctxt and sets its state back to what
// xsltNewTransformContext gives, except the source document.
void Clear(xsltTransformContextPtr c) {
  xsltFreeGlobalVariables(c);
  c->globalVars = nullptr;
  xsltFreeDocuments(c);
  c->docList = nullptr;
  c->styleList = nullptr;
  c->document = nullptr;
  xsltFreeRVTs(c);
  // Runs over the old count, since an entry may own memory; extrasNr goes back to the stylesheet's
  // count only afterwards.
  for (int i = 0; i < c->extrasNr; ++i) {
    if (c->extras[i].deallocate && c->extras[i].info) c->extras[i].deallocate(c->extras[i].info);
    c->extras[i].info = nullptr;
    c->extras[i].deallocate = nullptr;
    c->extras[i].val.ptr = nullptr;
  }
  c->extrasNr = c->style->extrasNr;
  c->templ = nullptr;
  c->templNr = 0;
  c->vars = nullptr;
  c->varsNr = 0;
  c->varsBase = 0;
  c->mode = nullptr;
  c->modeURI = nullptr;
  c->node = nullptr;
  c->nodeList = nullptr;
  c->output = nullptr;
  c->insert = nullptr;
  c->state = XSLT_STATE_OK;
  c->inst = nullptr;
  c->outputFile = nullptr;
  c->_private = nullptr;
  // These describe the buffer of the last text node written. Left stale, they could make libxslt
  // append into memory freed with the previous result.
  c->lasttext = nullptr;
  c->lasttsize = 0;
  c->lasttuse = 0;
  c->currentTemplateRule = nullptr;
  c->initialContextNode = nullptr;
  c->initialContextDoc = nullptr;
  c->contextVariable = nullptr;
  c->keyInitLevel = 0;
  c->depth = 0;
  c->opCount = 0;
  c->sourceDocDirty = 0;
  c->currentId = 0;
  xmlXPathContextPtr x = c->xpathCtxt;
  x->doc = nullptr;
  x->node = nullptr;
  x->namespaces = nullptr;
  x->nsNr = 0;
  x->contextSize = 0;
  x->proximityPosition = 0;
  x->depth = 0;
  x->opCount = 0;
  xmlResetError(&x->lastError);
}

// The source document's record, as xsltNewTransformContext makes it.
bool Attach(xsltTransformContextPtr c, xmlDocPtr doc) {
  c->xpathCtxt->doc = doc;
  if (xslDebugStatus == XSLT_DEBUG_NONE) xmlXPathOrderDocElems(doc);
  xsltDocumentPtr docu = xsltNewDocument(c, doc);
  if (!docu) return false;
  // Marks the tree as the caller's, so that xsltFreeDocuments frees this record but not the
  // document.
  docu->main = 1;
  c->document = docu;
  return true;
}

}  // namespace

TransformContexts::TransformContexts(_xsltStylesheet* style, void (*setup)(_xsltTransformContext*))
    : style_(style), setup_(setup) {}

TransformContexts::~TransformContexts() {
  for (xsltTransformContextPtr c : idle_) xsltFreeTransformContext(c);
}

_xsltTransformContext* TransformContexts::Take(_xmlDoc* doc) {
  xsltTransformContextPtr c = nullptr;
  {
    std::lock_guard lock(lock_);
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    }
  }
  if (c) {
    if (Attach(c, doc)) return c;
    // Already off the idle list, so it has to be freed here.
    xsltFreeTransformContext(c);
    return nullptr;
  }
  c = xsltNewTransformContext(style_, doc);
  if (c && setup_) setup_(c);
  return c;
}

void TransformContexts::Give(_xsltTransformContext* c, bool reusable) {
  if (!c) return;
  if (reusable && c->state == XSLT_STATE_OK && !c->extInfos && xmlDictSize(c->dict) <= kKeptDictionaryEntries) {
    Clear(c);
    std::lock_guard lock(lock_);
    // With 64 contexts idle, a 65th falls through and is freed, after the lock is released.
    if (idle_.size() < kKeptContexts) {
      idle_.push_back(c);
      return;
    }
  }
  xsltFreeTransformContext(c);
}

}  // namespace xml
