// The page benchmark's transformation alone (../shared/bench's stylesheet
// on its /document/VEHICLES/VEHICLE rows, 10 and 1,000 of them): the
// compute floor's calls (xsltApplyStylesheet and xsltSaveResultToString on
// a document built as floor_compute.c builds it) against xml::Stylesheet,
// which the framework's pages go through, on the same document.
#include <benchmark/benchmark.h>
#include <libxml/tree.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include <string>

#include "platform/xml/Xslt.h"

namespace {

// Times one stylesheet over generated vehicle rows by two routes, direct libxslt calls and
// xml::Stylesheet. Both benchmarks compile the stylesheet and build their tree with Rows before
// the timed loop, so a pass covers only the transformation, the writing of the HTML and the
// release of what that pass made. The row count comes from the benchmark's argument.
const char16_t* const kStylesheet =
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    u"<xsl:output method=\"html\" encoding=\"UTF-8\"/>\n"
    u"<xsl:template match=\"/\">\n"
    u"<html><head><title>Vehicles</title></head><body>\n"
    u"<h1>Vehicles (<xsl:value-of select=\"count(//VEHICLE)\"/>)</h1>\n"
    u"<table><tr><th>Id</th><th>Make</th><th>Model</th><th>Year</th><th>Price</th><th>Site</th></tr>\n"
    u"<xsl:for-each select=\"//VEHICLE\"><tr>\n"
    u"<td><xsl:value-of select=\"ID\"/></td><td><xsl:value-of select=\"MAKE\"/></td><td><xsl:value-of "
    u"select=\"MODEL\"/></td>\n"
    u"<td><xsl:value-of select=\"YEAR\"/></td><td><xsl:value-of select=\"format-number(PRICE, '#,##0.00')\"/></td>"
    u"<td><xsl:value-of select=\"SITE\"/></td>\n"
    u"</tr></xsl:for-each></table></body></html>\n"
    u"</xsl:template>\n"
    u"</xsl:stylesheet>\n";

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// The rows as floor_compute.c writes them.
xmlDocPtr Rows(int rows) {
  // Rows count from 1, so row 1 takes the second entry of each list (Renault, LOMME) and row 3
  // takes Peugeot and BETHUNE.
  static const char* const makes[] = {"Peugeot", "Renault", "Volkswagen"};
  static const char* const sites[] = {"RONCQ", "LOMME", "CHAPELLE", "BETHUNE", "ROUBAIX"};
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  xmlNodePtr root = xmlNewNode(nullptr, X("document"));
  // From here the document owns the root and all that is added below it, so one xmlFreeDoc
  // releases the whole tree.
  xmlDocSetRootElement(doc, root);
  xmlNodePtr list = xmlNewChild(root, nullptr, X("VEHICLES"), nullptr);
  for (int i = 1; i <= rows; ++i) {
    xmlNodePtr v = xmlNewChild(list, nullptr, X("VEHICLE"), nullptr);
    // Row 4 gives Renault, Model 4, 1999, 5676.25 and ROUBAIX: 4 * 7919 is 31676, which leaves
    // 3676 after the modulo.
    const std::string fields[] = {std::to_string(i),
                                  makes[i % 3],
                                  "Model " + std::to_string(i % 7),
                                  std::to_string(1995 + i % 12),
                                  std::to_string(2000 + (i * 7919) % 28000) + ".25",
                                  sites[i % 5]};
    // Same order as fields, since the loop below pairs the two by index.
    const char* names[] = {"ID", "MAKE", "MODEL", "YEAR", "PRICE", "SITE"};
    for (int f = 0; f < 6; ++f) xmlNewTextChild(v, nullptr, X(names[f]), X(fields[f].c_str()));
  }
  return doc;
}

void BM_FloorTransform(benchmark::State& state) {
  std::string text = WideToUtf8(kStylesheet);
  // The compiled stylesheet takes over the document parsed here, and xsltFreeStylesheet releases
  // both.
  xsltStylesheetPtr style =
      xsltParseStylesheetDoc(xmlReadMemory(text.data(), int(text.size()), "vehicles.xsl", nullptr, 0));
  xmlDocPtr doc = Rows(int(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr result = xsltApplyStylesheet(style, doc, nullptr);
    xmlChar* out = nullptr;
    int len = 0;
    // The output method and encoding are read from the stylesheet, which is why it is passed with
    // the result. The buffer is allocated for the caller and freed on each pass.
    xsltSaveResultToString(&out, &len, result, style);
    benchmark::DoNotOptimize(len);
    xmlFree(out);
    xmlFreeDoc(result);
  }
  xmlFreeDoc(doc);
  xsltFreeStylesheet(style);
}
BENCHMARK(BM_FloorTransform)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_StylesheetTransform(benchmark::State& state) {
  auto style = xml::Stylesheet::FromText(kStylesheet);
  xml::DocumentPtr doc = xml::Document::Adopt(Rows(int(state.range(0))));
  for (auto _ : state) {
    // One call does both steps that the floor loop spells out, transforming and serialising, and
    // the returned string is released within the timed pass.
    std::string html = style->TransformToUtf8(doc->DocumentNode());
    benchmark::DoNotOptimize(html.size());
  }
}
BENCHMARK(BM_StylesheetTransform)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
