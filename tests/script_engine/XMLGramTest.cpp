// The interpreter: the registry, preparing the tree, the run with its
// transactions and events, skipping, killing and the failure path.
#include "GramTestSupport.h"

#include "foundation/ConfigCheck.h"
#include "foundation/XMLContext.h"

#include <algorithm>

using Lines = std::vector<std::string>;

// The expected lines occur in this order (others may come between).
static bool InOrder(const Lines& lines, const Lines& expected) {
  // The search resumes after the previous match instead of from the start, so order counts:
  // expecting {a, b} in {b, a} finds a at the second place, looks for b from the end and returns
  // false. An empty expectation returns true.
  auto it = lines.begin();
  for (const std::string& e : expected) {
    it = std::find(it, lines.end(), e);
    if (it == lines.end()) return false;
    // Stepping past the match keeps one line from satisfying two equal expectations in a row.
    ++it;
  }
  return true;
}

// ---- registry ---------------------------------------------------------------------------

TEST(XMLGramRegistry, TagsAreClassNamesWithoutTheLeadingT) {
  // These registry tests use no fixture, so they register the test classes themselves. Both do, in
  // either order, so the call has to bear being repeated in one process.
  RegisterTestInstructions();
  // the built-in tags come first, then those registered here
  EXPECT_TRUE(InstructionTagUnion().starts_with(
      u"GenID | Block | Assign | Cache | ResetCache | CheckConstraints | Copy | Invoke | Import | Match | "
      u"SelectNode | Transform | XMLUpdate | Case | Switch | KInsert | KUpdate | KDelete | K2Insert | "
      u"DBBatch | DBExtract | File | FileBatch | FileExtract | HTTPInvoke | SoapInvoke | Progress | SMTP | "
      u"Messenger | CIExtract | LibInvoke | COMInvoke | Chart | "))
      << U8s(InstructionTagUnion());
  EXPECT_TRUE(InstructionTagUnion().ends_with(u" | TestStep | TestLoop")) << U8s(InstructionTagUnion());
  ASSERT_NE(FindInstructionClass(u"teststep"), nullptr);  // lookups ignore case
  // The lookup takes the tag without its leading T, while the class found keeps the full name.
  EXPECT_EQ(FindInstructionClass(u"teststep")->ClassName, u"TTestStep");
  EXPECT_EQ(FindInstructionClass(u"Missing"), nullptr);
}

TEST(XMLGramRegistry, RefusesEmptyAndDuplicateNames) {
  RegisterTestInstructions();
  struct Case {
    const char16_t* name;
    const char16_t* message;
  } cases[] = {
      {u"", u"XMLGram.RegisterClass - ClassName is empty"},
      {u"tTestStep", u"XMLGram.RegisterClass - Class already registered TestStep"},
      {u"TBLOCK", u"XMLGram.RegisterClass - Class already registered BLOCK"},
  };
  // One leading T of either case is dropped before the name is compared without regard to case. So
  // "TBLOCK" becomes "BLOCK" and collides with the built-in Block, and the message shows the tag
  // in the caller's spelling, not the registered one.
  for (const Case& c : cases) {
    try {
      RegisterClass(c.name, [] { return static_cast<TXMLInstruction*>(new TBlock()); });
      ADD_FAILURE() << U8s(c.name);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // The refused names left the list as it was: no BLOCK or second TestStep stands after the test
  // classes.
  EXPECT_TRUE(InstructionTagUnion().ends_with(u" | TestStep | TestLoop")) << U8s(InstructionTagUnion());
}

// ---- preparing --------------------------------------------------------------------------------

TEST_F(GramTest, PreparesTheTreeOfRegisteredTagsOnly) {
  // The names come in three forms, the attribute Name, the attribute name and a child element
  // Name, and all have to be read alike. Two children of Outer share the name Inner on purpose,
  // for the path lookups below.
  Prepare(
      uR"(<Gram name="G1">
      <TestStep Name="A"/>
      <Block Name="Outer">
        <TestStep><Name>Inner</Name></TestStep>
        <Block Name="Inner"/>
      </Block>
      <TestStep name="Lower"/>
    </Gram>)");
  EXPECT_EQ(gram->GetName(), u"G1");
  TXMLInstructions& top = gram->Instructions();
  // Count covers the direct children of the script; the two instructions inside Outer belong to
  // the list of Outer.
  ASSERT_EQ(top.Count(), 3);
  EXPECT_EQ(top.Get(0), u"A");
  EXPECT_EQ(top.Get(1), u"Outer");
  EXPECT_EQ(top.Get(2), u"Lower");
  EXPECT_EQ(top.Items(1)->GetOperation(), u"Block");
  ASSERT_NE(top.Items(1)->Children(), nullptr);
  // A repeated name is no error: both instructions called Inner are kept.
  EXPECT_EQ(top.Items(1)->Children()->Count(), 2);
  // A plain instruction has a null child list, not an empty one, so code that descends must test
  // the pointer first.
  EXPECT_EQ(top.Items(0)->Children(), nullptr);
  // One transaction on the first database when the script names none.
  ASSERT_EQ(gram->DataSources().Count(), 1);
  EXPECT_EQ(gram->DataSources().Get(0), u"");

  struct Case {
    const char16_t* path;
    const char16_t* found;  // operation of the instruction found, or none
  } cases[] = {{u"Outer.Inner", u"TestStep"}, {u"outer.INNER", u"TestStep"}, {u"Outer.", u"Block"},
               {u"Outer.Missing", nullptr},   {u"A.Inner", nullptr},         {u"Lower", u"TestStep"}};
  // "Outer.Inner" fits a TestStep and a Block, and the first in document order wins. A trailing
  // dot yields the instruction before it. "A.Inner" finds nothing because A has no children, and a
  // path that leads nowhere gives null, not an exception.
  for (const Case& c : cases) {
    TComPtr<IXMLInstruction> i = static_cast<IXMLGram*>(gram)->FindInstruction(c.path);
    if (!c.found) {
      EXPECT_FALSE(i) << U8s(c.path);
    } else {
      ASSERT_TRUE(i) << U8s(c.path);
      EXPECT_EQ(i->GetOperation(), c.found) << U8s(c.path);
    }
  }
}

// A child of the script that is no instruction (a misspelt one) is skipped
// with a warning naming the file and the element; instructions and the
// script's Events are not warned of.
// An element where instructions stand that is none (tags are matched
// exactly, as the selection of instructions matches them) is a script that
// cannot run: its preparation fails with the first, and each is printed on
// the console and traced, as file:line: message.
TEST_F(GramTest, AnElementOfTheScriptThatIsNoInstructionFailsItsPreparation) {
  TTraceCapture trace;
  std::vector<std::string> console;
  // The callback writes into a local vector by reference, so it has to be taken out again before
  // this test ends.
  SetConfigProblemConsole([&](const std::string& line) { console.push_back(line); });
  // The file name must be set before Prepare, since the messages built there begin with it.
  gram->FileName = u"C:\\app\\Orders.xmlgram";
  const std::string file = U8s(ShownPath(gram->FileName));
  const std::string first =
      file + ":2: the element <TestStepp> of the script is no instruction the server knows (did you mean <TestStep>?)";
  try {
    Prepare(
        u"<Gram><TestStep Name=\"A\"/>\n<TestStepp Name=\"B\"/><Events/>\n<Block><teststep "
        u"Name=\"C\"/></Block></Gram>");
    ADD_FAILURE() << "prepared";
  } catch (const Exception& e) {
    // The exception is compared by its beginning, which leaves room for text after the first
    // problem.
    EXPECT_EQ(U8s(e.Message()).substr(0, first.size()), first);
  }
  SetConfigProblemConsole(nullptr);
  // The check goes on after the first problem and down into Blocks, so both are listed though the
  // exception begins with the first. Here "teststep" is refused, although FindInstructionClass
  // would find a class for it.
  EXPECT_EQ(console, (Lines{first, file + ":3: the element <teststep> in a Block is no instruction the server knows "
                                          "(did you mean <TestStep>?)"}));
  EXPECT_TRUE(trace.Traced(Utf8ToWide(first)));
}

TEST_F(GramTest, NameFallsBackToTheServiceAndDataSourcesAreDistinct) {
  // Without a name attribute the script takes the name of the service, which is "Svc" in this
  // fixture.
  Prepare(u"<Gram/>");
  EXPECT_EQ(gram->GetName(), u"Svc");
  static_cast<IXMLGram2*>(gram)->AddDataSource(u"Orders");
  static_cast<IXMLGram2*>(gram)->AddDataSource(u"ORDERS");
  static_cast<IXMLGram2*>(gram)->AddDataSource(u"  ");
  // The two entries are the unnamed default source and Orders. "ORDERS" counts as the same name in
  // another case, and the blank name adds nothing.
  ASSERT_EQ(gram->DataSources().Count(), 2);
  // The spelling added first is the one that stays.
  EXPECT_EQ(gram->DataSources().Get(1), u"Orders");
  gram->UnPrepare();
  // UnPrepare drops the sources added by hand as well as the default one, and lets go of the
  // collection.
  EXPECT_EQ(gram->DataSources().Count(), 0);
  EXPECT_FALSE(gram->GetXMLCollection());
}

TEST_F(GramTest, AFailingInstructionIsFreedAndEachLevelLogs) {
  try {
    // The bad condition sits one level down, so the exception has to pass through the Block before
    // it leaves Prepare.
    Prepare(uR"(<Gram name="G"><Block Name="B"><TestStep Name="S" Skip="Count = 5"/></Block></Gram>)");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find(u"TXMLInstruction.PrepareFromDOMElement"), WideString::npos);
    EXPECT_NE(e.Message().find(u"TXMLInstruction.ParsePropertyEx - Parser error in Instruction: S Expression: "
                               u"Count = 5 Col: "),
              WideString::npos);
  }
  // The outer Block goes too: no half-prepared instruction stays in the list.
  EXPECT_EQ(gram->Instructions().Count(), 0);
  // The two equal lines come from the two levels, TestStep S and Block B, written as the exception
  // travels outwards. The script's own line follows last.
  EXPECT_EQ(LogLines(), (Lines{"TXMLGram.Prepare.PrepareFromDOMElement", "TXMLGram.Prepare.PrepareFromDOMElement",
                               "TXMLGram.Prepare - Name=G - FileName=" + TestScriptPath()}));
}

TEST_F(GramTest, ScannerAndParserErrorsOfTheConditionLanguageStayApart) {
  // An unclosed quote and an unknown character fail while the text is cut into tokens; "Count = 5"
  // gets past that and fails in the parser. For the unclosed quote the column is 6, the length of
  // the text, so the error is placed at its end.
  const struct {
    const char16_t* skip;
    const char16_t* line;
  } cases[] = {
      {u"Count = 5", u"TXMLInstruction.ParsePropertyEx - Parser error in Instruction: S Expression: Count = 5 Col: "},
      {u"a = 'x", u"TXMLInstruction.ParsePropertyEx - Scanner error in Instruction: S Expression: a = 'x Col: 6"},
      {u"a # 'x'", u"TXMLInstruction.ParsePropertyEx - Scanner error in Instruction: S Expression: a # 'x' Col: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8s(c.skip));
    // The gram is reused for all cases, so what the previous attempt left is cleared first.
    gram->UnPrepare();
    try {
      Prepare(WideString(u"<Gram><TestStep Name=\"S\" Skip=\"") + c.skip + u"\"/></Gram>");
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(c.line), WideString::npos) << U8s(e.Message());
    }
  }
  // At run time too, on the expanded text.
  gram->UnPrepare();
  // A condition with a variable cannot be judged yet, so this Prepare succeeds and the faulty text
  // shows up in Run.
  Prepare(uR"(<Gram><TestStep Name="R" Skip="{$Cond}"/></Gram>)");
  Context()->SetValue(u"Cond", u"a = 'x");
  // The message quotes the condition as the script has it, {$Cond}, not the value put in its
  // place.
  EXPECT_NE(Run().find("TXMLInstruction.ParseAndEvalExpEx - Scanner error in Instruction: R Expression: {$Cond} Col: "),
            std::string::npos);
}

// ---- running -------------------------------------------------------------------------------

TEST_F(GramTest, RunsEventsAndInstructionsInDocumentOrderInsideTransactions) {
  auto db1 = NewFakeDatabase("db1");
  auto db2 = NewFakeDatabase("db2");
  // The collection receives plain pointers; db1 and db2 keep the ownership and must live through
  // the run. Main stands first, so it serves the unnamed default source.
  collection->Databases = {{u"Main", db1.get()}, {u"Orders", db2.get()}};
  app.Signatures = {u"Svc.AfterXMLGram", u"Svc.Inner.BeforeInstruction"};
  RecordHandlers();
  Prepare(uR"(<Gram><TestStep Name="A"/><Block Name="Outer"><TestStep Name="Inner"/></Block></Gram>)");
  static_cast<IXMLGram2*>(gram)->AddDataSource(u"Orders");
  // The flags follow the signatures of the application, not the handlers: BeforeXMLGram has a
  // handler from RecordHandlers, yet its flag is false.
  EXPECT_TRUE(gram->HookFlag(geAfterXMLGram));
  EXPECT_FALSE(gram->HookFlag(geBeforeXMLGram));

  EXPECT_EQ(Run(), "");
  // Sources are opened and begun one after the other, and committed in the same order after
  // AfterXMLGram. For each event the handler comes before the hook. A bound handler is enough for
  // the hook call, so hooks without a signature appear too. Outer has no run line, but its Before
  // and After enclose those of Inner.
  EXPECT_EQ(Events(), (Lines{"db1 open",
                             "db1 begin",
                             "db2 open",
                             "db2 begin",
                             "BeforeXMLGram",
                             "hook:Svc.BeforeXMLGram",
                             "Before:A",
                             "hook:Svc.A.BeforeInstruction",
                             "run:A",
                             "After:A",
                             "hook:Svc.A.AfterInstruction",
                             "Before:Outer",
                             "hook:Svc.Outer.BeforeInstruction",
                             "Before:Inner",
                             "hook:Svc.Inner.BeforeInstruction",
                             "run:Inner",
                             "After:Inner",
                             "hook:Svc.Inner.AfterInstruction",
                             "After:Outer",
                             "hook:Svc.Outer.AfterInstruction",
                             "AfterXMLGram",
                             "hook:Svc.AfterXMLGram",
                             "db1 commit",
                             "db2 commit"}));
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(gram->GetInputDoc(), input);
  EXPECT_EQ(gram->GetOutputDoc(), output);
  EXPECT_EQ(request->GetCallStack()->Count(), 0);  // every line pushed was popped
}

TEST_F(GramTest, EventsWithNothingBoundCostNoHookCall) {
  app.Signatures = {u"Svc.A.AfterInstruction"};
  Prepare(uR"(<Gram><TestStep Name="A"/></Gram>)");
  EXPECT_EQ(Run(), "");
  // With no handlers recorded, the single signature decides: the other events of the script and of
  // A make no call.
  EXPECT_EQ(Steps(), (Lines{"run:A", "hook:Svc.A.AfterInstruction"}));
}

TEST_F(GramTest, ProcessXMLInstructionRunsOneInstructionAlone) {
  auto db1 = NewFakeDatabase("db1");
  // A database is present so that a transaction would show up in the events if one were started.
  collection->Databases = {{u"Main", db1.get()}};
  RecordHandlers();
  Prepare(uR"(<Gram><Block Name="Outer"><TestStep Name="Inner"/></Block><TestStep Name="B"/></Gram>)");
  TComPtr<IXMLInstruction> inner = static_cast<IXMLGram*>(gram)->FindInstruction(u"Outer.Inner");
  static_cast<IXMLGram*>(gram)->ProcessXMLInstruction(inner.get(), input.get(), output.get());
  // No open, begin or commit, no script events and none of the enclosing Outer: the caller of this
  // entry point gets just the instruction and its own two events.
  EXPECT_EQ(Events(), (Lines{"Before:Inner", "hook:Svc.Inner.BeforeInstruction", "run:Inner", "After:Inner",
                             "hook:Svc.Inner.AfterInstruction"}));
}

TEST_F(GramTest, PreservedContextIsRestoredAfterTheInstruction) {
  Prepare(uR"(<Gram><TestStep Name="Kept" Preserve="1" Set="X=inside"/><TestStep Name="Free" Set="Y=set"/></Gram>)");
  // Both instructions write to the context during the same run, so the difference afterwards comes
  // from Preserve alone.
  EXPECT_EQ(Run(), "");
  // X was not set before the run, so restoring the context removes it, and a missing value reads
  // as an empty string.
  EXPECT_EQ(Context()->GetValue(u"X"), u"");
  EXPECT_EQ(Context()->GetValue(u"Y"), u"set");
}

// ---- skipping ----------------------------------------------------------------------------------

TEST_F(GramTest, BeforeXMLGramSkipsTheRunAndStillCommits) {
  auto db1 = NewFakeDatabase("db1");
  collection->Databases = {{u"Main", db1.get()}};
  struct Case {
    const char* what;
    std::function<void(GramTest&)> arrange;
    Lines steps;
  } cases[] = {
      {"handler",
       [](GramTest& t) {
         t.gram->BeforeXMLGram = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*, bool& skip) { skip = true; };
       },
       {}},  // the chain ends before the hooks
      {"gram flag",
       [](GramTest& t) {
         // This handler leaves its skip argument alone and sets the flag on the gram, which has to
         // count just as much.
         t.gram->BeforeXMLGram = [](TObject*, IXMLGram* g, IXMLCursor*, IXMLCursor*, bool&) { g->SetSkip(true); };
       },
       {}},
      {"hook",
       [](GramTest& t) {
         // No handler is bound in this case, so without the signature the hook would not be called
         // at all.
         t.app.Signatures = {u"Svc.BeforeXMLGram"};
         t.collection->Hooks[u"Svc.BeforeXMLGram"] = [](IXMLContext* c) {
           // A hook has no skip argument. It answers through the context, in a value named after
           // the event with ".Skip" added.
           c->SetValue(u"Svc.BeforeXMLGram.Skip", u"1");
         };
       },
       {"hook:Svc.BeforeXMLGram"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is rebuilt by hand so that handlers, hooks and signatures of one case do not
    // reach the next. The database has to be entered in the new collection again.
    TearDown();
    SetUp();
    collection->Databases = {{u"Main", db1.get()}};
    c.arrange(*this);
    // This handler is there to stay silent: a skipped run must not reach AfterXMLGram, and the
    // expected steps would show it.
    gram->AfterXMLGram = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { Events().push_back("AfterXMLGram"); };
    Prepare(uR"(<Gram><TestStep Name="A"/></Gram>)");
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Steps(), c.steps);
    // The transaction begun before BeforeXMLGram is still closed, with a commit since a skip is no
    // failure.
    EXPECT_EQ(Events().back(), "db1 commit");
  }
}

TEST_F(GramTest, BeforeInstructionSkipsTheInstruction) {
  gram->BeforeInstruction = {[](IXMLInstruction* i, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool& skip) {
    // The handler is called for all three instructions and assigns skip each time, true for A and
    // false for B and C.
    skip = i->GetName() == u"A";
  }};
  gram->AfterInstruction = {[](IXMLInstruction* i, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
    Events().push_back("After:" + U8s(i->GetName()));
  }};
  app.Signatures = {u"Svc.B.BeforeInstruction"};
  collection->Hooks[u"Svc.B.BeforeInstruction"] = [](IXMLContext* c) {
    // The value was emptied before the hooks ran.
    Events().push_back("skip value [" + U8s(c->GetValue(u"Svc.B.BeforeInstruction.Skip")) + "]");
    c->SetValue(u"Svc.B.BeforeInstruction.Skip", u"1");
  };
  Prepare(uR"(<Gram><TestStep Name="A"/><TestStep Name="B"/><TestStep Name="C"/></Gram>)");
  // If this old value survived, the hook would see "stale" instead of the empty text it records.
  Context()->SetValue(u"Svc.B.BeforeInstruction.Skip", u"stale");
  EXPECT_EQ(Run(), "");
  // A: the handler's skip ends the chain before the hooks; B: skipped by its hook.
  EXPECT_EQ(Steps(), (Lines{"hook:Svc.B.BeforeInstruction", "skip value []", "hook:Svc.C.BeforeInstruction", "run:C",
                            "After:C", "hook:Svc.C.AfterInstruction"}));
  TXMLInstruction* a = gram->Instructions().Items(0);
  EXPECT_EQ(a->GetProcessStats()->Count, 1);  // booked also when skipped
}

namespace {
// A condition language for the tests: "true" and "false" are themselves,
// "scan" fails as a scanner error at column 3, anything else as a plain error.
struct TConstTree : TConditionTree {
  bool value;
  explicit TConstTree(bool v) : value(v) {}
  bool Evaluate() override { return value; }
};
// The language is set through a free function and not on the gram, so a test that needs the
// standard one asks for it with an empty TConditionLanguage.
void InstallTestConditions() {
  TConditionLanguage language;
  language.Parse = [](const WideString& text, const WideString& globals, const WideString& defaultGlobal,
                      TXMLInstruction*) -> std::unique_ptr<TConditionTree> {
    // These two checks fix what the interpreter passes to a language: the global names a condition
    // may use, and the one that a bare name refers to.
    EXPECT_EQ(globals, kSkipGlobals);
    EXPECT_EQ(defaultGlobal, u"Context");
    // Recording each parse lets a test see when a condition is read, at Prepare or at Run, and how
    // often.
    Events().push_back("parse:" + U8s(text));
    if (text == u"true" || text == u"false") return std::make_unique<TConstTree>(text == u"true");
    throw Exception(text == u"scan" ? u"bad character" : u"bad expression");
  };
  // Classify turns an exception of the language into the wording of the message: Scanner gives
  // "Scanner error", Other plain "Error". The column is set for both, and the tests look for it in
  // the scanner message.
  language.Classify = [](const Exception& e, int32_t& column) {
    column = 3;
    return e.Message() == u"bad character" ? TConditionErrorKind::Scanner : TConditionErrorKind::Other;
  };
  SetConditionLanguage(language);
}
}  // namespace

TEST_F(GramTest, SkipConditionsAreParsedOnceOrExpandedAtEachRun) {
  InstallTestConditions();
  RecordHandlers();
  Prepare(
      uR"(<Gram><TestStep Name="Fixed" Skip="true"/><TestStep Name="ByMode"><Skip>{$Mode}</Skip></TestStep></Gram>)");
  // The fixed condition is parsed during Prepare. The one with a variable is kept back, and just
  // the name of its variable is noted.
  EXPECT_EQ(Steps(), (Lines{"parse:true"}));
  TXMLInstruction* byMode = gram->Instructions().Items(1);
  EXPECT_FALSE(byMode->HasSkipExpression());
  EXPECT_EQ(byMode->SkipVariables().GetCommaText(), u"Mode");

  // Clearing removes the parse made by Prepare, so any "parse:true" below comes from a run.
  Events().clear();
  Context()->SetValue(u"Mode", u"true");
  EXPECT_EQ(Run(), "");
  Context()->SetValue(u"Mode", u"false");
  EXPECT_EQ(Run(), "");
  // The one "parse:true" belongs to ByMode with Mode set to true; Fixed uses its stored tree in
  // both runs. In the second run "parse:false" lets ByMode go on. The condition is evaluated ahead
  // of BeforeInstruction, so an instruction it skips fires no events.
  EXPECT_EQ(Steps(),
            (Lines{"BeforeXMLGram", "hook:Svc.BeforeXMLGram", "parse:true",  // both skipped
                   "AfterXMLGram", "hook:Svc.AfterXMLGram", "BeforeXMLGram", "hook:Svc.BeforeXMLGram", "parse:false",
                   "Before:ByMode", "hook:Svc.ByMode.BeforeInstruction", "run:ByMode", "After:ByMode",
                   "hook:Svc.ByMode.AfterInstruction", "AfterXMLGram", "hook:Svc.AfterXMLGram"}));
}

TEST_F(GramTest, ConditionErrorsNameTheInstructionAndTheText) {
  InstallTestConditions();
  try {
    Prepare(uR"(<Gram><TestStep Name="P" Skip="scan"/></Gram>)");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(
        e.Message().find(u"TXMLInstruction.ParsePropertyEx - Scanner error in Instruction: P Expression: scan Col: 3"),
        WideString::npos);
  }
  gram->UnPrepare();
  Prepare(uR"(<Gram><TestStep Name="R" Skip="{$Mode}"/></Gram>)");
  // The whole condition is the variable, so "x < " is the text to parse. The test language refuses
  // it as a plain error.
  Context()->SetValue(u"Mode", u"x < ");
  std::string message = Run();
  EXPECT_NE(message.find("TXMLInstruction.ParseAndEvalExpEx - Error in Instruction: R Expression: {$Mode}"),
            std::string::npos);
  // The language's own reason stays in the message beside the instruction and its expression.
  EXPECT_NE(message.find("bad expression"), std::string::npos);
}

TEST_F(GramTest, TheStandardLanguageReadsTheRequestAndTheApplication) {
  // An earlier test may have installed the test conditions, so the standard language is put back
  // first.
  SetConditionLanguage({});
  app.InitParams = TComPtr<IXMLContext>(new TXMLHashMap());
  app.InitParams->SetValue(u"Quiet", u"1");
  // A bare name reads the Context, a prefix such as InitParams picks another source, and {$Mode}
  // is replaced as text before parsing, hence the quotes around it. The last condition is false
  // for any Mode, so that instruction runs each time.
  Prepare(
      uR"x(<Gram>
      <TestStep Name="ByContext" Skip="Mode = 'edit'"/>
      <TestStep Name="ByInit" Skip="InitParams.Quiet = '1'"/>
      <TestStep Name="ByVariable" Skip="'{$Mode}' = 'view'"/>
      <TestStep Name="Runs" Skip="NOT (Context.Mode = Context.Mode)"/>
    </Gram>)x");
  Context()->SetValue(u"Mode", u"edit");
  EXPECT_EQ(Run(), "");
  Context()->SetValue(u"Mode", u"view");
  EXPECT_EQ(Run(), "");
  // With "edit", ByContext is skipped and 'edit' = 'view' is false, so ByVariable and Runs
  // execute. With "view" it is the other way round, leaving ByContext and Runs. ByInit is skipped
  // both times because Quiet is '1'.
  EXPECT_EQ(Steps(), (Lines{"run:ByVariable", "run:Runs", "run:ByContext", "run:Runs"}));
}

TEST_F(GramTest, AClientValueIsPastedIntoAConditionOnlyAsAPlainToken) {
  SetConditionLanguage({});
  Prepare(uR"(<Gram name="G"><TestStep Name="A" Skip="'{$Mode}' = 'x'"/></Gram>)");
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  // SetClientValue stores the value together with its origin, which the expansion looks at; the
  // other tests use SetValue, which carries no such mark.
  marks->SetClientValue(u"Mode", u"view");
  EXPECT_EQ(Run(), "");
  // Pasted as it is, the quote would end the literal and the condition would read 'x' OR 'a' = 'a'
  // = 'x'. A client value may fill a literal but not change the structure of the condition.
  marks->SetClientValue(u"Mode", u"x' OR 'a' = 'a");
  std::string message = Run();
  EXPECT_NE(message.find("TXMLInstruction.ParseAndEvalExpEx - Error in Instruction: A Expression: '{$Mode}' = 'x'"),
            std::string::npos);
  EXPECT_NE(message.find("comes from the client"), std::string::npos);
  // The one line is from the first run, where 'view' = 'x' is false. The second run fails instead
  // of skipping A or running it.
  EXPECT_EQ(Steps(), (Lines{"run:A"}));
}

// ---- killing and failing ------------------------------------------------------------------------

TEST_F(GramTest, AKilledRequestStopsBeforeTheNextInstruction) {
  auto db1 = NewFakeDatabase("db1");
  collection->Databases = {{u"Main", db1.get()}};
  RecordHandlers();
  Prepare(uR"(<Gram name="G"><TestStep Name="A" Kill="1"/><TestStep Name="B"/></Gram>)");
  // The code of a killed request is also the text of its error.
  EXPECT_EQ(Run(), "REQUEST_KILLED");
  EXPECT_EQ(request->GetErrorCode(), u"REQUEST_KILLED");
  // The kill takes effect between instructions: A still gets its After events and B does not
  // start. The rollback comes before OnCompensate and OnAbort, and the closing commit after both.
  EXPECT_EQ(Events(),
            (Lines{"db1 open", "db1 begin", "BeforeXMLGram", "hook:Svc.BeforeXMLGram", "Before:A",
                   "hook:Svc.A.BeforeInstruction", "run:A", "After:A", "hook:Svc.A.AfterInstruction", "db1 rollback",
                   "OnCompensate", "hook:Svc.OnCompensate", "OnAbort", "hook:Svc.OnAbort", "db1 commit"}));
  // There is no TXMLInstruction.Process line, because the error arises in the loop over the
  // instructions and not inside one.
  EXPECT_EQ(LogLines(), (Lines{"TXMLGram.ProcessXMLInstructions",
                               "TXMLGram.ProcessXMLInstructions - Name=G - FileName=" + TestScriptPath(),
                               "TXMLGram.Process - Name=G - FileName=" + TestScriptPath()}));
}

TEST_F(GramTest, AFailureRollsBackCompensatesAbortsAndCommitsWithErrorsIgnored) {
  auto db1 = NewFakeDatabase("db1");
  auto db2 = NewFakeDatabase("db2");
  collection->Databases = {{u"Main", db1.get()}, {u"Orders", db2.get()}};
  // Both failures hit the source that is handled first, so a loop that stopped at an error would
  // leave db2 out.
  FakeDb("db1").FailRollback = true;
  FakeDb("db1").FailCommit = true;
  RecordHandlers();
  Prepare(
      uR"(<Gram name="G"><Block Name="B1"><Block Name="B2"><TestStep Name="Bad" Fail="1"/></Block></Block>
             <TestStep Name="Never"/></Gram>)");
  static_cast<IXMLGram2*>(gram)->AddDataSource(u"Orders");
  // The caller gets the error of the instruction; those of the rollback and commit do not replace
  // it.
  EXPECT_EQ(Run(), "failed Bad");
  const std::string list = "TXMLGram.ProcessXMLInstructions - Name=G - FileName=" + TestScriptPath();
  // Each of the three nested levels writes a pair, its instruction and the list holding it, from
  // the inside out. The script itself adds one line at the end.
  EXPECT_EQ(LogLines(), (Lines{"TXMLInstruction.Process - Operation=TestStep Name=Bad" + At(1), list,
                               "TXMLInstruction.Process - Operation=Block Name=B2" + At(1), list,
                               "TXMLInstruction.Process - Operation=Block Name=B1" + At(1), list,
                               "TXMLGram.Process - Name=G - FileName=" + TestScriptPath()}));
  // The failed rollback and commit of db1 (the database probes its
  // connection after each) stop neither db2 nor the events.
  EXPECT_TRUE(InOrder(
      Events(), {"run:Bad", "db1 rollback", "db2 rollback", "OnCompensate", "OnAbort", "db1 commit", "db2 commit"}));
  EXPECT_EQ(std::count(Events().begin(), Events().end(), "run:Never"), 0);
  EXPECT_EQ(request->GetCallStack()->Count(), 0);
}

TEST_F(GramTest, ACommitErrorOnTheSuccessPathFailsTheRunAndTheOtherSourcesStillCommit) {
  auto db1 = NewFakeDatabase("db1");
  auto db2 = NewFakeDatabase("db2");
  collection->Databases = {{u"Main", db1.get()}, {u"Orders", db2.get()}};
  FakeDb("db1").FailCommit = true;
  Prepare(uR"(<Gram name="G"><TestStep Name="A"/></Gram>)");
  static_cast<IXMLGram2*>(gram)->AddDataSource(u"Orders");
  EXPECT_EQ(Run(), "TDacDatabase.Commit - db1 commit refused");
  // The error of db1 is held until db2 has had its commit.
  EXPECT_TRUE(InOrder(Events(), {"db1 commit", "db2 commit"}));
  // What db2 committed stands although the run is reported as failed, so the sources are not
  // committed as one unit.
  EXPECT_EQ(std::count(Events().begin(), Events().end(), "db2 rollback"), 0);
  // The instructions had already finished, so just the outermost level logs.
  EXPECT_EQ(LogLines(), (Lines{"TXMLGram.Process - Name=G - FileName=" + TestScriptPath()}));
  EXPECT_EQ(request->GetCallStack()->Count(), 0);
}

TEST_F(GramTest, AFailingCompensationReplacesTheErrorAndSkipsOnAbort) {
  RecordHandlers();
  // This assignment must follow RecordHandlers, which binds its own OnCompensate.
  gram->OnCompensate = [](TObject*, IXMLGram*, IXMLCursor*, IXMLCursor*) { throw Exception(u"compensation failed"); };
  Prepare(uR"(<Gram name="G"><TestStep Name="Bad" Fail="1"/></Gram>)");
  EXPECT_EQ(Run(), "compensation failed");
  EXPECT_EQ(Steps().back(), "run:Bad");  // no OnAbort
  // The first two lines belong to the failed instruction and its list, so the compensation comes
  // third.
  EXPECT_EQ(LogLines()[2], "TXMLGram.HandleCompensate - Name=G - FileName=" + TestScriptPath());
  EXPECT_EQ(LogLines().back(), "TXMLGram.Process - Name=G - FileName=" + TestScriptPath());
}

TEST_F(GramTest, AFailedOpenLogsBothLinesAndFailsTheRun) {
  auto db1 = NewFakeDatabase("db1");
  collection->Databases = {{u"Main", db1.get()}};
  FakeDb("db1").FailOpen = true;
  RecordHandlers();
  Prepare(uR"(<Gram name="G"><TestStep Name="A"/></Gram>)");
  EXPECT_NE(Run().find("db1 open refused"), std::string::npos);
  // Neither BeforeXMLGram nor A is reached, yet a failure while opening goes through the same
  // compensation and abort as a later one.
  EXPECT_EQ(Steps(), (Lines{"OnCompensate", "hook:Svc.OnCompensate", "OnAbort", "hook:Svc.OnAbort"}));
  // Nothing follows "DataSource=" because the default source has an empty name. The inner step,
  // the open, logs before the loop around it.
  EXPECT_EQ(LogLines()[0], "TXMLGram.Process.StartTransactions - Open DataSource - DataSource=");
  EXPECT_EQ(LogLines()[1], "TXMLGram.Process.StartTransactions - DataSource=");
}

TEST_F(GramTest, AFailingHandlerLogsItsEventLine) {
  gram->AfterInstruction = {[](IXMLInstruction*, IXMLCursor*, IXMLCursor*, IXMLCursor*, IXMLCursor*, bool&) {
    throw Exception(u"after failed");
  }};
  Prepare(uR"(<Gram name="G"><TestStep Name="A"/></Gram>)");
  // A has already run when its handler throws; the handler's error still fails the whole run.
  EXPECT_EQ(Run(), "after failed");
  EXPECT_EQ(LogLines()[0], "TXMLInstruction.DoAfterInstruction - Name=A");
  EXPECT_EQ(LogLines()[1], "TXMLInstruction.Process - Operation=TestStep Name=A" + At(1));
}

// ---- statistics ------------------------------------------------------------------------------

TEST_F(GramTest, StatisticsCountRunsAndBoundEvents) {
  RecordHandlers();
  Prepare(uR"(<Gram><TestStep Name="A"/><TestStep Name="Bad" Fail="1"/></Gram>)");
  // Both runs fail at Bad and Run returns the error as text, so the test can go on. The counts add
  // up over the runs.
  Run();
  Run();
  EXPECT_EQ(gram->ProcessStats().Count, 2);
  EXPECT_EQ(gram->Stats(geBeforeXMLGram).Count, 2);
  EXPECT_EQ(gram->Stats(geAfterXMLGram).Count, 0);  // never reached
  // Events of the failure path are counted like the others, once for each failed run.
  EXPECT_EQ(gram->Stats(geOnAbort).Count, 2);
  TXMLInstruction* a = gram->Instructions().Items(0);
  TXMLInstruction* bad = gram->Instructions().Items(1);
  EXPECT_EQ(a->GetProcessStats()->Count, 2);
  EXPECT_EQ(a->GetBeforeInstructionStats()->Count, 2);
  EXPECT_EQ(a->GetAfterInstructionStats()->Count, 2);
  EXPECT_EQ(a->GetBeforeInternalInstructionStats()->Count, 0);
  EXPECT_EQ(bad->GetProcessStats()->Count, 2);  // booked on the failure path too
  // Bad throws while it runs, so its AfterInstruction is not reached in either run.
  EXPECT_EQ(bad->GetAfterInstructionStats()->Count, 0);
}
