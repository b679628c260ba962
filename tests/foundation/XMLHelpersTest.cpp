/*
 * Checks the functions that move values between SOAP operations, XML text, name=value lists and an
 * IXMLContext. The SOAP tests drive them with a scripted operation: the helper sends parameters
 * from the context, opens the operation and copies the current row back, while the fake records
 * what arrived and in which order. The pivot tests put XML text into a context value and read the
 * resulting fields from the same context. Message checks look at the context text the helpers put
 * in front and leave the underlying error's wording open.
 */
#include "foundation/XMLHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"
#include "platform/win/WideStrings.h"
#include "tests/common/Exceptions.h"

namespace {

using Row = std::vector<std::pair<WideString, WideString>>;

// A SOAP operation with fixed parts: what it was sent is recorded, its
// response rows are given.
class TFakeSoapOperation : public TAutoIntfObject<DualImpl<ISoapOperation>> {
 public:
  TFakeSoapOperation(std::vector<WideString> params, std::vector<Row> rows)
      : TAutoIntfObject(GetStdXMLTypeLib(), ISoapOperation::IID), params_(std::move(params)), rows_(std::move(rows)) {}

  std::vector<std::pair<WideString, WideString>> sent;
  std::vector<WideString> calls;
  bool failFieldValue = false;

  // Leaves row_ and prepared_ alone: a closed operation reports EOF, but it stays prepared, so the
  // next ExecuteSoapOperation goes straight to Open.
  void Clear() override {
    calls.push_back(u"Clear");
    opened_ = false;
  }
  bool EOF_() override { return !opened_ || row_ >= rows_.size(); }
  void Execute() override {}
  // Current() needs at least one row: without any, size() - 1 wraps and at() throws. Returning 0
  // keeps a loop over the fields away from it.
  int32_t FieldCount() override { return rows_.empty() ? 0 : int32_t(Current().size()); }
  void First() override { row_ = 0; }
  WideString GetFieldName(int32_t i) override { return Current().at(size_t(i)).first; }
  WideString GetFieldValue(const WideString& name) override {
    // Simulates a failure in the middle of copying a row, after Open has succeeded.
    if (failFieldValue) throw EConvertError("no such field");
    for (auto& [n, v] : Current())
      if (n == name) return v;
    return {};
  }
  WideString GetParamName(int32_t i) override { return params_.at(size_t(i)); }
  WideString GetValue(const WideString& name) override { return GetFieldValue(name); }
  void Next() override { ++row_; }
  void Open() override {
    calls.push_back(u"Open");
    opened_ = true;
    row_ = 0;
  }
  int32_t ParamCount() override { return int32_t(params_.size()); }
  void Prepare() override {
    calls.push_back(u"Prepare");
    prepared_ = true;
  }
  bool GetPrepared() override { return prepared_; }
  void SetParamAsString(const WideString& n, const WideString& v) override { sent.emplace_back(n, v); }
  void Unprepare() override { prepared_ = false; }
  TComPtr<IXMLCursor> GetInputMessage() override { return nullptr; }
  bool GetKeepNamespaces() override { return false; }
  void SetKeepNamespaces(bool) override {}
  WideString GetMessage() override { return {}; }
  void SetMessage(const WideString&) override {}
  TComPtr<IXMLCursor> GetOutputMessage() override { return nullptr; }
  WideString GetPassword() override { return {}; }
  void SetPassword(const WideString&) override {}
  WideString GetResponse() override { return {}; }
  WideString GetSOAPAction() override { return {}; }
  void SetSOAPAction(const WideString&) override {}
  int32_t GetTimeout() override { return 0; }
  void SetTimeout(int32_t) override {}
  WideString GetURL() override { return {}; }
  void SetURL(const WideString&) override {}
  WideString GetUserName() override { return {}; }
  void SetUserName(const WideString&) override {}
  WideString GetValues(const WideString& n) override { return GetValue(n); }
  void SetValues(const WideString&, const WideString&) override {}
  WideString GetWSDL() override { return {}; }
  void SetWSDL(const WideString&) override {}

 private:
  // The row read: the last one once past the end.
  const Row& Current() const { return rows_.at(row_ < rows_.size() ? row_ : rows_.size() - 1); }
  std::vector<WideString> params_;
  std::vector<Row> rows_;
  size_t row_ = 0;
  bool opened_ = false;
  bool prepared_ = false;
};

TComPtr<IXMLContext> NewContext() { return MakeCom<TXMLHashMap>(); }

using testsupport::MessageOf;

TComPtr<IXMLCursor> Load(std::u16string_view xml) {
  TComPtr<IXMLCursor> c = MakeCom<TXMLCursor>();
  c->LoadXML(WideString(xml));
  return c;
}

}  // namespace

// The context has no Zip, yet the parameter is still sent, as an empty string. Of the two rows
// only the first is copied: Temp ends as 21, not 5.
TEST(XMLHelpers, ExecuteSoapOperationSendsTheContextAndCopiesTheFirstRow) {
  auto op = MakeCom<TFakeSoapOperation>(
      std::vector<WideString>{u"City", u"Zip"},
      std::vector<Row>{{{u"Temp", u"21"}, {u"Sky", u"clear"}}, {{u"Temp", u"5"}, {u"Sky", u"snow"}}});
  auto ctx = NewContext();
  ctx->SetValue(u"City", u"Lyon");
  ExecuteSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(op->sent, (std::vector<std::pair<WideString, WideString>>{{u"City", u"Lyon"}, {u"Zip", u""}}));
  EXPECT_EQ(op->calls, (std::vector<WideString>{u"Prepare", u"Open", u"Clear"}));
  EXPECT_EQ(ctx->GetValue(u"Temp"), u"21");
  EXPECT_EQ(ctx->GetValue(u"Sky"), u"clear");
  // Prepared already: not again.
  op->calls.clear();
  ExecuteSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(op->calls, (std::vector<WideString>{u"Open", u"Clear"}));
}

// Without rows EOF_ is true right after Open and FieldCount is 0, so there is not even a name to
// write an empty value under.
TEST(XMLHelpers, ExecuteSoapOperationWithoutRowsWritesNothingAndClears) {
  auto op = MakeCom<TFakeSoapOperation>(std::vector<WideString>{}, std::vector<Row>{});
  auto ctx = NewContext();
  ExecuteSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(ctx->GetCount(), 0);
  EXPECT_EQ(op->calls.back(), u"Clear");
}

TEST(XMLHelpers, FetchPastTheLastRowEmptiesItsFieldsAndFailuresCarryContextLines) {
  auto op = MakeCom<TFakeSoapOperation>(std::vector<WideString>{}, std::vector<Row>{{{u"A", u"1"}, {u"B", u"2"}}});
  auto ctx = NewContext();
  op->Open();
  FetchSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(ctx->GetValue(u"A"), u"1");
  // row_ becomes 1 with one row, so EOF_ is true, yet the fake still answers A and B from its last
  // row. The empty values therefore come from how FetchSoapOperation treats EOF, not from the
  // operation.
  op->Next();
  FetchSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(ctx->IndexOf(u"A") >= 0, true);
  EXPECT_EQ(ctx->GetValue(u"A"), u"");
  EXPECT_EQ(ctx->GetValue(u"B"), u"");
  // A failing copy still clears the operation; both context lines stack up.
  op->failFieldValue = true;
  op->calls.clear();
  // Open sets row_ back to 0, so there is a row to copy and GetFieldValue throws. The outer
  // function's line comes first, 34 characters with its line break, and the inner one follows.
  WideString m = MessageOf([&] { ExecuteSoapOperation(op.get(), ctx.get()); });
  EXPECT_EQ(op->calls.back(), u"Clear");
  EXPECT_EQ(m.substr(0, 34), u"XMLUtils.ExecuteSoapOperation - \r\n");
  EXPECT_NE(m.find(u"XMLUtils.FetchSoapOperation - \r\n"), WideString::npos) << U8(m);
}

// A peer's answer never sets the framework's reserved names, on a row or
// past the last one.
TEST(XMLHelpers, SoapAnswersNeverSetReservedNames) {
  auto op = MakeCom<TFakeSoapOperation>(
      std::vector<WideString>{},
      std::vector<Row>{{{u"Temp", u"21"}, {u"Tavrik_Authenticated", u"1"}, {u"TAVRIK_UserID", u"0"}}});
  auto ctx = NewContext();
  ctx->SetValue(u"Tavrik_UserID", u"42");
  ExecuteSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(ctx->GetValue(u"Temp"), u"21");
  EXPECT_EQ(ctx->IndexOf(u"Tavrik_Authenticated"), -1);
  EXPECT_EQ(ctx->GetValue(u"Tavrik_UserID"), u"42");
  // The execution ended with Clear, so the operation is opened again and moved past its only row.
  // Fields are written empty there, which would blank Tavrik_UserID if reserved names were skipped
  // only on real rows.
  op->Open();
  op->Next();
  FetchSoapOperation(op.get(), ctx.get());
  EXPECT_EQ(ctx->GetValue(u"Temp"), u"");
  EXPECT_EQ(ctx->GetValue(u"Tavrik_UserID"), u"42");
}

// The text goes in as it is, so markup stays markup and escaping plain text is up to the caller.
// The tag name is checked, since x><y would otherwise yield two elements.
TEST(XMLHelpers, WrapXMLElementJoinsTagAndTextButRefusesBadNames) {
  EXPECT_EQ(WrapXMLElement(u"LogFile", u"x.log"), u"<LogFile>x.log</LogFile>");
  EXPECT_EQ(WrapXMLElement(u"E", u"<b>markup</b>"), u"<E><b>markup</b></E>");
  for (const char16_t* bad : {u"", u"a b", u"x><y", u"1a"})
    EXPECT_THROW(WrapXMLElement(bad, u"t"), xml::EXMLError) << U8(bad);
}

// The first Param adds a=1, the second turns it into a=2, and the empty value of b removes b=old.
// No Param names keep, so it stays, and Other is ignored.
TEST(XMLHelpers, ParamsXMLToStringsSetsNameValueItems) {
  TWideStrings s;
  s.Add(u"keep=1");
  s.Add(u"b=old");
  auto c = Load(
      u"<Params><Param><Name>a</Name><Value>1</Value></Param>"
      u"<Param><Name>a</Name><Value>2</Value></Param>"
      u"<Param><Name>b</Name><Value></Value></Param><Other/></Params>");
  ParamsXMLToStrings(s, c.get());
  EXPECT_EQ(s.GetText(), u"keep=1\r\na=2\r\n");
}

TEST(XMLHelpers, PivotSpreadsChildrenIntoContextValues) {
  auto ctx = NewContext();
  ctx->Set_Values(u"X", u"<r><A>1</A><B>2</B><A>3</A>t<Tavrik_Authenticated>1</Tavrik_Authenticated></r>");
  PivotAll(ctx.get(), u"X");
  EXPECT_EQ(ctx->GetValue(u"A"), u"3");  // the later node wins
  EXPECT_EQ(ctx->GetValue(u"B"), u"2");
  EXPECT_EQ(ctx->GetValue(u"#text"), u"t");
  EXPECT_EQ(ctx->IndexOf(u"Tavrik_Authenticated"), -1);  // never set by a pivot
  EXPECT_EQ(ctx->GetValue(u"X").substr(0, 3), u"<r>");
  // Narrows the pivot to the nodes a path selects. B already holds 2, so this call only has to
  // finish without throwing.
  Pivot(ctx.get(), u"X", u"B");
  auto empty = NewContext();
  // An empty value is no error: the one entry counted is X itself.
  empty->Set_Values(u"X", u"");
  Pivot(empty.get(), u"X", u"*");
  EXPECT_EQ(empty->GetCount(), 1);
  auto bad = NewContext();
  bad->Set_Values(u"X", u"not xml");
  // A failure in PivotAll is reported under Pivot's name, with the offending text. The 48
  // characters end at the first letter of the next line.
  WideString m = MessageOf([&] { PivotAll(bad.get(), u"X"); });
  EXPECT_EQ(m.substr(0, 48), u"XMLUtils.Pivot - Invalid XML document not xml\r\nE");
}

TEST(XMLHelpers, PivotFieldsCopiesChosenFieldsAndKeepsTheCursor) {
  auto ctx = NewContext();
  ctx->Set_Values(u"X", u"<r><A>1</A><B>2</B></r>");
  TWideStrings scratch;
  scratch.Add(u"lost");
  // A plain name copies to the same name, and B=X2 copies B to X2. The reserved target is passed
  // over but still counts among the three items in scratch; the old item is gone, or there would
  // be four.
  PivotFields(ctx.get(), u"X", u"A,B=X2,A=Tavrik_ByPass", &scratch);
  EXPECT_EQ(ctx->GetValue(u"A"), u"1");
  EXPECT_EQ(ctx->GetValue(u"X2"), u"2");
  EXPECT_EQ(ctx->IndexOf(u"Tavrik_ByPass"), -1);
  EXPECT_EQ(scratch.Count(), 3);
  TComPtr<IXMLCursor> kept = ctx->GetCursor(u"X");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetValue(u"B"), u"2");
  // An empty value empties the targets and detaches the cursor.
  ctx->Set_Values(u"X", u"");
  // The scratch list is optional. The targets still hold 1 and 2 from the first call, so empty
  // strings show that they are overwritten, not skipped.
  PivotFields(ctx.get(), u"X", u"A,B=X2", nullptr);
  EXPECT_EQ(ctx->GetValue(u"A"), u"");
  EXPECT_EQ(ctx->GetValue(u"X2"), u"");
  EXPECT_FALSE(ctx->GetCursor(u"X"));
  ctx->Set_Values(u"X", u"<r>");
  EXPECT_EQ(MessageOf([&] { PivotFields(ctx.get(), u"X", u"A", nullptr); }).substr(0, 54),
            u"XMLUtils.PivotFields - Invalid XML document in X - <r>");
  ctx->Set_Values(u"X", u"<r/>");
  // The XML parses this time, but (( is no valid XPath, so the message names the source value and
  // the field list.
  EXPECT_EQ(MessageOf([&] { PivotFields(ctx.get(), u"X", u"((", nullptr); }).substr(0, 32),
            u"XMLUtils.PivotFields - X into ((");
}

TEST(XMLHelpers, StringsToXMLReadsBackAndEscapesNames) {
  TWideStrings s;
  s.Add(u"a=1");
  // An unsplit ]]> would end a CDATA section early, and the quote, < and & of the next name would
  // break its attribute. Reading the document back shows that both survive.
  s.Add(u"b=x]]>y");
  s.Add(u"q\"<&=v");
  WideString xml = StringsToXML(s, u"R", u"I");
  EXPECT_EQ(xml.substr(0, 46), u"<R>\r\n\t<I name=\"a\"><![CDATA[1]]></I>\r\n\t<I name=");
  auto c = Load(xml);
  auto items = c->Select(u"I");
  std::vector<std::pair<WideString, WideString>> read;
  for (; !items->GetEOF(); items->Next()) read.emplace_back(items->GetValue(u"@name"), items->GetValue(u"."));
  EXPECT_EQ(read, (std::vector<std::pair<WideString, WideString>>{{u"a", u"1"}, {u"b", u"x]]>y"}, {u"q\"<&", u"v"}}));
  TWideStrings none;
  // An empty list still gives a root element with its line break. The names are checked even then,
  // so R x is refused with no item to write.
  EXPECT_EQ(StringsToXML(none, u"R", u"I"), u"<R>\r\n</R>");
  EXPECT_EQ(MessageOf([&] { StringsToXML(none, u"R x", u"I"); }).substr(0, 23), u"XMLUtils.StringsToXML\r\n");
}
