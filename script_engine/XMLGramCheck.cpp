/*
 * Checks a script's element names against the registered instruction tags and returns what it
 * finds as a list of problems. CheckGramFile gets a file as far as a root element, and a failure
 * on the way ends the check with that one problem. CheckGramDocument then walks the tree with a
 * TGramChecker, whose CheckHolder and CheckInstruction call each other down the nesting and add to
 * one shared list in document order.
 */
#include "script_engine/XMLGramCheck.h"

#include <algorithm>

#include "foundation/Errors.h"
#include "foundation/XMLCursor.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLGram.h"

namespace {

// What every instruction reads of its element, besides nested instructions.
const std::vector<WideString>& InstructionProperties() {
  // Both spellings of the name are listed because Has compares with ==, with no case folding of
  // its own.
  static const std::vector<WideString> names = {u"Name", u"name", u"Skip", u"Events", u"Trace"};
  return names;
}

bool Has(const std::vector<WideString>& names, const WideString& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class TGramChecker {
 public:
  explicit TGramChecker(const WideString& FileName) : FFileName(FileName), FTags(InstructionTags()) {}

  // The children of Element, which holds instructions besides the names Allowed.
  void CheckHolder(IXMLCursor* Element, const std::vector<WideString>& Allowed, const WideString& Holder) {
    for (TComPtr<IXMLCursor> child = Element->Select(u"*"); !child->GetEOF(); child->Next()) {
      const WideString tag = child->GetName();
      if (!IsElementName(tag)) continue;
      // Tags are tested before Allowed, so a name found in both is walked as an instruction.
      if (Has(FTags, tag)) {
        CheckInstruction(child.get(), tag);
      } else if (!Has(Allowed, tag)) {
        // The allowed names join the candidates so that a misspelt property can get a suggestion
        // too, not just a misspelt tag.
        std::vector<WideString> candidates = FTags;
        candidates.insert(candidates.end(), Allowed.begin(), Allowed.end());
        const WideString near = NearMiss(tag, candidates);
        Problems.push_back({FFileName, CursorLine(child.get()),
                            u"the element <" + tag + u"> " + Holder + u" is no instruction the server knows" +
                                (near.empty() ? WideString() : u" (did you mean <" + near + u">?)"),
                            true});
      }
    }
  }

  // The instructions nested in an instruction; a Block holds nothing else.
  void CheckInstruction(IXMLCursor* Element, const WideString& Tag) {
    if (Tag == u"Block") {
      CheckHolder(Element, InstructionProperties(), u"in a Block");
      return;
    }
    for (TComPtr<IXMLCursor> child = Element->Select(u"*"); !child->GetEOF(); child->Next()) {
      const WideString tag = child->GetName();
      // An unknown child is passed over without a problem here, and nothing below it is visited.
      // For example, a Block directly inside a Case is checked strictly, but one inside a property
      // element of that Case is not reached.
      if (Has(FTags, tag)) CheckInstruction(child.get(), tag);
    }
  }

  TConfigProblems Problems;

 private:
  WideString FFileName;
  std::vector<WideString> FTags;
};

}  // namespace

TConfigProblems CheckGramDocument(IXMLCursor* Root, const WideString& FileName) {
  TGramChecker checker(FileName);
  // A null root yields an empty list, not a problem.
  if (Root) checker.CheckHolder(Root, {u"Events"}, u"of the script");
  return checker.Problems;
}

TConfigProblems CheckGramFile(const WideString& FileName) {
  if (!win::FileExists(FileName)) return {{FileName, 0, u"the script file does not exist", true}};
  // Parsed here first for the line and reason of a malformed file.
  xml::ParseError error;
  if (!xml::Document::Create()->Load(FileName, error))
    return {{FileName, error.Line, u"the script is not well-formed XML: " + error.Reason, true}};
  TComPtr<IXMLCursor> document = MakeCom<TXMLCursor>();
  try {
    document->Load(FileName);
  } catch (...) {
    return {{FileName, 0, u"the script cannot be read: " + CurrentExceptionMessage(), true}};
  }
  TComPtr<IXMLCursor> root = document->Select(u"/*");
  return CheckGramDocument(root->GetEOF() ? nullptr : root.get(), FileName);
}
