// Doubles for the interpreter's tests: a collection that serves one request,
// databases on a recording driver, a hook directory, test instructions
// that write what they do into one event list, and a fixture that
// prepares and runs a gram from XML text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_access/DacDatabase.h"
#include "foundation/Threads.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "foundation/XMLRequest.h"
#include "script_engine/XMLGram.h"

// Everything the doubles do, in order ("run:A", "hook:Svc.A.BeforeInstruction", "db1 commit", ...).
std::vector<std::string>& Events();
std::string U8s(const WideString& s);
// The real path of the test's script (GramTest's FileName), as log lines show it.
std::string TestScriptPath();
// Where an instruction of the test's script is written, as its failure logs it: " - path:Line".
std::string At(int line);

// ---- the recording driver ("GramFake") ----------------------------------------------
struct FakeDbSettings {
  bool FailOpen = false;
  bool FailStart = false;
  bool FailCommit = false;
  bool FailRollback = false;
};
// The settings of the driver database of a TDacDatabase named by its
// "Tag" parameter.
FakeDbSettings& FakeDb(const std::string& tag);
void ResetFakeDbs();
// A database component on the recording driver, its events named by tag.
std::unique_ptr<TDacDatabase> NewFakeDatabase(const std::string& tag);

// ---- the collection -----------------------------------------------------------------
class TCollectionStub : public TAutoIntfObject<DualImpl<IXMLCollection>, IXMLCollection2> {
 public:
  TCollectionStub() : TAutoIntfObject(GetStdXMLTypeLib(), IXMLCollection::IID) {}
  // Generated from the interfaces' tables, which name every parameter; the
  // stubs read none of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define GRAM_STUB_(X, Ret, Name, Params, Args) \
  Ret Name Params override { NotImplemented(#Name); }
  TAVRIK_IXMLCOLLECTION(GRAM_STUB_, X)
  TAVRIK_IXMLCOLLECTION2(GRAM_STUB_, X)
#undef GRAM_STUB_
#pragma GCC diagnostic pop
 private:
  [[noreturn]] static void NotImplemented(const char* name) {
    throw Exception(u"not in the double: " + Utf8ToWide(name));
  }
};

class TTestCollection : public TCollectionStub {
 public:
  explicit TTestCollection(IXMLRequest* request) : FRequest(request) {}
  TComPtr<IXMLRequest> GetXMLRequest() override { return FRequest; }
  // Blank: the first database.
  TDacDatabase* FindDatabase(const WideString& Name) override;
  void ExecuteHooks(const WideString& EventSignature, IXMLCursor* Input, IXMLCursor* Output) override;
  // "{$X}" becomes the context value X.
  WideString ExpandVariables(const WideString& Text) override;

  std::vector<std::pair<WideString, TDacDatabase*>> Databases;
  // What a hook does, by signature (after the event list has its line).
  std::map<WideString, std::function<void(IXMLContext*)>> Hooks;

 private:
  TComPtr<IXMLRequest> FRequest;
};

// Hooks under the listed signatures; the parameters as given.
class TTestApplication : public IXMLGramApplication {
 public:
  bool FindHooks(const WideString& signature) override { return Signatures.count(signature) > 0; }
  TComPtr<IXMLContext> GetInitParams() override { return InitParams; }
  TComPtr<IXMLContext> GetContext() override { return GlobalParams; }
  std::set<WideString> Signatures;
  TComPtr<IXMLContext> InitParams, GlobalParams;
};

// ---- test instructions ----------------------------------------------------------------
// Writes "run:" + Name, then runs its children. Its element may say
// Fail="1" (raises "failed " + Name), Kill="1" (kills the request after
// its work), Preserve="1" (the gram keeps the context around it) and
// Set="N=V" (sets a context value).
class TTestStep : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TTestStep";
  TTestStep() : TXMLInstruction(ClassName) {}
  void PrepareFromDOMElement(IXMLCursor* Element) override;

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;

 private:
  bool FFail = false, kill_ = false;
  WideString FSet;
};

// Three inner steps, each between the internal events; a step whose
// BeforeInternalInstruction asks to skip is left out ("step:N" lines).
class TTestLoop : public TXMLInstruction {
 public:
  static constexpr std::u16string_view ClassName = u"TTestLoop";
  TTestLoop() : TXMLInstruction(ClassName) {}

 protected:
  void DoProcess(IXMLContext* Context, IXMLCursor* Input, IXMLCursor* Output) override;
};

// Registers TTestStep, TBlock and TTestLoop once, in this order.
void RegisterTestInstructions();

// ---- trace lines ----------------------------------------------------------------------------
// Catches trace lines in memory at every level while it lives; the
// switches and settings are put back afterwards.
class TTraceCapture {
 public:
  TTraceCapture();
  ~TTraceCapture();
  TTraceCapture(const TTraceCapture&) = delete;
  TTraceCapture& operator=(const TTraceCapture&) = delete;
  bool Traced(std::u16string_view text) const;
  std::vector<WideString> Lines;

 private:
  TLogSettings FSettings;
  TLogSettings* FSaved;
  bool FSwitches[5];
};

// ---- background threads -----------------------------------------------------------------
// A thread registry of the test's own while it lives, so the test can wait
// for the framework threads it started to end: a thread is listed from its
// construction until its destruction, after all its work. The registry is
// put back (and ours kept alive) only once the listed threads are gone.
class TThreadRegistryScope {
 public:
  TThreadRegistryScope();
  ~TThreadRegistryScope();
  TThreadRegistryScope(const TThreadRegistryScope&) = delete;
  TThreadRegistryScope& operator=(const TThreadRegistryScope&) = delete;
  // Listed threads of the class (every class when blank), and their Infos.
  std::vector<WideString> Infos(const WideString& className = {});
  // True once no thread is listed, waiting at most ms.
  bool WaitUntilEmpty(int ms = 20000);

 private:
  TThreadRegistry* registry_;
  TThreadRegistry* FSaved;
};

// ---- the fixture -------------------------------------------------------------------------
class GramTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;
  // Loads the XML text and prepares the gram on the collection.
  void Prepare(const WideString& xml);
  // Runs the gram through IXMLGram; the message of the failure, or "".
  std::string Run();
  std::vector<std::string> LogLines() const;
  // The event list without the lines the data sources wrote.
  static std::vector<std::string> Steps();
  IXMLContext* Context() const { return request->GetContext().get(); }
  // Handlers that write "<event>:<instruction name>" (gram events: the event's name).
  void RecordHandlers();

  TComPtr<TXMLRequest> request;
  TComPtr<TTestCollection> collection;
  TTestApplication app;
  TXMLGram* gram = nullptr;
  TComPtr<IXMLCursor> root, input, output;
  std::vector<std::unique_ptr<TDacDatabase>> databases;
};
