/*
 * Checks that AppendHtml appends to a string the same text that libxml2's own HTML writer gives
 * for the same tree. Trees builds the input at random: Make starts a document, and Node and
 * Element call each other to fill it. LibxmlHtml gives the expected text, and the first test
 * compares both results with formatting off and on. The second test uses a small hand-made tree to
 * check the skipped element and the refusal, which returns false and leaves the string as it was.
 */
#include "platform/xml/HtmlOutput.h"

#include <gtest/gtest.h>
#include <libxml/HTMLtree.h>
#include <libxml/parserInternals.h>

#include <random>
#include <string>
#include <vector>

using namespace xml;

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// What libxml2's own writer makes of Doc.
std::string LibxmlHtml(xmlDocPtr doc, int format) {
  // No encoder is given, so the buffer keeps UTF-8. Its content belongs to the buffer, which is
  // why the text is copied before the close.
  xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
  htmlDocContentDumpFormatOutput(buf, doc, nullptr, format);
  std::string text(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
  xmlOutputBufferClose(buf);
  return text;
}

// Trees of every kind of node the HTML writer meets, made at random from a
// fixed seed: block, inline, empty, raw-text and unknown elements in any
// case, names starting with "p", texts to escape or written raw, URI and
// boolean attributes, comments, processing instructions, entity references,
// CDATA, a DOCTYPE, prefixed names.
class Trees {
 public:
  explicit Trees(unsigned seed) : random_(seed) {}

  xmlDocPtr Make() {
    xmlDocPtr doc = Pick(2) ? htmlNewDocNoDtD(nullptr, nullptr) : xmlNewDoc(X("1.0"));
    if (Pick(4) == 0) {
      static const char* const ids[][2] = {{"-//W3C//DTD HTML 4.01//EN", "http://www.w3.org/TR/html4/strict.dtd"},
                                           {nullptr, "about:legacy-compat"},
                                           {nullptr, "sys\"id"},
                                           {"pub'x\"y", nullptr},
                                           {nullptr, nullptr}};
      const auto& id = ids[Pick(5)];
      xmlCreateIntSubset(doc, X("html"), id[0] ? X(id[0]) : nullptr, id[1] ? X(id[1]) : nullptr);
    }
    int tops = Pick(3);
    for (int i = 0; i < tops; ++i) xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), Node(doc, 0));
    return doc;
  }

  // These namespaces were made without a node, so xmlFreeDoc does not free them. Elements and
  // attributes point at them, so the documents must be freed before the Trees object goes.
  ~Trees() {
    for (xmlNsPtr ns : spaces_) xmlFreeNs(ns);
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  const char* Text() {
    static const char* const texts[] = {"",     "a",    "x<y & z>\"q\" 'a'", "\u00e9\u20ac", "  spaced  ", "\n",
                                        "\x01", "p&lt", "1,234.50",          "a]]>b"};
    return texts[Pick(10)];
  }

  xmlNodePtr Node(xmlDocPtr doc, int depth) {
    // From depth 4 on, an element comes only from half of kind 6, a chance of 1 in 12. With two
    // children on average that is 1/6 of an element per element, so the recursion dies out without
    // a fixed limit.
    int kind = depth >= 4 ? 1 + Pick(6) : Pick(10);
    switch (kind) {
      case 1: {
        xmlNodePtr t = xmlNewDocText(doc, X(Text()));
        // libxml2 recognises raw text by the address of this name, so the global itself must be
        // assigned and not a copy of its characters.
        if (Pick(4) == 0) t->name = xmlStringTextNoenc;
        return t;
      }
      case 2:
        return xmlNewDocComment(doc, X(Text()));
      case 3:
        return xmlNewDocPI(doc, X("pi"), Pick(2) ? X(Text()) : nullptr);
      case 4:
        return xmlNewReference(doc, X(Pick(2) ? "nbsp" : "&amp;"));
      case 5:
        return xmlNewCDataBlock(doc, X("c<d>&"), 5);
      case 6:
        if (Pick(2)) return xmlNewDocText(doc, X(Text()));
        [[fallthrough]];
      default:
        return Element(doc, depth);
    }
  }

  xmlNodePtr Element(xmlDocPtr doc, int depth) {
    static const char* const names[] = {"html",   "head",    "title",  "body",      "table",    "tr",     "td",
                                        "TH",     "p",       "pre",    "param",     "span",     "b",      "br",
                                        "HR",     "img",     "input",  "meta",      "script",   "style",  "div",
                                        "a",      "A",       "ul",     "Li",        "textarea", "option", "xmp",
                                        "iframe", "noembed", "custom", "plaintext", "font",     "form"};
    xmlNodePtr e = xmlNewDocNode(doc, nullptr, X(names[Pick(sizeof names / sizeof *names)]), nullptr);
    if (Pick(12) == 0) {
      // The namespace is referenced but not declared on the element. A declaration makes
      // AppendHtml return false, as the second test shows, and the first test asserts true for its
      // trees.
      spaces_.push_back(xmlNewNs(nullptr, X("urn:x"), Pick(2) ? X("x") : nullptr));
      e->ns = spaces_.back();
    }
    static const char* const attrs[] = {"href",    "HREF",     "src",    "action", "name",    "id",     "class",
                                        "checked", "Selected", "nowrap", "title",  "noshade", "nohref", "defer"};
    static const char* const values[] = {"", "a b", "http://x/\u00e9?a=1&b=\"2\"", "  lead", "\t\x7f", "x<y>"};
    int attributes = Pick(3);
    for (int i = 0; i < attributes; ++i) {
      xmlAttrPtr a = xmlNewProp(e, X(attrs[Pick(14)]), Pick(6) ? X(values[Pick(6)]) : nullptr);
      if (Pick(8) == 0) xmlAddChild(reinterpret_cast<xmlNodePtr>(a), xmlNewReference(doc, X("amp")));
      if (Pick(10) == 0) {
        spaces_.push_back(xmlNewNs(nullptr, X("urn:y"), X("y")));
        a->ns = spaces_.back();
      }
    }
    int children = Pick(5);
    for (int i = 0; i < children; ++i) xmlAddChild(e, Node(doc, depth + 1));
    return e;
  }

  // One sequence feeds all the choices, so adding or moving a Pick call changes the trees that
  // follow.
  std::mt19937 random_;
  std::vector<xmlNsPtr> spaces_;
};

}  // namespace

TEST(HtmlOutput, WritesWhatLibxml2WritesForEveryKindOfNode) {
  Trees trees(20261225);
  int written = 0;
  for (int i = 0; i < 4000; ++i) {
    xmlDocPtr doc = trees.Make();
    for (int format : {0, 1}) {
      std::string ours = "kept";
      ASSERT_TRUE(AppendHtml(doc, format != 0, nullptr, ours));
      std::string expected = LibxmlHtml(doc, format);
      ASSERT_EQ(ours, "kept" + expected) << "tree " << i << ", format " << format;
      // 4000 trees in two formats make 8000 comparisons. The floor of 7000 below keeps the test
      // from passing on mostly empty texts.
      written += !expected.empty();
    }
    xmlFreeDoc(doc);
  }
  EXPECT_GT(written, 7000);
}

TEST(HtmlOutput, LeavesNamespaceDeclarationsToLibxml2AndSkipsTheElementAsked) {
  xmlDocPtr doc = htmlNewDocNoDtD(nullptr, nullptr);
  xmlNodePtr html = xmlNewDocNode(doc, nullptr, X("html"), nullptr);
  xmlAddChild(reinterpret_cast<xmlNodePtr>(doc), html);
  xmlNodePtr head = xmlNewChild(html, nullptr, X("head"), nullptr);
  xmlNodePtr meta = xmlNewChild(head, nullptr, X("meta"), nullptr);
  xmlNewChild(head, nullptr, X("title"), X("T"));
  std::string out = "kept";
  ASSERT_TRUE(AppendHtml(doc, true, meta, out));
  EXPECT_EQ(out, "kept<html><head>\n<title>T</title>\n</head></html>\n");
  // Here the declaration is linked to head, so xmlFreeDoc frees it with the tree. The tree that
  // was just written is now refused, and "kept" shows that no partial text was left behind.
  xmlNewNs(head, X("urn:z"), X("z"));
  out = "kept";
  EXPECT_FALSE(AppendHtml(doc, true, nullptr, out));
  EXPECT_EQ(out, "kept");
  xmlFreeDoc(doc);
}
