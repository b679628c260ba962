// The condition language of Skip properties, Assign fields, constraints and
// data-instruction parameter checks.
//
// A condition such as (Context.Mode = 'edit') AND (Cookies.Lang <> 'fr') is
// parsed once into a tree of expression objects and evaluated as often as
// needed. The tree reads request values through named globals ("Context",
// "Cookies", ...) that the caller binds while parsing (OnGlobalParse sets
// each reference's EvalGlobal reader).
//
// The language has no precedence: operators apply strictly from left to
// right, and every comparison takes the first operand of its level as its
// left side, so combined comparisons must be parenthesised:
// (a = 'x') AND (b = 'y'). Comparisons are between texts only (the same
// UTF-16 code units); numbers are parsed but take part in no comparison.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/com/StdXML.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Text.h"
#include "platform/win/WideStrings.h"

// ---- token codes --------------------------------------------------------------------
enum TExprToken : int32_t {
  tokIdentifier = 1001,
  tokNumber = 1002,
  tokPlus = 1003,
  tokMinus = 1004,
  tokStar = 1005,
  tokSlash = 1006,
  tokOpenParen = 1007,
  tokCloseParen = 1008,
  tokEqual = 1009,
  tokSemicolon = 1010,
  tokComma = 1011,
  tokDot = 1012,
  tokLess = 1013,
  tokGreater = 1014,
  tokLessEqual = 1015,
  tokGreaterEqual = 1016,
  tokNotEqual = 1017,  // "<>" and "!="
  tokOpenBracket = 1018,
  tokCloseBracket = 1019,
  tokOpenBrace = 1020,
  tokCloseBrace = 1021,
  tokBang = 1022,
  tokBar = 1023,
  tokBarBar = 1024,
  tokAmp = 1025,
  tokAmpAmp = 1026,
  tokQuote = 1030,
  tokDoubleQuote = 1031,
  tokAnd = 1050,
  tokOr = 1051,
  tokNot = 1052,
  tokEof = 1100,
};

// One entry of a token table: its text and its code.
struct TTokenMap {
  std::u16string_view Text;
  int32_t Code;
};

// The 27 operator and punctuation texts, in matching order, and the three
// keywords (matched ignoring case). Filled at start-up, read-only afterwards.
const std::vector<TTokenMap>& OperatorTokens();
const std::vector<TTokenMap>& KeywordTokens();

// ---- exceptions -----------------------------------------------------------------------
// A scanning failure, with the token being read and its place (lines count
// from 1, columns restart at 0 after each CR).
class EScanner : public Exception {
  TAVRIK_EXCEPTION_BODY(EScanner, Exception)
  EScanner(WideString message, WideString token, int32_t line, int32_t col)
      : Exception(std::move(message)), Token(std::move(token)), Line(line), Col(col) {}
  WideString Token;
  int32_t Line = 0;
  int32_t Col = 0;
};

// A parsing failure, with the place and the current token (scanning
// failures reach the caller of Parse as EScanner).
class EParser : public Exception {
  TAVRIK_EXCEPTION_BODY(EParser, Exception)
  EParser(WideString message, int32_t line, int32_t col, WideString token)
      : Exception(std::move(message)), Line(line), Col(col), Token(std::move(token)) {}
  int32_t Line = 0;
  int32_t Col = 0;
  WideString Token;
};

// ---- scanner ------------------------------------------------------------------------------
// The tokenizer over one text; lives for one Parse call.
class TExpressionScanner {
 public:
  explicit TExpressionScanner(WideString text);

  // Reads the next token (a string up to the closing Quote when Quote is set).
  void NextToken();
  // The code of the current token; raises EScanner "Illegal Token" for a
  // token that is neither number, keyword, word nor operator.
  int32_t TokenKind() const;
  const WideString& TokenText() const { return Token; }

  WideString Text;
  int32_t Pos = 1;  // 1-based index of the next character
  int32_t Line = 1;
  int32_t Col = 0;
  WideString Token;
  bool Eof = false;
  bool IsNumber = false;
  bool IsIdent = false;
  char16_t Quote = 0;  // the opening quote while a string is read

 private:
  void ReadString();
  char16_t Take();  // the character at Pos, advancing Pos, Line and Col
  [[noreturn]] void Fail(const WideString& message, const WideString& token) const;
};

// ---- expression tree ----------------------------------------------------------------------
class TExpression;
using TExpressionPtr = std::shared_ptr<TExpression>;

class TExpression {
 public:
  virtual ~TExpression() = default;
  // Computes the node, children first.
  virtual void Evaluate() = 0;
  virtual const char* ClassName() const = 0;
};

// A number literal.
class TIntExpression : public TExpression {
 public:
  explicit TIntExpression(int32_t value) : Value(value) {}
  void Evaluate() override {}
  const char* ClassName() const override { return "TIntExpression"; }
  int32_t Value;
};

// A string literal.
class TStrExpression : public TExpression {
 public:
  explicit TStrExpression(WideString text) : Text(std::move(text)) {}
  void Evaluate() override {}
  const char* ClassName() const override { return "TStrExpression"; }
  // The text to compare: the literal itself (a global reads its reader).
  virtual WideString GetValue() { return Text; }
  WideString Text;
};

class TGlobalExpression;
// Returns the current value of the reference (from its Name and Arg).
using TEvalGlobalEvent = std::function<void(TGlobalExpression& Global, WideString& Value)>;
// Fired once per reference while parsing; must set Global.EvalGlobal.
using TGlobalParseEvent = std::function<void(TGlobalExpression& Global, const WideString& Name)>;

// A reference to a global: Name is the global, Arg the member name or the
// XPath text. Its value is read again at every evaluation.
class TGlobalExpression : public TStrExpression {
 public:
  TGlobalExpression(WideString name, WideString arg)
      : TStrExpression(WideString()), Name(std::move(name)), Arg(std::move(arg)) {}
  // Reads the value and keeps it in Text.
  void Evaluate() override { Text = GetValue(); }
  const char* ClassName() const override { return "TGlobalExpression"; }
  WideString GetValue() override;
  WideString Name;
  WideString Arg;
  TEvalGlobalEvent EvalGlobal;
};

// A node with a truth value; Value holds the last result.
class TBoolExpression : public TExpression {
 public:
  bool Value = false;
};

// The comparisons and logical nodes. Each class has a factory of the same
// shape, Create(Left, Right), so that a class can be chosen at run time; an
// operand of the wrong kind fails with a type error.
class TCompareExpression : public TBoolExpression {};
using TCompareFactory = std::shared_ptr<TCompareExpression> (*)(TExpressionPtr Left, TExpressionPtr Right);

// Literal against literal.
class TStrEqual : public TCompareExpression {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TStrEqual"; }
  std::shared_ptr<TStrExpression> Left, Right;
};
class TStrNotEqual : public TStrEqual {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TStrNotEqual"; }
};

// Global against literal (the global always on the left).
class TGlobalStrEqual : public TCompareExpression {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TGlobalStrEqual"; }
  std::shared_ptr<TGlobalExpression> Left;
  std::shared_ptr<TStrExpression> Right;
};
class TGlobalStrNotEqual : public TGlobalStrEqual {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TGlobalStrNotEqual"; }
};

// Global against global.
class TGlobalGlobalEqual : public TCompareExpression {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TGlobalGlobalEqual"; }
  std::shared_ptr<TGlobalExpression> Left, Right;
};
class TGlobalGlobalNotEqual : public TGlobalGlobalEqual {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TGlobalGlobalNotEqual"; }
};

// Negation (the right operand of Create is unused).
class TNotExpression : public TCompareExpression {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Operand, TExpressionPtr Unused = nullptr);
  void Evaluate() override;
  const char* ClassName() const override { return "TNotExpression"; }
  std::shared_ptr<TBoolExpression> Operand;
};

// Conjunction and disjunction: both sides are always evaluated.
class TAndExpression : public TCompareExpression {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TAndExpression"; }
  std::shared_ptr<TBoolExpression> Left, Right;
};
class TOrExpression : public TAndExpression {
 public:
  static std::shared_ptr<TCompareExpression> Create(TExpressionPtr Left, TExpressionPtr Right);
  void Evaluate() override;
  const char* ClassName() const override { return "TOrExpression"; }
};

// ---- parser ------------------------------------------------------------------------------
class TExpressionParser {
 public:
  TExpressionParser();
  ~TExpressionParser();

  // Parses the text into a tree whose root is a boolean node; the caller
  // owns it. Scanning failures are raised as EScanner, parsing failures as
  // EParser.
  std::shared_ptr<TBoolExpression> Parse(const WideString& Text);

  // Sets the declared global names from comma text.
  void SetGlobals(const WideString& CommaText) { Globals.SetCommaText(CommaText); }

  WideString DefaultGlobal;  // the global assumed before a bare word
  TWideStrings Globals;      // declared global names, compared ignoring case
  TGlobalParseEvent OnGlobalParse;

 private:
  TExpressionPtr ParseExpression();
  TExpressionPtr ParseOperand();
  TExpressionPtr ParseFactor();
  void CheckOperator();
  WideString ReadXPathQuery();
  TExpressionPtr NewGlobal(const WideString& Name, const WideString& Arg);
  TExpressionPtr NewCompare(bool Equal, const TExpressionPtr& Left, const TExpressionPtr& Right);
  int32_t Kind() const { return FScanner->TokenKind(); }
  void Next() { FScanner->NextToken(); }
  [[noreturn]] void Fail(const WideString& message) const;

  std::unique_ptr<TExpressionScanner> FScanner;
};

// Parses the text with the parser, evaluates the tree once and returns its
// value; the tree is freed also on failure.
bool EvaluateCondition(TExpressionParser& Parser, const WideString& Text);

// ---- the standard globals --------------------------------------------------------------
// The declared globals of instruction conditions and their default.
inline constexpr std::u16string_view StandardGlobals =
    u"Context,Cookies,InitParams,GlobalParams,HTTPFields,HTTPParams,OutputDoc,Session";
inline constexpr std::u16string_view StandardDefaultGlobal = u"Context";

// What the standard readers reach at evaluation time; the instruction that
// owns the tree implements it (through its gram and the application).
// Every call may answer none.
struct IExpressionHost {
  virtual ~IExpressionHost() = default;
  // The request currently served by the gram's collection.
  virtual TComPtr<IXMLRequest> GetXMLRequest() = 0;
  // The gram's current output document.
  virtual TComPtr<IXMLCursor> GetOutputDoc() = 0;
  // The application's init parameters.
  virtual TComPtr<IXMLContext> GetInitParams() = 0;
  // The application context (global parameters).
  virtual TComPtr<IXMLContext> GetGlobalParams() = 0;
};

// The standard binder: sets the reference's EvalGlobal to the reader of the
// named global (compared ignoring case), reading through the host, which
// must outlive the tree. Fails with "Unknown global: " + Name otherwise.
void BindStandardGlobal(IExpressionHost* Host, TGlobalExpression& Global, const WideString& Name);

// Sets up a parser with the standard globals, their default and the
// standard binder on the host.
void SetupStandardParser(TExpressionParser& Parser, IExpressionHost* Host);

// ---- client-supplied values in condition text ----------------------------------------
// Letters, digits, "_", "." and "-" only (the empty text too): nothing that
// could close a string, open a reference or change the shape of a condition.
bool IsPlainToken(std::u16string_view Value);

// Before a condition text with "{$name}" references is expanded against the
// context: fails when a referenced value that came from the client is not a
// plain token, since it would otherwise become part of the condition's
// syntax (or of an XPath inside it).
void CheckConditionVariables(std::u16string_view Text, IXMLContext* Context);
// The same check for any sink that pastes expanded text; Place names the
// sink in the message ("a condition", "an XPath").
void CheckClientVariables(std::u16string_view Text, IXMLContext* Context, std::u16string_view Place);
