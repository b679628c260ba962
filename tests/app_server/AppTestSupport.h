// Shared by the application tests: a scratch folder per test, the message
// of an expected exception, file helpers and a bounded wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "foundation/XMLRequest.h"
#include "platform/win/Paths.h"
#include "platform/win/Text.h"

template <class E = Exception>
WideString MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return u"<no exception>";
}

// A folder of its own for the current test, removed afterwards.
class TScratchFolder {
 public:
  TScratchFolder() : Path(PathFor(getpid())) {
    std::error_code ec;
    std::filesystem::remove_all(win::MapPath(Path), ec);
    win::ForceDirectories(Path);
  }
  ~TScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(win::MapPath(Path), ec);
  }
  WideString operator()(const WideString& name) const { return Path + name; }
  // The folder the current test has in the process `pid` (a child that
  // is killed cannot remove its own).
  static WideString PathFor(int pid) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    WideString path = u"Z:\\tmp\\apptest_" + IntToStrW(pid) + u"_" + Utf8ToWide(info->test_suite_name()) + u"_" +
                      Utf8ToWide(info->name()) + u"\\";
    for (char16_t& c : path)
      if (c == u'/') c = u'_';
    return path;
  }
  WideString Path;
};

inline void WriteText(const WideString& file, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(win::MapPath(file)).parent_path());
  std::ofstream(win::MapPath(file), std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const WideString& file) {
  std::ifstream in(win::MapPath(file), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Contains(const WideString& text, std::u16string_view part) { return text.find(part) != WideString::npos; }
inline bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Waits at most Limit for Condition; answers whether it came true.
inline bool WaitUntil(const std::function<bool()>& Condition,
                      std::chrono::milliseconds Limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  while (!Condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline TComPtr<TXMLRequest> MakeRequest() { return MakeCom<TXMLRequest>(nullptr, nullptr); }
inline IXMLRequest2* R2(const TComPtr<TXMLRequest>& r) { return static_cast<IXMLRequest2*>(r.get()); }

// The file's permission bits.
inline unsigned ModeOf(const WideString& file) {
  struct stat st {};
  if (::stat(win::MapPath(file).c_str(), &st) != 0) return 0;
  return unsigned(st.st_mode & 0777);
}
