/*
 * Checks the import form without a display or a real import. Each test replaces the form's Import
 * callback, clicks the button and looks at what the callback, the button state or the scripted
 * message boxes recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "import_tool/Brelmor.h"
#include "import_tool/ImportLog.h"
#include "platform/ui/Application.h"
#include "platform/win/Exceptions.h"

using namespace testsupport;

namespace {

// Runs during static initialization, before main and so before a form exists. The comma operator
// gives the constant its 0.
const int kNoDisplay = (unsetenv("DISPLAY"), 0);

TEST(Form1, LayoutAndTexts) {
  TForm1 f;
  EXPECT_EQ(f.Caption(), u"Form1");
  EXPECT_EQ(f.Left(), 198);
  EXPECT_EQ(f.Top(), 107);
  EXPECT_EQ(f.Width(), 568);
  EXPECT_EQ(f.Height(), 90);
  EXPECT_EQ(f.Edit1->Text(), u"c:\\windows\\temp\\voimport\\vnDatas-0001.zip");
  EXPECT_EQ(std::vector<int>({f.Edit1->Left(), f.Edit1->Top(), f.Edit1->Width(), f.Edit1->Height()}),
            std::vector<int>({24, 16, 329, 21}));
  EXPECT_EQ(std::vector<int>({f.Button1->Left(), f.Button1->Top(), f.Button1->Width(), f.Button1->Height()}),
            std::vector<int>({376, 16, 145, 25}));
  EXPECT_TRUE(f.Button1->Enabled());
}

TEST(Form1, ClickRunsOneImportAtATime) {
  TForm1 f;
  f.Edit1->SetText(u"c:\\typed\\a.zip");
  std::vector<WideString> runs;
  f.Import = [&](const WideString& path) {
    runs.push_back(path);
    EXPECT_TRUE(f.Running());
    EXPECT_FALSE(f.Button1->Enabled());
    // Clicks that reach the form while the run pumps messages start nothing.
    f.Button1->Click();
    // Calling the handler directly goes past the disabled button, so here the form's own running
    // state has to stop the second import.
    f.Button1Click();
  };
  f.Button1->Click();
  EXPECT_EQ(runs, std::vector<WideString>{u"c:\\typed\\a.zip"});
  EXPECT_TRUE(f.Button1->Enabled());
  EXPECT_FALSE(f.Running());
}

TEST(Form1, FailureShowsTheStandardBox) {
  TScriptedDialogs dialogs;
  dialogs.Answers = {ui::TModalResult::OK, ui::TModalResult::OK};
  TForm1 f;
  f.Import = [](const WideString&) { throw EInOutError(u"I/O error 2"); };
  f.Button1->Click();
  f.Import = [](const WideString&) { throw Exception(u"Ends with a stop."); };
  f.Button1->Click();
  ASSERT_EQ(dialogs.Boxes.size(), 2u);
  // A full stop is added to a message without one; the second message already ends with one and
  // stays as it is.
  EXPECT_EQ(dialogs.Boxes[0].Text, u"I/O error 2.");
  EXPECT_EQ(dialogs.Boxes[0].Icon, ui::TMsgIcon::Error);
  EXPECT_EQ(dialogs.Boxes[0].Caption, ui::Application().Title);
  EXPECT_EQ(dialogs.Boxes[1].Text, u"Ends with a stop.");
  EXPECT_TRUE(f.Button1->Enabled());  // ready for the next run
}

}  // namespace
