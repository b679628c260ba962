/*
 * Implements a cursor over an XML DOM tree: a document, a list of selected nodes, an index into
 * that list and a current node that the reads and edits work from. Loading or creating a document
 * builds the first selection. Select, GetRootCursor and the append and insert calls then hand out
 * further cursors on the same document, so an edit made through one changes the tree the others
 * read. Without a current node the reads give empty results; without a document the append and
 * insert calls start one. Load and Save book their time in shared statistics and rethrow failures
 * with the file name added.
 */
#include "foundation/XMLCursor.h"

#include <sys/stat.h>

#include <vector>

#include "foundation/Errors.h"
#include "foundation/Stats.h"
#include "foundation/XMLUtils.h"
#include "platform/com/HResult.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Kernel.h"
#include "platform/win/Paths.h"
#include "platform/xml/Xslt.h"

// Checked twice: Load and Save read the performance counter only while it is set, and
// BookXMLDocumentTiming books only while it is set.
bool XMLStatsActive = true;
// While this is null, timings are dropped without an error.
TStats* XMLDocumentStats = nullptr;

namespace {

using xml::ParseErrorMessage;

bool IsFolderSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The folder part of a path: up to and including the last separator or ":".
WideString FolderPart(const WideString& path) {
  // The scan stops just after a separator or colon, so "C:\a\b.xml" gives "C:\a\", "C:b.xml" gives
  // "C:" and a bare "b.xml" gives an empty string.
  size_t i = path.size();
  while (i > 0 && !IsFolderSeparator(path[i - 1]) && path[i - 1] != u':') --i;
  return path.substr(0, i);
}

// The nodes of another cursor's selection, read once (appending to a list
// being read would otherwise never end).
bool OtherNodes(IXMLCursor* other, std::vector<xml::Node>& nodes, bool& hasSelection) {
  nodes.clear();
  hasSelection = false;
  TComPtr<IXMLCursorNodes> side;
  // False means that the other cursor does not expose its nodes, and both callers then leave their
  // own document alone. A cursor that exposes them but has no selection still gives true, with
  // nodes empty.
  if (!Supports(other, side)) return false;
  xml::NodeListPtr list = side->GetNodeList();
  if (!list) return true;
  hasSelection = true;
  int32_t n = list->Count();
  nodes.reserve(size_t(n));
  for (int32_t i = 0; i < n; ++i) nodes.push_back(list->Item(i));
  return true;
}

// Rebuilds each element and attribute by name so that the serializer can indent the result. Text
// passes through XSLT's built-in rule; comments and processing instructions match no template
// here, and the built-in rules drop them.
const char16_t* const kPrettyStylesheet =
    u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    u"<xsl:output method=\"xml\" indent=\"yes\" omit-xml-declaration=\"yes\"/>"
    u"<xsl:template match=\"@*\">"
    u"<xsl:attribute name=\"{name()}\"><xsl:value-of select=\".\"/></xsl:attribute>"
    u"</xsl:template>"
    u"<xsl:template match=\"*\">"
    u"<xsl:element name=\"{name()}\"><xsl:apply-templates select=\"@*\"/><xsl:apply-templates/></xsl:element>"
    u"</xsl:template>"
    u"</xsl:stylesheet>";

// Carries a document and a node through an IDispatch result. Late binding is refused throughout:
// there is no type information, names resolve to DISPID_UNKNOWN and Invoke finds no member. A
// caller therefore gets at the contents through IXMLDOMHandle.
class TXMLDOMHandle : public TComObject<IDispatch, IXMLDOMHandle> {
 public:
  TXMLDOMHandle(xml::DocumentPtr doc, xml::Node node) : doc_(std::move(doc)), node_(std::move(node)) {}
  xml::DocumentPtr GetDOMDocument() override { return doc_; }
  xml::Node GetDOMNode() override { return node_; }
  HRESULT GetTypeInfoCount(int32_t* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(int32_t, const ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(const WideString*, int32_t count, TDispID* ids) override {
    for (int32_t i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(TDispID, uint16_t, Variant*, int32_t, Variant*, TExcepInfo*, int32_t*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  xml::DocumentPtr doc_;
  xml::Node node_;
};

// Runs inside the constructor's initializer list, so a type library that fails to load is reported
// as a failure of TXMLCursor.Create.
TTypeLibPtr CursorTypeLib() {
  return AddFailureContext([&] { return LoadCursorTypeLib(); },
                           [] { ReRaiseCurrentWithContext(u"TXMLCursor.Create"); });
}

}  // namespace

TTypeLibPtr LoadCursorTypeLib() { return GetStdXMLTypeLib(); }

void BookXMLDocumentTiming(int64_t start) {
  if (XMLStatsActive && XMLDocumentStats) XMLDocumentStats->Book(ElapsedTicks(start));
}

void ForceDirectoriesW(const WideString& folder) {
  if (folder.empty()) throw Exception("Cannot Create Blank Directory");
  WideString dir = folder;
  if (IsFolderSeparator(dir.back())) dir.pop_back();
  // Ends the recursion at a drive such as "C:" or at a folder that exists. For "C:\a\b\" the calls
  // go down through "C:\a\" to "C:\", which is cut to "C:" and returns; then "C:\a" and "C:\a\b"
  // are made in that order, parents first.
  if (dir.size() <= 2 || win::DirectoryExists(dir)) return;
  ForceDirectoriesW(FolderPart(dir));
  ::mkdir(win::MapPath(dir).c_str(), 0777);  // a failure shows in the write that follows
}

// ---- TXMLCursor ---------------------------------------------------------------

TXMLCursor::TXMLCursor() : TAutoIntfObject(CursorTypeLib(), IXMLCursor::IID) {}
TXMLCursor::~TXMLCursor() = default;

int32_t TXMLCursor::GetCount() { return FNodeList ? FNodeList->Count() : 0; }

// Clears the position before checking the index, so a call that throws leaves the cursor at its
// end with no current node. An absent or empty selection is not an error, whatever the index.
void TXMLCursor::MoveTo(int32_t index) {
  FIndex = -1;
  FEOF = true;
  FCurrentNode = xml::Node();
  if (!FNodeList) return;
  int32_t n = FNodeList->Count();
  if (n == 0) return;
  if (index < 0 || index >= n)
    throw Exception(u"TXMLCursor.MoveTo - Index out of range: " + IntToStrW(index) + u"/" + IntToStrW(n));
  FIndex = index;
  FEOF = false;
  FCurrentNode = FNodeList->Item(index);
}

void TXMLCursor::Next() {
  if (!FNodeList) {
    FEOF = true;
    return;
  }
  // At or past the last item (the selection may have shrunk): the end.
  if (FIndex + 1 >= FNodeList->Count()) {
    // Only the end flag changes here. With three items and FIndex 2, the index stays 2 and the
    // third node stays current, so loops must test the end flag, not the node.
    FEOF = true;
    return;
  }
  ++FIndex;
  FCurrentNode = FNodeList->Item(FIndex);
}

// Makes a cursor on the same document over the given list. A negative index skips the positioning
// and leaves it to the caller, as GetRootCursor does.
TXMLCursorPtr TXMLCursor::Derived(xml::NodeListPtr list, int32_t index) const {
  TXMLCursorPtr c = MakeCom<TXMLCursor>();
  c->FXMLDOMDocument = FXMLDOMDocument;
  c->FNodeList = std::move(list);
  if (index >= 0) c->MoveTo(index);
  return c;
}

TComPtr<IXMLCursor> TXMLCursor::Select(const WideString& xpath) {
  TXMLCursorPtr c = MakeCom<TXMLCursor>();
  // Without a current node the new cursor gets neither document nor list, so it is empty rather
  // than null and callers need no null check.
  if (FCurrentNode) {
    c->FXMLDOMDocument = FXMLDOMDocument;
    c->FNodeList = xpath == u"*" ? xml::ChildNodes(FCurrentNode) : xml::SelectNodes(FCurrentNode, xpath);
  }
  c->First();
  return c;
}

TComPtr<IXMLCursor> TXMLCursor::GetRootCursor() {
  if (!FXMLDOMDocument) return nullptr;
  TXMLCursorPtr c = Derived(xml::DocumentChildNodes(FXMLDOMDocument), -1);
  c->First();
  return c;
}

WideString TXMLCursor::GetName() { return FCurrentNode ? FCurrentNode.Name() : WideString(); }

WideString TXMLCursor::GetValue(const WideString& xpath) {
  if (!FCurrentNode) return {};
  if (xpath == u".") return FCurrentNode.Text();
  xml::Node n = xml::SelectSingleNode(FCurrentNode, xpath);
  // An absent node and an empty one both read as an empty string.
  return n ? n.Text() : WideString();
}

void TXMLCursor::SetValue(const WideString& xpath, const WideString& value) {
  if (!FCurrentNode) return;
  // "@id" becomes a call of SetAttribute with "id", which creates the attribute if needed.
  if (!xpath.empty() && xpath[0] == u'@') {
    SetAttribute(xpath.substr(1), value);
    return;
  }
  xml::Node n = xml::SelectSingleNode(FCurrentNode, xpath);
  // The whole xpath serves as the name of the new element, so creating a missing node works for a
  // plain child name, not for a path with steps or conditions.
  if (!n) n = xml::AppendElement(FCurrentNode, xpath);
  xml::SetText(n, value);
}

WideString TXMLCursor::GetMarkedValue(const WideString& xpath, bool& ClientSupplied) {
  ClientSupplied = false;
  if (!FCurrentNode) return {};
  xml::Node n = xpath == u"." ? FCurrentNode : xml::SelectSingleNode(FCurrentNode, xpath);
  if (!n) return {};
  ClientSupplied = xml::HasClientMark(n);
  return n.Text();
}

void TXMLCursor::SetMarkedValue(const WideString& xpath, const WideString& value, bool ClientSupplied) {
  if (!FCurrentNode) return;
  SetValue(xpath, value);
  // Looked up only after SetValue, because that call may have just created the node.
  xml::Node n = xml::SelectSingleNode(FCurrentNode, xpath);
  if (n) xml::SetClientMark(n, ClientSupplied);
}

bool TXMLCursor::HasClientMark() {
  if (FCurrentNode) return xml::HasClientMark(FCurrentNode);
  return false;
}

void TXMLCursor::MarkDocumentAsClients() {
  // The mark goes on the document node, wherever the cursor stands.
  if (FXMLDOMDocument) xml::SetClientMark(FXMLDOMDocument->DocumentNode(), true);
}

void TXMLCursor::SetCDataValue(const WideString& xpath, const WideString& value) {
  if (!FCurrentNode) return;
  xml::Node n = xml::SelectSingleNode(FCurrentNode, xpath);
  if (!n) n = xml::AppendElement(FCurrentNode, xpath);
  if (xml::Node first = n.FirstChild()) xml::SetText(first, value);
  else xml::AppendCData(n, value);
}

void TXMLCursor::SetAttribute(const WideString& name, const WideString& value) {
  if (!FCurrentNode) return;
  // Attributes belong to elements only; any other kind of current node raises an error instead of
  // being skipped.
  if (!FCurrentNode.IsElement()) RaiseOleSysError(E_NOINTERFACE);
  xml::SetAttribute(FCurrentNode, name, value);
}

// Adopts a newly built document and moves to its start. The document must already have its top
// element, or the cursor would have no current node.
void TXMLCursor::StartDocument(const xml::DocumentPtr& doc) {
  FXMLDOMDocument = doc;
  FNodeList = xml::DocumentChildNodes(doc);
  First();
}

TComPtr<IXMLCursor> TXMLCursor::AppendChild(const WideString& name, const WideString& text) {
  if (!FXMLDOMDocument) {
    xml::DocumentPtr doc = CoFreeThreadedDOMDocument();
    xml::Node e = xml::AppendElement(doc->DocumentNode(), name);
    if (!text.empty()) xml::SetText(e, text);
    StartDocument(doc);
    return Derived(FNodeList, GetCount() - 1);
  }
  // A document exists but the cursor has no node to append under. This throws, whereas the insert
  // calls return null in the same state.
  if (!FCurrentNode) throw Exception("TXMLCursor.AppendChild - EOF");
  xml::Node e = xml::AppendElement(FCurrentNode, name);
  if (!text.empty()) xml::SetText(e, text);
  // The child list is kept while appends go to the same node, and is fetched again when the
  // current node changes. This relies on the list following the tree: after a third child is
  // appended, Count gives 3 and the new cursor stands at index 2.
  if (!FChildList || !(FChildListOf == FCurrentNode)) {
    FChildList = xml::ChildNodes(FCurrentNode);
    FChildListOf = FCurrentNode;
  }
  int32_t last = FChildList->Count() - 1;
  return Derived(FChildList, last);
}

TComPtr<IXMLCursor> TXMLCursor::InsertBefore(const WideString& name, const WideString& text) {
  if (!FXMLDOMDocument) return AppendChild(name, text);
  if (!FCurrentNode) return nullptr;
  xml::Node parent = FCurrentNode.Parent();
  if (!parent) return nullptr;
  xml::Node e = xml::InsertElementBefore(parent, FCurrentNode, name);
  if (!text.empty()) xml::SetText(e, text);
  // The insertion has pushed the current node one place on. If it was at 2 it is now at 3, and the
  // new element is at 3 - 1 = 2.
  return Derived(xml::ChildNodes(parent), FCurrentNode.SiblingIndex() - 1);
}

TComPtr<IXMLCursor> TXMLCursor::InsertAfter(const WideString& name, const WideString& text) {
  if (!FXMLDOMDocument) return AppendChild(name, text);
  if (!FCurrentNode) return nullptr;
  xml::Node parent = FCurrentNode.Parent();
  if (!parent) return nullptr;
  // On the last sibling NextSibling is empty, and the element then goes to the end. The current
  // node keeps its place, so the new one is at its index plus one.
  xml::Node e = xml::InsertElementBefore(parent, FCurrentNode.NextSibling(), name);
  if (!text.empty()) xml::SetText(e, text);
  return Derived(xml::ChildNodes(parent), FCurrentNode.SiblingIndex() + 1);
}

TComPtr<IXMLCursor> TXMLCursor::InsertFirstChild(const WideString& name, const WideString& text) {
  if (!FXMLDOMDocument) return AppendChild(name, text);
  if (!FCurrentNode) return nullptr;
  xml::Node e = xml::InsertElementBefore(FCurrentNode, FCurrentNode.FirstChild(), name);
  if (!text.empty()) xml::SetText(e, text);
  return Derived(xml::ChildNodes(FCurrentNode), 0);
}

void TXMLCursor::AppendXMLCursor(IXMLCursor* other) {
  std::vector<xml::Node> nodes;
  bool hasSelection;
  if (!OtherNodes(other, nodes, hasSelection) || nodes.empty()) return;
  if (!FXMLDOMDocument) {
    // An XML document has a single root element, so a new document can take only one node.
    if (nodes.size() > 1)
      throw Exception(
          "TXMLCursor.AppendXMLCursor - Cannot add XMLCursor to current since it has more than one "
          "element.");
    xml::DocumentPtr doc = CoFreeThreadedDOMDocument();
    xml::AppendCopy(doc->DocumentNode(), nodes[0]);
    StartDocument(doc);
    return;
  }
  if (!FCurrentNode) return;
  for (const xml::Node& n : nodes) xml::AppendCopy(FCurrentNode, n);
}

void TXMLCursor::ReplaceWithXMLCursor(IXMLCursor* other) {
  std::vector<xml::Node> nodes;
  bool hasSelection;
  if (!OtherNodes(other, nodes, hasSelection)) return;
  if (!FXMLDOMDocument) throw Exception("TXMLCursor.ReplaceWithXMLCursor - FXMLDOMDocument = nil");
  if (!FCurrentNode) return;
  xml::Node parent = FCurrentNode.Parent();
  if (!parent) return;
  // Each copy goes directly before the current node, which keeps the source order: A and B give A,
  // B, current. With no nodes to copy, the current node is simply removed.
  for (const xml::Node& n : nodes) xml::InsertCopyBefore(parent, FCurrentNode, n);
  // The selection becomes all children of the parent, so First lands on the parent's first child,
  // which need not be one of the copies.
  FNodeList = xml::ChildNodes(parent);
  xml::Remove(FCurrentNode);
  FCurrentNode = xml::Node();
  First();
}

void TXMLCursor::Delete() {
  if (!FCurrentNode || !FCurrentNode.Parent()) return;
  xml::Remove(FCurrentNode);
  if (!FNodeList) {
    FIndex = -1;
    FCurrentNode = xml::Node();
    FEOF = true;
    return;
  }
  int32_t n = FNodeList->Count();
  // Once the list has shrunk, the same index names the node that followed the deleted one.
  // Deleting the last of three leaves a count of 2, so index 2 steps back to 1.
  if (FIndex >= n) FIndex = n - 1;
  FCurrentNode = FNodeList->Item(FIndex);
}

WideString TXMLCursor::GetXML() {
  if (!FCurrentNode) return {};
  xml::Node parent = FCurrentNode.Parent();
  // Gives the parent's text, so the siblings of the current node are included; GetNodeXML gives
  // the node alone.
  return parent ? WellFormedXMLText(parent.Xml()) : DocumentXML();
}

WideString TXMLCursor::GetNodeXML() {
  if (!FCurrentNode) return {};
  xml::Node parent = FCurrentNode.Parent();
  // For the root element, whose parent is the document, the answer is the whole document.
  if (!parent || !parent.Parent()) return DocumentXML();
  return WellFormedXMLText(FCurrentNode.Xml());
}

// The whole document the current node lives in.
WideString TXMLCursor::DocumentXML() const { return WellFormedXMLText(FCurrentNode.OwnerDocumentNode().Xml()); }

TComPtr<IDispatch> TXMLCursor::GetDocument() {
  if (!FXMLDOMDocument) return nullptr;
  return MakeCom<TXMLDOMHandle>(FXMLDOMDocument, xml::Node());
}

TComPtr<IDispatch> TXMLCursor::GetCurrentNode() {
  if (!FCurrentNode) return nullptr;
  return MakeCom<TXMLDOMHandle>(FXMLDOMDocument, FCurrentNode);
}

WideString TXMLCursor::PrettyXML() {
  if (!FCurrentNode) return {};
  auto work = [&] {
    auto style = xml::Stylesheet::FromText(kPrettyStylesheet);
    // The current node itself when it lies below the root element, else the whole document.
    xml::Node parent = FCurrentNode.Parent();
    // The root element's parent is the document, which has no parent itself, so the second test
    // fails for the root and the whole document is transformed.
    bool belowRoot = parent && parent.Parent() && FCurrentNode.Attached();
    return style->TransformToText(belowRoot ? FCurrentNode : FCurrentNode.OwnerDocumentNode());
  };
  return AddFailureContext(work, [] { RaiseCurrentAs(u"TXMLCursor.PrettyXML - "); });
}

// Needs a document, which each loading method creates first. Namespaces declared on the root are
// registered for selection, so later XPath calls can use those prefixes. The "*" then selects the
// root element alone, without comments or instructions beside it.
void TXMLCursor::MakeRootSelection() {
  xml::Node root = FXMLDOMDocument->DocumentElement();
  if (!root) {
    FNodeList = nullptr;
    return;
  }
  WideString ns;
  for (auto& [name, value] : root.NamespaceDeclarations()) {
    WideString quote = value.find(u'"') == WideString::npos ? u"\"" : u"'";  // a URI may hold a double quote
    ns += u" " + name + u"=" + quote + value + quote;
  }
  if (!ns.empty()) FXMLDOMDocument->SetSelectionNamespaces(ns);
  FNodeList = xml::SelectNodes(FXMLDOMDocument->DocumentNode(), u"*");
}

void TXMLCursor::Load(const WideString& fileName) { LoadFile(fileName, false); }

void TXMLCursor::LoadKeepingLayout(const WideString& fileName) { LoadFile(fileName, true); }

void TXMLCursor::LoadFile(const WideString& fileName, bool keepBlanks) {
  // Read before the load, so that the error text can tell a missing file from one that failed to
  // parse.
  bool exists = win::FileExists(fileName);
  auto work = [&] {
    if (!FXMLDOMDocument) FXMLDOMDocument = CoFreeThreadedDOMDocument();
    int64_t start = XMLStatsActive ? QueryPerformanceCounter() : 0;
    xml::ParseError error;
    bool ok = FXMLDOMDocument->Load(fileName, error, keepBlanks);
    // Booked before the result is checked, so failed parses count in the statistics too.
    BookXMLDocumentTiming(start);
    if (!ok) throw Exception(ParseErrorMessage(error));
    MakeRootSelection();
    First();
  };
  AddFailureContext(work, [&] {
    ReRaiseCurrentWithContext(exists ? u"TXMLCursor.Load FileName: \"" + fileName + u"\""
                                     : u"TXMLCursor.Load FileName[" + fileName + u"] does not exists");
  });
}

// Parser messages go out as they are, since there is no file name to add. The selection is rebuilt
// only after a successful parse.
void TXMLCursor::LoadXML(const WideString& xml) {
  if (!FXMLDOMDocument) FXMLDOMDocument = CoFreeThreadedDOMDocument();
  xml::ParseError error;
  if (!FXMLDOMDocument->LoadXML(xml, error)) throw Exception(ParseErrorMessage(error));
  MakeRootSelection();
  First();
}

// Works as LoadXML does, but parses through LoadBodyXML under the limits of xml::BodyLimits().
void TXMLCursor::LoadClientXML(const WideString& xml) {
  if (!FXMLDOMDocument) FXMLDOMDocument = CoFreeThreadedDOMDocument();
  xml::ParseError error;
  if (!FXMLDOMDocument->LoadBodyXML(xml, xml::BodyLimits(), error)) throw Exception(ParseErrorMessage(error));
  MakeRootSelection();
  First();
}

void TXMLCursor::Save(const WideString& fileName) {
  if (!FXMLDOMDocument) return;
  auto work = [&] {
    // Creates missing folders first. The path must contain a folder part, because
    // ForceDirectoriesW throws on an empty one.
    ForceDirectoriesW(FolderPart(fileName));
    int64_t start = XMLStatsActive ? QueryPerformanceCounter() : 0;
    try {
      FXMLDOMDocument->Save(fileName);
    } catch (...) {
      BookXMLDocumentTiming(start);
      throw;
    }
    BookXMLDocumentTiming(start);
  };
  AddFailureContext(work, [&] { ReRaiseCurrentWithContext(u"TXMLCursor.Save FileName: \"" + fileName + u"\""); });
}
