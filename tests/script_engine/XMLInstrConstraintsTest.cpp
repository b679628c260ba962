// CheckConstraints: patterns on context values, conditions with and
// without references, the failure messages and the prepare failures.
#include "GramTestSupport.h"

#include <algorithm>

#include "foundation/Errors.h"
#include "foundation/XMLContext.h"
#include "script_engine/XMLInstrConstraints.h"

namespace {

using Lines = std::vector<std::string>;

WideString Constraint(const WideString& name, const WideString& kind, const WideString& expression,
                      const WideString& extra = u"") {
  return u"<Constraint><Name>" + name + u"</Name><Kind>" + kind + u"</Kind><Expression>" + expression +
         u"</Expression>" + extra + u"</Constraint>";
}

WideString Gram(const WideString& constraints) {
  return u"<Gram name=\"G\"><CheckConstraints Name=\"Checks\"><Constraints>" + constraints +
         u"</Constraints><TestStep Name=\"Then\"/></CheckConstraints></Gram>";
}

const WideString kAgeField = u"<Source>Context</Source><SourceField>Age</SourceField>";

TEST_F(GramTest, ConstraintTable) {
  struct Case {
    const char* what;
    WideString constraints;
    const char16_t* age;  // the context value Age
    const char* failure;  // "" when every check holds
  } cases[] = {
      {"digits", Constraint(u"Age", u"PATTERN", u"^[0-9]+$", kAgeField), u"12", ""},
      {"not digits", Constraint(u"Age", u"PATTERN", u"^[0-9]+$", kAgeField), u"12a", "Constraint \"Age\" failed"},
      {"kind in any case", Constraint(u"Age", u"pattern", u"^[0-9]+$", kAgeField), u"x", "Constraint \"Age\" failed"},
      {"own message, expanded",
       Constraint(u"Age", u"PATTERN", u"^[0-9]+$", kAgeField + u"<Exception>Age {$Age} is not a number</Exception>"),
       u"12a", "Age 12a is not a number"},
      {"a pattern finds a match anywhere", Constraint(u"Age", u"PATTERN", u"[0-9]", kAgeField), u"a1b", ""},
      {"every source reads the context",
       Constraint(u"Age", u"PATTERN", u"^1", u"<Source>INPUT</Source><SourceField>Age</SourceField>"), u"12", ""},
      {"required value given", Constraint(u"Required", u"Condition", u"Age &lt;&gt; ''"), u"3", ""},
      {"required value missing", Constraint(u"Required", u"Condition", u"Age &lt;&gt; ''"), u"",
       "Constraint \"Required\" failed"},
      {"condition with a reference", Constraint(u"Adult", u"", u"'{$Age}' = '18'"), u"18", ""},
      {"condition with a reference fails", Constraint(u"Adult", u"", u"'{$Age}' = '18'"), u"17",
       "Constraint \"Adult\" failed"},
      {"empty condition holds", Constraint(u"Nothing", u"Condition", u""), u"", ""},
      {"the first failure stops the checks",
       Constraint(u"First", u"PATTERN", u"^x$", kAgeField) + Constraint(u"Second", u"PATTERN", u"^y$", kAgeField), u"z",
       "Constraint \"First\" failed"},
      {"later checks after passing ones",
       Constraint(u"First", u"PATTERN", u"^z$", kAgeField) + Constraint(u"Second", u"Condition", u"Age = 'y'"), u"z",
       "Constraint \"Second\" failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Prepare(Gram(c.constraints));
    Context()->SetValue(u"Age", c.age);
    EXPECT_EQ(Run(), c.failure);
    bool ran = std::find(Events().begin(), Events().end(), "run:Then") != Events().end();
    EXPECT_EQ(ran, *c.failure == 0);
    if (*c.failure) {
      Lines log = LogLines();
      EXPECT_NE(std::find(log.begin(), log.end(), "TCheckConstraints.DoProcess - Checks"), log.end());
    }
  }
}

TEST_F(GramTest, ConstraintFailureIsAnEConstraint) {
  Prepare(Gram(Constraint(u"Age", u"PATTERN", u"^[0-9]+$", kAgeField)));
  Context()->SetValue(u"Age", u"x");
  TXMLInstruction* checks = gram->Instructions().Items(0);
  try {
    checks->Process(Context(), input.get(), output.get());
    ADD_FAILURE() << "no failure";
  } catch (const EConstraint& e) {
    EXPECT_EQ(e.Message(), u"Constraint \"Age\" failed");
  }
}

TEST_F(GramTest, ConstraintsArePreparedOnce) {
  Prepare(Gram(Constraint(u"Age", u"PATTERN", u"^[0-9]+$", kAgeField) +
               Constraint(u"Adult", u"Condition", u"Age = '18'") + Constraint(u"Ref", u"Condition", u"{$X} = 1") +
               Constraint(u"Empty", u"Condition", u"")));
  auto* checks = static_cast<TCheckConstraints*>(gram->Instructions().Items(0));
  ASSERT_EQ(checks->Checks().size(), 4u);
  EXPECT_TRUE(checks->Checks()[0]->Pattern);
  EXPECT_TRUE(checks->Checks()[1]->Tree);
  EXPECT_FALSE(checks->Checks()[2]->Tree);
  EXPECT_EQ(checks->Checks()[2]->Variables.Count(), 1);
  EXPECT_FALSE(checks->Checks()[3]->Tree);
  EXPECT_EQ(checks->Checks()[3]->Variables.Count(), 0);
}

TEST_F(GramTest, ConstraintWithAnEmptyConditionWarns) {
  TTraceCapture trace;
  Prepare(Gram(Constraint(u"Age", u"PATTERN", u".", kAgeField) + Constraint(u"Nothing", u"Condition", u"")));
  Context()->SetValue(u"Age", u"1");
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(trace.Traced(u"TCheckConstraints 2 Constraint[Nothing] #1 Expression is nil and no params"));
}

TEST_F(GramTest, ConstraintsThatCannotBePrepared) {
  struct Case {
    const char* what;
    WideString constraint;
  } cases[] = {
      {"pattern", Constraint(u"Bad", u"PATTERN", u"([0-9]", kAgeField)},
      {"condition", Constraint(u"Bad", u"Condition", u"Age = = 'x'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    EXPECT_THROW(Prepare(Gram(c.constraint)), Exception);
    Lines log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), "TCheckConstraints.PrepareFromDOMElement - Name=Checks"), log.end());
  }
}

}  // namespace
