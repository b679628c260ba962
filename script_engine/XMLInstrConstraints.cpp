/*
 * Turns the Constraint elements of an instruction into a list of checks when it is prepared, and
 * tests them in document order on each run. Preparation decides how a check is evaluated by what
 * it fills in: a pattern, a condition tree or a list of variables. The run picks the evaluator
 * from that, and the first failing check throws before the base class processing starts.
 */
#include "script_engine/XMLInstrConstraints.h"

#include "foundation/Errors.h"
#include "script_engine/XMLFileAccess.h"
#include "script_engine/XMLGramSupport.h"

using namespace gram;

TCheckConstraints::~TCheckConstraints() = default;

void TCheckConstraints::PrepareFromDOMElement(IXMLCursor* Element) {
  AddFailureContext(
      [&] {
        TXMLInstruction::PrepareFromDOMElement(Element);
        // Preparing again replaces the earlier checks instead of adding to them.
        FChecks.clear();
        for (TComPtr<IXMLCursor> c = Element->Select(u"Constraints/Constraint"); !c->GetEOF(); c->Next()) {
          auto check = std::make_unique<TCheck>();
          check->Name = c->GetValue(u"Name");
          check->Kind = UpperW(c->GetValue(u"Kind"));
          check->Source = UpperW(c->GetValue(u"Source"));
          check->SourceField = c->GetValue(u"SourceField");
          check->Expression = c->GetValue(u"Expression");
          check->ExceptionText = c->GetValue(u"Exception");
          // Kind was upper-cased above, so "Pattern" matches; any other kind, even an empty one,
          // is parsed as a condition.
          if (check->Kind == u"PATTERN") {
            check->Pattern = std::make_unique<TRegExpr>(check->Expression);
            check->Pattern->Compile();
          } else {
            check->Tree = ParsePropertyEx(check->Expression, kSkipGlobals, &check->Variables);
          }
          FChecks.push_back(std::move(check));
        }
      },
      [&] { LogError(CurrentRequest().get(), u"TCheckConstraints.PrepareFromDOMElement - Name=" + FName); });
}

bool TCheckConstraints::Holds(TCheck& check, int position, IXMLContext* Context, IXMLCursor* Input,
                              IXMLCursor* Output) {
  if (check.Pattern) return check.Pattern->Exec(Context->GetValue(check.SourceField));
  if (check.Tree) return EvaluateRule(*check.Tree, Input, Output, check.Name);
  // Reached only without a tree: the expression text is evaluated at each run with its variables.
  if (check.Variables.Count() > 0) return ParseAndEvalExpEx(check.Expression, &check.Variables);
  TraceAt(2, CurrentRequest().get(), ClassName, [&] {
    return u"Constraint[" + check.Name + u"] #" + IntToStrW(position) + u" Expression is nil and no params";
  });
  // A condition that left neither tree nor variables passes, leaving only a trace.
  return true;
}

void TCheckConstraints::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  TComPtr<IXMLRequest> request = CurrentRequest();
  AddFailureContext(
      [&] {
        for (size_t p = 0; p < FChecks.size(); ++p) {
          TCheck& check = *FChecks[p];
          if (Holds(check, int(p), Context, Input, Output)) continue;
          WideString message = check.ExceptionText;
          if (message.empty()) message = u"Constraint \"" + check.Name + u"\" failed";
          // The default message is expanded too, so a reference inside a check's name is also
          // replaced.
          throw EConstraint(ExpandText(*this, message, Context));
        }
        TXMLInstruction::DoProcess(Context, Input, Output);
      },
      [&] { LogError(request.get(), u"TCheckConstraints.DoProcess - " + FName); });
}
