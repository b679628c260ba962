/*
 * Turns the text of a condition into a tree of nodes and evaluates it to true or false. The parser
 * pulls tokens from a scanner that lives for one Parse call, always looking one token ahead, and
 * builds nodes through factories that check the operand types. Global references are bound to a
 * reader function while parsing, but their values are fetched only when Evaluate runs, so a tree
 * reads the host's state of that moment. SetupStandardParser must prepare a parser before it can
 * resolve the standard globals. The checks at the end look at client-supplied variable values
 * before they become part of a condition's text.
 */
#include "script_engine/XMLExpr.h"

#include <unicode/uchar.h>

#include <limits>

#include "foundation/XMLContext.h"
#include "foundation/XMLUtils.h"

// ---- token tables ---------------------------------------------------------------------

const std::vector<TTokenMap>& OperatorTokens() {
  // NextToken tries a second character only after a first one that is itself in this table, so a
  // two-character operator needs its first character listed too, and a longer one would never be
  // found. No code may be 0, because OperatorCode uses 0 for "no operator".
  static const std::vector<TTokenMap> table = {
      {u"+", tokPlus},        {u"-", tokMinus},        {u"*", tokStar},         {u"/", tokSlash},
      {u"(", tokOpenParen},   {u")", tokCloseParen},   {u"=", tokEqual},        {u";", tokSemicolon},
      {u".", tokDot},         {u"!", tokBang},         {u"|", tokBar},          {u"&", tokAmp},
      {u"<", tokLess},        {u">", tokGreater},      {u"<=", tokLessEqual},   {u">=", tokGreaterEqual},
      {u",", tokComma},       {u"'", tokQuote},        {u"<>", tokNotEqual},    {u"!=", tokNotEqual},
      {u"[", tokOpenBracket}, {u"]", tokCloseBracket}, {u"{", tokOpenBrace},    {u"}", tokCloseBrace},
      {u"||", tokBarBar},     {u"&&", tokAmpAmp},      {u"\"", tokDoubleQuote},
  };
  return table;
}

const std::vector<TTokenMap>& KeywordTokens() {
  static const std::vector<TTokenMap> table = {{u"AND", tokAnd}, {u"OR", tokOr}, {u"NOT", tokNot}};
  return table;
}

namespace {

// Both tables are filled when the unit starts, before any parse.
[[maybe_unused]] const bool tablesFilled = (OperatorTokens(), KeywordTokens(), true);

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The code of an operator text; 0 when the text is none.
int32_t OperatorCode(std::u16string_view text) {
  for (const TTokenMap& t : OperatorTokens())
    if (t.Text == text) return t.Code;
  return 0;
}
bool IsOperatorChar(char16_t c) { return OperatorCode(std::u16string_view(&c, 1)) != 0; }

WideString Quoted(const WideString& s) { return u"\"" + s + u"\""; }

}  // namespace

// ---- scanner ------------------------------------------------------------------------------

TExpressionScanner::TExpressionScanner(WideString text) : Text(std::move(text)) {}

// Needs Pos <= length, which the callers check first. Pos counts from 1, so Text[Pos - 1] is the
// next unread character. Only a carriage return advances Line.
char16_t TExpressionScanner::Take() {
  char16_t c = Text[size_t(Pos - 1)];
  ++Pos;
  if (c == u'\r') {
    ++Line;
    Col = 0;
  } else {
    ++Col;
  }
  return c;
}

void TExpressionScanner::Fail(const WideString& message, const WideString& token) const {
  throw EScanner(message, token, Line, Col);
}

void TExpressionScanner::NextToken() {
  Token.clear();
  // With Quote set, blanks and operators are plain text up to the closing quote. ParseFactor
  // switches this mode on and off around one string.
  if (Quote) {
    ReadString();
    return;
  }
  IsNumber = false;
  IsIdent = false;
  const int32_t length = int32_t(Text.size());
  char16_t c;
  do {
    if (Pos > length) {
      Eof = true;
      return;
    }
    c = Take();
  } while (IsBlank(c));

  Token = c;
  if (OperatorCode(Token)) {
    // The longer operator wins: for "<=" the "<" is known, "<=" is known too, and both characters
    // are taken. For "<5" the pair is unknown, so the 5 stays unread for the next token.
    if (Pos <= length) {
      WideString two = Token + Text[size_t(Pos - 1)];
      if (OperatorCode(two)) {
        Token = two;
        Take();
      }
    }
    return;
  }

  IsNumber = IsDigit(c);
  IsIdent = IsIdentChar(c);
  while (Pos <= length) {
    char16_t d = Text[size_t(Pos - 1)];
    if (IsBlank(d)) {
      Take();
      break;
    }
    if (IsOperatorChar(d)) return;  // the word is handed to TokenKind as it is
    // A word keeps the class of its first character, so 12a fails at the a. A text like 1.5 does
    // not fail here: the dot is an operator, ends the number and becomes a token of its own.
    if ((IsNumber && !IsDigit(d)) || (IsIdent && !IsIdentChar(d)))
      Fail(u"Illegal character " + Quoted(WideString(1, d)), Token);
    Token += Take();
  }
  if (!IsNumber && !IsIdent && !OperatorCode(Token)) Fail(u"Illegal character " + Quoted(Token), Token);
}

void TExpressionScanner::ReadString() {
  const int32_t length = int32_t(Text.size());
  if (Pos > length) return;  // the opening quote ended the text: an empty string
  for (;;) {
    if (Pos > length) {
      Eof = true;
      Fail(u"Unterminated string", Token);
    }
    char16_t c = Take();
    if (c == Quote) return;
    Token += c;
  }
}

int32_t TExpressionScanner::TokenKind() const {
  if (Eof) return tokEof;
  if (IsNumber) return tokNumber;
  // Keywords go before identifiers because their letters also make an identifier; tested later,
  // they would never be recognized. The comparison ignores case, so "and" works like "AND".
  for (const TTokenMap& k : KeywordTokens())
    if (SameTextW(k.Text, Token)) return k.Code;
  if (IsIdent) return tokIdentifier;
  if (int32_t code = OperatorCode(Token)) return code;
  Fail(u"Illegal Token " + Quoted(Token), Token);
}

// ---- tree --------------------------------------------------------------------------------

WideString TGlobalExpression::GetValue() {
  if (!EvalGlobal) throw Exception(u"EvalGlobal is missing for " + Name);
  WideString value;
  EvalGlobal(*this, value);
  return value;
}

namespace {

// How an operand is named in a type error.
const char16_t* KindName(const TExpression* e) {
  if (!e) return u"nothing";
  // Global references are asked for first because they are text expressions as well; the next test
  // would otherwise report them as "text".
  if (dynamic_cast<const TGlobalExpression*>(e)) return u"global reference";
  if (dynamic_cast<const TStrExpression*>(e)) return u"text";
  if (dynamic_cast<const TIntExpression*>(e)) return u"number";
  return u"condition";
}

// The operand as the class a node needs; a type error otherwise. The
// parser fills in the place.
template <class T>
std::shared_ptr<T> Need(const TExpressionPtr& e, const char16_t* expected) {
  std::shared_ptr<T> r = std::dynamic_pointer_cast<T>(e);
  if (!r)
    throw EParser(WideString(u"Type mismatch: ") + expected + u" expected but " + KindName(e.get()) + u" found", 0, 0,
                  WideString());
  return r;
}

constexpr const char16_t* kText = u"text or global reference";
constexpr const char16_t* kGlobal = u"global reference";
constexpr const char16_t* kCondition = u"condition";

template <class C>
std::shared_ptr<C> MakeStrCompare(const TExpressionPtr& l, const TExpressionPtr& r) {
  auto c = std::make_shared<C>();
  c->Left = Need<TStrExpression>(l, kText);
  c->Right = Need<TStrExpression>(r, kText);
  return c;
}
template <class C>
std::shared_ptr<C> MakeGlobalStrCompare(const TExpressionPtr& l, const TExpressionPtr& r) {
  auto c = std::make_shared<C>();
  c->Left = Need<TGlobalExpression>(l, kGlobal);
  c->Right = Need<TStrExpression>(r, kText);
  return c;
}
template <class C>
std::shared_ptr<C> MakeGlobalGlobalCompare(const TExpressionPtr& l, const TExpressionPtr& r) {
  auto c = std::make_shared<C>();
  c->Left = Need<TGlobalExpression>(l, kGlobal);
  c->Right = Need<TGlobalExpression>(r, kGlobal);
  return c;
}
template <class C>
std::shared_ptr<C> MakeLogical(const TExpressionPtr& l, const TExpressionPtr& r) {
  auto c = std::make_shared<C>();
  c->Left = Need<TBoolExpression>(l, kCondition);
  c->Right = Need<TBoolExpression>(r, kCondition);
  return c;
}

// Left value first, then right value.
bool SameValues(TStrExpression& left, TStrExpression& right) {
  // Two separate statements fix the order of the reads; inside a single comparison C++ would leave
  // it open which GetValue runs first.
  WideString l = left.GetValue();
  WideString r = right.GetValue();
  return l == r;
}

}  // namespace

std::shared_ptr<TCompareExpression> TStrEqual::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeStrCompare<TStrEqual>(Left, Right);
}
void TStrEqual::Evaluate() { Value = SameValues(*Left, *Right); }
std::shared_ptr<TCompareExpression> TStrNotEqual::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeStrCompare<TStrNotEqual>(Left, Right);
}
void TStrNotEqual::Evaluate() { Value = !SameValues(*Left, *Right); }

std::shared_ptr<TCompareExpression> TGlobalStrEqual::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeGlobalStrCompare<TGlobalStrEqual>(Left, Right);
}
void TGlobalStrEqual::Evaluate() { Value = SameValues(*Left, *Right); }
std::shared_ptr<TCompareExpression> TGlobalStrNotEqual::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeGlobalStrCompare<TGlobalStrNotEqual>(Left, Right);
}
void TGlobalStrNotEqual::Evaluate() { Value = !SameValues(*Left, *Right); }

std::shared_ptr<TCompareExpression> TGlobalGlobalEqual::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeGlobalGlobalCompare<TGlobalGlobalEqual>(Left, Right);
}
void TGlobalGlobalEqual::Evaluate() { Value = SameValues(*Left, *Right); }
std::shared_ptr<TCompareExpression> TGlobalGlobalNotEqual::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeGlobalGlobalCompare<TGlobalGlobalNotEqual>(Left, Right);
}
void TGlobalGlobalNotEqual::Evaluate() { Value = !SameValues(*Left, *Right); }

std::shared_ptr<TCompareExpression> TNotExpression::Create(TExpressionPtr Operand, TExpressionPtr) {
  auto n = std::make_shared<TNotExpression>();
  n->Operand = Need<TBoolExpression>(Operand, kCondition);
  return n;
}
void TNotExpression::Evaluate() {
  Operand->Evaluate();
  Value = !Operand->Value;
}

std::shared_ptr<TCompareExpression> TAndExpression::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeLogical<TAndExpression>(Left, Right);
}
void TAndExpression::Evaluate() {
  // Both sides are evaluated whatever the left one gives, so a global on the right is read, and
  // can raise its failure, even when the left side is already false. TOrExpression does the same
  // when its left side is true.
  Left->Evaluate();
  Right->Evaluate();
  Value = Left->Value && Right->Value;
}
std::shared_ptr<TCompareExpression> TOrExpression::Create(TExpressionPtr Left, TExpressionPtr Right) {
  return MakeLogical<TOrExpression>(Left, Right);
}
void TOrExpression::Evaluate() {
  Left->Evaluate();
  Right->Evaluate();
  Value = Left->Value || Right->Value;
}

// ---- parser ------------------------------------------------------------------------------

TExpressionParser::TExpressionParser() = default;
TExpressionParser::~TExpressionParser() = default;

void TExpressionParser::Fail(const WideString& message) const {
  throw EParser(message, FScanner->Line, FScanner->Col, FScanner->Token);
}

std::shared_ptr<TBoolExpression> TExpressionParser::Parse(const WideString& Text) {
  FScanner = std::make_unique<TExpressionScanner>(Text);
  // Drops the scanner on return as well as on an exception. Fail takes its place information from
  // FScanner, so it may only be called while Parse is running.
  struct Done {
    std::unique_ptr<TExpressionScanner>& s;
    ~Done() { s.reset(); }
  } done{FScanner};
  // A scanning failure keeps its own class, so callers can tell it from a
  // parsing failure.
  std::shared_ptr<TBoolExpression> root = std::dynamic_pointer_cast<TBoolExpression>(ParseExpression());
  // A text can parse and still be no condition: 'abc' alone gives a text node, the cast yields
  // null and the parse is refused here.
  if (!root) Fail(u"Unexpected end of file");
  return root;
}

namespace {
// Builds a node with a factory; a type error gets the parser's place.
TExpressionPtr Build(TCompareFactory factory, const TExpressionPtr& left, const TExpressionPtr& right,
                     const TExpressionScanner& at) {
  try {
    return factory(left, right);
  } catch (EParser& e) {
    if (e.Line == 0) {
      e.Line = at.Line;
      e.Col = at.Col;
      e.Token = at.Token;
    }
    throw;
  }
}
}  // namespace

// Starts by stepping to the next token, so the caller must stand just before the expression: at
// the start of the text, or on the "(" that opens it. It returns standing on the ")" or at the
// end, without taking the ")". The variable result holds the tree built so far and stays null
// until an operator is met; first keeps the leading operand, which is what a lone operand returns.
TExpressionPtr TExpressionParser::ParseExpression() {
  Next();
  TExpressionPtr first;
  TExpressionPtr result;
  int32_t kind = Kind();
  // A leading NOT covers just the next operand: NOT (a) AND (b) becomes And(Not(a), b). That
  // operand must be a condition, so a comparison to be negated needs parentheses.
  if (kind == tokNot || kind == tokBang) {
    Next();
    TExpressionPtr operand = ParseOperand();
    first = result = Build(&TNotExpression::Create, operand, nullptr, *FScanner);
  } else {
    first = ParseOperand();
  }
  for (;;) {
    kind = Kind();
    switch (kind) {
      case tokEqual:
      case tokNotEqual: {
        Next();
        TExpressionPtr right = ParseOperand();
        result = NewCompare(kind == tokEqual, first, right);
        break;
      }
      // AND and OR have the same rank and group from the left: (a) OR (b) AND (c) becomes
      // And(Or(a, b), c), which is false for a and b true and c false. The right side is a single
      // operand that must be a condition, so in (x = '1') AND (y = '2') the second pair of
      // parentheses is required; without it y alone would be taken and refused as a global
      // reference.
      case tokAnd:
      case tokAmpAmp:
      case tokOr:
      case tokBarBar: {
        Next();
        TExpressionPtr right = ParseOperand();
        TCompareFactory factory =
            (kind == tokAnd || kind == tokAmpAmp) ? &TAndExpression::Create : &TOrExpression::Create;
        result = Build(factory, result ? result : first, right, *FScanner);
        break;
      }
      // The scanner and CheckOperator let the ordering operators through, so that they are refused
      // here with a message that names them.
      case tokLess:
      case tokGreater:
      case tokLessEqual:
      case tokGreaterEqual:
        Fail(u"operator not implemented: " + FScanner->Token);
      case tokCloseParen:
      case tokEof:
        return result ? result : first;
      default:
        // NOT (or "!") right after an operand is refused too: it would negate
        // the operand before it and drop the one after it.
        Fail(u"Operator expected but " + FScanner->Token + u" found");
    }
  }
}

// Expects the scanner on the operand's first token and leaves it on the token behind the operand.
// The lookahead is then checked, so two operands in a row fail here.
TExpressionPtr TExpressionParser::ParseOperand() {
  switch (Kind()) {
    case tokIdentifier:
    case tokNumber:
    case tokOpenParen:
    case tokBang:
    case tokQuote:
    case tokDoubleQuote:
    case tokNot: {
      TExpressionPtr factor = ParseFactor();
      CheckOperator();
      return factor;
    }
    default:
      Fail(u"IDENTIFIER, NUMBER or ( expected");
  }
}

TExpressionPtr TExpressionParser::ParseFactor() {
  TExpressionScanner& s = *FScanner;
  switch (Kind()) {
    case tokIdentifier: {
      // The word and its place are copied because Next overwrites them; the errors below can then
      // point at the word, not at the token after it.
      const WideString word = s.Token;
      const int32_t line = s.Line, col = s.Col;
      Next();
      TExpressionPtr node;
      switch (Kind()) {
        // The token after the dot is taken by its text and not by its kind, so a keyword can be a
        // name here: Session.Not reads the argument Not.
        case tokDot:
          Next();
          node = NewGlobal(word, s.Token);
          Next();
          return node;
        case tokOpenBrace: {
          WideString xpath = ReadXPathQuery();
          node = NewGlobal(word, xpath);
          Next();
          return node;
        }
        case tokOpenParen:
          throw EParser(u"Function calls are not supported: " + word + u"(", line, col, word);
        // A bare word is an argument of DefaultGlobal. The scanner already stands on the token
        // after the word, so this branch, unlike the two above, must not call Next again.
        default:
          if (DefaultGlobal.empty()) throw EParser(u"No default global identifier", line, col, word);
          return NewGlobal(DefaultGlobal, word);
      }
    }
    case tokNumber: {
      int64_t value = 0;
      // The scanner makes numbers from digits alone, so there is no sign and only the upper limit
      // matters: 2147483647 passes, 2147483648 is refused.
      if (!TryStrToInt64W(s.Token, value) || value > std::numeric_limits<int32_t>::max())
        throw EConvertError(u"'" + s.Token + u"' is not a valid integer value");
      TExpressionPtr node = std::make_shared<TIntExpression>(int32_t(value));
      Next();
      return node;
    }
    case tokOpenParen: {
      TExpressionPtr inner = ParseExpression();
      Next();  // the ")"; a missing one at the end of the text is accepted
      return inner;
    }
    case tokNot:
    case tokBang: {
      TExpressionPtr inner = ParseExpression();
      TExpressionPtr node = Build(&TNotExpression::Create, inner, nullptr, s);
      Next();
      return node;
    }
    default: {  // a quote
      // Quote must be set before Next, so that the text is read raw, and cleared before the Next
      // after it, or the rest of the condition would be read as a string too. Only the same quote
      // character closes the string, so "it's" in double quotes gives it's.
      s.Quote = s.Token[0];
      Next();
      TExpressionPtr node = std::make_shared<TStrExpression>(s.Token);
      s.Quote = 0;
      Next();
      return node;
    }
  }
}

void TExpressionParser::CheckOperator() {
  // Checks the token behind an operand. Passing here does not mean the token is supported: "+"
  // gets through and is then refused by ParseExpression. An identifier, a number or an opening
  // parenthesis ends in the default branch, as in a b.
  switch (Kind()) {
    case tokPlus:
    case tokMinus:
    case tokCloseParen:
    case tokEqual:
    case tokSemicolon:
    case tokComma:
    case tokLess:
    case tokGreater:
    case tokLessEqual:
    case tokGreaterEqual:
    case tokNotEqual:
    case tokBang:
    case tokBarBar:
    case tokAmpAmp:
    case tokQuote:
    case tokDoubleQuote:
    case tokAnd:
    case tokOr:
    case tokNot:
    case tokEof:
      return;
    case tokStar:
    case tokSlash:
      Fail(u"Operator expected but " + FScanner->Token + u" found");
    default:
      Fail(u" operator or ( expected");
  }
}

WideString TExpressionParser::ReadXPathQuery() {
  WideString xpath;
  for (;;) {
    // The first Next leaves the "{", and the loop stops on the "}", which the caller steps over.
    // The path is put together from tokens, so blanks around them disappear: {a / b} gives a/b.
    // Kind also checks each token, so a character the scanner does not know raises an error.
    Next();
    int32_t kind = Kind();
    if (kind == tokEof) throw Exception(u"Unterminated XPath query");
    if (kind == tokCloseBrace) break;
    xpath += FScanner->Token;
  }
  if (xpath.empty()) throw Exception(u"Empty XPath query");
  return xpath;
}

TExpressionPtr TExpressionParser::NewGlobal(const WideString& Name, const WideString& Arg) {
  // The name must be in Globals before OnGlobalParse is asked to bind it. That handler has to set
  // EvalGlobal; testing it here makes an unbound global fail while parsing instead of at the first
  // evaluation.
  if (Globals.IndexOf(Name) < 0) Fail(u"Global identifier " + Quoted(Name) + u" is not defined");
  auto global = std::make_shared<TGlobalExpression>(Name, Arg);
  if (!OnGlobalParse) Fail(u"OnGlobalParse is missing");
  OnGlobalParse(*global, Name);
  if (!global->EvalGlobal) Fail(u"EvalGlobal is missing for " + Name);
  return global;
}

TExpressionPtr TExpressionParser::NewCompare(bool Equal, const TExpressionPtr& Left, const TExpressionPtr& Right) {
  const bool leftGlobal = dynamic_cast<TGlobalExpression*>(Left.get()) != nullptr;
  const bool rightGlobal = dynamic_cast<TGlobalExpression*>(Right.get()) != nullptr;
  if (leftGlobal && rightGlobal)
    return Build(Equal ? &TGlobalGlobalEqual::Create : &TGlobalGlobalNotEqual::Create, Left, Right, *FScanner);
  if (leftGlobal) return Build(Equal ? &TGlobalStrEqual::Create : &TGlobalStrNotEqual::Create, Left, Right, *FScanner);
  // Swapping the sides leaves an equality test's result unchanged and saves a separate class for
  // text on the left. It does change the order of reading: in 'x' = Session.User the global is
  // read first.
  if (rightGlobal)  // the global always comes first
    return Build(Equal ? &TGlobalStrEqual::Create : &TGlobalStrNotEqual::Create, Right, Left, *FScanner);
  return Build(Equal ? &TStrEqual::Create : &TStrNotEqual::Create, Left, Right, *FScanner);
}

bool EvaluateCondition(TExpressionParser& Parser, const WideString& Text) {
  std::shared_ptr<TBoolExpression> tree = Parser.Parse(Text);
  tree->Evaluate();
  return tree->Value;
}

// ---- the standard globals --------------------------------------------------------------

namespace {

TComPtr<IXMLRequest> RequestOf(IExpressionHost* host, const TGlobalExpression& g) {
  // A missing host and a host without a request are treated alike: the failure names the global
  // that could not be read.
  TComPtr<IXMLRequest> request = host ? host->GetXMLRequest() : nullptr;
  if (!request) throw Exception(u"No current request to read the global " + g.Name + u"." + g.Arg);
  return request;
}

WideString ContextValue(const TComPtr<IXMLContext>& context, const WideString& name) {
  return context ? context->GetValue(name) : WideString();
}

WideString CursorValue(const TComPtr<IXMLCursor>& cursor, const WideString& xpath) {
  return cursor ? cursor->GetValue(xpath) : WideString();
}

}  // namespace

// The name is compared once, ignoring case, and the chosen function is stored in the node. The
// functions keep the Host pointer, so the host must outlive the trees bound to it. Context,
// Cookies, HTTPFields, HTTPParams and Session raise without a current request; InitParams,
// GlobalParams and OutputDoc give an empty value when the host or the object is absent.
void BindStandardGlobal(IExpressionHost* Host, TGlobalExpression& Global, const WideString& Name) {
  auto is = [&](std::u16string_view n) { return SameTextW(Name, n); };
  if (is(u"Context")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) {
      v = ContextValue(RequestOf(Host, g)->GetContext(), g.Arg);
    };
  } else if (is(u"Cookies")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) { v = RequestOf(Host, g)->GetCookie(g.Arg); };
  } else if (is(u"InitParams")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) {
      v = ContextValue(Host ? Host->GetInitParams() : nullptr, g.Arg);
    };
  } else if (is(u"GlobalParams")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) {
      v = ContextValue(Host ? Host->GetGlobalParams() : nullptr, g.Arg);
    };
  } else if (is(u"HTTPFields") || is(u"HTTPParams")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) {
      // A request that does not offer IXMLRequest2, or has no field list, gives an empty value;
      // only a missing request is a failure. The local pointer holds the request while its list is
      // read.
      TComPtr<IXMLRequest2> request = RequestOf(Host, g).As<IXMLRequest2>();
      TWideStrings* fields = request ? request->GetHTTPFields() : nullptr;
      v = fields ? fields->GetValue(g.Arg) : WideString();
    };
  } else if (is(u"OutputDoc")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) {
      v = CursorValue(Host ? Host->GetOutputDoc() : nullptr, g.Arg);
    };
  } else if (is(u"Session")) {
    Global.EvalGlobal = [Host](TGlobalExpression& g, WideString& v) {
      v = CursorValue(RequestOf(Host, g)->GetSessionDoc(), g.Arg);
    };
  } else {
    throw Exception(u"Unknown global: " + Name);
  }
}

void SetupStandardParser(TExpressionParser& Parser, IExpressionHost* Host) {
  // The list and BindStandardGlobal must agree: a name in the list without a branch there passes
  // NewGlobal's first test and then raises "Unknown global" during the parse.
  Parser.SetGlobals(WideString(StandardGlobals));
  Parser.DefaultGlobal = WideString(StandardDefaultGlobal);
  Parser.OnGlobalParse = [Host](TGlobalExpression& g, const WideString& name) { BindStandardGlobal(Host, g, name); };
}

// ---- client-supplied values in condition text ----------------------------------------

bool IsPlainToken(std::u16string_view Value) {
  // Works on single UTF-16 units, so a character outside the basic plane is refused, because its
  // surrogate halves are excluded. Accented letters pass: ë is 0xEB, above 0xC0 and alphabetic. An
  // empty value passes too, as there is nothing to refuse.
  for (char16_t c : Value) {
    if (IsIdentChar(c) || c == u'.' || c == u'-') continue;
    if (c >= 0xC0 && !(c >= 0xD800 && c <= 0xDFFF) && u_isalpha(UChar32(c))) continue;
    return false;
  }
  return true;
}

void CheckClientVariables(std::u16string_view Text, IXMLContext* Context, std::u16string_view Place) {
  if (!Context) return;
  TComPtr<IXMLContextMarks> marks;
  if (!Supports(Context, marks)) return;  // a context without marks holds no client values
  // Text must still hold its variable references, since the names are taken from it; once the
  // values are filled in there would be nothing left to find. Only values marked as
  // client-supplied are restricted, and the first one that is not plain stops the check. Place
  // serves just the wording of that error.
  TWideStrings names;
  ExtractVariables(Text, names);
  for (int i = 0; i < names.Count(); ++i) {
    bool clientSupplied = false;
    WideString value = marks->GetValueAndMark(names[i], clientSupplied);
    if (clientSupplied && !IsPlainToken(value))
      throw Exception(u"The value of {$" + names[i] + u"} comes from the client and may not be pasted into " +
                      WideString(Place) + u": only letters, digits, \"_\", \".\" and \"-\" are accepted there");
  }
}

void CheckConditionVariables(std::u16string_view Text, IXMLContext* Context) {
  CheckClientVariables(Text, Context, u"a condition");
}
