/*
 * Runs a Progress instruction step by step, as a long page would, and checks the text written to
 * the web response. Each Run counts one step in the context; the first write puts out the header
 * template, later ones add script lines, and reaching the maximum adds the end line and the
 * footer. That state lives in context values, so clearing the context starts a new page. The
 * fixture writes both templates, and its helpers drive the steps and pick the script lines out of
 * the response.
 */
#include <gtest/gtest.h>

#include <utility>

#include "WebGramTest.h"
#include "script_engine/XMLInstrProgress.h"

namespace {

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping occurrences would be counted
  // as well.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class ProgressTest : public WebGramTest {
 public:
  void SetUp() override {
    WebGramTest::SetUp();
    rooted.InitParams->Set_Values(u"Tavrik_Portal", u"Portal");
    // The accented letters are single bytes and not UTF-8. The first test expects the same bytes
    // in the response, so the template must pass through without conversion.
    WriteFile(u"Service\\Tavrik_Progress.Header.html",
              "<html><body class=\"{$Tavrik_ProgressBodyClass}\" data-skin=\"{$Tavrik_SkinPath}\" "
              "data-pictos=\"{$Tavrik_PictosPath}\" data-base=\"{$Tavrik_Portal}\">\xE9t\xE9\n");
    WriteFile(u"Service\\Tavrik_Progress.Footer.html", "<p>{$Done}</p></body></html>");
  }
  void PrepareProgress(const WideString& settings) {
    // MaxField names the context field that holds the maximum, not the maximum itself. Tests set
    // Total to choose it.
    Prepare(u"<Gram><Progress Name=\"P\"><MaxField>Total</MaxField>" + settings + u"</Progress></Gram>");
  }
  // Runs the gram Steps times; "" or the first failure.
  std::string RunSteps(int steps) {
    for (int i = 0; i < steps; i++) {
      // Row is the step number, starting at 1, so labels with {$Row} show which step wrote the
      // line.
      Context()->Set_Values(u"Row", IntToStrW(i + 1));
      std::string failure = Run();
      if (!failure.empty()) return failure;
    }
    return "";
  }
  // The script lines written, without the templates.
  std::vector<std::string> ScriptLines() const {
    std::vector<std::string> lines;
    const std::string& w = webRequest.Written;
    // Each piece runs from "<script>" through its closing tag; the 9 is the length of "</script>".
    for (size_t at = w.find("<script>"); at != std::string::npos; at = w.find("<script>", at + 1))
      lines.push_back(w.substr(at, w.find("</script>", at) + 9 - at));
    return lines;
  }
};

TEST_F(ProgressTest, ValueModeWritesEveryStepValueThenTheEndAndTheFooter) {
  Context()->Set_Values(u"Total", u"250");
  Context()->Set_Values(u"Tavrik_Skin", u"Blue");
  Context()->Set_Values(u"Tavrik_Pictos", u"Std");
  PrepareProgress(
      u"<UpdateMode>value</UpdateMode><StepValue>50</StepValue><ProgressLabel>Row {$Row}</ProgressLabel>"
      u"<EndLabel>Done {$Row}</EndLabel><EndScript>location.reload();</EndScript>");
  // With a step value of 50, the 250 steps write at 50, 100, 150, 200 and 250, which makes five
  // lines. The first has the width 50 * 100 / 250 = 20.
  ASSERT_EQ(RunSteps(250), "");
  const std::string& w = webRequest.Written;
  EXPECT_EQ(w.rfind("<html><body class=\"ProgressBody\" data-skin=\"/Portal/Skins/Blue/\" "
                    "data-pictos=\"/Portal/Pictos/Std/\" data-base=\"/Portal/\">\xE9t\xE9\n",
                    0),
            0u);
  EXPECT_EQ(Occurrences(w, "<html>"), 1);
  std::vector<std::string> lines = ScriptLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("<script>SPC(50,250);SPBW(20);SPL('Row 50');STI('Elapsed: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" - Remaining: "), std::string::npos);
  EXPECT_EQ(lines[3].rfind("<script>SPC(200,250);SPBW(80);SPL('Row 200');", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("<script>SPC(250,250);SPBW(100);SPL('Row 250');STI('Elapsed: ", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find(" - Remaining: 00:00:00');STE('Done 250'); location.reload();</script>"), std::string::npos)
      << lines[4];
  // Done has no value and expands to nothing, which leaves exactly these 21 characters at the end.
  EXPECT_EQ(w.substr(w.size() - 21), "<p></p></body></html>");
  EXPECT_EQ(webResponse.SendCount, 1);
  EXPECT_EQ(Context()->GetValue(u"Tavrik_GZIP"), u"0");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_FirstWrite"), u"0");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_Progress.Current"), u"250");
  EXPECT_EQ(Context()->GetValue(u"Tavrik_Progress.Max"), u"250");
}

// The progress clock, moved by the test.
TDateTime fakeNow = 0;
TDateTime FakeClock() { return fakeNow; }

TEST_F(ProgressTest, TimeModeWritesAtMostOncePerIntervalPlusTheEnd) {
  Context()->Set_Values(u"Total", u"40");
  PrepareProgress(u"<StepInterval>1000</StepInterval>");
  // The clock is a global function pointer. It is put back before the first assertion, so a
  // failing test cannot leave the fake time to the others.
  TDateTime (*saved)() = std::exchange(ProgressClock, &FakeClock);
  // A step every 110 ms: 4.3 seconds for the 40 steps.
  const TDateTime start = EncodeDate(2026, 3, 1) + EncodeTime(10, 0, 0, 0);
  std::string failure;
  for (int i = 0; i < 40 && failure.empty(); i++) {
    // A TDateTime counts days, so the milliseconds are divided by 86400000.
    fakeNow = start + i * 110 / 86400000.0;
    Context()->Set_Values(u"Row", IntToStrW(i + 1));
    failure = Run();
  }
  ProgressClock = saved;
  ASSERT_EQ(failure, "");
  std::vector<std::string> lines = ScriptLines();
  // The first step (nothing written before), then the first step more than
  // an interval after the last write (steps 11, 21 and 31), and the end.
  ASSERT_EQ(lines.size(), 5u);
  // Step 10 comes 990 ms after the first write and stays silent; step 11 comes after 1100 ms and
  // writes. The same distance leads to 21 and 31, and step 40 writes because it is the end.
  const char* steps[] = {"SPC(1,40);", "SPC(11,40);", "SPC(21,40);", "SPC(31,40);", "SPC(40,40);"};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(lines[i].rfind(std::string("<script>") + steps[i], 0), 0u) << lines[i];
  EXPECT_NE(lines[1].find("STI('Elapsed: 00:00:01 - Remaining: "), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find("STE('');"), std::string::npos);
}

TEST_F(ProgressTest, ClientValuesInTheTemplatesAreEscaped) {
  TComPtr<IXMLContextMarks> marks;
  ASSERT_TRUE(Supports(Context(), marks));
  Context()->Set_Values(u"Total", u"1");
  marks->SetClientValue(u"Tavrik_Skin", u"\"><script>alert(1)</script>");
  Context()->Set_Values(u"Tavrik_Pictos", u"<i>");  // the application's own value stays as written
  // The brace has to be escaped as well. Left as it is, a further expansion would replace
  // {$Secret} and put its value on the page.
  marks->SetClientValue(u"Done", u"<b>{$Secret}</b>");
  Context()->Set_Values(u"Secret", u"s3cret");
  marks->SetClientValue(u"Who", u"');steal('");
  PrepareProgress(u"<EndScript>show('{$Who}');</EndScript>");
  ASSERT_EQ(RunSteps(1), "");
  const std::string& w = webRequest.Written;
  EXPECT_NE(w.find("data-skin=\"/Portal/Skins/&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;/\""), std::string::npos)
      << w;
  EXPECT_EQ(w.find("<script>alert"), std::string::npos);
  EXPECT_NE(w.find("data-pictos=\"/Portal/Pictos/<i>/\""), std::string::npos) << w;
  EXPECT_NE(w.find("<p>&lt;b&gt;&#123;$Secret}&lt;/b&gt;</p>"), std::string::npos) << w;
  EXPECT_EQ(w.find("s3cret"), std::string::npos);
  EXPECT_NE(w.find("show('\\u0027);steal(\\u0027');"), std::string::npos) << w;
}

TEST_F(ProgressTest, CurrentAboveMaxKeepsWritingEndLinesAndFooters) {
  Context()->Set_Values(u"Total", u"2");
  Context()->Set_Values(u"Done", u"ok");
  Context()->Set_Values(u"Tavrik_DisplayTabControl", u"1");
  PrepareProgress(u"<UpdateMode>VALUE</UpdateMode><StepValue>5</StepValue>");
  // Step 1 is below both the step value and the maximum and writes nothing. Steps 2, 3 and 4 have
  // reached the maximum of 2, so each writes an end line and a footer.
  ASSERT_EQ(RunSteps(4), "");
  std::vector<std::string> lines = ScriptLines();
  ASSERT_EQ(lines.size(), 3u);
  // Step 4 of 2 would be 200 percent; the width stays at 100.
  EXPECT_EQ(lines[2].rfind("<script>SPC(4,2);SPBW(100);", 0), 0u) << lines[2];
  EXPECT_EQ(Occurrences(webRequest.Written, "<p>ok</p></body></html>"), 3);
  EXPECT_EQ(Occurrences(webRequest.Written, "class=\"ProgressBodyTabControl\""), 1);
}

TEST_F(ProgressTest, MaxFieldDefaultsToOneHundredAndZeroIsRefused) {
  // Total is not set, so the maximum is 100. With a step value of 0 even the first step writes, at
  // 1 percent.
  PrepareProgress(u"<UpdateMode>VALUE</UpdateMode><StepValue>0</StepValue>");
  ASSERT_EQ(RunSteps(1), "");
  EXPECT_EQ(ScriptLines().at(0).rfind("<script>SPC(1,100);SPBW(1);", 0), 0u);

  Context()->Set_Values(u"Total", u"0");
  EXPECT_EQ(Run(), "ERR_MAXFIELD_EQUALS_ZERO");
  EXPECT_EQ(request->GetErrorCode(), u"ERR_MAXFIELD_EQUALS_ZERO");
  std::vector<std::string> log = LogLines();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "TProgress.DoProcess");
  EXPECT_EQ(log[1], "TProgress.DoProcess - P");
}

TEST_F(ProgressTest, LabelsCannotBreakOutOfTheScriptString) {
  Context()->Set_Values(u"Total", u"1");
  // The value tries to end the string, the statement and the script element, and its last
  // backslash would escape the closing quote.
  Context()->Set_Values(u"Who", u"x');alert(1);</script>\\");
  PrepareProgress(u"<ProgressLabel>{$Who}</ProgressLabel><EndLabel>{$Who}</EndLabel>");
  ASSERT_EQ(RunSteps(1), "");
  const std::string& w = webRequest.Written;
  // The templates contain no script, so the single closing tag is the one the instruction wrote.
  EXPECT_EQ(Occurrences(w, "</script>"), 1);
  EXPECT_NE(w.find("SPL('x\\u0027);alert(1);\\u003C/script\\u003E\\u005C');"), std::string::npos) << w;
}

TEST_F(ProgressTest, TemplatesFallBackToTheRootXmlFolderElseFail) {
  win::DeleteFile(rootDir + u"\\Service\\Tavrik_Progress.Header.html");
  // The path in the XML folder is returned although no file is there yet; it is the run that
  // reports the missing file.
  EXPECT_EQ(FindTemplateFile(rootDir + u"\\Service", u"Tavrik_Progress.Header.html"),
            rootDir + u"\\XML\\Tavrik_Progress.Header.html");
  EXPECT_EQ(FindTemplateFile(rootDir + u"\\Service", u"Tavrik_Progress.Footer.html"),
            rootDir + u"\\Service\\Tavrik_Progress.Footer.html");

  Context()->Set_Values(u"Total", u"3");
  PrepareProgress(u"");
  EXPECT_EQ(Run(), "TProgress.DoProcess - File not found: " + U8s(rootDir) + "\\XML\\Tavrik_Progress.Header.html");
  // The failed run has not marked the first write as done, so the next one still begins with the
  // header.
  EXPECT_EQ(Context()->GetValue(u"Tavrik_FirstWrite"), u"");

  WriteFile(u"XML\\Tavrik_Progress.Header.html", "<head/>");
  EXPECT_EQ(Run(), "");
  // The count starts at 1 here, so the failed run was not counted as a step.
  EXPECT_EQ(webRequest.Written.rfind("<head/><script>SPC(1,3);", 0), 0u) << webRequest.Written;
}

TEST_F(ProgressTest, ANewRequestStartsWithTheHeaderAgain) {
  Context()->Set_Values(u"Total", u"10");
  PrepareProgress(u"<UpdateMode>VALUE</UpdateMode>");
  ASSERT_EQ(RunSteps(2), "");
  // Clearing drops the step count and the first-write mark, and Total with them, which is why
  // Total is set again.
  Context()->Clear();
  Context()->Set_Values(u"Total", u"10");
  ASSERT_EQ(RunSteps(1), "");
  EXPECT_EQ(Occurrences(webRequest.Written, "<html>"), 2);
  EXPECT_EQ(ScriptLines().back().rfind("<script>SPC(1,10);", 0), 0u);
}

}  // namespace
