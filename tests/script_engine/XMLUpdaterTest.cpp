/*
 * Applies small fragment definitions and context values through TXMLUpdater and compares the
 * serialised destination with the exact XML expected. A case builds its context with Ctx and its
 * documents with Doc, goes through the fixture's Apply, or through Failure when an exception is
 * wanted, and reads the result back with Xml. The destination and the log of generator requests
 * live in the fixture, so several Apply calls in one test build on each other's output. The cases
 * go from keyed datasets through nested and record fragments to input that changes nothing, and
 * end with variable expansion on its own.
 */
#include "script_engine/XMLUpdater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "foundation/XMLContext.h"
#include "foundation/XMLCursor.h"

namespace {

using ::testing::HasSubstr;
using TItems = std::initializer_list<std::pair<const char16_t*, const char16_t*>>;

// Values are stored in list order, which matters because the updater visits records in the order
// of the context's names. SetValue marks them as the script's own, while SetClientValue marks
// values that are checked before they enter an XPath.
TComPtr<TXMLContext> Ctx(TItems items) {
  TComPtr<TXMLContext> c = MakeCom<TXMLContext>();
  for (auto& [name, value] : items) c->SetValue(name, value);
  return c;
}

// An empty string gives a cursor that never loaded a document. This stands for a destination that
// does not exist yet, in which the updater has to make the root itself.
TComPtr<IXMLCursor> Doc(const WideString& xml) {
  TComPtr<TXMLCursor> c = MakeCom<TXMLCursor>();
  if (!xml.empty()) c->LoadXML(xml);
  return TComPtr<IXMLCursor>(c.get());
}

// Serialises from the root, wherever the cursor stands, so a test sees the whole document. Without
// a root the result is an empty string.
WideString Xml(const TComPtr<IXMLCursor>& c) {
  TComPtr<IXMLCursor> root = c->GetRootCursor();
  return root ? TrimW(root->GetNodeXML()) : WideString();
}

// The usual ORDER dataset: key ID, fields ID and DATE.
const char16_t* const OrderFragment =
    u"<Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>"
    u"<Fields><Field><Name>ID</Name></Field><Field><Name>DATE</Name></Field></Fields></Fragment>";

// GoogleTest makes a new fixture object for each test, so the members start afresh there but
// persist across the Apply calls within one test.
class XMLUpdaterTest : public ::testing::Test {
 protected:
  // Applies the fragments (the children of a Fragments element) to Dest.
  void Apply(const WideString& fragments, const TComPtr<TXMLContext>& context) { Apply(fragments, context.get()); }
  // Each call uses a new updater, so only dest, lastID and generators carry over. NewID is set on
  // the updater itself, which keeps the process-wide generator out of these tests.
  void Apply(const WideString& fragments, IXMLContext* context) {
    TXMLUpdater u;
    u.Fragments = Doc(u"<Fragments>" + fragments + u"</Fragments>");
    u.Destination = dest;
    u.NewID = [this](const WideString& generator) {
      generators.push_back(generator);
      return IntToStrW(++lastID);
    };
    u.Apply(context, nullptr, nullptr);
  }
  WideString Failure(const WideString& fragments, const TComPtr<TXMLContext>& context) {
    return Failure(fragments, context.get());
  }
  // Returns the exception's message for comparison. If nothing is thrown, the test is marked as
  // failed and goes on with an empty string.
  WideString Failure(const WideString& fragments, IXMLContext* context) {
    try {
      Apply(fragments, context);
    } catch (const Exception& e) {
      return e.Message();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  TComPtr<IXMLCursor> dest = Doc(u"");
  // Incremented before use, so the first generated key is 101.
  int lastID = 100;
  // Generator names in the order in which keys were requested; empty means that no key had to be
  // generated.
  std::vector<WideString> generators;
};

// With no root to work in, the dataset makes a list named after the record with an S added, ORDER
// giving ORDERS, and puts the record inside.
TEST_F(XMLUpdaterTest, DatasetOnEmptyDestinationMakesTheList) {
  Apply(OrderFragment, Ctx({{u"ORDER[0].ID", u"5"}, {u"ORDER[0].DATE", u"2004-01-01"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS><ORDER><ID>5</ID><DATE>2004-01-01</DATE></ORDER></ORDERS>");
}

// Record 1 asks for an insert but has no ID, so one key is requested, under the name GENERAL
// because the fragment names no generator. The operation is written in lower case here and in
// capitals elsewhere; both work.
TEST_F(XMLUpdaterTest, InsertWithoutKeyTakesAGeneralIdentifier) {
  auto ctx = Ctx({{u"ORDER[0].ID", u"5"},
                  {u"ORDER[0].DATE", u"2004-01-01"},
                  {u"ORDER[1].Tavrik_Operation", u"insert"},
                  {u"ORDER[1].DATE", u"2004-02-02"}});
  Apply(OrderFragment, ctx.get());
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>5</ID><DATE>2004-01-01</DATE></ORDER>"
            u"<ORDER><ID>101</ID><DATE>2004-02-02</DATE></ORDER></ORDERS>");
  // The generated key must also reach the context, under the record's own prefix, not just the
  // XML.
  EXPECT_EQ(ctx->GetValue(u"ORDER[1].ID"), u"101");
  EXPECT_EQ(generators, std::vector<WideString>{u"GENERAL"});
}

// Neither the existing record nor the new one has an ID. If two missing keys counted as equal,
// date a would be overwritten with b; instead a second record with key 101 is added.
TEST_F(XMLUpdaterTest, InsertWithoutKeyIsNeverARecordWithoutKey) {
  dest = Doc(u"<ORDERS><ORDER><DATE>a</DATE></ORDER></ORDERS>");
  Apply(OrderFragment, Ctx({{u"ORDER[0].Tavrik_Operation", u"INSERT"}, {u"ORDER[0].DATE", u"b"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS><ORDER><DATE>a</DATE></ORDER><ORDER><ID>101</ID><DATE>b</DATE></ORDER></ORDERS>");
}

TEST_F(XMLUpdaterTest, InsertWithoutGeneratorFails) {
  TXMLUpdater u;
  u.Fragments = Doc(WideString(u"<Fragments>") + OrderFragment + u"</Fragments>");
  u.Destination = dest;
  auto ctx = Ctx({{u"ORDER[0].Tavrik_Operation", u"INSERT"}});
  // The default generator is shared by the whole process, so it is kept in saved and put back at
  // the end. With it null and u.NewID unset, there is no source for a key and Apply has to throw.
  TXMLUpdater::TNewIDFunction saved = std::exchange(TXMLUpdater::DefaultNewID(), nullptr);
  try {
    u.Apply(ctx.get(), nullptr, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TXMLUpdater.Apply - No ID generator is available for the new record");
  }
  // The process-wide generator serves updaters that have none of their own.
  TXMLUpdater::DefaultNewID() = [](const WideString&) { return WideString(u"77"); };
  // Same updater and context as before. The failed call left no ID in the context, so a key is
  // requested again and 77 is stored.
  u.Apply(ctx.get(), nullptr, nullptr);
  TXMLUpdater::DefaultNewID() = saved;
  EXPECT_EQ(ctx->GetValue(u"ORDER[0].ID"), u"77");
}

// Key 5 occurs twice, so a test can tell whether only the first match was touched; the dates a, b
// and c tell the records apart.
const char16_t* const ThreeOrders =
    u"<ORDERS><ORDER><ID>5</ID><DATE>a</DATE></ORDER><ORDER><ID>7</ID><DATE>b</DATE></ORDER>"
    u"<ORDER><ID>5</ID><DATE>c</DATE></ORDER></ORDERS>";

// Of the two records with key 5, the one dated a goes and the one dated c stays. The DATE sent
// along with DELETE is written nowhere.
TEST_F(XMLUpdaterTest, DeleteRemovesTheFirstMatchOnly) {
  dest = Doc(ThreeOrders);
  Apply(OrderFragment,
        Ctx({{u"ORDER[0].Tavrik_Operation", u"DELETE"}, {u"ORDER[0].ID", u"5"}, {u"ORDER[0].DATE", u"changed"}}));
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>7</ID><DATE>b</DATE></ORDER><ORDER><ID>5</ID><DATE>c</DATE></ORDER></ORDERS>");
}

// A key without a match is no error for DELETE, and unlike an update it creates no record.
TEST_F(XMLUpdaterTest, DeleteOfAMissingRecordChangesNothing) {
  dest = Doc(ThreeOrders);
  Apply(OrderFragment, Ctx({{u"ORDER[0].Tavrik_Operation", u"DELETE"}, {u"ORDER[0].ID", u"9"}}));
  EXPECT_EQ(Xml(dest), ThreeOrders);
}

// OLD_ before the key field's name gives the key to search for, and ID gives the new value: 7
// finds the second record, which becomes 6 in its place. Without OLD_ID the search would be for 6,
// find nothing and add a fourth record.
TEST_F(XMLUpdaterTest, OldKeyFindsTheRecordWhoseKeyChanges) {
  dest = Doc(ThreeOrders);
  Apply(OrderFragment, Ctx({{u"ORDER[0].OLD_ID", u"7"}, {u"ORDER[0].ID", u"6"}, {u"ORDER[0].DATE", u"d"}}));
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>5</ID><DATE>a</DATE></ORDER><ORDER><ID>6</ID><DATE>d</DATE></ORDER>"
            u"<ORDER><ID>5</ID><DATE>c</DATE></ORDER></ORDERS>");
}

TEST_F(XMLUpdaterTest, UpdateOfAMissingRecordCreatesIt) {
  dest = Doc(u"<ORDERS><ORDER><ID>5</ID></ORDER></ORDERS>");
  Apply(OrderFragment, Ctx({{u"ORDER[0].ID", u"8"}, {u"ORDER[0].DATE", u"x"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS><ORDER><ID>5</ID></ORDER><ORDER><ID>8</ID><DATE>x</DATE></ORDER></ORDERS>");
  // The key came with the context, so none may be requested even though the record is new.
  EXPECT_TRUE(generators.empty());
}

// With neither a key nor an INSERT there is nothing to search for and no request to create, so the
// record is passed over.
TEST_F(XMLUpdaterTest, RecordWithoutKeyIsSkippedUnlessInserted) {
  dest = Doc(u"<ORDERS/>");
  Apply(OrderFragment, Ctx({{u"ORDER[0].DATE", u"x"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS/>");
}

TEST_F(XMLUpdaterTest, RecordsFollowTheContextOrder) {
  // Each application of a record expands the literal once.
  int expansions = 0;
  TXMLUpdater u;
  u.Fragments =
      Doc(u"<Fragments><Fragment><Name>ORDER</Name><Kind>DATASET</Kind><KeyField>ID</KeyField>"
          u"<Fields><Field><Name>ID</Name></Field><Field><Name>MARK</Name><Value>{$M}</Value></Field></Fields>"
          u"</Fragment></Fragments>");
  u.Destination = dest;
  // Takes the place of the usual variable expansion. The counter rises for any text, so a total of
  // 3 also shows that the field ID, which has no Value, is not expanded.
  u.Expand = [&](const WideString& text, IXMLContext*) {
    ++expansions;
    return text == u"{$M}" ? u"m" + IntToStrW(expansions) : text;
  };
  // The name order makes three runs: ORDER[0], ORDER[1], then ORDER[0] again because of B. Record
  // 0 is first marked m1, record 1 gets m2, and the return to record 0 replaces m1 with m3.
  // ORDER[x] has no numeric index and yields no record.
  auto ctx = Ctx({{u"ORDER[0].ID", u"1"}, {u"ORDER[1].ID", u"2"}, {u"ORDER[0].B", u"x"}, {u"ORDER[x].ID", u"3"}});
  u.Apply(ctx.get(), nullptr, nullptr);
  EXPECT_EQ(expansions, 3);
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>1</ID><MARK>m3</MARK></ORDER><ORDER><ID>2</ID><MARK>m2</MARK></ORDER></ORDERS>");
}

TEST_F(XMLUpdaterTest, KeysAreComparedExactly) {
  dest =
      Doc(u"<ORDERS><ORDER><ID>a</ID></ORDER><ORDER><ID>O'Brien</ID></ORDER><ORDER><ID>o'brien</ID></ORDER></ORDERS>");
  // Two of these keys have a meaning as XPath text and the third is an existing key plus a blank.
  // As the operation is DELETE, a record would vanish if a key were read as an expression or
  // trimmed.
  for (const char16_t* key : {u"x' or '1'='1", u"\"]|//ORDER|x[\"", u"o'brien "}) {
    auto ctx = MakeCom<TXMLContext>();
    ctx->SetValue(u"ORDER[0].Tavrik_Operation", u"DELETE");
    // Set as a client value, yet no failure follows as it does in ByXPath, because a dataset key
    // is compared as a plain string.
    ctx->SetClientValue(u"ORDER[0].ID", key);
    Apply(OrderFragment, ctx.get());
  }
  EXPECT_EQ(
      Xml(dest),
      u"<ORDERS><ORDER><ID>a</ID></ORDER><ORDER><ID>O'Brien</ID></ORDER><ORDER><ID>o'brien</ID></ORDER></ORDERS>");
  // An apostrophe in the key must not hinder the match, and letter case counts: O'Brien gets the
  // date, o'brien does not.
  Apply(OrderFragment, Ctx({{u"ORDER[0].ID", u"O'Brien"}, {u"ORDER[0].DATE", u"d"}}));
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>a</ID></ORDER><ORDER><ID>O'Brien</ID><DATE>d</DATE></ORDER>"
            u"<ORDER><ID>o'brien</ID></ORDER></ORDERS>");
}

// The key field is flagged as an attribute, so the match is made on id in the start tag. Index 3
// only groups the context values and says nothing about position: the second ITEM is updated. The
// note takes its value from NOTE through SourceField, and CData keeps a<b unescaped.
TEST_F(XMLUpdaterTest, KeyInAnAttribute) {
  dest = Doc(u"<ITEMS><ITEM id=\"1\">a</ITEM><ITEM id=\"2\"/></ITEMS>");
  Apply(
      u"<Fragment><Name>ITEM</Name><Kind>dataset</Kind><KeyField>id</KeyField><Fields>"
      u"<Field><Name>id</Name><Attribute>1</Attribute></Field>"
      u"<Field><Name>note</Name><SourceField>NOTE</SourceField><CData>1</CData></Field></Fields></Fragment>",
      Ctx({{u"ITEM[3].id", u"2"}, {u"ITEM[3].NOTE", u"a<b"}}));
  EXPECT_EQ(Xml(dest), u"<ITEMS><ITEM id=\"1\">a</ITEM><ITEM id=\"2\"><note><![CDATA[a<b]]></note></ITEM></ITEMS>");
}

// Both names could feed the dataset. The form that begins with the list's name wins and the other
// is not applied, so there is no record 6. DATE has no value and is still written, as an empty
// element.
TEST_F(XMLUpdaterTest, DatasetNameInTheContextNames) {
  dest = Doc(u"<ORDERS/>");
  Apply(OrderFragment, Ctx({{u"ORDERS.ORDER[0].ID", u"5"}, {u"ORDER[0].ID", u"6"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS><ORDER><ID>5</ID><DATE/></ORDER></ORDERS>");
}

TEST_F(XMLUpdaterTest, DatasetWithoutIndexedRecords) {
  // One record under "ORDER." when it has values there, else under the caller's prefix.
  dest = Doc(u"<ORDERS/>");
  // A name under "ORDER." exists, so the bare ID 6 is ignored and one record with key 5 results.
  Apply(OrderFragment, Ctx({{u"ORDER.ID", u"5"}, {u"ID", u"6"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS><ORDER><ID>5</ID><DATE/></ORDER></ORDERS>");
  // No name begins with "ORDER." now, so the bare ID and DATE make the record, which joins the one
  // from the first call.
  Apply(OrderFragment, Ctx({{u"ID", u"6"}, {u"DATE", u"d"}}));
  EXPECT_EQ(Xml(dest), u"<ORDERS><ORDER><ID>5</ID><DATE/></ORDER><ORDER><ID>6</ID><DATE>d</DATE></ORDER></ORDERS>");
}

// ---- nested fragments -----------------------------------------------------------------

const char16_t* const LineFragment =
    u"<Fragment><Name>LINE</Name><Kind>DATASET</Kind><KeyField>NO</KeyField><Container>ORDER</Container>"
    u"<Fields><Field><Name>NO</Name></Field><Field><Name>QTY</Name></Field></Fields></Fragment>";

// LINE is listed first but has a Container, so ORDER alone runs at the top level and LINE runs
// inside its records, with names read under ORDER[0]. and so on. Record 9 has the INSERT
// operation, and for it the LINE values are not applied. The operation decides this, not the
// record being new: RecursiveDatasetFollowsTheContext creates its records by update and does go
// into them.
TEST_F(XMLUpdaterTest, NestedFragmentsRunInsideUpdatedRecords) {
  dest = Doc(u"<ORDERS><ORDER><ID>5</ID></ORDER></ORDERS>");
  Apply(WideString(LineFragment) + OrderFragment, Ctx({{u"ORDER[0].ID", u"5"},
                                                       {u"ORDER[0].LINE[0].NO", u"1"},
                                                       {u"ORDER[0].LINE[0].QTY", u"3"},
                                                       {u"ORDER[0].LINE[1].NO", u"2"},
                                                       {u"ORDER[0].LINE[1].QTY", u"4"},
                                                       {u"ORDER[1].Tavrik_Operation", u"INSERT"},
                                                       {u"ORDER[1].ID", u"9"},
                                                       {u"ORDER[1].LINE[0].NO", u"1"},
                                                       {u"ORDER[1].LINE[0].QTY", u"8"}}));
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>5</ID><DATE/><LINES><LINE><NO>1</NO><QTY>3</QTY></LINE>"
            u"<LINE><NO>2</NO><QTY>4</QTY></LINE></LINES></ORDER>"
            u"<ORDER><ID>9</ID><DATE/></ORDER></ORDERS>");
}

// A RECORD fragment with one field; Container is the XML of its Container child, if any.
WideString Rec(const WideString& name, const WideString& container, const WideString& field) {
  // The container text is inserted as it stands, so a caller can leave the element out with an
  // empty string or pass an empty element; the selection of top-level fragments treats the two
  // differently.
  return u"<Fragment><Name>" + name + u"</Name><Kind>RECORD</Kind>" + container + u"<Fields><Field><Name>" + field +
         u"</Name></Field></Fields></Fragment>";
}

// X and Y match no fragment, so in the first case both A and B run. In the second, B with its
// empty Container is preferred to A; in the third, B without any is preferred to A with an empty
// one. The expected texts also show that a fragment with a named Container gets an element of its
// own, while the others write into ROOT.
TEST_F(XMLUpdaterTest, TopLevelSelection) {
  // Fragments without Container, else those with an empty one, else all.
  struct {
    WideString fragments;
    const char16_t* expected;
  } cases[] = {
      {Rec(u"A", u"<Container>X</Container>", u"V") + Rec(u"B", u"<Container>Y</Container>", u"W"),
       u"<ROOT><A><V>1</V></A><B><W>2</W></B></ROOT>"},
      {Rec(u"A", u"<Container>X</Container>", u"V") + Rec(u"B", u"<Container/>", u"W"), u"<ROOT><W>2</W></ROOT>"},
      {Rec(u"A", u"<Container/>", u"V") + Rec(u"B", u"", u"W"), u"<ROOT><W>2</W></ROOT>"},
  };
  for (auto& c : cases) {
    dest = Doc(u"<ROOT/>");
    Apply(c.fragments, Ctx({{u"V", u"1"}, {u"W", u"2"}}));
    EXPECT_EQ(Xml(dest), c.expected) << U8(c.fragments);
  }
}

TEST_F(XMLUpdaterTest, AFragmentInsideItselfEnds) {
  // A record fragment that names itself as its container, and an unnamed
  // one (a blank Container is no reference to it): each is applied once,
  // not for ever.
  dest = Doc(u"<R/>");
  // The outer R is the destination's root and the inner one the single application; a second round
  // would put a further R inside.
  Apply(Rec(u"R", u"<Container>R</Container>", u"V"), Ctx({{u"V", u"1"}}));
  EXPECT_EQ(Xml(dest), u"<R><R><V>1</V></R></R>");
  dest = Doc(u"");
  // The dataset has no Name, so its elements are named from RecordName: O, in a list OS. P's empty
  // Container would equal the missing name in a plain comparison, but P must not run, so V appears
  // nowhere.
  Apply(
      u"<Fragment><Kind>DATASET</Kind><RecordName>O</RecordName><KeyField>ID</KeyField>"
      u"<Fields><Field><Name>ID</Name></Field></Fields></Fragment>" +
          Rec(u"P", u"<Container/>", u"V"),
      Ctx({{u"O[0].ID", u"1"}, {u"V", u"2"}}));
  EXPECT_EQ(Xml(dest), u"<OS><O><ID>1</ID></O></OS>");
}

// A dataset may contain itself, since each level reads names under a longer prefix: F[0]., then
// F[0].F[0]. and so on. The third record has no values below it, so its list is made but stays
// empty, and the recursion ends there.
TEST_F(XMLUpdaterTest, RecursiveDatasetFollowsTheContext) {
  dest = Doc(u"<ROOT/>");
  Apply(
      u"<Fragment><Name>F</Name><Kind>DATASET</Kind><KeyField>ID</KeyField><Container>F</Container>"
      u"<Fields><Field><Name>ID</Name></Field></Fields></Fragment>",
      Ctx({{u"F[0].ID", u"1"}, {u"F[0].F[0].ID", u"2"}, {u"F[0].F[0].F[0].ID", u"3"}}));
  EXPECT_EQ(Xml(dest),
            u"<ROOT><FS><F><ID>1</ID><FS><F><ID>2</ID><FS><F><ID>3</ID><FS/></F></FS></F></FS></F></FS></ROOT>");
}

// ---- record fragments -----------------------------------------------------------------

TEST_F(XMLUpdaterTest, RecordPrefixFollowsItsValues) {
  // An attribute can be asked for in two ways, by @ before the name or by the Attribute flag; both
  // are used here.
  const WideString f =
      u"<Fragment><Name>HEAD</Name><Kind>record</Kind><Fields><Field><Name>TITLE</Name></Field>"
      u"<Field><Name>@lang</Name><Value>{$LANG}-x</Value></Field>"
      u"<Field><Name>kind</Name><Value>fixed</Value><Attribute>1</Attribute></Field></Fields></Fragment>";
  // TITLE is read as HEAD.TITLE because a value exists under "HEAD.", whereas {$LANG} in a Value
  // is found under its bare name.
  Apply(f, Ctx({{u"HEAD.TITLE", u"t1"}, {u"TITLE", u"t0"}, {u"LANG", u"fr"}}));
  EXPECT_EQ(Xml(dest), u"<HEAD lang=\"fr-x\" kind=\"fixed\"><TITLE>t1</TITLE></HEAD>");
  // Runs on the same document and updates HEAD in place. Nothing is under "HEAD." now, so the bare
  // TITLE is used, and the missing LANG expands to nothing, leaving -x.
  Apply(f, Ctx({{u"TITLE", u"t0"}}));
  EXPECT_EQ(Xml(dest), u"<HEAD lang=\"-x\" kind=\"fixed\"><TITLE>t0</TITLE></HEAD>");
}

// Without a Kind the fragment works as a record fragment. The XPath, once {$KEY} is expanded,
// finds the record in place of a key field.
const char16_t* const ByXPath =
    u"<Fragment><Name>ORDER</Name><XPath>ORDER[ID='{$KEY}']</XPath>"
    u"<Fields><Field><Name>DATE</Name></Field></Fields></Fragment>";

TEST_F(XMLUpdaterTest, XPathSelectsTheRecord) {
  dest = Doc(ThreeOrders);
  Apply(ByXPath, Ctx({{u"KEY", u"7"}, {u"DATE", u"z"}}));
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>5</ID><DATE>a</DATE></ORDER><ORDER><ID>7</ID><DATE>z</DATE></ORDER>"
            u"<ORDER><ID>5</ID><DATE>c</DATE></ORDER></ORDERS>");
  // No match: a new record; DELETE only keeps it from being created.
  Apply(ByXPath, Ctx({{u"KEY", u"8"}, {u"Tavrik_Operation", u"DELETE"}, {u"DATE", u"q"}}));
  // DELETE removes nothing here: the first record with key 5 is updated and its date a becomes w.
  // Key 9 in the next call has no match and no operation, so a record is added that holds DATE
  // alone; the ID in the XPath is not turned into a field.
  Apply(ByXPath, Ctx({{u"KEY", u"5"}, {u"Tavrik_Operation", u"DELETE"}, {u"DATE", u"w"}}));
  Apply(ByXPath, Ctx({{u"KEY", u"9"}, {u"DATE", u"y"}}));
  EXPECT_EQ(Xml(dest),
            u"<ORDERS><ORDER><ID>5</ID><DATE>w</DATE></ORDER><ORDER><ID>7</ID><DATE>z</DATE></ORDER>"
            u"<ORDER><ID>5</ID><DATE>c</DATE></ORDER><ORDER><DATE>y</DATE></ORDER></ORDERS>");
}

TEST_F(XMLUpdaterTest, ClientValuesInTheXPathMustBePlainTokens) {
  dest = Doc(ThreeOrders);
  auto ctx = Ctx({{u"DATE", u"z"}});
  // The quotes and blanks in this value would change the meaning of the expression, so Apply fails
  // before the document is touched. The 7 used further down consists of a digit only and passes.
  ctx->SetClientValue(u"KEY", u"x' or '1'='1");
  EXPECT_EQ(Failure(ByXPath, ctx.get()),
            u"The value of {$KEY} comes from the client and may not be pasted into an XPath: only letters, "
            u"digits, \"_\", \".\" and \"-\" are accepted there");
  EXPECT_EQ(Xml(dest), ThreeOrders);
  ctx->SetClientValue(u"KEY", u"7");
  Apply(ByXPath, ctx.get());
  EXPECT_THAT(U8(Xml(dest)), HasSubstr("<ID>7</ID><DATE>z</DATE>"));
  // The script's own values are not checked.
  ctx->SetValue(u"KEY", u"x' or '1'='1");
  // Pasted unchanged, the condition reads ID='x' or '1'='1', which is true for every ORDER, so the
  // first one, with key 5, gets the date.
  Apply(ByXPath, ctx.get());
  EXPECT_THAT(U8(Xml(dest)), HasSubstr("<ID>5</ID><DATE>z</DATE>"));
}

TEST_F(XMLUpdaterTest, NameFieldRenamesTheRecord) {
  dest = Doc(u"<LIST><a><x>1</x></a><b/></LIST>");
  // With name() as key field, the element's own name is the key, and a field called name() can
  // change it. OLD_name() finds a and NEW makes it c; the expected text shows that the old child x
  // is not kept. The second record is inserted as d, with an empty y.
  const WideString f =
      u"<Fragment><Name>E</Name><Kind>DATASET</Kind><KeyField>name()</KeyField><Fields>"
      u"<Field><Name>name()</Name><SourceField>NEW</SourceField></Field>"
      u"<Field><Name>y</Name></Field></Fields></Fragment>";
  Apply(f, Ctx({{u"E[0].OLD_name()", u"a"},
                {u"E[0].NEW", u"c"},
                {u"E[0].y", u"2"},
                {u"E[1].name()", u"d"},
                {u"E[1].Tavrik_Operation", u"INSERT"},
                {u"E[1].NEW", u"d"}}));
  EXPECT_EQ(Xml(dest), u"<LIST><c><y>2</y></c><b/><d><y/></d></LIST>");
  auto ctx = MakeCom<TXMLContext>();
  ctx->SetClientValue(u"E[0].name()", u"b");
  ctx->SetClientValue(u"E[0].NEW", u"bad name");
  // A name with a blank is refused, and the failed update must leave element b and the rest as
  // they were.
  EXPECT_THAT(U8(Failure(f, ctx.get())), HasSubstr("The name \"bad name\" is not a valid XML name"));
  EXPECT_EQ(Xml(dest), u"<LIST><c><y>2</y></c><b/><d><y/></d></LIST>");
}

// ---- what does nothing ----------------------------------------------------------------

TEST_F(XMLUpdaterTest, NothingToApply) {
  // The context holds a usable record, so anything wrongly applied would show up in dest. One
  // updater is used throughout, with a different part absent in each call.
  auto ctx = Ctx({{u"ORDER[0].ID", u"5"}});
  TXMLUpdater u;
  u.Destination = dest;
  u.Apply(ctx.get(), nullptr, nullptr);  // no Fragments
  u.Fragments = MakeCom<TXMLCursor>().get();
  u.Apply(ctx.get(), nullptr, nullptr);  // Fragments without a node
  u.Destination = nullptr;
  u.Fragments = Doc(WideString(u"<Fragments>") + OrderFragment + u"</Fragments>");
  u.Apply(ctx.get(), nullptr, nullptr);  // no Destination
  EXPECT_EQ(Xml(dest), u"");
  // A missing Kind counts as a record, but an unknown one such as LIST is passed over without an
  // exception.
  Apply(u"<Fragment><Name>ORDER</Name><Kind>LIST</Kind><Fields><Field><Name>ID</Name></Field></Fields></Fragment>",
        ctx.get());
  EXPECT_EQ(Xml(dest), u"");
}

TEST_F(XMLUpdaterTest, DestinationWithDocumentButNoNodeFails) {
  // Select finds nothing, which leaves a cursor that has a document but stands on no node. A
  // cursor without a document gets a new root; this one has to raise an error, not end quietly.
  dest = Doc(u"<ORDERS/>")->Select(u"NOTHING");
  EXPECT_THAT(U8(Failure(OrderFragment, Ctx({{u"ORDER[0].ID", u"5"}}))), HasSubstr("TXMLCursor.AppendChild - EOF"));
}

// Names are found whatever their case: a finds A, and B finds b. Inserted text is not expanded
// again, so the {$A} held in b stays as it is. A missing variable gives nothing, and an opening
// without its closing brace is kept as plain text.
TEST(XMLUpdaterExpand, ContextVariables) {
  auto ctx = Ctx({{u"A", u"1"}, {u"b", u"{$A}"}});
  struct {
    const char16_t* text;
    const char16_t* expected;
  } cases[] = {{u"x{$a}y{$B}z", u"x1y{$A}z"}, {u"{$missing}.", u"."}, {u"a{$A", u"a{$A"}, {u"{$A}{$", u"1{$"}};
  for (auto& c : cases) EXPECT_EQ(ExpandContextVariables(c.text, ctx.get()), c.expected) << U8(c.text);
  // With no context, each variable counts as missing.
  EXPECT_EQ(ExpandContextVariables(u"{$A}", nullptr), u"");
}

}  // namespace
