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

#include "platform/com/AutoObject.h"
#include "platform/com/StdXML.h"
#include "platform/win/Text.h"
#include "platform/xml/Dom.h"

class TStats;

// The plain side of a cursor: the DOM objects behind it, for other cursors
// and for the XSL processor. Exceptions pass.
struct IXMLCursorNodes : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{D9329CA1-C252-11D4-8896-0060087D03E0}");
  static constexpr const char* InterfaceName = "IXMLCursorNodes";
  using ParentInterface = IUnknown;
  virtual xml::NodeListPtr GetNodeList() = 0;  // the selection or none
  virtual xml::Node GetNode() = 0;             // the current node or none

 protected:
  ~IXMLCursorNodes() = default;
};

// What IXMLCursor.GetDocument and IXMLCursor.GetCurrentNode hand out: an
// object that carries the DOM document or node for code that asks it for
// IXMLDOMHandle. It has no members for late-bound callers.
struct IXMLDOMHandle : virtual IUnknown {
  static constexpr TGUID IID = GUIDOf("{6C0B3E1A-9D2F-4B7E-A5C8-3F1D2E4B6A90}");
  static constexpr const char* InterfaceName = "IXMLDOMHandle";
  using ParentInterface = IUnknown;
  virtual xml::DocumentPtr GetDOMDocument() = 0;
  virtual xml::Node GetDOMNode() = 0;  // none for a document

 protected:
  ~IXMLDOMHandle() = default;
};

// The framework's type library, loaded once per process.
TTypeLibPtr LoadCursorTypeLib();

class TXMLCursor;
using TXMLCursorPtr = TComPtr<TXMLCursor>;

// Every operation raises freely when called on the object; through
// IXMLCursor the failure becomes the call's status (and EOleException on
// the caller's side).
class TXMLCursor : public TAutoIntfObject<DualImpl<IXMLCursor>, IXMLCursorNodes> {
 public:
  TXMLCursor();
  ~TXMLCursor() override;

  // ---- position ----
  bool GetEOF() override { return FEOF || FIndex == -1; }
  int32_t GetCount() override;
  int32_t GetIndex() override { return FIndex; }
  void MoveTo(int32_t index) override;
  void First() override { MoveTo(0); }
  void Last() override { MoveTo(GetCount() - 1); }
  void Next() override;

  // ---- selection ----
  TComPtr<IXMLCursor> Select(const WideString& xpath) override;
  TComPtr<IXMLCursor> GetRootCursor() override;

  // ---- values ----
  WideString GetName() override;
  WideString GetValue(const WideString& xpath) override;
  void SetValue(const WideString& xpath, const WideString& value) override;
  WideString GetValues(const WideString& xpath) override { return GetValue(xpath); }
  void SetValues(const WideString& xpath, const WideString& value) override { SetValue(xpath, value); }
  void SetCDataValue(const WideString& xpath, const WideString& value) override;
  void SetAttribute(const WideString& name, const WideString& value) override;
  // The client mark of the values (see xml::SetClientMark): GetValue and
  // whether a client supplied any of the text read; SetValue that marks
  // what it wrote as the client's, or clears the mark; whether the current
  // node, or anything below it, holds a client's text.
  WideString GetMarkedValue(const WideString& xpath, bool& ClientSupplied);
  void SetMarkedValue(const WideString& xpath, const WideString& value, bool ClientSupplied);
  bool HasClientMark();
  // Marks every node of the cursor's document as the client's.
  void MarkDocumentAsClients();

  // ---- edits ----
  TComPtr<IXMLCursor> AppendChild(const WideString& name, const WideString& text) override;
  void AddChild(const WideString& name, const WideString& text) override { AppendChild(name, text); }
  TComPtr<IXMLCursor> InsertBefore(const WideString& name, const WideString& text) override;
  TComPtr<IXMLCursor> InsertAfter(const WideString& name, const WideString& text) override;
  TComPtr<IXMLCursor> InsertFirstChild(const WideString& name, const WideString& text) override;
  void AppendXMLCursor(IXMLCursor* other) override;
  void ReplaceWithXMLCursor(IXMLCursor* other) override;
  void Delete() override;

  // ---- text forms ----
  WideString GetXML() override;
  WideString GetNodeXML() override;
  WideString PrettyXML() override;

  // ---- load and save ----
  void Load(const WideString& fileName) override;
  void LoadXML(const WideString& xml) override;
  // LoadXML for text a client sent: read as a request body is
  // (xml::BodyLimits: no document type declaration, bounded nodes).
  void LoadClientXML(const WideString& xml);
  void Save(const WideString& fileName) override;
  // Load that keeps white-space-only text, for a file rewritten for people
  // to read: DOMDocument()->IndentAddedNodes() before Save lays out what was
  // added like what was there.
  void LoadKeepingLayout(const WideString& fileName);

  // ---- the DOM behind ----
  TComPtr<IDispatch> GetDocument() override;
  TComPtr<IDispatch> GetCurrentNode() override;
  const xml::DocumentPtr& DOMDocument() const { return FXMLDOMDocument; }
  xml::NodeListPtr GetNodeList() override { return FNodeList; }
  xml::Node GetNode() override { return FCurrentNode; }

 private:
  // A new cursor on this document over List, moved to Index (-1: none).
  TXMLCursorPtr Derived(xml::NodeListPtr list, int32_t index) const;
  WideString DocumentXML() const;
  void MakeRootSelection();
  void LoadFile(const WideString& fileName, bool keepBlanks);
  // The first cursor of a new document whose content is Root.
  void StartDocument(const xml::DocumentPtr& doc);

  xml::Node FCurrentNode;
  xml::NodeListPtr FNodeList;
  // The children of FChildListOf, kept for appends in a row (a live list
  // reads only what was added since).
  xml::NodeListPtr FChildList;
  xml::Node FChildListOf;
  bool FEOF = true;
  int32_t FIndex = -1;
  xml::DocumentPtr FXMLDOMDocument;
};

// The statistics switch of the framework's XML work.
extern bool XMLStatsActive;
// Timing record of document loads and saves (set by the host, if at all).
extern TStats* XMLDocumentStats;
// Books the performance-counter ticks since Start into XMLDocumentStats
// when statistics are on and a record is set (the XSL processor's
// stylesheet loads are booked here too).
void BookXMLDocumentTiming(int64_t start);

// Creates Folder and its missing parents. "Cannot Create Blank Directory"
// for empty text; texts of two characters or fewer (a drive) count as existing.
void ForceDirectoriesW(const WideString& folder);
