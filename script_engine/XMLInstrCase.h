// TCase and TSwitch: conditional runs on context values.
//
// Case holds one test per "Template/*" element: the element's name is the
// context value to read, its text the template value and its attribute
// Test the comparison (EQUAL, NOTEQUAL, GREATER, GREATEROREQUAL, LESS,
// LESSOREQUAL; the template is the left operand, texts compare by code
// unit). When every test holds the children run and the context value
// "CaseMatched" becomes "1"; otherwise it stays "0".
//
// Switch runs its Case children in order, each through the gram (so its
// Skip and events apply), until one matches; other children never run.
#pragma once

#include <string_view>

#include "script_engine/XMLInstruction.h"

// The context value through which a Case tells its Switch that it matched.
inline constexpr std::u16string_view kCaseMatched = u"CaseMatched";

class TCase : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TCase";
  TCase() : TXMLInstruction(ClassName) {}

  void PrepareFromDOMElement(IXMLCursor* Element) override;
  // True when Test (upper-cased) holds between the template text and the
  // context value; an unknown or blank Test never holds.
  static bool TestHolds(const WideString& Test, const WideString& Template, const WideString& Value);

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  TComPtr<IXMLCursor> FTemplates;
};

class TSwitch : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TSwitch";
  TSwitch() : TXMLInstruction(ClassName) {}

  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};
