// TAssign and TCopy: the instructions that move values between the places
// a script reaches.
//
// Assign reads each "Fields/Field" from a source — the request context,
// the input or output document, cookies, the application's init and
// global parameters, the profile and session documents, a variable
// template or an XML cursor kept in the context — and writes it to a
// destination: by default an element of a new container named like the
// instruction under the output (the output itself with SkipContainer "1"),
// else the context. Each field may carry its own Skip condition.
//
// Copy is the older, narrower form: the input value, else the context
// value, else the field's literal Value, into an element of the container.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/win/WideStrings.h"
#include "script_engine/XMLInstruction.h"

class TAssign : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TAssign";
  TAssign() : TXMLInstruction(ClassName) {}
  ~TAssign() override;

  void PrepareFromDOMElement(IXMLCursor* Element) override;
  bool SkipContainer() const { return FSkipContainer; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  // A field's prepared Skip condition, under the field's Name.
  struct TFieldSkip {
    WideString Name;
    std::unique_ptr<TConditionTree> Tree;     // a text without variables
    std::unique_ptr<TWideStrings> Variables;  // a text with variables
    WideString Text;                          // ... and that text
  };
  // A field as its element reads: the texts of its children, read once
  // when the instruction is prepared (Source and Destination upper-cased,
  // Source "CONTEXT" when blank, SourceField the Name when blank).
  struct TField {
    WideString Name, SourceField, Source, Value, Destination, Skip;
  };
  const TFieldSkip* FindSkip(const std::vector<TFieldSkip>& list, const WideString& name) const;
  bool FieldSkipped(const TField& Field, IXMLCursor* Input, IXMLCursor* Output);

  bool FSkipContainer = false;
  TComPtr<IXMLCursor> FFields;
  std::vector<TField> FFieldList;
  std::vector<TFieldSkip> FSkipExpressions;
  std::vector<TFieldSkip> FSkipVariables;
};

class TCopy : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TCopy";
  TCopy() : TXMLInstruction(ClassName) {}

  void PrepareFromDOMElement(IXMLCursor* Element) override;
  void ReadFieldsFromDOMElement(IXMLCursor* Element);
  const TWideStrings& Names() const { return FNames; }
  const TWideStrings& Values() const { return FValues; }

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  TWideStrings FNames;   // field names in document order, duplicates kept
  TWideStrings FValues;  // Name=Value
};
