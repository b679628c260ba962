// The XML document layer over libxml2: documents, node handles, live child
// lists, XPath selections, safe parsing and serialisation.
//
// Lifetime. A Document owns one libxml2 document at a time (a load swaps in
// a new one) and everything ever taken out of it. A Node is a counted handle:
// while any handle points into a subtree that was removed from the tree (or
// into a document replaced by a later load), that subtree stays allocated,
// so a node read through another cursor after a Delete is still a node. The
// count of a libxml2 node lives in its _private field (with the client mark,
// see SetClientMark); nothing else in the process may use _private of nodes
// in these documents. Subtrees without
// handles are freed when they are removed, the rest when they lose their
// last handle (checked on later removals) or with the Document.
//
// Parsing never loads a DTD, never substitutes or fetches external entities
// and never touches the network. Text given as UTF-16 is parsed as such and
// its declared encoding is ignored. Text nodes that hold only white space
// are dropped (unless xml:space="preserve" is in force). The XML declaration
// is kept as the document's first child, a processing instruction named
// "xml", so text forms hold a declaration exactly when the source had one.
//
// Threads. Several threads may read one document, each through its own
// lists, and write it out at once (writing never touches the tree); edits
// of one document must come from one thread at a time. The
// per-document lock is taken by loads and tree edits here, and is the lock a
// transform of the document runs under.
#pragma once

#include <libxml/tree.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win/Exceptions.h"
#include "platform/win/Kernel.h"
#include "platform/win/Text.h"

namespace xml {

// A failure of the XML layer (invalid name, invalid XPath, write error...).
DECLARE_EXCEPTION(EXMLError, Exception)

class Document;
using DocumentPtr = std::shared_ptr<Document>;

enum class NodeType {
  Other = 0,
  Element = 1,
  Attribute = 2,
  Text = 3,
  CData = 4,
  EntityReference = 5,
  Entity = 6,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
  DocumentType = 10,
  DocumentFragment = 11,
  Notation = 12,
};

// A counted handle on a node of a Document (or on the document node itself).
class Node {
 public:
  Node() = default;
  Node(xmlNodePtr node, DocumentPtr owner);
  Node(const Node& o);
  Node(Node&& o) noexcept : n_(o.n_), d_(std::move(o.d_)) { o.n_ = nullptr; }
  Node& operator=(const Node& o);
  Node& operator=(Node&& o) noexcept;
  ~Node() { Release(); }

  explicit operator bool() const { return n_ != nullptr; }
  bool operator==(const Node& o) const { return n_ == o.n_; }
  xmlNodePtr Raw() const { return n_; }
  const DocumentPtr& Owner() const { return d_; }

  NodeType Type() const;
  bool IsElement() const { return Type() == NodeType::Element; }
  // The DOM node name: the qualified name of an element or attribute, the
  // target of a processing instruction, "#text", "#cdata-section",
  // "#comment", "#document"...
  WideString Name() const;
  // The text content: the concatenated text and CDATA of every descendant
  // (an attribute's value, a text node's own text).
  WideString Text() const;
  std::string TextUtf8() const;
  // The serialisation of this node; of the whole document for the document node.
  WideString Xml() const;

  // DOM navigation: an attribute, a removed node and the document node have no parent.
  Node Parent() const;
  Node FirstChild() const;
  Node LastChild() const;
  Node NextSibling() const;
  Node PreviousSibling() const;
  bool HasChildren() const { return n_ && n_->children; }
  // Number of siblings before this node.
  int32_t SiblingIndex() const;
  // The line of the source text the node was parsed from (1 for the first);
  // 0 for a node made by code or a document loaded from no text.
  int32_t Line() const;
  // The document node of the libxml2 document this node lives in (an older
  // load's for a node that a later load replaced).
  Node OwnerDocumentNode() const;
  // Part of its document's current tree (not removed, not from an older load).
  bool Attached() const;

  // Namespace declarations made on this element, in order, as attribute
  // name ("xmlns" or "xmlns:p") and value.
  std::vector<std::pair<WideString, WideString>> NamespaceDeclarations() const;

 private:
  void Release();
  xmlNodePtr n_ = nullptr;
  DocumentPtr d_;
};

// An ordered list of nodes read on demand.
class NodeList {
 public:
  virtual ~NodeList() = default;
  virtual int32_t Count() = 0;
  // The item at a 0-based index; a null node outside the list.
  virtual Node Item(int32_t index) = 0;
};
using NodeListPtr = std::shared_ptr<NodeList>;

// The live child list of a node (of any kind: elements, text, CDATA,
// comments, processing instructions).
NodeListPtr ChildNodes(const Node& parent);
// The live child list of the document itself, following later loads.
NodeListPtr DocumentChildNodes(const DocumentPtr& doc);
// The node set an XPath 1.0 expression selects from Context, in document
// order. The list drops nodes that are later removed from the tree.
// Raises EXMLError for an invalid expression or one that gives no node set.
NodeListPtr SelectNodes(const Node& context, std::u16string_view xpath);
// The first node of SelectNodes, or a null node.
Node SelectSingleNode(const Node& context, std::u16string_view xpath);

// The data of a failed parse.
struct ParseError {
  int32_t ErrorCode = 0;
  int32_t Line = 0;
  int32_t LinePos = 0;
  WideString Url;
  WideString SrcText;  // the source line the error is on
  WideString Reason;
};

// A bare libxml2 document parsed with the same safety as every load (no
// DTD, no external entity, no network; the declared encoding of UTF-16 text
// ignored), but with white space and declaration left as libxml2 keeps them:
// for stylesheets, whose own rules strip white space. Null on failure. The
// caller owns the result.
xmlDocPtr ParseBareDocument(std::u16string_view text, ParseError& error);
// The same for bytes in any encoding the XML rules detect (BOM,
// declaration); Url (UTF-8) becomes the document's URL, against which its
// relative references resolve. DropBlanks drops white-space-only text as
// Document loads do (no declaration node is added).
xmlDocPtr ParseBareBytes(std::string_view bytes, const std::string& url, ParseError& error, bool dropBlanks = false);
// "Error %d on line %d, char %d in \"%s\"" CR LF source line CR LF reason.
WideString ParseErrorMessage(const ParseError& error);

// What a document sent by a client (a request body) may hold. On top of
// what every parse does, such a document is read first by a scan of its
// markup, before the parser sees it:
//  - a document type declaration is refused, so no entity is ever declared
//    or expanded;
//  - an element may hold at most MaxAttributes attributes and the document
//    at most MaxNodes nodes (elements, attributes, text, comments,
//    processing instructions, CDATA sections);
//  - markup whose reading the parser could resume elsewhere after an error
//    (a "<" in an attribute value or a processing instruction, a control
//    character in a comment, a stray quote in a tag) is refused as not
//    well-formed, so the scan and the parser always see the same tags;
//  - its encoding is UTF-8, UTF-16 or an 8-bit one (ISO-8859, Windows,
//    ASCII); any other is refused.
// So what the parse allocates is a small multiple of the body's size plus
// a bounded cost per node, whatever the body holds. A refusal is a failed
// parse whose Reason says why and whose ErrorCode is kBodyRefused.
struct BodyLimits {
  int32_t MaxNodes = 200000;
  int32_t MaxAttributes = 256;
};
constexpr int32_t kBodyRefused = 9001;

// A parse error's source line is cut to this many characters around the
// error's position, with "..." where it was cut.
constexpr size_t kMaxSourceLine = 160;

// Names are checked against the XML Name production before a node is made.
bool IsValidName(std::u16string_view name);
// Raises EXMLError when Name is not a valid XML name.
void CheckName(std::u16string_view name);

class Document : public std::enable_shared_from_this<Document> {
 public:
  // A new, empty document.
  static DocumentPtr Create();
  // Wraps a libxml2 document made elsewhere (a transform result); the
  // Document owns it from then on. Names made with a dictionary are fine.
  static DocumentPtr Adopt(xmlDocPtr doc);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The current libxml2 document. Valid until the next load; take the lock
  // around any use that may race with a load or an edit.
  xmlDocPtr Raw() const { return doc_; }
  TCriticalSection& Lock() { return lock_; }

  Node DocumentNode();
  Node DocumentElement();  // null when there is none

  // Parse into this document. On success the content is replaced (nodes of
  // the old content stay valid for their holders); on failure the content
  // is unchanged and Error is filled.
  bool LoadXML(std::u16string_view text, ParseError& error);
  bool LoadUtf8(std::string_view text, ParseError& error);  // the declared encoding is ignored
  // KeepBlanks keeps white-space-only text: for a file that is rewritten
  // for people to read (IndentAddedNodes).
  bool Load(const WideString& fileName, ParseError& error, bool keepBlanks = false);  // Windows path
  // Bytes in any encoding the XML rules detect (BOM, declaration); Url names them in errors.
  bool LoadBytes(std::string_view bytes, const WideString& url, ParseError& error, bool keepBlanks = false);
  // Indents the elements and comments added since the load like their
  // neighbours, each on a line of its own; what was loaded keeps its layout
  // (a new document is indented whole).
  void IndentAddedNodes();
  // A client's document (BodyLimits): bytes in any accepted encoding, or
  // text given as UTF-16.
  bool LoadBody(std::string_view bytes, const WideString& url, const BodyLimits& limits, ParseError& error);
  bool LoadBodyXML(std::u16string_view text, const BodyLimits& limits, ParseError& error);

  // Writes the document, in the encoding its declaration names (UTF-8
  // without one). Raises EXMLError on failure.
  void Save(const WideString& fileName);
  std::string SaveToBytes();

  // The XPath namespace bindings, in the "SelectionNamespaces" form:
  // xmlns:a="uri" xmlns:b='uri'. A default declaration binds nothing in XPath 1.0.
  void SetSelectionNamespaces(std::u16string_view declarations);
  WideString SelectionNamespaces() const;
  const std::vector<std::pair<std::string, std::string>>& XPathNamespaces() const { return ns_; }
  uint64_t NamespacesId() const { return nsId_; }

  // Change counters read by live lists: every change of the tree; every
  // change but a node added at the end of a child list (such a list only
  // grows at its end meanwhile); removals.
  uint64_t StructureGeneration() const { return structureGen_.load(std::memory_order_acquire); }
  uint64_t ReshapeGeneration() const { return reshapeGen_.load(std::memory_order_acquire); }
  uint64_t RemovalGeneration() const { return removalGen_.load(std::memory_order_acquire); }
  void StructureChanged() {
    reshapeGen_.fetch_add(1, std::memory_order_acq_rel);
    structureGen_.fetch_add(1, std::memory_order_acq_rel);
  }
  void Appended() { structureGen_.fetch_add(1, std::memory_order_acq_rel); }

  // From now on the names of the elements and attributes made in this
  // document are kept once, in a dictionary of its own, rather than once
  // for each node: for a document that gets many nodes of few names (a
  // page's rows). Nodes are made under the document's lock while it has
  // the dictionary, which is not for two threads at once.
  void KeepNamesInDictionary();

  // Takes a subtree (already unlinked) into the document's care: freed now
  // when no handle points into it, else kept until its handles are gone.
  void Retire(xmlNodePtr detached);
  // Number of retired subtrees still held by handles (for tests).
  size_t RetiredCount();

 private:
  Document();
  void Replace(xmlDocPtr fresh);
  void Sweep();

  xmlDocPtr doc_ = nullptr;
  TCriticalSection lock_;
  std::vector<xmlNodePtr> retired_;
  size_t sweepAt_ = 16;
  std::vector<std::pair<std::string, std::string>> ns_;  // prefix, uri
  WideString nsText_;
  uint64_t nsId_ = 0;
  std::atomic<uint64_t> structureGen_{1};
  std::atomic<uint64_t> reshapeGen_{1};
  std::atomic<uint64_t> removalGen_{1};
};

// ---- edits (all raise EXMLError for what the DOM refuses) -------------------

// A new element Name (validated) as the last child of Parent / before Ref
// (a child of Parent; a null Ref appends).
// The client mark: a node whose text a client supplied carries it, and
// copies of the node (AppendCopy, InsertCopyBefore) keep it. SetClientMark
// marks or clears the node and everything below it (attributes and text
// included); HasClientMark tells whether the node or anything below it is
// marked. The mark lives beside the handle count of the node.
void SetClientMark(const Node& node, bool marked);
bool HasClientMark(const Node& node);

Node AppendElement(const Node& parent, std::u16string_view name);
Node InsertElementBefore(const Node& parent, const Node& ref, std::u16string_view name);
Node AppendCData(const Node& parent, std::u16string_view text);
Node AppendText(const Node& parent, std::u16string_view text);
// A deep copy of Source (of any document) as the last child of Parent / before Ref.
Node AppendCopy(const Node& parent, const Node& source);
Node InsertCopyBefore(const Node& parent, const Node& ref, const Node& source);
// Takes Node out of its parent; it stays valid for its holders.
void Remove(const Node& node);
// Sets the text content: an element's (or attribute's) children are all
// replaced by one text node (none for empty text); a text, CDATA, comment
// or processing-instruction node gets Value as its own text. No entity is
// parsed in Value.
void SetText(const Node& node, std::u16string_view value);
// Sets (or creates) attribute Name of an element.
void SetAttribute(const Node& element, std::u16string_view name, std::u16string_view value);

// An element name checked once and kept in UTF-8, for code that makes many
// elements of the same few names. Raises EXMLError for an invalid name.
// The elements it makes share the name in their document's dictionary
// (looked up for each element, under the document's lock), or else the
// name kept for the process; one ElementName may serve every thread.
class ElementName {
 public:
  explicit ElementName(std::u16string_view name);
  const std::string& Utf8() const { return utf8_; }
  // The name as Dict holds it (added when it is not there); nullptr when
  // the dictionary cannot take it.
  const xmlChar* InDictionary(xmlDictPtr dict) const;
  // The name kept for the process (KeptNames.h); nullptr when it is not.
  const xmlChar* Kept() const { return kept_; }

 private:
  std::string utf8_;
  const xmlChar* kept_ = nullptr;
};

// A new element Name holding Text (no text node for empty text) as the
// last child of the element Parent: AppendElement then SetText in one step.
void AppendTextElement(const Node& parent, const ElementName& name, std::u16string_view text);
// A new element Name as the last child of the element Parent.
Node AppendElement(const Node& parent, const ElementName& name);

// Name as the elements made in Node's document share it (an entry of the
// document's dictionary, or the name the process keeps); nullptr when they
// do not. It stays valid as long as SharedNamesKey of the document gives the
// same key while a node of it is held: the rows of a table find their
// columns' names once rather than once for each element.
const xmlChar* SharedName(const Node& node, const ElementName& name);
const void* SharedNamesKey(const Node& node);

// Appends elements holding text to one element while it holds its
// document's lock: a row of a table, taken once instead of once for each
// element. Each Append is AppendTextElement with text given in UTF-8 (a
// text ends at its first NUL, as AppendTextElement's does).
class TextElementWriter {
 public:
  explicit TextElementWriter(const Node& parent);
  // A new element Name as the last child of the element Parent (as
  // AppendElement makes it), to which the elements are appended.
  TextElementWriter(const Node& parent, const ElementName& name);
  TextElementWriter(const TextElementWriter&) = delete;
  TextElementWriter& operator=(const TextElementWriter&) = delete;
  ~TextElementWriter();
  void Append(const ElementName& name, std::string_view utf8);
  // The same with the name as SharedName gave it for Name (nullptr: as
  // without it).
  TextElementWriter(const Node& parent, const ElementName& name, const xmlChar* shared);
  void Append(const ElementName& name, const xmlChar* shared, std::string_view utf8);

 private:
  Document& doc_;
  xmlNodePtr parent_;
  TLock lock_;
  bool appended_ = false;
};

// Sets attributes of the element Element in one step, under its document's
// lock: each as SetAttribute sets it, with its name (a valid name without
// a prefix) and its value in UTF-8.
struct AttributeUtf8 {
  std::string_view Name;
  std::string_view Value;
};
void SetAttributesUtf8(const Node& element, const AttributeUtf8* attributes, size_t count);

}  // namespace xml

// The creator every cursor document comes from: a new, empty document
// (XPath selection, white space dropped on parse, nothing external resolved).
inline xml::DocumentPtr CoFreeThreadedDOMDocument() { return xml::Document::Create(); }
