// A data source's ConnectionString is read once at the start; one that is
// no list of Key=Value pairs is refused there with the reason.
#include "data_access/DataSourceDefinition.h"

#include <gtest/gtest.h>

#include "foundation/XMLCursor.h"
#include "platform/com/AutoObject.h"

namespace {

// Runs the checker on a table of texts. Where a fault is expected, the whole message is compared,
// so a change in its wording has to be carried into the table.
TEST(DataSourceDefinition, AConnectionStringIsAListOfKeyValuePairs) {
  struct Case {
    const char16_t* text;
    const char16_t* fault;  // nullptr: well formed
  };
  // The well-formed texts hold the edge cases: an ending semicolon, an empty text, a semicolon and
  // a doubled quote inside a quoted value, and a doubled = in the key. Each bad text breaks one
  // rule and so names one fault.
  const Case cases[] = {
      {u"Provider=SQLite;Data Source=data\\notes.db", nullptr},
      {u"DSN=shop;", nullptr},
      {u"", nullptr},
      {u"Password='a;b''c';User ID=\"x\"", nullptr},
      {u"Key==Name=1", nullptr},
      {u"Provider=SQLite;data\\notes.db", u"the part \"data\\notes.db\" is no Key=Value pair"},
      {u"=x;Provider=SQLite", u"the part \"=x\" has no key"},
      {u"Password='open", u"a value opened with ' is not closed"},
  };
  for (const Case& c : cases) {
    const std::optional<WideString> fault = ConnectionStringFault(c.text);
    if (c.fault) {
      // ASSERT leaves the test here when no fault came back, because the next line would
      // dereference an empty optional.
      ASSERT_TRUE(fault) << WideToUtf8(c.text);
      EXPECT_EQ(*fault, c.fault);
    } else {
      // The streamed text is evaluated only when the check fails, which is when fault holds a
      // value, so *fault is not read while empty.
      EXPECT_FALSE(fault) << WideToUtf8(c.text) << ": " << WideToUtf8(*fault);
    }
  }
}

TEST(DataSourceDefinition, TheDefinitionsKeepTheirParamsParsedWithTheirLines) {
  TComPtr<TXMLCursor> config = MakeCom<TXMLCursor>();
  config->LoadXML(
      u"<XMLServer>\n<DataSource><Name>Rows</Name><Middleware>ADO</Middleware><Params>\n"
      u"<Param><Name>ConnectionString</Name><Value>Provider=SQLite;Data Source=a.db</Value></Param>\n"
      u"<Param><Name>connectionstring</Name><Value>Provider=SQLite;Data Source=b.db</Value></Param>\n"
      u"<Param><Value>lost</Value></Param>\n"
      u"<Param><Name>Extra</Name><Value>1</Value></Param><Param><Name>EXTRA</Name><Value></Value></Param>\n"
      u"</Params><ConnectionPool>1</ConnectionPool><Connected>false</Connected>"
      u"<Pools><Pool><Name>Reports</Name></Pool></Pools></DataSource>\n"
      u"<DataSource><Name>Plain</Name></DataSource>\n</XMLServer>");
  TConfigProblems problems;
  const std::vector<TDataSourceDefinition> sources = ReadDataSourceDefinitions(config.get(), u"C:\\x.xml", problems);
  ASSERT_EQ(sources.size(), 2u);
  const TDataSourceDefinition* rows = FindDataSourceDefinition(sources, u"ROWS");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->Middleware, u"ADO");
  // Five Param elements leave one entry: the two spellings of ConnectionString share a name, the
  // nameless one is reported as a problem, and the empty EXTRA removes Extra.
  ASSERT_EQ(rows->Params.size(), 1u);  // an empty value takes its name out, as in the drivers' list
  EXPECT_TRUE(rows->ConnectionPool);
  EXPECT_FALSE(rows->Connected);
  EXPECT_EQ(rows->Pools, std::vector<WideString>{u"Reports"});
  // The second source gives just its name, so these checks pin the defaults: not pooled,
  // connected, and no value at all for Pools.
  const TDataSourceDefinition& plain = sources[1];
  EXPECT_FALSE(plain.ConnectionPool);
  EXPECT_TRUE(plain.Connected);
  EXPECT_FALSE(plain.Pools);
  ASSERT_TRUE(rows->Connection);
  // Shows two rules at once: the later of the two connection strings wins (b.db, not a.db), and
  // its keys are found whatever their case.
  EXPECT_EQ(rows->Connection->Value(u"data source"), u"b.db");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Line, 5);
  EXPECT_TRUE(problems[0].Fatal);
  EXPECT_EQ(problems[0].Message, u"a Param of the data source Rows has no Name");
}

}  // namespace
