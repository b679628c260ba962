#include "app_server/ExternalProgram.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ServerNames.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Format.h"
#include "platform/win/Paths.h"

extern char** environ;

std::vector<WideString> SplitProgramOptions(const WideString& Options) {
  std::vector<WideString> parts;
  WideString part;
  bool quoted = false, any = false;
  for (char16_t c : Options) {
    if (c == u'"') {
      quoted = !quoted;
      any = true;
    } else if ((c == u' ' || c == u'\t') && !quoted) {
      if (any) parts.push_back(part);
      part.clear();
      any = false;
    } else {
      part += c;
      any = true;
    }
  }
  if (any) parts.push_back(part);
  return parts;
}

namespace {

// The server's environment with the extra entries in place of its own of the same name.
std::vector<std::string> ProgramEnvironment(const std::vector<WideString>& extra) {
  std::vector<std::string> added;
  for (const WideString& e : extra) added.push_back(WideToUtf8(e));
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(added.begin(), added.end(), [&](const std::string& a) { return a.rfind(name, 0) == 0; }))
      all.push_back(entry);
  }
  all.insert(all.end(), added.begin(), added.end());
  return all;
}

bool Reap(pid_t pid, int options) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, options);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) RaiseLastOSError(errno, u"waitpid: ");
  }
}

}  // namespace

bool RunProgram(const WideString& Program, const std::vector<WideString>& Args, const WideString& Folder,
                uint32_t TimeoutMs, const TProgramIO& IO) {
  const std::string program = win::MapPath(Program);
  const std::string folder = Folder.empty() ? std::string() : win::MapPath(Folder);
  std::vector<std::string> args{program};
  for (const WideString& a : Args) args.push_back(WideToUtf8(a));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = ProgramEnvironment(IO.Environment);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int errors = -1;
  if (!IO.ErrorFile.empty()) {
    errors = open(win::MapPath(IO.ErrorFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errors < 0) RaiseLastOSError(errno, IO.ErrorFile + u": ");
  }

  // The child reports a failed chdir or exec through this pipe; it closes on a successful exec.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int code = errno;
    if (errors >= 0) close(errors);
    RaiseLastOSError(code, u"pipe: ");
  }
  pid_t pid = fork();
  if (pid < 0) {
    int code = errno;
    close(report[0]);
    close(report[1]);
    if (errors >= 0) close(errors);
    RaiseLastOSError(code, u"fork: ");
  }
  if (pid == 0) {
    close(report[0]);
    // A group of its own: a program stopped at the wait takes what it started along.
    setpgid(0, 0);
    if (errors >= 0) dup2(errors, 2);
    // None of the server's files or sockets reach the converter.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int code = 0;
    if (!folder.empty() && chdir(folder.c_str()) != 0) code = errno;
    else {
      execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    [[maybe_unused]] ssize_t ignored = write(report[1], &code, sizeof code);
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group is there whichever of the two runs first
  close(report[1]);
  if (errors >= 0) close(errors);
  int code = 0;
  ssize_t n;
  do n = read(report[0], &code, sizeof code);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == sizeof code) {
    Reap(pid, 0);
    RaiseLastOSError(code, Program + u": ");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    if (Reap(pid, WNOHANG)) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
  Reap(pid, 0);
  return false;
}

namespace {

struct TSlots {
  std::mutex Mutex;
  std::condition_variable Freed;
  int64_t Running = 0;
};

TSlots& Slots() {
  static TSlots slots;
  return slots;
}

}  // namespace

TProgramSlot::TProgramSlot(int64_t Limit, uint32_t TimeoutMs) {
  const int64_t limit = std::max<int64_t>(Limit, 1);
  TSlots& slots = Slots();
  std::unique_lock lock(slots.Mutex);
  if (!slots.Freed.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [&] { return slots.Running < limit; }))
    throw Exception(
        Format(WideString(u"No PDF conversion ended within %d ms (at most %d run at once, init parameter ") +
                   names::kHTML2PDF_MaxRunning + u")",
               {int64_t(TimeoutMs), limit}));
  ++slots.Running;
}

TProgramSlot::~TProgramSlot() {
  TSlots& slots = Slots();
  {
    std::lock_guard lock(slots.Mutex);
    --slots.Running;
  }
  slots.Freed.notify_one();
}
