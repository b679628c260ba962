// The import tool's window: a path field and the button that starts a run.
#pragma once

#include <functional>

#include "platform/ui/Controls.h"

class TForm1 : public ui::TForm {
 public:
  TForm1();
  ui::TEdit* Edit1 = nullptr;
  ui::TButton* Button1 = nullptr;

  // Runs ImportArchive with Edit1's text. The button is disabled during the
  // run, and a click that still reaches here during a run is ignored, so a
  // run never starts inside another. A failure shows the standard box.
  void Button1Click();
  bool Running() const { return FRunning; }
  // The run a click starts (ImportArchive unless a test puts another).
  std::function<void(const WideString&)> Import;

 private:
  bool FRunning = false;
};
