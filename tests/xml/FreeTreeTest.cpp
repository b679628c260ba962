#include "platform/xml/FreeTree.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlmemory.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/xml/KeptNames.h"

using namespace xml;

namespace {

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// libxml2's memory functions replaced by ones that note every block made
// and freed while the scope lasts; the ones before are called through.
class Counted {
 public:
  Counted() {
    xmlMemGet(&free_, &malloc_, &realloc_, &strdup_);
    self_ = this;
    xmlMemSetup(Free, Malloc, Realloc, Strdup);
  }
  ~Counted() {
    xmlMemSetup(free_, malloc_, realloc_, strdup_);
    self_ = nullptr;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

  size_t Live() const { return live_.size(); }
  size_t Foreign() const { return foreign_; }

 private:
  static void* Malloc(size_t n) { return self_->Made(self_->malloc_(n)); }
  static void* Realloc(void* p, size_t n) {
    if (p) self_->live_.erase(p);
    return self_->Made(self_->realloc_(p, n));
  }
  static char* Strdup(const char* s) { return static_cast<char*>(self_->Made(self_->strdup_(s))); }
  static void Free(void* p) {
    if (p && !self_->live_.erase(p)) ++self_->foreign_;
    self_->free_(p);
  }
  void* Made(void* p) {
    if (p) live_.insert(p);
    return p;
  }

  static inline Counted* self_ = nullptr;
  xmlFreeFunc free_ = nullptr;
  xmlMallocFunc malloc_ = nullptr;
  xmlReallocFunc realloc_ = nullptr;
  xmlStrdupFunc strdup_ = nullptr;
  std::set<void*> live_;
  size_t foreign_ = 0;
};

xmlDocPtr Parse(const std::string& text, bool dictionary) {
  return xmlReadMemory(text.data(), int(text.size()), "doc.xml", nullptr, dictionary ? 0 : XML_PARSE_NODICT);
}

// A document without a dictionary whose elements point to kept names, as
// an extract makes them, with texts of both kinds and an attribute.
xmlDocPtr MadeWithKeptNames() {
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  xmlNodePtr root = xmlNewDocNode(doc, nullptr, X("ROOT"), nullptr);
  xmlDocSetRootElement(doc, root);
  for (int i = 0; i < 20; ++i) {
    xmlNodePtr row = xmlNewDocNode(doc, nullptr, X("ROW"), nullptr);
    xmlAddChild(root, row);
    const xmlChar* kept = KeptName(i % 2 ? "ID" : "NAME");
    xmlNodePtr cell = xmlNewDocNode(doc, nullptr, X("x"), nullptr);
    xmlFree(const_cast<xmlChar*>(cell->name));
    cell->name = kept;
    xmlAddChild(row, cell);
    xmlAddChild(cell, xmlNewDocText(doc, X("a longer text than a node holds in itself")));
    xmlAddChild(row, xmlNewDocText(doc, X("t")));
    if (i % 3 == 0) xmlNewProp(row, X("n"), X("v"));
  }
  return doc;
}

// What is left of the blocks made for a document once it is freed, and
// how many frees of blocks not made then (the kept names) it asked for.
struct TLeft {
  size_t live;
  size_t foreign;
};
template <typename Make>
TLeft FreedBy(void (*free)(xmlDocPtr), Make make) {
  Counted counted;
  xmlDocPtr doc = make();
  EXPECT_NE(doc, nullptr);
  EXPECT_GT(counted.Live(), 0u);
  free(doc);
  return {counted.Live(), counted.Foreign()};
}

}  // namespace

// Every block of a document, with or without a dictionary, with kept
// names, of every kind of node, is freed once, and the frees asked for are
// the ones xmlFreeDoc asks for.
TEST(FreeTree, FreesEveryBlockOfADocumentAsLibxml2Does) {
  const std::string texts[] = {
      "<r/>",
      "<r><a>text</a><a>text</a><b x='1' y='&amp;'>t<c/>u</b></r>",
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:a p:x='1'><b xmlns:q='urn:q'>t</b></p:a></r>",
      "<!DOCTYPE r [<!ENTITY e 'entity text'><!ATTLIST a id ID #IMPLIED>]><r><a id='i1'>&e;</a>"
      "<![CDATA[cdata]]><!--comment--><?pi data?></r>",
      "<!DOCTYPE r [<!ENTITY e 'entity text'>]><r><a>&e;</a><![CDATA[cdata]]><!--comment--><?pi data?></r>",
      "<?top pi?><!--top--><r><a xml:id='x1'>t</a></r><!--after-->",
      "<r>" + std::string(3000, 'x') + "<a><b><c><d>deep</d></c></b></a>tail</r>",
  };
  for (const std::string& text : texts)
    for (bool dictionary : {false, true}) {
      auto make = [&] { return Parse(text, dictionary); };
      TLeft ours = FreedBy(FreeDocument, make), theirs = FreedBy(xmlFreeDoc, make);
      EXPECT_EQ(ours.live, 0u) << text << (dictionary ? " with a dictionary" : "");
      EXPECT_EQ(ours.foreign, theirs.foreign) << text;
      EXPECT_EQ(theirs.live, 0u) << text;
    }
  // Names of its own under a document with a dictionary, met more than once.
  auto mixed = [] {
    xmlDocPtr doc = Parse("<r><a>t</a><a/></r>", true);
    for (int i = 0; i < 3; ++i) {
      xmlNodePtr own = xmlNewNode(nullptr, X("a"));
      xmlAddChild(own, xmlNewText(X("own")));
      xmlAddChild(xmlDocGetRootElement(doc), own);
    }
    return doc;
  };
  TLeft ownNames = FreedBy(FreeDocument, mixed);
  EXPECT_EQ(ownNames.live, 0u);
  EXPECT_EQ(ownNames.foreign, FreedBy(xmlFreeDoc, mixed).foreign);
  TLeft ours = FreedBy(FreeDocument, MadeWithKeptNames), theirs = FreedBy(xmlFreeDoc, MadeWithKeptNames);
  EXPECT_EQ(ours.live, 0u);
  EXPECT_EQ(ours.foreign, theirs.foreign);
  EXPECT_GT(ours.foreign, 0u);
  FreeDocument(nullptr);
}
