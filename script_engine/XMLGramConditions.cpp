// The standard condition language of instructions: the expression parser
// with the standard globals, read through the instruction that owns the
// tree (its gram's collection and request, the application's parameters).
#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGramEvents.h"
#include "script_engine/XMLInstruction.h"
#include "script_engine/XMLInstructionHost.h"

namespace {

// The tree with the host its readers use (the instruction owns the tree,
// so it outlives both).
class TExpressionCondition : public TConditionTree {
 public:
  explicit TExpressionCondition(TXMLInstruction* owner) : host(owner) {}
  bool Evaluate() override {
    root->Evaluate();
    return root->Value;
  }
  TExpressionHostOfInstruction host;
  std::shared_ptr<TBoolExpression> root;
};

}  // namespace

TConditionLanguage StandardConditionLanguage() {
  TConditionLanguage language;
  language.Parse = [](const WideString& text, const WideString& globals, const WideString& defaultGlobal,
                      TXMLInstruction* instruction) -> std::unique_ptr<TConditionTree> {
    auto condition = std::make_unique<TExpressionCondition>(instruction);
    TExpressionParser parser;
    parser.SetGlobals(globals);
    parser.DefaultGlobal = defaultGlobal;
    IExpressionHost* host = &condition->host;
    parser.OnGlobalParse = [host](TGlobalExpression& global, const WideString& name) {
      BindStandardGlobal(host, global, name);
    };
    condition->root = parser.Parse(text);
    return condition;
  };
  language.Classify = [](const Exception& e, int32_t& column) {
    if (auto* s = dynamic_cast<const EScanner*>(&e)) {
      column = s->Col;
      return TConditionErrorKind::Scanner;
    }
    if (auto* p = dynamic_cast<const EParser*>(&e)) {
      column = p->Col;
      return TConditionErrorKind::Parser;
    }
    return TConditionErrorKind::Other;
  };
  return language;
}
