// The sample application served by the real tavrik-host program, over real
// HTTP: pages, XML, forms, cookies, redirects, uploads, SOAP, compression,
// refusals, errors, many clients at once; a broken configuration; a stop
// while a request runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/common/Missing.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"
#include "tests/script_engine/LoopbackHttpPeer.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

// The names of the rows, as the XML output lists them.
std::vector<std::string> RowNames(const std::string& xml) {
  std::vector<std::string> names;
  std::regex name("<NAME>([^<]*)</NAME>");
  for (std::sregex_iterator it(xml.begin(), xml.end(), name), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

std::string Gunzip(const std::string& bytes) {
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("(not gzip)");
}

std::string SendRaw(const std::string& url, const std::string& bytes) {
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
  }
  ::close(fd);
  return reply;
}

std::string Envelope(const std::string& operation, const std::string& fields) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Body><" +
         operation + ">" + fields + "</" + operation + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// One sample application for the whole suite; the tests add rows of their
// own names only.
class SampleOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = OutputFolder("EndToEnd");
    std::filesystem::path app = CopySample(folder_);
    // The many-clients test queues 256 requests on the pool's collections.
    EditFile(app / "XMLServer.xml", "<GraceTime>", "<WaitingTime>60000</WaitingTime><GraceTime>");
    // The first users, for the actions that need a login.
    CopyTestUsers(app);
    host_ = new HostProcess();
    started_ = host_->Start(app / "XMLServer.xml", folder_);
  }
  static void TearDownTestSuite() { StopSharedHost(host_); }
  void SetUp() override { ASSERT_TRUE(started_) << host_->Errors(); }
  static std::string Url(const std::string& path) { return host_->Url(path); }

  static inline std::filesystem::path folder_;
  static inline HostProcess* host_ = nullptr;
  static inline bool started_ = false;
};

TEST_F(SampleOverHttp, TheListIsAnHtmlPageThroughItsStylesheet) {
  for (const char* path : {"", "List"}) {  // the default action is the list
    Reply page = Fetch(Url(path));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_TRUE(page.Has("Content-Type: text/html; charset=windows-1252\r\n")) << page.headers;
    EXPECT_NE(page.body.find("<td class=\"name\">Bicycle</td>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<form id=\"add\" method=\"post\" action=\"Add\">"), std::string::npos);
  }
}

TEST_F(SampleOverHttp, TheSameRowsAsXml) {
  Reply rows = Fetch(Url("Rows"));
  EXPECT_EQ(rows.status, 200);
  EXPECT_TRUE(rows.Has("Content-Type: text/xml; charset=windows-1252\r\n")) << rows.headers;
  EXPECT_EQ(rows.body.rfind("<?xml version=\"1.0\"?>\n<document><ITEMS ", 0), 0u) << rows.body;
  std::vector<std::string> names = RowNames(rows.body);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"Bicycle", "Lamp", "Kettle"}));
}

// The form's values are bound parameters: a quote and SQL text are stored
// as the text they are. The answer sends the browser back to the list and
// sets a cookie.
TEST_F(SampleOverHttp, AFormPostInsertsARowAndRedirects) {
  const std::string name = "O'Brien'); DROP TABLE ITEMS; --";
  const std::string note = "Ren\xC3\xA9 <b>&amp;";  // UTF-8 from the client
  Reply added = Fetch(Url("Add"), [&](CURL* c) {
    std::string body = "NAME=" + Escaped(name) + "&NOTE=" + Escaped(note);
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  });
  EXPECT_EQ(added.status, 302);
  EXPECT_TRUE(added.Has("Location: List?Sample_Done=added\r\n")) << added.headers;
  EXPECT_TRUE(added.Has("Set-Cookie: Sample_Added=1; expires=")) << added.headers;
  Reply rows = Fetch(Url("Rows"));
  std::vector<std::string> names = RowNames(rows.body);
  EXPECT_NE(std::find(names.begin(), names.end(), "O'Brien'); DROP TABLE ITEMS; --"), names.end()) << rows.body;
  // The text comes back in the code page the response names.
  EXPECT_NE(rows.body.find("<NOTE>Ren\xE9 &lt;b&gt;&amp;amp;</NOTE>"), std::string::npos) << rows.body;

  // Followed, the redirect shows the list with the row.
  Reply followed = Fetch(Url("Add"), [](CURL* c) {
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, "NAME=Followed&NOTE=n");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);  // a 302 is followed with GET, as browsers do
  });
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find("<td class=\"name\">Followed</td>"), std::string::npos) << followed.body;

  // A link (a GET) inserts nothing: only a POST runs the action.
  Reply linked = Fetch(Url("Add?NAME=ByLink&NOTE=n"));
  EXPECT_EQ(linked.status, 405);
  EXPECT_TRUE(linked.Has("Allow: POST\r\n")) << linked.headers;
  names = RowNames(Fetch(Url("Rows")).body);
  EXPECT_EQ(std::find(names.begin(), names.end(), "ByLink"), names.end());
  EXPECT_NE(followed.body.find("<p id=\"done\">The item is added.</p>"), std::string::npos) << followed.body;
}

TEST_F(SampleOverHttp, ACookieReachesThePageAsText) {
  Reply page = Fetch(Url("List"), [](CURL* c) { curl_easy_setopt(c, CURLOPT_COOKIE, "Sample_Theme=dark<b>"); });
  EXPECT_NE(page.body.find("<p id=\"theme\">Theme: dark&lt;b&gt;</p>"), std::string::npos) << page.body;
  EXPECT_EQ(Fetch(Url("List")).body.find("id=\"theme\""), std::string::npos);
}

TEST_F(SampleOverHttp, CompressedForClientsThatAcceptGzip) {
  Reply plain = Fetch(Url("Vehicles"));
  Reply packed = Fetch(Url("Vehicles"), [](CURL* c) {
    static curl_slist* accept = curl_slist_append(nullptr, "Accept-Encoding: gzip");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, accept);
  });
  EXPECT_FALSE(plain.Has("Content-Encoding"));
  EXPECT_TRUE(packed.Has("Content-Encoding: gzip\r\n")) << packed.headers;
  EXPECT_TRUE(packed.Has("Content-Length: " + std::to_string(packed.body.size()) + "\r\n")) << packed.headers;
  EXPECT_LT(packed.body.size(), plain.body.size() / 4);
  EXPECT_EQ(Gunzip(packed.body), plain.body);
  EXPECT_NE(plain.body.find("<h1>Vehicles (1000)</h1>"), std::string::npos);
}

TEST_F(SampleOverHttp, AnUploadedFileIsStoredUnderItsName) {
  curl_mime* mime = nullptr;
  // Uploads are for users who logged in: demo, by his password.
  Reply page = Fetch(Url("Upload?Tavrik_UserName=demo&Tavrik_Password=demo"), [&](CURL* c) {
    mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "TITLE");
    curl_mime_data(part, "Uploaded report", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "DOCUMENT");
    curl_mime_filename(part, "report 2024.txt");
    curl_mime_data(part, "the report's lines", CURL_ZERO_TERMINATED);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  });
  curl_mime_free(mime);
  EXPECT_EQ(page.status, 200);
  // The action's NextAction shows the list, with the new row.
  EXPECT_NE(page.body.find("<td class=\"name\">Uploaded report</td>\n<td>report 2024.txt</td>"), std::string::npos)
      << page.body;
}

TEST_F(SampleOverHttp, SoapCallsGetASoapResponseOrAFault) {
  const std::vector<std::string> soap11 = {"Content-Type: text/xml; charset=utf-8", "SOAPAction: \"AddRow\""};
  Reply answer = Post(Url(""), Envelope("AddRow", "<NAME>From SOAP</NAME><NOTE>a &lt; b</NOTE>"), soap11);
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("<SOAP-ENV:Body><tns:AddRowResponse><ADDED><NAME>From SOAP</NAME><NOTE>a &lt; b</NOTE>"
                             "</ADDED></tns:AddRowResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>"),
            std::string::npos)
      << answer.body;
  // No name: the constraint fails, as a SOAP fault.
  Reply fault =
      Post(Url("AddRow"), Envelope("AddRow", "<NOTE>nameless</NOTE>"), {"Content-Type: application/soap+xml"});
  EXPECT_EQ(fault.status, 500);
  EXPECT_NE(fault.body.find("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
                            "<faultstring>A name is needed</faultstring>"),
            std::string::npos)
      << fault.body;
  std::vector<std::string> names = RowNames(Fetch(Url("Rows")).body);
  EXPECT_NE(std::find(names.begin(), names.end(), "From SOAP"), names.end());
}

TEST_F(SampleOverHttp, ABadHeaderValueIsRefused) {
  std::string reply = SendRaw(host_->Url(),
                              "GET /List HTTP/1.1\r\nHost: x\r\nX-Note: a\rSet-Cookie: b\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("The header X-Note holds a line break"), std::string::npos) << reply;
}

// Failures answer with a status that says so; the body is the error page
// as before.
TEST_F(SampleOverHttp, AFailureAnswersWithItsStatus) {
  struct {
    const char* path;
    long status;
    const char* shown;
  } cases[] = {
      {"Tavrik_Dashboard", 403, "Tavrik_"},  // the administration pages need a logged-in administrator
      {"List?Tavrik_XSLFile=..%5CXMLAdm%5CFormError.xsl", 500, "Stylesheet outside the XML folder"},
      {"List", 200, "<td class=\"name\">Bicycle</td>"},
  };
  for (const auto& c : cases) {
    Reply page = Fetch(Url(c.path));
    EXPECT_EQ(page.status, c.status) << c.path << "\n" << page.body.substr(0, 2000);
    EXPECT_NE(page.body.find(c.shown), std::string::npos) << c.path << "\n" << page.body.substr(0, 3000);
  }
}

// The list page as PDF, printed by the converter beside the program.
TEST_F(SampleOverHttp, APageAsPdfHoldsThePageText) {
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
    TAVRIK_MISSING() << "pdftotext (Debian's poppler-utils, scripts/setup installs it)";
  Reply pdf = Fetch(Url("List?Tavrik_OutputFormat=PDF"));
  ASSERT_EQ(pdf.status, 200) << pdf.headers << pdf.body.substr(0, 2000);
  EXPECT_TRUE(pdf.Has("Content-Type: application/pdf")) << pdf.headers;
  ASSERT_EQ(pdf.body.rfind("%PDF", 0), 0u) << pdf.body.substr(0, 2000);
  const std::filesystem::path file = folder_ / "list.pdf";
  WriteText(file, pdf.body);
  std::string text;
  if (FILE* p = ::popen(("pdftotext " + file.string() + " -").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
    ::pclose(p);
  }
  EXPECT_NE(text.find("Bicycle"), std::string::npos) << text;
  EXPECT_NE(text.find("Kettle"), std::string::npos) << text;
}

// A page may ask for another stylesheet of its module, or for a variant of
// its own, but for none outside the module's folder.
TEST_F(SampleOverHttp, ARequestChoosesAStylesheetOfItsModuleOnly) {
  WriteText(folder_ / "app" / "Sample" / "List.Print.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:output method=\"html\"/><xsl:template match=\"/\"><html><body><p id=\"printed\">"
            "<xsl:value-of select=\"count(//ITEMS/ITEM)\"/></p></body></html></xsl:template></xsl:stylesheet>");
  for (const char* query : {"List?Tavrik_Formatter=Print", "List?Tavrik_XSLFile=List.Print.xsl"}) {
    Reply page = Fetch(Url(query));
    EXPECT_EQ(page.status, 200) << query;
    EXPECT_NE(page.body.find("<p id=\"printed\">"), std::string::npos) << query << "\n" << page.body;
  }
  // An unknown variant keeps the page's own stylesheet.
  EXPECT_NE(Fetch(Url("List?Tavrik_Formatter=Nothing")).body.find("<td class=\"name\">Bicycle</td>"),
            std::string::npos);
  // Stylesheets of other folders are refused; a name that finds no file fails.
  for (const char* query :
       {"List?Tavrik_XSLFile=..%5CXMLAdm%5CFormError.xsl", "List?Tavrik_Formatter=..%5C..%5C..%5CXMLAdm%5CFormError",
        "List?Tavrik_XSLFile=%2Fetc%2Fpasswd"}) {
    Reply page = Fetch(Url(query));
    EXPECT_EQ(page.body.find("<p id=\"printed\">"), std::string::npos) << query;
    EXPECT_EQ(page.body.find("<td class=\"name\">Bicycle</td>"), std::string::npos) << query << "\n" << page.body;
    EXPECT_EQ(page.body.find("root:"), std::string::npos) << query;
    if (std::string(query).find("FormError") != std::string::npos) {
      EXPECT_NE(page.body.find("Stylesheet outside the XML folder"), std::string::npos) << query << "\n" << page.body;
    }
  }
}

TEST_F(SampleOverHttp, AnUnknownActionGetsTheErrorOutput) {
  Reply html = Fetch(Url("NoSuchAction"));
  EXPECT_EQ(html.status, 404);
  EXPECT_NE(html.body.find("Component &quot;NOSUCHACTION&quot; not found."), std::string::npos) << html.body;
  // A client that asks for XML gets the XML error document.
  Reply xml = Fetch(Url("NoSuchAction?Tavrik_OutputFormat=XML"));
  EXPECT_EQ(xml.status, 404);
  EXPECT_TRUE(xml.Has("Content-Type: text/xml")) << xml.headers;
  EXPECT_NE(xml.body.find("<Error><Code>"), std::string::npos) << xml.body;
  EXPECT_NE(xml.body.find("Component \"NOSUCHACTION\" not found."), std::string::npos) << xml.body;
}

// 256 clients at once, each on its own connection: every request answered
// in full.
TEST_F(SampleOverHttp, ManyClientsAtOnce) {
  constexpr int kClients = 256;
  std::atomic<int> ready{0}, good{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      Reply r = i % 2 ? Fetch(Url("Rows")) : Fetch(Url("List"));
      bool ok = r.code == CURLE_OK && r.status == 200 && r.body.find("Bicycle") != std::string::npos &&
                r.body.find(i % 2 ? "</document>" : "</html>") != std::string::npos;
      if (ok) {
        ++good;
      } else {
        std::lock_guard lock(mutex);
        failures.push_back(std::to_string(r.status) + " " + curl_easy_strerror(r.code) + " " + r.body.substr(0, 200));
      }
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients) << (failures.empty() ? std::string() : failures[0]);
}

// ---- start and stop ----------------------------------------------------------------------

// --help lists every option, one a line; an unknown option gets the same
// list on the error output and status 2.
TEST(HostProgram, HelpListsTheOptionsOneALine) {
  const std::filesystem::path folder = OutputFolder("Help");
  HostProcess help;
  ASSERT_TRUE(help.Run({"--help"}, folder / "help"));
  EXPECT_EQ(help.ExitStatus(), 0) << help.Errors();
  const std::string text = help.Output();
  EXPECT_EQ(help.Errors(), "");
  for (const char* option : {"--config FILE", "--address A", "--port N", "--uploads FOLDER", "--script-name /PREFIX",
                             "--data FOLDER", "--help"})
    EXPECT_NE(text.find(std::string("\n  ") + option), std::string::npos) << option << "\n" << text;
  HostProcess wrong;
  ASSERT_TRUE(wrong.Run({"--colour", "red"}, folder / "wrong"));
  EXPECT_EQ(wrong.ExitStatus(), 2);
  EXPECT_EQ(wrong.Errors(), text);
  EXPECT_EQ(wrong.Output(), "");
}

TEST(HostProgram, ABrokenConfigurationStopsTheStart) {
  std::filesystem::path folder = OutputFolder("BrokenConfiguration");
  std::filesystem::path app = CopySample(folder);
  ASSERT_TRUE(EditFile(app / "XMLModules.xml", "</XMLModules>", "<XMLModule>"));
  HostProcess host;
  EXPECT_FALSE(host.Start(app / "XMLServer.xml", folder));
  ASSERT_TRUE(host.Exited(30000));
  EXPECT_EQ(host.ExitStatus(), 1);
  std::string errors = host.Errors();
  // What failed: the program's configuration, the file at fault and why.
  EXPECT_NE(errors.find("tavrik-host: cannot start with " + (app / "XMLServer.xml").string()), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("XMLModules.xml"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Premature end of data"), std::string::npos) << errors;
  EXPECT_EQ(host.Output().find("Serving on"), std::string::npos);

  // A configuration that is not there at all.
  HostProcess none;
  EXPECT_FALSE(none.Start(folder / "nowhere" / "XMLServer.xml", folder));
  ASSERT_TRUE(none.Exited(30000));
  EXPECT_EQ(none.ExitStatus(), 1);
  EXPECT_NE(none.Errors().find("nowhere"), std::string::npos) << none.Errors();
}

// SIGTERM while a request waits on a peer: the request completes, then the
// program ends with status 0.
TEST(HostProgram, SigtermLetsTheRunningRequestFinish) {
  std::atomic<bool> arrived{false}, release{false};
  TLoopbackHttpPeer peer([&](const THttpExchange&) {
    arrived = true;
    WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(30000));
    return TLoopbackHttpPeer::TAnswer{200, "<Answer>from the peer</Answer>"};
  });
  std::filesystem::path folder = OutputFolder("Sigterm");
  std::filesystem::path app = CopySample(folder);
  ASSERT_TRUE(EditFile(app / "Sample" / "Sample.XMLServices.xml", "</XMLServices>",
                       "<XMLService><Name>Slow</Name><XMLGram>Slow.xmlgram</XMLGram></XMLService></XMLServices>"));
  WriteText(app / "Sample" / "Slow.xmlgram", "<XMLGram><HTTPInvoke Name=\"Peer\" Method=\"GET\" Select=\"/*\" URL=\"" +
                                                 peer.Base() + "/slow\"/></XMLGram>");
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  Reply slow;
  std::thread client([&] { slow = Fetch(host.Url("Slow")); });
  ASSERT_TRUE(WaitUntil([&] { return arrived.load(); }, std::chrono::milliseconds(15000)));
  host.Signal(SIGTERM);
  // The program stops accepting, and waits for the request.
  EXPECT_TRUE(host.WaitForOutput("Stopping (SIGTERM)", 10000)) << host.Output();
  EXPECT_FALSE(host.Exited(0));
  release = true;
  client.join();
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.status, 200);
  EXPECT_NE(slow.body.find("from the peer"), std::string::npos) << slow.body;
  ASSERT_TRUE(host.Exited(30000));
  EXPECT_EQ(host.ExitStatus(), 0) << host.Errors();
}

// The text between Before and After (empty when Before is not there).
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return {};
  const size_t from = at + before.size();
  return text.substr(from, text.find(after, from) - from);
}

// The sample's data on a small file system of its own that fills up under
// form posts: every post is either stored and answered with the redirect to
// the list, or answered with an error and not stored.
TEST(HostProgram, OnAFullDiskEveryPostIsStoredOrAnsweredWithAnError) {
  std::filesystem::path folder = OutputFolder("FullDisk");
  std::filesystem::path data = folder / "app" / "data";
  ::umount2(data.c_str(), MNT_DETACH);  // left over by an earlier run
  std::filesystem::path app = CopySample(folder);
  std::filesystem::create_directories(data);
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=512k"), 0)
      << "mounting a tmpfs at " << data << ": " << std::strerror(errno);
  struct TUnmount {
    std::filesystem::path Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{data};
  // The generator file CopySample put there is under the mount now.
  std::filesystem::copy_file(app / "Generators.xml", data / "Generators.xml");
  std::vector<std::string> stored, refused;
  std::string firstError;
  int refusedAtCommit = 0;
  {
    HostProcess host;
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
    const std::string note(1000, 'n');  // the longest note the form takes
    for (int i = 0; i < 900; ++i) {
      const std::string name = "Full" + std::to_string(i);
      Reply posted = Fetch(host.Url("Add"), [&](CURL* c) {
        std::string body = "NAME=" + name + "&NOTE=" + note;
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
      });
      ASSERT_EQ(posted.code, CURLE_OK);
      if (posted.status == 302) stored.push_back(name);
      else {
        // The error page of the failure, not the list, with the status of a failure.
        EXPECT_EQ(posted.status, 500) << posted.headers;
        EXPECT_FALSE(posted.Has("Location: ")) << posted.headers;
        if (refused.empty()) firstError = posted.body;
        if (posted.body.find("Commit") != std::string::npos) ++refusedAtCommit;
        refused.push_back(name);
      }
    }
    // Every row, a page at a time.
    std::vector<std::string> names;
    for (std::string next = "Rows"; !next.empty();) {
      Reply rows = Fetch(host.Url(next));
      ASSERT_EQ(rows.status, 200) << rows.body;
      for (const std::string& n : RowNames(rows.body))
        if (n.rfind("Full", 0) == 0) names.push_back(n);
      const std::string start = Between(rows.body, "StartingRow=\"", "\"");
      next = rows.body.find("EOF=\"0\"") != std::string::npos
                 ? "Rows?ITEMS_STARTINGROW=" + std::to_string(std::stoi(start) + 20)
                 : "";
    }
    EXPECT_EQ(names, stored);
    host.Signal(SIGTERM);
    EXPECT_TRUE(host.Exited(30000));
  }
  EXPECT_FALSE(stored.empty());
  EXPECT_FALSE(refused.empty());
  EXPECT_NE(firstError.find("full"), std::string::npos) << firstError;
  // The rows waited in the transaction: the disk filled up at the commit.
  EXPECT_GT(refusedAtCommit, 0) << firstError;
}

// The text of the trace files in Folder (UTF-16 of ASCII read as bytes
// without their zero bytes).
std::string TraceText(const std::filesystem::path& folder) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    for (char c : ReadText(entry.path()))
      if (c) text += c;
  return text;
}

// A login that cannot store its session (the security file's disk is full)
// fails with 503 and Retry-After, naming no file of the server's; the log
// tells the cause. Once there is room again, the login succeeds.
TEST(HostProgram, ALoginOnAFullDiskIsAnswered503AndTheLogSaysWhy) {
  std::filesystem::path folder = OutputFolder("FullDiskLogin");
  std::filesystem::path secure = folder / "app" / "secure";
  ::umount2(secure.c_str(), MNT_DETACH);  // left over by an earlier run
  std::filesystem::path app = CopySample(folder);
  ASSERT_TRUE(EditFile(app / "XMLServer.xml", "data\\Security.xml", "secure\\Security.xml"));
  ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<Directory>data\\log</Directory>", "<Directory>log</Directory>"));
  std::filesystem::create_directories(secure);
  ASSERT_EQ(::mount("tmpfs", secure.c_str(), "tmpfs", 0, "size=256k"), 0)
      << "mounting a tmpfs at " << secure << ": " << std::strerror(errno);
  struct TUnmount {
    std::filesystem::path Path;
    ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
  } unmount{secure};
  std::filesystem::copy_file(std::filesystem::path(TAVRIK_SOURCE_DIR) / "tests" / "host" / "SampleSecurity.xml",
                             secure / "Security.xml");
  HostProcess host;
  ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Errors();
  // Fill the disk.
  {
    FILE* filler = std::fopen((secure / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {}
    std::fclose(filler);
  }
  const std::vector<std::string> form = {"Content-Type: application/x-www-form-urlencoded"};
  const auto start = std::chrono::steady_clock::now();
  Reply refused = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=demo", form);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(refused.Has("\r\nRetry-After: 1\r\n")) << refused.headers;
  EXPECT_FALSE(refused.Has("Tavrik_Session=")) << refused.headers;
  for (const char* secret : {"Security.xml", ".tmp", "secure", "No space"})
    EXPECT_EQ(refused.body.find(secret), std::string::npos) << secret << ": " << refused.body;
  std::string trace;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        trace = TraceText(app / "log");
        return trace.find("No space left on device") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << trace;
  EXPECT_NE(trace.find("Security.xml"), std::string::npos) << trace;
  std::filesystem::remove(secure / "filler");
  Reply login = Post(host.Url("Tavrik_Login"), "UserName=demo&Password=demo", form);
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_TRUE(login.Has("Tavrik_Session=")) << login.headers;
  host.Signal(SIGTERM);
  EXPECT_TRUE(host.Exited(30000));
}

}  // namespace

namespace {

std::vector<std::string> PageNames(const std::string& html) {
  std::vector<std::string> names;
  std::regex name("<td class=\"name\">([^<]*)</td>");
  for (std::sregex_iterator it(html.begin(), html.end(), name), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

}  // namespace

// The list shows its rows a page at a time, with links to the pages before
// and after, so a page never grows with the table.
TEST_F(SampleOverHttp, TheListShowsItsRowsAPageAtATime) {
  for (int i = 0; i < 45; ++i) {
    const std::string body = "NAME=Paged+" + std::to_string(i) + "&NOTE=n";
    EXPECT_EQ(Fetch(Url("Add"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str()); }).status,
              302);
  }
  std::vector<std::string> all;
  std::string next = "List";
  int pages = 0, total = -1;
  while (!next.empty() && pages < 100) {
    Reply page = Fetch(Url(next));
    ASSERT_EQ(page.status, 200) << next;
    const std::vector<std::string> names = PageNames(page.body);
    EXPECT_LE(names.size(), 20u);
    EXPECT_FALSE(names.empty()) << page.body;
    all.insert(all.end(), names.begin(), names.end());
    total = std::stoi(Between(page.body, "<h1>Items (", ")</h1>"));
    const std::string previous = Between(page.body, "<a id=\"previous\" href=\"", "\"");
    EXPECT_EQ(previous.empty(), pages == 0) << page.body;
    if (pages == 1) EXPECT_EQ(previous, "List?ITEMS_STARTINGROW=0");
    next = Between(page.body, "<a id=\"next\" href=\"", "\"");
    if (!next.empty()) EXPECT_EQ(next, "List?ITEMS_STARTINGROW=" + std::to_string(20 * (pages + 1)));
    ++pages;
  }
  EXPECT_GE(pages, 3);
  EXPECT_EQ(int(all.size()), total);  // every row once, on one page
  for (int i = 0; i < 45; ++i) EXPECT_EQ(std::count(all.begin(), all.end(), "Paged " + std::to_string(i)), 1) << i;
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{"Bicycle", "Lamp", "Kettle"}));
}

// The form refuses a name or a note above its length with a clear message,
// and stores nothing.
TEST_F(SampleOverHttp, TheFormRefusesANameOrANoteAboveItsLength) {
  struct TCase {
    std::string name, note;
    const char* message;  // nullptr: stored
  } cases[] = {
      {"Long " + std::string(95, 'n'), std::string(1000, 'o'), nullptr},
      {"Long " + std::string(96, 'n'), "n", "A name is at most 100 characters long"},
      {"Long note", std::string(1001, 'o'), "A note is at most 1000 characters long"},
      {"Long huge note", std::string(3 << 20, 'o'), "A note is at most 1000 characters long"},
  };
  for (const TCase& c : cases) {
    const std::string body = "NAME=" + Escaped(c.name) + "&NOTE=" + c.note;
    Reply added = Fetch(Url("Add"), [&](CURL* h) { curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()); });
    if (!c.message) {
      EXPECT_EQ(added.status, 302) << added.body.substr(0, 500);
      continue;
    }
    EXPECT_NE(added.status, 302);
    EXPECT_NE(added.body.find(c.message), std::string::npos) << added.status << " " << added.body.substr(0, 2000);
    EXPECT_LT(added.body.size(), 100000u);  // the value is not echoed whole
  }
  // The same through the XML action: refused, and the answer does not echo the body.
  Reply xml =
      Post(Url("AddRow"), "<AddRow><NAME>Long xml</NAME><NOTE>" + std::string(3 << 20, 'o') + "</NOTE></AddRow>",
           {"Content-Type: text/xml"});
  EXPECT_NE(xml.body.find("A note is at most 1000 characters long"), std::string::npos) << xml.body.substr(0, 2000);
  EXPECT_LT(xml.body.size(), 100000u);
  std::vector<std::string> names;
  for (std::string next = "Rows"; !next.empty();) {
    Reply rows = Fetch(Url(next));
    for (const std::string& name : RowNames(rows.body)) names.push_back(name);
    const std::string start = Between(rows.body, "StartingRow=\"", "\"");
    next = rows.body.find("EOF=\"0\"") != std::string::npos
               ? "Rows?ITEMS_STARTINGROW=" + std::to_string(std::stoi(start) + 20)
               : "";
  }
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("Long", 0) == 0; }), 1);
}
