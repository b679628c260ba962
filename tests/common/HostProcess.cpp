/*
 * Starts the host with posix_spawnp, its console going to two files, and follows it by polling
 * those files and waitpid. The spawn sets pid_, which stays -1 when nothing was started; done_
 * turns true once waitpid has collected the end, and status_ means something only then. Signals,
 * the destructor and the exit status all check these fields, because a collected pid may already
 * belong to another process. The address is known only after StartWith has seen the whole "Serving
 * on" line.
 */
#include "tests/common/HostProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/common/Files.h"
#include "tests/common/Wait.h"

extern char** environ;

namespace testsupport {

namespace {

const std::string kServing = "Serving on ";

// The test's environment with Changes set over it, as NAME=VALUE lines.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> lines;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // The "=" test keeps a name from matching a longer one: a change of PATH leaves PATHEXT=...
    // alone. Equal over name.size() characters means the line is at least that long, so the index
    // stays within it.
    for (const auto& [name, value] : changes)
      if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') replaced = true;
    if (!replaced) lines.emplace_back(*e);
  }
  for (const auto& [name, value] : changes) lines.push_back(name + "=" + value);
  return lines;
}

// The pointers lead into the strings of texts, which must outlive the spawn and not change
// meanwhile. The closing null is how exec finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool HostProcess::Launch(const std::vector<std::string>& arguments, const std::filesystem::path& outputs,
                         const Options& options) {
  std::filesystem::create_directories(outputs);
  stdout_ = outputs / "host.out";
  stderr_ = outputs / "host.err";
  // The launcher comes first, so args[0] is the launcher when there is one and the host's own
  // binary otherwise.
  std::vector<std::string> args = options.launcher;
  args.push_back(std::string(TAVRIK_BINARY_DIR) + "/bin/tavrik-host");
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = EnvironmentWith(options.environment);
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid holds nothing useful; -1 makes Exited answer true at once and
  // Signal do nothing.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool HostProcess::Start(const std::filesystem::path& config, const std::filesystem::path& outputs,
                        const std::vector<std::string>& launcher) {
  Options options;
  options.launcher = launcher;
  return StartWith(config, outputs, options);
}

bool HostProcess::StartWith(const std::filesystem::path& config, const std::filesystem::path& outputs,
                            const Options& options) {
  std::vector<std::string> arguments = {"--config", config.string(), "--port", "0"};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  if (!Launch(arguments, outputs, options)) return false;
  bool serving = false;
  WaitUntil(
      [&] {
        std::string out = Output();
        size_t at = out.find(kServing);
        size_t end = at == std::string::npos ? std::string::npos : out.find('\n', at);
        if (end != std::string::npos) {
          url_ = out.substr(at + kServing.size(), end - at - kServing.size());
          serving = true;
        }
        // A host that ends early stops the wait instead of using up the 60 seconds.
        return serving || Exited(0);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  return serving;
}

bool HostProcess::Run(const std::vector<std::string>& arguments, const std::filesystem::path& outputs, int ms) {
  return Launch(arguments, outputs, {}) && Exited(ms);
}

HostProcess::~HostProcess() {
  // A host still running is killed and then waited for, so it does not stay behind as a zombie.
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

std::string HostProcess::Output() const { return ReadFile(stdout_); }
std::string HostProcess::Errors() const { return ReadFile(stderr_); }

bool HostProcess::WaitForOutput(const std::string& text, int ms) const {
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, std::chrono::milliseconds(ms),
                   std::chrono::milliseconds(10));
}

bool HostProcess::Exited(int ms) {
  if (done_ || pid_ <= 0) return true;
  return WaitUntil(
      [&] {
        // waitpid gives a child's end once; done_ remembers it for later calls.
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
        return done_;
      },
      std::chrono::milliseconds(ms), std::chrono::milliseconds(10));
}

void HostProcess::Signal(int sig) {
  if (pid_ > 0 && !done_) ::kill(pid_, sig);
}

bool HostProcess::Stop(int sig, int ms) {
  Signal(sig);
  return Exited(ms);
}

// An end by a signal, or one not yet collected, gives -1.
int HostProcess::ExitStatus() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

void StopSharedHost(HostProcess*& host) {
  if (host) host->Stop();
  delete host;
  host = nullptr;
}

}  // namespace testsupport
