/*
 * Builds a private folder on disk for a test and gives the gram Windows names for it, while the
 * file helpers take paths relative to that folder. SetUp lets the base fixture do its work first
 * and then swaps in its own collection and application, so Prepare has to come after it. TearDown
 * goes the other way: the gram is freed before the folder is removed.
 */
#include "FileInstrTestSupport.h"

#include <unistd.h>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/Files.h"
#include "foundation/XSLProc.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLFileAccess.h"

namespace fs = std::filesystem;

void TSeen::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  Events().push_back("seen:" + U8s(Input ? Input->GetValue(u"ID") : WideString()) + "/" +
                     U8s(Context->GetValue(u"Name")));
  if (Output) Output->AppendChild(u"Seen", u"");
  TXMLInstruction::DoProcess(Context, Input, Output);
}

TraceCapture::TraceCapture(const fs::path& dir) : savedSettings_(LogSettings) {
  // Only the switches changed below are saved; the destructor reads them back by the same index.
  saved_[0] = LogActive;
  saved_[1] = LogLevelWarning;
  saved_[2] = LogLevelDebug;
  settings_.DefaultOn = true;
  settings_.LogDir = win::UnmapPath((dir / "log").string());
  // The callback keeps a pointer to this object, so the destructor has to put the old settings
  // back before the object is gone.
  settings_.OnLog = [this](const WideString& line) { lines_.push_back(line); };
  LogSettings = &settings_;
  LogActive = LogLevelWarning = LogLevelDebug = true;
}

TraceCapture::~TraceCapture() {
  LogSettings = savedSettings_;
  LogActive = saved_[0];
  LogLevelWarning = saved_[1];
  LogLevelDebug = saved_[2];
}

bool TraceCapture::Has(std::u16string_view text) const {
  for (const WideString& l : lines_)
    if (l.find(text) != WideString::npos) return true;
  return false;
}

void FileGramTest::SetUp() {
  GramTest::SetUp();
  static std::once_flag once;
  std::call_once(once, [] { RegisterClass<TSeen>(); });
  dir = fs::path(::testing::TempDir()) /
        ("fileinstr_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
         std::to_string(getpid()));
  // Test name and process id keep parallel runs apart; leftovers of an earlier process with the
  // same id are cleared here.
  fs::remove_all(dir);
  fs::create_directories(dir / "XML");
  fs::create_directories(dir / "Data");
  collection = MakeCom<TFileTestCollection>(request.get());
  fileApp.RootDir = Folder();
  fileApp.DataDir = Name("Data");
  SetXMLGramApplication(&fileApp);
  gram->SetXMLPath(Name("XML"));
}

void FileGramTest::TearDown() {
  GramTest::TearDown();
  // A process-wide switch that a test may have turned on; left on, it would reach the next test.
  CheckFileAge = false;
  fs::remove_all(dir);
}

WideString FileGramTest::Folder() const { return win::UnmapPath(dir.string()); }

WideString FileGramTest::Name(const std::string& relative) const { return win::UnmapPath((dir / relative).string()); }

WideString FileGramTest::Write(const std::string& relative, const std::string& bytes) {
  fs::path p = dir / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return Name(relative);
}

std::string FileGramTest::Read(const std::string& relative) const {
  std::ifstream in(dir / relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileGramTest::Exists(const std::string& relative) const { return fs::exists(dir / relative); }

void FileGramTest::Touch(const std::string& relative) {
  fs::path p = dir / relative;
  // Counted from the file's own time and not from now, so the time changes even right after a
  // write.
  fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(10));
  ForgetFileAges();  // the next check sees the edit at once
}

void FileGramTest::SetClientValue(const WideString& name, const WideString& value) {
  TComPtr<IXMLContextMarks> marks;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(Supports(Context(), marks));
  marks->SetClientValue(name, value);
}

WideString FileGramTest::Xml(const TComPtr<IXMLCursor>& cursor) {
  TComPtr<IXMLCursor> root = cursor ? cursor->GetRootCursor() : nullptr;
  return root ? TrimW(root->GetNodeXML()) : WideString();
}

bool FileGramTest::IsEmpty(const TComPtr<IXMLCursor>& cursor) { return gram::IsEmptyDocument(cursor.get()); }
