// The real tavrik-host program for the end-to-end tests: a copy of the
// sample application in a folder of the test's own, and the program
// started on it (tests/common/HostProcess.h).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_server/XMLPasswords.h"
#include "tests/common/HostProcess.h"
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

// Runs scripts/Name of the checkout with Args (each quoted for the shell),
// in the folder Cwd when one is given, its console output in Output; gives
// its exit status.
inline int RunScript(const std::string& name, const std::vector<std::string>& args, const std::filesystem::path& output,
                     const std::filesystem::path& cwd = {}) {
  auto quoted = [](const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string command = (cwd.empty() ? std::string() : "cd " + quoted(cwd.string()) + " && ") +
                        quoted(std::string(TAVRIK_SOURCE_DIR) + "/scripts/" + name);
  for (const std::string& arg : args) command += " " + quoted(arg);
  command += " >" + quoted(output.string()) + " 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The passwords scripts/first-users and scripts/add-user print, one line
// "  user NAME password PASSWORD" each, by user name.
inline std::map<std::string, std::string> PrintedPasswords(const std::string& console) {
  std::map<std::string, std::string> passwords;
  for (size_t at = 0; (at = console.find("  user ", at)) != std::string::npos;) {
    const size_t end = console.find('\n', at);
    std::istringstream line(console.substr(at, end - at));
    std::string word, user, password;
    line >> word >> user >> word >> password;
    passwords[user] = password;
    at = end;
  }
  return passwords;
}

// The program itself, started through the shared support.
using testsupport::HostProcess;
using testsupport::StopSharedHost;

}  // namespace hosttest
