// The reader of this layer's small XML files (type libraries, the class registry).
#include <gtest/gtest.h>

#include <string>

#include "platform/com/MiniXml.h"

namespace {

// An element as one line: name, attributes in name order, then children.
std::string Dump(const comdetail::XElement& e) {
  // Recurses depth first, so <a><b/><c/></a> gives "a (b, c)". Character data is not printed.
  std::string out = e.name;
  for (const auto& [name, value] : e.attrs) out += " " + name + "=[" + value + "]";
  if (!e.children.empty()) {
    out += " (";
    // The separator goes before each child but the first, which leaves no trailing comma.
    for (size_t i = 0; i < e.children.size(); ++i) out += (i ? ", " : "") + Dump(e.children[i]);
    out += ")";
  }
  return out;
}

// What a text reads as: the tree, or "refused".
std::string Read(const std::string& text) {
  // The tree is dumped only when ReadDocument returns true, so whatever a refused text left in
  // root stays out of the result.
  comdetail::XElement root;
  return comdetail::XReader(text).ReadDocument(root) ? Dump(root) : "refused";
}

// Dump shows names, attributes and children only, so the rows with text, CDATA, comments or
// processing instructions prove that these are accepted and add no child. In the ISO-8859-1 row
// the single byte E9 must come out as the UTF-8 pair C3 A9, which shows that the declared encoding
// is applied.
TEST(MiniXml, WellFormedFilesReadAsTheirTree) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a/>", "a"},
      {"<a></a>", "a"},
      {"  \r\n<a/>\n", "a"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x=\"1\"/>", "a x=[1]"},
      {"<a x='1' y = \"2\" />", "a x=[1] y=[2]"},
      {"<a x=\"&amp;&lt;&gt;&quot;&apos;\"/>", "a x=[&<>\"']"},
      {"<a x=\"it's\" y='say \"hi\"'/>", "a x=[it's] y=[say \"hi\"]"},
      {"<a x=\"\"/>", "a x=[]"},
      {"<a x=\"caf\xC3\xA9 \xF0\x9F\x98\x80\"/>", "a x=[caf\xC3\xA9 \xF0\x9F\x98\x80]"},
      {"<!-- before --><a><!-- inside --><b/><?pi data?>text<c k=\"v\"><d/></c></a><!-- after -->",
       "a (b, c k=[v] (d))"},
      {"<a>text &amp; more<b/>tail</a>", "a (b)"},
      {"<Type.Lib_1 my-attr=\"v\" ns:x=\"1\" xmlns:ns=\"urn:x\"/>", "Type.Lib_1 my-attr=[v] ns:x=[1] xmlns:ns=[urn:x]"},
      {"<a><b><c><d/></c></b><b/></a>", "a (b (c (d)), b)"},
      {"<a\n x=\"1\"\n/>", "a x=[1]"},
      {"\xEF\xBB\xBF<a/>", "a"},
      {"<a/>\n<?pi x?>\n<!-- end -->\n", "a"},
      // What XML says of references, names, blanks and encodings.
      {"<a><![CDATA[<b/>]]></a>", "a"},
      {"<a x=\"&#65;&#x42;\"/>", "a x=[AB]"},
      {"<caf\xC3\xA9/>", "caf\xC3\xA9"},
      {"<a x=\"a\tb\nc\"/>", "a x=[a b c]"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a x=\"\xE9\"/>", "a x=[\xC3\xA9]"},
  };
  // The text is streamed into the message because the rows have no other label.
  for (const auto& [text, tree] : cases) EXPECT_EQ(Read(text), tree) << text;
}

// Covers a missing or second root, unclosed or crossed tags, bad attributes, unknown references
// and any DOCTYPE in the table. The last row holds the byte E9 with no encoding declared; alone it
// is not valid UTF-8, so it must be refused here although the ISO-8859-1 row above accepts it.
TEST(MiniXml, MalformedTextIsRefused) {
  const char* cases[] = {
      "",
      "   ",
      "<!-- only a comment -->",
      "<a",
      "<a>",
      "<a x=\"1\">",
      "<a></b>",
      "<a><b></a>",
      "<a/><b/>",
      "</a>",
      "<>",
      "<a x/>",
      "<a x=1/>",
      "<a x=\"1/>",
      "<a x=\"&unknown;\"/>",
      "<a x=\"&amp\"/>",
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a x=\"&e;\"/>",
      "<a/>junk",
      "junk<a/>",
      "<a/><!-- not closed",
      "<a>x & y</a>",
      "<a>&nbsp;</a>",
      "<a x=\"<\"/>",
      "<a x=\"1\" x=\"2\"/>",
      "<a x=\"1\"y=\"2\"/>",
      "<1a/>",
      "<a x=\"\xE9\"/>",
  };
  for (const char* text : cases) EXPECT_EQ(Read(text), "refused") << text;
}

}  // namespace
