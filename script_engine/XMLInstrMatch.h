// The document instructions:
//   Match       runs its children once for every node an XPath selects in a
//               source document, each node being the children's input;
//   SelectNode  (deprecated) runs its children once on a selection of the
//               output document;
//   XMLUpdate   applies XML fragments to a document (TXMLUpdater);
//   Transform   applies an XSL stylesheet to a document.
// Sources are named "INPUT", "OUTPUT", "CONTEXT" (XML text kept in a
// context value) or "XMLCURSOR" (a cursor kept in the context).
#pragma once

#include <string_view>

#include "script_engine/XMLInstruction.h"

class TMatch : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TMatch";
  TMatch() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  bool FFillContext = false;
  WideString FSource;
  WideString FSourceField;
  WideString FSelect;
};

class TSelectNode : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TSelectNode";
  TSelectNode() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  WideString FSelect;
};

class TTransform : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TTransform";
  TTransform() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;
  // The kept stylesheet processor (none before the first run).
  IXSLProc* Processor() const { return FXSLProc.get(); }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  WideString FFileName;
  WideString FSource;
  WideString FSourceField;
  WideString FDestination;
  WideString FDestinationField;
  TComPtr<IXSLProc> FXSLProc;
};

class TXMLUpdate : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TXMLUpdate";
  TXMLUpdate() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  TComPtr<IXMLCursor> FFragments;
  WideString FSource;
  WideString FSourceField;
  WideString FDestination;
  WideString FDestinationField;
};
