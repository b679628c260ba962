/*
 * Runs whole stylesheets through Stylesheet and checks the text they give, the errors they raise
 * as EXMLError, and what they may read or write. Short stylesheets are wrapped by Stylesheet1 and
 * compiled from text, while the file tests write theirs into a folder on the mapped drive first.
 * Further tests share documents and stylesheets between threads and between runs. Several of the
 * later ones run one body twice, with a bare child name and with the full child:: step, and expect
 * equal results. The read folder is a setting outside any stylesheet, so the test that sets it
 * must clear it.
 */
#include "platform/xml/Xslt.h"

#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <libxml/tree.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Paths.h"
#include "tests/common/Documents.h"
#include "tests/common/Exceptions.h"

using namespace xml;

namespace {

using testsupport::ParseDocument;

// Without exclude-result-prefixes, literal elements such as p would carry the msxsl declaration
// into the output, and the expected texts would not match. An xsl:import has to be the first thing
// in the argument, since XSLT wants imports before the other top-level elements.
WideString Stylesheet1(std::u16string_view outputAndTemplates) {
  return u"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
         u"xmlns:msxsl=\"urn:schemas-microsoft-com:xslt\" exclude-result-prefixes=\"msxsl\">" +
         WideString(outputAndTemplates) + u"</xsl:stylesheet>";
}

// The stylesheet is compiled anew on each call and dropped afterwards, so errors of compiling and
// of running both come out of here.
WideString Transform(std::u16string_view style, const Node& input) {
  return Stylesheet::FromText(Stylesheet1(style))->TransformToText(input);
}

using testsupport::MessageOf;

// A folder of the test's own under the mapped drive C:.
WideString Folder(const char* name) {
  WideString f = u"C:\\xslt_tests\\" + W(name);
  // Files of an earlier run are removed first, so a test cannot pass on them, and making a
  // symbolic link does not fail because it already exists. Two tests must not use the same name.
  win::DeleteTree(f);
  win::ForceDirectories(f);
  return f;
}

void WriteFile(const WideString& path, const std::string& content) {
  // The stream is a temporary that closes at the end of the statement, so the bytes can be read by
  // the next line. They are written unchanged.
  std::ofstream(win::MapPath(path), std::ios::binary) << content;
}

// The element is left open for the caller to close, and the msxsl prefix is not declared here.
const char* const kXslOpen = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">";

}  // namespace

TEST(Xslt, StartsAtTheGivenNodeWithSlashStillTheDocument) {
  auto d = ParseDocument(u"<r><a><b>1</b></a><c>2</c></r>");
  auto style =
      Stylesheet::FromText(Stylesheet1(u"<xsl:output method=\"text\"/>"
                                       u"<xsl:template match=\"/\">ROOT</xsl:template>"
                                       u"<xsl:template match=\"a\">A[<xsl:value-of select=\"name(..)\"/>|<xsl:value-of "
                                       u"select=\"/r/c\"/>|<xsl:apply-templates/>]</xsl:template>"
                                       u"<xsl:template match=\"b\">B<xsl:value-of select=\".\"/></xsl:template>"));
  EXPECT_EQ(style->TransformToText(d->DocumentNode()), u"ROOT");
  Node a = SelectSingleNode(d->DocumentElement(), u"a");
  // name(..) gives r, the absolute path /r/c still finds 2 outside the start node, and applying
  // templates to the child b gives B1. The template for "/" is not run, or ROOT would show.
  EXPECT_EQ(style->TransformToText(a), u"A[r|2|B1]");
  // A node without a template of its own falls to the built-in rules.
  EXPECT_EQ(style->TransformToText(SelectSingleNode(d->DocumentElement(), u"c")), u"2");
  // The same stylesheet serves the document again afterwards.
  EXPECT_EQ(style->TransformToText(d->DocumentNode()), u"ROOT");
}

// Whatever the declared encoding, every character comes back as itself.
TEST(Xslt, OutputsInTwoEncodingsAreDecoded) {
  auto d = ParseDocument(u"<r>\u00e9t\u00e9 \u20ac</r>");
  // The euro sign has no place in ISO-8859-1. Those cases fail if the text comes back with a
  // character reference or with the sign lost. The cases also show that the XML declaration is
  // written only when the stylesheet asks for it with omit-xml-declaration="no".
  struct Case {
    std::u16string_view output;
    std::u16string_view expected;
  } cases[] = {
      {u"<xsl:output method=\"text\"/>", u"\u00e9t\u00e9 \u20ac"},
      {u"<xsl:output method=\"text\" encoding=\"ISO-8859-1\"/>", u"\u00e9t\u00e9 \u20ac"},
      {u"<xsl:output method=\"xml\"/>", u"<p>\u00e9t\u00e9 \u20ac</p>\n"},
      {u"<xsl:output method=\"xml\" encoding=\"ISO-8859-1\"/>", u"<p>\u00e9t\u00e9 \u20ac</p>\n"},
      {u"<xsl:output method=\"xml\" encoding=\"ISO-8859-1\" omit-xml-declaration=\"no\"/>",
       u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<p>\u00e9t\u00e9 \u20ac</p>\n"},
      {u"<xsl:output method=\"html\"/>", u"<p>\u00e9t\u00e9 \u20ac</p>\n"},
      {u"<xsl:output method=\"html\" encoding=\"ISO-8859-1\"/>", u"<p>\u00e9t\u00e9 \u20ac</p>\n"},
  };
  for (auto& c : cases)
    EXPECT_EQ(Transform(WideString(c.output) + u"<xsl:template match=\"/\"><p><xsl:value-of select=\"r\"/></p>"
                                               u"</xsl:template>",
                        d->DocumentNode()),
              c.expected)
        << U8(c.output);
}

TEST(Xslt, HtmlGetsNoAddedMetaButKeepsItsOwn) {
  auto d = ParseDocument(u"<r/>");
  // The head holds a title and nothing else, so a Content-Type META added by the HTML output would
  // show up in the exact comparison, whichever of the two encodings is declared.
  for (const char16_t* enc : {u"UTF-8", u"ISO-8859-1"}) {
    WideString out = Transform(u"<xsl:output method=\"html\" encoding=\"" + WideString(enc) +
                                   u"\"/><xsl:template match=\"/\"><html><head><title>t</title></head>"
                                   u"<body/></html></xsl:template>",
                               d->DocumentNode());
    EXPECT_EQ(out, u"<html>\n<head>\n<title>t</title>\n</head>\n<body></body>\n</html>\n") << U8(enc);
  }
  // A Content-Type META of the page's own names the output encoding; a META
  // charset stays as written.
  struct {
    const char16_t* meta;
    const char16_t* written;
  } own[] = {
      {u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>",
       u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"},
      {u"<meta http-equiv=\"content-type\" content=\"text/html;charset=ISO-8859-1\"/>",
       u"<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\">"},
      {u"<meta charset=\"windows-1252\"/>", u"<meta charset=\"windows-1252\">"},
  };
  // In the second case "text/html;charset=ISO-8859-1" comes back as "text/html; charset=UTF-8",
  // with a blank added and the encoding replaced, although http-equiv is in lower case. In the
  // first case the page's own spelling utf-8 stays.
  for (const auto& c : own) {
    WideString out = Transform(u"<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><head>" +
                                   WideString(c.meta) + u"<title>t</title></head></html></xsl:template>",
                               d->DocumentNode());
    EXPECT_EQ(out, u"<html><head>\n" + WideString(c.written) + u"\n<title>t</title>\n</head></html>\n") << U8(c.meta);
  }
}

TEST(Xslt, MsxslNodeSetTurnsAFragmentIntoNodes) {
  auto d = ParseDocument(u"<r/>");
  // In XSLT 1.0 a variable with content holds a result tree fragment, which a path cannot step
  // into. node-set makes it a node set, so the two i elements can be visited in order.
  EXPECT_EQ(Transform(u"<xsl:output method=\"text\"/><xsl:variable name=\"v\"><i>a</i><i>b</i></xsl:variable>"
                      u"<xsl:template match=\"/\"><xsl:for-each select=\"msxsl:node-set($v)/i\">"
                      u"<xsl:value-of select=\".\"/>;</xsl:for-each></xsl:template>",
                      d->DocumentNode()),
            u"a;b;");
}

TEST(Xslt, CompileAndRunErrorsAreThisCallsOwn) {
  auto d = ParseDocument(u"<r/>");
  // The broken expression "((" fails while compiling. Its text is also the marker that the next
  // call's message is searched for, to show that errors do not pile up between calls.
  WideString compile = MessageOf<EXMLError>([&] {
    Transform(
        u"<xsl:template match=\"/\"><xsl:value-of select=\"((\"/>"
        u"</xsl:template>",
        d->DocumentNode());
  });
  EXPECT_NE(compile.find(u"could not compile select expression '(('"), WideString::npos) << U8(compile);
  // The x written before the message is not returned: a terminating message makes the whole call
  // throw, with the message's text in the exception.
  WideString stop = MessageOf<EXMLError>([&] {
    Transform(u"<xsl:template match=\"/\">x<xsl:message terminate=\"yes\">stopped here</xsl:message></xsl:template>",
              d->DocumentNode());
  });
  EXPECT_NE(stop.find(u"stopped here"), WideString::npos) << U8(stop);
  EXPECT_EQ(stop.find(u"(("), WideString::npos) << U8(stop);  // nothing left from the earlier call
  // A message that does not terminate is no failure.
  EXPECT_EQ(Transform(u"<xsl:output method=\"text\"/><xsl:template match=\"/\">ok<xsl:message>note</xsl:message>"
                      u"</xsl:template>",
                      d->DocumentNode()),
            u"ok");
  EXPECT_NE(MessageOf<EXMLError>([&] { Stylesheet::FromText(u"<xsl:stylesheet"); }).find(u"Error "), WideString::npos);
}

TEST(Xslt, NetworkAndWritesAreRefused) {
  auto d = ParseDocument(u"<r/>");
  WideString folder = Folder("refused");
  struct Case {
    std::u16string_view body;
    std::u16string_view message;
  } cases[] = {
      {u"<xsl:copy-of select=\"document('http://127.0.0.1:9/x.xml')\"/>", u"Network access is not allowed"},
      {u"<xsl:copy-of select=\"document('ftp://127.0.0.1/x.xml')\"/>", u"Network access is not allowed"},
  };
  for (auto& c : cases) {
    // The message looked for is that of the refusal, so a plain failure to connect to the address
    // would not satisfy the test.
    WideString m = MessageOf<EXMLError>(
        [&] { Transform(u"<xsl:template match=\"/\">" + WideString(c.body) + u"</xsl:template>", d->DocumentNode()); });
    EXPECT_NE(m.find(c.message), WideString::npos) << U8(m);
  }
  // One target is a bare relative name and the other a full path in the test's folder, so both
  // ways of naming a file are tried. The stylesheet is spelled out here because xsl:document
  // belongs to version 1.1, while Stylesheet1 declares 1.0.
  for (WideString target : {WideString(u"xslt_written.txt"), folder + u"\\out.txt"}) {
    WideString m = MessageOf<EXMLError>([&] {
      Stylesheet::FromText(
          u"<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
          u"<xsl:template match=\"/\"><xsl:document href=\"" +
          target + u"\" method=\"text\">x</xsl:document></xsl:template></xsl:stylesheet>")
          ->TransformToText(d->DocumentNode());
    });
    EXPECT_NE(m.find(u"not allowed"), WideString::npos) << U8(m);
    // The message alone would not show that the refusal came before the file was made.
    EXPECT_FALSE(win::FileExists(target));
  }
  // An import from the network is refused when the stylesheet is compiled.
  WideString imp = MessageOf<EXMLError>(
      [&] { Stylesheet::FromText(Stylesheet1(u"<xsl:import href=\"http://127.0.0.1:9/a.xsl\"/>")); });
  EXPECT_NE(imp.find(u"Network access is not allowed"), WideString::npos) << U8(imp);
}

TEST(Xslt, FilesAreReadThroughThePathLayer) {
  WideString folder = Folder("paths");
  win::ForceDirectories(folder + u"\\Sub");
  // The files are saved under one spelling and asked for under another: Other.xsl as
  // sub\other.xsl, and deeper.xsl as Deeper.XSL. On a file system that tells case apart, opening
  // the names as written would not find them. The include is relative to Sub, the folder of the
  // stylesheet that holds it.
  WriteFile(folder + u"\\Sub\\Other.xsl", std::string(kXslOpen) +
                                              "<xsl:include href=\"Deeper.XSL\"/>"
                                              "<xsl:template match=\"b\">B</xsl:template></xsl:stylesheet>");
  WriteFile(folder + u"\\Sub\\deeper.xsl",
            std::string(kXslOpen) + "<xsl:template match=\"c\">C</xsl:template></xsl:stylesheet>");
  WriteFile(folder + u"\\Data File.xml", "<d>from file</d>");
  std::string drive = WideToUtf8(folder);  // C:\xslt_tests\paths
  WriteFile(folder + u"\\main.xsl", std::string(kXslOpen) +
                                        "<xsl:import href=\"sub\\other.xsl\"/><xsl:output method=\"text\"/>"
                                        "<xsl:template match=\"/\"><xsl:apply-templates select=\"r/*\"/>|"
                                        "<xsl:value-of select=\"document('data file.xml')/d\"/>|"
                                        "<xsl:value-of select=\"document('" +
                                        drive + "\\DATA FILE.xml')/d\"/></xsl:template></xsl:stylesheet>");
  auto style = Stylesheet::FromFile(folder + u"\\MAIN.xsl");
  auto d = ParseDocument(u"<r><b/><c/></r>");
  // B comes from the imported file and C from the file that one includes. The first "from file" is
  // found relative to the main stylesheet, the second through a full drive-letter path in other
  // case.
  EXPECT_EQ(style->TransformToText(d->DocumentNode()), u"BC|from file|from file");
  WideString m = MessageOf<EXMLError>([&] { Stylesheet::FromFile(folder + u"\\missing.xsl"); });
  EXPECT_NE(m.find(u"missing.xsl"), WideString::npos) << U8(m);
}

// With the application's folder named, a stylesheet reads inside it only:
// imports, includes and document() of a file elsewhere (also through "..",
// a drive-letter path, a file: URL or a symbolic link) fail.
TEST(Xslt, StylesheetsReadOnlyInsideTheApplicationsFolder) {
  WideString app = Folder("confined");
  // The outside folder's name begins with the inside folder's name. A check that compared the
  // leading characters without the separator after them would take confined_outside for part of
  // confined.
  WideString outside = Folder("confined_outside");
  win::ForceDirectories(app + u"\\Module");
  WriteFile(app + u"\\Shared.xsl",
            std::string(kXslOpen) + "<xsl:template match=\"b\">shared</xsl:template></xsl:stylesheet>");
  WriteFile(app + u"\\data.xml", "<d>inside</d>");
  WriteFile(outside + u"\\secret.xml", "<d>SECRET</d>");
  WriteFile(outside + u"\\Other.xsl",
            std::string(kXslOpen) + "<xsl:template match=\"b\">SECRET</xsl:template></xsl:stylesheet>");
  // The link itself lies inside the folder and only its target is outside, so looking at the path
  // as written is not enough to refuse it.
  std::filesystem::create_symlink(win::MapPath(outside + u"\\secret.xml"), win::MapPath(app + u"\\link.xml"));
  const std::string secret = WideToUtf8(outside) + "\\secret.xml";
  // The setting is not tied to a stylesheet, so it must be made before the pages below are
  // compiled and holds until it is changed.
  SetStylesheetReadFolder(app + u"\\");
  struct Case {
    std::string body;   // inside the stylesheet element
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"<xsl:import href=\"../Shared.xsl\"/>"
       "<xsl:template match=\"/\"><xsl:apply-templates select=\"r/b\"/>|"
       "<xsl:value-of select=\"document('..\\data.xml')/d\"/></xsl:template>",
       "shared|inside"},
      {"<xsl:include href=\"../../confined_outside/Other.xsl\"/>", nullptr},
      {"<xsl:import href=\"" + WideToUtf8(outside) + "\\Other.xsl\"/>", nullptr},
      {"<xsl:template match=\"/\"><xsl:value-of select=\"document('" + secret + "')/d\"/></xsl:template>", nullptr},
      {"<xsl:template match=\"/\"><xsl:value-of select=\"document('../../confined_outside/secret.xml')/d\"/>"
       "</xsl:template>",
       nullptr},
      {"<xsl:template match=\"/\"><xsl:value-of select=\"document('file:///etc/passwd')\"/></xsl:template>", nullptr},
      {"<xsl:template match=\"/\"><xsl:value-of select=\"document('/etc/passwd')\"/></xsl:template>", nullptr},
      {"<xsl:template match=\"/\"><xsl:value-of select=\"document('../link.xml')/d\"/></xsl:template>", nullptr},
  };
  auto d = ParseDocument(u"<r><b/></r>");
  for (const Case& c : cases) {
    // The page sits in Module, so one ".." leads to the application's folder, which is allowed,
    // and two lead out of it. The case's body goes before xsl:output because an xsl:import must
    // come first.
    WriteFile(app + u"\\Module\\page.xsl",
              std::string(kXslOpen) + c.body + "<xsl:output method=\"text\"/></xsl:stylesheet>");
    WideString text;
    // The text is assigned only if both compiling and transforming succeed, so a refused page
    // leaves it empty. Compiling is inside the call too, since imports and includes are refused
    // there and document() only at run time.
    WideString m = MessageOf<EXMLError>(
        [&] { text = Stylesheet::FromFile(app + u"\\Module\\page.xsl")->TransformToText(d->DocumentNode()); });
    if (c.shown) {
      EXPECT_EQ(text, W(c.shown)) << c.body << "\n" << U8(m);
    } else {
      EXPECT_NE(m.find(u"Reading outside the application's folder is not allowed"), WideString::npos)
          << c.body << "\n"
          << U8(m) << U8(text);
      EXPECT_EQ(text.find(u"SECRET"), WideString::npos) << c.body;
      EXPECT_EQ(text.find(u"root:"), WideString::npos) << c.body;
    }
  }
  // Later tests read stylesheet data from other folders, such as the one for a kept stylesheet,
  // and would be refused if this folder stayed set.
  SetStylesheetReadFolder(WideString());
}

TEST(Xslt, SourceDocumentIsLeftAsItWas) {
  auto d = ParseDocument(u"<?xml version=\"1.0\"?><r><p xml:space=\"preserve\"> </p><q>x</q></r>");
  // The handle is taken before the transform and read again after it, so the test also notices a
  // blank that was removed or emptied in the source while its surroundings look right.
  Node space = SelectSingleNode(d->DocumentElement(), u"p").FirstChild();
  ASSERT_TRUE(space);
  WideString before = d->DocumentNode().Xml();
  // An identity transform with strip-space: the declaration node is not
  // copied and the preserved blank stays in the source.
  WideString out = Transform(
      u"<xsl:strip-space elements=\"*\"/><xsl:output method=\"xml\"/>"
      u"<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/>"
      u"</xsl:copy></xsl:template>",
      d->DocumentNode());
  EXPECT_EQ(out, u"<r><p xml:space=\"preserve\"> </p><q>x</q></r>\n");
  EXPECT_EQ(d->DocumentNode().Xml(), before);
  EXPECT_EQ(space.Text(), u" ");
  // The document's first child is the XML declaration. It is missing from the identity copy above,
  // yet must still stand at the front of the source afterwards.
  EXPECT_EQ(d->DocumentNode().FirstChild().Name(), u"xml");
}

TEST(Xslt, TransformsOfOneDocumentFromManyThreads) {
  auto d = ParseDocument(u"<?xml version=\"1.0\"?><r><i>1</i><i>2</i><i>3</i></r>");
  std::vector<std::thread> threads;
  // The threads count mismatches instead of asserting, and the count is read after the joins. One
  // wrong text in the 400 transforms fails the test.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each thread compiles its own stylesheet, so the document is the one thing they share. The
      // expected text starts with r=123, so the declaration at the front of the document must stay
      // hidden from node() in every run, also while other threads are using the same tree.
      auto style = Stylesheet::FromText(Stylesheet1(
          u"<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each select=\"node()|r/i\">"
          u"<xsl:value-of select=\"name()\"/>=<xsl:value-of select=\".\"/>;</xsl:for-each></xsl:template>"));
      for (int i = 0; i < 100; ++i)
        if (style->TransformToText(d->DocumentNode()) != u"r=123;i=1;i=2;i=3;") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(d->DocumentNode().FirstChild().Name(), u"xml");
}

// A stylesheet shared by many threads, whose dictionary every
// transformation references and frees, gives every thread the right text
// with temporary trees made and freed.
TEST(Xslt, ASharedStylesheetTransformsOnManyThreadsAtOnce) {
  auto d = ParseDocument(u"<r><i>1</i><i>2</i><i>3</i></r>");
  auto style = Stylesheet::FromText(
      Stylesheet1(u"<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each select=\"r/i\">"
                  u"<xsl:variable name=\"v\"><b><xsl:value-of select=\".\"/></b></xsl:variable>"
                  u"<xsl:value-of select=\"msxsl:node-set($v)/b\"/>;</xsl:for-each></xsl:template>"));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads run 300 transforms each, 2400 in all. Each one makes a variable's fragment
      // for each of the three i elements, so temporary trees are built and freed on one stylesheet
      // at the same time.
      for (int i = 0; i < 300; ++i)
        if (style->TransformToText(d->DocumentNode()) != u"1;2;3;") ++wrong;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// xsl:value-of with a bare child name gives what the same step written out
// in full gives, for every kind of child and context node.
TEST(Xslt, ValueOfABareChildNameGivesWhatTheFullStepGives) {
  // The cases cover what the string value of a child depends on. In the third, nested text counts
  // but the comment and the instruction do not, which gives abcde. With two A elements the first
  // one counts, even when it is empty and the second is not. An A in a namespace does not match,
  // attributes and texts have no children, and the last case starts inside a variable's fragment.
  struct Case {
    std::u16string_view document;
    std::u16string_view context;
  } cases[] = {
      {u"<r><A>1</A></r>", u"r"},
      {u"<r><A><![CDATA[x<y&z]]></A></r>", u"r"},
      {u"<r><A>a<b>b<c>c</c></b>d<!--no--><?pi no?>e</A></r>", u"r"},
      {u"<r><B>0</B><A>1</A><A>2</A></r>", u"r"},
      {u"<r xmlns:n=\"urn:n\"><n:A>no</n:A><A>yes</A></r>", u"r"},
      {u"<r><x xmlns=\"urn:d\"><A>no</A></x></r>", u"r/*"},
      {u"<r><A/><A>later</A></r>", u"r"},
      {u"<r/>", u"r"},
      {u"<r a=\"1\"><A>1</A></r>", u"r/@a"},
      {u"<r><A>t</A></r>", u"r/A/text()"},
      {u"<r><A>t</A></r>", u"/"},
      {u"<A>whole</A>", u"/"},
      {u"<r><A>&lt;b&gt; &amp; \u00e9</A></r>", u"r"},
      {u"<r><A>1</A></r>", u"msxsl:node-set($fragment)/r"},
  };
  for (const Case& c : cases) {
    auto d = ParseDocument(c.document);
    auto run = [&](std::u16string_view select, std::u16string_view escaping) {
      // The brackets are written for every context node, even when the value is empty. The
      // fragment variable is declared in each run, though only one case uses it.
      WideString body =
          u"<xsl:output method=\"xml\"/><xsl:variable name=\"fragment\"><r><A>in a fragment</A></r>"
          u"</xsl:variable><xsl:template match=\"/\"><o><xsl:for-each select=\"" +
          WideString(c.context) + u"\">[<xsl:value-of select=\"" + WideString(select) + u"\"" + WideString(escaping) +
          u"/>]</xsl:for-each></o></xsl:template>";
      return Transform(body, d->DocumentNode());
    };
    for (std::u16string_view escaping : {u"", u" disable-output-escaping=\"yes\""}) {
      WideString full = run(u"child::A", escaping);
      EXPECT_EQ(run(u"A", escaping), full)
          << WideToUtf8(WideString(c.document)) << " at " << WideToUtf8(WideString(c.context));
      // An empty o would mean that the context path selected nothing, and two empty results would
      // agree without testing anything.
      EXPECT_NE(full, u"<o/>\n");
    }
  }
}

// A callback told of new nodes (libxml2's xmlRegisterNodeDefault) hears of
// the texts a bare child name writes as of the full step's, also when it is
// set between two transforms of one stylesheet.
std::vector<std::string> gToldTexts;

TEST(Xslt, ValueOfABareChildNameTellsTheNodeCallbackOfItsTexts) {
  auto d = ParseDocument(u"<r><A>a</A><P>1234.5</P></r>");
  auto compile = [](std::u16string_view a, std::u16string_view p) {
    return Stylesheet::FromText(
        Stylesheet1(u"<xsl:template match=\"/\"><o><xsl:for-each select=\"r\"><i>"
                    u"<xsl:value-of select=\"" +
                    WideString(a) + u"\"/></i><i><xsl:value-of select=\"format-number(" + WideString(p) +
                    u", '#,##0.00')\"/></i></xsl:for-each></o></xsl:template>"));
  };
  auto bare = compile(u"A", u"P");
  auto full = compile(u"child::A", u"child::P");
  // This run is made without the callback and gives the text to compare with. The same compiled
  // stylesheet is used again below, so a choice made in its first run must not outlast the setting
  // of a callback.
  const std::string before = bare->TransformToUtf8(d->DocumentNode());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The callback is a plain function pointer, so the lambda cannot capture and has to collect into
  // a global.
  xmlRegisterNodeFunc old = xmlRegisterNodeDefault([](xmlNodePtr n) {
    if (n->type == XML_TEXT_NODE && n->content) gToldTexts.emplace_back(reinterpret_cast<const char*>(n->content));
  });
  auto run = [&](Stylesheet& style) {
    gToldTexts.clear();
    std::string out = style.TransformToUtf8(d->DocumentNode());
    // The list is copied into the result because the next run clears it.
    return std::make_pair(out, gToldTexts);
  };
  auto b = run(*bare);
  auto f = run(*full);
  // The earlier callback is put back before the checks, so nodes made from here on are not
  // recorded.
  xmlRegisterNodeDefault(old);
#pragma GCC diagnostic pop
  EXPECT_EQ(b.first, before);
  EXPECT_EQ(b.first, f.first);
  EXPECT_EQ(b.second, f.second);
  // Two empty lists would be equal too, so the content is fixed as well: the plain text a, and
  // 1234.5 written with the pattern #,##0.00.
  EXPECT_EQ(b.second, (std::vector<std::string>{"a", "1,234.50"}));
}

// A stylesheet transforms one document after another as a new one would
// each time: nothing of a transform (global variables, keys, generate-id,
// what document() read, pattern positions, the start node, a failure)
// carries into the next.
TEST(Xslt, EachTransformOfAKeptStylesheetIsAsTheFirst) {
  WideString folder = Folder("kept");
  WideString data = folder + u"\\data.xml";
  // Each part of the output depends on something a transform works out and might keep. For the
  // first document the text is g=1, n=3, key=2, an id, doc=one, then other:1;second:2;other:3;
  // from the numbered templates.
  WideString body =
      u"<xsl:output method=\"text\"/><xsl:key name=\"k\" match=\"i\" use=\"@k\"/>"
      u"<xsl:variable name=\"first\" select=\"/r/i[1]\"/>"
      u"<xsl:variable name=\"fragment\"><f><xsl:value-of select=\"count(//i)\"/></f></xsl:variable>"
      u"<xsl:template match=\"/\">g=<xsl:value-of select=\"$first\"/>|n=<xsl:value-of "
      u"select=\"msxsl:node-set($fragment)/f\"/>|key=<xsl:value-of select=\"key('k','b')\"/>|id=<xsl:value-of "
      u"select=\"generate-id(r/i[last()])\"/>|doc=<xsl:value-of select=\"document('" +
      data +
      u"')/d\"/>|<xsl:apply-templates select=\"r/i\"/><xsl:if test=\"r/@stop\">"
      u"<xsl:message terminate=\"yes\">stopped</xsl:message></xsl:if></xsl:template>"
      u"<xsl:template match=\"i[2]\">second:<xsl:number/>;</xsl:template>"
      u"<xsl:template match=\"i\">other:<xsl:number/>;</xsl:template>";
  auto kept = Stylesheet::FromText(Stylesheet1(body));
  struct Case {
    std::u16string_view document;
    const char* dataFile;
    bool atNode;
  } cases[] = {
      {u"<r><i k=\"a\">1</i><i k=\"b\">2</i><i k=\"c\">3</i></r>", "<d>one</d>", false},
      {u"<r><i k=\"b\">x</i></r>", "<d>two</d>", false},
      {u"<r stop=\"1\"><i k=\"b\">y</i></r>", "<d>three</d>", false},
      {u"<r><i k=\"c\">p</i><i k=\"b\">q</i></r>", "<d>four</d>", true},
      {u"<r><i k=\"a\">1</i><i k=\"b\">2</i><i k=\"c\">3</i></r>", "<d>five</d>", false},
  };
  for (const Case& c : cases) {
    // The data file is rewritten under the same name for each case, so a document kept from an
    // earlier run would show its old word.
    WriteFile(data, c.dataFile);
    auto d = ParseDocument(c.document);
    // Starting at i[2] skips the template for "/" and gives second:2; while the global variables
    // still belong to the whole document.
    Node start = c.atNode ? SelectSingleNode(d->DocumentElement(), u"i[2]") : d->DocumentNode();
    // A stylesheet compiled just for this case sets the expected text. Both must transform the
    // same document object, because generate-id speaks for its nodes and could not be compared
    // across two parses.
    auto fresh = Stylesheet::FromText(Stylesheet1(body));
    auto run = [&](Stylesheet& style) {
      try {
        return style.TransformToText(start);
      } catch (const EXMLError& e) {
        // A failure is turned into text so that it can be compared too. The case with the stop
        // attribute must give the same message from both stylesheets, and the case after it shows
        // that the failure left nothing behind.
        return u"failed: " + e.Message();
      }
    };
    WideString expected = run(*fresh);
    EXPECT_EQ(run(*kept), expected) << WideToUtf8(WideString(c.document));
    // The second run repeats the same document, which shows what the first run might have left in
    // the stylesheet or in the document itself.
    EXPECT_EQ(run(*kept), expected) << WideToUtf8(WideString(c.document));
  }
}

// format-number of a bare child name gives what the same call on the step
// written out in full gives, for numbers, non-numbers, missing children,
// patterns libxslt reads or refuses, and a default decimal format declared.
TEST(Xslt, FormatNumberOfABareChildNameGivesWhatTheFullStepGives) {
  // These are the whole content of r: a number, an empty child, a word, a negative, blanks around
  // a number, an exponent, digits split over a nested element, no child at all, and two children.
  const char16_t* values[] = {u"<A>1234.5</A>",       u"<A></A>",    u"<A>abc</A>",        u"<A>-0.5</A>",
                              u"<A> 12 </A>",         u"<A>1e3</A>", u"<A>1<b>2</b>3</A>", u"",
                              u"<A>0.125</A><A>9</A>"};
  struct Pattern {
    std::u16string_view call;  // with X for the argument
    std::u16string_view decimalFormat;
  } patterns[] = {
      {u"format-number(X, '#,##0.00')", u""},
      {u"format-number( X , \"0.###\" )", u""},
      {u"format-number(X,'#%')", u""},
      {u"format-number(X, '#,##0.00.0')", u""},
      {u"format-number(X, '#.##0,00')", u"<xsl:decimal-format decimal-separator=\",\" grouping-separator=\".\"/>"},
  };
  for (const char16_t* value : values)
    for (const Pattern& p : patterns) {
      auto d = ParseDocument(u"<r>" + WideString(value) + u"</r>");
      auto run = [&](std::u16string_view argument) {
        WideString call(p.call);
        call.replace(call.find(u'X'), 1, argument);
        // The call goes into an attribute in double quotes, so its own double quotes must be
        // escaped. The search goes on 6 characters later, the length of the escape.
        for (size_t q = call.find(u'"'); q != WideString::npos; q = call.find(u'"', q + 6))
          call.replace(q, 1, u"&quot;");
        return Transform(
            WideString(p.decimalFormat) +
                u"<xsl:output method=\"text\"/><xsl:template match=\"/\"><xsl:for-each select=\"r\">[<xsl:value-of "
                u"select=\"" +
                call + u"\"/>]</xsl:for-each></xsl:template>",
            d->DocumentNode());
      };
      WideString full = run(u"child::A");
      EXPECT_EQ(run(u"A"), full) << WideToUtf8(WideString(value)) << " " << WideToUtf8(WideString(p.call));
      // Even a missing child has to write something, NaN in its case. Empty brackets from both
      // spellings would agree without showing that the call ran.
      EXPECT_NE(full, u"[]") << WideToUtf8(WideString(value)) << " " << WideToUtf8(WideString(p.call));
    }
}

// The text of a bare child name's value-of lands in the result tree as the
// full step's does: first in an element, after an element, after text it
// joins, escaped or not, in a variable, a CDATA section element, an
// attribute, at the top of the result, with every output method.
TEST(Xslt, ValueOfABareChildNameBuildsTheResultTreeOfTheFullStep) {
  // The second and third A come to 14 and 15 characters, or 15 and 16 bytes with the closing zero,
  // and so test neighbouring lengths. Each A holds a < so that escaped and raw output differ. The
  // comment after the first document's root gives that document a second top-level node.
  for (const char16_t* document :
       {u"<r><A>a&lt;1</A><P>1234.5</P></r><!-- -->", u"<r><A>&lt;fifteen bytes</A><P>1234.5</P></r>",
        u"<r><A>&lt;sixteen bytes!</A><P>-12345678901.5</P></r>"}) {
    auto d = ParseDocument(document);
    const char16_t* outputs[] = {u"<xsl:output method=\"xml\"/>", u"<xsl:output method=\"html\"/>",
                                 u"<xsl:output method=\"text\"/>",
                                 u"<xsl:output method=\"xml\" cdata-section-elements=\"c\"/>"};
    // V stands for a value-of that is filled in below, and e="1" asks for output without escaping.
    // Neighbouring V elements make texts that join, and the b elements in between keep them apart.
    // The sixth body counts the nodes of its variable, so texts that were left unjoined would show
    // in n.
    const char16_t* bodies[] = {
        u"<o><V/></o>",
        u"<o><V/><V/><b/><V/></o>",
        u"<o>[<V/>]<V/></o>",
        u"<o><V e=\"1\"/><V/><V e=\"1\"/><b><V e=\"1\"/></b></o>",
        u"<o><c><V/><V/></c><c>x<V/></c><c><b/><V/></c></o>",
        u"<xsl:variable name=\"v\"><V/><V/><b/><V/></xsl:variable><o n=\"{count(msxsl:node-set($v)/node())}\">"
        u"<xsl:copy-of select=\"$v\"/>|<xsl:value-of select=\"string-length($v)\"/></o>",
        u"<o><xsl:attribute name=\"t\"><V/><V/></xsl:attribute><xsl:comment><V/></xsl:comment></o>",
        u"<V/><o/>",
        u"<html><head/><body><p><V/></p><V/></body></html>",
    };
    for (const char16_t* output : outputs)
      for (const char16_t* body : bodies) {
        auto run = [&](std::u16string_view text, std::u16string_view number) {
          WideString b(body);
          int turn = 0;
          for (size_t p = b.find(u"<V"); p != WideString::npos; p = b.find(u"<V", p + 1)) {
            size_t e = b.find(u"/>", p);
            bool raw = b.compare(p, 8, u"<V e=\"1\"") == 0;
            // The turns alternate: the first, third and later odd V elements take the plain text
            // and the even ones format-number. Both kinds therefore meet in one body, where each
            // may have to join text that the other wrote.
            WideString select =
                ++turn % 2 ? WideString(text) : u"format-number(" + WideString(number) + u", '#,##0.00')";
            // The replacement holds no "<V", so the search can go on one character later without
            // finding the same place again.
            b.replace(p, e + 2 - p,
                      u"<xsl:value-of select=\"" + select + u"\"" + (raw ? u" disable-output-escaping=\"yes\"" : u"") +
                          u"/>");
          }
          return Transform(WideString(output) + u"<xsl:template match=\"/\"><xsl:for-each select=\"r\">" + b +
                               u"</xsl:for-each></xsl:template>",
                           d->DocumentNode());
        };
        // There is no fixed expected text here: the full step sets it. Three documents, four
        // outputs and nine bodies make 108 comparisons, and an error in either spelling fails the
        // test as an exception.
        EXPECT_EQ(run(u"A", u"P"), run(u"child::A", u"child::P"))
            << WideToUtf8(WideString(document)) << " " << WideToUtf8(WideString(output)) << " "
            << WideToUtf8(WideString(body));
      }
  }
}
