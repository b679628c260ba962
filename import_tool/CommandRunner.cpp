/*
 * Turns a program name into a configured shell command and starts it without waiting. The request
 * is logged first, whether or not a command is set, and the runner and the log can both be
 * replaced.
 */
#include "import_tool/CommandRunner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

extern char** environ;

namespace {
TCommandRunner* g_runner = nullptr;
std::function<void(const WideString&)> g_log;

void Log(const WideString& line) {
  if (g_log) g_log(line);
  else std::fprintf(stderr, "brelmor: %s\n", U8(line).c_str());
}
}  // namespace

TImportSettings& ImportSettings() {
  static TImportSettings s;
  return s;
}

void TCommandRunner::Open(const WideString& program) {
  // Only iisReset, in any letter case, has a setting; other names give an empty command and are
  // just logged.
  WideString command = SameTextW(program, u"iisReset") ? ImportSettings().IisResetCommand : WideString();
  if (command.empty()) {
    Log(u"start of \"" + program + u"\" requested; no command is configured, nothing started");
    return;
  }
  Log(u"start of \"" + program + u"\": " + command);
  std::string cmd = U8(command);
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  // Failure here means the shell did not start; a command that fails inside the shell is not
  // noticed.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    Log(u"could not start \"" + program + u"\"");
    return;
  }
  // Not waited for; a thread reaps it when it ends.
  std::thread([pid] {
    int status;
    waitpid(pid, &status, 0);
  }).detach();
}

TCommandRunner& CommandRunner() {
  static TCommandRunner shell;
  // The replacement is held by plain pointer, so its owner must keep it alive until it is unset.
  return g_runner ? *g_runner : shell;
}

void SetCommandRunner(TCommandRunner* runner) { g_runner = runner; }

void SetCommandLog(std::function<void(const WideString&)> log) { g_log = std::move(log); }
