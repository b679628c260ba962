#include "platform/xml/Xslt.h"

#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/win/Format.h"

namespace xml {

namespace {

thread_local std::string tlErrors;

void CollectError(void*, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  tlErrors += buf;
}

std::once_flag gInit;
xsltSecurityPrefsPtr gPrefs = nullptr;

void Init() {
  std::call_once(gInit, [] {
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, CollectError);
    gPrefs = xsltNewSecurityPrefs();
    for (xsltSecurityOption o : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                                 XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
      xsltSetSecurityPrefs(gPrefs, o, xsltSecurityForbid);
  });
}

std::string TakeErrors(const char* fallback) {
  std::string e = std::move(tlErrors);
  tlErrors.clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
  return e.empty() ? fallback : e;
}

}  // namespace

std::shared_ptr<Stylesheet> Stylesheet::FromText(std::u16string_view text) {
  Init();
  ParseError pe;
  xmlDocPtr doc = ParseBareDocument(text, pe);
  if (!doc)
    throw EXMLError(Format("Error %d on line %d, char %d\r\n%s\r\n%s",
                           {pe.ErrorCode, pe.Line, pe.LinePos, pe.SrcText, pe.Reason}));
  tlErrors.clear();
  xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);  // owns doc from here on
  if (!style || style->errors) {
    if (style) xsltFreeStylesheet(style);
    else xmlFreeDoc(doc);
    throw EXMLError(Utf8ToWide(TakeErrors("The stylesheet cannot be compiled.")));
  }
  return std::shared_ptr<Stylesheet>(new Stylesheet(style));
}

Stylesheet::~Stylesheet() { xsltFreeStylesheet(style_); }

WideString Stylesheet::TransformToText(const Node& input) {
  if (!input) throw EXMLError("No node to transform");
  Document& owner = *input.Owner();
  TLock lock(owner.Lock());
  xmlNodePtr n = input.Raw();
  xmlDocPtr source = nullptr;
  bool own = n->type != XML_DOCUMENT_NODE;
  if (own) {
    source = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr copy = xmlDocCopyNode(n, source, 1);
    if (!copy) {
      xmlFreeDoc(source);
      throw EXMLError("The node cannot be transformed.");
    }
    xmlAddChild(reinterpret_cast<xmlNodePtr>(source), copy);
  } else {
    source = reinterpret_cast<xmlDocPtr>(n);
  }
  tlErrors.clear();
  xsltTransformContextPtr ctxt = xsltNewTransformContext(style_, source);
  xmlDocPtr result = nullptr;
  if (ctxt) {
    xsltSetCtxtSecurityPrefs(gPrefs, ctxt);
    result = xsltApplyStylesheetUser(style_, source, nullptr, nullptr, nullptr, ctxt);
    if (ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED) {
      if (result) xmlFreeDoc(result);
      result = nullptr;
    }
    xsltFreeTransformContext(ctxt);
  }
  if (own) xmlFreeDoc(source);
  if (!result) throw EXMLError(Utf8ToWide(TakeErrors("The transformation failed.")));
  xmlChar* out = nullptr;
  int len = 0;
  int rc = xsltSaveResultToString(&out, &len, result, style_);
  xmlFreeDoc(result);
  std::string text = out ? std::string(reinterpret_cast<const char*>(out), size_t(len)) : std::string();
  xmlFree(out);
  if (rc < 0) throw EXMLError("The transformation result cannot be written.");
  return Utf8ToWide(text);
}

}  // namespace xml
