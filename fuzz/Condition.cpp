// The condition language: parsing and evaluating against standard globals
// that answer none, and against a context that answers every name.
#include "foundation/XMLContext.h"
#include "fuzz/FuzzTarget.h"
#include "script_engine/XMLExpr.h"

namespace {

// Each getter returns an empty pointer, so conditions that ask for the request, a document or
// parameters meet a missing object.
struct NoHost : IExpressionHost {
  TComPtr<IXMLRequest> GetXMLRequest() override { return {}; }
  TComPtr<IXMLCursor> GetOutputDoc() override { return {}; }
  TComPtr<IXMLContext> GetInitParams() override { return {}; }
  TComPtr<IXMLContext> GetGlobalParams() override { return {}; }
};

}  // namespace

TAVRIK_FUZZ_TARGET(Condition) {
  fuzz::Input in(Data, Size);
  // Bit 0 picks the text decoding, bit 1 the parser: 3 means UTF-8 with the standard globals.
  // Empty input reads as 0.
  const uint8_t mode = in.Byte();
  const WideString text = (mode & 1) ? Utf8ToWide(in.Rest()) : AnsiToWide(in.Rest());
  if (mode & 2) {
    // Declared before the parser, which is handed its address, so it is destroyed after it.
    NoHost host;
    TExpressionParser parser;
    SetupStandardParser(parser, &host);
    (void)EvaluateCondition(parser, text);
  } else {
    TExpressionParser parser;
    parser.SetGlobals(u"Context,Cookies");
    parser.DefaultGlobal = u"Context";
    parser.OnGlobalParse = [](TGlobalExpression& global, const WideString&) {
      global.EvalGlobal = [](TGlobalExpression& g, WideString& value) { value = g.Arg + u"!"; };
    };
    auto tree = parser.Parse(text);
    if (tree) {
      tree->Evaluate();
      // The second run meets whatever state the first left in the tree.
      tree->Evaluate();
    }
  }
  (void)IsPlainToken(text);
}
