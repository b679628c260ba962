// The converter beside the program (tavrik-html2pdf) with a browser of the
// test's own, which writes what it was given into the PDF: the page it gets
// is a copy headed by the policy, it runs under the memory cap as an
// unprivileged user with its sandbox, without the sandbox only where that
// cannot start (and says so), and a browser past the time cap ends the run
// with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/host/HostProcess.h"

namespace {

using namespace hosttest;

struct TConversion {
  int status = -1;
  std::string errors, pdf;
};

class PdfConverterScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where an unprivileged user may run the fake browser.
    char name[] = "/tmp/tavrik-fake-browser.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
    ::chmod(name, 0755);
    browser_ = folder_ / "browser";
    WriteText(browser_,
              "#!/bin/sh\n"
              "for a in \"$@\"; do case $a in --print-to-pdf=*) out=${a#--print-to-pdf=} ;;\n"
              "  file://*) page=${a#file://} ;; --no-sandbox) nosandbox=1 ;; esac; done\n"
              "if [ -n \"${FAKE_SANDBOXLESS:-}\" ] && [ -z \"${nosandbox:-}\" ]; then\n"
              "  echo 'No usable sandbox! See the documentation.' >&2; exit 1; fi\n"
              "if [ -n \"${FAKE_SLEEP:-}\" ]; then sleep \"$FAKE_SLEEP\"; fi\n"
              "{ echo \"user=$(id -un) data=$(ulimit -d)\"; echo \"args=$*\"; cat \"$page\"; } > \"$out\"\n");
    ::chmod(browser_.c_str(), 0755);
    page_ = folder_ / "page.htm";
    WriteText(page_,
              "<!DOCTYPE html>\n<html><head><meta http-equiv=\"Refresh\" content=\"0;url=file:///etc/passwd\">"
              "</head><body><p>Page text</p></body></html>");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The converter on the page with Environment ("NAME=value ...") added.
  TConversion Convert(const std::string& environment) {
    const std::filesystem::path pdf = folder_ / "page.pdf", errors = folder_ / "errors.txt";
    std::filesystem::remove(pdf);
    const std::string command = "env TAVRIK_CHROMIUM=" + browser_.string() + " " + environment + " " +
                                std::string(TAVRIK_BINARY_DIR) + "/bin/tavrik-html2pdf " + page_.string() + " -f " +
                                pdf.string() + " --extra-option 2>" + errors.string();
    TConversion run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.errors = ReadText(errors);
    run.pdf = ReadText(pdf);
    return run;
  }

  std::filesystem::path folder_, browser_, page_;
};

TEST_F(PdfConverterScript, TheBrowserGetsThePageUnderThePolicyAndTheCaps) {
  const TConversion run = Convert("TAVRIK_HTML2PDF_MAXMEMORY=300");
  ASSERT_EQ(run.status, 0) << run.errors;
  if (::geteuid() == 0) EXPECT_NE(run.pdf.find("user=nobody "), std::string::npos) << run.pdf;
  EXPECT_NE(run.pdf.find(" data=" + std::to_string(300 * 1024) + "\n"), std::string::npos) << run.pdf;
  EXPECT_EQ(run.pdf.find("--no-sandbox"), std::string::npos) << run.pdf;
  EXPECT_NE(run.pdf.find(" --extra-option "), std::string::npos) << run.pdf;  // the configured options
  // The doctype stays first, the policy right after it; the refresh does nothing.
  EXPECT_NE(run.pdf.find("\n<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" content=\"default-src "
                         "'none'; script-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
                         "style-src 'unsafe-inline' data:; img-src data:; font-src data:\">\n<html>"),
            std::string::npos)
      << run.pdf;
  EXPECT_NE(run.pdf.find("<meta data-disarmed-http-equiv=\"Refresh\""), std::string::npos) << run.pdf;
  EXPECT_EQ(run.errors, "");
}

TEST_F(PdfConverterScript, WithoutAUsableSandboxItPrintsWithoutAndSaysSo) {
  const TConversion run = Convert("FAKE_SANDBOXLESS=1");
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_NE(run.pdf.find("--no-sandbox"), std::string::npos) << run.pdf;
  EXPECT_EQ(run.errors, "tavrik-html2pdf: warning: the browser's sandbox cannot start here; printing without it\n");
}

TEST_F(PdfConverterScript, ARunPastItsCapsEndsWithTheReason) {
  struct {
    const char* environment;
    const char* reason;
  } cases[] = {
      {"FAKE_SLEEP=30 TAVRIK_HTML2PDF_SECONDS=1",
       "tavrik-html2pdf: the page was not printed within 1 s (TAVRIK_HTML2PDF_SECONDS) and 1024 MB a process "
       "(Tavrik_HTML2PDF_MaxMemory)\n"},
      {"TAVRIK_HTML2PDF_MAXMEMORY=lots", "tavrik-html2pdf: the memory cap \"lots\" is not a number of megabytes\n"},
  };
  for (const auto& c : cases) {
    const TConversion run = Convert(c.environment);
    EXPECT_NE(run.status, 0) << c.environment;
    EXPECT_EQ(run.errors, c.reason) << c.environment;
    EXPECT_EQ(run.pdf, "") << c.environment;
  }
}

}  // namespace
