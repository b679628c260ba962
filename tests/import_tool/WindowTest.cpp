// The real window under Xvfb: the test starts its own X server, starts the
// program, types an archive path, clicks the button and reads the logs.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "SqliteFile.h"
#include "TestSupport.h"
#include "import_tool/ImportLog.h"
#include "tests/common/Missing.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

// Runs the built programs on a private X server and judges them by their exit status and by the
// files they leave. The fixture starts Xvfb and learns its display number; each test prepares
// files under its own WINROOT, spawns a program on that display, and sends mouse and key input
// through xdotool. Results are then polled for, because the programs run at their own pace. A test
// that has waited for its program sets program_ back to -1, and TearDown stops whatever is still
// running.
extern char** environ;
using namespace testsupport;

namespace {

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// Looks in three fixed folders, not in PATH, and returns the full path that posix_spawn needs, or
// an empty string.
std::string Which(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (Executable(p.c_str())) return p;
  }
  return {};
}

// Starts args[0], which must be a path, and returns its pid, or -1 on failure. The child inherits
// this process's environment plus the "NAME=value" strings of extraEnv.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& e : extraEnv) envs.push_back(e);
  // Pointers are taken only once envs is complete, since a later push_back could move the strings
  // they point into.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Waits for a process to end, at most the time given; true when it ended.
bool WaitEnd(pid_t pid, int millis, int* status = nullptr) {
  // WNOHANG makes waitpid return 0 while the process runs, so this polls every 50 ms. Success
  // reaps the process, and its pid must not be used again.
  return WaitUntil(
      [&] {
        int st;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        if (status) *status = st;
        return true;
      },
      std::chrono::milliseconds(millis), std::chrono::milliseconds(50));
}

// Asks with SIGTERM, then after 3 seconds forces the end with SIGKILL and reaps. The guard
// matters: kill with -1 would signal every process this user may signal.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!WaitEnd(pid, 3000)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

class WindowTest : public ::testing::Test {
 protected:
  // Built before SetUp and destroyed after TearDown, so WINROOT is already set when Spawn copies
  // the environment and the program sees the same drives as the test.
  TOwnWinRoot root;
  void SetUp() override {
    xvfb_ = Which("Xvfb");
    xdotool_ = Which("xdotool");
    if (xvfb_.empty()) TAVRIK_MISSING() << "Xvfb is not installed (scripts/setup installs xvfb)";
    if (xdotool_.empty()) TAVRIK_MISSING() << "xdotool is not installed (scripts/setup installs xdotool)";
    // Xvfb picks a free display itself and writes its number to the pipe
    // once it is ready: tests running side by side never share one.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Xvfb inherits the pipe's write end under the same number. Our copy is closed next, so that
    // the read below sees end of file if the server dies.
    server_ = Spawn({xvfb_, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ::close(fds[1]);
    std::string number;
    // Waits up to 20 seconds for each byte and stops at the newline: "99\n" gives display :99.
    pollfd ready{fds[0], POLLIN, 0};
    char c;
    while (server_ > 0 && ::poll(&ready, 1, 20000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "could not start Xvfb";
    display_ = ":" + number;
  }
  void TearDown() override {
    // The program goes first, while its display still exists.
    Stop(program_);
    Stop(server_);
  }
  // Runs xdotool and returns its output.
  std::string XDo(const std::string& args) {
    // The timeout bounds "search --sync", which otherwise waits until a window appears; the output
    // is then empty. The shell parses args, so backslashes in them need single quotes.
    std::string cmd = "DISPLAY=" + display_ + " timeout 20 " + xdotool_ + " " + args;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  }
  std::string xvfb_, xdotool_, display_;
  pid_t server_ = -1, program_ = -1;
};

TEST_F(WindowTest, TypeAPathAndClick) {
  ASSERT_EQ(::chdir(TAVRIK_BINARY_DIR), 0);
  // The folders can survive an earlier run, and an old log ending in OK would pass for this run's.
  win::DeleteTree(u"c:\\windows");
  win::DeleteTree(u"c:\\projects");
  win::ForceDirectories(kExtractFolder);
  win::ForceDirectories(u"c:\\projects\\bdvo");
  ScratchFolder workFolder(kScratchParent);
  const WideString work = workFolder.Path();
  {
    // The inner block closes both databases before the source is zipped and the program opens the
    // target.
    TSqliteDb target(win::MapPath(kTargetDatabase));
    target.Exec(ReadPosix(TAVRIK_SOURCE_DIR "/tests/import_tool/schema/target.sql"));
    TSqliteDb source(win::MapPath(work + u"VNDATAS.mdb"));
    source.Exec(ReadPosix(TAVRIK_SOURCE_DIR "/tests/import_tool/schema/vndatas.sql"));
    source.Exec("INSERT INTO VN (idVN, Site, InfoMarque) VALUES (4, 'Roubaix', 'Skoda');");
  }
  MakeZip(u"c:\\windows\\temp\\voimport\\vnDatas-0002.zip",
          R"({"entries":[{"name":"VNDATAS.mdb","file":")" + win::MapPath(work + u"VNDATAS.mdb") + R"("}]})");

  program_ = Spawn({TAVRIK_BINARY_DIR "/bin/brelmor"}, {"DISPLAY=" + display_});
  ASSERT_GT(program_, 0);
  std::string window = XDo("search --sync --onlyvisible --name '^Form1$'");
  // Keeps the first window id if the search prints several.
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty()) << "the window did not appear";

  XDo("mousemove --window " + window + " 120 26 click 1");
  // Selects from the end of the field back to its start and deletes it, so the typed path is not
  // added to existing text.
  XDo("key End shift+Home BackSpace");
  XDo("type --delay 5 'c:\\windows\\temp\\voimport\\vnDatas-0002.zip'");
  XDo("mousemove --window " + window + " 448 28 click 1");

  WideString mainLog = u"c:\\windows\\temp\\Marque.log";
  std::string text;
  // The seven characters must end the log, so an OK in the middle does not count. The size check
  // keeps the subtraction from wrapping.
  auto done = [&] { return text.size() >= 7 && text.compare(text.size() - 7, 7, " - OK\r\n") == 0; };
  WaitUntil(
      [&] {
        text = ReadBytes(mainLog);
        return done();
      },
      std::chrono::milliseconds(20000), std::chrono::milliseconds(100));
  EXPECT_TRUE(done()) << text;
  std::string site = ReadBytes(u"c:\\windows\\temp\\MarqueVNROUBAIX.log");
  EXPECT_NE(site.find("Insertion Enregistrement VN : 1/1\r\n"), std::string::npos) << site;
  EXPECT_NE(site.find(" - Insertion VN : 1 enrg. \r\n"), std::string::npos) << site;
  // Source row 4 of Roubaix arrives as idVO 1500004 with its site in capitals.
  EXPECT_EQ(TSqliteDb(win::MapPath(kTargetDatabase)).Rows("SELECT idVO, Site, InfoMarque FROM tVehicles"),
            (std::vector<std::vector<std::string>>{{"1500004", "ROUBAIX", "Skoda"}}));

  // Escape closes the window and the program ends.
  XDo("key Escape");
  int status = -1;
  ASSERT_TRUE(WaitEnd(program_, 5000, &status));
  // Already reaped, so TearDown must not signal this pid, which the system may reuse.
  program_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A run that ends without a copy (an archive without entries: count 0, then
// the configured command) leaves the window usable: the next click runs
// again.
TEST_F(WindowTest, ARunWithoutACopyLeavesTheWindowUsable) {
  ASSERT_EQ(::chdir(TAVRIK_BINARY_DIR), 0);
  win::DeleteTree(u"c:\\windows");
  win::ForceDirectories(kExtractFolder);
  MakeZip(u"c:\\windows\\temp\\voimport\\empty.zip", R"({"entries":[]})");
  // The command is run by a shell, so it needs the mapped path.
  const std::string resets = win::MapPath(u"c:\\windows\\temp\\resets.txt");
  program_ = Spawn({TAVRIK_BINARY_DIR "/bin/brelmor"},
                   {"DISPLAY=" + display_, "BRELMOR_IISRESET_COMMAND=echo reset >> '" + resets + "'"});
  ASSERT_GT(program_, 0);
  std::string window = XDo("search --sync --onlyvisible --name '^Form1$'");
  window = window.substr(0, window.find('\n'));
  ASSERT_FALSE(window.empty()) << "the window did not appear";
  XDo("mousemove --window " + window + " 120 26 click 1");
  XDo("key End shift+Home BackSpace");
  XDo("type --delay 5 'c:\\windows\\temp\\voimport\\empty.zip'");

  // Each run starts its log afresh and ends with the command.
  for (size_t run = 1; run <= 2; ++run) {
    XDo("mousemove --window " + window + " 448 28 click 1");
    // The file grows to 6 bytes after the first run and 12 after the second; the exact check below
    // then catches a command that ran twice.
    WaitUntil([&] { return ReadBytes(u"c:\\windows\\temp\\resets.txt").size() >= 6 * run; },
              std::chrono::milliseconds(10000), std::chrono::milliseconds(100));
    EXPECT_EQ(ReadBytes(u"c:\\windows\\temp\\resets.txt").size(), 6 * run);  // "reset\n" a run
    EXPECT_NE(ReadBytes(u"c:\\windows\\temp\\Marque.log").find("FICHIER EXTRAIT : 0"), std::string::npos);
  }

  XDo("key Escape");
  int status = -1;
  ASSERT_TRUE(WaitEnd(program_, 5000, &status));
  program_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The overwrite questions on the real display: Enter answers each one's
// default button (Yes when the file on disk is older, No when it is not),
// and Escape cancels.
TEST_F(WindowTest, EnterAnswersTheOverwriteQuestionsWithTheirDefault) {
  // The last case uses an older file, whose default is Yes, to show that Escape does not take the
  // default.
  const struct {
    bool older;
    const char* key;
    bool overwritten;
  } cases[] = {{true, "Return", true}, {false, "Return", false}, {true, "Escape", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.older ? "older, " : "newer, ") + c.key);
    LeaveTestFolders();
    ScratchFolder dirFolder(kScratchParent), outFolder(kScratchParent);
    const WideString dir = dirFolder.Path(), out = outFolder.Path();
    MakeZip(dir + u"a.zip", R"({"entries":[{"name":"a.txt","data":"zipped"}]})");
    WriteBytes(out + u"a.txt", "existing");
    // Must follow WriteBytes, which sets the time to now. The entry is dated 7 March 2004; the
    // file gets 1 or 20 March.
    SetAge(out + u"a.txt", c.older);
    program_ = Spawn({TAVRIK_BINARY_DIR "/bin/ask_overwrite_probe", U8(dir + u"a.zip"), U8(out), U8(RealDllFolder())},
                     {"DISPLAY=" + display_});
    ASSERT_GT(program_, 0);
    std::string box = XDo("search --sync --onlyvisible --name '^AskOverwrite$'");
    box = box.substr(0, box.find('\n'));
    ASSERT_FALSE(box.empty()) << "the question did not appear";
    // No window manager is started here, and X's default focus then follows the pointer, so it
    // must be over the box before the key is sent.
    XDo("mousemove --window " + box + " 5 5");
    XDo(std::string("key ") + c.key);
    int status = -1;
    ASSERT_TRUE(WaitEnd(program_, 10000, &status)) << "the question was not answered";
    program_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    // The probe's exit status, 11 or 10, and the file's content must agree on whether it was
    // overwritten.
    EXPECT_EQ(WEXITSTATUS(status), c.overwritten ? 11 : 10);
    EXPECT_EQ(ReadBytes(out + u"a.txt"), c.overwritten ? "zipped" : "existing");
  }
}

}  // namespace
