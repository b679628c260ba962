// The Case and Switch instructions: template tests, the CaseMatched value,
// multi-way branches and the request log lines.
#include "GramTestSupport.h"

#include <algorithm>

#include "script_engine/XMLInstrCase.h"

namespace {
using Lines = std::vector<std::string>;

// The steps without the hook lines.
Lines StepsWithoutHooks() {
  // Searching with rfind from position 0 is a prefix test, so a step is dropped when it starts
  // with "hook:" and kept when that text stands further in. The remaining steps keep their order.
  Lines lines;
  for (const std::string& s : GramTest::Steps())
    if (s.rfind("hook:", 0) != 0) lines.push_back(s);
  return lines;
}
}  // namespace

// Each row reads as template, test, value: GREATER with "5" and "3" holds because 5 > 3. In the
// "9" against "10" row the first code units decide, and '9' is above '1'. An empty or unknown test
// word gives false even for equal operands, so a mistyped test never matches.
TEST(CaseTest, TheTemplateIsTheLeftOperandAndTextsCompareByCodeUnit) {
  struct Row {
    const char16_t* test;
    const char16_t* templ;
    const char16_t* value;
    bool holds;
  } rows[] = {
      {u"EQUAL", u"edit", u"edit", true},
      {u"EQUAL", u"edit", u"Edit", false},  // case-sensitive
      {u"equal", u"edit", u"edit", true},   // the test word is upper-cased
      {u"NOTEQUAL", u"edit", u"view", true},
      {u"NOTEQUAL", u"edit", u"edit", false},
      {u"GREATER", u"5", u"3", true},  // holds when the value sorts below the template
      {u"GREATER", u"5", u"7", false},
      {u"GREATER", u"5", u"5", false},
      {u"GREATER", u"9", u"10", true},  // by text, not by number
      {u"GREATEROREQUAL", u"5", u"5", true},
      {u"GREATEROREQUAL", u"5", u"6", false},
      {u"LESS", u"5", u"7", true},
      {u"LESS", u"5", u"5", false},
      {u"LESSOREQUAL", u"5", u"5", true},
      {u"LESSOREQUAL", u"5", u"4", false},
      {u"LESS", u"Z", u"a", true},  // code units: upper case sorts first
      {u"", u"x", u"x", false},
      {u"SAME", u"x", u"x", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(TCase::TestHolds(r.test, r.templ, r.value), r.holds)
        << U8s(r.test) << " " << U8s(r.templ) << " " << U8s(r.value);
}

// The element names inside Template are the names of the context values to compare. Level has to
// satisfy 2 <= value, so "3" passes and "1" fails. The other two rows fail on Mode alone.
TEST_F(GramTest, ACaseRunsItsChildrenOnlyWhenEveryTestHolds) {
  Prepare(
      uR"(<Gram><Case Name="C">
      <Template><Mode Test="EQUAL">edit</Mode><Level Test="LESSOREQUAL">2</Level></Template>
      <TestStep Name="Inside"/>
    </Case></Gram>)");
  struct Row {
    const char16_t* mode;
    const char16_t* level;
    bool runs;
  } rows[] = {{u"edit", u"3", true}, {u"edit", u"1", false}, {u"view", u"3", false}, {u"Edit", u"3", false}};
  for (const Row& r : rows) {
    // The gram is prepared once and run per row, so the events of the row before must go or they
    // would show up in this row's steps.
    Events().clear();
    Context()->SetValue(u"Mode", r.mode);
    Context()->SetValue(u"Level", r.level);
    // A case that does not match is a normal outcome: the run still returns an empty message.
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(Steps(), r.runs ? Lines{"run:Inside"} : Lines{}) << U8s(r.mode) << " " << U8s(r.level);
    EXPECT_EQ(Context()->GetValue(u"CaseMatched"), r.runs ? u"1" : u"0");
  }
}

TEST_F(GramTest, ACaseStopsAtItsFirstFailingTest) {
  Prepare(
      uR"(<Gram><Case Name="C">
      <Template><A Test="EQUAL">1</A><B Test="EQUAL">1</B><C Test="EQUAL">1</C></Template>
    </Case></Gram>)");
  Context()->SetValue(u"A", u"1");
  Context()->SetValue(u"B", u"2");
  EXPECT_EQ(Run(), "");
  // The fetch count of a case is the number of tests tried. A holds, B compares 1 with 2 and
  // fails, so C is never reached and the count is 2.
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 2);
  EXPECT_EQ(Context()->GetValue(u"CaseMatched"), u"0");
}

// Mode equals the template text in both failing cases, so the absent Test attribute is all that
// keeps them from running.
TEST_F(GramTest, ACaseWithoutTemplatesAlwaysRunsAndOneWithoutTestNeverDoes) {
  Prepare(
      uR"(<Gram>
      <Case Name="Always"><TestStep Name="One"/></Case>
      <Case Name="Never"><Template><Mode>edit</Mode></Template><TestStep Name="Two"/></Case>
      <Case Name="ByChild"><Template><Mode><Test>EQUAL</Test></Mode></Template><TestStep Name="Three"/></Case>
    </Gram>)");
  Context()->SetValue(u"Mode", u"edit");
  EXPECT_EQ(Run(), "");
  // Test is read from the attribute only.
  EXPECT_EQ(Steps(), (Lines{"run:One"}));
  // Each case overwrites the value. Always matched, but ByChild ran last and leaves "0".
  EXPECT_EQ(Context()->GetValue(u"CaseMatched"), u"0");
}

TEST_F(GramTest, ASwitchStopsAtTheFirstMatchingCase) {
  RecordHandlers();
  Prepare(
      uR"(<Gram><Switch Name="S">
      <Case Name="View"><Template><Mode Test="EQUAL">view</Mode></Template><TestStep Name="A"/></Case>
      <Case Name="Edit"><Template><Mode Test="EQUAL">edit</Mode></Template><TestStep Name="B"/></Case>
      <Case Name="Any"><TestStep Name="C"/></Case>
    </Switch></Gram>)");
  Context()->SetValue(u"Mode", u"edit");
  EXPECT_EQ(Run(), "");
  // View does not match, yet its Before and After handlers are called, because the switch
  // processes it as an instruction to learn the result. Any has no template and would match, but
  // it is missing here since the switch ended at Edit.
  EXPECT_EQ(StepsWithoutHooks(), (Lines{"BeforeXMLGram", "Before:S", "Before:View", "After:View", "Before:Edit",
                                        "Before:B", "run:B", "After:B", "After:Edit", "After:S", "AfterXMLGram"}));
  // Edit matched inside the switch, but the value is back at "0" once the switch is done, so later
  // instructions do not see the inner match.
  EXPECT_EQ(Context()->GetValue(u"CaseMatched"), u"0");
  // For a switch the count is of children looked at, here View and Edit.
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 2);

  Events().clear();
  Context()->SetValue(u"Mode", u"other");  // falls through to the last case
  EXPECT_EQ(Run(), "");
  // A case without a template works as the default branch. It has to stand last, since the switch
  // would stop there and leave the cases behind it untried.
  EXPECT_EQ(StepsWithoutHooks(),
            (Lines{"BeforeXMLGram", "Before:S", "Before:View", "After:View", "Before:Edit", "After:Edit", "Before:Any",
                   "Before:C", "run:C", "After:C", "After:Any", "After:S", "AfterXMLGram"}));
  EXPECT_EQ(Context()->GetValue(u"CaseMatched"), u"0");
}

// Skipped has no template and would match, but its Skip condition is true, and a skipped case does
// not end the search. Taken then matches and After is not reached. The four fetches are Never,
// Skipped, NotRun and Taken.
TEST_F(GramTest, ASwitchRunsOnlyCasesAndHonoursTheirSkip) {
  Prepare(
      uR"(<Gram><Switch Name="S">
      <TestStep Name="Never"/>
      <Case Name="Skipped" Skip="Mode = 'edit'"><TestStep Name="A"/></Case>
      <Assign Name="NotRun"><Fields><Field><Name>x</Name><Value>1</Value><Destination>CONTEXT</Destination></Field></Fields></Assign>
      <Case Name="Taken"><TestStep Name="B"/></Case>
      <Case Name="After"><TestStep Name="C"/></Case>
    </Switch></Gram>)");
  Context()->SetValue(u"Mode", u"edit");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Steps(), (Lines{"run:B"}));
  // The Assign would have put 1 into x, so the empty value shows that it did not run.
  EXPECT_EQ(Context()->GetValue(u"x"), u"");
  // Every child is counted, also those that are not cases.
  EXPECT_EQ(gram->Instructions().Items(0)->GetProcessStats()->Fetches, 4);
}

TEST_F(GramTest, AFailureInsideACaseIsLoggedUnderTheCase) {
  Prepare(uR"(<Gram><Case Name="C"><TestStep Name="F" Fail="1"/></Case></Gram>)");
  EXPECT_EQ(Run(), "failed F");
  Lines log = LogLines();
  ASSERT_GE(log.size(), 3u);
  // The log runs from the inside out: the failing step comes first, then the line of the case
  // itself, then the general instruction line for that case.
  EXPECT_EQ(log[0], "TXMLInstruction.Process - Operation=TestStep Name=F" + At(1));
  auto caseLine = std::find(log.begin(), log.end(), "TCase.Process - Name=C");
  auto processLine = std::find(log.begin(), log.end(), "TXMLInstruction.Process - Operation=Case Name=C" + At(1));
  ASSERT_NE(caseLine, log.end());
  EXPECT_LT(caseLine, processLine);
  // The case has no template and did match, but the failure of its child still leaves "0".
  EXPECT_EQ(Context()->GetValue(u"CaseMatched"), u"0");
}

// The Skip expression lacks its right operand, which makes Prepare throw before anything runs.
TEST_F(GramTest, PrepareFailuresOfCaseAndSwitchAreLogged) {
  struct Row {
    const char16_t* xml;
    const char* line;
  } rows[] = {
      {uR"(<Gram><Case Name="C" Skip="Mode ="/></Gram>)", "TCase.PrepareFromDOMElement - Name=C"},
      {uR"(<Gram><Switch Name="S" Skip="Mode ="/></Gram>)", "TSwitch.PrepareFromDOMElement - Name=S"},
  };
  for (const Row& r : rows) {
    // Errors and log are emptied first so that log[0] belongs to this row. The log pointer may be
    // null and is checked before use.
    request->ClearErrors();
    if (TWideStrings* log = request->GetLogErrors()) log->Clear();
    EXPECT_ANY_THROW(Prepare(r.xml));
    Lines log = LogLines();
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0], r.line);
    // The same gram object takes the next row's XML, so the failed preparation is undone first.
    gram->UnPrepare();
  }
}
