/*
 * Loads an XML file, replaces its Import elements with copies of nodes selected from other files,
 * and can tell whether the files it read have changed since. ParseToImport walks a tree and
 * ExpandImport handles one Import; they call each other, so imported nodes may hold imports too.
 * FImporting is the stack of files being expanded, used to detect cycles. FFiles keeps the age of
 * each file read, which IsUpToDate compares later.
 */
#include "script_engine/XMLDocument.h"

#include <filesystem>

#include "foundation/Errors.h"
#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"

namespace {

// The text of Node's first child element named Name ('' without one).
WideString ChildText(const xml::Node& node, std::u16string_view name) {
  for (xml::Node c = node.FirstChild(); c; c = c.NextSibling())
    if (c.IsElement() && c.Name() == name) return c.Text();
  return {};
}

// The folder of a file name, with its trailing backslash.
WideString FolderOf(const WideString& fileName) {
  std::vector<WideString> parts;
  WideString folder;
  SplitPath(NormalizeSlashes(fileName), parts, folder);
  return folder;
}

// One name per file however it is written (case, "..", links).
std::string FileIdentity(const WideString& fileName) {
  std::error_code ec;
  // The weakly canonical form also works for a path whose last parts do not exist; if it fails,
  // the upper-cased normalized name serves instead.
  std::filesystem::path p = std::filesystem::weakly_canonical(win::MapPath(fileName), ec);
  return ec ? WideToUtf8(UpperW(win::NormalizePath(fileName))) : p.string();
}

}  // namespace

TXMLDocument::TXMLDocument() : Document(MakeCom<TXMLCursor>()), FFiles(std::make_unique<TWideStrings>()) {}

TXMLDocument::~TXMLDocument() = default;

// The former tree and file list are dropped before the new file is checked, so a failed load does
// not bring them back.
void TXMLDocument::LoadXMLFile(const WideString& FileName) {
  auto work = [&] {
    FFileName = FileName;
    FFiles->Clear();
    FImporting.clear();
    TXMLCursorPtr cursor = MakeCom<TXMLCursor>();
    Document = cursor;
    CheckAllowed(FileName);
    if (!win::FileExists(FileName)) throw Exception(u"File not found - FileName=" + FileName);
    RecordFile(FileName);
    cursor->Load(FileName);
    // The main file is on the stack too, so an import that leads back to it is found.
    FImporting.push_back(FileIdentity(FileName));
    xml::Node root = cursor->GetNode();
    if (root) ParseToImport(root, FileName);
    FImporting.clear();
    // A root that was an Import itself is gone: stand on the new root element.
    if (root && !root.Parent()) Document = cursor->GetRootCursor()->Select(u"/*");
  };
  AddFailureContext(work, [&] {
    // An exception skips the pop in ExpandImport, so the stack is emptied here.
    FImporting.clear();
    ReRaiseCurrentWithContext(u"TXMLDocument.LoadXMLFile");
  });
}

// Answers the nodes now standing in node's place: node itself, or the copies that replaced an
// Import. ExpandImport needs this when a selected node is itself an Import.
std::vector<xml::Node> TXMLDocument::ParseToImport(const xml::Node& node, const WideString& holdingFile) {
  if (node.IsElement() && node.Name() == u"Import") return ExpandImport(node, holdingFile);
  if (node.IsElement()) {
    // The children as they are now: nodes an expansion inserts are not walked again.
    std::vector<xml::Node> children;
    for (xml::Node c = node.FirstChild(); c; c = c.NextSibling())
      if (c.IsElement()) children.push_back(c);
    for (const xml::Node& c : children) ParseToImport(c, holdingFile);
  }
  return {node};
}

std::vector<xml::Node> TXMLDocument::ExpandImport(const xml::Node& import, const WideString& holdingFile) {
  WideString href, nodePath;
  auto work = [&]() -> std::vector<xml::Node> {
    href = ChildText(import, u"HRef");
    nodePath = ChildText(import, u"NodePath");
    if (TrimW(nodePath).empty()) nodePath = ChildText(import, u"Select");
    if (TrimW(href).empty())
      throw Exception(u"Missing HRef value in <Import> element in file \"" + holdingFile + u"\".");
    // Resolved against the file that holds the Import, which for nested imports is not the main
    // file.
    href = ExpandPath(href, FolderOf(holdingFile));
    CheckAllowed(href);
    std::string identity = FileIdentity(href);
    // Just the files still being expanded are compared: importing one file twice side by side is
    // fine, but A to B to A raises.
    for (const std::string& open : FImporting)
      if (open == identity)
        throw Exception(u"Cyclic <Import> of file \"" + href + u"\" in file \"" + holdingFile + u"\".");

    // Recorded even if nothing is selected below, so that a later change to this file still makes
    // the document out of date.
    RecordFile(href);
    TXMLCursorPtr source = MakeCom<TXMLCursor>();
    source->Load(href);
    TComPtr<IXMLCursorNodes> selection = source->Select(nodePath).As<IXMLCursorNodes>();
    xml::NodeListPtr list = selection ? selection->GetNodeList() : nullptr;
    int32_t count = list ? list->Count() : 0;
    // Without a match the Import element stays in the tree as it was.
    if (count == 0) return {import};

    // The selected nodes with their own imports expanded, against their own file.
    std::vector<xml::Node> nodes;
    for (int32_t i = 0; i < count; ++i) nodes.push_back(list->Item(i));
    FImporting.push_back(identity);
    std::vector<xml::Node> expanded;
    for (const xml::Node& n : nodes)
      for (xml::Node& e : ParseToImport(n, href)) expanded.push_back(std::move(e));
    FImporting.pop_back();

    // Out first, then the copies at its place: a root Import gives way to one new root.
    std::vector<xml::Node> inserted;
    // Both are read before the removal, which takes the Import away from its neighbours.
    xml::Node parent = import.Parent();
    xml::Node next = import.NextSibling();
    xml::Remove(import);
    // Each copy goes before the same following sibling, which keeps the order: x and y before n
    // give x, y, n.
    for (const xml::Node& n : expanded)
      inserted.push_back(next ? xml::InsertCopyBefore(parent, next, n) : xml::AppendCopy(parent, n));
    return inserted;
  };
  return AddFailureContext(work, [&] {
    ReRaiseCurrentWithContext(u"TXMLDocument.ParseToImport - FileName: " + holdingFile + u" HRef: " + href +
                              u" NodePath: " + nodePath);
  });
}

void TXMLDocument::CheckAllowed(const WideString& fileName) const {
  // An empty AllowedFolder switches the check off.
  if (!AllowedFolder.empty() && !win::InsideFolder(fileName, AllowedFolder))
    throw Exception(u"File outside the allowed folder - FileName=" + fileName);
}

void TXMLDocument::RecordFile(const WideString& fileName) {
  // Called before the file is loaded, and the first age recorded is kept, so a change made during
  // loading shows up as a difference later.
  if (FFiles->IndexOf(fileName) < 0) FFiles->AddWithValue(fileName, GetFileAge(fileName));
}

bool TXMLDocument::IsUpToDate() {
  // Nothing recorded means nothing was loaded, which calls for a load even when age checks are
  // off.
  if (FFiles->Count() == 0) return false;
  if (!CheckFileAge.load(std::memory_order_relaxed)) return true;
  for (int i = 0; i < FFiles->Count(); ++i)
    if (GetCheckedFileAge(FFiles->Get(i)) != FFiles->GetItemValue(i)) return false;
  return true;
}

// After true, Document is a new cursor, so callers must fetch it again.
bool TXMLDocument::ReloadIfChanged() {
  if (IsUpToDate()) return false;
  LoadXMLFile(FFileName);
  return true;
}
