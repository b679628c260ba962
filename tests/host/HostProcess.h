// The real tavrik-host program for the end-to-end tests: a copy of the
// sample application in a folder of the test's own, the program started on
// it with a free port, and its output read until it serves.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_server/XMLPasswords.h"
#include "tests/common/Wait.h"

extern char** environ;

namespace hosttest {

// The folder of one test's files: TAVRIK_BINARY_DIR/test-output/host/NAME.
inline std::filesystem::path OutputFolder(const std::string& name) {
  std::filesystem::path folder = std::filesystem::path(TAVRIK_BINARY_DIR) / "test-output" / "host" / name;
  std::filesystem::create_directories(folder);
  return folder;
}

// A fresh copy of examples/Example (without its data) in Folder/app.
inline std::filesystem::path CopyExample(const std::filesystem::path& folder, const std::string& example) {
  std::filesystem::path app = folder / "app";
  std::filesystem::remove_all(app);
  std::filesystem::create_directories(app);
  std::filesystem::path source = std::filesystem::path(TAVRIK_SOURCE_DIR) / "examples" / example;
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    if (entry.path().filename() == "data") continue;
    std::filesystem::copy(entry.path(), app / entry.path().filename(), std::filesystem::copy_options::recursive);
  }
  return app;
}

// A fresh copy of examples/sample (without its data) in Folder/app, with
// the generator file its configuration names in the data folder, as
// scripts/run makes it.
inline std::filesystem::path CopySample(const std::filesystem::path& folder) {
  std::filesystem::path app = CopyExample(folder, "sample");
  std::filesystem::create_directories(app / "data");
  std::filesystem::copy_file(app / "Generators.xml", app / "data" / "Generators.xml");
  return app;
}

// The sample's first users, with the passwords the tests know (demo/demo,
// admin/admin), in App/data/Security.xml.
inline void CopyTestUsers(const std::filesystem::path& app) {
  std::filesystem::create_directories(app / "data");
  std::filesystem::copy_file(std::filesystem::path(TAVRIK_SOURCE_DIR) / "tests" / "host" / "SampleSecurity.xml",
                             app / "data" / "Security.xml", std::filesystem::copy_options::overwrite_existing);
}

// What a security file keeps of the session id a client presents.
inline std::string StoredSession(const std::string& id) { return WideToUtf8(SessionDigest(Utf8ToWide(id))); }

inline std::string ReadText(const std::filesystem::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

inline void WriteText(const std::filesystem::path& file, const std::string& text) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Replaces the first Old in the file by New; false when Old is not there.
inline bool EditFile(const std::filesystem::path& file, const std::string& old, const std::string& replacement) {
  std::string text = ReadText(file);
  size_t at = text.find(old);
  if (at == std::string::npos) return false;
  text.replace(at, old.size(), replacement);
  WriteText(file, text);
  return true;
}

class HostProcess {
 public:
  // Starts the program with --config Config --port 0 and waits (at most
  // 60 s) until it prints its "Serving on" line or ends. Launcher: a
  // command the program is started through (prlimit and its options, say),
  // which runs it in its own process.
  bool Start(const std::filesystem::path& config, const std::filesystem::path& outputs,
             const std::vector<std::string>& launcher = {}) {
    stdout_ = outputs / "host.out";
    stderr_ = outputs / "host.err";
    std::string program = std::string(TAVRIK_BINARY_DIR) + "/bin/tavrik-host";
    std::vector<std::string> args = launcher;
    for (const std::string& arg :
         {program, std::string("--config"), config.string(), std::string("--port"), std::string("0")})
      args.push_back(arg);
    program = args[0];
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    bool serving = false;
    testsupport::WaitUntil(
        [&] {
          std::string out = ReadText(stdout_);
          size_t at = out.find("Serving on ");
          size_t end = at == std::string::npos ? std::string::npos : out.find('\n', at);
          if (end != std::string::npos) {
            url_ = out.substr(at + 11, end - at - 11);
            serving = true;
          }
          return serving || Exited(0);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    return serving;
  }
  ~HostProcess() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }

  // "http://127.0.0.1:PORT/"
  const std::string& Url() const { return url_; }
  std::string Url(const std::string& path) const { return url_ + path; }
  std::string Output() const { return ReadText(stdout_); }
  std::string Errors() const { return ReadText(stderr_); }
  pid_t Pid() const { return pid_; }

  // True once the program ended, waiting up to Ms milliseconds.
  bool Exited(int ms) {
    if (done_) return true;
    return testsupport::WaitUntil(
        [&] {
          if (::waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
          return done_;
        },
        std::chrono::milliseconds(ms), std::chrono::milliseconds(10));
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally.
  int ExitStatus() const { return done_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::filesystem::path stdout_, stderr_;
  std::string url_;
};

// Stops a suite's shared host (SIGTERM, at most 30 s) and frees it.
inline void StopSharedHost(HostProcess*& host) {
  if (host) {
    host->Signal(SIGTERM);
    host->Exited(30000);
  }
  delete host;
  host = nullptr;
}

}  // namespace hosttest
