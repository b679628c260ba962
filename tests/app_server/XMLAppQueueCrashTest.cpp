// The persistent asynchronous queue across a crash: a server process
// queues requests and is killed with SIGKILL while one of them runs; the
// restarted server runs every request that had not finished, and moves a
// damaged queue file to the Errors folder. What holds is "at least once":
// no accepted request is lost, none that had been let go runs again, and
// the one that was running runs again after the restart, also when the
// kill came after its work had been stored.
//
// The test runs this same test program as the server: with
// TAVRIK_QUEUE_CHILD set, the test body plays the server.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>

#include "foundation/Files.h"
#include "tests/app_server/AppFixture.h"
#include "tests/app_server/ChildHost.h"

namespace {

using namespace childhost;

constexpr int kRequests = 20;
constexpr int kBlockAt = 12;

std::vector<int> RecordedIds(const std::string& file) {
  std::vector<int> ids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) ids.push_back(std::stoi(line));
  return ids;
}

// Where the first server is killed, in request kBlockAt.
enum class TKillPoint {
  BeforeItsWork,  // the request runs, nothing of it stored yet
  AfterItsWork,   // its work stored (committed), the queue still holds its file
};

class XMLAppQueueCrashTest : public AppFixture {
 protected:
  // The server: queues the requests (first run) or takes back what its
  // list file names (restart), and runs them on the asynchronous thread.
  void RunServer(const std::string& folder, bool first, TKillPoint point = TKillPoint::BeforeItsWork) {
    const std::string records = folder + "/records";
    RecordHook() = [records, folder, first, point](IXMLContext* context) {
      const std::string id = U8(context->GetValue(u"ID"));
      const bool blocks = first && id == std::to_string(kBlockAt);
      if (blocks && point == TKillPoint::AfterItsWork) AppendLine(records, id);
      if (blocks) {
        AppendLine(folder + "/blocked", id);
        for (;;) Sleep(1000);  // killed here
      }
      AppendLine(records, id);
    };
    Pool(u"User", 1);
    app.StartAsyncThread(true, win::UnmapPath(folder) + u"\\queue");
    if (first) {
      for (int id = 1; id <= kRequests; ++id) {
        TComPtr<TXMLRequest> r = MakeRequest();
        r->GetContext()->SetValue(u"ID", IntToStrW(id));
        app.ExecuteAsync(R2(r), u"Record");
      }
      AppendLine(folder + "/queued", "all");
      for (;;) Sleep(1000);
    }
    WaitUntil([&] { return app.GetRequestQueue()->Count() == 0 && app.GetAsyncThread()->Idle(); },
              std::chrono::milliseconds(60000));
    AppendLine(folder + "/done", std::to_string(app.GetAsyncThread()->RunCount()));
  }

  pid_t Spawn(const std::string& folder, const char* mode,
              const char* test = "AKilledServerRunsEveryUnfinishedRequestOnceAfterItsRestart",
              const std::string& point = "") {
    return SpawnSelf(std::string("XMLAppQueueCrashTest.") + test,
                     {"TAVRIK_QUEUE_CHILD=" + folder, std::string("TAVRIK_QUEUE_MODE=") + mode,
                      "TAVRIK_QUEUE_POINT=" + point},
                     folder + "/" + mode + ".out");
  }
};

TEST_F(XMLAppQueueCrashTest, AKilledServerRunsEveryUnfinishedRequestOnceAfterItsRestart) {
  if (const std::string folder = Env("TAVRIK_QUEUE_CHILD"); !folder.empty()) {
    RunServer(folder, Env("TAVRIK_QUEUE_MODE") == "first");
    return;
  }
  const std::string folder = win::MapPath(dir.Path());
  const std::string records = folder + "/records";

  // The first server: killed while request kBlockAt runs.
  pid_t first = Spawn(folder, "first");
  ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/blocked") && Exists(folder + "/queued"); },
                        std::chrono::milliseconds(60000)))
      << ReadText(dir(u"first.out"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status));
  std::error_code gone;
  std::filesystem::remove_all(win::MapPath(ScratchFolder::PathFor(first)), gone);

  std::vector<int> before = RecordedIds(records);
  std::vector<int> expected;
  for (int id = 1; id < kBlockAt; ++id) expected.push_back(id);
  EXPECT_EQ(before, expected);

  // What is still queued: the request that was running and those after it.
  TXMLRequestQueue listed(true, dir(u"queue"));
  ASSERT_EQ(listed.Restore(), kRequests - kBlockAt + 1);
  std::vector<WideString> files = listed.Files();
  // One of them is damaged, and a crash during a write left a temporary file.
  WriteText(files.back(), "<Request><Context><Item Name=\"ID\">");
  WriteText(files.front() + u".999.tmp", "<Request/>");

  pid_t restarted = Spawn(folder, "restart");
  ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/done"); }, std::chrono::milliseconds(60000)))
      << ReadText(dir(u"restart.out"));
  ASSERT_EQ(::waitpid(restarted, &status, 0), restarted);
  EXPECT_TRUE(WIFEXITED(status)) << ReadText(dir(u"restart.out"));

  std::vector<int> after = RecordedIds(records);
  std::multiset<int> counted(after.begin(), after.end());
  for (int id = 1; id <= kRequests; ++id) EXPECT_EQ(counted.count(id), id == kRequests ? 0u : 1u) << "request " << id;
  // The damaged file went to Errors; nothing is listed any more.
  const WideString damaged = files.back();
  const WideString name = damaged.substr(damaged.find_last_of(u'\\') + 1);
  EXPECT_TRUE(win::FileExists(PathCombine(listed.ErrorFolder(), name))) << U8(name);
  TXMLRequestQueue finally(true, dir(u"queue"));
  EXPECT_EQ(finally.Restore(), 0);
  EXPECT_EQ(ReadText(finally.ListFileName()), "");
}

// The first server killed at each point in turn: after the restart every
// request has run, those before the kill once, the one it hit once more
// when its work had been stored already, and the queue is empty.
TEST_F(XMLAppQueueCrashTest, EveryAcceptedRequestRunsAtLeastOnceWhereverTheKillComes) {
  if (const std::string folder = Env("TAVRIK_QUEUE_CHILD"); !folder.empty()) {
    const TKillPoint point =
        Env("TAVRIK_QUEUE_POINT") == "after" ? TKillPoint::AfterItsWork : TKillPoint::BeforeItsWork;
    RunServer(folder, Env("TAVRIK_QUEUE_MODE") == "first", point);
    return;
  }
  struct Case {
    const char* point;
    size_t runsOfTheOneKilled;
  };
  for (const Case& c : {Case{"before", 1}, Case{"after", 2}}) {
    SCOPED_TRACE(c.point);
    // A folder of the case's own.
    const WideString base = dir(Utf8ToWide(c.point) + u"\\");
    win::ForceDirectories(base);
    const std::string folder = win::MapPath(base);
    auto scratch = [&](const WideString& name) { return base + name; };
    const char* test = "EveryAcceptedRequestRunsAtLeastOnceWhereverTheKillComes";
    pid_t first = Spawn(folder, "first", test, c.point);
    ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/blocked") && Exists(folder + "/queued"); },
                          std::chrono::milliseconds(60000)))
        << ReadText(scratch(u"first.out"));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status));
    std::error_code gone;
    std::filesystem::remove_all(win::MapPath(ScratchFolder::PathFor(first)), gone);
    // The request the kill hit is still listed, whatever it had done.
    TXMLRequestQueue listed(true, scratch(u"queue"));
    EXPECT_EQ(listed.Restore(), kRequests - kBlockAt + 1);

    pid_t restarted = Spawn(folder, "restart", test, c.point);
    ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/done"); }, std::chrono::milliseconds(60000)))
        << ReadText(scratch(u"restart.out"));
    ASSERT_EQ(::waitpid(restarted, &status, 0), restarted);
    EXPECT_TRUE(WIFEXITED(status)) << ReadText(scratch(u"restart.out"));

    std::vector<int> after = RecordedIds(folder + "/records");
    std::multiset<int> counted(after.begin(), after.end());
    for (int id = 1; id <= kRequests; ++id)
      EXPECT_EQ(counted.count(id), id == kBlockAt ? c.runsOfTheOneKilled : 1u) << "request " << id;
    TXMLRequestQueue finally(true, scratch(u"queue"));
    EXPECT_EQ(finally.Restore(), 0);
    EXPECT_EQ(ReadText(finally.ListFileName()), "");
  }
}

}  // namespace
