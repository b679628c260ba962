// The sample's pages as PDF over HTTP, printed by the converter beside the
// program: the printed page shows the page and nothing else (no file it
// names, no script's text), and a page past the converter's caps fails
// the request with the converter's reason, within the time cap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "tests/common/Missing.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

namespace {

using namespace hosttest;

constexpr int kSeconds = 20;  // the converter's time cap in these tests

class PdfConverterOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("PdfConverter");
    std::filesystem::path app = CopySample(folder_);
    sample_ = app / "Sample";
    EditFile(app / "XMLServer.xml", "<Param><Name>Tavrik_HTML2PDF_MaxRunning</Name>",
             "<Param><Name>Tavrik_HTML2PDF_MaxMemory</Name><Value>512</Value></Param>"
             "<Param><Name>Tavrik_HTML2PDF_MaxRunning</Name>");
    // A file every user may read: only the converter's own rules keep it off the page.
    secret_ = folder_ / "secret.txt";
    WriteText(secret_, "SECRET-OF-THE-SERVER\n");
    ::chmod(secret_.c_str(), 0644);
    host_ = new HostProcess();
    HostProcess::Options options;
    options.environment = {{"TAVRIK_HTML2PDF_SECONDS", std::to_string(kSeconds)}};
    started_ = host_->StartWith(app / "XMLServer.xml", folder_, options);
  }
  static void TearDownTestSuite() { StopSharedHost(host_); }
  void SetUp() override {
    ASSERT_TRUE(started_) << host_->Errors();
    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
      TAVRIK_MISSING() << "pdftotext (Debian's poppler-utils, scripts/setup installs it)";
  }

  // The list page through a variant of its stylesheet whose body is Body (XSLT).
  static std::string PageWith(const std::string& name, const std::string& body) {
    WriteText(sample_ / ("List." + name + ".xsl"),
              "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
              "<xsl:output method=\"html\"/>"
              "<xsl:template name=\"rows\"><xsl:param name=\"n\"/><xsl:choose>"
              "<xsl:when test=\"$n &lt;= 1\"><div style=\"border:1px solid red\">row <b>bold</b> <i>it</i></div>"
              "</xsl:when><xsl:otherwise>"
              "<xsl:call-template name=\"rows\"><xsl:with-param name=\"n\" select=\"floor($n div 2)\"/>"
              "</xsl:call-template>"
              "<xsl:call-template name=\"rows\"><xsl:with-param name=\"n\" select=\"$n - floor($n div 2)\"/>"
              "</xsl:call-template></xsl:otherwise></xsl:choose></xsl:template>"
              "<xsl:template match=\"/\"><html><body><p>Printed page</p>" +
                  body + "</body></html></xsl:template></xsl:stylesheet>");
    return "List?Tavrik_Formatter=" + name + "&Tavrik_OutputFormat=PDF";
  }

  static std::string TextOf(const std::string& pdf) {
    const std::filesystem::path file = folder_ / "page.pdf";
    WriteText(file, pdf);
    std::string text;
    if (FILE* p = ::popen(("pdftotext " + file.string() + " -").c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
      ::pclose(p);
    }
    return text;
  }

  static inline std::filesystem::path folder_, sample_, secret_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
};

// Frames, objects, images and styles of local files stay out of the PDF, and
// the page's scripts do not run; the page's own text is there.
TEST_F(PdfConverterOverHttp, ThePdfShowsThePageAloneWithoutItsScripts) {
  const std::string file = "file://" + secret_.string();
  struct {
    const char* name;
    std::string body;
    const char* absent;
  } cases[] = {
      {"Frames",
       "<iframe src=\"" + file + "\" width=\"500\" height=\"80\"/><object data=\"" + file +
           "\" type=\"text/plain\" width=\"500\" height=\"80\"/><embed src=\"" + file +
           "\" type=\"text/plain\"/><iframe src=\"file:///etc/passwd\" width=\"500\" height=\"80\"/>",
       "SECRET-OF-THE-SERVER"},
      {"Passwd", "<iframe src=\"file:///etc/passwd\" width=\"500\" height=\"200\"/>", "root:"},
      {"Scripts",
       "<p id=\"later\">unchanged</p><script>document.write('WRITTEN-BY-SCRIPT');"
       "document.getElementById('later').textContent = 'SET-BY-SCRIPT';</script>"
       "<img src=\"x:\" onerror=\"document.body.append('SET-BY-HANDLER')\"/>",
       "-BY-"},
      {"Refresh", "<meta http-equiv=\"refresh\" content=\"0;url=" + file + "\"/>", "SECRET-OF-THE-SERVER"},
  };
  for (const auto& c : cases) {
    Reply pdf = Fetch(host_->Url(PageWith(c.name, c.body)));
    ASSERT_EQ(pdf.status, 200) << c.name << "\n" << pdf.body.substr(0, 3000);
    ASSERT_EQ(pdf.body.rfind("%PDF", 0), 0u) << c.name;
    const std::string text = TextOf(pdf.body);
    EXPECT_NE(text.find("Printed page"), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << "\n" << text;
  }
  // The sample's own page prints under the caps.
  Reply list = Fetch(host_->Url("List?Tavrik_OutputFormat=PDF"));
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 3000);
  EXPECT_NE(TextOf(list.body).find("Bicycle"), std::string::npos);
}

// A script that allocates without end does not hold the request: the page
// prints, since its scripts do not run, within the time cap.
TEST_F(PdfConverterOverHttp, AnAllocatingScriptEndsWithinTheTimeCap) {
  const std::string path =
      PageWith("Hungry", "<script>var all = []; for (;;) all.push(new Array(1000000).fill(1));</script>");
  const auto start = std::chrono::steady_clock::now();
  Reply pdf = Fetch(host_->Url(path));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(seconds, kSeconds + 10);
  ASSERT_EQ(pdf.status, 200) << pdf.body.substr(0, 3000);
  EXPECT_NE(TextOf(pdf.body).find("Printed page"), std::string::npos);
}

// A page too big for the caps fails the request, and the answer says why.
TEST_F(PdfConverterOverHttp, APagePastTheCapsFailsWithTheReason) {
  const auto start = std::chrono::steady_clock::now();
  Reply pdf = Fetch(host_->Url(PageWith(
      "Huge", "<xsl:call-template name=\"rows\"><xsl:with-param name=\"n\" select=\"400000\"/></xsl:call-template>")));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(seconds, kSeconds + 15);
  EXPECT_EQ(pdf.status, 500) << pdf.body.substr(0, 3000);
  EXPECT_EQ(pdf.body.rfind("%PDF", 0), std::string::npos);
  EXPECT_NE(pdf.body.find("Temp PDF file has not been generated"), std::string::npos) << pdf.body.substr(0, 3000);
  EXPECT_NE(pdf.body.find("tavrik-html2pdf: the page was not printed within " + std::to_string(kSeconds) +
                          " s (TAVRIK_HTML2PDF_SECONDS) and 512 MB a process (Tavrik_HTML2PDF_MaxMemory)"),
            std::string::npos)
      << pdf.body.substr(0, 3000);
}

}  // namespace
