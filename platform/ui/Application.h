// The application object: title, main form, message loop and the standard
// exception box. Windows appear only when a display can be opened; without
// one (tests, servers) forms live on without being shown and the message
// pump does nothing.
#pragma once

#include <exception>

#include "platform/win/Text.h"

namespace ui {

class TForm;

class TApplication {
 public:
  WideString Title;  // caption of every message box
  TForm* MainForm = nullptr;

  // Opens the display on first use; false when there is none.
  bool HasDisplay();
  // Lets pending window messages run once.
  void ProcessMessages();
  // Runs the message loop until every window is closed.
  void Run();
  // The standard exception box: the message (with a full stop added when
  // its last character sorts after "."), error icon, OK.
  void ShowException(const std::exception& e);
  // The desktop work area.
  void WorkArea(int& x, int& y, int& w, int& h);

 private:
  int displayState_ = 0;  // 0 unknown, 1 open, -1 none
};

TApplication& Application();

}  // namespace ui
