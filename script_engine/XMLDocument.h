// TXMLDocument: an XML file whose Import elements are replaced by nodes of
// other files, so that one logical document can be split over several files.
//
// An Import element (anywhere, exact case) reads its child elements HRef
// (the file; relative to the folder of the file holding the Import),
// NodePath (an XPath from the imported file's root element) and Select
// (used when NodePath is blank). The selected nodes have their own imports
// expanded against their own file's folder, then copies of them take the
// Import element's place; an Import that selects nothing stays as it is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Object.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"
#include "platform/xml/Dom.h"

class TXMLDocument : public TObject {
 public:
  TXMLDocument();
  ~TXMLDocument() override;

  // The loaded and expanded document, positioned on its root element; an
  // empty cursor before the first load. Each load gives a new cursor, so a
  // document handed out earlier is never changed by a reload.
  TComPtr<IXMLCursor> Document;

  // When not empty, the file and every file it imports must lie inside this
  // folder (set it when the file name can come from a request); empty: the
  // files are trusted.
  WideString AllowedFolder;

  // Loads FileName and expands its imports. Failures are raised under the
  // line "TXMLDocument.LoadXMLFile"; Document then holds what was done so far.
  void LoadXMLFile(const WideString& FileName);

  // The file of the last load.
  const WideString& FileName() const { return FFileName; }
  // Every file the last load read, the main file first, each with its file
  // age as the item's value.
  TWideStrings& Files() { return *FFiles; }
  // False when nothing was loaded, or when CheckFileAge is on and one of
  // the files read has another file age now (or is gone).
  bool IsUpToDate();
  // Loads the file again when it is not up to date; true when it did.
  bool ReloadIfChanged();

 private:
  // The nodes that take Node's place once its imports are expanded: Node
  // itself, or for a replaced Import element the copies inserted for it.
  std::vector<xml::Node> ParseToImport(const xml::Node& node, const WideString& holdingFile);
  std::vector<xml::Node> ExpandImport(const xml::Node& import, const WideString& holdingFile);
  void CheckAllowed(const WideString& fileName) const;
  void RecordFile(const WideString& fileName);

  WideString FFileName;
  std::unique_ptr<TWideStrings> FFiles;
  // The files being expanded, outermost first (their resolved paths), so
  // that a file importing itself is refused instead of recursing.
  std::vector<std::string> FImporting;
};
