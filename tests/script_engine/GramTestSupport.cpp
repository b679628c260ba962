/*
 * Lets interpreter tests run without a real database or script file: the fakes append to one
 * shared event list, and a test compares that list with the order it expects. SetUp clears the
 * list and the fake database settings, which outlive a single test, and builds request, collection
 * and gram. A test then adds databases, hooks or handlers, calls Prepare with its XML and then
 * Run, and reads Events or Steps. Failures are ordered through the database settings or a step's
 * attributes, and Run turns them into text.
 */
#include "GramTestSupport.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "data_access/DacDriver.h"
#include "foundation/ConfigCheck.h"
#include "foundation/Stats.h"
#include "foundation/Threads.h"
#include "platform/com/TypeLib.h"
#include "platform/win/Kernel.h"
#include "tests/common/Wait.h"

using testsupport::WaitUntil;

std::vector<std::string>& Events() {
  static std::vector<std::string> events;
  return events;
}

std::string U8s(const WideString& s) { return WideToUtf8(s); }

namespace {

// References into the map stay valid while other tags are added, but not past ResetFakeDbs.
std::map<std::string, FakeDbSettings>& Settings() {
  static std::map<std::string, FakeDbSettings> settings;
  return settings;
}

// The driver database: its "Tag" parameter names it in the event list.
class TFakeDriverDatabase : public TAutoIntfObject<DualImpl<IDacDatabase>> {
 public:
  TFakeDriverDatabase() : TAutoIntfObject(GetDacTypeLib(), IDacDatabase::IID) {}
  void Close() override { open_ = false; }
  void Commit() override { Step("commit", FakeDb(tag_).FailCommit); }
  bool GetConnected() override { return open_; }
  void Open() override {
    // A refused open throws here, so the database stays unconnected.
    Step("open", FakeDb(tag_).FailOpen);
    open_ = true;
  }
  void Rollback() override { Step("rollback", FakeDb(tag_).FailRollback); }
  void SetParams(const WideString& Params) override {
    TWideStrings list;
    list.SetCommaText(Params);
    tag_ = U8s(list.GetValue(u"Tag"));
  }
  void StartTransaction() override { Step("begin", FakeDb(tag_).FailStart); }
  TComPtr<IUnknown> GetDriverObject() override { return nullptr; }
  WideString GetTableNames() override { return {}; }
  WideString GetIndexDefs(const WideString&) override { return {}; }
  WideString GetFieldDefs(const WideString&) override { return {}; }
  WideString GetProcedureNames(const WideString&) override { return {}; }
  void ForceCommit() override {}

 private:
  void Step(const std::string& what, bool fail) {
    // Recorded before the throw, so a refused commit still shows: tag db1 gives the event "db1
    // commit" and the error "db1 commit refused".
    Events().push_back(tag_ + " " + what);
    if (fail) throw Exception(Utf8ToWide(tag_ + " " + what + " refused"));
  }
  std::string tag_;
  bool open_ = false;
};

}  // namespace

// An unknown tag gets new settings in which nothing fails. They are looked up at each step, so a
// test can change them after the database was made.
FakeDbSettings& FakeDb(const std::string& tag) { return Settings()[tag]; }
void ResetFakeDbs() { Settings().clear(); }

std::unique_ptr<TDacDatabase> NewFakeDatabase(const std::string& tag) {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDacDriver(u"GramFake", {[] { return DacDatabaseRef(new TFakeDriverDatabase()); }, nullptr});
  });
  auto db = std::make_unique<TDacDatabase>();
  db->SetName(Utf8ToWide(tag));
  db->SetMiddleware(u"GramFake");
  db->Params().SetValue(u"Tag", Utf8ToWide(tag));
  return db;
}

// ---- the collection -------------------------------------------------------------------

TDacDatabase* TTestCollection::FindDatabase(const WideString& Name) {
  if (Databases.empty()) return nullptr;
  if (Name.empty()) return Databases.front().second;
  for (auto& [name, db] : Databases)
    if (SameTextW(name, Name)) return db;
  return nullptr;
}

void TTestCollection::ExecuteHooks(const WideString& EventSignature, IXMLCursor*, IXMLCursor*) {
  Events().push_back("hook:" + U8s(EventSignature));
  // A signature without an action is only recorded.
  auto it = Hooks.find(EventSignature);
  if (it != Hooks.end()) it->second(FRequest->GetContext().get());
}

// For "a{$X}b" with X = 1, start is 1 and end is 4, so "a" is copied, the name is the one
// character at 3, and the scan goes on at 5 with "b": "a1b". An inserted value is not scanned
// again, and an unclosed "{$" is copied as it stands with the rest of the text.
WideString TTestCollection::ExpandVariables(const WideString& Text) {
  WideString out;
  size_t i = 0;
  while (i < Text.size()) {
    size_t start = Text.find(u"{$", i);
    size_t end = start == WideString::npos ? start : Text.find(u'}', start);
    if (end == WideString::npos) {
      out += Text.substr(i);
      break;
    }
    out += Text.substr(i, start - i);
    out += FRequest->GetContext()->GetValue(Text.substr(start + 2, end - start - 2));
    i = end + 1;
  }
  return out;
}

// ---- instructions ------------------------------------------------------------------------

void TTestStep::PrepareFromDOMElement(IXMLCursor* Element) {
  TXMLInstruction::PrepareFromDOMElement(Element);
  FFail = GetElementValue(Element, u"Fail") == u"1";
  kill_ = GetElementValue(Element, u"Kill") == u"1";
  FPreserveContext = GetElementValue(Element, u"Preserve") == u"1";
  FSet = GetElementValue(Element, u"Set");
}

void TTestStep::DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) {
  Events().push_back("run:" + U8s(FName));
  if (!FSet.empty()) {
    // Only the first "=" splits, so "N=a=b" sets N to "a=b".
    size_t eq = FSet.find(u'=');
    Context->SetValue(FSet.substr(0, eq), FSet.substr(eq + 1));
  }
  // By now the event is recorded and the value set; a failing step neither kills the request nor
  // reaches its children.
  if (FFail) throw EConvertError(u"failed " + FName);
  // The kill falls between this step's own work and its children.
  if (kill_) CurrentRequest()->Kill();
  TXMLInstruction::DoProcess(Context, Input, Output);
}

void TTestLoop::DoProcess(IXMLContext*, IXMLCursor* Input, IXMLCursor* Output) {
  for (int i = 1; i <= 3; ++i) {
    // Starts as false on each turn, so a skip counts for one step: skipping the second leaves
    // step:1 and step:3, and the second gets no after event either.
    bool skip = false;
    DoBeforeInternalInstruction(Input, Output, skip);
    if (skip) continue;
    Events().push_back("step:" + std::to_string(i));
    DoAfterInternalInstruction(Input, Output);
  }
}

void RegisterTestInstructions() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass<TTestStep>();
    RegisterClass<TTestLoop>();
  });
}

// ---- trace lines ----------------------------------------------------------------------------

TTraceCapture::TTraceCapture()
    : FSaved(LogSettings), FSwitches{LogActive, LogLevelError, LogLevelWarning, LogLevelInfo, LogLevelDebug} {
  FSettings.DefaultOn = true;
  FSettings.LogDir = u"C:\\gramtest\\log";
  // The callback holds this object's address, so a copy would still write into the first object's
  // Lines.
  FSettings.OnLog = [this](const WideString& line) { Lines.push_back(line); };
  LogSettings = &FSettings;
  LogActive = LogLevelError = LogLevelWarning = LogLevelInfo = LogLevelDebug = true;
}

TTraceCapture::~TTraceCapture() {
  LogSettings = FSaved;
  // The indexes follow the order of the constructor's initializer list; a switch added there needs
  // its line here.
  LogActive = FSwitches[0];
  LogLevelError = FSwitches[1];
  LogLevelWarning = FSwitches[2];
  LogLevelInfo = FSwitches[3];
  LogLevelDebug = FSwitches[4];
}

bool TTraceCapture::Traced(std::u16string_view text) const {
  for (const WideString& l : Lines)
    if (l.find(text) != WideString::npos) return true;
  return false;
}

// ---- background threads ---------------------------------------------------------------------

TThreadRegistryScope::TThreadRegistryScope() : registry_(new TThreadRegistry), FSaved(ThreadRegistry) {
  ThreadRegistry = registry_;
}

TThreadRegistryScope::~TThreadRegistryScope() {
  // Asked while our registry is still installed; the answer decides below whether it may be
  // deleted.
  bool empty = WaitUntilEmpty(60000);
  ThreadRegistry = FSaved;
  if (empty) delete registry_;  // otherwise a thread still listed keeps it: never freed
}

std::vector<WideString> TThreadRegistryScope::Infos(const WideString& className) {
  std::vector<WideString> infos;
  // Held for the whole walk so the list cannot change under it; the texts are copied out and
  // outlast the threads.
  TLock lock(registry_->Lock);
  for (TXMLThread* t : registry_->Threads)
    if (className.empty() || t->ThreadClassName() == className) infos.push_back(t->Infos);
  return infos;
}

bool TThreadRegistryScope::WaitUntilEmpty(int ms) {
  return WaitUntil(
      [&] {
        // Locked anew for each look, so threads can take themselves off the list between two
        // looks.
        TLock lock(registry_->Lock);
        return registry_->Threads.empty();
      },
      std::chrono::milliseconds(ms));
}

// ---- the fixture ----------------------------------------------------------------------------

std::string TestScriptPath() { return U8s(ShownPath(u"C:\\App\\XML\\Test.xml")); }

std::string At(int line) { return " - " + TestScriptPath() + ":" + std::to_string(line); }

void GramTest::SetUp() {
  RegisterTestInstructions();
  Events().clear();
  ResetFakeDbs();
  SetXMLGramApplication(&app);
  request = MakeCom<TXMLRequest>(nullptr, nullptr);
  collection = MakeCom<TTestCollection>(request.get());
  // Held by a plain pointer, so TearDown has to free it.
  gram = new TXMLGram();
  gram->SetServiceName(u"Svc");
  gram->SetXMLPath(u"C:\\App\\XML");
  gram->FileName = u"C:\\App\\XML\\Test.xml";
  input = TComPtr<IXMLCursor>(new TXMLCursor());
  input->LoadXML(u"<Input/>");
  output = TComPtr<IXMLCursor>(new TXMLCursor());
  output->LoadXML(u"<Output/>");
}

void GramTest::TearDown() {
  if (gram) gram->Free();
  // These settings are process-wide: without the reset the next test would meet this test's
  // application, which dies with the fixture.
  SetXMLGramApplication(nullptr);
  SetConditionLanguage({});
  SetScriptEventServices({});
}

void GramTest::Prepare(const WideString& xml) {
  root = TComPtr<IXMLCursor>(new TXMLCursor());
  root->LoadXML(xml);
  static_cast<IXMLGram2*>(gram)->Prepare(collection.get(), root.get());
}

std::string GramTest::Run() {
  // An empty result stands for success, so a failure with an empty message would look like one.
  // Exceptions of unrelated types pass through to the test.
  try {
    static_cast<IXMLGram*>(gram)->Process(input.get(), output.get());
  } catch (const Exception& e) {
    return U8s(e.Message());
  }
  return {};
}

std::vector<std::string> GramTest::LogLines() const {
  std::vector<std::string> lines;
  if (TWideStrings* log = request->GetLogErrors())
    for (int i = 0; i < log->Count(); ++i) lines.push_back(U8s(log->Get(i)));
  return lines;
}

std::vector<std::string> GramTest::Steps() {
  std::vector<std::string> steps;
  // Tells database lines by their first two letters alone: "db1 commit" goes, "run:A" stays. A
  // fake database whose tag starts otherwise keeps its lines in the result.
  for (const std::string& e : Events())
    if (e.rfind("db", 0) != 0) steps.push_back(e);
  return steps;
}

void GramTest::RecordHandlers() {
  auto record = [](const char* event) {
    // The bool is left alone, so recording never asks for a skip.
    return TXMLInstructionEvent{[event](IXMLInstruction* i, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
      Events().push_back(std::string(event) + ":" + U8s(i->GetName()));
    }};
  };
  gram->BeforeInstruction = record("Before");
  gram->AfterInstruction = record("After");
  gram->BeforeXMLGram = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool&) {
    Events().push_back("BeforeXMLGram");
  };
  gram->AfterXMLGram = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { Events().push_back("AfterXMLGram"); };
  gram->OnAbort = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { Events().push_back("OnAbort"); };
  gram->OnCompensate = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { Events().push_back("OnCompensate"); };
}
