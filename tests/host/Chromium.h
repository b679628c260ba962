#pragma once
// Headless Chromium driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe), for tests that look at pages in a real browser,
// with the few JSON helpers the protocol needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/Wait.h"
#include "tests/host/HostProcess.h"

namespace hosttest {

// JSON text of a string.
inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The JSON string that starts at Text[At] (its opening quote), decoded;
// \u escapes are written as UTF-8.
inline std::string ReadJsonString(const std::string& text, size_t at) {
  std::string out;
  for (size_t i = at + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned code = unsigned(std::stoul(text.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (code < 0x80) {
          out += char(code);
        } else if (code < 0x800) {
          out += char(0xC0 | (code >> 6));
          out += char(0x80 | (code & 0x3F));
        } else {
          out += char(0xE0 | (code >> 12));
          out += char(0x80 | ((code >> 6) & 0x3F));
          out += char(0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

// The string value of the first "Key": "..." in a message.
inline std::optional<std::string> Field(const std::string& message, const std::string& key) {
  size_t at = message.find("\"" + key + "\":\"");
  if (at == std::string::npos) return std::nullopt;
  return ReadJsonString(message, at + key.size() + 3);
}

inline std::string Base64Decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    buffer = (buffer << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// Headless Chromium with its DevTools protocol on two pipes (its fd 3 in,
// fd 4 out; messages end with a NUL).
class Chromium {
 public:
  bool Start(const std::filesystem::path& folder) {
    std::filesystem::path profile = folder / "profile";
    std::filesystem::remove_all(profile);  // a fresh user-data-dir
    std::filesystem::create_directories(profile);
    int toBrowser[2], fromBrowser[2];
    if (pipe(toBrowser) != 0 || pipe(fromBrowser) != 0) return false;
    // Above 4, so the child's dup2 onto 3 and 4 never meets them.
    for (int* fd : {&toBrowser[0], &toBrowser[1], &fromBrowser[0], &fromBrowser[1]}) {
      int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      close(*fd);
      *fd = moved;
    }
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string(),
                                     "--remote-debugging-pipe",
                                     "--window-size=1000,800"};
    if (geteuid() == 0) args.push_back("--no-sandbox");  // the sandbox refuses to run as root
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = (folder / "chromium.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&actions, fromBrowser[1], 4);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawnp(&pid_, "chromium", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toBrowser[0]);
    close(fromBrowser[1]);
    out_ = toBrowser[1];
    in_ = fromBrowser[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  ~Chromium() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      if (!testsupport::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }

  // Sends a command (on the page's session once attached) and waits, at
  // most 30 s, for its answer; an empty text when none came.
  std::string Call(const std::string& method, const std::string& params = "{}") {
    int id = ++lastId_;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session_.empty()) message += ",\"sessionId\":\"" + session_ + "\"";
    message += "}";
    message.push_back('\0');
    if (write(out_, message.data(), message.size()) != ssize_t(message.size())) return {};
    const std::string mark = "{\"id\":" + std::to_string(id) + ",";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t end;
      while ((end = pending_.find('\0')) != std::string::npos) {
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (reply.rfind(mark, 0) == 0) return reply;  // events and other answers are passed over
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return {};
      char buffer[65536];
      ssize_t n = read(in_, buffer, sizeof buffer);
      if (n <= 0) return {};
      pending_.append(buffer, size_t(n));
    }
  }

  // Opens a page and attaches to it; false when the browser does not answer.
  bool OpenPage() {
    std::string created = Call("Target.createTarget", "{\"url\":\"about:blank\"}");
    std::optional<std::string> target = Field(created, "targetId");
    return target && AttachTo(*target);
  }

  // Attaches to another target (a frame that runs in a process of its own,
  // say); later commands go there. False when the browser does not answer.
  bool AttachTo(const std::string& targetId) {
    session_.clear();
    std::optional<std::string> session =
        Field(Call("Target.attachToTarget", "{\"targetId\":\"" + targetId + "\",\"flatten\":true}"), "sessionId");
    if (!session) return false;
    session_ = *session;
    return true;
  }

  // The string a page expression evaluates to ("" while the page changes).
  std::string Evaluate(const std::string& expression) {
    std::string reply =
        Call("Runtime.evaluate", "{\"expression\":" + JsonString(expression) + ",\"returnByValue\":true}");
    return Field(reply, "value").value_or("");
  }

  // Waits, at most 30 s, until the expression gives a text holding Wanted;
  // the last text it gave.
  std::string WaitFor(const std::string& expression, const std::string& wanted) {
    std::string last;
    testsupport::WaitUntil(
        [&] {
          last = Evaluate(expression);
          return last.find(wanted) != std::string::npos;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    return last;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int lastId_ = 0;
  std::string session_, pending_;
};

inline bool ChromiumInstalled() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// The page as a PNG in File (and its name on the output); false when the
// browser sent no image.
inline bool SaveScreenshot(Chromium& browser, const std::filesystem::path& file) {
  std::optional<std::string> data = Field(browser.Call("Page.captureScreenshot", "{\"format\":\"png\"}"), "data");
  std::string png = data ? Base64Decode(*data) : std::string();
  if (png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return false;
  WriteText(file, png);
  std::printf("screenshot: %s\n", file.c_str());
  return true;
}

}  // namespace hosttest
