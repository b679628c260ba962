// What the program's stylesheets may read, over HTTP: files of the
// application's folder (the sample's pages import each other), nothing
// outside it, whether through document(), xsl:include or xsl:import.
#include <gtest/gtest.h>

#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

// Runs the real host on a copy of the sample and asks its List page for one freshly written
// stylesheet after another. Each table row supplies the body of a stylesheet and the text its page
// must show, or nullptr where the read must fail. The files to be kept out are written first, next
// to the application's folder, so a leak would show their marker text in the reply. A last request
// checks that ordinary pages still work.
TEST(StylesheetFilesOverHttp, AStylesheetReadsNothingOutsideTheApplicationsFolder) {
  const std::filesystem::path folder = OutputFolder("StylesheetFiles");
  const std::filesystem::path app = CopySample(folder);
  // Beside the application's folder, readable by the program.
  WriteText(folder / "secret.xml", "<d>SECRET-OF-THE-SERVER</d>");
  // A complete stylesheet whose template prints the marker. The Include and Import rows have no
  // template of their own, so the marker would appear if this file were loaded.
  WriteText(folder / "Secret.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template match=\"/\">SECRET-OF-THE-SERVER</xsl:template></xsl:stylesheet>");
  // Lies beside the List stylesheets, so the relative name in the Inside row resolves here. That
  // row proves document() works at all, which gives the refusals their meaning.
  WriteText(app / "Sample" / "Shared.xml", "<d>shared text</d>");
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  struct {
    const char* name;
    // Owns its text because two rows join in the folder's path; a pointer into that temporary
    // string would dangle.
    std::string top;    // top-level elements of the stylesheet
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"Inside", "<xsl:template match=\"/\"><p><xsl:value-of select=\"document('Shared.xml')/d\"/></p></xsl:template>",
       "<p>shared text</p>"},
      {"Document",
       "<xsl:template match=\"/\"><p><xsl:value-of select=\"document('../../secret.xml')/d\"/></p></xsl:template>",
       nullptr},
      {"Absolute",
       "<xsl:template match=\"/\"><p><xsl:value-of select=\"document('" + (folder / "secret.xml").string() +
           "')/d\"/></p></xsl:template>",
       nullptr},
      {"Passwd", "<xsl:template match=\"/\"><p><xsl:copy-of select=\"document('/etc/passwd')\"/></p></xsl:template>",
       nullptr},
      {"Include", "<xsl:include href=\"../../Secret.xsl\"/>", nullptr},
      {"Import", "<xsl:import href=\"" + (folder / "Secret.xsl").string() + "\"/>", nullptr},
  };
  for (const auto& c : cases) {
    // c.top goes before xsl:output because XSLT wants xsl:import ahead of all other top-level
    // elements.
    WriteText(app / "Sample" / (std::string("List.") + c.name + ".xsl"),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + c.top +
                  "<xsl:output method=\"html\"/></xsl:stylesheet>");
    Reply page = Fetch(host.Url(std::string("List?Tavrik_Formatter=") + c.name));
    // Checked for every row, whatever the status, since an error page could leak the text too.
    EXPECT_EQ(page.body.find("SECRET-OF-THE-SERVER"), std::string::npos) << c.name << "\n" << page.body;
    EXPECT_EQ(page.body.find("root:"), std::string::npos) << c.name;
    if (c.shown) {
      EXPECT_EQ(page.status, 200) << c.name;
      EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.name << "\n" << page.body;
    } else {
      EXPECT_EQ(page.status, 500) << c.name << "\n" << page.body;
      // The message tells a refusal from a 500 with another cause, such as a stylesheet that does
      // not compile.
      EXPECT_NE(page.body.find("Reading outside the application"), std::string::npos) << c.name << "\n"
                                                                                      << page.body.substr(0, 3000);
    }
  }
  // The sample's own pages that import a stylesheet of another module still show.
  Reply login = Fetch(host.Url("Tavrik_FormLogin"));
  EXPECT_EQ(login.status, 200) << login.body.substr(0, 3000);
  EXPECT_NE(login.body.find("<form"), std::string::npos) << login.body.substr(0, 3000);
}

}  // namespace
