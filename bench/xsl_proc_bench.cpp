// A 1,000-row document turned into HTML through TXSLProc against the same
// work done with libxslt's own calls (xsltApplyStylesheet and
// xsltSaveResultToString, as xsltproc does) on the same files.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltutils.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/XMLCursor.h"
#include "foundation/XSLProc.h"

namespace {

const char* const kStylesheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"html\" encoding=\"ISO-8859-1\"/>"
    "<xsl:template match=\"/\"><html><head><title>Catalog</title></head><body><table>"
    "<xsl:apply-templates select=\"catalog/item\"/></table></body></html></xsl:template>"
    "<xsl:template match=\"item\"><tr class=\"{@kind}\"><td><xsl:value-of select=\"@id\"/></td>"
    "<td><xsl:value-of select=\"name\"/></td><td><xsl:value-of select=\"format-number(price, '0.00')\"/>"
    "</td></tr></xsl:template></xsl:stylesheet>";

std::string DocumentText(int items = 1000) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog>\n";
  for (int i = 0; i < items; ++i)
    s += "  <item id=\"" + std::to_string(i) + "\" kind=\"k" + std::to_string(i % 7) + "\"><name>Article \xC3\xA9 " +
         std::to_string(i) + "</name><price>" + std::to_string(i % 997) + ".5</price></item>\n";
  return s + "</catalog>\n";
}

// The two files, written once under the temporary folder.
struct Files {
  std::string folder = (std::filesystem::temp_directory_path() / "tavrik_xsl_bench").string();
  std::string xsl = folder + "/catalog.xsl";
  std::string xml = folder + "/catalog.xml";
  Files() {
    std::filesystem::create_directories(folder);
    std::ofstream(xsl, std::ios::binary) << kStylesheet;
    std::ofstream(xml, std::ios::binary) << DocumentText();
  }
  // The same path as the framework writes it: drive Z: is the root.
  static WideString Windows(const std::string& p) {
    WideString w = u"Z:" + Utf8ToWide(p);
    for (char16_t& c : w)
      if (c == u'/') c = u'\\';
    return w;
  }
};

const Files& TheFiles() {
  static Files f;
  return f;
}

// Serialises a transformation's result as a page would be sent, then frees it.
void SaveAndFree(xmlDocPtr result, xsltStylesheetPtr style) {
  xmlChar* out = nullptr;
  int len = 0;
  xsltSaveResultToString(&out, &len, result, style);
  benchmark::DoNotOptimize(len);
  xmlFree(out);
  xmlFreeDoc(result);
}

void BM_Libxslt(benchmark::State& state) {
  const Files& f = TheFiles();
  xsltStylesheetPtr style = xsltParseStylesheetFile(BAD_CAST f.xsl.c_str());
  xmlDocPtr doc = xmlReadFile(f.xml.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  for (auto _ : state) {
    xmlDocPtr result = xsltApplyStylesheet(style, doc, nullptr);
    SaveAndFree(result, style);
  }
  xmlFreeDoc(doc);
  xsltFreeStylesheet(style);
}
BENCHMARK(BM_Libxslt)->Unit(benchmark::kMicrosecond);

void BM_TXSLProc(benchmark::State& state) {
  const Files& f = TheFiles();
  TComPtr<IXSLProc> proc = MakeCom<TXSLProc>();
  proc->Load(Files::Windows(f.xsl));
  TComPtr<IXMLCursor> cursor = MakeCom<TXMLCursor>();
  cursor->Load(Files::Windows(f.xml));
  for (auto _ : state) {
    WideString html = proc->Process(cursor.get());
    benchmark::DoNotOptimize(html.size());
  }
}
BENCHMARK(BM_TXSLProc)->Unit(benchmark::kMicrosecond);

// A 10-row page transformed by many threads with one stylesheet, as the
// host's collections do: each transformation references and frees
// dictionaries, which libxml2 counts under one lock for the process.
void BM_SmallPageThreads(benchmark::State& state) {
  static xsltStylesheetPtr style;
  static xmlDocPtr doc;
  if (state.thread_index() == 0) {
    const Files& f = TheFiles();
    style = xsltParseStylesheetFile(BAD_CAST f.xsl.c_str());
    const std::string text = DocumentText(10);
    doc = xmlReadMemory(text.data(), int(text.size()), "small.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  }
  for (auto _ : state) {
    xsltTransformContextPtr ctxt = xsltNewTransformContext(style, doc);
    xmlDocPtr result = xsltApplyStylesheetUser(style, doc, nullptr, nullptr, nullptr, ctxt);
    xsltFreeTransformContext(ctxt);
    SaveAndFree(result, style);
  }
  if (state.thread_index() == 0) {
    xmlFreeDoc(doc);
    xsltFreeStylesheet(style);
  }
}
BENCHMARK(BM_SmallPageThreads)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
