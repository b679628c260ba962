// The ID generator: counters in the generator file and in memory, GUIDs,
// the remote generator, the file written whole, concurrent callers, the
// object seen by scripts and the GenID instruction.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "GramTestSupport.h"
#include "foundation/Files.h"
#include "foundation/Trace.h"
#include "foundation/XMLCursor.h"
#include "platform/script/ScriptControl.h"
#include "platform/win/Paths.h"
#include "script_engine/TavrikGenID.h"
#include "tests/common/Exceptions.h"

namespace {

// Drives the ID generator over a real file that holds this text, then drives it again through the
// GenID instruction of a gram. Both fixtures write the text to a folder of the running test and
// load it, so ORDER starts at 41 and its first new ID is 42. Requests through Intf() show what a
// caller gets, and CurrentInFile() reads the disk to show what was saved. GenIDTest also has to
// register its generator with SetTavrikGenerator before the gram runs, as the instruction is
// handed no generator.
const char16_t* kGenerators =
    u"<Generators>"
    u"<Generator><Name>ORDER</Name><Kind>Counter</Kind><Current>41</Current></Generator>"
    u"<Generator><Name>KEY</Name><Kind>GUID</Kind><Current>0</Current></Generator>"
    u"<Generator><Name>LOWER</Name><Kind>guid</Kind><Current>-3</Current></Generator>"
    u"</Generators>";

using testsupport::MessageOf;

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = u"c:\\tavrik\\generators\\" +
              Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    // The fixture removes nothing at the end, so a .tmp folder or a log left by a run that stopped
    // half way goes here; a .tmp folder left in place would make the saves fail.
    DeleteTree(folder_, false);
    file_ = folder_ + u"Generators.xml";
    WriteStringToFile(kGenerators, file_, false);
    gen_ = MakeCom<TTavrikGenerator>();
    gen_->LoadGeneratorFile(file_);
  }
  // What the file holds now.
  WideString CurrentInFile(const WideString& name) {
    // A new cursor parses the file from disk, because the generator's own cursor could hold a
    // value that was never saved. The name is pasted into the path between single quotes, so it
    // must not contain one.
    TComPtr<IXMLCursor> doc(new TXMLCursor());
    doc->Load(file_);
    return doc->GetValue(u"/Generators/Generator[Name='" + name + u"']/Current");
  }
  // Calls made here pass through the interface's wrapper, which turns a failure into the message
  // the caller sees; calls on gen_ reach the object's own methods. The texts can differ, so a test
  // picks the side it checks. The pointer is borrowed from gen_.
  ITavrikGenerator* Intf() { return gen_.get(); }

  WideString folder_, file_;
  TComPtr<TTavrikGenerator> gen_;
};

TEST_F(GeneratorTest, CountersOfTheFileAdvanceAndAreSaved) {
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"42");
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"43");
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"43");
  EXPECT_EQ(Intf()->IncValue(u"ORDER", u"10"), u"53");
  EXPECT_EQ(Intf()->IncValue(u"ORDER", u"-3"), u"50");
  EXPECT_EQ(Intf()->IncValue(u"ORDER", u"0"), u"50");  // the current value, unchanged
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"50");
  // A save goes through a file with .tmp added to the name, and nothing of it may stay behind once
  // the calls succeed.
  EXPECT_FALSE(win::FileExists(file_ + u".tmp"));
  // Names are matched exactly, and never read as XPath.
  EXPECT_EQ(Intf()->GetNewID(u"order"), u"");
  // Pasted into a path such as the one in CurrentInFile, this name would read Name='x' or
  // Name='ORDER' and advance ORDER to 51. Taken as a plain name it matches nothing.
  EXPECT_EQ(Intf()->GetNewID(u"x' or Name='ORDER"), u"");
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"50");
}

TEST_F(GeneratorTest, GuidGeneratorsGiveANewGuidEachTimeAndLeaveTheFile) {
  AnsiString before;
  ReadAnsiStringFromFile(before, file_);
  // The fixed 4 and the digit from 8, 9, A or B are the version and variant marks of a random
  // GUID; letters are upper case and the braces belong to the value.
  std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<WideString> seen;
  for (int i = 0; i < 20; ++i) {
    WideString g = Intf()->GetNewID(u"KEY");
    EXPECT_TRUE(std::regex_match(WideToUtf8(g), guid)) << WideToUtf8(g);
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 20u);
  AnsiString after;
  ReadAnsiStringFromFile(after, file_);
  EXPECT_EQ(before, after);
  // Only "GUID" in capitals makes a GUID generator.
  EXPECT_EQ(Intf()->GetNewID(u"LOWER"), u"-2");
}

TEST_F(GeneratorTest, ConversionAndSetupFailuresArriveAsTheCallsMessage) {
  EXPECT_EQ(MessageOf([&] { Intf()->IncValue(u"ORDER", u"abc"); }), u"'abc' is not a valid integer value");
  // The file is still named but its cursor is gone, and that is an error. With FileName empty and
  // no remote address the answer is an empty string instead, as the next test shows.
  gen_->GeneratorsCursor = nullptr;
  EXPECT_EQ(MessageOf([&] { Intf()->GetNewID(u"ORDER"); }),
            u"FGeneratorsCursor is nil. Invalid initialization. Reset Web server and retry");
  // The caller's wrapper trims the full stop; the object's own message keeps it.
  EXPECT_EQ(MessageOf([&] { gen_->GetNewID(u"ORDER"); }),
            u"FGeneratorsCursor is nil. Invalid initialization. Reset Web server and retry.");
}

TEST_F(GeneratorTest, SwitchedOffOrWithoutSourcesEveryRequestIsEmpty) {
  gen_->Enabled = false;
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"");
  gen_->Enabled = true;
  gen_->FileName.clear();
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"");
}

TEST_F(GeneratorTest, NamesMissingFromTheFileAreAskedOfTheRemoteGenerator) {
  std::vector<WideString> asked;
  WideString reply = u"1000\r\n";
  // Stands in for the network. It captures reply and asked by reference, so a later change of
  // reply is what the next request gets, and asked shows which requests were made.
  gen_->HttpGet = [&](const WideString& url) {
    asked.push_back(url);
    return reply;
  };
  EXPECT_EQ(Intf()->GetNewID(u"INVOICE"), u"");  // no remote generator
  // The first %s takes the name and the second the step; the %25 must come out unchanged and not
  // be read as a format mark.
  gen_->URLFormat = u"http://ids.example/next?name=%s&step=%s&pct=100%25";
  EXPECT_EQ(Intf()->GetNewID(u"INVOICE"), u"1000");
  EXPECT_EQ(Intf()->IncValue(u"A&b=c d", u"5"), u"1000");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], u"http://ids.example/next?name=INVOICE&step=1&pct=100%25");
  EXPECT_EQ(asked[1], u"http://ids.example/next?name=A%26b%3Dc%20d&step=5&pct=100%25");
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"42");  // the file's own still come from the file
  EXPECT_EQ(asked.size(), 2u);

  // The reply must be a whole number, yet -1 is refused as well while -7 below is accepted, so the
  // sign alone decides nothing.
  for (const char16_t* bad : {u"abc", u"-1", u"", u"12x"}) {
    reply = bad;
    EXPECT_EQ(MessageOf([&] { gen_->GetNewID(u"INVOICE"); }),
              WideString(u"IncValue returned invalid result\r\n") + bad);
  }
  reply = u"-7";
  EXPECT_EQ(Intf()->GetNewID(u"INVOICE"), u"-7");
  // Without a file the remote generator answers every name.
  gen_->FileName.clear();
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"-7");
  gen_->URLFormat = u"file:///etc/passwd?%s%s";
  EXPECT_EQ(MessageOf([&] { gen_->GetNewID(u"ORDER"); }),
            u"IncValue - The remote generator address must use http or https: file:///etc/passwd?ORDER1");
  gen_->URLFormat = u"https://ids.example/%s/%s";
  gen_->HttpGet = [](const WideString&) -> WideString { throw Exception(u"Connection refused"); };
  EXPECT_EQ(MessageOf([&] { gen_->GetNewID(u"X"); }), u"Connection refused");
}

TEST_F(GeneratorTest, InMemoryCountersWrapAt32BitsAndMarkTheOwner) {
  TGeneratorOwner owner;
  gen_->Owner = &owner;
  gen_->InMemory = true;
  gen_->Counters.AddWithValue(u"Session", 5);
  gen_->Counters.AddWithValue(u"Edge", std::numeric_limits<int32_t>::max());
  // Counters in memory are found whatever the case of the name, unlike those of the file: Session
  // holds 5, and 5 + 2 = 7.
  EXPECT_EQ(Intf()->IncValue(u"SESSION", u"2"), u"7");
  EXPECT_TRUE(owner.Changed);
  owner.Changed = false;
  // A step of 0 gives an empty string here, where a file counter gives its current value, and the
  // owner is not marked as changed.
  EXPECT_EQ(Intf()->IncValue(u"Session", u"0"), u"");
  EXPECT_EQ(Intf()->GetNewID(u"Unknown"), u"");
  EXPECT_FALSE(owner.Changed);
  EXPECT_EQ(Intf()->GetNewID(u"Edge"), u"-2147483648");
  EXPECT_EQ(MessageOf([&] { Intf()->IncValue(u"Session", u"x"); }), u"'x' is not a valid integer value");
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"41");  // the file is not used
}

// Counters in memory answer on their own: neither a file nor a remote
// generator is needed, and only the counters' names get values.
TEST_F(GeneratorTest, InMemoryCountersNeedNoFile) {
  gen_->FileName.clear();
  gen_->GeneratorsCursor = nullptr;
  gen_->URLFormat = u"http://ids.example/%s/%s";
  gen_->HttpGet = [](const WideString&) -> WideString { throw Exception(u"not asked"); };
  gen_->InMemory = true;
  gen_->Counters.AddWithValue(u"ORDER", 99);
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"100");
  EXPECT_EQ(Intf()->IncValue(u"ORDER", u"5"), u"105");
  EXPECT_EQ(Intf()->GetNewID(u"KEY"), u"");
}

TEST_F(GeneratorTest, AFailedSaveFailsTheCallAndKeepsTheCounter) {
  std::vector<WideString> lines;
  TLogSettings settings;
  settings.DefaultOn = true;
  settings.LogDir = folder_ + u"log";
  settings.OnLog = [&lines](const WideString& line) { lines.push_back(line); };
  // The log settings are globals and settings lives on this stack frame, so the old ones are kept
  // and put back before the ASSERT below, which can leave the test early.
  TLogSettings* savedSettings = LogSettings;
  bool saved[2] = {LogActive, LogLevelError};
  LogSettings = &settings;
  LogActive = LogLevelError = true;
  // A folder stands where the file should be written.
  win::ForceDirectories(file_ + u".tmp");
  const WideString refused = u"IncValue - Cannot save generator file " + file_ + u" - ";
  // rfind with position 0 matches at the start alone, because the rest of the message is the
  // reason and is not compared.
  EXPECT_EQ(MessageOf([&] { gen_->GetNewID(u"ORDER"); }).rfind(refused, 0), 0u);
  EXPECT_EQ(MessageOf([&] { Intf()->GetNewID(u"ORDER"); }).rfind(refused, 0), 0u);
  LogSettings = savedSettings;
  LogActive = saved[0];
  LogLevelError = saved[1];
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"41");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(u"TTavrikGenerator"), WideString::npos) << WideToUtf8(lines[0]);
  EXPECT_NE(lines[0].find(refused), WideString::npos) << WideToUtf8(lines[0]);
  // Once the file can be written again, the counter goes on from what the file holds.
  win::RemoveDirectory(file_ + u".tmp");
  // Two calls failed above, but neither step was kept in memory: the result is 42, not 44.
  EXPECT_EQ(Intf()->GetNewID(u"ORDER"), u"42");
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"42");
}

TEST_F(GeneratorTest, ConcurrentCallersNeverShareAValue) {
  constexpr int kThreads = 8, kCalls = 100;
  TGeneratorOwner owner;
  gen_->Owner = &owner;
  gen_->Counters.AddWithValue(u"MEM", 0);
  for (bool inMemory : {false, true}) {
    gen_->InMemory = inMemory;
    std::vector<std::vector<WideString>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) got[t].push_back(Intf()->GetNewID(inMemory ? u"MEM" : u"ORDER"));
      });
    for (auto& th : threads) th.join();
    std::set<WideString> all;
    for (auto& list : got) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kCalls));
    EXPECT_EQ(all.count(u""), 0u);
  }
  EXPECT_EQ(CurrentInFile(u"ORDER"), IntToStrW(41 + kThreads * kCalls));
  EXPECT_EQ(gen_->Counters.GetItemValue(0), kThreads * kCalls);
}

TEST_F(GeneratorTest, ScriptsReachTheGeneratorByName) {
  TScriptControl control;
  control.SetLanguage(u"JScript");
  // The last argument puts the members in the script's global scope, which is why GetNewID also
  // works below without the object's name.
  control.AddObject(u"TavrikGenerator", gen_.get(), true);
  EXPECT_EQ(
      control.Eval(u"TavrikGenerator.GetNewID('ORDER') + ',' + TavrikGenerator.IncValue('ORDER', '5')").ToString(),
      u"42,47");
  EXPECT_EQ(control.Eval(u"typeof GetNewID('KEY')").ToString(), u"string");
  EXPECT_EQ(MessageOf([&] { control.Eval(u"TavrikGenerator.IncValue('ORDER', 'many')"); }),
            u"'many' is not a valid integer value");
  EXPECT_EQ(CurrentInFile(u"ORDER"), u"47");
}

// ---- GenID ----------------------------------------------------------------------

class GenIDTest : public GramTest {
 public:
  void SetUp() override {
    GramTest::SetUp();
    WideString folder = u"c:\\tavrik\\generators\\GenID-" +
                        Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()) + u"\\";
    DeleteTree(folder, false);
    WideString file = folder + u"Generators.xml";
    WriteStringToFile(kGenerators, file, false);
    gen = MakeCom<TTavrikGenerator>();
    gen->LoadGeneratorFile(file);
    SetTavrikGenerator(gen.get());
  }
  void TearDown() override {
    // The registration is held outside the fixture, so it is cleared here; the next test could
    // otherwise find this generator.
    SetTavrikGenerator(nullptr);
    GramTest::TearDown();
  }
  TComPtr<TTavrikGenerator> gen;
};

TEST_F(GenIDTest, FieldsGetConsecutiveValuesInOrderBeforeTheChildrenRun) {
  Prepare(
      uR"(<Gram><GenID Name="Ids"><Fields>
      <Field Name="First" Generator="ORDER"/>
      <Field><Name>Second</Name><Generator>ORDER</Generator></Field>
      <Field Name="Key" Generator="KEY"/>
    </Fields><TestStep Name="Child"/></GenID></Gram>)");
  auto* genid = static_cast<TGenID*>(gram->Instructions().Items(0));
  EXPECT_EQ(genid->Names().GetText(), u"First\r\nSecond\r\nKey\r\n");
  EXPECT_EQ(genid->Generators().GetValue(u"Second"), u"ORDER");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Context()->GetValue(u"First"), u"42");
  EXPECT_EQ(Context()->GetValue(u"Second"), u"43");
  EXPECT_EQ(Context()->GetValue(u"Key").size(), 38u);
  EXPECT_EQ(genid->GetProcessStats()->Fetches, 3);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"run:Child"}));
}

TEST_F(GenIDTest, SwitchedOffTheFieldsGetEmptyValues) {
  gen->Enabled = false;
  Prepare(uR"(<Gram><GenID Name="Ids"><Fields><Field Name="First" Generator="ORDER"/></Fields></GenID></Gram>)");
  // An old value is set first, so the test tells a field written as empty from a field left alone.
  Context()->SetValue(u"First", u"old");
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Context()->GetValue(u"First"), u"");
}

TEST_F(GenIDTest, AFailedSaveOfTheGeneratorFailsTheGenID) {
  win::ForceDirectories(gen->FileName + u".tmp");  // the file cannot be written
  Prepare(
      uR"(<Gram><GenID Name="Ids"><Fields><Field Name="First" Generator="ORDER"/></Fields>
      <TestStep Name="Child"/></GenID></Gram>)");
  Context()->SetValue(u"First", u"old");
  std::string failure = Run();
  EXPECT_NE(failure.find("IncValue - Cannot save generator file " + WideToUtf8(gen->FileName)), std::string::npos)
      << failure;
  // The field is not touched when its generator fails: the old value stays, and the child step
  // does not run.
  EXPECT_EQ(Context()->GetValue(u"First"), u"old");
  EXPECT_TRUE(Steps().empty());
  win::RemoveDirectory(gen->FileName + u".tmp");
}

TEST_F(GenIDTest, AFailureOfTheGeneratorFailsTheInstruction) {
  gen->HttpGet = [](const WideString&) { return WideString(u"oops"); };
  gen->URLFormat = u"http://ids.example/%s/%s";
  Prepare(uR"(<Gram><GenID Name="Ids"><Fields><Field Name="First" Generator="REMOTE"/></Fields></GenID></Gram>)");
  std::string failure = Run();
  EXPECT_EQ(failure, "IncValue returned invalid result\r\noops");
}

}  // namespace
