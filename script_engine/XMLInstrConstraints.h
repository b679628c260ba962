// The CheckConstraints instruction: named checks on the request, each a
// regular expression on a context value or a condition, that stop the
// script with a message at the first one that fails.
//
//   <CheckConstraints Name="Checks">
//     <Constraints>
//       <Constraint><Name>Age</Name><Kind>Pattern</Kind><Expression>^[0-9]+$</Expression>
//         <Source>Context</Source><SourceField>Age</SourceField>
//         <Exception>Age {$Age} is not a number</Exception></Constraint>
//       <Constraint><Name>Adult</Name><Kind>Condition</Kind>
//         <Expression>Context.Age &gt;= 18</Expression></Constraint>
//     </Constraints>
//     ... instructions run when every check holds ...
//   </CheckConstraints>
//
// A failed check raises EConstraint with its Exception text, or
// Constraint "Name" failed, expanded against the request's context.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/win/RegExpr.h"
#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstruction.h"

class TCheckConstraints : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TCheckConstraints";
  TCheckConstraints() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

  // One per Constraint element, in document order.
  struct TCheck {
    WideString Name;
    WideString Kind;    // upper-cased
    WideString Source;  // upper-cased; every source reads the context
    WideString SourceField;
    WideString Expression;
    WideString ExceptionText;
    std::unique_ptr<TRegExpr> Pattern;     // Kind "PATTERN"
    std::unique_ptr<TConditionTree> Tree;  // a condition without references
    TWideStrings Variables;                // the references of a condition that has them
  };
  const std::vector<std::unique_ptr<TCheck>>& Checks() const { return FChecks; }

 protected:
  ~TCheckConstraints() override;
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  bool Holds(TCheck& check, int position, IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output);
  std::vector<std::unique_ptr<TCheck>> FChecks;
};
