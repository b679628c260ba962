// The request's step debugger and profiler documents.
#include "RequestTestSupport.h"
#include "foundation/XMLCursor.h"

namespace {

// Gives each test a request in debug mode whose files go into the test's own folders. The debugger
// takes its switches and folders from the global parameters and keeps its state, such as the
// current item and the next step number, in the request's context, where the tests read it.
// FileWriteBuffer is a global pointer, so the fixture installs its own buffer there and later puts
// the old one back.
class DebuggerTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    savedBuffer_ = FileWriteBuffer;
    FileWriteBuffer = &buffer;
    global = MakeCom<TXMLHashMap>();
    global->SetValue(u"Tavrik_Debug", u"1");
    global->SetValue(u"Tavrik_DebugDir", F(u"debug"));
    global->SetValue(u"Tavrik_ProfilerDir", F(u"profiler"));
    r = NewRequest();
    r->SetGlobalParams(global.get());
    r->GetContext()->SetValue(u"Action", u"Orders.List");
    r->SetDebug(true);
  }
  void TearDown() override {
    // The request ends first, while the buffer is still installed, because a profiler document is
    // written only then. Flush follows, and the global pointer is restored before the fixture's
    // buffer is destroyed.
    r.reset();
    buffer.Flush();
    FileWriteBuffer = savedBuffer_;
    RequestTest::TearDown();
  }
  WideString Ctx(const WideString& name) { return r->GetContext()->GetValue(name); }
  // The saved document, read back.
  TComPtr<IXMLCursor> Saved(const WideString& fileName) {
    // Debug.xml can be read as soon as a step returns, but the per-step files and the profiler's
    // files need buffer.Flush() first.
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    doc->Load(fileName);
    return TComPtr<IXMLCursor>(doc.get());
  }
  // The live document.
  TComPtr<IXMLCursor> Doc() {
    // The context holds the document as an object value. The cursor returned also shows later
    // steps, so a test can keep it across calls.
    TComPtr<IXMLCursor> doc;
    Supports(r->ContextObject().GetObject(u"Tavrik_DebugDoc"), doc);
    return doc;
  }
  TComPtr<TXMLCursor> OutputDoc() {
    TComPtr<TXMLCursor> out = MakeCom<TXMLCursor>();
    out->LoadXML(u"<Output><Row>1</Row></Output>");
    return out;
  }
  int Count(const TComPtr<IXMLCursor>& doc, const WideString& xpath) { return doc->Select(xpath)->GetCount(); }

  TFileWriteBuffer buffer;
  TComPtr<TXMLHashMap> global;
  TComPtr<TXMLRequest> r;

 private:
  TFileWriteBuffer* savedBuffer_ = nullptr;
};

TEST_F(DebuggerTest, TwoStepRequestGivesTheCallTreeAndSteps) {
  r->GetContext()->SetValue(u"Tavrik_Password", u"hunter2");
  WideString folder = PathCombine(F(u"debug"), u"Orders.List");
  WriteAnsiStringToFile("<old/>", PathCombine(folder, u"2.OutputDoc.xml"));  // from an earlier run

  TComPtr<TXMLCursor> output = OutputDoc();
  TComPtr<IXMLCursor> node = output->Select(u"Row");
  // Items and steps are counted apart: Orders becomes item 1, First item 2 and Second item 3,
  // while the steps are 1 and 2. DebugStack makes its item the current one until DebugUnstack
  // returns to the parent; a step adds an item without staying in it.
  r->DebugStack(u"TXMLService", u"Execute", u"Orders", true, false);
  r->DebugStepSimple(u"First", output.get(), node.get());
  r->DebugStep(u"TXMLQuery", u"Open", u"Second", false, nullptr, u"AfterOpen", nullptr, nullptr, nullptr, nullptr);
  r->DebugUnstack();
  EXPECT_EQ(Ctx(u"Tavrik_DebugStackID"), u"");
  // Two steps were recorded, so this is 3, the number the next step will take.
  EXPECT_EQ(Ctx(u"Tavrik_DebugStepID"), u"3");
  EXPECT_EQ(Ctx(u"Tavrik_DebugDir"), folder);
  EXPECT_EQ(Ctx(u"Tavrik_DebugFileName"), PathCombine(folder, u"Debug.xml"));

  TComPtr<IXMLCursor> doc = Saved(PathCombine(folder, u"Debug.xml"));
  EXPECT_EQ(doc->GetName(), u"Debug");
  TComPtr<IXMLCursor> children = doc->Select(u"*");
  std::vector<WideString> names;
  for (; !children->GetEOF(); children->Next()) names.push_back(children->GetName());
  EXPECT_EQ(names, (std::vector<WideString>{u"Stack", u"Steps", u"XMLServices"}));
  EXPECT_EQ(Count(doc, u"Stack/Item"), 1);
  // Both steps happened inside Orders, so the mark went to Orders and not up to Stack.
  EXPECT_EQ(doc->GetValue(u"Stack/Summary"), u"");
  EXPECT_EQ(Count(doc, u"Stack/Item/Item"), 2);
  EXPECT_EQ(Count(doc, u"Steps/Step"), 2);
  // Orders holds the two steps' items; a step marks its item and that
  // item's parent. Steps are numbered from 1, each naming its item.
  const std::pair<const char16_t*, const char16_t*> values[] = {
      {u"Stack/Item/ID", u"1"},
      {u"Stack/Item/ClassName", u"TXMLService"},
      {u"Stack/Item/Operation", u"Execute"},
      {u"Stack/Item/Name", u"Orders"},
      {u"Stack/Item/Main", u"1"},
      {u"Stack/Item/Summary", u"1"},
      {u"Stack/Item/Item[Name='First']/ID", u"2"},
      {u"Stack/Item/Item[Name='First']/ClassName", u"Step"},
      {u"Stack/Item/Item[Name='First']/Main", u"0"},
      {u"Stack/Item/Item[Name='Second']/ID", u"3"},
      {u"Stack/Item/Item[Name='Second']/Summary", u"1"},
      {u"Steps/Step[1]/ID", u"1"},
      {u"Steps/Step[1]/StackID", u"2"},
      {u"Steps/Step[2]/ID", u"2"},
      {u"Steps/Step[2]/Event", u"AfterOpen"},
      {u"Steps/Step[2]/StackID", u"3"},
      {u"XMLServices/XMLService/Name_", u"ORDERS"},
      {u"XMLServices/XMLService/StepID", u"1"},
  };
  for (auto [xpath, value] : values) EXPECT_EQ(doc->GetValue(xpath), value) << WideToUtf8(xpath);
  EXPECT_EQ(Count(doc, u"Steps/Step/Instruction"), 0);
  EXPECT_NE(doc->GetValue(u"Steps/Step[1]/Time"), u"");

  // The per-step files, written by the deferred writer.
  buffer.Flush();
  EXPECT_TRUE(win::FileExists(PathCombine(folder, u"1.Context.xml")));
  EXPECT_TRUE(win::FileExists(PathCombine(folder, u"2.Context.xml")));
  // Step 2 had no output document. The file planted above must be gone, or a reader would take
  // stale output for this run's.
  EXPECT_FALSE(win::FileExists(PathCombine(folder, u"2.OutputDoc.xml")));
  EXPECT_EQ(Saved(PathCombine(folder, u"1.OutputDoc.xml"))->GetValue(u"Row/@Tavrik_Expanded"), u"1");
  TComPtr<IXMLCursor> context = Saved(PathCombine(folder, u"1.Context.xml"));
  EXPECT_EQ(context->GetName(), u"Context");
  EXPECT_EQ(context->GetValue(u"Action"), u"Orders.List");
  EXPECT_EQ(context->GetValue(u"Tavrik_Password"), u"********");
}

// The files beside the debug document mask every secret form, a SOAP
// envelope's prefixed and typed password elements and the credential
// headers included, and stay documents that read back.
TEST_F(DebuggerTest, StepFilesMaskEnvelopesAndHeadersAndStayWellFormed) {
  // The password has a namespace prefix and a type attribute, and the session holds child
  // elements, so a search for a bare Password tag or for plain text content would miss them.
  const WideString envelope =
      u"<soap:Envelope xmlns:soap=\"urn:soap\" xmlns:m=\"urn:app\" xmlns:xsi=\"urn:xsi\"><soap:Body><m:Login>"
      u"<m:User>bob</m:User><m:Password xsi:type=\"xsd:string\">hunter2</m:Password>"
      u"<m:Tavrik_Session><m:Part>S-1</m:Part><m:Part>S-2</m:Part></m:Tavrik_Session>"
      u"</m:Login></soap:Body></soap:Envelope>";
  r->GetContext()->SetValue(u"Authorization", u"Basic dXNlcjpzZWNyZXQ=");
  r->GetContext()->SetValue(u"Request.Cookie", u"Tavrik_Session=S-1");
  r->GetContext()->SetValue(u"Envelope", envelope);
  TComPtr<TXMLCursor> output = MakeCom<TXMLCursor>();
  output->LoadXML(envelope);
  r->DebugStepSimple(u"Invoke", output.get(), nullptr);
  buffer.Flush();
  WideString folder = PathCombine(F(u"debug"), u"Orders.List");
  for (const char16_t* file : {u"1.Context.xml", u"1.OutputDoc.xml"}) {
    WideString text;
    ReadStringFromFile(text, PathCombine(folder, file));
    for (const char16_t* secret : {u"hunter2", u"S-1", u"S-2", u"dXNlcjpzZWNyZXQ="})
      EXPECT_EQ(text.find(secret), WideString::npos) << U8(file) << " " << U8(secret);
    // The user name has to stay: dropping the whole envelope would also pass the checks above.
    EXPECT_NE(text.find(u"bob"), WideString::npos) << U8(file);
    TComPtr<TXMLCursor> doc = MakeCom<TXMLCursor>();
    EXPECT_NO_THROW(doc->Load(PathCombine(folder, file))) << U8(file);
  }
  TComPtr<IXMLCursor> out = Saved(PathCombine(folder, u"1.OutputDoc.xml"));
  // local-name() ignores the prefix. The session's whole content gives way to one mask, so no Part
  // element is left.
  EXPECT_EQ(out->GetValue(u"//*[local-name()='Password']"), u"********");
  EXPECT_EQ(out->GetValue(u"//*[local-name()='Tavrik_Session']"), u"********");
  EXPECT_EQ(out->Select(u"//*[local-name()='Part']")->GetCount(), 0);
}

TEST_F(DebuggerTest, ItemsNestAndRepeatedNamesShareAnItem) {
  r->DebugStack(u"TXMLService", u"", u"A", true, false);
  r->DebugStack(u"TXMLService", u"", u"B", false, false);
  EXPECT_EQ(Ctx(u"Tavrik_DebugStackID"), u"2");
  r->DebugUnstack();
  EXPECT_EQ(Ctx(u"Tavrik_DebugStackID"), u"1");
  r->DebugUnstack();
  EXPECT_EQ(Ctx(u"Tavrik_DebugStackID"), u"");
  // A is item 1 and B inside it item 2. Entering A again at the same level reuses item 1, while a
  // counts as a new name and takes 3, so four calls of DebugStack end with a highest number of 3.
  r->DebugStack(u"TXMLService", u"", u"A", true, false);
  r->DebugUnstack();
  r->DebugStack(u"TXMLService", u"", u"a", true, false);  // another name (items compare as given)
  r->DebugUnstack();
  TComPtr<IXMLCursor> doc = Doc();
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='A']/Item/Name"), u"B");
  EXPECT_EQ(Count(doc, u"Stack/Item"), 2);
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='a']/ID"), u"3");
  EXPECT_EQ(Ctx(u"Tavrik_DebugMaxStackID"), u"3");
  // Services differing only in case share one entry.
  EXPECT_EQ(Count(doc, u"XMLServices/XMLService"), 2);
  // A, B and a make two entries, and the shared one keeps the spelling that came first.
  EXPECT_EQ(doc->GetValue(u"XMLServices/XMLService[1]/Name"), u"A");
  // A step at the top level marks Stack.
  EXPECT_EQ(doc->GetValue(u"Stack/Summary"), u"");
  r->DebugStepSimple(u"Top", nullptr, nullptr);
  EXPECT_EQ(doc->GetValue(u"Stack/Summary"), u"1");
  EXPECT_EQ(doc->GetValue(u"Stack/Item[Name='Top']/Summary"), u"1");
  // An unknown current item stops entering and leaving, with a debug line.
  TraceAll();
  r->GetContext()->SetValue(u"Tavrik_DebugStackID", u"99");
  r->DebugStack(u"X", u"", u"C", false, false);
  r->DebugUnstack();
  EXPECT_TRUE(Traced(u"DebugStack - Cannot locate Item[ID=99] -> Exit"));
  EXPECT_TRUE(Traced(u"DebugUnstack - Cannot locate Item[ID=99] -> Exit"));
}

TEST_F(DebuggerTest, OnlyTheFirstExceptionIsRecorded) {
  r->DebugException(u"Orders", u"Execute", nullptr, nullptr, nullptr, u"first failure");
  WideString logName = Ctx(u"Tavrik_ExceptionLogFileName");
  // The name is compared with itself, not with the clock, so a run across midnight cannot upset
  // the check: eight digits and a backslash fill the first nine characters, and the next eight
  // repeat the day.
  EXPECT_EQ(logName.substr(0, 9), logName.substr(9, 8) + u"\\");  // yyyymmdd\yyyymmdd.hhnnss...
  EXPECT_EQ(logName.substr(logName.size() - 4), u".log");
  // An exception may be reported again by each caller it passes through. The first report keeps
  // the log name and message, and the repeat adds no step.
  r->DebugException(u"Orders", u"Execute", nullptr, nullptr, nullptr, u"second failure");
  EXPECT_EQ(Ctx(u"Tavrik_ExceptionLogFileName"), logName);
  EXPECT_EQ(Ctx(u"Tavrik_ExceptionMessage"), u"first failure");
  TComPtr<IXMLCursor> doc = Doc();
  EXPECT_EQ(Count(doc, u"Steps/Step"), 1);
  EXPECT_EQ(doc->GetValue(u"Steps/Step/Event"), u"Exception");
  EXPECT_EQ(doc->GetValue(u"Stack/Item/ClassName"), u"Exception");
}

TEST_F(DebuggerTest, ActionCannotLeaveTheDebugFolder) {
  // Joined as they stand, these actions would lead out of the debug folder. For a\..\..\b the path
  // goes down into a, up two levels and into b, which lies beside debug and not in it.
  for (const char16_t* action : {u"..\\..\\escaped", u"../../escaped", u"..", u"C:\\escaped", u"a\\..\\..\\b"}) {
    TComPtr<TXMLRequest> q = NewRequest();
    q->SetGlobalParams(global.get());
    q->GetContext()->SetValue(u"Action", action);
    q->SetDebug(true);
    q->DebugStepSimple(u"Step", nullptr, nullptr);
    WideString folder = q->GetContext()->GetValue(u"Tavrik_DebugDir");
    SCOPED_TRACE(WideToUtf8(folder));
    EXPECT_TRUE(win::InsideFolder(folder, F(u"debug")));
    // The debug folder itself is no valid result either: an action's files belong in a folder of
    // their own beneath it.
    EXPECT_NE(folder, F(u"debug"));
    EXPECT_TRUE(win::FileExists(PathCombine(folder, u"Debug.xml")));
  }
  EXPECT_FALSE(win::DirectoryExists(F(u"escaped")));
  EXPECT_FALSE(win::DirectoryExists(u"C:\\escaped"));
}

TEST_F(DebuggerTest, NothingWithoutTheGlobalSwitchAndNoFailureOnErrors) {
  // SetDebug alone is not enough: without the global parameters no document is started, so no file
  // name is set.
  TComPtr<TXMLRequest> q = NewRequest();
  q->SetDebug(true);  // no global parameters
  q->DebugStepSimple(u"Step", nullptr, nullptr);
  EXPECT_EQ(q->GetContext()->GetValue(u"Tavrik_DebugFileName"), u"");
  // A debug folder that cannot be made: a warning line, never an exception.
  TraceAll();
  // A plain file now stands where the debug folder should be, so no folder can be created below
  // it.
  WriteAnsiStringToFile("x", F(u"blocked"));
  global->SetValue(u"Tavrik_DebugDir", F(u"blocked"));
  EXPECT_NO_THROW(r->DebugStepSimple(u"Step", nullptr, nullptr));
  EXPECT_TRUE(Traced(u"DebugDump - Error at StepID[1] "));
  EXPECT_EQ(Ctx(u"Tavrik_DebugStackID"), u"");
  // Without the deferred writer the step is not recorded either.
  FileWriteBuffer = nullptr;
  global->SetValue(u"Tavrik_DebugDir", F(u"debug"));
  TComPtr<TXMLRequest> s = NewRequest();
  s->SetGlobalParams(global.get());
  s->SetDebug(true);
  EXPECT_NO_THROW(s->DebugStepSimple(u"Step", nullptr, nullptr));
  // The counter moves on only once a step is recorded. Here it is still 1, whereas two recorded
  // steps bring it to 3.
  EXPECT_EQ(s->GetContext()->GetValue(u"Tavrik_DebugStepID"), u"1");
  // Put back before s and q, and in TearDown r, are released, since a request may still write
  // while it ends.
  FileWriteBuffer = &buffer;
}

TEST_F(DebuggerTest, ProfilerTimesItemsAndWritesOnceAtTheEnd) {
  global->SetValue(u"Tavrik_Profiler", u"1");
  // Debug mode is on from SetUp as well. The profiler takes precedence, which shows in the file's
  // folder and in the empty Steps.
  r->SetProfiler(true);
  r->DebugStack(u"TXMLService", u"Execute", u"Orders", true, false);
  r->DebugStepSimple(u"First", OutputDoc().get(), nullptr);
  r->DebugStepSimple(u"First", nullptr, nullptr);
  r->DebugUnstack();
  WideString fileName = Ctx(u"Tavrik_DebugFileName");
  EXPECT_EQ(fileName.substr(0, F(u"profiler").size()), F(u"profiler"));
  EXPECT_EQ(fileName.substr(fileName.size() - 4), u".xml");
  EXPECT_FALSE(win::FileExists(fileName));  // written when the request ends
  r.reset();
  buffer.Flush();
  TComPtr<IXMLCursor> doc = Saved(fileName);
  EXPECT_EQ(doc->GetName(), u"Profiler");
  EXPECT_EQ(Count(doc, u"Steps/*"), 0);
  // These are Orders and First: the second step of the same name reused the item and raised its
  // RequestCount to 2.
  EXPECT_EQ(Count(doc, u"//Item"), 2);
  TComPtr<IXMLCursor> first = doc->Select(u"//Item[Name='First']");
  std::vector<WideString> names;
  for (TComPtr<IXMLCursor> c = first->Select(u"*"); !c->GetEOF(); c->Next()) names.push_back(c->GetName());
  // Only the names and their order are fixed here; measured times differ from run to run, so their
  // values are not checked.
  EXPECT_EQ(names, (std::vector<WideString>{u"ID", u"ClassName", u"Operation", u"Name", u"Main", u"Summary", u"CPUTime",
                                            u"RequestCount", u"LastCPUTime", u"MinCPU", u"MaxCPU", u"AverageTime"}));
  EXPECT_EQ(first->GetValue(u"RequestCount"), u"2");
  EXPECT_EQ(doc->GetValue(u"//Item[Name='Orders']/RequestCount"), u"1");
  // Beside it, the context at the moment the document was made; no per-step files.
  WideString contextFile = fileName.substr(0, fileName.size() - 4) + u".Context.xml";
  EXPECT_EQ(Saved(contextFile)->GetValue(u"Action"), u"Orders.List");
  EXPECT_EQ(win::ListFolder(F(u"profiler")).size(), 2u);
}

}  // namespace
