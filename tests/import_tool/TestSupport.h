// Helpers of the import tool's tests: archives made by python3, scripted
// dialog answers, and folders under the test's own WINROOT.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/Dialogs.h"
#include "platform/win/Paths.h"
#include "platform/win/Text.h"
#include "tests/common/ScratchFolder.h"

namespace testsupport {

// Answers boxes and input boxes from queues, and keeps what was asked.
class TScriptedDialogs : public ui::TDialogService {
 public:
  TScriptedDialogs() { ui::SetDialogService(this); }
  ~TScriptedDialogs() override { ui::SetDialogService(nullptr); }

  std::deque<ui::TModalResult> Answers;
  std::deque<std::optional<WideString>> Inputs;  // nullopt = Cancel
  std::vector<ui::TMessageRequest> Boxes;
  std::vector<WideString> Prompts;

  ui::TModalResult MessageBox(const ui::TMessageRequest& r) override {
    Boxes.push_back(r);
    if (Answers.empty()) {
      ADD_FAILURE() << "unexpected box: " << U8(r.Text);
      return ui::DefaultAnswer(r.Buttons, r.DefaultButton);
    }
    auto a = Answers.front();
    Answers.pop_front();
    return a;
  }
  bool InputQuery(const WideString& /*caption*/, const WideString& prompt, WideString& value) override {
    Prompts.push_back(prompt);
    if (Inputs.empty()) {
      ADD_FAILURE() << "unexpected input box: " << U8(prompt);
      return false;
    }
    auto a = Inputs.front();
    Inputs.pop_front();
    if (!a) return false;
    value = *a;
    return true;
  }
};

inline std::string ReadPosix(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string ReadBytes(const WideString& path) { return ReadPosix(win::MapPath(path)); }

inline void WriteBytes(const WideString& path, const std::string& bytes) {
  std::ofstream f(win::MapPath(path), std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Where the tests' scratch folders go: on the drive of the tool's fixed paths.
inline const WideString kScratchParent = u"c:\\tests\\";

// Leaves a test folder about to go: extractions leave the current folder there.
inline void LeaveTestFolders() {
  if (::chdir(TAVRIK_BINARY_DIR) != 0) ADD_FAILURE() << "chdir";
}

// Gives the current test drives of its own (WINROOT/<suite>.<test>), so tests
// that use the tool's fixed paths can run side by side; restored at the end.
class TOwnWinRoot {
 public:
  TOwnWinRoot() {
    const char* old = std::getenv("WINROOT");
    saved_ = old ? old : "";
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string base = saved_.empty() ? std::string(TAVRIK_BINARY_DIR "/winroot") : saved_;
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (auto& c : name)
      if (c == '/') c = '_';
    std::string root = base + "/" + name;
    setenv("WINROOT", root.c_str(), 1);
  }
  ~TOwnWinRoot() {
    if (::chdir(TAVRIK_BINARY_DIR) != 0) ADD_FAILURE() << "chdir";
    if (saved_.empty()) unsetenv("WINROOT");
    else setenv("WINROOT", saved_.c_str(), 1);
  }

 private:
  std::string saved_;
};

// Writes the archive a JSON description gives (see make_zip.py).
inline void MakeZip(const WideString& path, const std::string& json) {
  std::string out = win::MapPath(path);
  std::string desc = out + ".json";
  {
    std::ofstream f(desc, std::ios::binary);
    f << json;
  }
  std::string cmd = "python3 '" TAVRIK_SOURCE_DIR "/tests/import_tool/make_zip.py' '" + out + "' '" + desc + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(desc.c_str());
}

// Sets a file's modification time relative to the entries' 2004-03-07 14:30
// (make_zip.py's date): older, or newer.
inline void SetAge(const WideString& path, bool older) {
  struct tm t = {};
  t.tm_year = 104, t.tm_mon = 2, t.tm_mday = older ? 1 : 20, t.tm_hour = 12, t.tm_isdst = -1;
  struct utimbuf u;
  u.actime = u.modtime = mktime(&t);
  ::utime(win::MapPath(path).c_str(), &u);
}

inline WideString RealDllFolder() { return win::UnmapPath(TAVRIK_BINARY_DIR "/bin"); }
inline WideString FakeDllFolder(const std::string& kind) {
  return win::UnmapPath(std::string(TAVRIK_BINARY_DIR "/bin/fakeunz/") + kind);
}

}  // namespace testsupport
