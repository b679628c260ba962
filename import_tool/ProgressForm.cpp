/*
 * Builds a small progress window for a TZip, which feeds it text and positions and is told when
 * the user cancels. The window keeps a reference to that TZip, so the TZip must outlive it.
 */
#include "import_tool/ProgressForm.h"

#include "import_tool/Zip.h"
#include "platform/ui/Application.h"

namespace {
constexpr int kClientWidth = 300;
constexpr int kClientHeight = 100;
}  // namespace

TProgressForm::TProgressForm(TZip& owner) : FOwner(owner) {
  SetCaption(ui::Application().Title);
  SetBounds(0, 0, kClientWidth, kClientHeight);
  SetStayOnTop(true);

  Label = Add<ui::TLabel>();
  Label->SetBounds(0, 15, 280, 13);
  Label->SetCaption(u"wait ...");
  CenterHorizontally(*Label);

  ProgressBar = Add<ui::TProgressBar>();
  ProgressBar->SetBounds(0, 35, 280, 16);
  CenterHorizontally(*ProgressBar);

  CancelButton = Add<ui::TDefaultButton>();
  CancelButton->SetBounds(0, 60, 75, 25);
  CancelButton->SetCaption(u"&Cancel");
  CancelButton->OnClick = [this] { CancelClick(); };
  CenterHorizontally(*CancelButton);

  if (ui::TForm* main = ui::Application().MainForm) CenterOn(main->Left(), main->Top(), main->Width(), main->Height());
  else CenterOnWorkArea(*this);
}

void TProgressForm::CenterHorizontally(ui::TControl& c) {
  // Uses the control's current width, so its size must be set first: a width of 280 gives a left
  // edge of 10.
  c.SetBounds((kClientWidth - c.Width()) / 2, c.Top(), c.Width(), c.Height());
}

void TProgressForm::SetText(const WideString& text) {
  Label->SetCaption(text);
  // A new caption may change the label's width, so it is centred again.
  CenterHorizontally(*Label);
}

void TProgressForm::SetMax(int max) { ProgressBar->SetMax(max); }
void TProgressForm::SetPosition(int position) { ProgressBar->SetPosition(position); }

void TProgressForm::CancelClick() {
  FOwner.Cancel();
  // The window is only hidden, not destroyed; stopping the work is left to the owner.
  Hide();
}
