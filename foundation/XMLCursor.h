// TXMLCursor: the framework's XML document object.
//
// A cursor is a shared document, a selection of its nodes (a live child
// list or an XPath node set) and a position in that selection. Selecting,
// appending and inserting give new cursors over the same document, so an
// edit through any cursor is seen by all of them. Nodes of another document
// come in only as deep copies.
//
// A cursor belongs to one thread at a time; several threads may read one
// document, each through a cursor of its own.
#pragma once

#include <cstdint>

#include "platform/com/Unknown.h"
#include "platform/win/Text.h"
#include "platform/xml/Dom.h"

class TStats;

// The plain side of a cursor: the DOM objects behind it, for other cursors
// and for the XSL processor. Exceptions pass.
struct IXMLCursorNodes : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{D9329CA1-C252-11D4-8896-0060087D03E0}");
  using Parent = IUnknown;
  virtual xml::NodeListPtr GetNodeList() = 0;  // the selection or none
  virtual xml::Node GetNode() = 0;             // the current node or none

 protected:
  ~IXMLCursorNodes() = default;
};

class TXMLCursor;
using TXMLCursorPtr = TComPtr<TXMLCursor>;

class TXMLCursor : public TComObject<IXMLCursorNodes> {
 public:
  TXMLCursor();
  ~TXMLCursor() override;

  // ---- position ----
  bool GetEOF() const { return FEOF || FIndex == -1; }
  int32_t GetCount() const;
  int32_t GetIndex() const { return FIndex; }
  void MoveTo(int32_t index);
  void First() { MoveTo(0); }
  void Last() { MoveTo(GetCount() - 1); }
  void Next();

  // ---- selection ----
  TXMLCursorPtr Select(const WideString& xpath);
  TXMLCursorPtr GetRootCursor();

  // ---- values ----
  WideString GetName() const;
  WideString GetValue(const WideString& xpath);
  void SetValue(const WideString& xpath, const WideString& value);
  WideString GetValues(const WideString& xpath) { return GetValue(xpath); }
  void SetValues(const WideString& xpath, const WideString& value) { SetValue(xpath, value); }
  void SetCDataValue(const WideString& xpath, const WideString& value);
  void SetAttribute(const WideString& name, const WideString& value);

  // ---- edits ----
  TXMLCursorPtr AppendChild(const WideString& name, const WideString& text);
  void AddChild(const WideString& name, const WideString& text) { AppendChild(name, text); }
  TXMLCursorPtr InsertBefore(const WideString& name, const WideString& text);
  TXMLCursorPtr InsertAfter(const WideString& name, const WideString& text);
  TXMLCursorPtr InsertFirstChild(const WideString& name, const WideString& text);
  void AppendXMLCursor(IUnknown* other);
  void ReplaceWithXMLCursor(IUnknown* other);
  void Delete();

  // ---- text forms ----
  WideString GetXML() const;
  WideString GetNodeXML() const;
  WideString PrettyXML();

  // ---- load and save ----
  void Load(const WideString& fileName);
  void LoadXML(const WideString& xml);
  void Save(const WideString& fileName);

  // ---- the DOM behind ----
  const xml::DocumentPtr& GetDocument() const { return FXMLDOMDocument; }
  xml::Node GetCurrentNode() const { return FCurrentNode; }
  xml::NodeListPtr GetNodeList() override { return FNodeList; }
  xml::Node GetNode() override { return FCurrentNode; }

 private:
  // A new cursor on this document over List, moved to Index (-1: none).
  TXMLCursorPtr Derived(xml::NodeListPtr list, int32_t index) const;
  void MakeRootSelection();
  // The first cursor of a new document whose content is Root.
  void StartDocument(const xml::DocumentPtr& doc);

  xml::Node FCurrentNode;
  xml::NodeListPtr FNodeList;
  bool FEOF = true;
  int32_t FIndex = -1;
  xml::DocumentPtr FXMLDOMDocument;
};

// The statistics switch of the framework's XML work.
extern bool XMLStatsActive;
// Timing record of document loads and saves (set by the host, if at all).
extern TStats* XMLDocumentStats;
// Books the performance-counter ticks since Start into XMLDocumentStats
// when statistics are on and a record is set.
void BookXMLDocumentTiming(int64_t start);

// Creates Folder and its missing parents. "Cannot Create Blank Directory"
// for empty text; texts of two characters or fewer (a drive) count as existing.
void ForceDirectoriesW(const WideString& folder);
