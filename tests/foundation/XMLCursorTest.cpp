/*
 * Checks the XML cursor through its interface, mostly by parsing a short literal document and
 * comparing names, indexes and serialized text. Cursors obtained from another by Select or
 * GetRootCursor work on the same document, so an edit or load through one shows in the others, and
 * several tests depend on that. Failures are mostly compared by their message text. Tests that
 * write files mostly use a folder of their own, emptied first. The statistics test changes
 * process-wide variables and has to put them back before it ends.
 */
#include "foundation/XMLCursor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "foundation/Stats.h"
#include "platform/win/Paths.h"
#include "tests/common/Exceptions.h"

namespace {

using Cursor = TComPtr<IXMLCursor>;

// The cursor comes back standing on the document element, even when an XML declaration precedes
// it. A malformed text throws out of here, which LoadErrors uses.
Cursor Load(std::u16string_view xml) {
  Cursor c = MakeCom<TXMLCursor>();
  c->LoadXML(WideString(xml));
  return c;
}

using testsupport::MessageOf;

// Walks the caller's own cursor and leaves it at the end, so call First or MoveTo before using its
// current node again. An empty selection is at the end from the start and gives an empty list.
std::vector<WideString> Names(const Cursor& c) {
  std::vector<WideString> out;
  for (c->First(); !c->GetEOF(); c->Next()) out.push_back(c->GetName());
  return out;
}

// A folder of the test's own under the mapped drive C:.
WideString TestFolder(const char* name) {
  // Removes what an earlier run left but does not create the folder: a test that writes files
  // directly has to create it, while Save makes missing directories itself.
  WideString f = u"C:\\cursor_tests\\" + W(name);
  win::DeleteTree(f);
  return f;
}

// There are no blanks between the elements because Select(u"*") also returns text nodes; the
// indexes 0 to 2 are thus plainly a, b and c.
const std::u16string_view kThree = u"<root><a>1</a><b>2</b><c>3</c></root>";

}  // namespace

TEST(XMLCursor, NewCursorIsEmptyEverywhere) {
  Cursor c = MakeCom<TXMLCursor>();
  EXPECT_TRUE(c->GetEOF());
  EXPECT_EQ(c->GetCount(), 0);
  EXPECT_EQ(c->GetIndex(), -1);
  for (const WideString& s :
       {c->GetName(), c->GetValue(u"."), c->GetValue(u"x"), c->GetXML(), c->GetNodeXML(), c->PrettyXML()})
    EXPECT_EQ(s, u"");
  // Without a document, Save returns quietly and creates neither the file nor its directory.
  c->Save(u"C:\\never\\written.xml");
  EXPECT_FALSE(win::FileExists(u"C:\\never\\written.xml"));
  // Select on an empty cursor still returns a usable, empty cursor, whereas GetRootCursor returns
  // none and has to be checked before use.
  EXPECT_TRUE(c->Select(u"*")->GetEOF());
  EXPECT_FALSE(c->GetRootCursor());
  // Index 0 is outside an empty selection too, yet it must not throw here; the range error is for
  // selections that have items.
  c->MoveTo(0);
  c->Next();
  c->Last();
  EXPECT_TRUE(c->GetEOF());
  c->Delete();
  // Writes to an empty cursor are dropped. They do not start a document, unlike AppendChild and
  // the Insert methods.
  c->SetValue(u"x", u"y");
  c->SetAttribute(u"x", u"y");
  EXPECT_FALSE(c->GetDocument());
}

TEST(XMLCursor, AppendChildStartsADocument) {
  Cursor c = MakeCom<TXMLCursor>();
  Cursor r = c->AppendChild(u"Root", u"");
  // The formerly empty cursor moves onto the new root as well, so both it and the returned cursor
  // stand on the same node.
  EXPECT_EQ(c->GetIndex(), 0);
  EXPECT_EQ(r->GetIndex(), 0);
  EXPECT_EQ(c->GetName(), u"Root");
  EXPECT_EQ(r->GetName(), u"Root");
  // Compares the underlying DOM documents, not the interface pointers, so the check does not
  // depend on whether each call hands out its own wrapper.
  EXPECT_EQ(c->GetDocument().As<IXMLDOMHandle>()->GetDOMDocument(),
            r->GetDocument().As<IXMLDOMHandle>()->GetDOMDocument());
  EXPECT_EQ(r->GetCurrentNode().As<IXMLDOMHandle>()->GetDOMNode().Name(), u"Root");
  EXPECT_EQ(c->GetNodeXML(), u"<Root/>\n");
  Cursor k = r->AppendChild(u"Kid", u"text");
  EXPECT_EQ(k->GetName(), u"Kid");
  EXPECT_EQ(k->GetValue(u"."), u"text");
  EXPECT_EQ(c->GetNodeXML(), u"<Root><Kid>text</Kid></Root>\n");
  // A selection that matched nothing still belongs to a document, so this is an error and not the
  // start of a new document.
  EXPECT_EQ(MessageOf([&] { c->Select(u"nothing")->AppendChild(u"x", u""); }), u"TXMLCursor.AppendChild - EOF");
  EXPECT_THROW(c->AppendChild(u"bad name", u""), Exception);
}

TEST(XMLCursor, NextStopsOnTheLastItem) {
  Cursor c = Load(kThree)->Select(u"*");
  EXPECT_EQ(c->GetCount(), 3);
  EXPECT_EQ(c->GetIndex(), 0);
  c->Next();
  c->Next();
  EXPECT_EQ(c->GetIndex(), 2);
  EXPECT_FALSE(c->GetEOF());
  // Stepping past the last item only sets the end flag: index 2 and node c stay current. Loops
  // must therefore test GetEOF, not the index or the name.
  c->Next();
  EXPECT_TRUE(c->GetEOF());
  EXPECT_EQ(c->GetIndex(), 2);
  EXPECT_EQ(c->GetName(), u"c");
}

TEST(XMLCursor, MoveToOutOfRange) {
  Cursor c = Load(kThree)->Select(u"*");
  struct Case {
    int32_t index;
    std::u16string_view message;
  } cases[] = {{5, u"TXMLCursor.MoveTo - Index out of range: 5/3"},
               {3, u"TXMLCursor.MoveTo - Index out of range: 3/3"},
               {-1, u"TXMLCursor.MoveTo - Index out of range: -1/3"}};
  // The message gives index/count. Indexes start at 0, so 3/3 is the first one too high. A failed
  // move also loses the position, leaving index -1 and no current node, hence the First before
  // each case.
  for (auto& k : cases) {
    c->First();
    EXPECT_EQ(MessageOf([&] { c->MoveTo(k.index); }), k.message);
    EXPECT_EQ(c->GetIndex(), -1);
    EXPECT_TRUE(c->GetEOF());
    EXPECT_EQ(c->GetName(), u"");
  }
  Cursor empty = Load(kThree)->Select(u"none");
  empty->MoveTo(0);
  EXPECT_TRUE(empty->GetEOF());
}

TEST(XMLCursor, NextSetsTheEndWhenTheSelectionShrankBelowTheIndex) {
  Cursor all = Load(kThree)->Select(u"*");
  all->Last();
  Cursor other = all->GetRootCursor()->Select(u"*");
  // The first Delete removes a and makes b current, the second removes b. One node remains while
  // the other cursor still holds index 2, so its Next must report the end.
  other->Delete();
  other->Delete();
  all->Next();
  EXPECT_TRUE(all->GetEOF());
}

TEST(XMLCursor, SelectStarIncludesTextNodes) {
  // A bare * here means every child node, including text, comments, CDATA sections and processing
  // instructions. The spelling child::* keeps the XPath meaning, elements only.
  Cursor root = Load(u"<r>one<a/>two<!--c--><![CDATA[d]]><?p x?></r>");
  EXPECT_EQ(Names(root->Select(u"*")),
            (std::vector<WideString>{u"#text", u"a", u"#text", u"#comment", u"#cdata-section", u"p"}));
  EXPECT_EQ(Names(root->Select(u"child::*")), (std::vector<WideString>{u"a"}));
}

TEST(XMLCursor, Values) {
  Cursor c = Load(u"<r><Name>old</Name></r>");
  EXPECT_EQ(c->GetValue(u"@id"), u"");
  c->SetValue(u"@id", u"7");
  EXPECT_EQ(c->GetValue(u"@id"), u"7");
  // An existing target is overwritten; a missing one is created, as an attribute for @id and as a
  // child element for a plain name such as Other.
  c->SetValue(u"Name", u"new");
  c->SetValue(u"Other", u"x & <y>");
  EXPECT_EQ(c->GetNodeXML(), u"<r id=\"7\"><Name>new</Name><Other>x &amp; &lt;y&gt;</Other></r>\n");
  EXPECT_EQ(c->GetValues(u"Other"), u"x & <y>");
  // Setting the node's own value replaces the text of its whole content: the values of Name and
  // Other no longer appear in it.
  c->SetValues(u".", u"all");
  EXPECT_EQ(c->GetValue(u"."), u"all");
  EXPECT_THROW(c->SetValue(u"a/b", u"x"), Exception);  // only a plain name can be created
  EXPECT_THROW(c->GetValue(u"a[["), Exception);
}

TEST(XMLCursor, CDataValues) {
  Cursor c = Load(u"<r><t>text</t><d><![CDATA[old]]></d></r>");
  // A CDATA section is written where the element is new (n) or already holds one (d). Existing
  // plain text (t) stays a text node, which the node name checked below confirms.
  c->SetCDataValue(u"n", u"a<b");
  c->SetCDataValue(u"t", u"new");
  c->SetCDataValue(u"d", u"newer");
  EXPECT_EQ(c->GetNodeXML(), u"<r><t>new</t><d><![CDATA[newer]]></d><n><![CDATA[a<b]]></n></r>\n");
  EXPECT_EQ(c->Select(u"t/node()")->GetName(), u"#text");
}

TEST(XMLCursor, SetAttributeOnANonElementFailsWithTheInterfaceError) {
  Cursor text = Load(u"<r>t</r>")->Select(u"*");
  // A text node does not offer the element interface, so the caller sees the system's text for
  // E_NOINTERFACE instead of a message of the cursor's own.
  EXPECT_EQ(MessageOf([&] { text->SetAttribute(u"a", u"b"); }), TrimErrorDescription(HResultMessage(E_NOINTERFACE)));
  Cursor r = Load(u"<r/>");
  r->SetAttribute(u"a", u"1");
  r->SetAttribute(u"a", u"2");
  EXPECT_EQ(r->GetNodeXML(), u"<r a=\"2\"/>\n");
  EXPECT_THROW(r->SetAttribute(u"1a", u"x"), Exception);
}

TEST(XMLCursor, Inserting) {
  Cursor kids = Load(kThree)->Select(u"*");
  kids->MoveTo(1);
  Cursor before = kids->InsertBefore(u"x", u"X");
  // The returned cursor ranges over all the siblings and stands on the new node: x has index 1,
  // and b has moved up to 2.
  EXPECT_EQ(before->GetIndex(), 1);
  EXPECT_EQ(before->GetName(), u"x");
  before->MoveTo(2);
  EXPECT_EQ(before->GetName(), u"b");
  EXPECT_EQ(kids->GetName(), u"b");  // the cursor itself does not move
  kids->Last();
  Cursor after = kids->InsertAfter(u"z", u"");
  EXPECT_EQ(after->GetName(), u"z");
  EXPECT_EQ(after->GetIndex(), after->GetCount() - 1);
  // The current node is still c, so f goes inside it, ahead of the text 3.
  Cursor first = kids->InsertFirstChild(u"f", u"");
  EXPECT_EQ(first->GetIndex(), 0);
  EXPECT_EQ(kids->GetRootCursor()->GetNodeXML(), u"<root><a>1</a><x>X</x><b>2</b><c><f/>3</c><z/></root>\n");
  // Without a current node, or on a node without parent: none.
  Cursor none = Load(kThree)->Select(u"nothing");
  EXPECT_FALSE(none->InsertBefore(u"x", u""));
  EXPECT_FALSE(none->InsertAfter(u"x", u""));
  EXPECT_FALSE(none->InsertFirstChild(u"x", u""));
  // In the DOM an attribute has no parent node, so there is no place for a sibling.
  Cursor attr = Load(u"<r a=\"1\"/>")->Select(u"@a");
  EXPECT_FALSE(attr->InsertBefore(u"x", u""));
  // On an empty cursor they start a document.
  Cursor fresh = MakeCom<TXMLCursor>();
  EXPECT_EQ(fresh->InsertAfter(u"Doc", u"")->GetName(), u"Doc");
}

TEST(XMLCursor, Deleting) {
  Cursor kids = Load(kThree)->Select(u"*");
  kids->Last();
  kids->Delete();
  // After the last node is deleted, the one before it becomes current: index 2 turns into 1.
  EXPECT_EQ(kids->GetIndex(), 1);
  EXPECT_EQ(kids->GetName(), u"b");
  kids->First();
  kids->Delete();  // the next node becomes current
  EXPECT_EQ(kids->GetIndex(), 0);
  EXPECT_EQ(kids->GetName(), u"b");
  // Only b was left, so the selection is now empty: index -1 and at the end.
  kids->Delete();
  EXPECT_EQ(kids->GetIndex(), -1);
  EXPECT_TRUE(kids->GetEOF());
  EXPECT_EQ(kids->GetName(), u"");
  EXPECT_EQ(kids->GetRootCursor()->GetNodeXML(), u"<root/>\n");
}

TEST(XMLCursor, ARemovedNodeIsStillReadThroughAnotherCursor) {
  Cursor root = Load(u"<r><item id=\"1\"><v>one</v></item><item id=\"2\"/></r>");
  Cursor reader = root->Select(u"item");
  Cursor deleter = root->Select(u"item[@id='1']");
  // This deletes the node the reader stands on. The reader must keep that detached subtree alive
  // and readable until it moves; only then does it see the remaining item 2.
  deleter->Delete();
  EXPECT_EQ(reader->GetName(), u"item");
  EXPECT_EQ(reader->GetValue(u"v"), u"one");
  EXPECT_EQ(reader->GetValue(u"@id"), u"1");
  EXPECT_EQ(reader->Select(u"*")->GetName(), u"v");
  EXPECT_EQ(reader->GetCount(), 1);  // the selection followed the removal
  reader->First();
  EXPECT_EQ(reader->GetValue(u"@id"), u"2");
}

TEST(XMLCursor, LoadingIntoASharedDocumentKeepsOtherCursorsNodes) {
  Cursor a = Load(u"<old><x>1</x></old>");
  Cursor x = a->Select(u"x");
  Cursor root = a->GetRootCursor();
  // Loads into the same document object. The cursor x holds a node of the old tree, which must
  // outlive the replacement.
  a->LoadXML(u"<new/>");
  EXPECT_EQ(x->GetValue(u"."), u"1");
  EXPECT_EQ(x->GetName(), u"x");
  EXPECT_EQ(a->GetName(), u"new");
  EXPECT_EQ(root->GetCount(), 1);  // the document's own list follows the load
  root->First();
  EXPECT_EQ(root->GetName(), u"new");
}

TEST(XMLCursor, ReplaceWithXMLCursor) {
  Cursor kids = Load(kThree)->Select(u"*");
  kids->MoveTo(1);
  Cursor other = Load(u"<o><p/><q/></o>")->Select(u"*");
  // The current node b gives way to the whole selection, in order, so p and q take its place
  // between a and c.
  kids->ReplaceWithXMLCursor(other.get());
  EXPECT_EQ(Names(kids), (std::vector<WideString>{u"a", u"p", u"q", u"c"}));
  // Names left the cursor at the end, so it has to be repositioned first.
  kids->First();
  EXPECT_EQ(kids->GetIndex(), 0);
  EXPECT_EQ(kids->GetName(), u"a");
  // An other cursor without selection removes the node.
  kids->MoveTo(1);
  kids->ReplaceWithXMLCursor(MakeCom<TXMLCursor>().get());
  EXPECT_EQ(Names(kids), (std::vector<WideString>{u"a", u"q", u"c"}));
  // A null cursor is accepted without an error, unlike calling this on a cursor that has no
  // document, as below.
  kids->ReplaceWithXMLCursor(nullptr);
  EXPECT_EQ(MessageOf([] { MakeCom<TXMLCursor>()->ReplaceWithXMLCursor(MakeCom<TXMLCursor>().get()); }),
            u"TXMLCursor.ReplaceWithXMLCursor - FXMLDOMDocument = nil");
}

TEST(XMLCursor, AppendXMLCursor) {
  Cursor two = Load(u"<o><p a=\"1\"><i/></p><q/></o>")->Select(u"*");
  // An empty cursor would have to make the appended nodes its document's top level, which can hold
  // just one element; two are refused.
  EXPECT_EQ(MessageOf([&] { MakeCom<TXMLCursor>()->AppendXMLCursor(two.get()); }),
            u"TXMLCursor.AppendXMLCursor - Cannot add XMLCursor to current since it has more than one "
            u"element.");
  Cursor one = MakeCom<TXMLCursor>();
  // The first append supplies the root element i; the second then finds a current node and adds p
  // beneath it.
  one->AppendXMLCursor(two->Select(u"i").get());
  one->AppendXMLCursor(Load(u"<o><p a=\"1\"><i/></p></o>")->Select(u"p").get());
  EXPECT_EQ(one->GetName(), u"i");
  EXPECT_EQ(one->GetNodeXML(), u"<i><p a=\"1\"><i/></p></i>\n");
  // Appending a cursor's own children copies them once.
  Cursor self = Load(u"<r><a/><b/></r>");
  // The source selection covers the very children being added to, so it must not pick up the
  // copies as they arrive: two children become four.
  self->AppendXMLCursor(self->Select(u"*").get());
  EXPECT_EQ(self->GetNodeXML(), u"<r><a/><b/><a/><b/></r>\n");
  self->AppendXMLCursor(nullptr);
  self->AppendXMLCursor(MakeCom<TXMLCursor>().get());
  EXPECT_EQ(self->Select(u"*")->GetCount(), 4);
}

TEST(XMLCursor, RootPrefixesWorkInEveryCursorOfTheDocument) {
  Cursor c = Load(u"<r xmlns:a=\"urn:a\"><a:item>1</a:item><a:item>2</a:item></r>");
  // The prefix is declared only in the document's root element. Paths can use it without
  // registering it, from cursors on the root, on an item or over the document's top level.
  EXPECT_EQ(c->Select(u"a:item")->GetCount(), 2);
  Cursor root = c->GetRootCursor();
  EXPECT_EQ(root->GetName(), u"r");
  EXPECT_EQ(root->Select(u"a:item")->GetCount(), 2);
  EXPECT_EQ(c->Select(u"a:item")->Select(u"../a:item")->GetCount(), 2);
  EXPECT_EQ(c->Select(u"a:item[2]")->GetValue(u"."), u"2");
}

TEST(XMLCursor, TextForms) {
  Cursor root = Load(u"<r><a><b>t</b></a></r>");
  Cursor a = root->Select(u"a");
  Cursor b = a->Select(u"b");
  EXPECT_EQ(root->GetNodeXML(), u"<r><a><b>t</b></a></r>\n");
  EXPECT_EQ(root->GetXML(), u"<r><a><b>t</b></a></r>\n");
  EXPECT_EQ(a->GetNodeXML(), u"<a><b>t</b></a>");
  // GetXML gives the text of the current node's parent, GetNodeXML that of the node itself. For
  // the root element the parent is the document, so above both give the same text, ending in a
  // line break that a nested element's text lacks.
  EXPECT_EQ(a->GetXML(), u"<r><a><b>t</b></a></r>");
  EXPECT_EQ(b->GetXML(), u"<a><b>t</b></a>");
  Cursor decl = Load(u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>");
  EXPECT_EQ(decl->GetNodeXML(), u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>\n");
  // A root cursor ranges over the document's top-level nodes, where the XML declaration comes
  // first.
  EXPECT_EQ(decl->GetRootCursor()->GetName(), u"xml");
}

TEST(XMLCursor, PrettyXML) {
  Cursor root = Load(u"<r k=\"v\"><a><b>t</b></a><!--gone--></r>");
  // Pretty output leaves comments out, indents by two blanks per level and ends with a line break
  // even for a nested node.
  EXPECT_EQ(root->PrettyXML(), u"<r k=\"v\">\n  <a>\n    <b>t</b>\n  </a>\n</r>\n");
  EXPECT_EQ(root->Select(u"a/b")->PrettyXML(), u"<b>t</b>\n");
}

TEST(XMLCursor, LoadErrors) {
  WideString folder = TestFolder("load");
  ASSERT_TRUE(win::ForceDirectories(folder));
  WideString missing = folder + u"\\missing.xml";
  WideString m = MessageOf([&] { MakeCom<TXMLCursor>()->Load(missing); });
  EXPECT_EQ(m.substr(0, m.find(u"\r\n")), u"TXMLCursor.Load FileName[" + missing + u"] does not exists");
  EXPECT_NE(m.find(u"\r\nError "), WideString::npos);

  WideString bad = folder + u"\\bad.xml";
  std::ofstream(win::MapPath(bad)) << "<r>\n<a>\n</b>\n</r>\n";
  Cursor c = Load(u"<before/>");
  m = MessageOf([&] { c->Load(bad); });
  std::vector<WideString> lines;
  // Splits at each CR LF and keeps the piece after the last one, so a trailing line break would
  // show up as a fifth, empty entry.
  for (size_t p = 0;;) {
    size_t e = m.find(u"\r\n", p);
    lines.push_back(m.substr(p, e == WideString::npos ? WideString::npos : e - p));
    if (e == WideString::npos) break;
    p = e + 2;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], u"TXMLCursor.Load FileName: \"" + bad + u"\"");
  // "Error %d on line %d, char %d in "%s"": checked field by field.
  int code = 0, line = 0, col = 0;
  std::string second = U8(lines[1]);
  char url[512] = {};
  // The width 511 leaves room for the terminating zero in the 512-byte buffer. A result of 4 means
  // that each field was converted.
  ASSERT_EQ(std::sscanf(second.c_str(), "Error %d on line %d, char %d in \"%511[^\"]\"", &code, &line, &col, url), 4)
      << second;
  EXPECT_NE(code, 0);
  EXPECT_EQ(line, 3);
  EXPECT_GT(col, 0);
  EXPECT_EQ(W(url), bad);
  EXPECT_EQ(lines[2], u"</b>");
  // The parser's wording of the reason is not pinned down, only that there is one.
  EXPECT_FALSE(lines[3].empty());
  // The failed load left the cursor as it was.
  EXPECT_EQ(c->GetName(), u"before");

  m = MessageOf([] { Load(u"<a><b></a>"); });
  EXPECT_EQ(m.substr(0, 6), u"Error ");
  // Text loaded from a string has no file name, so the quotes stay empty, and the offending source
  // line follows.
  EXPECT_NE(m.find(u" in \"\"\r\n<a><b></a>\r\n"), WideString::npos) << U8(m);
}

TEST(XMLCursor, LoadAndSaveFiles) {
  WideString folder = TestFolder("save");
  WideString file = folder + u"\\deep\\er\\doc.xml";
  // The declared encoding is not UTF-8, so the accented letter has to survive being written and
  // read back as ISO-8859-1.
  Cursor c = Load(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\u00e9</r>");
  c->Save(file);
  EXPECT_TRUE(win::FileExists(file));
  Cursor back = MakeCom<TXMLCursor>();
  back->Load(file);
  EXPECT_EQ(back->GetValue(u"."), u"\u00e9");
  EXPECT_EQ(back->GetName(), u"r");
  // A bare file name has no directory part, and the attempt to create an empty directory path is
  // what fails.
  EXPECT_EQ(MessageOf([&] { c->Save(u"bare.xml"); }),
            u"TXMLCursor.Save FileName: \"bare.xml\"\r\nCannot Create Blank Directory");
}

TEST(XMLCursor, ForceDirectories) {
  WideString folder = TestFolder("force");
  ForceDirectoriesW(folder + u"\\a\\b\\");
  EXPECT_TRUE(win::DirectoryExists(folder + u"\\a\\b"));
  // A bare drive has nothing to create and must pass without an error; a trailing backslash, as
  // above, is accepted too.
  ForceDirectoriesW(u"C:");
  EXPECT_EQ(MessageOf([] { ForceDirectoriesW(u""); }), u"Cannot Create Blank Directory");
  EXPECT_EQ(MessageOf([] { ForceDirectoriesW(u"rel\\sub"); }), u"Cannot Create Blank Directory");
}

TEST(XMLCursor, AClientDocumentWithAnExternalEntityStaysUnexpanded) {
  std::string secret = ::testing::TempDir() + "cursor_secret.txt";
  std::ofstream(secret) << "TOP-SECRET";
  Cursor c = Load(W("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>"));
  EXPECT_EQ(c->GetValue(u".").find(u"TOP-SECRET"), WideString::npos);
  EXPECT_EQ(c->GetXML().find(u"TOP-SECRET"), WideString::npos);
  // The document loads, and the entity reference is written out again as a reference instead of
  // the content of the file it names.
  EXPECT_NE(c->GetNodeXML().find(u"&x;"), WideString::npos);
}

TEST(XMLCursor, LoadsAndSavesAreTimedIntoTheStatistics) {
  WideString folder = TestFolder("stats");
  TStats stats;
  // Points a process-wide variable at a local object. It must be reset before this test returns,
  // or later loads would write into a destroyed object.
  XMLDocumentStats = &stats;
  Cursor c = Load(u"<r/>");  // LoadXML is not timed
  EXPECT_EQ(stats.Count.load(), 0);
  c->Save(folder + u"\\s.xml");
  c->Load(folder + u"\\s.xml");
  EXPECT_THROW(c->Load(folder + u"\\missing.xml"), Exception);  // booked as well
  // One save, one load and one failed load make three.
  EXPECT_EQ(stats.Count.load(), 3);
  EXPECT_GE(stats.Total.load(), stats.Last.load());
  // The flag and the pointer each switch timing off on their own: neither of the next two loads
  // raises the count.
  XMLStatsActive = false;
  c->Load(folder + u"\\s.xml");
  XMLStatsActive = true;
  XMLDocumentStats = nullptr;
  c->Load(folder + u"\\s.xml");
  EXPECT_EQ(stats.Count.load(), 3);
}

TEST(XMLCursor, LateBoundCallsAndStatuses) {
  Cursor c = Load(u"<r><a>1</a></r>");
  TComPtr<IDispatch> d = c.As<IDispatch>();
  ASSERT_TRUE(d);
  // Late-bound names are matched ignoring case.
  EXPECT_EQ(DispCall(d.get(), u"getvalue", {Variant(WideString(u"a"))}).ToString(), u"1");
  EXPECT_EQ(DispCall(d.get(), u"GetCount").ToInteger(), 1);
  try {
    c->MoveTo(4);
    FAIL();
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), u"TXMLCursor.MoveTo - Index out of range: 4/1");
  }
  EXPECT_TRUE(c.As<IXMLCursorNodes>());
  EXPECT_FALSE(c->GetDocument().As<IXMLCursor>());
}

// A node text holding characters XML 1.0 forbids still gives XML that reads
// back: each is written as U+FFFD.
TEST(XMLCursor, GetXMLIsAlwaysWellFormed) {
  Cursor c = Load(u"<r><a>x</a></r>");
  c->Select(u"a")->SetValue(u".", u"bad\u0001\u001Bend");
  c->SetAttribute(u"at", u"q\u0002");
  // The first text is the whole document, the second only the element a; the path //a finds the
  // node in both.
  for (const WideString& xml : {c->GetXML(), c->Select(u"a")->GetNodeXML()}) {
    Cursor back = MakeCom<TXMLCursor>();
    ASSERT_NO_THROW(back->LoadXML(xml)) << U8(xml);
    EXPECT_EQ(back->GetValue(u"//a"), u"bad\uFFFD\uFFFDend") << U8(xml);
  }
  Cursor back = MakeCom<TXMLCursor>();
  back->LoadXML(c->GetXML());
  EXPECT_EQ(back->GetValue(u"/r/@at"), u"q\uFFFD");
}

// Cursors of many threads over one shared document: reading, writing out and
// transforming it at once give every thread the same texts as one thread alone.
TEST(XMLCursor, ThreadsReadOneSharedDocument) {
  std::u16string text = u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root v=\"\u00e9\">";
  for (int i = 0; i < 40; ++i) text += u"<item n=\"" + IntToStrW(i) + u"\"><name>x\u00e9</name></item>";
  text += u"</root>";
  Cursor shared = Load(text);
  const WideString whole = shared->GetXML();  // the root's parent: the whole document
  const WideString pretty = shared->PrettyXML();
  const WideString node = shared->Select(u"item[@n='7']/name")->GetNodeXML();
  constexpr int kThreads = 16;
  std::vector<Cursor> cursors;
  // A cursor has a position of its own, so each thread gets one, made before the threads start;
  // only the document is shared.
  for (int t = 0; t < kThreads; ++t) cursors.push_back(shared->Select(u"."));
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      Cursor& c = cursors[size_t(t)];
      for (int k = 0; k < 60; ++k) {
        // The thread number shifts the sequence, so different kinds of reading overlap. In 60
        // rounds each thread runs each of the four cases 15 times.
        switch ((t + k) % 4) {
          case 0:
            // Mismatches are added to an atomic counter, each comparison counting as 0 or 1, and
            // judged once after the join.
            wrong += c->GetXML() != whole;
            break;
          case 1:
            wrong += c->PrettyXML() != pretty;
            break;
          case 2:
            wrong += c->Select(u"//item[@n='7']/name")->GetNodeXML() != node;
            break;
          default:
            wrong += c->Select(u"/root/item")->GetCount() != 40 || c->GetValue(u"item/name") != u"x\u00e9";
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared->GetXML(), whole);
}
