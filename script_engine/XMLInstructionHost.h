// What the standard readers of a condition reach through the instruction
// that owns it: the current request, the gram's output document and the
// application's parameters.
#pragma once

#include "script_engine/XMLExpr.h"
#include "script_engine/XMLGram.h"
#include "script_engine/XMLGramEvents.h"
#include "script_engine/XMLInstruction.h"

class TExpressionHostOfInstruction : public IExpressionHost {
 public:
  explicit TExpressionHostOfInstruction(TXMLInstruction* owner) : FOwner(owner) {}
  TComPtr<IXMLRequest> GetXMLRequest() override { return FOwner ? FOwner->CurrentRequest() : nullptr; }
  TComPtr<IXMLCursor> GetOutputDoc() override {
    return FOwner && FOwner->XMLGram() ? FOwner->XMLGram()->GetOutputDoc() : nullptr;
  }
  TComPtr<IXMLContext> GetInitParams() override {
    IXMLGramApplication* app = XMLGramApplication();
    return app ? app->GetInitParams() : nullptr;
  }
  TComPtr<IXMLContext> GetGlobalParams() override {
    IXMLGramApplication* app = XMLGramApplication();
    return app ? app->GetContext() : nullptr;
  }

 private:
  TXMLInstruction* FOwner;
};
