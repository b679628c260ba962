#include "platform/xml/Xslt.h"

#include <libxml/HTMLtree.h>
#include <libxml/encoding.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xpathInternals.h>
#include <libxslt/documents.h>
#include <libxslt/extensions.h>
#include <libxslt/extra.h>
#include <libxslt/functions.h>
#include <libxslt/imports.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/win/Format.h"
#include "platform/win/Paths.h"
#include "platform/xml/FreeTree.h"
#include "platform/xml/HtmlOutput.h"
#include "platform/xml/XsltContexts.h"
#include "platform/xml/XsltValueOf.h"

namespace xml {

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

constexpr const char* kXsltNs = "http://www.w3.org/1999/XSL/Transform";
constexpr const char* kMsxslNs = "urn:schemas-microsoft-com:xslt";
// The mode and function through which a transform starts at a given node.
constexpr const char* kStartNs = "urn:tavrik:xslt-start";
constexpr const char* kStartPrefix = "tavrik-start";

// ---- errors, collected per call on the calling thread ----------------------------

thread_local std::string tlErrors;

void AddError(std::string_view text) {
  if (!tlErrors.empty() && tlErrors.back() != '\n') tlErrors += '\n';
  tlErrors += text;
}

void CollectError(void*, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  tlErrors += buf;
}

void CollectStructured(void*, const xmlError* e) {
  if (e && e->message) AddError(e->message);
}

// Routes libxml2's messages of this thread into the collection while a
// compile or a transform runs, and clears what an earlier call left.
class ErrorScope {
 public:
  ErrorScope()
      : generic_(xmlGenericError),
        genericCtx_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structuredCtx_(xmlStructuredErrorContext) {
    tlErrors.clear();
    xmlSetGenericErrorFunc(nullptr, CollectError);
    xmlSetStructuredErrorFunc(nullptr, CollectStructured);
  }
  ~ErrorScope() {
    xmlSetGenericErrorFunc(genericCtx_, generic_);
    xmlSetStructuredErrorFunc(structuredCtx_, structured_);
  }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

  // The collected text (lines joined by CR LF), or Fallback when there is none.
  static WideString Take(const char* fallback) {
    std::string e = std::move(tlErrors);
    tlErrors.clear();
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r' || e.back() == ' ')) e.pop_back();
    if (e.empty()) return W(fallback);
    std::string out;
    for (char c : e) {
      if (c == '\r') continue;
      if (c == '\n') out += "\r\n";
      else out += c;
    }
    return Utf8ToWide(out);
  }

 private:
  xmlGenericErrorFunc generic_;
  void* genericCtx_;
  xmlStructuredErrorFunc structured_;
  void* structuredCtx_;
};

// ---- references and files ------------------------------------------------------

bool IsDriveStart(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// A scheme of two letters or more ("http:", "file:"); a drive letter is none.
bool HasScheme(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return i >= 2 && i < s.size() && s[i] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

std::string Escape(const std::string& s) {
  xmlChar* e = xmlURIEscapeStr(X(s.c_str()), X("/:%"));
  std::string out = S(e);
  xmlFree(e);
  return out;
}

// A Windows path or a reference written as one ("sub\a.xsl", "C:\x\a.xsl")
// as a URI reference libxml2 can resolve; URIs with a scheme stay as they are.
std::string PathToUri(std::string_view path) {
  if (HasScheme(path)) return std::string(path);
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  s = Escape(s);
  if (IsDriveStart(s)) s = "file:///" + s;
  return s;
}

// The Windows path a resolved URI names; false for anything but a local file.
bool UriToPath(std::string_view uri, WideString& path) {
  std::string s(uri);
  if (s.compare(0, 5, "file:") == 0 || s.compare(0, 5, "FILE:") == 0) {
    s.erase(0, 5);
    if (s.compare(0, 3, "///") == 0) s.erase(0, 2);
    else if (s.compare(0, 2, "//") == 0) {
      if (s.compare(0, 12, "//localhost/") != 0) return false;  // a host: the network
      s.erase(0, 11);
    }
    if (s.size() >= 3 && s[0] == '/' && IsDriveStart(s.substr(1))) s.erase(0, 1);
  } else if (!IsDriveStart(s) && HasScheme(s)) {
    return false;
  } else if (s.compare(0, 2, "//") == 0 || s.compare(0, 2, "\\\\") == 0) {
    return false;  // a share on another machine
  }
  char* u = xmlURIUnescapeString(s.c_str(), 0, nullptr);
  if (!u) return false;
  s = u;
  xmlFree(u);
  for (char& c : s)
    if (c == '/') c = '\\';
  path = Utf8ToWide(s);
  return !path.empty();
}

bool ReadFileBytes(const WideString& path, std::string& bytes) {
  std::ifstream in(win::MapPath(path), std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool IsXsltElement(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->ns && xmlStrEqual(n->ns->href, X(kXsltNs)) && xmlStrEqual(n->name, X(name));
}

// The href of every top-level xsl:import and xsl:include made resolvable
// (backslashes, drive letters, blanks).
void FixImportReferences(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) return;
  for (xmlNodePtr c = root->children; c; c = c->next) {
    if (!IsXsltElement(c, "import") && !IsXsltElement(c, "include")) continue;
    xmlChar* href = xmlGetNoNsProp(c, X("href"));
    if (!href) continue;
    std::string fixed = PathToUri(S(href));
    xmlFree(href);
    xmlSetProp(c, X("href"), X(fixed.c_str()));
  }
}

xmlDocPtr ParseFile(const WideString& path, const std::string& url, bool dropBlanks, WideString& failure) {
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) {
    failure = Format(u"The file \"%s\" cannot be read.", {path});
    return nullptr;
  }
  ParseError pe;
  xmlDocPtr doc = ParseBareBytes(bytes, url, pe, dropBlanks);
  if (!doc) failure = ParseErrorMessage(pe);
  return doc;
}

// The folder stylesheets read from (SetStylesheetReadFolder); empty: any local file.
std::mutex gReadFolderLock;
WideString gReadFolder;

// False, with the error noted, for a file outside the folder stylesheets read from.
bool InsideReadFolder(const WideString& path, const std::string& shown) {
  WideString folder;
  {
    std::lock_guard lock(gReadFolderLock);
    folder = gReadFolder;
  }
  if (folder.empty() || win::InsideFolder(path, folder)) return true;
  AddError("Reading outside the application's folder is not allowed: " + shown);
  return false;
}

// Every stylesheet and document libxslt reads comes from here.
xmlDocPtr LoadThroughPaths(const xmlChar* uri, xmlDictPtr, int, void*, xsltLoadType type) {
  WideString path;
  std::string u = S(uri);
  if (!UriToPath(u, path)) {
    AddError("Only local files may be read: " + u);
    return nullptr;
  }
  if (!InsideReadFolder(path, u)) return nullptr;
  WideString failure;
  xmlDocPtr doc = ParseFile(path, u, type == XSLT_LOAD_DOCUMENT, failure);
  if (!doc) {
    AddError(WideToUtf8(failure));
    return nullptr;
  }
  if (type != XSLT_LOAD_DOCUMENT) FixImportReferences(doc);
  return doc;
}

// ---- security ---------------------------------------------------------------------

int Refuse(xsltTransformContextPtr ctxt, const char* what, const char* value) {
  AddError(std::string(what) + ": " + (value ? value : ""));
  if (ctxt) ctxt->state = XSLT_STATE_STOPPED;
  return 0;
}

int RefuseWriteFile(xsltSecurityPrefsPtr, xsltTransformContextPtr ctxt, const char* value) {
  return Refuse(ctxt, "Writing files is not allowed", value);
}
int RefuseCreateFolder(xsltSecurityPrefsPtr, xsltTransformContextPtr ctxt, const char* value) {
  return Refuse(ctxt, "Creating folders is not allowed", value);
}
int RefuseWriteNetwork(xsltSecurityPrefsPtr, xsltTransformContextPtr ctxt, const char* value) {
  return Refuse(ctxt, "Network access is not allowed", value);
}
// A file libxslt is about to read (the path of a file: URL, or a reference
// without a scheme): refused outside the folder stylesheets read from. The
// loader checks the path it reads once more.
int CheckReadFile(xsltSecurityPrefsPtr, xsltTransformContextPtr ctxt, const char* value) {
  WideString path;
  const std::string uri = value ? std::string(value) : std::string();
  if (!UriToPath(uri.compare(0, 1, "/") == 0 ? "file://" + uri : uri, path))
    AddError("Only local files may be read: " + uri);
  else if (InsideReadFolder(path, uri)) return 1;
  if (ctxt) ctxt->state = XSLT_STATE_STOPPED;
  return 0;
}
// libxslt takes "C:/x.xml" for a URL of scheme "c": a drive letter is a file.
int CheckReadNetwork(xsltSecurityPrefsPtr, xsltTransformContextPtr ctxt, const char* value) {
  if (value && IsDriveStart(value)) return 1;
  return Refuse(ctxt, "Network access is not allowed", value);
}

// ---- extension functions ------------------------------------------------------------

// document() with a Windows path for its argument ("C:\data\x.xml",
// "sub\x.xml"): the text is made a URI reference first.
void DocumentThroughPaths(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs >= 1 && ctxt && ctxt->valueNr >= nargs) {
    xmlXPathObjectPtr first = ctxt->valueTab[ctxt->valueNr - nargs];
    if (first && first->type == XPATH_STRING) {
      std::string fixed = PathToUri(S(first->stringval));
      xmlFree(first->stringval);
      first->stringval = xmlStrdup(X(fixed.c_str()));
    }
  }
  xsltDocumentFunction(ctxt, nargs);
}

// tavrik-start:start-node(): the node a transform was asked to start at.
void StartNodeFunction(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 0) {
    xmlXPathSetArityError(ctxt);
    return;
  }
  xsltTransformContextPtr t = xsltXPathGetTransformContext(ctxt);
  xmlNodePtr start = t ? static_cast<xmlNodePtr>(t->_private) : nullptr;
  valuePush(ctxt, xmlXPathNewNodeSet(start));
}

std::once_flag gInit;
xsltSecurityPrefsPtr gPrefs = nullptr;

void Init() {
  std::call_once(gInit, [] {
    xmlInitParser();
    xsltInit();
    xsltSetGenericErrorFunc(nullptr, CollectError);
    xsltSetLoaderFunc(LoadThroughPaths);
    gPrefs = xsltNewSecurityPrefs();
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_FILE, CheckReadFile);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_FILE, RefuseWriteFile);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_CREATE_DIRECTORY, RefuseCreateFolder);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_READ_NETWORK, CheckReadNetwork);
    xsltSetSecurityPrefs(gPrefs, XSLT_SECPREF_WRITE_NETWORK, RefuseWriteNetwork);
    xsltSetDefaultSecurityPrefs(gPrefs);  // compile-time imports are checked with these
    xsltRegisterExtModuleFunction(X("node-set"), X(kMsxslNs), xsltFunctionNodeSet);
    xsltRegisterExtModuleFunction(X("start-node"), X(kStartNs), StartNodeFunction);
  });
}

// What every transformation context of ours has: the security checks and
// document() through the path layer.
void SetUpContext(xsltTransformContextPtr ctxt) {
  xsltSetCtxtSecurityPrefs(gPrefs, ctxt);
  xmlXPathRegisterFunc(ctxt->xpathCtxt, X("document"), nullptr);
  xmlXPathRegisterFunc(ctxt->xpathCtxt, X("document"), DocumentThroughPaths);
}

// Adds <xsl:template match="/" mode="tavrik-start:start"> applying the
// templates to the start node; false for a stylesheet that is a literal
// result element.
bool AddStartTemplate(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root || !(IsXsltElement(root, "stylesheet") || IsXsltElement(root, "transform"))) return false;
  xmlNodePtr t = xmlNewDocNode(doc, root->ns, X("template"), nullptr);
  xmlNewNs(t, X(kStartNs), X(kStartPrefix));
  xmlNewProp(t, X("match"), X("/"));
  xmlNewProp(t, X("mode"), X((std::string(kStartPrefix) + ":start").c_str()));
  xmlNodePtr apply = xmlNewDocNode(doc, root->ns, X("apply-templates"), nullptr);
  xmlNewProp(apply, X("select"), X((std::string(kStartPrefix) + ":start-node()").c_str()));
  xmlAddChild(t, apply);
  xmlAddChild(root, t);
  return true;
}

// Source documents keep their own white space: no strip-space rule of
// this stylesheet or its imports is applied to them.
void DropStripSpaceRules(xsltStylesheetPtr style) {
  for (xsltStylesheetPtr s = style; s; s = xsltNextImport(s)) {
    if (s->stripSpaces) {
      xmlHashFree(s->stripSpaces, nullptr);
      s->stripSpaces = nullptr;
    }
    s->stripAll = 0;
  }
}

// While a transform reads a document: the XML declaration kept as its
// first child is out of the child list, and the DOCTYPE that libxslt takes
// out is put back afterwards. The nodes themselves are untouched.
class SourceView {
 public:
  explicit SourceView(xmlDocPtr doc) : doc_(doc) {
    xmlNodePtr first = doc->children;
    if (first && first->type == XML_PI_NODE && xmlStrEqual(first->name, X("xml")) && first->next) {
      decl_ = first;
      doc->children = first->next;
      first->next->prev = nullptr;
    }
    dtd_ = reinterpret_cast<xmlNodePtr>(doc->intSubset);
    if (dtd_) {
      dtdPrev_ = dtd_->prev;
      dtdNext_ = dtd_->next;
    }
  }
  ~SourceView() {
    if (dtd_ && !dtd_->prev && !dtd_->next && doc_->children != dtd_) {
      dtd_->prev = dtdPrev_;
      dtd_->next = dtdNext_;
      if (dtdPrev_) dtdPrev_->next = dtd_;
      else doc_->children = dtd_;
      if (dtdNext_) dtdNext_->prev = dtd_;
      else doc_->last = dtd_;
    }
    if (decl_) {
      decl_->next = doc_->children;
      if (doc_->children) doc_->children->prev = decl_;
      else doc_->last = decl_;
      doc_->children = decl_;
    }
  }
  SourceView(const SourceView&) = delete;
  SourceView& operator=(const SourceView&) = delete;

 private:
  xmlDocPtr doc_;
  xmlNodePtr decl_ = nullptr;
  xmlNodePtr dtd_ = nullptr;
  xmlNodePtr dtdPrev_ = nullptr;
  xmlNodePtr dtdNext_ = nullptr;
};

// ---- output ----------------------------------------------------------------------

void AppendTextNodes(xmlNodePtr n, std::string& out) {
  for (; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) out += S(n->content);
    else if (n->children && n->type != XML_ENTITY_REF_NODE && n->type != XML_ENTITY_DECL)
      AppendTextNodes(n->children, out);
  }
}

int AppendBytes(void* context, const char* data, int len) {
  static_cast<std::string*>(context)->append(data, size_t(len));
  return len;
}
constexpr size_t kKeptOutputBytes = 8 << 20;

// "text/html; charset=" and the encoding, cut at 99 bytes.
std::string NamedCharset(const xmlChar* encoding) { return ("text/html; charset=" + S(encoding)).substr(0, 99); }

bool NameIs(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->name && xmlStrcasecmp(n->name, X(name)) == 0;
}

constexpr std::string_view kAddedMeta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=";

// The first META with http-equiv="Content-Type" and a content in the head
// (or at the top) made to name the output encoding, unless it does already
// in any case; a META charset attribute is not one. A head without one gets
// one first in it, which lays out the head as a head of several children;
// it is left out of the output again (RemoveAddedMeta, or the writer skips
// it). The META added, if any.
xmlNodePtr NameEncodingInMeta(xmlDocPtr doc, const xmlChar* encoding) {
  if (xmlStrcasecmp(encoding, X("html")) == 0) return nullptr;
  xmlNodePtr cur = doc->children;
  xmlNodePtr head = nullptr;
  for (; cur; cur = cur->next)
    if (NameIs(cur, "html") || NameIs(cur, "head") || NameIs(cur, "meta")) break;
  if (!cur) return nullptr;
  if (NameIs(cur, "html")) {
    xmlNodePtr html = cur;
    for (cur = cur->children; cur; cur = cur->next)
      if (NameIs(cur, "head") || NameIs(cur, "meta")) break;
    if (!cur) return nullptr;
    if (NameIs(cur, "meta")) head = html;
  }
  if (NameIs(cur, "head")) {
    head = cur;
    cur = cur->children;
  }
  for (; cur; cur = cur->next) {
    if (!NameIs(cur, "meta")) continue;
    bool http = false;
    const xmlChar* content = nullptr;
    for (xmlAttrPtr a = cur->properties; a && !(http && content); a = a->next) {
      if (!a->children || a->children->type != XML_TEXT_NODE || a->children->next) continue;
      const xmlChar* value = a->children->content;
      if (xmlStrcasecmp(a->name, X("http-equiv")) == 0 && xmlStrcasecmp(value, X("Content-Type")) == 0) http = true;
      else if (value && xmlStrcasecmp(a->name, X("content")) == 0) content = value;
    }
    if (!http || !content) continue;
    if (!xmlStrcasestr(content, encoding)) xmlSetProp(cur, X("content"), X(NamedCharset(encoding).c_str()));
    return nullptr;
  }
  if (!head) return nullptr;
  xmlNodePtr meta = xmlNewDocNode(doc, nullptr, X("meta"), nullptr);
  if (!meta) throw EXMLError("Out of memory writing the transformation result");
  if (head->children) xmlAddPrevSibling(head->children, meta);
  else xmlAddChild(head, meta);
  xmlNewProp(meta, X("http-equiv"), X("Content-Type"));
  xmlNewProp(meta, X("content"), X(NamedCharset(encoding).c_str()));
  return meta;
}

// Takes out the text of the META NameEncodingInMeta added.
void RemoveAddedMeta(std::string& text) {
  size_t p = text.find(kAddedMeta);
  if (p == std::string::npos) return;
  size_t e = text.find("\">", p + kAddedMeta.size());
  if (e == std::string::npos) return;
  e += 2;
  if (e < text.size() && text[e] == '\n') ++e;
  text.erase(p, e - p);
}

// HTML as libxslt writes it, but with the META rule above: libxslt's own
// would add a META charset to a head without one (which the page would then
// keep) and rewrite the charset of one the page wrote itself.
// The text is written by AppendHtml, or by libxml2 through Buf (made on
// first need) for a tree AppendHtml leaves to it.
int SaveHtml(xmlOutputBufferPtr& buf, std::string& bytes, xmlDocPtr result, xsltStylesheetPtr style, bool& metaAdded) {
  if (!result->children || (result->children->type == XML_DTD_NODE && !result->children->next)) return 0;
  const xmlChar* encoding = nullptr;
  XSLT_GET_IMPORT_PTR(encoding, style, encoding)
  int indent = -1;
  XSLT_GET_IMPORT_INT(indent, style, indent)
  xmlNodePtr added = NameEncodingInMeta(result, encoding ? encoding : X("UTF-8"));
  const int format = indent == -1 ? 1 : indent;
  if (AppendHtml(result, format != 0, added, bytes)) return 0;
  metaAdded = added != nullptr;
  buf = xmlOutputBufferCreateIO(AppendBytes, nullptr, &bytes, nullptr);
  if (!buf) throw EXMLError("Out of memory writing the transformation result");
  htmlDocContentDumpFormatOutput(buf, result, nullptr, format);
  return xmlOutputBufferFlush(buf) < 0 ? -1 : 0;
}

// Written as UTF-8 whatever the declared encoding, so that every character
// arrives as itself rather than as a character reference. The text is
// handed over; the next one starts with room for as much as the last one
// of this thread took.
std::string Serialise(xmlDocPtr result, xsltStylesheetPtr style) {
  thread_local size_t lastSize = 0;
  const xmlChar* method = nullptr;
  XSLT_GET_IMPORT_PTR(method, style, method)
  if (!method && result->type == XML_HTML_DOCUMENT_NODE) method = X("html");
  std::string bytes;
  if (method && xmlStrEqual(method, X("text"))) {
    AppendTextNodes(result->children, bytes);
    return bytes;
  }
  bool html = method && xmlStrEqual(method, X("html")) && !style->methodURI;
  bool metaAdded = false;
  bytes.reserve(std::min(lastSize + lastSize / 8, kKeptOutputBytes));
  xmlOutputBufferPtr buf = nullptr;
  int rc;
  if (html) {
    rc = SaveHtml(buf, bytes, result, style, metaAdded);
  } else {
    buf = xmlOutputBufferCreateIO(AppendBytes, nullptr, &bytes, nullptr);
    if (!buf) throw EXMLError("Out of memory writing the transformation result");
    rc = xsltSaveResultTo(buf, result, style);
  }
  if (buf && xmlOutputBufferClose(buf) < 0) rc = -1;
  if (rc < 0) throw EXMLError("The transformation result cannot be written.");
  if (metaAdded) RemoveAddedMeta(bytes);
  lastSize = bytes.size();
  return bytes;
}

}  // namespace

// ---- Stylesheet ------------------------------------------------------------------------

std::shared_ptr<Stylesheet> Stylesheet::Compile(xmlDocPtr doc) {
  FixImportReferences(doc);
  bool start = AddStartTemplate(doc);
  xsltStylesheetPtr style = xsltParseStylesheetDoc(doc);  // owns doc from here on
  if (!style || style->errors) {
    if (style) xsltFreeStylesheet(style);
    else xmlFreeDoc(doc);
    throw EXMLError(ErrorScope::Take("The stylesheet cannot be compiled."));
  }
  DropStripSpaceRules(style);
  ReadChildValuesDirectly(style);
  int omit = -1;
  XSLT_GET_IMPORT_INT(omit, style, omitXmlDeclaration)
  if (omit == -1) style->omitXmlDeclaration = 1;  // a declaration only on request
  return std::shared_ptr<Stylesheet>(new Stylesheet(style, start));
}

void SetStylesheetReadFolder(const WideString& folder) {
  std::lock_guard lock(gReadFolderLock);
  gReadFolder = folder;
}

std::shared_ptr<Stylesheet> Stylesheet::FromText(std::u16string_view text) {
  Init();
  ErrorScope errors;
  ParseError pe;
  xmlDocPtr doc = ParseBareDocument(text, pe);
  if (!doc)
    throw EXMLError(
        Format("Error %d on line %d, char %d\r\n%s\r\n%s", {pe.ErrorCode, pe.Line, pe.LinePos, pe.SrcText, pe.Reason}));
  return Compile(doc);
}

std::shared_ptr<Stylesheet> Stylesheet::FromFile(const WideString& fileName) {
  Init();
  ErrorScope errors;
  WideString failure;
  xmlDocPtr doc = ParseFile(fileName, PathToUri(WideToUtf8(fileName)), false, failure);
  if (!doc) throw EXMLError(failure);
  return Compile(doc);
}

Stylesheet::Stylesheet(xsltStylesheetPtr style, bool canStartAtNode)
    : style_(style),
      startAtNode_(canStartAtNode),
      contexts_(std::make_unique<TransformContexts>(style, SetUpContext)) {}

Stylesheet::~Stylesheet() {
  contexts_.reset();
  xsltFreeStylesheet(style_);
}

WideString Stylesheet::TransformToText(const Node& input) { return Utf8ToWide(TransformToUtf8(input)); }

std::string Stylesheet::TransformToUtf8(const Node& input) {
  if (!input) throw EXMLError("No node to transform");
  Init();
  ErrorScope errors;
  xmlDocPtr result = nullptr;
  xsltTransformContextPtr ctxt = nullptr;
  bool failed = true;
  {
    Document& owner = *input.Owner();
    TLock lock(owner.Lock());
    xmlNodePtr n = input.Raw();
    xmlDocPtr source =
        n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(n) : n->doc;
    if (!source) throw EXMLError("The node belongs to no document.");
    bool atNode = reinterpret_cast<xmlNodePtr>(source) != n && startAtNode_;
    SourceView view(source);
    ctxt = contexts_->Take(source);
    if (!ctxt) throw EXMLError("Out of memory creating the transformation");
    if (atNode) {
      ctxt->_private = n;
      ctxt->mode = X("start");
      ctxt->modeURI = X(kStartNs);
    }
    TransformScope scope;
    result = xsltApplyStylesheetUser(style_, source, nullptr, nullptr, nullptr, ctxt);
    failed = !result || ctxt->state == XSLT_STATE_ERROR || ctxt->state == XSLT_STATE_STOPPED;
  }
  // The result shares the context's dictionary: it is freed before the
  // context serves another transform.
  if (failed) {
    FreeDocument(result);
    contexts_->Give(ctxt, false);
    throw EXMLError(ErrorScope::Take("The transformation failed."));
  }
  try {
    std::string text = Serialise(result, style_);
    FreeDocument(result);
    contexts_->Give(ctxt, true);
    return text;
  } catch (...) {
    FreeDocument(result);
    contexts_->Give(ctxt, false);
    throw;
  }
}

}  // namespace xml
