#include "platform/xml/Dom.h"

#include <gtest/gtest.h>
#include <libxml/dict.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/win/Paths.h"
#include "tests/common/Documents.h"
#include "tests/common/Files.h"

using namespace xml;

namespace {

using testsupport::ParseDocument;

using testsupport::TempFile;

std::vector<WideString> Names(const NodeListPtr& l) {
  std::vector<WideString> out;
  for (int32_t i = 0; i < l->Count(); ++i) out.push_back(l->Item(i).Name());
  return out;
}

}  // namespace

TEST(XmlDom, BlankTextNodesAreDroppedUnlessPreserved) {
  auto d = ParseDocument(u"<r>\n  <a> x </a>\n  <b xml:space=\"preserve\">  </b>\n  <c><![CDATA[  ]]></c>\n</r>");
  Node r = d->DocumentElement();
  EXPECT_EQ(Names(ChildNodes(r)), (std::vector<WideString>{u"a", u"b", u"c"}));
  EXPECT_EQ(SelectSingleNode(r, u"a").Text(), u" x ");
  EXPECT_EQ(ChildNodes(SelectSingleNode(r, u"b"))->Count(), 1);  // preserved
  EXPECT_EQ(SelectSingleNode(r, u"c").FirstChild().Name(), u"#cdata-section");
}

TEST(XmlDom, DeclarationIsKeptExactlyWhenTheSourceHadOne) {
  struct Case {
    std::u16string_view source;
    std::u16string_view xml;
  } cases[] = {
      {u"<a/>", u"<a/>\n"},
      {u"<?xml version=\"1.0\"?><a/>", u"<?xml version=\"1.0\"?>\n<a/>\n"},
      {u"<?xml version='1.0' encoding='ISO-8859-1'?>\n<a>\u00e9</a>",
       u"<?xml version='1.0' encoding='ISO-8859-1'?>\n<a>\u00e9</a>\n"},
  };
  for (auto& c : cases) {
    auto d = ParseDocument(c.source);
    EXPECT_EQ(d->DocumentNode().Xml(), c.xml) << U8(c.source);
  }
  auto d = ParseDocument(u"<?xml version=\"1.0\"?><!--c--><a/>");
  EXPECT_EQ(Names(ChildNodes(d->DocumentNode())), (std::vector<WideString>{u"xml", u"#comment", u"a"}));
}

// A short text loaded again is the same document each time, and each load
// is a document of its own.
TEST(XmlDom, TheSameTextLoadedAgainIsANewEqualDocument) {
  const std::u16string_view texts[] = {
      u"<?xml version='1.0' encoding='ISO-8859-1'?>\n<a x=\"1\">\u00e9<b/></a>",
      u"<p:r xmlns:p=\"urn:p\"><p:i>t</p:i></p:r>",
  };
  for (std::u16string_view text : texts) {
    SCOPED_TRACE(U8(text));
    auto first = ParseDocument(text);
    const WideString xml = first->DocumentNode().Xml();
    AppendElement(first->DocumentElement(), u"added");
    for (int round = 0; round < 2; ++round) {
      auto again = ParseDocument(text);
      EXPECT_EQ(again->DocumentNode().Xml(), xml);
      EXPECT_EQ(SelectNodes(again->DocumentNode(), u"//*")->Count(),
                SelectNodes(first->DocumentNode(), u"//*")->Count() - 1);
      SetText(again->DocumentElement(), u"changed");
    }
    EXPECT_NE(first->DocumentNode().Xml(), xml);
  }
  // A text that does not parse still fails after a good one.
  auto d = Document::Create();
  ParseError e;
  ASSERT_TRUE(d->LoadXML(u"<ok/>", e));
  EXPECT_FALSE(d->LoadXML(u"<ok>", e));
  EXPECT_EQ(d->DocumentNode().Xml(), u"<ok/>\n");
}

TEST(XmlDom, Utf16TextIgnoresItsDeclaredEncoding) {
  auto d = ParseDocument(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00e9\u20ac\U0001F600</a>");
  EXPECT_EQ(d->DocumentElement().Text(), u"\u00e9\u20ac\U0001F600");
}

TEST(XmlDom, FilesTakeTheirEncodingFromBomOrDeclaration) {
  struct Case {
    std::string bytes;
  } cases[] = {
      {"<a>\xC3\xA9</a>"},
      {"\xEF\xBB\xBF<a>\xC3\xA9</a>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"},
      {std::string("\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0", 18)},
  };
  for (auto& c : cases) {
    auto d = Document::Create();
    ParseError e;
    ASSERT_TRUE(d->LoadBytes(c.bytes, u"x.xml", e)) << U8(e.Reason);
    EXPECT_EQ(d->DocumentElement().Text(), u"\u00e9");
  }
}

TEST(XmlDom, ExternalEntitiesAndDtdsAreNeverRead) {
  std::string secret = TempFile("xml_secret.txt", "TOP-SECRET");
  std::string dtd = TempFile("xml_ext.dtd", "<!ENTITY leak \"TOP-SECRET\">");
  std::string pe = TempFile("xml_pe.ent", "<!ENTITY leak2 \"TOP-SECRET\">");
  struct Case {
    std::string text;
    // An undeclared entity is an error once the subset is known to be
    // internal only; after an external parameter entity that was not read
    // it is not, and stays a reference to nothing.
    bool parses;
  } cases[] = {
      {"<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file://" + secret + "\">]><r>&xxe;</r>", true},
      {"<!DOCTYPE r SYSTEM \"file://" + dtd + "\"><r>&leak;</r>", true},
      {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + pe + "\"> %p;]><r>&leak2;</r>", true},
      {"<!DOCTYPE r [<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]><r>&net;</r>", true},
  };
  for (auto& c : cases) {
    auto d = Document::Create();
    ParseError e;
    ASSERT_EQ(d->LoadUtf8(c.text, e), c.parses) << c.text << U8(e.Reason);
    EXPECT_EQ(d->DocumentNode().Text().find(u"TOP-SECRET"), WideString::npos) << c.text;
    EXPECT_EQ(d->DocumentNode().Xml().find(u"TOP-SECRET"), WideString::npos) << c.text;
    EXPECT_EQ(SelectNodes(d->DocumentNode(), u"//text()[contains(., 'TOP')]")->Count(), 0);
  }
}

TEST(XmlDom, ParseErrorCarriesItsFields) {
  auto d = Document::Create();
  ParseError e;
  ASSERT_FALSE(d->LoadBytes("<r>\n  <a>\n  </b>\n</r>", u"C:\\data\\bad.xml", e));
  EXPECT_NE(e.ErrorCode, 0);
  EXPECT_EQ(e.Line, 3);
  EXPECT_GT(e.LinePos, 0);
  EXPECT_EQ(e.Url, u"C:\\data\\bad.xml");
  EXPECT_EQ(e.SrcText, u"  </b>");
  EXPECT_FALSE(e.Reason.empty());
  EXPECT_EQ(e.Reason.back() == u'\n', false);
  // The old content stays after a failed load.
  EXPECT_FALSE(d->DocumentElement());
}

TEST(XmlDom, RemovedNodesStayValidWhileHeld) {
  auto d = ParseDocument(u"<r><a id=\"1\"><x>t</x></a><b/></r>");
  Node a = SelectSingleNode(d->DocumentElement(), u"a");
  Node x = SelectSingleNode(a, u"x");
  Remove(a);
  EXPECT_FALSE(a.Parent());
  EXPECT_FALSE(a.Attached());
  EXPECT_EQ(a.Xml(), u"<a id=\"1\"><x>t</x></a>");
  EXPECT_EQ(x.Text(), u"t");
  EXPECT_EQ(d->DocumentElement().Xml(), u"<r><b/></r>");
  EXPECT_EQ(d->RetiredCount(), 1u);
  a = Node();
  EXPECT_EQ(d->RetiredCount(), 1u);  // x still points into it
  x = Node();
  EXPECT_EQ(d->RetiredCount(), 0u);
}

TEST(XmlDom, ReloadKeepsOldNodesAliveAndDropsThemFromSelections) {
  auto d = ParseDocument(u"<r><a>1</a><a>2</a></r>");
  NodeListPtr sel = SelectNodes(d->DocumentElement(), u"a");
  Node first = sel->Item(0);
  ParseError e;
  ASSERT_TRUE(d->LoadXML(u"<s/>", e));
  EXPECT_EQ(first.Text(), u"1");
  EXPECT_EQ(sel->Count(), 0);
  EXPECT_EQ(d->DocumentElement().Name(), u"s");
}

TEST(XmlDom, ChildListsAndSelectionsFollowRemovals) {
  auto d = ParseDocument(u"<r><a/><b/><c/></r>");
  NodeListPtr kids = ChildNodes(d->DocumentElement());
  NodeListPtr sel = SelectNodes(d->DocumentElement(), u"*");
  Remove(kids->Item(1));
  EXPECT_EQ(Names(kids), (std::vector<WideString>{u"a", u"c"}));
  EXPECT_EQ(Names(sel), (std::vector<WideString>{u"a", u"c"}));
  AppendElement(d->DocumentElement(), u"d");
  EXPECT_EQ(kids->Count(), 3);
  EXPECT_EQ(sel->Count(), 2);  // a node set does not grow
}

TEST(XmlDom, SelectionNamespacesBindPrefixes) {
  auto d = ParseDocument(u"<r xmlns:a=\"urn:a\" xmlns=\"urn:d\"><a:item>1</a:item><item>2</item></r>");
  Node r = d->DocumentElement();
  auto decls = r.NamespaceDeclarations();
  ASSERT_EQ(decls.size(), 2u);
  EXPECT_EQ(decls[0].first, u"xmlns:a");
  EXPECT_EQ(decls[1].first, u"xmlns");
  EXPECT_THROW(SelectNodes(r, u"a:item"), EXMLError);
  d->SetSelectionNamespaces(u" xmlns:a=\"urn:a\" xmlns='urn:d'");
  EXPECT_EQ(SelectNodes(r, u"a:item")->Count(), 1);
  EXPECT_EQ(SelectNodes(r, u"a:item")->Item(0).Name(), u"a:item");
  EXPECT_THROW(d->SetSelectionNamespaces(u"xmlns:a=urn"), EXMLError);
}

TEST(XmlDom, XPathErrors) {
  auto d = ParseDocument(u"<r/>");
  EXPECT_THROW(SelectNodes(d->DocumentElement(), u"a[["), EXMLError);
  EXPECT_THROW(SelectNodes(d->DocumentElement(), u"count(*)"), EXMLError);
}

// Setting a node's text replaces its children; a live list of them reads
// the new ones whether the node had children before or not.
TEST(XmlDom, ChildListsFollowSetText) {
  auto d = ParseDocument(u"<r><a>1</a><b><c/><c/></b></r>");
  Node a = d->DocumentElement().FirstChild();
  Node b = a.NextSibling();
  NodeListPtr ofR = ChildNodes(d->DocumentElement());
  NodeListPtr ofB = ChildNodes(b);
  ASSERT_EQ(ofB->Count(), 2);
  SetText(b, u"text");
  ASSERT_EQ(ofB->Count(), 1);
  EXPECT_EQ(ofB->Item(0).Text(), u"text");
  Node e = AppendElement(d->DocumentElement(), u"e");
  NodeListPtr ofE = ChildNodes(e);
  EXPECT_EQ(ofE->Count(), 0);
  SetText(e, u"x");
  ASSERT_EQ(ofE->Count(), 1);
  EXPECT_EQ(ofE->Item(0).Text(), u"x");
  SetText(e, u"");
  EXPECT_EQ(ofE->Count(), 0);
  EXPECT_EQ(ofR->Count(), 3);
  EXPECT_EQ(ofR->Item(2).Name(), u"e");
}

TEST(XmlDom, NamesAreValidated) {
  struct Case {
    std::u16string_view name;
    bool valid;
  } cases[] = {{u"Root", true}, {u"a:b", true},  {u"_x-1.2", true}, {u"\u00e9t\u00e9", true}, {u"", false},
               {u"1a", false},  {u"a b", false}, {u"a/b", false},   {u"<a>", false},          {u"@id", false},
               {u"-a", false},  {u".a", false},  {u":a", true},     {u"a\u00b7b", true}};
  for (auto& c : cases) EXPECT_EQ(IsValidName(c.name), c.valid) << U8(c.name);
  auto d = Document::Create();
  EXPECT_THROW(AppendElement(d->DocumentNode(), u"a b"), EXMLError);
  EXPECT_FALSE(d->DocumentElement());
}

TEST(XmlDom, TextIsTakenLiterally) {
  auto d = Document::Create();
  Node r = AppendElement(d->DocumentNode(), u"r");
  SetText(r, u"a &amp; <b> &x;");
  EXPECT_EQ(r.Text(), u"a &amp; <b> &x;");
  EXPECT_EQ(r.Xml(), u"<r>a &amp;amp; &lt;b&gt; &amp;x;</r>");
  SetAttribute(r, u"v", u"&lt;\"");
  EXPECT_EQ(SelectSingleNode(r, u"@v").Text(), u"&lt;\"");
}

TEST(XmlDom, ReplacingContentKeepsHeldChildrenValid) {
  auto d = ParseDocument(u"<r a=\"1\"><x>old</x></r>");
  Node r = d->DocumentElement();
  Node x = r.FirstChild();
  Node attrText = SelectSingleNode(r, u"@a").FirstChild();
  SetText(r, u"new");
  SetAttribute(r, u"a", u"2");
  EXPECT_EQ(x.Text(), u"old");
  EXPECT_EQ(attrText.Text(), u"1");
  EXPECT_EQ(r.Xml(), u"<r a=\"2\">new</r>");
}

TEST(XmlDom, DocumentHoldsOneElement) {
  auto d = Document::Create();
  AppendElement(d->DocumentNode(), u"a");
  EXPECT_THROW(AppendElement(d->DocumentNode(), u"b"), EXMLError);
  EXPECT_THROW(AppendText(d->DocumentNode(), u"t"), EXMLError);
}

TEST(XmlDom, CopiesCrossDocumentsDeeply) {
  auto src = ParseDocument(u"<r xmlns:p=\"urn:p\"><p:a k=\"v\"><b>t</b></p:a></r>");
  auto dst = ParseDocument(u"<t/>");
  Node a = SelectSingleNode(src->DocumentElement(), u"*");
  Node copy = AppendCopy(dst->DocumentElement(), a);
  src.reset();
  a = Node();
  EXPECT_EQ(dst->DocumentElement().Xml(), u"<t><p:a xmlns:p=\"urn:p\" k=\"v\"><b>t</b></p:a></t>");
  EXPECT_EQ(copy.Parent().Name(), u"t");
}

// Elements made through one ElementName in documents of their own share the
// name the process keeps: each document, its copies and its renamed or
// removed elements come and go without touching the others.
TEST(XmlDom, ElementsOfOneElementNameOutliveEachOther) {
  const ElementName row(u"Row");
  auto first = ParseDocument(u"<r/>");
  auto second = ParseDocument(u"<r/>");
  AppendTextElement(first->DocumentElement(), row, u"1");
  AppendTextElement(first->DocumentElement(), row, u"2");
  AppendTextElement(second->DocumentElement(), row, u"3");
  auto copies = ParseDocument(u"<c/>");
  AppendCopy(copies->DocumentElement(), SelectSingleNode(first->DocumentElement(), u"Row"));
  Remove(SelectSingleNode(second->DocumentElement(), u"Row"));
  first.reset();
  AppendTextElement(second->DocumentElement(), row, u"4");
  EXPECT_EQ(second->DocumentElement().Xml(), u"<r><Row>4</Row></r>");
  EXPECT_EQ(copies->DocumentElement().Xml(), u"<c><Row>1</Row></c>");
  // A document with a dictionary (a transformation's result) takes the name into it.
  xmlDocPtr own = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  own->dict = xmlDictCreate();
  auto withDictionary = Document::Adopt(own);
  AppendElement(withDictionary->DocumentNode(), u"r");
  AppendTextElement(withDictionary->DocumentElement(), row, u"5");
  EXPECT_EQ(withDictionary->DocumentElement().Xml(), u"<r><Row>5</Row></r>");
}

// One ElementName serves document after document, each with a dictionary
// of its own that may sit where the last one was freed: every element's
// name is its own document's, never a freed dictionary's.
TEST(XmlDom, AnElementNameTakesEachDictionarysOwnName) {
  const ElementName row(u"Row");
  for (int i = 0; i < 50; ++i) {
    auto d = ParseDocument(u"<r/>");
    d->KeepNamesInDictionary();
    AppendTextElement(d->DocumentElement(), row, u"1");
    xmlDocPtr raw = d->DocumentNode().Raw()->doc;
    ASSERT_NE(raw->dict, nullptr);
    ASSERT_EQ(xmlDictOwns(raw->dict, d->DocumentElement().Raw()->children->name), 1) << "document " << i;
  }
}

TEST(XmlDom, SaveUsesTheDeclaredEncoding) {
  auto d = ParseDocument(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00e9\u20ac</a>");
  EXPECT_EQ(d->SaveToBytes(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xE9&#8364;</a>\n");
  auto u = ParseDocument(u"<a>\u00e9</a>");
  EXPECT_EQ(u->SaveToBytes(), "<a>\xC3\xA9</a>\n");
  std::string path = ::testing::TempDir() + "xml_saved.xml";
  d->Save(win::UnmapPath(path));
  auto back = Document::Create();
  ParseError e;
  ASSERT_TRUE(back->Load(win::UnmapPath(path), e));
  EXPECT_EQ(back->DocumentElement().Text(), u"\u00e9\u20ac");
  EXPECT_THROW(d->Save(u"Z:\\no\\such\\folder\\x.xml"), EXMLError);
}

// A write that fails only when the stream is flushed at its close (a full
// disk) is reported with the cause of that failure, not an earlier error.
TEST(XmlDom, AFailedSaveTellsItsOwnCause) {
  auto d = ParseDocument(u"<a>small enough for the stream's buffer</a>");
  errno = ENOENT;  // an error left over from an earlier call
  try {
    d->Save(win::UnmapPath("/dev/full"));
    FAIL() << "saved to a full device";
  } catch (const EXMLError& e) {
    EXPECT_NE(e.Message().find(u"No space left on device"), WideString::npos) << WideToUtf8(e.Message());
  }
}

TEST(XmlDom, MissingFileIsALoadError) {
  auto d = Document::Create();
  ParseError e;
  EXPECT_FALSE(d->Load(u"Z:\\no\\such\\file.xml", e));
  EXPECT_NE(e.ErrorCode, 0);
  EXPECT_EQ(e.Url, u"Z:\\no\\such\\file.xml");
  EXPECT_FALSE(e.Reason.empty());
}

TEST(XmlDom, ThreadsReadOneDocument) {
  std::u16string text = u"<r>";
  for (int i = 0; i < 200; ++i) text += u"<i n=\"" + IntToStrW(i) + u"\">v</i>";
  text += u"</r>";
  auto d = ParseDocument(text);
  Node root = d->DocumentElement();
  std::vector<std::thread> ts;
  std::atomic<int> total{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto l = SelectNodes(root, u"i[@n > 100]");
        for (int32_t i = 0; i < l->Count(); ++i) total += int(l->Item(i).Text().size());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(total.load(), 4 * 50 * 99);
  EXPECT_EQ(d->RetiredCount(), 0u);
}

// Writing a document out must not touch it: many threads serialise one
// shared document (the whole document, with and without a declaration,
// and single nodes) while others read it, and every text is the same.
TEST(XmlDom, ThreadsSerialiseOneDocument) {
  for (std::u16string head : {std::u16string(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"), std::u16string()}) {
    std::u16string text = head + u"<r a=\"1\">";
    for (int i = 0; i < 50; ++i) text += u"<i n=\"" + IntToStrW(i) + u"\">v\u00e9</i>";
    text += u"</r>";
    auto d = ParseDocument(text);
    const WideString whole = d->DocumentNode().Xml();
    const std::string bytes = d->SaveToBytes();
    const WideString item = SelectSingleNode(d->DocumentElement(), u"i[3]").Xml();
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
      ts.emplace_back([&, t] {
        for (int k = 0; k < 300; ++k) {
          switch ((t + k) % 4) {
            case 0:
              wrong += d->DocumentNode().Xml() != whole;
              break;
            case 1:
              wrong += d->SaveToBytes() != bytes;
              break;
            case 2:
              wrong += SelectSingleNode(d->DocumentElement(), u"i[3]").Xml() != item;
              break;
            default:
              wrong += SelectNodes(d->DocumentElement(), u"i")->Count() != 50;
          }
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(d->DocumentNode().Xml(), whole);
  }
}

// A live child list read between edits of all kinds follows each of them:
// appends (here and in other lists), inserts, removals, text and loads.
TEST(XmlDom, LiveChildListFollowsEveryKindOfEdit) {
  auto d = ParseDocument(u"<r><a/></r>");
  Node r = d->DocumentElement();
  NodeListPtr list = ChildNodes(r);
  NodeListPtr top = DocumentChildNodes(d);
  EXPECT_EQ(Names(list), (std::vector<WideString>{u"a"}));
  Node b = AppendElement(r, u"b");
  AppendElement(b, u"inner");  // an append to another list
  AppendText(r, u"t");
  EXPECT_EQ(Names(list), (std::vector<WideString>{u"a", u"b", u"#text"}));
  InsertElementBefore(r, SelectSingleNode(r, u"a"), u"first");
  AppendElement(r, u"c");
  EXPECT_EQ(Names(list), (std::vector<WideString>{u"first", u"a", u"b", u"#text", u"c"}));
  Remove(b);
  AppendElement(r, u"d");
  EXPECT_EQ(Names(list), (std::vector<WideString>{u"first", u"a", u"#text", u"c", u"d"}));
  SetText(r, u"x");
  AppendElement(r, u"e");
  EXPECT_EQ(Names(list), (std::vector<WideString>{u"#text", u"e"}));
  ParseError e;
  ASSERT_TRUE(d->LoadXML(u"<s><z/></s>", e));
  EXPECT_EQ(Names(top), (std::vector<WideString>{u"s"}));
  AppendElement(d->DocumentElement(), u"y");
  EXPECT_EQ(Names(ChildNodes(d->DocumentElement())), (std::vector<WideString>{u"z", u"y"}));
}

// A bare name selects as the XPath expression does: the first child
// element of that name in no namespace, from an element or the document.
TEST(XmlDom, ABareNameSelectsTheFirstChildElementOfThatName) {
  auto d = ParseDocument(
      u"<r xmlns:p=\"urn:p\"><!--ROW--><p:ROW n=\"p\"/><ROW n=\"1\"/><ROW n=\"2\"/>"
      u"<q xmlns=\"urn:q\"><ROW n=\"q\"/></q><A.b-c_1 n=\"x\"/></r>");
  Node r = d->DocumentElement();
  struct Case {
    const char16_t* context;
    const char16_t* name;
    const char16_t* n;  // the attribute n of the node found; empty: none
  };
  for (const Case& c : {Case{u".", u"ROW", u"1"}, Case{u".", u"A.b-c_1", u"x"}, Case{u".", u"row", u""},
                        Case{u"*[local-name()='q']", u"ROW", u""}, Case{u"ROW", u"ROW", u""}}) {
    Node from = SelectSingleNode(r, c.context);
    ASSERT_TRUE(from) << WideToUtf8(c.context);
    Node found = SelectSingleNode(from, c.name);
    Node byXPath = SelectSingleNode(from, WideString(u"child::") + c.name);
    EXPECT_EQ(found, byXPath) << WideToUtf8(c.name);
    EXPECT_EQ(found ? SelectSingleNode(found, u"@n").Text() : WideString(), c.n) << WideToUtf8(c.name);
  }
  EXPECT_EQ(SelectSingleNode(d->DocumentNode(), u"r"), r);
  EXPECT_FALSE(SelectSingleNode(d->DocumentNode(), u"ROW"));
}

// A thread parses one document after another: nothing of one parse (its
// encoding, its errors, its entities) reaches the next.
TEST(XmlDom, ParsesInARowDoNotInheritFromEachOther) {
  struct Case {
    std::string bytes;
    bool parses;
    std::u16string text;  // of the document element
    std::u16string xml;   // of the document element
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", true, u"\u00e9", u"<a>\u00e9</a>"},
      {"<a>\xC3\xA9</a>", true, u"\u00e9", u"<a>\u00e9</a>"},
      {"<r>\n  <a>\n  </b>\n</r>", false, u"", u""},
      {"<!DOCTYPE a [<!ATTLIST a d CDATA \"x\"><!ENTITY e \"E\">]><a>&e;</a>", true, u"E", u"<a>&e;</a>"},
      {"<a/>", true, u"", u"<a/>"},
      {"<!DOCTYPE a [<!ENTITY e \"F\">]><a>&e;</a>", true, u"F", u"<a>&e;</a>"},
  };
  for (int round = 0; round < 3; ++round)
    for (auto& c : cases) {
      auto d = Document::Create();
      ParseError e;
      ASSERT_EQ(d->LoadBytes(c.bytes, u"x.xml", e), c.parses) << c.bytes << U8(e.Reason);
      if (!c.parses) {
        EXPECT_EQ(e.Line, 3);
        continue;
      }
      EXPECT_EQ(d->DocumentElement().Text(), c.text) << c.bytes;
      EXPECT_EQ(d->DocumentElement().Xml(), c.xml) << c.bytes;
      auto u = Document::Create();
      ASSERT_TRUE(u->LoadUtf8("<b>\xC3\xA9</b>", e));
      EXPECT_EQ(u->DocumentElement().Text(), u"\u00e9");
    }
}

// A writer that makes its own element makes what AppendElement and
// AppendTextElement make, in a document with a dictionary or without one;
// a list of children read before sees the new element; where no element
// may go, it fails and adds nothing.
TEST(XmlDom, AWriterOfANewElementMakesWhatTheAppendsMake) {
  for (bool parsed : {false, true}) {
    SCOPED_TRACE(parsed ? "parsed" : "created");
    auto made = parsed ? testsupport::ParseDocument(u"<r/>") : Document::Create();
    auto want = parsed ? testsupport::ParseDocument(u"<r/>") : Document::Create();
    if (!parsed) {
      AppendElement(made->DocumentNode(), u"r");
      AppendElement(want->DocumentNode(), u"r");
    }
    const ElementName row(u"ROW"), a(u"A"), b(u"B");
    Node parent = made->DocumentElement();
    auto children = ChildNodes(parent);
    EXPECT_EQ(children->Count(), 0);
    for (const char* text : {"1", "Zo\xC3\xAB \xE2\x9C\x93", ""}) {
      {
        TextElementWriter writer(parent, row);
        writer.Append(a, text);
        writer.Append(b, "b");
      }
      Node w = AppendElement(want->DocumentElement(), row);
      AppendTextElement(w, a, Utf8ToWide(text));
      AppendTextElement(w, b, u"b");
    }
    EXPECT_EQ(made->DocumentElement().Xml(), want->DocumentElement().Xml());
    EXPECT_EQ(children->Count(), 3);
    EXPECT_EQ(SelectNodes(parent, u"ROW[B = 'b']")->Count(), 3);
    EXPECT_THROW(TextElementWriter writer(made->DocumentNode(), row), EXMLError);
    EXPECT_EQ(made->DocumentElement().Xml(), want->DocumentElement().Xml());
  }
}

// Rows written with their names found once (SharedName) are the rows the
// plain writer makes, in a document with a dictionary and without one; the
// names found are the dictionary's entries, or the names the process keeps,
// and the key that tells them valid changes when the document takes a
// dictionary.
TEST(XmlDom, RowsWithNamesFoundOnceAreTheRowsOfThePlainWriter) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "dictionary" : "kept names");
    auto made = Document::Create();
    auto want = Document::Create();
    Node parent = AppendElement(made->DocumentNode(), u"r");
    Node wantParent = AppendElement(want->DocumentNode(), u"r");
    const void* before = SharedNamesKey(parent);
    if (keep) made->KeepNamesInDictionary();
    EXPECT_EQ(SharedNamesKey(parent) != before, keep);
    const ElementName row(u"ROW"), a(u"A"), b(u"B");
    const xmlChar* sharedRow = SharedName(parent, row);
    const xmlChar* sharedA = SharedName(parent, a);
    ASSERT_NE(sharedRow, nullptr);
    ASSERT_NE(sharedA, nullptr);
    EXPECT_EQ(SharedName(parent, a), sharedA);
    for (const char* text : {"1", "Zo\xC3\xAB \xE2\x9C\x93", "", "a longer text of some forty characters."}) {
      {
        TextElementWriter writer(parent, row, sharedRow);
        writer.Append(a, sharedA, text);
        writer.Append(b, nullptr, "b");
      }
      TextElementWriter writer(wantParent, row);
      writer.Append(a, text);
      writer.Append(b, "b");
    }
    EXPECT_EQ(parent.Xml(), wantParent.Xml());
    EXPECT_EQ(SelectNodes(parent, u"ROW[B = 'b']")->Count(), 4);
    xmlNodePtr first = SelectSingleNode(parent, u"ROW/A").Raw();
    EXPECT_EQ(first->name, sharedA);
    EXPECT_EQ(keep, xmlDictOwns(first->doc->dict, first->name) == 1);
  }
}

// Short texts are kept inside their node; every edit, copy, move and free of
// such a node (and of the longer ones) behaves as for any other text.
TEST(XmlDom, TextsOfEveryLengthSurviveEditsCopiesAndMoves) {
  const std::vector<WideString> texts = {u"",
                                         u"a",
                                         u"fifteen chars..",                              // 15 bytes: kept in the node
                                         u"sixteen chars...",                             // 16 bytes
                                         u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e97",  // 15 bytes
                                         u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",  // 16 bytes
                                         u"a longer text of some forty characters."};
  for (const WideString& text : texts) {
    SCOPED_TRACE(WideToUtf8(text));
    auto d = Document::Create();
    Node r = AppendElement(d->DocumentNode(), u"r");
    AppendTextElement(r, ElementName(u"e"), text);
    Node t = AppendText(AppendElement(r, u"t"), text);
    SetText(AppendElement(r, u"s"), text);
    SetAttribute(r, u"a", text);
    EXPECT_EQ(SelectSingleNode(r, u"e").Text(), text);
    EXPECT_EQ(t.Text(), text);
    EXPECT_EQ(SelectSingleNode(r, u"s").Text(), text);
    EXPECT_EQ(SelectSingleNode(r, u"@a").Text(), text);
    EXPECT_EQ(SelectNodes(r, u"*[. = /r/@a]")->Count(), 3);

    // Changed in place, grown past the node, copied into a parsed document
    // (which has a dictionary), taken out and freed with its document.
    SetText(t, text + u"+");
    EXPECT_EQ(t.Text(), text + u"+");
    AppendText(t.Parent(), u"x");
    EXPECT_EQ(t.Parent().Text(), text + u"+x");
    auto other = testsupport::ParseDocument(u"<o/>");
    Node copy = AppendCopy(other->DocumentElement(), r);
    EXPECT_EQ(copy.Xml(), r.Xml());
    Node removed = SelectSingleNode(r, u"s");
    Remove(removed);
    d.reset();
    r = Node();
    t = Node();
    EXPECT_EQ(removed.Text(), text);
    EXPECT_EQ(SelectSingleNode(copy, u"t").Text(), text + u"+x");
    EXPECT_EQ(SelectSingleNode(copy, u"@a").Text(), text);
  }
}

// A document that keeps its names in a dictionary reads, copies, edits and
// frees as one that does not: nodes made by every route (elements, text
// elements, a row's writer, attributes, copies in from documents with and
// without a dictionary), copies out that outlive it, removed nodes held by
// handles, and a new content loaded over it.
TEST(XmlDom, ADocumentKeepingItsNamesReadsAsAnyOther) {
  auto build = [](bool keep, DocumentPtr& copyTarget) {
    auto d = Document::Create();
    if (keep) d->KeepNamesInDictionary();
    Node r = AppendElement(d->DocumentNode(), u"r");
    ElementName row(u"row"), id(u"ID"), name(u"NAME");
    for (int i = 0; i < 40; ++i) {
      Node n = AppendElement(r, row);
      TextElementWriter writer(n);
      writer.Append(id, std::to_string(i));
      writer.Append(name, i % 2 ? "a longer text of some forty characters." : "short");
    }
    AppendTextElement(r, ElementName(u"tail"), u"t");
    Node x = AppendElement(r, u"x");
    SetAttribute(x, u"kind", u"k");
    SetAttribute(x, u"kind", u"again");
    auto other = ParseDocument(u"<o><p q=\"1\">copied</p></o>");
    AppendCopy(x, SelectSingleNode(other->DocumentElement(), u"p"));
    auto plain = Document::Create();
    Node pr = AppendElement(plain->DocumentNode(), u"pr");
    AppendTextElement(pr, ElementName(u"pe"), u"plain");
    AppendCopy(x, pr);
    Node held = SelectSingleNode(r, u"row[2]");
    Remove(held);
    EXPECT_EQ(SelectSingleNode(held, u"ID").Text(), u"1");
    // A copy out into another document outlives this one.
    AppendCopy(AppendElement(copyTarget->DocumentNode(), u"c"), r);
    return d->DocumentElement().Xml();
  };
  DocumentPtr kept = Document::Create(), plainCopy = Document::Create();
  const WideString withNames = build(true, kept);
  const WideString without = build(false, plainCopy);
  EXPECT_EQ(withNames, without);
  EXPECT_EQ(kept->DocumentElement().Xml(), plainCopy->DocumentElement().Xml());
  EXPECT_EQ(SelectNodes(kept->DocumentElement(), u"//row")->Count(), 39);

  auto d = Document::Create();
  d->KeepNamesInDictionary();
  AppendTextElement(AppendElement(d->DocumentNode(), u"before"), ElementName(u"e"), u"v");
  ParseError error;
  ASSERT_TRUE(d->LoadXML(u"<after><e>w</e></after>", error));
  AppendElement(d->DocumentElement(), u"more");
  EXPECT_EQ(d->DocumentElement().Xml(), u"<after><e>w</e><more/></after>");
}
