// The condition language: scanning, parsing (with every error message),
// evaluation, the standard globals against a request, and the check of
// client-supplied values pasted into condition text.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "script_engine/XMLExpr.h"
#include "tests/common/Exceptions.h"

using testsupport::MessageOf;

namespace {

std::string U8(const WideString& s) { return WideToUtf8(s); }

// A parser over two test globals, "Context" (the default) and "Cookies",
// reading from maps. Every read is recorded as Name + "." + Arg.
struct TestGlobals {
  std::map<WideString, WideString> context = {
      {u"a", u"x"},       {u"b", u"y"},     {u"c", u"z"},  {u"Mode", u"edit"},
      {u"my-name", u"1"}, {u"Count", u"5"}, {u"Up", u"X"}, {u"Empty", u""},
  };
  std::map<WideString, WideString> cookies = {{u"Lang", u"fr"}};
  std::vector<WideString> reads;
  TExpressionParser parser;

  TestGlobals() {
    parser.SetGlobals(u"Context,Cookies");
    parser.DefaultGlobal = u"Context";
    parser.OnGlobalParse = [this](TGlobalExpression& g, const WideString& name) {
      auto* map = SameTextW(name, u"Cookies") ? &cookies : &context;
      g.EvalGlobal = [this, map](TGlobalExpression& g, WideString& v) {
        reads.push_back(g.Name + u"." + g.Arg);
        auto it = map->find(g.Arg);
        v = it == map->end() ? WideString() : it->second;
      };
    };
  }
  bool Eval(const WideString& text) { return EvaluateCondition(parser, text); }
};

struct ValueCase {
  const char16_t* text;
  bool value;
};

TEST(XMLExpr, ValuesOfConditions) {
  const ValueCase cases[] = {
      // comparisons: the same code units, either order, literals, globals
      {u"a = 'x'", true},
      {u"a = 'X'", false},
      {u"Up = 'x'", false},
      {u"'x' = a", true},
      {u"a <> 'x'", false},
      {u"a != 'y'", true},
      {u"a='x'", true},
      {u"a = 'x '", false},
      {u"a = b", false},
      {u"a = a", true},
      {u"a <> b", true},
      {u"'x' = 'x'", true},
      {u"'x' <> 'x'", false},
      {u"\"it's\" = \"it's\"", true},
      {u"'say \"hi\"' = 'say \"hi\"'", true},
      {u"Count = '5'", true},
      {u"Count = '05'", false},
      {u"Empty = ''", true},
      {u"Missing = ''", true},
      {u"a = ''", false},
      {u"a = '", false},  // a quote ending the text opens an empty string
      // globals: default, explicit, case of the global name, XPath-like form
      {u"Mode = 'edit'", true},
      {u"Context.Mode = 'edit'", true},
      {u"context.Mode = 'edit'", true},
      {u"Context.mode = 'edit'", false},  // the member goes on as written
      {u"Context{my-name} = '1'", true},
      {u"Cookies.Lang = 'fr'", true},
      {u"(Context.Mode = 'edit') AND (Cookies.Lang <> 'fr')", false},
      // parentheses, NOT, AND, OR and their spellings
      {u"(a = 'x')", true},
      {u"((a = 'x'))", true},
      {u"(a = 'x'", true},         // a missing ")" at the end is accepted
      {u"(a = 'x')) junk", true},  // the rest after an unmatched ")" is ignored
      {u"NOT (a = 'x')", false},
      {u"not (a = 'q')", true},
      {u"! (a = 'x')", false},
      {u"(b = 'y') AND NOT (a = 'x')", false},
      {u"(b = 'y') AND NOT (a = 'q')", true},
      {u"(a = 'x') && (b = 'y')", true},
      {u"(a = 'x') and (b = 'q')", false},
      {u"(a = 'q') || (b = 'y')", true},
      {u"(a = 'q') Or (b = 'q')", false},
      // no precedence: strictly left to right
      {u"(a = 'x') AND (b = 'y') OR (c = 'q')", true},
      {u"(c = 'z') OR (a = 'x') AND (b = 'q')", false},
      {u"(a = 'x') OR (b = 'q') AND (c = 'q')", false},
      // NOT at the start negates its operand only; NOT as an operand negates the rest
      {u"NOT (a = 'q') AND (b = 'y')", true},
      {u"NOT (a = 'x') OR (b = 'y')", true},
      {u"(b = 'y') AND NOT (a = 'q') AND (c = 'q')", true},
      // a comparison takes the level's first operand
      {u"a = 'x' = 'y'", false},
      {u"a = 'q' = 'x'", true},
      // blanks and lines
      {u"\t(a = 'x')\r\nAND\n(b = 'y')  ", true},
  };
  for (const ValueCase& c : cases) {
    TestGlobals g;
    bool value = false;
    try {
      value = g.Eval(c.text);
    } catch (const Exception& e) {
      ADD_FAILURE() << U8(c.text) << ": " << U8(e.Message());
      continue;
    }
    EXPECT_EQ(value, c.value) << U8(c.text);
  }
}

TEST(XMLExpr, XPathArgumentJoinsTokensWithoutBlanks) {
  TestGlobals g;
  g.parser.SetGlobals(u"Context,OutputDoc");
  g.Eval(u"OutputDoc{/document/Row [Name = 'a b']} = ''");
  ASSERT_EQ(g.reads.size(), 1u);
  EXPECT_EQ(g.reads[0], u"OutputDoc./document/Row[Name='ab']");
}

struct ErrorCase {
  const char16_t* text;
  const char* className;
  const char16_t* message;
};

TEST(XMLExpr, ParseErrors) {
  const ErrorCase cases[] = {
      {u"", "EParser", u"IDENTIFIER, NUMBER or ( expected"},
      {u"   ", "EParser", u"IDENTIFIER, NUMBER or ( expected"},
      {u"Context.Mode", "EParser", u"Unexpected end of file"},
      {u"'x'", "EParser", u"Unexpected end of file"},
      {u"(a)", "EParser", u"Unexpected end of file"},
      {u"a = 'x' AND b = 'y'", "EParser", u"Type mismatch: condition expected but global reference found"},
      {u"NOT a = 'x'", "EParser", u"Type mismatch: condition expected but global reference found"},
      {u"(a = 'x') = 'y'", "EParser", u"Type mismatch: text or global reference expected but condition found"},
      {u"Count = 5", "EParser", u"Type mismatch: text or global reference expected but number found"},
      {u"5 = Count", "EParser", u"Type mismatch: text or global reference expected but number found"},
      {u"5 = 5", "EParser", u"Type mismatch: text or global reference expected but number found"},
      {u"Count = 2147483647", "EParser", u"Type mismatch: text or global reference expected but number found"},
      {u"Count = 2147483648", "EConvertError", u"'2147483648' is not a valid integer value"},
      {u"a < 'x'", "EParser", u"operator not implemented: <"},
      {u"a > 'x'", "EParser", u"operator not implemented: >"},
      {u"a <= 'x'", "EParser", u"operator not implemented: <="},
      {u"a >= 'x'", "EParser", u"operator not implemented: >="},
      {u"Context.my-name = '1'", "EParser", u"Operator expected but - found"},
      {u"a + 'x'", "EParser", u"Operator expected but + found"},
      {u"a * 'x'", "EParser", u"Operator expected but * found"},
      {u"a / 'x'", "EParser", u"Operator expected but / found"},
      {u"a ; 'x'", "EParser", u"Operator expected but ; found"},
      {u"a 'x'", "EParser", u"Operator expected but ' found"},
      {u"(a = 'x') NOT (b = 'y')", "EParser", u"Operator expected but NOT found"},
      {u"(a = 'x') ! (b = 'y')", "EParser", u"Operator expected but ! found"},
      {u"a b", "EParser", u" operator or ( expected"},
      {u"a = 'it's'", "EParser", u" operator or ( expected"},
      {u"a = 'x' 5", "EParser", u" operator or ( expected"},
      {u"a [ 'x'", "EParser", u" operator or ( expected"},
      {u"a = (", "EParser", u"IDENTIFIER, NUMBER or ( expected"},
      {u"a = )", "EParser", u"IDENTIFIER, NUMBER or ( expected"},
      {u"and = 'x'", "EParser", u"IDENTIFIER, NUMBER or ( expected"},
      {u"(a = 'x') AND", "EParser", u"IDENTIFIER, NUMBER or ( expected"},
      {u"a = 'x", "EScanner", u"Unterminated string"},
      {u"a = 12b", "EScanner", u"Illegal character \"b\""},
      {u"a# = 'x'", "EScanner", u"Illegal character \"#\""},
      {u"# = 'x'", "EScanner", u"Illegal character \"#\""},
      {u"a = \u00e9t\u00e9", "EScanner", u"Illegal character \"\u00e9t\u00e9\""},
      {u"#= 'x'", "EScanner", u"Illegal Token \"#\""},
      {u"Context{@id} = '1'", "EScanner", u"Illegal Token \"@id\""},
      {u"Context{}", "Exception", u"Empty XPath query"},
      {u"Context{/a", "Exception", u"Unterminated XPath query"},
      {u"Foo.a = 'x'", "EParser", u"Global identifier \"Foo\" is not defined"},
      {u"f(a) = 'x'", "EParser", u"Function calls are not supported: f("},
  };
  for (const ErrorCase& c : cases) {
    TestGlobals g;
    try {
      g.Eval(c.text);
      ADD_FAILURE() << U8(c.text) << ": no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.className) << U8(c.text);
      EXPECT_EQ(U8(e.Message()), U8(c.message)) << U8(c.text);
    }
  }
}

TEST(XMLExpr, BindingErrors) {
  TExpressionParser p;
  p.SetGlobals(u"Context");
  EXPECT_EQ(MessageOf([&] { p.Parse(u"a = 'x'"); }), u"No default global identifier");
  p.DefaultGlobal = u"Context";
  EXPECT_EQ(MessageOf([&] { p.Parse(u"a = 'x'"); }), u"OnGlobalParse is missing");
  p.OnGlobalParse = [](TGlobalExpression&, const WideString&) {};
  EXPECT_EQ(MessageOf([&] { p.Parse(u"a = 'x'"); }), u"EvalGlobal is missing for Context");
  p.Globals.Clear();
  EXPECT_EQ(MessageOf([&] { p.Parse(u"a = 'x'"); }), u"Global identifier \"Context\" is not defined");
}

TEST(XMLExpr, ErrorsCarryTheirPlace) {
  TestGlobals g;
  try {
    g.parser.Parse(u"(a = 'x')\rAND (b # 'y')");
    FAIL() << "no error";
  } catch (const EScanner& e) {
    EXPECT_EQ(e.Message(), u"Illegal character \"#\"");
    EXPECT_EQ(e.Line, 2);
    EXPECT_EQ(e.Col, 9);
    EXPECT_EQ(e.Token, u"#");
  }
  try {
    g.parser.Parse(u"(a = 'x') AND\r\r  b = 'y'");
    FAIL() << "no error";
  } catch (const EParser& e) {
    EXPECT_EQ(e.Line, 3);
    EXPECT_GT(e.Col, 0);
  }
}

TEST(XMLExpr, ScannerTokens) {
  TExpressionScanner s(u"Ab_1 12 <= <> != || && | & 'it\"s' \"\" and Or NOT x");
  std::vector<std::pair<WideString, int32_t>> got;
  for (;;) {
    s.NextToken();
    int32_t kind = s.TokenKind();
    if (kind == tokQuote || kind == tokDoubleQuote) {
      s.Quote = s.Token[0];
      s.NextToken();
      got.push_back({s.TokenText(), -1});
      s.Quote = 0;
      continue;
    }
    got.push_back({s.TokenText(), kind});
    if (kind == tokEof) break;
  }
  std::vector<std::pair<WideString, int32_t>> want = {
      {u"Ab_1", tokIdentifier},
      {u"12", tokNumber},
      {u"<=", tokLessEqual},
      {u"<>", tokNotEqual},
      {u"!=", tokNotEqual},
      {u"||", tokBarBar},
      {u"&&", tokAmpAmp},
      {u"|", tokBar},
      {u"&", tokAmp},
      {u"it\"s", -1},
      {u"", -1},
      {u"and", tokAnd},
      {u"Or", tokOr},
      {u"NOT", tokNot},
      {u"x", tokIdentifier},
      {u"", tokEof},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(OperatorTokens().size(), 27u);
  EXPECT_EQ(KeywordTokens().size(), 3u);
}

TEST(XMLExpr, EvaluationReadsEveryTimeAndBothSides) {
  TestGlobals g;
  auto tree = g.parser.Parse(u"(a = 'q') AND (Cookies.Lang = 'fr')");
  EXPECT_TRUE(g.reads.empty());  // parsing reads nothing
  tree->Evaluate();
  EXPECT_FALSE(tree->Value);
  EXPECT_EQ(g.reads, (std::vector<WideString>{u"Context.a", u"Cookies.Lang"}));
  g.context[u"a"] = u"q";
  tree->Evaluate();
  EXPECT_TRUE(tree->Value);
  EXPECT_EQ(g.reads.size(), 4u);

  auto ors = g.parser.Parse(u"(a = 'q') OR (b = 'y')");
  g.reads.clear();
  ors->Evaluate();
  EXPECT_TRUE(ors->Value);
  EXPECT_EQ(g.reads.size(), 2u);  // no short cut for OR either
}

TEST(XMLExpr, TreeShape) {
  TestGlobals g;
  auto literal = g.parser.Parse(u"'x' = a");
  auto* cmp = dynamic_cast<TGlobalStrEqual*>(literal.get());
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->Left->Arg, u"a");  // the global always comes first
  EXPECT_EQ(cmp->Right->Text, u"x");
  EXPECT_NE(dynamic_cast<TGlobalGlobalNotEqual*>(g.parser.Parse(u"a <> Cookies.Lang").get()), nullptr);
  EXPECT_NE(dynamic_cast<TStrNotEqual*>(g.parser.Parse(u"'a' != 'b'").get()), nullptr);
  EXPECT_NE(dynamic_cast<TOrExpression*>(g.parser.Parse(u"(a = 'x') AND (b = 'y') OR (c = 'z')").get()), nullptr);
  EXPECT_NE(dynamic_cast<TAndExpression*>(g.parser.Parse(u"(c = 'z') OR (a = 'x') AND (b = 'y')").get()), nullptr);
}

// ---- the standard globals against a request ------------------------------------------

struct Host : IExpressionHost {
  TComPtr<IXMLRequest> request;
  TComPtr<IXMLCursor> output;
  TComPtr<IXMLContext> initParams;
  TComPtr<IXMLContext> globalParams;
  TComPtr<IXMLRequest> GetXMLRequest() override { return request; }
  TComPtr<IXMLCursor> GetOutputDoc() override { return output; }
  TComPtr<IXMLContext> GetInitParams() override { return initParams; }
  TComPtr<IXMLContext> GetGlobalParams() override { return globalParams; }
};

TComPtr<TXMLCursor> Document(const WideString& xml) {
  TComPtr<TXMLCursor> c = MakeCom<TXMLCursor>();
  c->LoadXML(xml);
  return c;
}

class StandardGlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request = MakeCom<TXMLRequest>(nullptr, nullptr);
    TXMLContext& context = request->ContextObject();
    context.SetValue(u"Mode", u"edit");
    context.SetValue(u"Shadow", u"own");
    profile = MakeCom<TXMLHashMap>();
    profile->SetValue(u"Theme", u"dark");
    profile->SetValue(u"Shadow", u"profile");
    siteParams = MakeCom<TXMLHashMap>();
    siteParams->SetValue(u"Site", u"main");
    siteParams->SetValue(u"Theme", u"light");
    context.SetProfile(profile.get());
    context.SetGlobalParams(siteParams.get());

    TWideStrings cookies;
    cookies.Add(u"Lang=fr");
    request->SetCookies(&cookies);
    TWideStrings fields;
    fields.Add(u"Host=example.org");
    request->SetHTTPFields(&fields);

    host.request = request.get();
    host.output = Document(u"<document><Row><Name>ab</Name></Row></document>").get();
    auto init = MakeCom<TXMLHashMap>();
    init->SetValue(u"Tavrik_Debug", u"1");
    host.initParams = init.get();
    auto app = MakeCom<TXMLHashMap>();
    app->SetValue(u"Version", u"2");
    host.globalParams = app.get();
    SetupStandardParser(parser, &host);
  }
  bool Eval(const WideString& text) { return EvaluateCondition(parser, text); }

  TComPtr<TXMLRequest> request;
  TComPtr<TXMLHashMap> profile, siteParams;
  Host host;
  TExpressionParser parser;
};

TEST_F(StandardGlobalsTest, EveryGlobalReadsItsSource) {
  const ValueCase cases[] = {
      {u"Mode = 'edit'", true},
      {u"context.MODE = 'edit'", true},  // the request context ignores case
      {u"Theme = 'dark'", true},         // Profile answers before GlobalParams
      {u"Site = 'main'", true},          // GlobalParams fall-back
      {u"Shadow = 'own'", true},         // the own value wins
      {u"Nothing = ''", true},
      {u"Cookies.Lang = 'fr'", true},
      {u"Cookies.Mode = ''", true},
      {u"HTTPFields.Host = 'example.org'", true},
      {u"HTTPParams.Host = 'example.org'", true},
      {u"InitParams.Tavrik_Debug = '1'", true},
      {u"GlobalParams.Version = '2'", true},
      {u"OutputDoc{/document/Row/Name} = 'ab'", true},
      {u"OutputDoc{/document/Missing} = ''", true},
      {u"Session{/Session/User} = ''", true},  // no session document
      {u"(Mode = 'edit') AND (Cookies.Lang <> 'fr')", false},
      {u"Context.Mode = Cookies{Lang}", false},
  };
  for (const ValueCase& c : cases) {
    try {
      EXPECT_EQ(Eval(c.text), c.value) << U8(c.text);
    } catch (const Exception& e) {
      ADD_FAILURE() << U8(c.text) << ": " << U8(e.Message());
    }
  }
  request->SetSessionDoc(Document(u"<Session><User>bob</User></Session>").get());
  EXPECT_TRUE(Eval(u"SESSION{/Session/User} = 'bob'"));
}

TEST_F(StandardGlobalsTest, TreeFollowsTheCurrentRequest) {
  auto tree = parser.Parse(u"Mode = 'edit'");
  tree->Evaluate();
  EXPECT_TRUE(tree->Value);
  auto other = MakeCom<TXMLRequest>(nullptr, nullptr);
  other->ContextObject().SetValue(u"Mode", u"view");
  host.request = other.get();
  tree->Evaluate();
  EXPECT_FALSE(tree->Value);
  host.request = nullptr;
  EXPECT_EQ(MessageOf([&] { tree->Evaluate(); }), u"No current request to read the global Context.Mode");
}

TEST_F(StandardGlobalsTest, UnknownGlobal) {
  parser.SetGlobals(u"Context,Params");
  EXPECT_EQ(MessageOf([&] { parser.Parse(u"Params.Age = '3'"); }), u"Unknown global: Params");
  EXPECT_EQ(MessageOf([&] { parser.Parse(u"Other.Age = '3'"); }), u"Global identifier \"Other\" is not defined");
}

// ---- client-supplied values --------------------------------------------------------------

TEST(XMLExpr, PlainTokens) {
  for (const char16_t* ok : {u"", u"abc", u"A_1.b-2", u"\u00e9l\u00e8ve", u"12"})
    EXPECT_TRUE(IsPlainToken(ok)) << U8(ok);
  for (const char16_t* bad : {u"a b", u"x'", u"a\"", u"(a)", u"a=b", u"{$x}", u"a/b", u"a\r", u"a@b", u"\u00d7"})
    EXPECT_FALSE(IsPlainToken(bad)) << U8(bad);
}

TEST_F(StandardGlobalsTest, ClientValuesPastedIntoConditions) {
  TXMLContext& context = request->ContextObject();
  context.SetClientValue(u"Plain", u"edit");
  context.SetClientValue(u"Hostile", u"x') OR ('a' = 'a");
  context.SetValue(u"Trusted", u"x') OR ('a' = 'a");
  profile->SetClientValue(u"FromProfile", u"a b");

  IXMLContext* ctx = request->GetContext().get();
  EXPECT_NO_THROW(CheckConditionVariables(u"Mode = '{$Plain}'", ctx));
  EXPECT_NO_THROW(CheckConditionVariables(u"Mode = '{$Trusted}'", ctx));
  EXPECT_NO_THROW(CheckConditionVariables(u"Mode = '{$Absent}'", ctx));
  EXPECT_NO_THROW(CheckConditionVariables(u"Mode = 'edit'", ctx));
  EXPECT_EQ(MessageOf([&] { CheckConditionVariables(u"(Mode = '{$Plain}') AND (a = '{$Hostile}')", ctx); }),
            u"The value of {$Hostile} comes from the client and may not be pasted into a condition: "
            u"only letters, digits, \"_\", \".\" and \"-\" are accepted there");
  EXPECT_NE(MessageOf([&] { CheckConditionVariables(u"Mode = '{$FromProfile}'", ctx); }), u"<no exception>");
  // A value set again by the server is no longer the client's.
  context.SetValue(u"Hostile", u"x') OR ('a' = 'a");
  EXPECT_NO_THROW(CheckConditionVariables(u"a = '{$Hostile}'", ctx));
}

}  // namespace
