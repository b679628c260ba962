// The content forms of a service: HTML and text through a stylesheet with
// its locales, HTML templates and PDF through an outside converter.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_server/ExternalProgram.h"
#include "app_server/XMLComponent.h"
#include "app_server/XMLService.h"
#include "foundation/ConfigCheck.h"
#include "foundation/Files.h"
#include "foundation/XMLCursor.h"
#include "platform/web/WebObjects.h"
#include "platform/win/Paths.h"
#include "platform/win/Streams.h"
#include "tests/app_server/AppServerTestSupport.h"
#include "tests/app_server/ServiceTestInstructions.h"
#include "tests/common/Wait.h"

namespace {

// Takes a service from its data to the finished page and checks the text, the content type and the
// order of steps. The fixture builds a collection, a request whose response only keeps what it is
// given, and a component named Orders whose service reads its files from a folder of the test's
// own. A test writes a stylesheet or template there, sets context values such as
// Tavrik_OutputFormat, and calls CreateContent, Execute or FormatContent. For PDF, shell scripts
// stand in for the converter. The tests outside the fixture cover the limit on parallel
// conversions and the running and stopping of programs.
class TKeptResponse : public TWebResponse {
 public:
  TKeptResponse() : TWebResponse(nullptr) {}
  // Sending does nothing, so a test reads Content and ContentType as the service left them. Sent
  // stays false even though one test calls Execute four times on the same response.
  void SendResponse() override {}
  void SendRedirect(const AnsiString&) override {}
  bool Sent() const override { return false; }
};

class ServiceContentTest : public ::testing::Test {
 protected:
  // The instructions are registered before a service runs the XMLGram that uses them. The step
  // list is shared by all tests, so it is emptied here. The process id and test name in the folder
  // keep parallel runs apart.
  void SetUp() override {
    RegisterServiceTestInstructions();
    ServiceSteps().clear();
    folder = u"Z:\\tmp\\svccontent_" + IntToStrW(getpid()) + u"_" +
             Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    win::ForceDirectories(folder);
    collection = NewTestCollection();
    request = MakeCom<TXMLRequest>(nullptr, &response);
    collection->SetXMLRequest(request.get());
    component = new TXMLComponent(&owner);
    component->SetName(u"Orders");
    service = component->GetXMLService();
    service->SetXMLCollection(collection.get());
    service->XMLPath = folder;
    // The Write instruction puts the context value Amount into an element Total, so with the 42
    // set below a stylesheet finds 42 at //Total.
    WriteFile(u"orders.xml", "<XMLGram><Write Name=\"A\" Element=\"Total\" Value=\"Amount\"/></XMLGram>");
    service->XMLGram = u"orders.xml";
    // Both handlers append to the same list as the instructions, which makes the order of the
    // steps visible. AfterXSL also records the text it was handed.
    service->BeforeXSL = [](TObject*, IXMLService*, IXMLCursor*) { ServiceSteps().push_back("BeforeXSL"); };
    service->AfterXSL = [](TObject*, IXMLService*, const WideString& html) {
      ServiceSteps().push_back("AfterXSL:" + U8(html));
    };
    Context()->SetValue(u"Amount", u"42");
  }
  // Init parameters installed by a PDF test are removed here so that the next test does not see
  // them. The error_code form of remove_all keeps a failed cleanup from throwing.
  void TearDown() override {
    UninstallTestInitParams();
    std::error_code ec;
    std::filesystem::remove_all(win::MapPath(folder), ec);
  }
  // Binary mode writes the bytes exactly as given, which the template with an 8-bit character
  // depends on. An existing file is replaced.
  void WriteFile(const WideString& name, const std::string& text) {
    std::ofstream(win::MapPath(folder + name), std::ios::binary | std::ios::trunc) << text;
  }
  // The file needs the execute bits, as it is started as a program and not handed to a shell.
  void WriteScript(const WideString& name, const std::string& body) {
    WriteFile(name, "#!/bin/sh\n" + body + "\n");
    chmod(win::MapPath(folder + name).c_str(), 0755);
  }
  // The output argument goes before the template, where xsl:output must stand as a child of the
  // stylesheet. An empty string leaves it out, so the processor chooses the method.
  static std::string Stylesheet(const std::string& output, const std::string& body) {
    return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">" + output +
           "<xsl:template match=\"/\">" + body + "</xsl:template></xsl:stylesheet>";
  }
  IXMLContext* Context() { return request->GetContext().get(); }
  WideString Content() {
    WideString content;
    service->CreateContent(Context(), content);
    return content;
  }
  // The message of the failure of CreateContent ("" when it succeeds).
  std::string Failure() {
    try {
      Content();
    } catch (const Exception& e) {
      return U8(e.Message());
    }
    return {};
  }
  // A missing file gives an empty string, not an error.
  std::string ReadBack(const WideString& name) {
    std::ifstream in(win::MapPath(folder + name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  WideString folder;
  TKeptResponse response;
  TCollectionPtr<> collection;
  TComPtr<TXMLRequest> request;
  TComponent owner{nullptr};
  TXMLComponent* component = nullptr;
  TXMLService* service = nullptr;
};

TEST_F(ServiceContentTest, HTMLThroughTheStylesheetWithItsLocales) {
  WriteFile(u"orders.xsl", Stylesheet("",
                                      "<p><xsl:value-of select=\"//Locales/Hello\"/>:"
                                      "<xsl:value-of select=\"//Total\"/>:"
                                      "<xsl:value-of select=\"//Tavrik_Params/Tavrik_Action\"/></p>"));
  WriteFile(u"orders.Locales.xml",
            "<L><ENGLISH><Hello>Hello</Hello></ENGLISH><FRENCH><Hello>Bonjour</Hello></FRENCH></L>");
  service->XSL = u"orders.xsl";
  // The value is "French" while the locale element is FRENCH, so the language is matched without
  // regard to case. The page also shows Tavrik_Action, which is the component's name.
  Context()->SetValue(u"Tavrik_Language", u"French");
  WideString html = Content();
  EXPECT_NE(html.find(u"<p>Bonjour:42:Orders</p>"), WideString::npos) << U8(html);
  EXPECT_EQ(response.ContentType, "text/html");
  // The first of the three entries is made before the transformation and is not checked here.
  // AfterXSL comes last and sees exactly the text that CreateContent returns.
  ASSERT_EQ(ServiceSteps().size(), 3u);
  EXPECT_EQ(ServiceSteps()[1], "BeforeXSL");
  EXPECT_EQ(ServiceSteps()[2], "AfterXSL:" + U8(html));
  EXPECT_EQ(service->XSLStats.Count, 1);
}

// The page Execute sends is the text CreateContent makes, in the response's
// 8-bit form: HTML and text, with characters the code page has and lacks,
// with the code handler of AfterXSL reading it and without.
TEST_F(ServiceContentTest, TheExecutedPageIsTheTextOfTheContent) {
  WriteFile(u"orders.xml",
            "<XMLGram><Write Name=\"A\" Element=\"Total\" Value=\"Amount\"/>"
            "<Write Name=\"B\" Element=\"Name\" Value=\"Who\"/></XMLGram>");
  Context()->SetValue(u"Who", u"Zoë € ✓ 😀 <&>");
  WriteFile(u"orders.xsl", Stylesheet("",
                                      "<html><head><title>T</title></head><body><p><xsl:value-of "
                                      "select=\"//Name\"/>:<xsl:value-of select=\"//Total\"/></p></body></html>"));
  service->XSL = u"orders.xsl";
  for (bool handler : {true, false}) {
    // The handler rounds come first because the handler is not set again once it is removed.
    if (!handler) service->AfterXSL = nullptr;
    for (const char16_t* format : {u"", u"TEXT"}) {
      SCOPED_TRACE(U8(format) + (handler ? " with a handler" : ""));
      Context()->SetValue(u"Tavrik_OutputFormat", format);
      const WideString text = Content();
      EXPECT_NE(text.find(u"<p>Zoë € ✓ 😀 &lt;&amp;&gt;:42</p>"), WideString::npos) << U8(text);
      // Content has already added steps and perhaps response text. Both are emptied so that the
      // checks below see only what Execute did.
      ServiceSteps().clear();
      response.Content.clear();
      service->Execute();
      // The same page is compared in two forms: the response holds it in 8 bits, the request as
      // wide text. Without the handler the last step is BeforeXSL, as nothing is recorded after
      // the transformation.
      EXPECT_EQ(response.Content, WideToAnsi(text));
      EXPECT_EQ(request->GetContent(), text);
      EXPECT_EQ(ServiceSteps().back(), handler ? "AfterXSL:" + U8(text) : "BeforeXSL");
    }
  }
}

TEST_F(ServiceContentTest, TheOutputFormatChoosesTheContentType) {
  // The text method adds no markup in front, so each case can compare the very start of the
  // content.
  WriteFile(u"orders.xsl", Stylesheet("<xsl:output method=\"text\"/>", "Total <xsl:value-of select=\"//Total\"/>"));
  service->XSL = u"orders.xsl";
  struct Case {
    const char16_t* format;
    const char* type;
    const char16_t* starts;
  } cases[] = {
      {u"text", "text/plain", u"Total 42"},
      {u"xml", "text/xml", u"<?xml"},
      {u"", "text/html", u"Total 42"},
      {u"anything", "text/html", u"Total 42"},
  };
  // The format is matched in lower case too, and an empty or unknown one falls back to HTML. The
  // xml case bypasses the stylesheet: its content starts with the XML declaration and not with
  // "Total 42".
  for (const Case& c : cases) {
    Context()->SetValue(u"Tavrik_OutputFormat", c.format);
    WideString content = Content();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(content.rfind(c.starts, 0), 0u) << U8(c.format) << ": " << U8(content);
    EXPECT_EQ(response.ContentType, c.type) << U8(c.format);
  }
  // Without a stylesheet every format is XML.
  service->XSL = u"";
  Context()->SetValue(u"Tavrik_OutputFormat", u"TEXT");
  EXPECT_EQ(Content().rfind(u"<?xml", 0), 0u);
  EXPECT_EQ(response.ContentType, "text/xml");
}

TEST_F(ServiceContentTest, ATemplateInTheRequestLanguageWithItsVariables) {
  // A name ending in .htm makes the service fill in a template and not run a stylesheet. The files
  // are added from the least to the most specific: page.htm serves until page.ENGLISH.htm exists,
  // and that one until page.FRENCH.htm does. Each new file wins at once, so an earlier choice is
  // not kept.
  service->XSL = u"page.htm";
  Context()->SetValue(u"Tavrik_Language", u"FRENCH");
  Context()->SetValue(u"Customer", u"Durand");
  EXPECT_EQ(Content(), u"");  // no template at all: empty content, no error
  WriteFile(u"page.htm", "plain {$Customer}");
  EXPECT_EQ(Content(), u"plain Durand");
  WriteFile(u"page.ENGLISH.htm", "english {$Customer}");
  EXPECT_EQ(Content(), u"english Durand");
  // The literal is split after \xe7 because the following "a" is a hex digit and would be read as
  // part of the escape. The byte is an 8-bit ç, which must come back as the wide character.
  WriteFile(u"page.FRENCH.htm",
            "fran\xe7"
            "ais {$Customer} {$Amount}");
  EXPECT_EQ(Content(), u"fran\u00e7ais Durand 42");
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(service->GetTemplateFileName(Context()), folder + u"page.FRENCH.htm");

  // A formatter variant, and a request that names a template outside the service's folder.
  WriteFile(u"page.print.htm", "print");
  // With the language emptied, the formatter alone selects page.print.htm ahead of page.htm.
  Context()->SetValue(u"Tavrik_Formatter", u"print");
  Context()->SetValue(u"Tavrik_Language", u"");
  EXPECT_EQ(Content(), u"print");
  Context()->SetValue(u"Tavrik_Formatter", u"");
  std::ofstream(win::MapPath(u"Z:\\tmp\\svccontent_" + IntToStrW(getpid()) + u".htm")) << "outside";
  // The relative path does lead to an existing file beside the service's folder, yet the content
  // is empty: a name from the request is not followed out of that folder.
  Context()->SetValue(u"Tavrik_XSLFile", u"..\\svccontent_" + IntToStrW(getpid()) + u".htm");
  EXPECT_EQ(Content(), u"");
  // The file lies beside the folder, so TearDown would leave it behind.
  std::filesystem::remove(win::MapPath(u"Z:\\tmp\\svccontent_" + IntToStrW(getpid()) + u".htm"));
}

TEST_F(ServiceContentTest, PDFThroughTheConfiguredConverter) {
  WriteFile(u"orders.xsl", Stylesheet("", "<b><xsl:value-of select=\"//Total\"/></b>"));
  service->XSL = u"orders.xsl";
  // The fake converter copies the HTML into the PDF file and notes its arguments and folder.
  WriteScript(u"html2pdf",
              "pwd > calls.txt; for a in \"$@\"; do echo \"[$a]\" >> calls.txt; done\n"
              "printf '%%PDF ' > \"$3\"; cat \"$1\" >> \"$3\"");
  InstallTestInitParams(
      {{u"Tavrik_HTML2PDF", folder + u"html2pdf"}, {u"Tavrik_HTML2PDF_OPTIONS", u"--page A4 \"--title My Orders\""}});
  Context()->SetValue(u"Tavrik_OutputFormat", u"pdf");
  // A PDF is not returned as text. It is handed over as the request's content stream, with its
  // name and type in the context, and the output format is emptied.
  EXPECT_EQ(Content(), u"");

  const WideString pdfName = Context()->GetValue(u"Tavrik_OutputFileName");
  ASSERT_EQ(pdfName.size() > 4 ? pdfName.substr(pdfName.size() - 4) : WideString(), u".pdf");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_OutputContentType"), u"application/pdf");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_OutputFormat"), u"");
  TStream* stream = request->GetContentStream();
  ASSERT_NE(stream, nullptr);
  std::string pdf(size_t(stream->Size()), '\0');
  stream->ReadBuffer(pdf.data(), int32_t(pdf.size()));
  EXPECT_EQ(pdf.rfind("%PDF ", 0), 0u);
  EXPECT_NE(pdf.find("<b>42</b>"), std::string::npos) << pdf;

  const std::string temp = win::MapPath(GetModulePath() + u"Temp") + "/";
  const std::string pdfPath = temp + U8(pdfName);
  // The HTML file shares the PDF's name: cutting the four characters of ".pdf" and adding ".htm"
  // gives its path.
  const std::string htmlPath = pdfPath.substr(0, pdfPath.size() - 4) + ".htm";
  // The first line is the working folder, which is the service's own. The quoted option with its
  // two blanks arrives as one argument, while --page and A4 arrive as two.
  EXPECT_EQ(ReadBack(u"calls.txt"), win::MapPath(folder) + "\n[" + htmlPath + "]\n[-f]\n[" + pdfPath +
                                        "]\n[--page]\n[A4]\n[--title My Orders]\n");
  // Both temporary files are deleted by the time CreateContent has returned; the PDF is then
  // available only through the stream.
  EXPECT_FALSE(std::filesystem::exists(pdfPath));
  EXPECT_FALSE(std::filesystem::exists(htmlPath));
}

// Conversions hold a collection and a browser each: past the limit a
// conversion waits for one to end, for at most the converter's wait.
TEST(ProgramSlot, OnlySoManyConversionsRunAtOnce) {
  auto first = std::make_unique<TProgramSlot>(2, 1000);
  auto second = std::make_unique<TProgramSlot>(2, 1000);
  try {
    // Both places are taken, so this waits its 50 ms and then throws from the constructor.
    TProgramSlot third(2, 50);
    ADD_FAILURE() << "a third conversion ran beside two";
  } catch (const Exception& e) {
    EXPECT_EQ(U8(e.Message()).rfind("No PDF conversion ended within 50 ms (at most 2 run at once", 0), 0u)
        << U8(e.Message());
  }
  // One ending lets a waiting one in.
  std::thread waiter([&] { TProgramSlot later(2, 10000); });
  second.reset();
  waiter.join();
  first.reset();
}

TEST_F(ServiceContentTest, FailuresOfTheTransformedForms) {
  service->XSL = u"missing.xsl";
  Context()->SetValue(u"Tavrik_OutputFormat", u"HTML");
  Context()->SetValue(u"Tavrik_StandardParams", u"0");  // no locales: the transformation meets it
  EXPECT_EQ(Failure(), "XSL file not found \"" + U8(ShownPath(folder + u"missing.xsl")) + "\".");
  // The log may hold other lines too, so the loop looks for one match at any position.
  bool logged = false;
  for (int i = 0; i < request->GetLogErrors()->Count(); ++i)
    logged = logged || request->GetLogErrors()->Get(i) == u"TXMLService.GetUserXSLProc - Name=Orders";
  EXPECT_TRUE(logged) << U8(request->GetLogErrors()->GetText());
  Context()->SetValue(u"Tavrik_StandardParams", u"");

  WriteFile(u"orders.xsl", Stylesheet("", "<b/>"));
  service->XSL = u"orders.xsl";
  Context()->SetValue(u"Tavrik_OutputFormat", u"PDF");
  EXPECT_EQ(Failure(),
            "ConvertHTMLtoPDF\r\nTXMLService.ConvertHTMLtoPDF - Name=Orders - No HTML to PDF converter "
            "is configured (init parameter Tavrik_HTML2PDF)");
  // The format is emptied on failure as well, so an error page made afterwards is not taken for a
  // PDF.
  EXPECT_EQ(Context()->GetValue(u"Tavrik_OutputFormat"), u"");

  // The order counts: the case without a script has to run first, while no html2pdf file exists.
  // An exit code of 0 is not enough when no PDF appears. In the third case the 200 ms wait ends
  // before the 5 second sleep, so the copy is never made. In the last one the final blank line of
  // standard error is skipped and the line before it is reported.
  struct Case {
    const char* script;  // nullptr: no converter file
    uint32_t timeout;
    std::string message;
  } cases[] = {
      {nullptr, 60000, "ConvertHTMLtoPDF\r\nHTML to PDF converter not found \"" + U8(folder) + "html2pdf\"."},
      {"exit 0", 60000, "ConvertHTMLtoPDF\r\nTemp PDF file has not been generated"},
      {"sleep 5; cp \"$1\" \"$3\"", 200, "ConvertHTMLtoPDF\r\nTemp PDF file has not been generated"},
      // The converter's last line of standard error says why; the memory cap reaches it.
      {"echo first >&2; echo \"over $TAVRIK_HTML2PDF_MAXMEMORY MB\" >&2; echo >&2; exit 1", 60000,
       "ConvertHTMLtoPDF\r\nTemp PDF file has not been generated\r\nover 300 MB"},
  };
  // The 300 given here reaches the converter as an environment variable, and the last case prints
  // it back as "over 300 MB".
  InstallTestInitParams({{u"Tavrik_HTML2PDF", folder + u"html2pdf"}, {u"Tavrik_HTML2PDF_MaxMemory", u"300"}});
  for (const Case& c : cases) {
    if (c.script) WriteScript(u"html2pdf", c.script);
    service->PDFConverterTimeoutMs = c.timeout;
    Context()->SetValue(u"Tavrik_OutputFormat", u"PDF");
    // Emptied so that a name found after the failure belongs to this case. It may still be empty
    // if the conversion stopped before choosing one, and then there are no files to look for.
    Context()->SetValue(u"Tavrik_OutputFileName", u"");
    EXPECT_EQ(Failure(), c.message);
    EXPECT_EQ(Context()->GetValue(u"Tavrik_OutputFormat"), u"");
    const WideString pdfName = Context()->GetValue(u"Tavrik_OutputFileName");
    if (!pdfName.empty()) {
      const std::string pdfPath = win::MapPath(GetModulePath() + u"Temp\\" + pdfName);
      EXPECT_FALSE(std::filesystem::exists(pdfPath));
      EXPECT_FALSE(std::filesystem::exists(pdfPath.substr(0, pdfPath.size() - 4) + ".htm"));
    }
  }
}

// The using declaration makes FormatContent public here, so a test can pass it a cursor of its own
// instead of the document a service builds.
class TOpenService : public TXMLService {
 public:
  using TXMLService::FormatContent;
};

TEST_F(ServiceContentTest, AnEmptyDocumentHasNoTransformedForm) {
  TComPtr<TOpenService> open = MakeCom<TOpenService>();
  open->SetName(u"Orders");
  open->SetXMLCollection(collection.get());
  open->XMLPath = folder;
  open->XSL = u"orders.xsl";
  TComPtr<IXMLCursor> doc = MakeCom<TXMLCursor>();
  doc->LoadXML(u"<document/>");
  // Selecting a name that does not occur gives a cursor that exists but stands on nothing, which
  // is the empty document of this test.
  TComPtr<IXMLCursor> empty = doc->Select(u"nothing");
  WideString content;
  try {
    // No format is set, so this is the HTML form. The folder holds no orders.xsl, yet the message
    // is about the document: emptiness is checked before the stylesheet is read.
    open->FormatContent(empty.get(), Context(), content);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"TXMLService.CreateContent - Orders - Document is empty");
  }
  // The XML form writes what there is.
  Context()->SetValue(u"Tavrik_OutputFormat", u"XML");
  open->FormatContent(empty.get(), Context(), content);
  EXPECT_EQ(response.ContentType, "text/xml");
}

TEST(ExternalProgram, OptionsKeepQuotedBlanksAndAFailedStartIsAnOSError) {
  // Blanks separate the options unless they stand in quotes, and the quotes themselves are
  // dropped. A run of blanks gives no empty option, and d"" comes out as plain d.
  EXPECT_EQ(SplitProgramOptions(u"  -a  \"b c\" d\"\"  "), (std::vector<WideString>{u"-a", u"b c", u"d"}));
  EXPECT_TRUE(SplitProgramOptions(u"").empty());
  // A directory cannot be executed, so the start itself fails and throws. That differs from a
  // program that started and was stopped at the wait, where the result is false.
  EXPECT_THROW(RunProgram(u"/bin", {}, u"", 1000), EOSError);
  EXPECT_TRUE(RunProgram(u"/bin/true", {}, u"/", 5000));
}

// A converter that outlasts the wait is stopped with everything it started
// (a browser it runs), not only itself.
TEST(ExternalProgram, AProgramStoppedAtTheWaitTakesItsChildrenAlong) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("runprogram_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path script = folder / "lingers", pidFile = folder / "child.pid";
  // The script starts a sleep in the background, notes its process id and waits for it. Stopping
  // only the shell would leave the sleep running for a minute.
  std::ofstream(script) << "#!/bin/sh\nsleep 60 &\necho $! > " << pidFile.string() << "\nwait\n";
  chmod(script.c_str(), 0755);
  EXPECT_FALSE(RunProgram(Utf8ToWide(script.string()), {}, u"", 500));
  pid_t child = 0;
  std::ifstream(pidFile) >> child;
  // Stops the test if the script did not get to write the id. It also protects the kill below,
  // since an id of 0 would signal the test's own process group.
  ASSERT_GT(child, 0);
  // Gone, or a zombie its new parent has not reaped yet.
  auto gone = [&] {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/stat"), stat);
    // In /proc the state letter follows the program name in parentheses. The name may contain a
    // parenthesis itself, so the last one is used, and 2 further on skips it and the blank. A
    // process that no longer exists has no file, which leaves the line empty.
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
  };
  // Ending takes the system a moment after the signal, so the state is polled for up to 5 seconds.
  EXPECT_TRUE(testsupport::WaitUntil(gone, std::chrono::milliseconds(5000)));
  // Keeps a failed test from leaving the sleeping process behind.
  if (!gone()) kill(child, SIGKILL);
  std::filesystem::remove_all(folder);
}

}  // namespace
