/*
 * Runs child instructions depending on text comparisons between template elements and context
 * values. Preparation keeps a cursor over the templates; each run walks it from the start and
 * stops at the first test that fails. The outcome travels through one context value that every
 * Case and Switch shares, so the order in which it is written matters when they are nested.
 */
#include "script_engine/XMLInstrCase.h"

#include "foundation/Errors.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

// ---- Case ---------------------------------------------------------------------------------

void TCase::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        FTemplates = Element->Select(u"Template/*");
      },
      [&] { LogError(CurrentRequest().get(), u"TCase.PrepareFromDOMElement - Name=" + FName); });
}

bool TCase::TestHolds(const WideString& Test, const WideString& Template, const WideString& Value) {
  const WideString test = UpperW(Test);
  // Both sides are text, so digits compare as characters: GREATER with template "10" and value "9"
  // fails, because "1" sorts before "9".
  if (test == u"EQUAL") return Template == Value;
  if (test == u"NOTEQUAL") return Template != Value;
  if (test == u"GREATER") return Template > Value;
  if (test == u"GREATEROREQUAL") return Template >= Value;
  if (test == u"LESS") return Template < Value;
  if (test == u"LESSOREQUAL") return Template <= Value;
  return false;
}

void TCase::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  AddFailureContext(
      [&] {
        const WideString matched(kCaseMatched);
        Context->SetValue(matched, u"0");
        // With no template elements the loop makes no pass and the Case matches, so such a Case
        // placed last serves as a default branch.
        if (FTemplates) {
          for (FTemplates->First(); !FTemplates->GetEOF(); FTemplates->Next()) {
            ++GetProcessStats()->Fetches;
            const WideString name = FTemplates->GetName();
            if (!TestHolds(FTemplates->GetValue(u"@Test"), FTemplates->GetValue(u"."), Context->GetValue(name))) return;
          }
        }
        TXMLInstruction::DoProcess(Context, Input, Output);
        // Written after the children, because a Switch among them leaves the same value at "0"
        // once one of its Cases matches.
        Context->SetValue(matched, u"1");
      },
      [&] { LogError(CurrentRequest().get(), u"TCase.Process - Name=" + FName); });
}

// ---- Switch -------------------------------------------------------------------------------

void TSwitch::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext([&] { TXMLInstruction::PrepareFromDOMElement(Element); },
                    [&] { LogError(CurrentRequest().get(), u"TSwitch.PrepareFromDOMElement - Name=" + FName); });
}

void TSwitch::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TXMLInstructions* children = Children();
  if (!children || !XMLGram()) return;
  const WideString matched(kCaseMatched);
  for (int i = 0; i < children->Count(); ++i) {
    ++GetProcessStats()->Fetches;
    TXMLInstruction* child = children->Items(i);
    if (!child || UpperW(child->GetOperation()) != u"CASE") continue;
    // A Case that the gram skips writes nothing, so a "1" left from earlier would pass for its
    // match without this reset.
    Context->SetValue(matched, u"0");
    XMLGram()->ExecuteXMLInstruction(child, Input, Output);
    if (Context->GetValue(matched) == u"1") {
      Context->SetValue(matched, u"0");
      return;
    }
  }
}
