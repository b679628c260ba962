// The LibInvoke and COMInvoke instructions with the test library and the
// test COM classes: the request as the component receives it, answers in
// the context and the output, failures at preparation and at run time,
// background calls with their failure log, and the configured library.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/com/ComRegistry.h"
#include "platform/win/Paths.h"
#include "script_engine/XMLInstrLibInvoke.h"
#include "tests/common/Files.h"
#include "tests/common/Wait.h"
#include "tests/script_engine/GramTestSupport.h"
#include "tests/script_engine/SoapTestLibrary.h"

using testsupport::WaitUntil;

namespace {

// The root directory decides where the log files of background calls go, so each test process can
// be given one of its own.
class TRootApplication : public TTestApplication {
 public:
  WideString GetRootDir() override { return Root; }
  WideString Root;
};

using testsupport::ReadFile;

// Every request starts with this text, and the echo component returns it unchanged, so the tests
// add only the body they expect.
const std::string kEnvelopeStart =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><SOAP-ENV:Body>";

class LibInvokeTest : public GramTest {
 protected:
  // The process id is part of both folder names, so test processes running at the same time share
  // neither log files nor the list of COM classes.
  void SetUp() override {
    GramTest::SetUp();
    rootApp.Root = W("C:\\LibInvokeRoot" + std::to_string(getpid()));
    SetXMLGramApplication(&rootApp);
    folder = std::filesystem::path(TAVRIK_BINARY_DIR) / ("libinvoke_com_test-" + std::to_string(getpid()));
    SetComRegistryFile(Utf8ToWide(testsupport::WriteComClasses(folder, SoapTestClasses()).string()));
  }
  // The COM class file is let go before its folder is removed. The log root is a Windows path and
  // has to be mapped to the real one first.
  void TearDown() override {
    SetComRegistryFile({});
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(win::MapPath(rootApp.Root));
    GramTest::TearDown();
  }
  // A gram of one LibInvoke on the test library (attributes as given) and a step inside it.
  void PrepareLib(const std::string& attributes, const std::string& inner = "") {
    Prepare(W("<Gram><LibInvoke Name=\"L\" Library=\"" + LibPath() + "\" " + attributes + ">" + inner +
              "<TestStep Name=\"Child\"/></LibInvoke></Gram>"));
  }
  // The reference is good only until the gram is unprepared. After another Prepare it has to be
  // fetched again.
  TCustomSoapInvoke& Invoke() { return *static_cast<TCustomSoapInvoke*>(gram->Instructions().Items(0)); }
  // The step stands inside the instruction, so its run event shows that the instruction let its
  // children run.
  bool ChildRan() {
    for (auto& s : Steps())
      if (s == "run:Child") return true;
    return false;
  }
  std::vector<std::filesystem::path> LogFiles() {
    return testsupport::FilesUnder(win::MapPath(rootApp.Root + u"\\Log"));
  }
  // Background calls write their log later, so this waits up to four seconds. It may still return
  // an empty list, which is why callers check the size.
  std::vector<std::filesystem::path> WaitForLogFiles() {
    WaitUntil([&] { return !LogFiles().empty(); }, std::chrono::milliseconds(4000));
    return LogFiles();
  }
  // The request the component got, as the echo answers it.
  std::string Sent() { return U8(Context()->GetValue(u"ANSWER")); }

  TRootApplication rootApp;
  std::filesystem::path folder;
};

// The destination and field name are given in lower case on purpose: they are read as CONTEXT and
// ANSWER.
const std::string kToContext = "OutputDestination=\"context\" OutputFieldName=\"answer\"";

}  // namespace

// A plain name starts with a letter or an underscore and may go on with digits, dots and hyphens.
// Paths, attributes, prefixes, predicates and wildcards are refused, as they would select
// something instead of naming one element.
TEST(LibInvokeNames, PlainElementNames) {
  for (const char16_t* name : {u"a", u"_x", u"Item-2.b", u"\u00e9t\u00e9"})
    EXPECT_TRUE(IsPlainElementName(name)) << U8(name);
  for (const char16_t* name : {u"", u"..", u".", u"a/b", u"@id", u"m:x", u"2a", u"a[1]", u"a b", u"*"})
    EXPECT_FALSE(IsPlainElementName(name)) << U8(name);
}

TEST_F(LibInvokeTest, PropertiesAsRead) {
  PrepareLib(
      "EntryPoint=\"SoapEcho\" Action=\"Rate\" Async=\"True\" AppendResponse=\"1\" AppendContextFields=\"yes\" " +
      kToContext);
  // "True" and "1" both count as true, whatever the case, but "yes" does not.
  EXPECT_TRUE(Invoke().Async());
  EXPECT_TRUE(Invoke().AppendResponse());
  EXPECT_FALSE(Invoke().AppendContextFields());
  EXPECT_EQ(Invoke().OutputDestination(), u"CONTEXT");
  EXPECT_EQ(Invoke().OutputFieldName(), u"ANSWER");
  EXPECT_EQ(Invoke().Operation()->GetURL(), W(LibPath()));
  // The names cross over: EntryPoint becomes the SOAP action, and the Action attribute becomes the
  // message, which is the element inside the body.
  EXPECT_EQ(Invoke().Operation()->GetSOAPAction(), u"SoapEcho");
  EXPECT_EQ(Invoke().Operation()->GetMessage(), u"Rate");
  auto* lib = static_cast<TLibOperation*>(Invoke().Operation());
  EXPECT_TRUE(lib->EntryFunction());  // loaded at preparation
}

TEST_F(LibInvokeTest, RequestAsTheLibraryGetsIt) {
  // Action and Cur are in both the context and the gram, to see which one wins. The name a/b could
  // not be an element and must be left out of the request.
  Context()->SetValue(u"Action", u"from context");
  Context()->SetValue(u"Cur", u"from context");
  Context()->SetValue(u"a/b", u"not a name");
  // Cur keeps "from context" although Params says EUR, while Action is overwritten with Rate but
  // keeps its early place. Day comes only from Params, so it follows them. The list elements may
  // be called Param or P alike.
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\" AppendContextFields=\"TRUE\" " + kToContext,
             "<Params><Param><Name>Cur</Name><Value>EUR</Value></Param><P><Name>Day</Name><Value>Mon</Value></P>"
             "</Params>");
  ASSERT_EQ(Run(), "");
  // Context items first (the answer field is set only after the call), then Params, Action, the format.
  EXPECT_EQ(Sent(), kEnvelopeStart +
                        "<Rate><Action>Rate</Action><Cur>from context</Cur><Day>Mon</Day>"
                        "<Tavrik_OutputFormat>SOAP</Tavrik_OutputFormat></Rate></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  EXPECT_TRUE(ChildRan());

  // The next run starts from an empty message: nothing of the earlier context is sent again.
  Context()->Clear();
  // The child event of the first run is cleared too, so the second run starts with an empty
  // record.
  Events().clear();
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Sent(), kEnvelopeStart +
                        "<Rate><Cur>EUR</Cur><Day>Mon</Day><Action>Rate</Action>"
                        "<Tavrik_OutputFormat>SOAP</Tavrik_OutputFormat></Rate></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

TEST_F(LibInvokeTest, RowsAppendedToTheOutput) {
  Context()->SetValue(u"Field", u"Day");
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\" AppendResponse=\"TRUE\"",
             "<Params><P><Name>Cur</Name><Value>EUR</Value></P><P><Name>Day</Name><Value>Mon</Value></P></Params>");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(output->GetValue(u"Cur"), u"EUR");
  EXPECT_EQ(output->GetValue(u"Tavrik_OutputFormat"), u"SOAP");
  EXPECT_TRUE(ChildRan());

  // The gram is unprepared before it is used again, and the output is emptied so that the count
  // below covers the second run only.
  gram->UnPrepare();
  output->LoadXML(u"<Output/>");
  // {$Field} expands to Day, so the select is ../Day and just that one of the answered values is
  // appended.
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\" AppendResponse=\"TRUE\" OutputSelect=\"../{$Field}\"",
             "<Params><P><Name>Cur</Name><Value>EUR</Value></P><P><Name>Day</Name><Value>Mon</Value></P></Params>");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(output->Select(u"*")->GetCount(), 1);
  EXPECT_EQ(output->GetValue(u"Day"), u"Mon");
}

TEST_F(LibInvokeTest, AnEmptyAnswerAppendsNothingAndTheContextGetsTheEmptyText) {
  // The old value shows that the answer really replaces it with empty text, rather than leaving
  // the context untouched.
  Context()->SetValue(u"ANSWER", u"old");
  PrepareLib("EntryPoint=\"SoapBlank\" Action=\"Rate\" AppendResponse=\"TRUE\" " + kToContext);
  EXPECT_EQ(Run(), "");
  // GetValue alone could not tell an empty item from a missing one, so the item is looked up
  // first.
  EXPECT_GE(Context()->IndexOf(u"ANSWER"), 0);
  EXPECT_EQ(Context()->GetValue(u"ANSWER"), u"");
  EXPECT_EQ(TrimW(output->GetXML()), u"<Output/>");
  EXPECT_TRUE(ChildRan());  // the call succeeded
}

TEST_F(LibInvokeTest, PreparationFailures) {
  struct {
    std::string gram, message;
  } cases[] = {
      {"<LibInvoke Name=\"L\" Library=\"/no/such/libthing.so\" EntryPoint=\"SoapEcho\" Action=\"A\"/>",
       "Cannot load /no/such/libthing.so"},
      {"<LibInvoke Name=\"L\" Library=\"" + LibPath() + "\" EntryPoint=\"Nothing\" Action=\"A\"/>",
       "Cannot find function Nothing in " + LibPath()},
      {"<LibInvoke Name=\"L\" Library=\"" + LibPath() + "\" EntryPoint=\"SoapEcho\"/>", "Message cannot be blank"},
      // The library is the gram's own text, never expanded.
      {"<LibInvoke Name=\"L\" Library=\"{$Lib}\" EntryPoint=\"SoapEcho\" Action=\"A\"/>", "Cannot load {$Lib}"},
      {"<COMInvoke Name=\"L\" ProgID=\"Tavrik.SoapEcho\"/>", "Message cannot be blank"},
  };
  // Lib holds a path that would load. If the Library text were expanded, the {$Lib} case would
  // succeed instead of failing.
  Context()->SetValue(u"Lib", W(LibPath()));
  for (auto& c : cases) {
    gram->UnPrepare();
    // Every case logs the same line, so an earlier one must not stand in for the one expected now.
    if (TWideStrings* log = request->GetLogErrors()) log->Clear();
    // Stays empty when nothing is thrown, and the search for the message then fails the case.
    std::string failure;
    try {
      Prepare(W("<Gram>" + c.gram + "</Gram>"));
    } catch (const Exception& e) {
      failure = U8(e.Message());
    }
    EXPECT_NE(failure.find(c.message), std::string::npos) << failure;
    std::vector<std::string> log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "TCustomSoapInvoke.PrepareFromDOMElement - Name=L"), log.end())
        << c.gram;
  }
}

TEST_F(LibInvokeTest, RunFailuresStopTheChildren) {
  PrepareLib("EntryPoint=\"SoapFault\" Action=\"Rate\" AppendResponse=\"TRUE\"");
  // The fault text of the library becomes the result of the run. Its last two bytes are é in
  // UTF-8.
  EXPECT_EQ(Run(), "Library refused \xc3\xa9");
  EXPECT_FALSE(ChildRan());
  gram->UnPrepare();
  PrepareLib("EntryPoint=\"SoapNotXml\" Action=\"Rate\"");
  EXPECT_NE(Run(), "");
  EXPECT_FALSE(ChildRan());
}

TEST_F(LibInvokeTest, ConfiguredLibraryCannotBeChanged) {
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\" " + kToContext);
  auto* lib = static_cast<TLibOperation*>(Invoke().Operation());
  // SetURL is called through IDispatch, the way a script would reach the operation.
  IDispatch* disp = static_cast<IDispatch*>(lib);
  std::string refused;
  try {
    DispCall(disp, u"SetURL", {Variant(WideString(u"/tmp/libother.so"))});
  } catch (const Exception& e) {
    refused = U8(e.Message());
  }
  EXPECT_EQ(refused, "TLibOperation.SetURL - Library path refused: /tmp/libother.so");
  // The refused call leaves the path as it was.
  EXPECT_EQ(lib->GetURL(), W(LibPath()));
  DispCall(disp, u"SetURL", {Variant(W(LibPath()))});  // the configured one stays allowed
  ASSERT_EQ(Run(), "");
  EXPECT_NE(Sent().find("<Rate>"), std::string::npos);

  // A background copy keeps to the same library.
  TComPtr<TCustomSoapOperation> copy = CloneOperation(*lib, &CreateSoapOperation<TLibOperation>);
  auto* copyLib = static_cast<TLibOperation*>(copy.get());
  EXPECT_TRUE(copyLib->LibraryConfigured());
  // A copy that is not bound to the configured library could be pointed at any other one, so the
  // rule must travel with it.
  EXPECT_THROW(copyLib->SetURL(u"libc.so.6"), Exception);
}

TEST_F(LibInvokeTest, CloneCarriesTheParameters) {
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\"", "<Params><P><Name>Cur</Name><Value>EUR</Value></P></Params>");
  ASSERT_EQ(Run(), "");
  TComPtr<TCustomSoapOperation> copy = CloneOperation(*Invoke().Operation(), &CreateSoapOperation<TLibOperation>);
  // The copy comes out prepared and can be executed directly, apart from the gram.
  EXPECT_TRUE(copy->GetPrepared());
  EXPECT_EQ(copy->GetSOAPAction(), u"SoapEcho");
  copy->Execute();
  EXPECT_EQ(copy->GetValue(u"Cur"), u"EUR");
  EXPECT_EQ(copy->GetValue(u"Action"), u"Rate");
  // The three are Cur, Action and Tavrik_OutputFormat. Running the copy adds none of them twice.
  EXPECT_EQ(copy->GetInputMessage()->Select(u"*")->GetCount(), 3);
}

TEST_F(LibInvokeTest, AsyncFailureIsLoggedOnly) {
  PrepareLib("EntryPoint=\"SoapFault\" Action=\"Rate\" Async=\"1\" " + kToContext);
  // The time is taken before the run, because the thread starts its wait during it.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(ChildRan());
  // The gram names a context field for the answer, but a background call leaves it alone.
  EXPECT_EQ(Context()->GetValue(u"ANSWER"), u"");
  std::vector<std::filesystem::path> files = WaitForLogFiles();
  // The thread waits a second before it calls the library, so the failure cannot be in the log any
  // sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
  ASSERT_EQ(files.size(), 1u);
  // The file can appear before it is complete, so reading waits for the closing tag.
  std::string text = testsupport::ReadFileOnceWritten(files[0], "</Log>");
  // The log file is written in ISO-8859-15.
  EXPECT_NE(text.find("<Log><LogItem>Library refused \xe9\r\nTCustomSoapInvokeThread.Execute - Rate</LogItem></Log>"),
            std::string::npos)
      << text;
}

// ---- COMInvoke ---------------------------------------------------------------------------

TEST_F(LibInvokeTest, COMInvokeCallsTheComponent) {
  // The same component is reached by its ProgID, here in lower case, and by its class id in
  // braces.
  for (const char* progID : {"tavrik.soapecho", "{3C1F0A21-7B2D-4E6A-9C11-5D2E8F4A0B01}"}) {
    gram->UnPrepare();
    output->LoadXML(u"<Output/>");
    Prepare(W(std::string("<Gram><COMInvoke Name=\"C\" ProgID=\"") + progID +
              "\" Action=\"Ask\" AppendResponse=\"TRUE\"><Params><P><Name>Q</Name><Value>42</Value></P></Params>"
              "</COMInvoke></Gram>"));
    ASSERT_EQ(Run(), "") << progID;
    EXPECT_EQ(output->GetValue(u"Q"), u"42") << progID;
    EXPECT_EQ(output->GetValue(u"Action"), u"Ask");
  }
}

TEST_F(LibInvokeTest, COMInvokeFailures) {
  // A class that is not registered is found only when the gram runs.
  Prepare(u"<Gram><COMInvoke Name=\"C\" ProgID=\"Tavrik.Unknown\" Action=\"Ask\"/></Gram>");
  EXPECT_EQ(Run(), "Invalid class string");
  gram->UnPrepare();
  // This class can be found but does not offer the interface the instruction needs. Like an
  // unknown class, it fails only at the run, not at preparation.
  Prepare(u"<Gram><COMInvoke Name=\"C\" ProgID=\"Tavrik.NoApp\" Action=\"Ask\"/></Gram>");
  EXPECT_EQ(Run(), "No such interface supported");
}

TEST_F(LibInvokeTest, COMInvokeAsyncFailureIsLogged) {
  Prepare(
      u"<Gram><COMInvoke Name=\"C\" ProgID=\"Tavrik.NoApp\" Action=\"Ask\" Async=\"TRUE\">"
      u"<TestStep Name=\"Child\"/></COMInvoke></Gram>");
  // The component is created in the background too: the run that fails with this class when it is
  // direct succeeds here, and the same message turns up in the log.
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(ChildRan());
  std::vector<std::filesystem::path> files = WaitForLogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(testsupport::ReadFileOnceWritten(files[0], "</Log>")
                .find("No such interface supported\r\nTCustomSoapInvokeThread.Execute - Ask"),
            std::string::npos);
}

TEST_F(LibInvokeTest, AsyncSuccessLogsNothing) {
  // The scope is set up before the run so that it covers the thread started there.
  TThreadRegistryScope threads;
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\" Async=\"TRUE\"");
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(), "");
  // The thread runs on its own copy; once it has ended it has written all it ever writes.
  ASSERT_TRUE(threads.WaitUntilEmpty());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));  // it waited its second
  // Checked only after the thread has ended. Earlier, an empty folder would prove nothing.
  EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LibInvokeTest, ThreadListedWithItsOperation) {
  PrepareLib("EntryPoint=\"SoapEcho\" Action=\"Rate\"");
  ASSERT_EQ(Run(), "");
  auto* thread =
      new TCustomSoapInvokeThread(CloneOperation(*Invoke().Operation(), &CreateSoapOperation<TLibOperation>));
  // The description is ready once the thread is constructed, before it starts, and is made from
  // the operation's library path and entry point.
  EXPECT_EQ(thread->Infos, W("URL[" + LibPath() + "] Action[SoapEcho]"));
  EXPECT_EQ(thread->ThreadClassName(), u"TCustomSoapInvokeThread");
  // The usual one second wait is switched off before Start, as the thread needs the value when it
  // begins to run.
  thread->Delay = 0;
  thread->Start();
  // The operation belongs to the running thread until it ends, so its answer is read, and the
  // thread deleted, only after this wait.
  thread->WaitFor();
  EXPECT_EQ(thread->Operation->GetValue(u"Action"), u"Rate");  // the copy ran
  delete thread;
  EXPECT_TRUE(LogFiles().empty());
}
