/*
 * Checks the message, input and exception boxes and the form logic in a process without a display.
 * With no service registered, the box functions give their default answers; while a TRecorder
 * lives they go through it, and it stores the message requests and replies with fixed values. The
 * form test needs no service and drives clicks, showing and centring directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dialogs.h"
#include "platform/win/Exceptions.h"

namespace {

// Dynamic initialisation runs this ahead of the test registrations below, so DISPLAY is gone
// before a test here reaches Application().
const int kNoDisplay = (unsetenv("DISPLAY"), 0);

// Registered for exactly its own lifetime: the destructor sets the service back to null, so no
// pointer to a dead local object remains.
class TRecorder : public ui::TDialogService {
 public:
  TRecorder() { ui::SetDialogService(this); }
  ~TRecorder() override { ui::SetDialogService(nullptr); }
  std::vector<ui::TMessageRequest> boxes;
  bool answerInput = true;
  ui::TModalResult MessageBox(const ui::TMessageRequest& r) override {
    boxes.push_back(r);
    return ui::TModalResult::No;
  }
  bool InputQuery(const WideString&, const WideString&, WideString& value) override {
    if (answerInput) value = u"typed";
    return answerInput;
  }
};

TEST(Dialogs, DefaultAnswersWithoutADisplay) {
  EXPECT_FALSE(ui::Application().HasDisplay());
  struct {
    ui::TMsgButtons buttons;
    int defaultButton;
    ui::TModalResult answer;
  } cases[] = {{ui::TMsgButtons::OK, 0, ui::TModalResult::OK},
               {ui::TMsgButtons::OKCancel, 1, ui::TModalResult::Cancel},
               {ui::TMsgButtons::YesNo, 0, ui::TModalResult::Yes},
               {ui::TMsgButtons::YesNoCancel, 1, ui::TModalResult::No},
               {ui::TMsgButtons::YesNoCancel, 7, ui::TModalResult::Yes}};
  // The default button is a zero-based index: 1 in OKCancel is Cancel. An index past the last
  // button, such as 7, falls back to the first.
  for (auto& c : cases) {
    EXPECT_EQ(ui::DefaultAnswer(c.buttons, c.defaultButton), c.answer);
    EXPECT_EQ(ui::MessageBox(u"q", c.buttons, ui::TMsgIcon::Question, c.defaultButton), c.answer);
  }
  EXPECT_EQ(ui::InputBox(u"c", u"p", u"default"), u"default");
}

TEST(Dialogs, ServiceGetsTheTitleAndAnswers) {
  TRecorder r;
  ui::Application().Title = u"pBrelmor";
  EXPECT_EQ(ui::MessageBox(u"text", ui::TMsgButtons::YesNo, ui::TMsgIcon::Warning, 1), ui::TModalResult::No);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].Caption, u"pBrelmor");
  EXPECT_EQ(r.boxes[0].Text, u"text");
  EXPECT_EQ(r.boxes[0].DefaultButton, 1);
  EXPECT_EQ(ui::InputBox(u"c", u"p", u"d"), u"typed");
  r.answerInput = false;
  EXPECT_EQ(ui::InputBox(u"c", u"p", u"d"), u"d");
}

TEST(Dialogs, ExceptionBoxAddsAFullStop) {
  TRecorder r;
  struct {
    const char16_t* message;
    const char16_t* shown;
  } cases[] = {{u"Disk full", u"Disk full."}, {u"Done.", u"Done."}, {u"", u""}, {u"What?", u"What?."}, {u"a,", u"a,"}};
  // Texts ending in a full stop or comma, and the empty one, stay as they are; a question mark
  // still gets a full stop.
  for (auto& c : cases) ui::Application().ShowException(Exception(WideString(c.message)));
  ASSERT_EQ(r.boxes.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.boxes[i].Text, cases[i].shown);
    EXPECT_EQ(r.boxes[i].Icon, ui::TMsgIcon::Error);
  }
}

TEST(Controls, FormsWithoutADisplay) {
  ui::TForm f;
  f.SetBounds(10, 20, 300, 100);
  auto* b = f.Add<ui::TButton>();
  int clicks = 0;
  b->OnClick = [&] { ++clicks; };
  b->Click();
  b->SetEnabled(false);
  b->Click();
  EXPECT_EQ(clicks, 1);
  bool closed = false;
  f.OnClose = [&] { closed = true; };
  f.Show();
  EXPECT_TRUE(f.Showing());
  // Half of the spare room goes to each side: (1000 - 300) / 2 and (800 - 100) / 2 both give 350.
  f.CenterOn(0, 0, 1000, 800);
  EXPECT_EQ(f.Left(), 350);
  EXPECT_EQ(f.Top(), 350);
  f.Hide();
  EXPECT_FALSE(f.Showing());
  EXPECT_FALSE(closed);  // only the window's own close runs OnClose
}

}  // namespace
