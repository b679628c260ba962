// The real tavrik-host program, started by a test: on a configuration with
// a free port, its console read until it serves, or with options of the
// test's own and run to its end; stopped with a signal. Tests start the
// program only through this class (scripts/check-host-starts). Two of them
// may run on one data folder, each with an outputs folder of its own.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class HostProcess {
 public:
  // How the program is started beyond its configuration and port.
  struct Options {
    // A command the program is started through (prlimit and its options,
    // say), which runs it in its own process.
    std::vector<std::string> launcher;
    // Arguments after --config CONFIG --port 0 (--data FOLDER, say).
    std::vector<std::string> arguments;
    // Variables set (or replaced) in the program's environment; the rest
    // is the test's own.
    std::vector<std::pair<std::string, std::string>> environment;
  };

  // Starts the program with --config Config --port 0 and waits (at most
  // 60 s) until it prints its "Serving on" line or ends. Its console goes
  // to Outputs/host.out and Outputs/host.err. Launcher: as in Options.
  bool Start(const std::filesystem::path& config, const std::filesystem::path& outputs,
             const std::vector<std::string>& launcher = {});
  // Start with the launcher, further arguments and environment of Options.
  bool StartWith(const std::filesystem::path& config, const std::filesystem::path& outputs,
                 const Options& options);
  // Runs the program with Arguments alone (no configuration, no port), its
  // console in Outputs, and waits at most Ms milliseconds for its end; true
  // when it ended (ExitStatus tells how).
  bool Run(const std::vector<std::string>& arguments, const std::filesystem::path& outputs, int ms = 30000);
  ~HostProcess();

  // "http://127.0.0.1:PORT/"
  const std::string& Url() const { return url_; }
  std::string Url(const std::string& path) const { return url_ + path; }
  // What the program printed so far on its output and on its error output.
  std::string Output() const;
  std::string Errors() const;
  // True once the output holds Text, waiting up to Ms milliseconds.
  bool WaitForOutput(const std::string& text, int ms) const;
  pid_t Pid() const { return pid_; }

  // True once the program ended, waiting up to Ms milliseconds; a program
  // that could not be started has ended.
  bool Exited(int ms);
  void Signal(int sig);
  // Sends Sig and waits up to Ms milliseconds for the end; true when it ended.
  bool Stop(int sig = SIGTERM, int ms = 30000);
  // The exit status, or -1 when it did not exit normally.
  int ExitStatus() const;

 private:
  bool Launch(const std::vector<std::string>& arguments, const std::filesystem::path& outputs,
              const Options& options);

  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  std::filesystem::path stdout_, stderr_;
  std::string url_;
};

// Stops a suite's shared host (SIGTERM, at most 30 s) and frees it.
void StopSharedHost(HostProcess*& host);

}  // namespace testsupport
