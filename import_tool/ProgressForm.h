// The small stay-on-top dialog TZip shows while the library extracts.
#pragma once

#include "platform/ui/Controls.h"

class TZip;

class TProgressForm : public ui::TForm {
 public:
  // CreateNew: owned by the TZip whose extraction it shows.
  explicit TProgressForm(TZip& owner);
  void SetText(const WideString& text);
  void SetMax(int max);
  void SetPosition(int position);
  // The Cancel button: cancels the owner's extraction and hides the dialog.
  void CancelClick();

  ui::TLabel* Label = nullptr;
  ui::TProgressBar* ProgressBar = nullptr;
  ui::TButton* CancelButton = nullptr;

 private:
  TZip& FOwner;
  void CenterHorizontally(ui::TControl& c);
};
