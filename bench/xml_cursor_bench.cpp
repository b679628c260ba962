// XPath selection and value reads through the XML cursor against the same
// work on raw libxml2, over one document of 1000 items.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include "foundation/XMLCursor.h"

namespace {

// Builds one catalog in memory and times three pairs of jobs on it, cursor against raw calls: a
// filtered select that reads two values per match, a select that only counts, and a repeated read
// from one fixed item. Parsing happens before each timed loop, so it is not measured, and both
// halves of a pair use the same XPath. The raw half goes through Raw, which owns the document and
// one XPath context that is pointed at a new start node for each evaluation.
std::string DocumentText() {
  std::string s = "<catalog>";
  // Prices start again after 997 items: item 996 costs 996, item 997 costs 0 and item 999 costs 2.
  for (int i = 0; i < 1000; ++i)
    s += "<item id=\"" + std::to_string(i) + "\"><name>Item " + std::to_string(i) + "</name><price>" +
         std::to_string(i % 997) + "</price></item>";
  return s + "</catalog>";
}

struct Raw {
  xmlDocPtr doc;
  xmlXPathContextPtr ctx;
  Raw() {
    std::string t = DocumentText();
    doc = xmlReadMemory(t.data(), int(t.size()), nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NODICT);
    ctx = xmlXPathNewContext(doc);
  }
  ~Raw() {
    // The context refers to the document, so it goes first.
    xmlXPathFreeContext(ctx);
    xmlFreeDoc(doc);
  }
  // Relative paths start at the context's node, so it is set on each call. The caller frees the
  // result with xmlXPathFreeObject.
  xmlXPathObjectPtr Eval(xmlNodePtr node, const char* xpath) {
    ctx->node = node;
    return xmlXPathEvalExpression(BAD_CAST xpath, ctx);
  }
  // The text of the first node XPath finds from Node.
  std::string Value(xmlNodePtr node, const char* xpath) {
    xmlXPathObjectPtr r = Eval(node, xpath);
    std::string out;
    if (r->nodesetval && r->nodesetval->nodeNr > 0) {
      // Returns a fresh allocation for elements and attributes alike, so the text is copied before
      // xmlFree.
      xmlChar* c = xmlNodeGetContent(r->nodesetval->nodeTab[0]);
      out = reinterpret_cast<const char*>(c);
      xmlFree(c);
    }
    xmlXPathFreeObject(r);
    return out;
  }
};

TComPtr<IXMLCursor> CursorOnDocument() {
  TComPtr<IXMLCursor> c = MakeCom<TXMLCursor>();
  c->LoadXML(Utf8ToWide(DocumentText()));
  return c;
}

void BM_SelectAndRead_Cursor(benchmark::State& state) {
  TComPtr<IXMLCursor> root = CursorOnDocument();
  for (auto _ : state) {
    size_t total = 0;
    // Items 901 to 996 match, so each pass reads 96 rows.
    for (TComPtr<IXMLCursor> c = root->Select(u"item[price > 900]"); !c->GetEOF(); c->Next())
      total += c->GetValue(u"name").size() + c->GetValue(u"@id").size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SelectAndRead_Cursor);

void BM_SelectAndRead_Libxml2(benchmark::State& state) {
  Raw raw;
  xmlNodePtr root = xmlDocGetRootElement(raw.doc);
  for (auto _ : state) {
    size_t total = 0;
    xmlXPathObjectPtr r = raw.Eval(root, "item[price > 900]");
    // Value moves the context's node inside this loop, but r keeps its own list of matches, and
    // the next pass sets the node back to root.
    for (int i = 0; r->nodesetval && i < r->nodesetval->nodeNr; ++i) {
      xmlNodePtr n = r->nodesetval->nodeTab[i];
      total += raw.Value(n, "name").size() + raw.Value(n, "@id").size();
    }
    xmlXPathFreeObject(r);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_SelectAndRead_Libxml2);

void BM_Select_Cursor(benchmark::State& state) {
  TComPtr<IXMLCursor> root = CursorOnDocument();
  // Matches ids 3, 13 and so on up to 993: 100 names.
  for (auto _ : state) benchmark::DoNotOptimize(root->Select(u"item[@id mod 10 = 3]/name")->GetCount());
}
BENCHMARK(BM_Select_Cursor);

void BM_Select_Libxml2(benchmark::State& state) {
  Raw raw;
  xmlNodePtr root = xmlDocGetRootElement(raw.doc);
  for (auto _ : state) {
    xmlXPathObjectPtr r = raw.Eval(root, "item[@id mod 10 = 3]/name");
    benchmark::DoNotOptimize(r->nodesetval ? r->nodesetval->nodeNr : 0);
    xmlXPathFreeObject(r);
  }
}
BENCHMARK(BM_Select_Libxml2);

void BM_ValueRead_Cursor(benchmark::State& state) {
  // XPath counts from 1, so this is the item with id 499.
  TComPtr<IXMLCursor> item = CursorOnDocument()->Select(u"item[500]");
  for (auto _ : state) benchmark::DoNotOptimize(item->GetValue(u"name"));
}
BENCHMARK(BM_ValueRead_Cursor);

void BM_ValueRead_Libxml2(benchmark::State& state) {
  Raw raw;
  xmlXPathObjectPtr r = raw.Eval(xmlDocGetRootElement(raw.doc), "item[500]");
  xmlNodePtr item = r->nodesetval->nodeTab[0];
  for (auto _ : state) benchmark::DoNotOptimize(raw.Value(item, "name"));
  xmlXPathFreeObject(r);
}
BENCHMARK(BM_ValueRead_Libxml2);

}  // namespace
