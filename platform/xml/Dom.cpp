#include "platform/xml/Dom.h"

#include "platform/xml/FreeTree.h"
#include "platform/xml/KeptNames.h"

#include <libxml/dict.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/win/CHandle.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

namespace xml {

// ---- handle counts in _private ----------------------------------------------

namespace {

// A new text node. A text shorter than two pointers is kept in the node
// itself, where an element keeps its attributes and namespaces (what the
// parser's compact mode makes and every tree function of libxml2 knows):
// one allocation instead of two. The text ends at its first NUL, as
// xmlNewDocText reads it.
xmlNodePtr NewText(xmlDocPtr doc, std::string_view v) {
  const void* nul = std::memchr(v.data(), 0, v.size());
  const size_t length = nul ? size_t(static_cast<const char*>(nul) - v.data()) : v.size();
  if (length >= 2 * sizeof(void*))
    return xmlNewDocTextLen(doc, reinterpret_cast<const xmlChar*>(v.data()), int(length));
  xmlNodePtr t = xmlNewDocTextLen(doc, nullptr, 0);
  if (!t) return nullptr;
  static_assert(offsetof(xmlNode, nsDef) == offsetof(xmlNode, properties) + sizeof(void*));
  auto* inside = reinterpret_cast<xmlChar*>(&t->properties);
  std::memcpy(inside, v.data(), length);
  inside[length] = 0;
  t->content = inside;
  return t;
}

// The count shares the field with the client mark, one high bit that no
// count reaches.
constexpr intptr_t kClientMark = intptr_t(1) << (sizeof(intptr_t) * 8 - 2);
intptr_t* Counter(xmlNodePtr n) { return reinterpret_cast<intptr_t*>(&n->_private); }
void AddRef(xmlNodePtr n) { __atomic_fetch_add(Counter(n), 1, __ATOMIC_RELAXED); }
void DropRef(xmlNodePtr n) { __atomic_fetch_sub(Counter(n), 1, __ATOMIC_RELEASE); }
bool Held(xmlNodePtr n) { return (__atomic_load_n(Counter(n), __ATOMIC_ACQUIRE) & ~kClientMark) != 0; }
bool Marked(xmlNodePtr n) { return (__atomic_load_n(Counter(n), __ATOMIC_RELAXED) & kClientMark) != 0; }
void Mark(xmlNodePtr n, bool marked) {
  if (marked) __atomic_fetch_or(Counter(n), kClientMark, __ATOMIC_RELAXED);
  else __atomic_fetch_and(Counter(n), ~kClientMark, __ATOMIC_RELAXED);
}

// Visits Root and everything below it (attributes and their text included);
// stops and answers true as soon as F does.
template <class F>
bool AnyInSubtree(xmlNodePtr root, F f) {
  xmlNodePtr n = root;
  while (n) {
    if (f(n)) return true;
    if (n->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        if (f(reinterpret_cast<xmlNodePtr>(a))) return true;
        for (xmlNodePtr c = a->children; c; c = c->next)
          if (f(c)) return true;
      }
    }
    // An entity reference's children are the shared entity declaration.
    if (n->children && n->type != XML_ENTITY_REF_NODE && n->type != XML_ATTRIBUTE_NODE) {
      n = n->children;
      continue;
    }
    if (n->type == XML_ATTRIBUTE_NODE && n == root) {
      for (xmlNodePtr c = n->children; c; c = c->next)
        if (f(c)) return true;
    }
    if (n == root) break;
    while (!n->next) {
      n = n->parent;
      if (!n || n == root) return false;
    }
    n = n->next;
  }
  return false;
}

bool HasHandles(xmlNodePtr root) { return AnyInSubtree(root, Held); }

void ClearCounts(xmlNodePtr root) {
  AnyInSubtree(root, [](xmlNodePtr n) {
    n->_private = nullptr;
    return false;
  });
}

// The nodes of a subtree in the order AnyInSubtree visits them.
std::vector<xmlNodePtr> SubtreeNodes(xmlNodePtr root) {
  std::vector<xmlNodePtr> nodes;
  AnyInSubtree(root, [&](xmlNodePtr n) {
    nodes.push_back(n);
    return false;
  });
  return nodes;
}

// A fresh copy of Source gets no handle counts, and the client marks of
// the nodes it copies.
void CountsOfCopy(xmlNodePtr source, xmlNodePtr copy) {
  ClearCounts(copy);
  if (!AnyInSubtree(source, Marked)) return;
  const std::vector<xmlNodePtr> from = SubtreeNodes(source), to = SubtreeNodes(copy);
  if (from.size() == to.size()) {
    for (size_t i = 0; i < from.size(); ++i) Mark(to[i], Marked(from[i]));
  } else {
    // Copied otherwise than node for node: the whole copy is the client's.
    for (xmlNodePtr n : to) Mark(n, true);
  }
}

void FreeSubtree(xmlNodePtr n) {
  switch (n->type) {
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      xmlFreeDoc(reinterpret_cast<xmlDocPtr>(n));
      break;
    case XML_ATTRIBUTE_NODE:
      xmlFreeProp(reinterpret_cast<xmlAttrPtr>(n));
      break;
    case XML_NAMESPACE_DECL:
      break;
    default:
      xmlFreeNode(n);
  }
}

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

WideString QualifiedName(const xmlChar* prefix, const xmlChar* name) {
  std::string q;
  if (prefix && *prefix) {
    q = S(prefix);
    q += ':';
  }
  q += S(name);
  return Utf8ToWide(q);
}

// ---- the safe parser ----------------------------------------------------------

thread_local int tlSafeParse = 0;
xmlExternalEntityLoader gPreviousLoader = nullptr;

// While one of our parses runs on this thread nothing outside is read.
xmlParserInputPtr SafeEntityLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  if (tlSafeParse) return nullptr;
  return gPreviousLoader ? gPreviousLoader(url, id, ctxt) : nullptr;
}

std::once_flag gInitOnce;
void InitLibrary() {
  std::call_once(gInitOnce, [] {
    xmlInitParser();
    gPreviousLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(SafeEntityLoader);
  });
}

bool IsBlank(const xmlChar* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

// Drops the text nodes that hold only white space, outside xml:space="preserve".
void DropBlankText(xmlDocPtr doc) {
  std::vector<xmlNodePtr> blanks;
  for (xmlNodePtr top = doc->children; top; top = top->next) {
    if (top->type != XML_ELEMENT_NODE) continue;
    AnyInSubtree(top, [&](xmlNodePtr n) {
      if (n->type == XML_TEXT_NODE && n->parent && n->parent->type == XML_ELEMENT_NODE && IsBlank(n->content) &&
          xmlNodeGetSpacePreserve(n->parent) != 1)
        blanks.push_back(n);
      return false;
    });
  }
  for (xmlNodePtr n : blanks) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
}

// The text between "<?xml" and "?>" at the start of (ASCII-compatible) Text.
bool ScanDeclaration(std::string_view text, std::string& inner) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.size() < 6 || text.substr(0, 5) != "<?xml") return false;
  char c = text[5];
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  size_t end = text.find("?>");
  if (end == std::string_view::npos) return false;
  std::string_view body = text.substr(6, end - 6);
  while (!body.empty() && std::strchr(" \t\r\n", body.front())) body.remove_prefix(1);
  while (!body.empty() && std::strchr(" \t\r\n", body.back())) body.remove_suffix(1);
  inner.assign(body);
  return true;
}

// A pseudo-attribute of a declaration body: encoding="x" or encoding='x'.
std::string DeclarationField(std::string_view body, std::string_view field) {
  size_t p = 0;
  while ((p = body.find(field, p)) != std::string_view::npos) {
    size_t q = p + field.size();
    while (q < body.size() && std::strchr(" \t\r\n", body[q])) ++q;
    if (q < body.size() && body[q] == '=') {
      ++q;
      while (q < body.size() && std::strchr(" \t\r\n", body[q])) ++q;
      if (q < body.size() && (body[q] == '"' || body[q] == '\'')) {
        size_t e = body.find(body[q], q + 1);
        if (e != std::string_view::npos) return std::string(body.substr(q + 1, e - q - 1));
      }
    }
    p += field.size();
  }
  return {};
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || (extra > 0 && i + extra >= s.size())) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += size_t(extra) + 1;
  }
  return true;
}

// UTF-16 bytes (by BOM or by the "<?" pattern) decoded; empty otherwise.
bool DecodeUtf16(std::string_view b, WideString& out) {
  bool le;
  size_t start = 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 2 && at(0) == 0xFF && at(1) == 0xFE) le = true, start = 2;
  else if (b.size() >= 2 && at(0) == 0xFE && at(1) == 0xFF) le = false, start = 2;
  else if (b.size() >= 4 && at(0) == '<' && at(1) == 0 && at(2) == '?' && at(3) == 0) le = true;
  else if (b.size() >= 4 && at(0) == 0 && at(1) == '<' && at(2) == 0 && at(3) == '?') le = false;
  else return false;
  out.clear();
  for (size_t i = start; i + 1 < b.size(); i += 2)
    out.push_back(le ? char16_t(at(i) | (at(i + 1) << 8)) : char16_t((at(i) << 8) | at(i + 1)));
  return true;
}

// Line Line of the text, cut to kMaxSourceLine characters around Column
// (1-based), with "..." where it was cut: a body on one long line is not
// echoed whole by its error.
WideString SourceLine(std::string_view utf8, int line, int column) {
  if (line < 1) return {};
  size_t p = 0;
  for (int l = 1; l < line; ++l) {
    p = utf8.find('\n', p);
    if (p == std::string_view::npos) return {};
    ++p;
  }
  size_t e = utf8.find('\n', p);
  std::string_view s = utf8.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  if (s.size() <= kMaxSourceLine) return Utf8ToWide(s);
  // Cut on bytes, then drop the broken sequences at the two ends.
  const size_t half = kMaxSourceLine / 2;
  size_t at = column > 0 ? std::min(size_t(column - 1), s.size()) : 0;
  size_t from = at > half ? at - half : 0;
  size_t to = std::min(s.size(), from + kMaxSourceLine);
  if (to - from < kMaxSourceLine) from = to > kMaxSourceLine ? to - kMaxSourceLine : 0;
  while (from > 0 && from < to && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  while (to < s.size() && to > from && (static_cast<unsigned char>(s[to]) & 0xC0) == 0x80) --to;
  WideString out = from > 0 ? u"..." : u"";
  out += Utf8ToWide(s.substr(from, to - from));
  if (to < s.size()) out += u"...";
  return out;
}

constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;

struct SafeScope {
  SafeScope() { ++tlSafeParse; }
  ~SafeScope() { --tlSafeParse; }
};

using XmlParserContext = CHandle<xmlParserCtxt, xmlFreeParserCtxt>;
using XmlDocument = CHandle<xmlDoc, xmlFreeDoc>;
using XmlBuffer = CHandle<xmlBuffer, xmlBufferFree>;
using XPathObject = CHandle<xmlXPathObject, xmlXPathFreeObject>;

// What one parse reads and how.
struct ParseInput {
  std::string_view Bytes;
  bool Utf8 = false;  // the bytes are UTF-8, whatever their declaration says
  std::string Url;    // UTF-8; empty: none
  // The text as UTF-8, for the source line of an error and the declaration scan.
  std::string_view Lines;
  bool Bare = false;        // as libxml2 leaves it: blank text kept, no declaration node
  bool KeepBlanks = false;  // blank text kept, declaration node as usual
  bool Body = false;        // a client's document: the scan passed, a DOCTYPE still stops the parse
};

// Creating a parser context creates its dictionary, and libxml2 takes one
// lock of the whole process to create or free a dictionary; with many
// threads parsing, they queue on it. So each thread keeps its contexts (one
// for each set of options, as a context keeps some options once read) and
// resets them between parses. A context whose dictionary has grown large is
// freed and made anew; a parse started while the thread's context is busy
// gets one of its own.
constexpr size_t kMaxKeptDictionary = 16384;

struct KeptParser {
  XmlParserContext Ctxt;
  bool Busy = false;
};
thread_local KeptParser tlParsers[2];

class ParserLease {
 public:
  explicit ParserLease(bool utf8) : FKept(tlParsers[utf8 ? 1 : 0]) {
    if (FKept.Busy) {
      FOwn.reset(xmlNewParserCtxt());
      FCtxt = FOwn.get();
    } else {
      if (!FKept.Ctxt) FKept.Ctxt.reset(xmlNewParserCtxt());
      FCtxt = FKept.Ctxt.get();
      FKept.Busy = FCtxt != nullptr;
      FShared = FKept.Busy;
    }
    if (!FCtxt) throw EXMLError("Out of memory creating the XML parser");
    // Nothing outside the document is ever resolved.
    FCtxt->sax->resolveEntity = nullptr;
    FCtxt->sax->externalSubset = nullptr;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  ~ParserLease() { Release(); }
  xmlParserCtxtPtr get() const { return FCtxt; }
  xmlParserCtxtPtr operator->() const { return FCtxt; }
  // Gives the context back (its input freed at once) or frees it.
  void Release() {
    if (FShared) {
      xmlCtxtReset(FCtxt);
      if (!FCtxt->dict || size_t(xmlDictSize(FCtxt->dict)) > kMaxKeptDictionary) FKept.Ctxt.reset();
      FKept.Busy = false;
      FShared = false;
    }
    FOwn.reset();
    FCtxt = nullptr;
  }

 private:
  KeptParser& FKept;
  XmlParserContext FOwn;
  xmlParserCtxtPtr FCtxt = nullptr;
  bool FShared = false;
};

// Parses the input; on success returns the new document, with blank text
// dropped and the declaration (if any) as its first child unless Bare.
// A client's document stops at its document type declaration, before its
// internal subset is read (the scan refuses one first; this holds whatever
// the scan saw).
struct BodyParseState {
  bool Doctype = false;
};

void StopAtDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (auto* state = static_cast<BodyParseState*>(ctxt->_private)) state->Doctype = true;
  xmlStopParser(ctxt);
}

// The parser's handlers as they were before a client's document changed them.
class SaxRestore {
 public:
  explicit SaxRestore(xmlParserCtxtPtr ctxt) : ctxt_(ctxt), saved_(*ctxt->sax) {}
  ~SaxRestore() {
    *ctxt_->sax = saved_;
    ctxt_->_private = nullptr;
  }
  SaxRestore(const SaxRestore&) = delete;
  SaxRestore& operator=(const SaxRestore&) = delete;

 private:
  xmlParserCtxtPtr ctxt_;
  xmlSAXHandler saved_;
};

const char16_t* const kDoctypeRefused = u"A request body may not hold a document type declaration (DOCTYPE)";

xmlDocPtr ParseBytes(const ParseInput& in, ParseError& error) {
  InitLibrary();
  SafeScope safe;
  ParserLease ctxt(in.Utf8);
  int options = kParseOptions | (in.Utf8 ? XML_PARSE_IGNORE_ENC : 0);
  BodyParseState state;
  std::optional<SaxRestore> restore;
  if (in.Body) {
    restore.emplace(ctxt.get());
    ctxt->sax->internalSubset = StopAtDoctype;
    ctxt->_private = &state;
  }
  XmlDocument doc(xmlCtxtReadMemory(ctxt.get(), in.Bytes.data(), int(in.Bytes.size()),
                                    in.Url.empty() ? nullptr : in.Url.c_str(), in.Utf8 ? "UTF-8" : nullptr, options));
  restore.reset();
  if (state.Doctype) {
    error = ParseError{};
    error.ErrorCode = kBodyRefused;
    error.Url = Utf8ToWide(in.Url);
    error.Reason = kDoctypeRefused;
    return nullptr;
  }
  if (!doc || !ctxt->wellFormed) {
    const xmlError* last = xmlCtxtGetLastError(ctxt.get());
    const xmlError none{};
    const xmlError& e = last ? *last : none;
    error.ErrorCode = e.code ? e.code : XML_ERR_INTERNAL_ERROR;
    error.Line = e.line;
    error.LinePos = e.int2;
    error.Url = Utf8ToWide(in.Url);
    error.SrcText = SourceLine(in.Lines, e.line, e.int2);
    std::string reason = e.message ? e.message : "The document could not be parsed.";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    error.Reason = Utf8ToWide(reason);
    return nullptr;
  }
  ctxt.Release();
  if (in.Bare) return doc.release();
  if (!in.KeepBlanks) DropBlankText(doc.get());
  if (doc->standalone != -1) {  // the source had a declaration
    std::string inner;
    if (!ScanDeclaration(in.Lines, inner)) {
      inner = "version=\"" + (doc->version ? S(doc->version) : std::string("1.0")) + "\"";
      if (doc->encoding) inner += " encoding=\"" + S(doc->encoding) + "\"";
      if (doc->standalone >= 0) inner += doc->standalone ? " standalone=\"yes\"" : " standalone=\"no\"";
    }
    xmlNodePtr pi = xmlNewDocPI(doc.get(), BAD_CAST "xml", X(inner));
    if (doc->children) xmlAddPrevSibling(doc->children, pi);
    else xmlAddChild(reinterpret_cast<xmlNodePtr>(doc.get()), pi);
  }
  return doc.release();
}

xmlNodePtr DeclarationOf(xmlDocPtr doc) {
  xmlNodePtr first = doc ? doc->children : nullptr;
  if (first && first->type == XML_PI_NODE && xmlStrEqual(first->name, BAD_CAST "xml")) return first;
  return nullptr;
}

// libxml2 reads a document's encoding to choose how attribute values are
// escaped; every document here has one, so a node written alone and the
// same node written with its document look alike.
void GiveEncoding(xmlDocPtr doc) {
  if (doc && !doc->encoding) doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
}

// Writing never touches the tree, so that threads may write one document at
// once: libxml2 sets the encoding (and, for HTML, the type) of a document it
// writes for the time of the call, so it is handed a copy of the document's
// record, which shares the children.
std::string SerializeTo(xmlNodePtr n, const char* encoding) {
  XmlBuffer buf(xmlBufferCreate());
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buf.get(), encoding, XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
  if (!save) throw EXMLError(Format("Cannot write XML in the encoding \"%s\"", {std::string(encoding)}));
  if (n->type == XML_DOCUMENT_NODE || n->type == XML_HTML_DOCUMENT_NODE) {
    xmlDoc record = *reinterpret_cast<xmlDocPtr>(n);
    xmlSaveDoc(save, &record);
  } else xmlSaveTree(save, n);
  int rc = xmlSaveClose(save);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf.get())), size_t(xmlBufferLength(buf.get())));
  if (rc < 0) throw EXMLError(Format("Cannot write XML in the encoding \"%s\"", {std::string(encoding)}));
  return out;
}

// ---- XPath ---------------------------------------------------------------------

std::atomic<uint64_t> gNamespacesIds{0};

void NoXPathError(void*, const xmlError*) {}

// One XPath context per thread, re-pointed at each evaluation; the prefixes
// are registered again only when the namespace set changes. Compiled
// expressions are kept per thread too (prefixes are resolved when an
// expression is evaluated, so a compiled form fits every document).
struct XPathCache {
  xmlXPathContextPtr ctx = nullptr;
  uint64_t nsId = 0;
  std::unordered_map<std::string, xmlXPathCompExprPtr> compiled;
  void ClearCompiled() {
    for (auto& [text, comp] : compiled) xmlXPathFreeCompExpr(comp);
    compiled.clear();
  }
  ~XPathCache() {
    ClearCompiled();
    if (ctx) xmlXPathFreeContext(ctx);
  }
};
thread_local XPathCache tlXPath;
constexpr size_t kCompiledCacheSize = 256;

[[noreturn]] void RaiseXPathError(XPathCache& c, std::u16string_view xpath) {
  std::string msg = c.ctx->lastError.message ? c.ctx->lastError.message : "evaluation failed";
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  throw EXMLError(Format("Invalid XPath expression \"%s\": %s", {WideString(xpath), msg}));
}

XPathObject Evaluate(const Node& context, std::u16string_view xpath) {
  InitLibrary();
  XPathCache& c = tlXPath;
  if (!c.ctx) {
    c.ctx = xmlXPathNewContext(nullptr);
    if (!c.ctx) throw EXMLError("Out of memory creating an XPath context");
    c.ctx->error = NoXPathError;
    xmlXPathContextSetCache(c.ctx, 1, -1, 0);  // reuse XPath objects between evaluations
  }
  const Document& d = *context.Owner();
  if (c.nsId != d.NamespacesId()) {
    xmlXPathRegisteredNsCleanup(c.ctx);
    for (auto& [prefix, uri] : d.XPathNamespaces()) xmlXPathRegisterNs(c.ctx, X(prefix), X(uri));
    c.nsId = d.NamespacesId();
  }
  xmlNodePtr n = context.Raw();
  c.ctx->doc = n->doc;
  c.ctx->node = n;
  c.ctx->contextSize = -1;
  c.ctx->proximityPosition = -1;
  xmlResetError(&c.ctx->lastError);
  std::string expr = WideToUtf8(xpath);
  auto it = c.compiled.find(expr);
  if (it == c.compiled.end()) {
    xmlXPathCompExprPtr comp = xmlXPathCtxtCompile(c.ctx, X(expr));
    if (!comp) RaiseXPathError(c, xpath);
    if (c.compiled.size() >= kCompiledCacheSize) c.ClearCompiled();
    it = c.compiled.emplace(std::move(expr), comp).first;
  }
  XPathObject r(xmlXPathCompiledEval(it->second, c.ctx));
  if (!r) RaiseXPathError(c, xpath);
  if (r->type != XPATH_NODESET) {
    throw EXMLError(Format("The XPath expression \"%s\" does not select nodes", {WideString(xpath)}));
  }
  return r;
}

class NodeSetList : public NodeList {
 public:
  NodeSetList(std::vector<Node> nodes, DocumentPtr owner)
      : nodes_(std::move(nodes)), owner_(std::move(owner)), seen_(owner_->RemovalGeneration()) {}
  int32_t Count() override {
    Refresh();
    return int32_t(nodes_.size());
  }
  Node Item(int32_t index) override {
    Refresh();
    if (index < 0 || size_t(index) >= nodes_.size()) return {};
    return nodes_[size_t(index)];
  }

 private:
  void Refresh() {
    uint64_t g = owner_->RemovalGeneration();
    if (g == seen_) return;
    seen_ = g;
    std::erase_if(nodes_, [](const Node& n) { return !n.Attached(); });
  }
  std::vector<Node> nodes_;
  DocumentPtr owner_;
  uint64_t seen_;
};

// One list may serve several cursors of a thread (see ChildNodes), and a
// cursor may move to another thread: the list takes its own lock.
class ChildList : public NodeList {
 public:
  explicit ChildList(Node parent) : parent_(std::move(parent)) {}
  explicit ChildList(DocumentPtr doc) : doc_(std::move(doc)) {}
  int32_t Count() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    return int32_t(items_.size());
  }
  Node Item(int32_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Refresh();
    if (index < 0 || size_t(index) >= items_.size()) return {};
    return Node(items_[size_t(index)], Owner());
  }
  const Node& Parent() const { return parent_; }

 private:
  const DocumentPtr& Owner() const { return doc_ ? doc_ : parent_.Owner(); }
  // Read again after a change; when nodes were only added at the ends of
  // child lists since, the children after the last one known are enough.
  void Refresh() {
    const Document& owner = *Owner();
    uint64_t g = owner.StructureGeneration();
    if (g == seen_) return;
    uint64_t reshaped = owner.ReshapeGeneration();
    seen_ = g;
    xmlNodePtr p = doc_ ? reinterpret_cast<xmlNodePtr>(doc_->Raw()) : parent_.Raw();
    xmlNodePtr c = p->children;
    if (reshaped == reshapeSeen_ && !items_.empty()) {
      c = items_.back()->next;
    } else {
      reshapeSeen_ = reshaped;
      items_.clear();
    }
    if (p->type == XML_ENTITY_REF_NODE) return;
    for (; c; c = c->next) items_.push_back(c);
  }
  Node parent_;
  DocumentPtr doc_;  // set for the document's own list, which follows loads
  std::vector<xmlNodePtr> items_;
  uint64_t seen_ = 0;
  uint64_t reshapeSeen_ = 0;
  std::mutex mutex_;
};

// ---- edits -------------------------------------------------------------------

const char* TypeName(xmlElementType t) {
  switch (t) {
    case XML_ELEMENT_NODE:
      return "element";
    case XML_ATTRIBUTE_NODE:
      return "attribute";
    case XML_TEXT_NODE:
      return "text";
    case XML_CDATA_SECTION_NODE:
      return "cdata-section";
    case XML_ENTITY_REF_NODE:
      return "entity-reference";
    case XML_PI_NODE:
      return "processing-instruction";
    case XML_COMMENT_NODE:
      return "comment";
    case XML_DOCUMENT_NODE:
      return "document";
    case XML_DTD_NODE:
      return "document-type";
    case XML_DOCUMENT_FRAG_NODE:
      return "document-fragment";
    default:
      return "other";
  }
}

// Raises EXMLError when a node of kind Child may not go under Parent.
void CheckInsert(xmlNodePtr parent, xmlElementType child) {
  bool ok = false;
  switch (parent->type) {
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
      ok = child == XML_ELEMENT_NODE || child == XML_TEXT_NODE || child == XML_CDATA_SECTION_NODE ||
           child == XML_COMMENT_NODE || child == XML_PI_NODE || child == XML_ENTITY_REF_NODE;
      break;
    case XML_DOCUMENT_NODE:
      ok = child == XML_COMMENT_NODE || child == XML_PI_NODE || child == XML_ELEMENT_NODE;
      if (child == XML_ELEMENT_NODE && xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent)))
        throw EXMLError("Only one top level element is allowed in an XML document.");
      break;
    case XML_ATTRIBUTE_NODE:
      ok = child == XML_TEXT_NODE || child == XML_ENTITY_REF_NODE;
      break;
    default:
      break;
  }
  if (!ok)
    throw EXMLError(Format("A %s node cannot be inserted into a %s node.", {TypeName(child), TypeName(parent->type)}));
}

// Links Child under Parent before Before (appends when Before is null). No
// merging of adjacent text nodes, unlike xmlAddChild.
void Link(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before) {
  child->parent = parent;
  if (before) {
    child->next = before;
    child->prev = before->prev;
    if (before->prev) before->prev->next = child;
    else parent->children = child;
    before->prev = child;
  } else {
    child->next = nullptr;
    child->prev = parent->last;
    if (parent->last) parent->last->next = child;
    else parent->children = child;
    parent->last = child;
  }
  xmlDocPtr target = parent->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(parent) : parent->doc;
  if (child->doc != target) xmlSetTreeDoc(child, target);
}

void CheckRef(const Node& parent, const Node& ref) {
  if (ref && ref.Raw()->parent != parent.Raw()) throw EXMLError("The reference node is not a child of this node.");
}

xmlDocPtr DocOf(xmlNodePtr n) { return n->type == XML_DOCUMENT_NODE ? reinterpret_cast<xmlDocPtr>(n) : n->doc; }

// Held while a node is made for Parent's document when that document keeps
// its names in a dictionary (KeepNamesInDictionary), which only one thread
// at a time may add to.
class NamingLock {
 public:
  explicit NamingLock(const Node& parent) : lock_(parent.Owner()->Lock(), std::defer_lock) {
    if (xmlDocPtr doc = DocOf(parent.Raw()); doc && doc->dict) lock_.lock();
  }

 private:
  std::unique_lock<TCriticalSection> lock_;
};

Node Insert(const Node& parent, const Node& ref, xmlNodePtr fresh) {
  Document& d = *parent.Owner();
  TLock lock(d.Lock());
  Link(parent.Raw(), fresh, ref ? ref.Raw() : nullptr);
  if (ref) d.StructureChanged();
  else d.Appended();
  return Node(fresh, parent.Owner());
}

void RemoveChildren(Document& d, xmlNodePtr n) {
  while (xmlNodePtr c = n->children) {
    xmlUnlinkNode(c);
    d.Retire(c);
  }
}

void CheckNode(const Node& n) {
  if (!n) throw EXMLError("No node");
}

}  // namespace

// ---- Node ----------------------------------------------------------------------

Node::Node(xmlNodePtr node, DocumentPtr owner) : n_(node), d_(std::move(owner)) {
  if (n_) AddRef(n_);
}
Node::Node(const Node& o) : n_(o.n_), d_(o.d_) {
  if (n_) AddRef(n_);
}
Node& Node::operator=(const Node& o) {
  if (this != &o) {
    if (o.n_) AddRef(o.n_);
    Release();
    n_ = o.n_;
    d_ = o.d_;
  }
  return *this;
}
Node& Node::operator=(Node&& o) noexcept {
  if (this != &o) {
    Release();
    n_ = o.n_;
    d_ = std::move(o.d_);
    o.n_ = nullptr;
  }
  return *this;
}
void Node::Release() {
  if (n_) DropRef(n_);
  n_ = nullptr;
  d_.reset();
}

NodeType Node::Type() const {
  if (!n_) return NodeType::Other;
  switch (n_->type) {
    case XML_ELEMENT_NODE:
      return NodeType::Element;
    case XML_ATTRIBUTE_NODE:
      return NodeType::Attribute;
    case XML_TEXT_NODE:
      return NodeType::Text;
    case XML_CDATA_SECTION_NODE:
      return NodeType::CData;
    case XML_ENTITY_REF_NODE:
      return NodeType::EntityReference;
    case XML_ENTITY_DECL:
      return NodeType::Entity;
    case XML_PI_NODE:
      return NodeType::ProcessingInstruction;
    case XML_COMMENT_NODE:
      return NodeType::Comment;
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return NodeType::Document;
    case XML_DTD_NODE:
      return NodeType::DocumentType;
    case XML_DOCUMENT_FRAG_NODE:
      return NodeType::DocumentFragment;
    case XML_NOTATION_NODE:
      return NodeType::Notation;
    default:
      return NodeType::Other;
  }
}

WideString Node::Name() const {
  if (!n_) return {};
  switch (n_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
      return QualifiedName(n_->ns ? n_->ns->prefix : nullptr, n_->name);
    case XML_TEXT_NODE:
      return u"#text";
    case XML_CDATA_SECTION_NODE:
      return u"#cdata-section";
    case XML_COMMENT_NODE:
      return u"#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return u"#document";
    case XML_DOCUMENT_FRAG_NODE:
      return u"#document-fragment";
    default:
      return Utf8ToWide(S(n_->name));
  }
}

namespace {
// The node's own text when it needs no concatenation (a text-like node, or
// a parent of a single text or CDATA child); null otherwise.
const xmlChar* DirectText(xmlNodePtr n) {
  switch (n->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return n->content ? n->content : BAD_CAST "";
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      xmlNodePtr c = n->children;
      if (!c) return BAD_CAST "";
      if (!c->next && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE))
        return c->content ? c->content : BAD_CAST "";
      return nullptr;
    }
    default:
      return nullptr;
  }
}
}  // namespace

std::string Node::TextUtf8() const {
  if (!n_) return {};
  if (const xmlChar* t = DirectText(n_)) return S(t);
  xmlChar* c = xmlNodeGetContent(n_);
  std::string s = S(c);
  xmlFree(c);
  return s;
}

WideString Node::Text() const {
  if (!n_) return {};
  if (const xmlChar* t = DirectText(n_)) return Utf8ToWide(reinterpret_cast<const char*>(t));
  return Utf8ToWide(TextUtf8());
}

WideString Node::Xml() const {
  if (!n_) return {};
  std::string s;
  if (n_->type == XML_DOCUMENT_NODE || n_->type == XML_HTML_DOCUMENT_NODE) {
    // A transform takes the declaration out of the document's child list
    // for its time, under the document's lock.
    TLock lock(d_->Lock());
    s = SerializeTo(n_, "UTF-8");
  } else s = SerializeTo(n_, "UTF-8");
  if (n_->type == XML_ATTRIBUTE_NODE && !s.empty() && s[0] == ' ') s.erase(0, 1);
  return Utf8ToWide(s);
}

Node Node::Parent() const {
  if (!n_ || n_->type == XML_ATTRIBUTE_NODE || n_->type == XML_DOCUMENT_NODE || !n_->parent) return {};
  return Node(n_->parent, d_);
}
Node Node::FirstChild() const {
  if (!n_ || n_->type == XML_ENTITY_REF_NODE || !n_->children) return {};
  return Node(n_->children, d_);
}
Node Node::LastChild() const {
  if (!n_ || n_->type == XML_ENTITY_REF_NODE || !n_->last) return {};
  return Node(n_->last, d_);
}
Node Node::NextSibling() const {
  if (!n_ || !n_->next || n_->type == XML_DOCUMENT_NODE) return {};
  return Node(n_->next, d_);
}
Node Node::PreviousSibling() const {
  if (!n_ || !n_->prev || n_->type == XML_DOCUMENT_NODE) return {};
  return Node(n_->prev, d_);
}
int32_t Node::SiblingIndex() const {
  int32_t i = 0;
  if (n_ && n_->type != XML_DOCUMENT_NODE)
    for (xmlNodePtr p = n_->prev; p; p = p->prev) ++i;
  return i;
}
int32_t Node::Line() const {
  if (!n_ || n_->type == XML_DOCUMENT_NODE) return 0;
  const long line = xmlGetLineNo(n_);
  return line > 0 && line <= INT32_MAX ? int32_t(line) : 0;
}
Node Node::OwnerDocumentNode() const {
  if (!n_) return {};
  return Node(reinterpret_cast<xmlNodePtr>(DocOf(n_)), d_);
}

bool Node::Attached() const {
  if (!n_) return false;
  xmlNodePtr top = n_;
  while (top->parent) top = top->parent;
  return top == reinterpret_cast<xmlNodePtr>(d_->Raw());
}

std::vector<std::pair<WideString, WideString>> Node::NamespaceDeclarations() const {
  std::vector<std::pair<WideString, WideString>> out;
  if (!n_ || n_->type != XML_ELEMENT_NODE) return out;
  for (xmlNsPtr ns = n_->nsDef; ns; ns = ns->next)
    out.emplace_back(ns->prefix ? u"xmlns:" + Utf8ToWide(S(ns->prefix)) : WideString(u"xmlns"),
                     Utf8ToWide(S(ns->href)));
  return out;
}

// ---- lists and XPath ---------------------------------------------------------------

// Two live lists of one parent always hold the same nodes, so the thread's
// last list is handed out again while someone holds it: a cursor that
// appends row after row to one parent then reads its children once, not
// once a row. The list's handle on the parent keeps that node (and so its
// address) alive.
NodeListPtr ChildNodes(const Node& parent) {
  CheckNode(parent);
  thread_local std::weak_ptr<ChildList> last;
  if (std::shared_ptr<ChildList> list = last.lock(); list && list->Parent() == parent) return list;
  auto list = std::make_shared<ChildList>(parent);
  last = list;
  return list;
}

NodeListPtr DocumentChildNodes(const DocumentPtr& doc) {
  if (!doc) throw EXMLError("No document");
  return std::make_shared<ChildList>(doc);
}

NodeListPtr SelectNodes(const Node& context, std::u16string_view xpath) {
  CheckNode(context);
  XPathObject r = Evaluate(context, xpath);
  std::vector<Node> nodes;
  if (xmlNodeSetPtr set = r->nodesetval) {
    nodes.reserve(size_t(set->nodeNr));
    for (int i = 0; i < set->nodeNr; ++i) {
      xmlNodePtr n = set->nodeTab[i];
      if (n->type != XML_NAMESPACE_DECL) nodes.emplace_back(n, context.Owner());
    }
  }
  return std::make_shared<NodeSetList>(std::move(nodes), context.Owner());
}

namespace {
// A name test alone, in ASCII ("ROW", "PRICE_2"): the child element of that
// name in no namespace, which is what XPath selects for it, found without
// evaluating an expression.
bool IsPlainChildName(std::u16string_view xpath) {
  if (xpath.empty() || xpath.size() > 256) return false;
  auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; };
  if (!letter(xpath[0])) return false;
  for (char16_t c : xpath)
    if (!letter(c) && !(c >= u'0' && c <= u'9') && c != u'-' && c != u'.') return false;
  return true;
}
}  // namespace

Node SelectSingleNode(const Node& context, std::u16string_view xpath) {
  CheckNode(context);
  xmlNodePtr n = context.Raw();
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE) && IsPlainChildName(xpath)) {
    char name[257];
    size_t length = 0;
    for (char16_t c : xpath) name[length++] = char(c);
    name[length] = 0;
    for (xmlNodePtr c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && !c->ns && xmlStrEqual(c->name, BAD_CAST name)) return Node(c, context.Owner());
    return Node();
  }
  XPathObject r = Evaluate(context, xpath);
  Node found;
  if (xmlNodeSetPtr set = r->nodesetval)
    for (int i = 0; i < set->nodeNr && !found; ++i)
      if (set->nodeTab[i]->type != XML_NAMESPACE_DECL) found = Node(set->nodeTab[i], context.Owner());
  return found;
}

xmlDocPtr ParseBareDocument(std::u16string_view text, ParseError& error) {
  std::string s = WideToUtf8(text);
  return ParseBytes({.Bytes = s, .Utf8 = true, .Url = {}, .Lines = s, .Bare = true}, error);
}

// Names of ASCII letters, digits and "._:-" (not starting with a digit,
// "." or "-"): what nearly every document uses, and valid without asking
// the parser.
bool IsPlainAsciiName(std::u16string_view name) {
  auto startChar = [](char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c == u':';
  };
  if (name.empty() || !startChar(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    char16_t c = name[i];
    if (!startChar(c) && !(c >= u'0' && c <= u'9') && c != u'.' && c != u'-') return false;
  }
  return true;
}

bool IsValidName(std::u16string_view name) {
  if (IsPlainAsciiName(name)) return true;
  if (name.empty()) return false;
  std::string s = WideToUtf8(name);
  if (s.find('\0') != std::string::npos) return false;
  return xmlValidateName(X(s), 0) == 0;
}

void CheckName(std::u16string_view name) {
  if (!IsValidName(name)) throw EXMLError(Format("The name \"%s\" is not a valid XML name.", {WideString(name)}));
}

// ---- Document --------------------------------------------------------------------

Document::Document() { InitLibrary(); }

DocumentPtr Document::Create() {
  DocumentPtr d(new Document());
  d->doc_ = xmlNewDoc(BAD_CAST "1.0");
  if (!d->doc_) throw EXMLError("Out of memory creating an XML document");
  GiveEncoding(d->doc_);
  return d;
}

DocumentPtr Document::Adopt(xmlDocPtr doc) {
  DocumentPtr d(new Document());
  ClearCounts(reinterpret_cast<xmlNodePtr>(doc));
  d->doc_ = doc;
  GiveEncoding(doc);
  return d;
}

Document::~Document() {
  for (xmlNodePtr n : retired_) FreeSubtree(n);
  FreeDocument(doc_);
}

Node Document::DocumentNode() { return Node(reinterpret_cast<xmlNodePtr>(doc_), shared_from_this()); }

Node Document::DocumentElement() {
  xmlNodePtr root = xmlDocGetRootElement(doc_);
  return root ? Node(root, shared_from_this()) : Node();
}

void Document::KeepNamesInDictionary() {
  TLock lock(lock_);
  if (!doc_ || doc_->dict) return;
  // Names made before stay the nodes' own: libxml2 frees every name its
  // document's dictionary does not hold.
  doc_->dict = xmlDictCreate();
}

void Document::Retire(xmlNodePtr detached) {
  TLock lock(lock_);
  if (!HasHandles(detached)) {
    FreeSubtree(detached);
    return;
  }
  retired_.push_back(detached);
  removalGen_.fetch_add(1, std::memory_order_acq_rel);
  if (retired_.size() >= sweepAt_) Sweep();
}

void Document::Sweep() {
  std::erase_if(retired_, [](xmlNodePtr n) {
    if (HasHandles(n)) return false;
    FreeSubtree(n);
    return true;
  });
  sweepAt_ = std::max<size_t>(16, retired_.size() * 2);
}

size_t Document::RetiredCount() {
  TLock lock(lock_);
  Sweep();
  return retired_.size();
}

void Document::Replace(xmlDocPtr fresh) {
  GiveEncoding(fresh);
  TLock lock(lock_);
  xmlDocPtr old = doc_;
  doc_ = fresh;
  StructureChanged();
  removalGen_.fetch_add(1, std::memory_order_acq_rel);
  if (old) Retire(reinterpret_cast<xmlNodePtr>(old));
}

namespace {

// The same short text is often loaded again and again (every request's
// output document starts from one); each thread keeps the last one it
// parsed, and once it came twice in a row copies its document instead of
// parsing it anew.
constexpr size_t kKeptTextMax = 256;

struct KeptParse {
  std::string Text;
  XmlDocument Doc;
};
thread_local KeptParse tlKeptParse;

}  // namespace

bool Document::LoadUtf8(std::string_view text, ParseError& error) {
  KeptParse& kept = tlKeptParse;
  if (kept.Doc && text == kept.Text) {
    if (xmlDocPtr copy = xmlCopyDoc(kept.Doc.get(), 1)) {
      ClearCounts(reinterpret_cast<xmlNodePtr>(copy));
      Replace(copy);
      return true;
    }
  }
  std::string s(text);
  xmlDocPtr fresh = ParseBytes({.Bytes = s, .Utf8 = true, .Url = {}, .Lines = s}, error);
  if (!fresh) return false;
  if (s.size() <= kKeptTextMax) {
    if (s != kept.Text) {
      kept.Text = std::move(s);
      kept.Doc.reset();
    } else if (!kept.Doc) {
      kept.Doc.reset(xmlCopyDoc(fresh, 1));
      if (kept.Doc) ClearCounts(reinterpret_cast<xmlNodePtr>(kept.Doc.get()));
    }
  }
  Replace(fresh);
  return true;
}

bool Document::LoadXML(std::u16string_view text, ParseError& error) { return LoadUtf8(WideToUtf8(text), error); }

namespace {
// The bytes as UTF-8 text, for source lines in errors and the declaration scan.
std::string LinesOf(std::string_view bytes) {
  WideString wide;
  if (DecodeUtf16(bytes, wide)) return WideToUtf8(wide);
  if (ValidUtf8(bytes)) return std::string(bytes);
  return WideToUtf8(AnsiToWide(bytes));
}
}  // namespace

xmlDocPtr ParseBareBytes(std::string_view bytes, const std::string& url, ParseError& error, bool dropBlanks) {
  std::string lines = LinesOf(bytes);
  xmlDocPtr doc = ParseBytes({.Bytes = bytes, .Url = url, .Lines = lines, .Bare = true}, error);
  if (doc && dropBlanks) DropBlankText(doc);
  return doc;
}

WideString ParseErrorMessage(const ParseError& e) {
  return Format(u"Error %d on line %d, char %d in \"%s\"\r\n%s\r\n%s",
                {e.ErrorCode, e.Line, e.LinePos, e.Url, e.SrcText, e.Reason});
}

bool Document::LoadBytes(std::string_view bytes, const WideString& url, ParseError& error, bool keepBlanks) {
  std::string lines = LinesOf(bytes);
  xmlDocPtr fresh =
      ParseBytes({.Bytes = bytes, .Url = WideToUtf8(url), .Lines = lines, .KeepBlanks = keepBlanks}, error);
  if (!fresh) return false;
  Replace(fresh);
  return true;
}

// ---- a client's document --------------------------------------------------------

namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// A byte of a name, loosely: the parser checks the rules; the scan only
// needs to know where a name ends.
bool IsNameByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_' || c == ':' || c == '.' || c == '-';
}

bool StartsWith(std::string_view s, size_t at, std::string_view what) { return s.compare(at, what.size(), what) == 0; }

// The encodings a client's document may be in besides UTF-16: those in which
// every byte below 0x80 is the ASCII character, one byte for one character.
bool AcceptedBodyEncoding(std::string name) {
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (name.empty() || name == "UTF-8" || name == "UTF8" || name == "US-ASCII" || name == "ASCII") return true;
  for (std::string_view prefix : {"ISO-8859-", "ISO8859-", "ISO_8859-", "WINDOWS-125", "CP125", "LATIN"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The scan of a client's document (BodyLimits), over text whose markup is
// ASCII. Where it refuses, At is the offset and Reason the why.
class BodyScan {
 public:
  BodyScan(std::string_view text, const BodyLimits& limits, bool utf8) : s_(text), limits_(limits), utf8_(utf8) {}
  size_t At() const { return at_; }
  const WideString& Reason() const { return reason_; }

  bool Run() {
    const size_t n = s_.size();
    if (!CharsAllowed(0, n)) return false;
    size_t i = StartsWith(s_, 0, "\xEF\xBB\xBF") ? 3 : 0;
    while (i < n) {
      size_t lt = s_.find('<', i);
      if (lt == std::string_view::npos) lt = n;
      if (lt > i && !Count(i, 1)) return false;  // a run of text
      i = lt;
      if (i >= n) break;
      if (StartsWith(s_, i, "<!--")) {
        const size_t e = s_.find("--", i + 4);
        if (e == std::string_view::npos) return true;  // unterminated: the parser fails at the end
        if (e + 2 >= n || s_[e + 2] != '>') return Malformed(e);
        if (!Count(i, 1)) return false;
        i = e + 3;
      } else if (StartsWith(s_, i, "<![CDATA[")) {
        const size_t e = s_.find("]]>", i + 9);
        if (!Count(i, 1)) return false;
        if (e == std::string_view::npos) return true;
        i = e + 3;
      } else if (StartsWith(s_, i, "<!DOCTYPE")) {
        return Refuse(i, kDoctypeRefused);
      } else if (StartsWith(s_, i, "<!")) {
        return Malformed(i);
      } else if (StartsWith(s_, i, "<?")) {
        size_t j = i + 2;
        while (j < n && IsNameByte(s_[j])) ++j;
        if (j == i + 2) return Malformed(i);
        const size_t e = s_.find("?>", j);
        const size_t to = e == std::string_view::npos ? n : e;
        if (j < to && !IsSpaceByte(s_[j])) return Malformed(j);
        if (const size_t lt2 = s_.substr(j, to - j).find('<'); lt2 != std::string_view::npos) return Malformed(j + lt2);
        if (!Count(i, 1)) return false;
        if (e == std::string_view::npos) return true;
        i = e + 2;
      } else if (StartsWith(s_, i, "</")) {
        size_t j = i + 2;
        while (j < n && IsNameByte(s_[j])) ++j;
        if (j == i + 2) return Malformed(i);
        while (j < n && IsSpaceByte(s_[j])) ++j;
        if (j >= n) return true;
        if (s_[j] != '>') return Malformed(j);
        i = j + 1;
      } else {
        size_t next = 0;
        if (!StartTag(i, next)) return false;
        if (next == std::string_view::npos) return true;
        i = next;
      }
    }
    return true;
  }

 private:
  bool Refuse(size_t at, const WideString& reason) {
    at_ = at;
    reason_ = reason;
    return false;
  }
  bool Malformed(size_t at) { return Refuse(at, u"The request body is not well-formed XML"); }
  bool Count(size_t at, int64_t nodes) {
    nodes_ += nodes;
    if (nodes_ > limits_.MaxNodes)
      return Refuse(at, Format(u"A request body may not hold more than %d nodes", {limits_.MaxNodes}));
    return true;
  }

  // No character XML forbids: control characters (anywhere: the parser may
  // give up a comment, a CDATA section or a value there and read on from
  // inside it), and in UTF-8 the surrogates, U+FFFE and U+FFFF.
  bool CharsAllowed(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return Malformed(i);
      if (!utf8_ || i + 1 >= to) continue;
      const auto d = static_cast<unsigned char>(s_[i + 1]);
      if (c == 0xED && d >= 0xA0) return Malformed(i);
      if (c == 0xEF && d == 0xBF && i + 2 < to && static_cast<unsigned char>(s_[i + 2]) >= 0xBE) return Malformed(i);
    }
    return true;
  }

  // A start tag at I: its name, then attributes (name, "=", a quoted value
  // without "<"), each after white space, up to ">" or "/>". Next is where
  // the scan goes on (npos at the end of the text).
  bool StartTag(size_t i, size_t& next) {
    const size_t n = s_.size();
    size_t j = i + 1;
    while (j < n && IsNameByte(s_[j])) ++j;
    if (j == i + 1) return Malformed(i);
    int64_t attributes = 0;
    next = std::string_view::npos;
    for (;;) {
      size_t k = j;
      while (k < n && IsSpaceByte(s_[k])) ++k;
      if (k >= n) return Count(i, 1 + attributes);
      if (s_[k] == '>') {
        next = k + 1;
        break;
      }
      if (s_[k] == '/') {
        if (k + 1 >= n) return Count(i, 1 + attributes);
        if (s_[k + 1] != '>') return Malformed(k);
        next = k + 2;
        break;
      }
      if (k == j) return Malformed(k);  // no space before an attribute
      size_t m = k;
      while (m < n && IsNameByte(s_[m])) ++m;
      if (m == k) return Malformed(k);
      while (m < n && IsSpaceByte(s_[m])) ++m;
      if (m >= n) return Count(i, 1 + attributes);
      if (s_[m] != '=') return Malformed(m);
      ++m;
      while (m < n && IsSpaceByte(s_[m])) ++m;
      if (m >= n) return Count(i, 1 + attributes);
      const char quote = s_[m];
      if (quote != '"' && quote != '\'') return Malformed(m);
      const size_t e = s_.find(quote, m + 1);
      const size_t to = e == std::string_view::npos ? n : e;
      if (const size_t lt = s_.substr(m + 1, to - m - 1).find('<'); lt != std::string_view::npos)
        return Malformed(m + 1 + lt);
      if (++attributes > limits_.MaxAttributes)
        return Refuse(
            k, Format(u"An element of a request body may not hold more than %d attributes", {limits_.MaxAttributes}));
      if (e == std::string_view::npos) return Count(i, 1 + attributes);
      j = e + 1;
    }
    return Count(i, 1 + attributes);
  }

  std::string_view s_;
  const BodyLimits& limits_;
  bool utf8_;
  int64_t nodes_ = 0;
  size_t at_ = 0;
  WideString reason_;
};

// The refusal of a scan as a parse error at its place.
void ScanRefusal(const BodyScan& scan, std::string_view text, const std::string& url, ParseError& error) {
  error = ParseError{};
  error.ErrorCode = kBodyRefused;
  const std::string_view before = text.substr(0, std::min(scan.At(), text.size()));
  error.Line = int32_t(std::count(before.begin(), before.end(), '\n')) + 1;
  const size_t lineStart = before.rfind('\n');
  error.LinePos = int32_t(scan.At() - (lineStart == std::string_view::npos ? 0 : lineStart + 1)) + 1;
  error.Url = Utf8ToWide(url);
  error.SrcText = SourceLine(text, error.Line, error.LinePos);
  error.Reason = scan.Reason();
}

// The first bytes of UCS-4 and EBCDIC documents, which the scan cannot read.
bool UnreadableSignature(std::string_view b) {
  if (b.size() < 4) return false;
  for (std::string_view sig :
       {std::string_view("\0\0\0<", 4), std::string_view("<\0\0\0", 4), std::string_view("\0\0<\0", 4),
        std::string_view("\0<\0\0", 4), std::string_view("\x4C\x6F\xA7\x94", 4)})
    if (b.substr(0, 4) == sig) return true;
  return false;
}

const char16_t* const kEncodingRefused =
    u"A request body must be in UTF-8, UTF-16 or an 8-bit encoding (ISO-8859, Windows, ASCII)";

}  // namespace

bool Document::LoadBody(std::string_view bytes, const WideString& url, const BodyLimits& limits, ParseError& error) {
  const std::string u8url = WideToUtf8(url);
  WideString wide;
  if (DecodeUtf16(bytes, wide)) {
    const std::string text = WideToUtf8(wide);
    BodyScan scan(text, limits, true);
    if (!scan.Run()) {
      ScanRefusal(scan, text, u8url, error);
      return false;
    }
    xmlDocPtr fresh = ParseBytes({.Bytes = text, .Utf8 = true, .Url = u8url, .Lines = text, .Body = true}, error);
    if (!fresh) return false;
    Replace(fresh);
    return true;
  }
  std::string declaration;
  const std::string encoding = ScanDeclaration(bytes, declaration) ? DeclarationField(declaration, "encoding") : "";
  if (UnreadableSignature(bytes) || !AcceptedBodyEncoding(encoding)) {
    error = ParseError{};
    error.ErrorCode = kBodyRefused;
    error.Line = 1;
    error.Url = url;
    error.Reason = kEncodingRefused;
    return false;
  }
  std::string upper = encoding;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  BodyScan scan(bytes, limits, upper.empty() || upper == "UTF-8" || upper == "UTF8");
  if (!scan.Run()) {
    ScanRefusal(scan, bytes, u8url, error);
    return false;
  }
  const std::string lines = LinesOf(bytes);
  xmlDocPtr fresh = ParseBytes({.Bytes = bytes, .Url = u8url, .Lines = lines, .Body = true}, error);
  if (!fresh) return false;
  Replace(fresh);
  return true;
}

bool Document::LoadBodyXML(std::u16string_view text, const BodyLimits& limits, ParseError& error) {
  const std::string utf8 = WideToUtf8(text);
  BodyScan scan(utf8, limits, true);
  if (!scan.Run()) {
    ScanRefusal(scan, utf8, std::string(), error);
    return false;
  }
  xmlDocPtr fresh = ParseBytes({.Bytes = utf8, .Utf8 = true, .Url = {}, .Lines = utf8, .Body = true}, error);
  if (!fresh) return false;
  Replace(fresh);
  return true;
}

bool Document::Load(const WideString& fileName, ParseError& error, bool keepBlanks) {
  std::string path = win::MapPath(fileName);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    error = ParseError{};
    error.ErrorCode = XML_IO_LOAD_ERROR;
    error.Url = fileName;
    error.Reason = u"The file cannot be opened: " + SysErrorMessage(err);
    return false;
  }
  std::string bytes;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  bool readFailed = std::ferror(f);
  std::fclose(f);
  if (readFailed) {
    error = ParseError{};
    error.ErrorCode = XML_IO_LOAD_ERROR;
    error.Url = fileName;
    error.Reason = u"The file cannot be read.";
    return false;
  }
  return LoadBytes(bytes, fileName, error, keepBlanks);
}

std::string Document::SaveToBytes() {
  TLock lock(lock_);
  std::string encoding = "UTF-8";
  if (xmlNodePtr decl = DeclarationOf(doc_)) {
    std::string e = DeclarationField(S(decl->content), "encoding");
    if (!e.empty()) encoding = e;
  }
  return SerializeTo(reinterpret_cast<xmlNodePtr>(doc_), encoding.c_str());
}

namespace {

bool IsBlankText(xmlNodePtr n) {
  if (n->type != XML_TEXT_NODE) return false;
  for (const xmlChar* c = n->content; c && *c; ++c)
    if (!std::strchr(" \t\r\n", char(*c))) return false;
  return true;
}

// Nodes made after the parse have no line.
bool IsAdded(xmlNodePtr n) { return n->line == 0 && (n->type == XML_ELEMENT_NODE || n->type == XML_COMMENT_NODE); }

xmlNodePtr BlankBefore(xmlNodePtr at, const std::string& text) {
  xmlNodePtr blank = xmlNewDocText(at->doc, X(text));
  return xmlAddPrevSibling(at, blank);
}

// The white space an indented child at Depth is written after.
std::string Indent(const std::string& unit, int depth) {
  std::string text = "\n";
  for (int i = 0; i < depth; ++i) text += unit;
  return text;
}

void IndentAdded(xmlNodePtr element, int depth, const std::string& unit) {
  bool blanks = false, added = false;
  for (xmlNodePtr c = element->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (!IsBlankText(c)) return;  // text content: written as it is
      blanks = true;
    }
    added = added || IsAdded(c);
  }
  if (added && !blanks) {
    // Laid out by nobody yet (a new element, or the root of a new
    // document): each child on a line of its own.
    for (xmlNodePtr c = element->children; c; c = c->next) BlankBefore(c, Indent(unit, depth + 1));
    xmlAddChild(element, xmlNewDocText(element->doc, X(Indent(unit, depth))));
  } else if (added) {
    // Laid out by hand: what was appended went after the blank before the
    // closing tag, which moves behind it.
    xmlNodePtr trailer = nullptr;
    for (xmlNodePtr c = element->last; c; c = c->prev) {
      if (IsAdded(c)) continue;
      if (IsBlankText(c) && c->next && IsAdded(c->next)) trailer = c;
      break;
    }
    // (libxml2 merges text put beside text, so the blanks are set, not added there.)
    std::string closing = trailer ? S(trailer->content) : Indent(unit, depth);
    if (trailer) xmlNodeSetContent(trailer, X(Indent(unit, depth + 1)));
    for (xmlNodePtr c = element->children; c; c = c->next)
      if (IsAdded(c) && (!c->prev || !IsBlankText(c->prev))) BlankBefore(c, Indent(unit, depth + 1));
    if (!IsBlankText(element->last)) xmlAddChild(element, xmlNewDocText(element->doc, X(closing)));
  }
  for (xmlNodePtr c = element->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) IndentAdded(c, depth + 1, unit);
}

}  // namespace

void Document::IndentAddedNodes() {
  TLock lock(lock_);
  xmlNodePtr root = xmlDocGetRootElement(doc_);
  if (!root) return;
  // The unit is that of the first indented child of the root; two spaces
  // when nothing is indented yet.
  std::string unit = "  ";
  for (xmlNodePtr c = root->children; c; c = c->next)
    if (IsBlankText(c) && c->content) {
      std::string text = S(c->content);
      size_t nl = text.rfind('\n');
      if (nl != std::string::npos && nl + 1 < text.size()) unit = text.substr(nl + 1);
      break;
    }
  IndentAdded(root, 0, unit);
  StructureChanged();
}

void Document::Save(const WideString& fileName) {
  std::string bytes = SaveToBytes();
  std::string path = win::MapPath(fileName);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw EXMLError(Format("Cannot write the file \"%s\": %s", {fileName, SysErrorMessage(errno)}));
  // The error is that of the call that failed: a write held in the stream's
  // buffer fails only when the close writes it out (a full disk, say).
  int err = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) err = errno ? errno : EIO;
  if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) throw EXMLError(Format("Cannot write the file \"%s\": %s", {fileName, SysErrorMessage(err)}));
}

void Document::SetSelectionNamespaces(std::u16string_view declarations) {
  std::string s = WideToUtf8(declarations);
  std::vector<std::pair<std::string, std::string>> ns;
  size_t p = 0;
  auto skip = [&] {
    while (p < s.size() && std::strchr(" \t\r\n", s[p])) ++p;
  };
  auto bad = [&] { throw EXMLError(Format("Invalid namespace declarations: %s", {WideString(declarations)})); };
  for (skip(); p < s.size(); skip()) {
    if (s.compare(p, 5, "xmlns") != 0) bad();
    p += 5;
    std::string prefix;
    if (p < s.size() && s[p] == ':') {
      size_t q = ++p;
      while (p < s.size() && !std::strchr(" \t\r\n=", s[p])) ++p;
      prefix = s.substr(q, p - q);
      if (prefix.empty()) bad();
    }
    skip();
    if (p >= s.size() || s[p] != '=') bad();
    ++p;
    skip();
    if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) bad();
    size_t e = s.find(s[p], p + 1);
    if (e == std::string::npos) bad();
    std::string uri = s.substr(p + 1, e - p - 1);
    p = e + 1;
    if (!prefix.empty()) ns.emplace_back(prefix, uri);
  }
  TLock lock(lock_);
  ns_ = std::move(ns);
  nsText_ = WideString(declarations);
  nsId_ = ++gNamespacesIds;
}

WideString Document::SelectionNamespaces() const { return nsText_; }

// ---- edits -------------------------------------------------------------------------

void SetClientMark(const Node& node, bool marked) {
  CheckNode(node);
  AnyInSubtree(node.Raw(), [&](xmlNodePtr n) {
    Mark(n, marked);
    return false;
  });
}

bool HasClientMark(const Node& node) { return node && AnyInSubtree(node.Raw(), Marked); }

Node AppendElement(const Node& parent, std::u16string_view name) { return InsertElementBefore(parent, Node(), name); }

Node InsertElementBefore(const Node& parent, const Node& ref, std::u16string_view name) {
  CheckNode(parent);
  CheckName(name);
  CheckRef(parent, ref);
  CheckInsert(parent.Raw(), XML_ELEMENT_NODE);
  std::string n = WideToUtf8(name);
  NamingLock naming(parent);
  xmlNodePtr e = xmlNewDocNode(DocOf(parent.Raw()), nullptr, X(n), nullptr);
  if (!e) throw EXMLError("Out of memory creating an element");
  return Insert(parent, ref, e);
}

ElementName::ElementName(std::u16string_view name) {
  CheckName(name);
  utf8_ = WideToUtf8(name);
  kept_ = KeptName(utf8_);
}

const xmlChar* ElementName::InDictionary(xmlDictPtr dict) const {
  // Looked up each time: a pointer kept from the last dictionary would
  // outlive it once its document is freed (and a new dictionary often takes
  // the freed one's address), and names shared by all threads would race.
  return xmlDictLookup(dict, X(utf8_), int(utf8_.size()));
}

namespace {

// The name as the elements of the document share it: in its dictionary when
// it has one (as xmlNewDocNode puts it), else the name kept for the process.
const xmlChar* SharedNameIn(xmlDocPtr doc, const ElementName& name) {
  return doc && doc->dict ? name.InDictionary(doc->dict) : name.Kept();
}

// A new element of the name as SharedNameIn gave it (nullptr: a copy of its
// own), with Text when it is not empty.
xmlNodePtr NewTextElement(xmlDocPtr doc, const ElementName& name, const xmlChar* shared, std::string_view text) {
  xmlNodePtr e = shared ? xmlNewDocNodeEatName(doc, nullptr, const_cast<xmlChar*>(shared), nullptr)
                        : xmlNewDocNode(doc, nullptr, X(name.Utf8()), nullptr);
  if (!e) throw EXMLError("Out of memory creating an element");
  if (!text.empty()) {
    xmlNodePtr t = NewText(doc, text);
    if (!t) {
      xmlFreeNode(e);
      throw EXMLError("Out of memory creating a text");
    }
    Link(e, t, nullptr);
  }
  return e;
}

xmlNodePtr NewTextElement(xmlDocPtr doc, const ElementName& name, std::string_view text) {
  return NewTextElement(doc, name, SharedNameIn(doc, name), text);
}

}  // namespace

void AppendTextElement(const Node& parent, const ElementName& name, std::u16string_view text) {
  CheckNode(parent);
  xmlNodePtr p = parent.Raw();
  if (p->type != XML_ELEMENT_NODE) CheckInsert(p, XML_ELEMENT_NODE);
  const std::string v = WideToUtf8(text);
  NamingLock naming(parent);
  xmlNodePtr e = NewTextElement(DocOf(p), name, v);
  Document& d = *parent.Owner();
  TLock lock(d.Lock());
  Link(p, e, nullptr);
  d.Appended();
}

Node AppendElement(const Node& parent, const ElementName& name) {
  CheckNode(parent);
  CheckInsert(parent.Raw(), XML_ELEMENT_NODE);
  NamingLock naming(parent);
  return Insert(parent, Node(), NewTextElement(DocOf(parent.Raw()), name, {}));
}

TextElementWriter::TextElementWriter(const Node& parent)
    : doc_((CheckNode(parent), *parent.Owner())), parent_(parent.Raw()), lock_(doc_.Lock()) {
  if (parent_->type != XML_ELEMENT_NODE) CheckInsert(parent_, XML_ELEMENT_NODE);
}

TextElementWriter::TextElementWriter(const Node& parent, const ElementName& name)
    : doc_((CheckNode(parent), *parent.Owner())), parent_(nullptr), lock_(doc_.Lock()) {
  xmlNodePtr p = parent.Raw();
  CheckInsert(p, XML_ELEMENT_NODE);
  xmlNodePtr e = NewTextElement(DocOf(p), name, {});
  Link(p, e, nullptr);
  parent_ = e;
  appended_ = true;
}

TextElementWriter::~TextElementWriter() {
  if (appended_) doc_.Appended();
}

void TextElementWriter::Append(const ElementName& name, std::string_view utf8) {
  Link(parent_, NewTextElement(DocOf(parent_), name, utf8), nullptr);
  appended_ = true;
}

const xmlChar* SharedName(const Node& node, const ElementName& name) {
  CheckNode(node);
  NamingLock naming(node);
  return SharedNameIn(DocOf(node.Raw()), name);
}

const void* SharedNamesKey(const Node& node) {
  CheckNode(node);
  xmlDocPtr doc = DocOf(node.Raw());
  return doc && doc->dict ? static_cast<const void*>(doc->dict) : static_cast<const void*>(node.Owner().get());
}

TextElementWriter::TextElementWriter(const Node& parent, const ElementName& name, const xmlChar* shared)
    : doc_((CheckNode(parent), *parent.Owner())), parent_(nullptr), lock_(doc_.Lock()) {
  xmlNodePtr p = parent.Raw();
  CheckInsert(p, XML_ELEMENT_NODE);
  xmlDocPtr doc = DocOf(p);
  xmlNodePtr e = shared ? NewTextElement(doc, name, shared, {}) : NewTextElement(doc, name, {});
  Link(p, e, nullptr);
  parent_ = e;
  appended_ = true;
}

void TextElementWriter::Append(const ElementName& name, const xmlChar* shared, std::string_view utf8) {
  xmlDocPtr doc = DocOf(parent_);
  Link(parent_, shared ? NewTextElement(doc, name, shared, utf8) : NewTextElement(doc, name, utf8), nullptr);
  appended_ = true;
}

namespace {

// The attribute of Element whose name, with its prefix when it has one, is Wanted.
xmlAttrPtr FindAttribute(xmlNodePtr element, std::string_view wanted) {
  for (xmlAttrPtr a = element->properties; a; a = a->next) {
    std::string_view rest = wanted;
    if (const xmlChar* prefix = a->ns ? a->ns->prefix : nullptr; prefix && *prefix) {
      const std::string_view p(reinterpret_cast<const char*>(prefix));
      if (rest.size() <= p.size() || rest.substr(0, p.size()) != p || rest[p.size()] != ':') continue;
      rest.remove_prefix(p.size() + 1);
    }
    if (rest == std::string_view(a->name ? reinterpret_cast<const char*>(a->name) : "")) return a;
  }
  return nullptr;
}

}  // namespace

void SetAttributesUtf8(const Node& element, const AttributeUtf8* attributes, size_t count) {
  CheckNode(element);
  xmlNodePtr e = element.Raw();
  if (e->type != XML_ELEMENT_NODE) throw EXMLError(Format("A %s node has no attributes.", {TypeName(e->type)}));
  Document& d = *element.Owner();
  TLock lock(d.Lock());
  for (size_t i = 0; i < count; ++i) {
    const std::string_view wanted = attributes[i].Name;
    xmlAttrPtr found = FindAttribute(e, wanted);
    if (!found) {
      const std::string name(wanted);
      found = xmlNewProp(e, X(name), nullptr);
      if (!found) throw EXMLError("Out of memory creating an attribute");
    }
    xmlNodePtr a = reinterpret_cast<xmlNodePtr>(found);
    RemoveChildren(d, a);
    if (!attributes[i].Value.empty()) {
      xmlNodePtr t = NewText(e->doc, attributes[i].Value);
      if (!t) throw EXMLError("Out of memory creating a text");
      Link(a, t, nullptr);
    }
  }
  d.StructureChanged();
}

Node AppendCData(const Node& parent, std::u16string_view text) {
  CheckNode(parent);
  CheckInsert(parent.Raw(), XML_CDATA_SECTION_NODE);
  std::string t = WideToUtf8(text);
  xmlNodePtr c = xmlNewCDataBlock(DocOf(parent.Raw()), X(t), int(t.size()));
  return Insert(parent, Node(), c);
}

Node AppendText(const Node& parent, std::u16string_view text) {
  CheckNode(parent);
  CheckInsert(parent.Raw(), XML_TEXT_NODE);
  std::string t = WideToUtf8(text);
  xmlNodePtr c = NewText(DocOf(parent.Raw()), t);
  return Insert(parent, Node(), c);
}

Node AppendCopy(const Node& parent, const Node& source) { return InsertCopyBefore(parent, Node(), source); }

Node InsertCopyBefore(const Node& parent, const Node& ref, const Node& source) {
  CheckNode(parent);
  CheckNode(source);
  CheckRef(parent, ref);
  xmlNodePtr src = source.Raw();
  if (src->type == XML_DOCUMENT_NODE || src->type == XML_ATTRIBUTE_NODE || src->type == XML_DTD_NODE)
    throw EXMLError(
        Format("A %s node cannot be inserted into a %s node.", {TypeName(src->type), TypeName(parent.Raw()->type)}));
  CheckInsert(parent.Raw(), src->type);
  xmlNodePtr copy;
  {
    // A target keeping its names in a dictionary takes them under its lock too.
    Document& from = *source.Owner();
    Document& to = *parent.Owner();
    std::unique_lock<TCriticalSection> sourceLock(from.Lock(), std::defer_lock);
    std::unique_lock<TCriticalSection> targetLock(to.Lock(), std::defer_lock);
    if (&from != &to && DocOf(parent.Raw())->dict) std::lock(sourceLock, targetLock);
    else sourceLock.lock();
    copy = xmlDocCopyNode(src, DocOf(parent.Raw()), 1);
  }
  if (!copy) throw EXMLError("The node cannot be copied.");
  CountsOfCopy(src, copy);
  return Insert(parent, ref, copy);
}

void Remove(const Node& node) {
  CheckNode(node);
  xmlNodePtr n = node.Raw();
  if (!n->parent || n->type == XML_DOCUMENT_NODE) return;
  Document& d = *node.Owner();
  TLock lock(d.Lock());
  xmlUnlinkNode(n);
  d.StructureChanged();
  d.Retire(n);
}

void SetText(const Node& node, std::u16string_view value) {
  CheckNode(node);
  xmlNodePtr n = node.Raw();
  Document& d = *node.Owner();
  std::string v = WideToUtf8(value);
  TLock lock(d.Lock());
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_FRAG_NODE: {
      // The text of a node without children is one node added at the end
      // of its list (what live lists read as an append).
      const bool hadChildren = n->children != nullptr;
      RemoveChildren(d, n);
      if (!v.empty()) Link(n, NewText(n->doc, v), nullptr);
      if (hadChildren) d.StructureChanged();
      else d.Appended();
      return;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContent(n, X(v));
      break;
    default:
      throw EXMLError(Format("The text of a %s node cannot be set.", {TypeName(n->type)}));
  }
  d.StructureChanged();
}

void SetAttribute(const Node& element, std::u16string_view name, std::u16string_view value) {
  CheckNode(element);
  xmlNodePtr e = element.Raw();
  if (e->type != XML_ELEMENT_NODE) throw EXMLError(Format("A %s node has no attributes.", {TypeName(e->type)}));
  CheckName(name);
  // The attributes' names are compared in UTF-8, as libxml2 keeps them.
  const std::string n = WideToUtf8(name);
  xmlAttrPtr found = FindAttribute(e, n);
  Document& d = *element.Owner();
  TLock lock(d.Lock());
  if (!found) {
    found = xmlNewProp(e, X(n), nullptr);
    if (!found) throw EXMLError("Out of memory creating an attribute");
  }
  xmlNodePtr a = reinterpret_cast<xmlNodePtr>(found);
  RemoveChildren(d, a);
  std::string v = WideToUtf8(value);
  if (!v.empty()) Link(a, NewText(e->doc, v), nullptr);
  d.StructureChanged();
}

}  // namespace xml
