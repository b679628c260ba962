// What the program tells at its start, and its access log: the sample
// served by the real tavrik-host over HTTP, its console and the log file
// read back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/AccessLog.h"
#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"
#include "tests/host/HttpClient.h"

using testsupport::WaitUntil;

namespace {

using namespace hosttest;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// The lines of File once it holds Count of them (at most 20 s): a line is
// written when the response has gone out, a moment after the client read it.
std::vector<std::string> WaitForLines(const std::filesystem::path& file, size_t count) {
  std::vector<std::string> lines;
  WaitUntil(
      [&] {
        lines = Lines(ReadText(file));
        return lines.size() >= count;
      },
      std::chrono::seconds(20));
  return lines;
}

struct TLine {
  std::string Address, User, When, Method, Target, Version, Bytes, Taken;
  int Status = 0;
};

// A line of the common log format with the time taken; false when it is not one.
bool ParseLine(const std::string& line, TLine& out) {
  static const std::regex format(
      R"re(^(\S+) - (\S+) \[(\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4})\] "([A-Z]+) (\S+) (HTTP/1\.[01])" )re"
      R"((\d{3}) (\d+|-) (\d+\.\d)ms$)");
  std::smatch m;
  if (!std::regex_match(line, m, format)) return false;
  out = TLine{m[1], m[2], m[3], m[4], m[5], m[6], m[8], m[9], std::stoi(m[7])};
  return true;
}

class AccessLogOverHttp : public ::testing::Test {
 protected:
  void Start(const std::string& name, bool withAccessLog) {
    folder_ = OutputFolder(name);
    app_ = CopySample(folder_);
    CopyTestUsers(app_);
    if (!withAccessLog) ASSERT_TRUE(EditFile(app_ / "XMLServer.xml", "<AccessLog>access.log</AccessLog>", ""));
    ASSERT_TRUE(host_.Start(app_ / "XMLServer.xml", folder_)) << host_.Output() << host_.Errors();
  }
  std::filesystem::path LogFile() const { return app_ / "data" / "log" / "access.log"; }

  std::filesystem::path folder_, app_;
  HostProcess host_;
};

TEST_F(AccessLogOverHttp, TheStartNamesTheConfigurationThePoolsAndTheirModules) {
  Start("AccessLogStartLines", true);
  std::vector<std::string> lines = Lines(host_.Output());
  auto at = [&](const std::string& start) -> int {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].compare(0, start.size(), start) == 0) return int(i);
    return -1;
  };
  const int serving = at("Serving on ");
  ASSERT_GE(serving, 0) << host_.Output();
  const std::string config = (app_ / "XMLServer.xml").string();
  EXPECT_EQ(at("Configuration " + config), 0) << host_.Output();
  struct TCase {
    const char* Line;
    std::vector<const char*> Modules;
  } cases[] = {
      {"Pool User: 8 collections, modules ", {"Sample", "XMLUtilsWM", "XMLSecurityWM", "XMLProfileWM"}},
      {"Pool Async: 1 collection, modules ", {"SampleAsync"}},
      {"Pool TavrikAdm: 2 collections, modules ", {"dmdXMLAdm"}},
  };
  for (const TCase& c : cases) {
    int line = at(c.Line);
    ASSERT_GT(line, 0) << c.Line << "\n" << host_.Output();
    EXPECT_LT(line, serving) << host_.Output();
    for (const char* module : c.Modules)
      EXPECT_NE(lines[size_t(line)].find(module), std::string::npos) << module << " in " << lines[size_t(line)];
  }
  // Each pool its own modules only.
  EXPECT_EQ(lines[size_t(at("Pool Async:"))].find("dmdXMLAdm"), std::string::npos) << host_.Output();
  EXPECT_EQ(lines[size_t(at("Pool TavrikAdm:"))].find("Sample"), std::string::npos) << host_.Output();
  int log = at("Access log " + LogFile().string());
  EXPECT_GT(log, 0) << host_.Output();
  EXPECT_LT(log, serving);
}

TEST_F(AccessLogOverHttp, EachRequestHasOneLineWithItsStatusUserAndSize) {
  Start("AccessLogLines", true);
  // A line is written once its answer has gone out, so the client may see
  // the answer first: each request waits for the line of the one before,
  // and the lines come in the order of the requests.
  size_t written = 0;
  auto logged = [&] { ASSERT_EQ(WaitForLines(LogFile(), ++written).size(), written) << ReadText(LogFile()); };
  Reply list = Fetch(host_.Url("List"));
  ASSERT_EQ(list.status, 200) << list.body;
  logged();
  Reply missing = Fetch(host_.Url("NoSuchAction"));
  ASSERT_EQ(missing.status, 404);
  logged();
  // A password in the query never reaches the log; the user it logged in is named.
  curl_mime* mime = nullptr;
  Reply upload = Fetch(host_.Url("Upload?Tavrik_UserName=demo&Tavrik_Password=demo&Note=a+b"), [&](CURL* c) {
    mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "TITLE");
    curl_mime_data(part, "Logged report", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "DOCUMENT");
    curl_mime_filename(part, "report.txt");
    curl_mime_data(part, "the report's lines", CURL_ZERO_TERMINATED);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  });
  curl_mime_free(mime);
  ASSERT_EQ(upload.status, 200) << upload.body;
  logged();
  // What a client puts in the path cannot break the line.
  Reply odd = Fetch(host_.Url("No%22Such%20Action%0Ahere"));
  EXPECT_EQ(odd.status, 404);
  logged();

  // Refused from its head, never dispatched: logged all the same.
  curl_slist* coding = curl_slist_append(nullptr, "Transfer-Encoding: gzip");
  Reply refused = Fetch(host_.Url("List"), [&](CURL* c) { curl_easy_setopt(c, CURLOPT_HTTPHEADER, coding); });
  curl_slist_free_all(coding);
  EXPECT_EQ(refused.status, 501);

  std::vector<std::string> lines = WaitForLines(LogFile(), 5);
  ASSERT_EQ(lines.size(), 5u) << ReadText(LogFile());
  TLine line[5];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ParseLine(lines[size_t(i)], line[i])) << lines[size_t(i)];
  EXPECT_EQ(line[0].Address, "127.0.0.1");
  EXPECT_EQ(line[0].User, "-");
  EXPECT_EQ(line[0].Method, "GET");
  EXPECT_EQ(line[0].Target, "/List");
  EXPECT_EQ(line[0].Version, "HTTP/1.1");
  EXPECT_EQ(line[0].Status, 200);
  EXPECT_EQ(line[0].Bytes, std::to_string(list.body.size()));
  EXPECT_EQ(line[1].Target, "/NoSuchAction");
  EXPECT_EQ(line[1].Status, 404);
  EXPECT_EQ(line[1].Bytes, std::to_string(missing.body.size()));
  EXPECT_EQ(line[2].Method, "POST");
  EXPECT_EQ(line[2].User, "demo");
  EXPECT_EQ(line[2].Target, "/Upload?Tavrik_UserName=demo&Tavrik_Password=********&Note=a%20b");
  EXPECT_EQ(line[2].Status, 200);
  EXPECT_EQ(line[3].Target, "/No%22Such%20Action%0Ahere");
  EXPECT_EQ(line[3].Status, 404);
  EXPECT_EQ(line[4].Target, "/List");
  EXPECT_EQ(line[4].Status, 501);
  EXPECT_EQ(line[4].Bytes, std::to_string(refused.body.size()));
  EXPECT_EQ(ReadText(LogFile()).find("Password=demo"), std::string::npos);
}

TEST_F(AccessLogOverHttp, LinesOfConcurrentRequestsNeverInterleave) {
  Start("AccessLogConcurrent", true);
  constexpr int kClients = 12, kEach = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        Reply reply = Fetch(host_.Url(i % 2 ? "List?Client=" + std::to_string(c) : "Missing" + std::to_string(c)));
        if (reply.status == (i % 2 ? 200 : 404)) ++answered;
      }
    });
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(answered.load(), kClients * kEach);
  std::vector<std::string> lines = WaitForLines(LogFile(), kClients * kEach);
  ASSERT_EQ(lines.size(), size_t(kClients * kEach));
  int ok = 0, missing = 0;
  for (const std::string& text : lines) {
    TLine line;
    ASSERT_TRUE(ParseLine(text, line)) << text;
    if (line.Status == 200 && line.Target.compare(0, 13, "/List?Client=") == 0) ++ok;
    if (line.Status == 404 && line.Target.compare(0, 8, "/Missing") == 0) ++missing;
  }
  EXPECT_EQ(ok, kClients * kEach / 2);
  EXPECT_EQ(missing, kClients * kEach / 2);
}

TEST_F(AccessLogOverHttp, WithoutTheElementThereIsNoAccessLog) {
  Start("AccessLogNone", false);
  ASSERT_EQ(Fetch(host_.Url("List")).status, 200);
  // A failed request writes to the trace.
  ASSERT_EQ(Fetch(host_.Url("Missing")).status, 404);
  EXPECT_EQ(host_.Output().find("Access log"), std::string::npos) << host_.Output();
  // The trace folder is there, the access log is not.
  EXPECT_TRUE(std::filesystem::exists(LogFile().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

// The file is named relative to the trace's folder (its folders made), or
// by an absolute path.
TEST(AccessLogFile, IsWhereTheElementSays) {
  std::filesystem::path folder = OutputFolder("AccessLogWhere");
  std::filesystem::path absolute = folder / "elsewhere" / "requests.log";
  std::filesystem::remove_all(folder / "elsewhere");
  std::filesystem::create_directories(absolute.parent_path());
  struct TCase {
    std::string Element;
    std::string File;  // relative to the application's folder, or absolute
  } cases[] = {
      {"web\\access.log", "data/log/web/access.log"},
      {"web/access.log", "data/log/web/access.log"},
      {absolute.string(), absolute.string()},
  };
  for (const TCase& c : cases) {
    std::filesystem::path app = CopySample(folder);
    ASSERT_TRUE(EditFile(app / "XMLServer.xml", "<AccessLog>access.log</AccessLog>",
                         "<AccessLog>" + c.Element + "</AccessLog>"));
    std::filesystem::path file = c.File[0] == '/' ? std::filesystem::path(c.File) : app / c.File;
    std::filesystem::remove(file);
    HostProcess host;
    ASSERT_TRUE(host.Start(app / "XMLServer.xml", folder)) << host.Output() << host.Errors();
    EXPECT_NE(host.Output().find("Access log " + file.string() + "\n"), std::string::npos) << host.Output();
    ASSERT_EQ(Fetch(host.Url("List")).status, 200);
    std::vector<std::string> lines = WaitForLines(file, 1);
    ASSERT_EQ(lines.size(), 1u) << c.Element;
    EXPECT_NE(lines[0].find("\"GET /List HTTP/1.1\" 200 "), std::string::npos) << lines[0];
  }
}

// The request target as logged: the query's secrets masked, what would
// break the line escaped.
TEST(AccessLogLine, TargetsMaskSecretsAndEscapeTheClientsBytes) {
  const std::vector<WideString> hidden = {u"Tavrik_Session", u"Secret"};
  struct TCase {
    std::string Path;
    THeaderList Query;
    std::string Expected;
  } cases[] = {
      {"/List", {}, "/List"},
      {"/List", {{"Page", "2"}, {"Empty", ""}}, "/List?Page=2&Empty"},
      {"/Login",
       {{"Tavrik_Session", "abc"}, {"USER_PASSWORD", "x"}, {"secret", "y"}, {"Name", "z"}},
       "/Login?Tavrik_Session=********&USER_PASSWORD=********&secret=********&Name=z"},
      {"/a \"b\"\\%", {{"q&r", "1=2 3\n"}}, "/a%20%22b%22%5C%25?q%26r=1%3D2%203%0A"},
      {"/caf\xC3\xA9", {{"v", "\xFF"}}, "/caf%C3%A9?v=%FF"},
  };
  for (const TCase& c : cases) EXPECT_EQ(host::AccessTarget(c.Path, c.Query, hidden), c.Expected) << c.Path;
}

TEST(AccessLogLine, ALineHasEveryFieldOfTheFormat) {
  host::TAccessEntry entry;
  entry.RemoteAddr = "10.0.0.7";
  entry.User = "J\xC3\xA9r\xC3\xB4me D";
  entry.Method = "GET";
  entry.Target = "/List";
  entry.Version = "HTTP/1.0";
  entry.Status = 304;
  entry.Bytes = 0;
  entry.Arrived = std::chrono::system_clock::from_time_t(1798143300);  // 2026-12-24 20:15:00 UTC
  entry.Milliseconds = 3.25;
  std::string line = host::FormatAccessLine(entry);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  TLine parsed;
  ASSERT_TRUE(ParseLine(line, parsed)) << line;
  EXPECT_EQ(parsed.Address, "10.0.0.7");
  EXPECT_EQ(parsed.User, "J\xC3\xA9r\xC3\xB4me%20D");  // the name's letters as they are, the blank escaped
  EXPECT_EQ(parsed.Status, 304);
  EXPECT_EQ(parsed.Bytes, "-");
  EXPECT_TRUE(parsed.Taken == "3.2" || parsed.Taken == "3.3") << parsed.Taken;
  // An exchange that ended before an answer went out has no status.
  entry.Status = 0;
  EXPECT_NE(host::FormatAccessLine(entry).find("HTTP/1.0\" - - "), std::string::npos);
}

// The time taken is written as printf's "%.1f" writes it: ties of the
// decimal (0.25, 1.75), values just beside them, whole ones, large ones and
// a spread of ordinary ones.
TEST(AccessLogLine, TheTimeTakenIsRoundedAsPrintfRoundsIt) {
  std::vector<double> values = {
      0,    0.04, 0.05, 0.05000001, 0.15,         0.25,         0.35,      0.45,       0.75,  1.25,         1.75, 2.5,
      3.25, 9.95, 9.96, 99.95,      0.2499999999, 0.2500000001, 123456.75, 1e7 + 0.05, 4.2e8, 4.3e8 + 0.25, 1e12, -1};
  for (int i = 0; i < 20000; ++i) values.push_back(i * 0.0137 + i % 7 * 0.05);
  for (int ns = 0; ns < 3000000; ns += 997)
    values.push_back(std::chrono::duration<double, std::milli>(std::chrono::nanoseconds(ns)).count());
  for (double v : values) {
    char expected[64];
    std::snprintf(expected, sizeof expected, " %.1fms", v);
    std::string got;
    host::AppendMilliseconds(got, v);
    ASSERT_EQ(got, expected) << v;
  }
}

// The local time of a line follows its second, also from one line to the
// next on one thread, and a change of the time zone.
TEST(AccessLogLine, TheArrivalTimeFollowsEachLinesSecondAndTheZone) {
  host::TAccessEntry entry;
  entry.Method = "GET";
  entry.Version = "HTTP/1.1";
  auto field = [&](std::time_t seconds) {
    entry.Arrived = std::chrono::system_clock::from_time_t(seconds);
    const std::string line = host::FormatAccessLine(entry);
    const size_t open = line.find('['), close = line.find(']');
    return line.substr(open + 1, close - open - 1);
  };
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(field(1798143300), "24/Dec/2026:20:15:00 +0000");
  EXPECT_EQ(field(1798143300), "24/Dec/2026:20:15:00 +0000");
  EXPECT_EQ(field(1798143301), "24/Dec/2026:20:15:01 +0000");
  EXPECT_EQ(field(1798143300), "24/Dec/2026:20:15:00 +0000");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(field(1798143300), "24/Dec/2026:21:15:00 +0100");
  EXPECT_EQ(field(1782332100), "24/Jun/2026:22:15:00 +0200");
  if (saved) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace

// Many threads ending requests at once: while one writes, the others leave
// their lines to it; every line reaches the file once, whole, and the lines
// of one thread in the order it wrote them.
TEST(AccessLogFile, LinesWrittenWhileAnotherThreadWritesAreAllKeptInOrder) {
  const std::string file = ::testing::TempDir() + "tavrik_access_log_threads.log";
  std::remove(file.c_str());
  constexpr int kThreads = 16, kEach = 400;
  {
    host::TAccessLog log(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          host::TAccessEntry entry;
          entry.RemoteAddr = "127.0.0.1";
          entry.Method = "GET";
          entry.Target = "/T" + std::to_string(t) + "/" + std::to_string(i);
          entry.Version = "HTTP/1.1";
          entry.Status = 200;
          entry.Bytes = 10;
          log.Write(entry);
        }
      });
    for (std::thread& th : threads) th.join();
  }
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  std::istringstream in(hosttest::ReadText(file));
  for (std::string text; std::getline(in, text); ++lines) {
    TLine line;
    ASSERT_TRUE(ParseLine(text, line)) << text;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.Target.c_str(), "/T%d/%d", &t, &i), 2) << text;
    ASSERT_TRUE(t >= 0 && t < kThreads) << text;
    EXPECT_EQ(i, next[t]) << text;
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, kThreads * kEach);
  std::remove(file.c_str());
}
