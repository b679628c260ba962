// Documents a client sent (request bodies): read with BodyLimits.
#include <gtest/gtest.h>

#include <string>

#include "platform/xml/Dom.h"

using namespace xml;

namespace {

// Bytes as UTF-16LE with a BOM.
std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// An internal entity of Size bytes referenced Count times: a small body
// whose expansion is Size x Count.
std::string QuadraticBlowUp(size_t size, size_t count) {
  std::string body = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"" + std::string(size, 'x') + "\">]><r>";
  for (size_t i = 0; i < count; ++i) body += "&a;";
  return body + "</r>";
}

std::string Attributes(int count) {
  std::string body = "<r";
  for (int i = 0; i < count; ++i) body += " a" + std::to_string(i) + "=\"1\"";
  return body + "/>";
}

struct TOutcome {
  bool Loaded = false;
  ParseError Error;
  WideString Root;  // the document element's XML when loaded
};

TOutcome Load(const std::string& bytes, const BodyLimits& limits = BodyLimits()) {
  TOutcome out;
  DocumentPtr doc = Document::Create();
  out.Loaded = doc->LoadBody(bytes, u"body", limits, out.Error);
  if (out.Loaded)
    if (Node root = doc->DocumentElement()) out.Root = root.Xml();
  return out;
}

const WideString kDoctype = u"A request body may not hold a document type declaration (DOCTYPE)";
const WideString kMalformed = u"The request body is not well-formed XML";

}  // namespace

// No entity of a client's document is ever declared or expanded: the
// document type declaration is refused before its subset is read, in every
// encoding and form.
TEST(ClientDocument, ADocumentTypeDeclarationIsRefusedBeforeItIsRead) {
  const std::string cases[] = {
      QuadraticBlowUp(50 * 1024, 50000),  // 2.5 GB once expanded
      "<!DOCTYPE r><r/>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r>&x;</r>",
      "\xEF\xBB\xBF<!DOCTYPE r [<!ENTITY a \"b\">]><r>&a;</r>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE r [<!ENTITY a \"\xE9\">]><r>&a;</r>",
      Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE r [<!ENTITY a \"b\">]><r>&a;</r>"),
  };
  for (const std::string& body : cases) {
    TOutcome out = Load(body);
    EXPECT_FALSE(out.Loaded) << body.substr(0, 80);
    EXPECT_EQ(out.Error.ErrorCode, kBodyRefused);
    EXPECT_EQ(out.Error.Reason, kDoctype) << WideToUtf8(out.Error.Reason);
  }
  // Also given as text.
  DocumentPtr doc = Document::Create();
  ParseError error;
  EXPECT_FALSE(doc->LoadBodyXML(u"<!DOCTYPE r [<!ENTITY a \"b\">]><r>&a;</r>", BodyLimits(), error));
  EXPECT_EQ(error.Reason, kDoctype);
  // The error tells where, and the message stays short.
  TOutcome out = Load(QuadraticBlowUp(50 * 1024, 50000));
  EXPECT_EQ(out.Error.Line, 1);
  EXPECT_EQ(out.Error.LinePos, 22);
  EXPECT_LT(ParseErrorMessage(out.Error).size(), 400u);
}

TEST(ClientDocument, AttributesAndNodesAreBounded) {
  BodyLimits limits;
  EXPECT_TRUE(Load(Attributes(limits.MaxAttributes), limits).Loaded);
  for (int count : {limits.MaxAttributes + 1, 100000}) {
    TOutcome out = Load(Attributes(count), limits);
    EXPECT_FALSE(out.Loaded);
    EXPECT_EQ(out.Error.Reason, u"An element of a request body may not hold more than 256 attributes");
  }
  // Namespace declarations count as attributes.
  std::string declarations = "<r";
  for (int i = 0; i <= limits.MaxAttributes; ++i) declarations += " xmlns:p" + std::to_string(i) + "=\"urn:x\"";
  EXPECT_FALSE(Load(declarations + "/>", limits).Loaded);

  // Nodes: elements, attributes, text runs, comments, processing
  // instructions and CDATA sections.
  limits.MaxNodes = 7;
  EXPECT_TRUE(Load("<r a=\"1\"><b>t</b><!--c--><?p x?><![CDATA[d]]></r>", limits).Loaded);  // 7
  for (const char* body : {"<r a=\"1\" b=\"2\"><b>t</b><!--c--><?p x?><![CDATA[d]]></r>",
                           "<r><a/><a/><a/><a/><a/><a/><a/></r>", "<r>t<a/>t<a/>t<a/>t</r>"}) {
    TOutcome out = Load(body, limits);
    EXPECT_FALSE(out.Loaded) << body;
    EXPECT_EQ(out.Error.Reason, u"A request body may not hold more than 7 nodes") << body;
  }
}

// Markup after which the parser could read on from another place than the
// scan (it gives up a value, a comment or an instruction at an error and
// reads what follows as content) is refused; well-formed markup of every
// kind passes as it is.
TEST(ClientDocument, MarkupTheScanCouldMisreadIsRefused) {
  const std::string wide = Attributes(1000).substr(1);  // "r a0=..." without its "<"
  const std::string refused[] = {
      "<a b=\"<" + wide + "\"/>",          // "<" in a value
      "<a b='1' \"x\"><" + wide + "</a>",  // a quote outside a value
      "<a b='1'c='2'/>",                   // no space before an attribute
      "<a b=1/>",                          // an unquoted value
      "<?xml version=\"1.0\" x <" + wide + " ?><r/>",
      "<r><? <" + wide + " ?></r>",            // an instruction without a target
      "<r><!-- \x01 <" + wide + " --></r>",    // a control character
      "<r><!-- a -- b --></r>",                // "--" in a comment
      "<r><![CDATA[\x02<" + wide + "]]></r>",  // a control character
      "<r><!ELEMENT r ANY></r>",               // a declaration outside a DTD
      std::string("<r>\0</r>", 8),             // a NUL
      "<r>\xED\xA0\x80</r>",                   // a surrogate in UTF-8
      "<r></r x>",
  };
  for (const std::string& body : refused) {
    TOutcome out = Load(body);
    EXPECT_FALSE(out.Loaded) << body.substr(0, 60);
    EXPECT_EQ(out.Error.Reason, kMalformed) << body.substr(0, 60) << ": " << WideToUtf8(out.Error.Reason);
  }
  const std::pair<std::string, WideString> passed[] = {
      {"<?xml version='1.0'?>\n<r a = \"x>y\" b='\"q\"'><!-- <not a tag> --><![CDATA[<x a=\"1\">]]><?pi x>y?></r >",
       u"<r a=\"x&gt;y\" b=\"&quot;q&quot;\"><!-- <not a tag> --><![CDATA[<x a=\"1\">]]><?pi x>y?></r>"},
      {"<s:E xmlns:s=\"urn:s\"><s:B><op xmlns=\"urn:o\"><v>a&lt;b</v></op></s:B></s:E>",
       u"<s:E xmlns:s=\"urn:s\"><s:B><op xmlns=\"urn:o\"><v>a&lt;b</v></op></s:B></s:E>"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>", u"<r>\u20ac</r>"},
      {Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"1\">t</r>"), u"<r a=\"1\">t</r>"},
  };
  for (const auto& [body, xml] : passed) {
    TOutcome out = Load(body);
    EXPECT_TRUE(out.Loaded) << body << ": " << WideToUtf8(ParseErrorMessage(out.Error));
    EXPECT_EQ(out.Root, xml);
  }
  // A malformed document the scan lets through fails in the parser, as always.
  TOutcome out = Load("<r><a></r>");
  EXPECT_FALSE(out.Loaded);
  EXPECT_NE(out.Error.ErrorCode, kBodyRefused);
}

TEST(ClientDocument, OnlyEncodingsWithAsciiMarkupAreRead) {
  for (const std::string& body :
       {std::string("\0\0\0<\0\0\0r\0\0\0/\0\0\0>", 16), std::string("<\0\0\0r\0\0\0/\0\0\0>\0\0\0", 16),
        std::string("<?xml version=\"1.0\" encoding=\"UTF-7\"?><r>+ADw-</r>"),
        std::string("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><r/>")}) {
    TOutcome out = Load(body);
    EXPECT_FALSE(out.Loaded);
    EXPECT_EQ(out.Error.ErrorCode, kBodyRefused);
    EXPECT_EQ(out.Error.Reason,
              u"A request body must be in UTF-8, UTF-16 or an 8-bit encoding (ISO-8859, Windows, ASCII)");
  }
}

// The error of a document on one long line shows the line around the
// error's place, not the whole line.
TEST(ClientDocument, AnErrorShowsItsLineCutAroundItsPlace) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (const bool body : {true, false}) {
    DocumentPtr doc = Document::Create();
    ParseError error;
    const bool loaded =
        body ? doc->LoadBody(deep, u"body", BodyLimits(), error) : doc->LoadXML(Utf8ToWide(deep), error);
    EXPECT_FALSE(loaded);
    EXPECT_LE(error.SrcText.size(), kMaxSourceLine + 6);
    EXPECT_EQ(error.SrcText.substr(0, 3), u"...");
    EXPECT_EQ(error.SrcText.substr(error.SrcText.size() - 3), u"...");
    EXPECT_NE(error.SrcText.find(u"<a><a>"), WideString::npos);
    EXPECT_LT(ParseErrorMessage(error).size(), 600u);
  }
  // A short line is shown whole.
  DocumentPtr doc = Document::Create();
  ParseError error;
  EXPECT_FALSE(doc->LoadXML(u"<r>\n<a></b>\n</r>", error));
  EXPECT_EQ(error.SrcText, u"<a></b>");
}
