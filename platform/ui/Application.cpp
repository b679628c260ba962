#include "platform/ui/Application.h"

#include <cstdlib>

#include "platform/ui/Controls.h"
#include "platform/ui/Dialogs.h"
#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"

// X11 last: its macros (None, Status...) would clash with our names.
#include <FL/Fl.H>
#include <FL/x.H>

namespace ui {

TApplication& Application() {
  static TApplication app = [] {
    TApplication a;
    // The program's name without its extension, as Windows titles it.
    WideString exe = win::ModuleFileName();
    size_t slash = exe.find_last_of(u"\\/");
    if (slash != WideString::npos) exe.erase(0, slash + 1);
    size_t dot = exe.rfind(u'.');
    if (dot != WideString::npos && dot > 0) exe.erase(dot);
    a.Title = exe;
    return a;
  }();
  return app;
}

bool TApplication::HasDisplay() {
  if (displayState_ == 0) {
    const char* name = std::getenv("DISPLAY");
    Display* d = (name && *name) ? XOpenDisplay(name) : nullptr;
    if (d) {
      fl_open_display(d);  // FLTK would end the process when it cannot open one itself
      displayState_ = 1;
    } else {
      displayState_ = -1;
    }
  }
  return displayState_ == 1;
}

void TApplication::ProcessMessages() {
  if (displayState_ == 1) Fl::check();
}

void TApplication::Run() {
  if (HasDisplay()) Fl::run();
}

void TApplication::ShowException(const std::exception& e) {
  WideString msg;
  if (auto* ex = dynamic_cast<const Exception*>(&e)) msg = ex->Message();
  else msg = W(e.what());
  if (!msg.empty() && msg.back() > u'.') msg += u'.';
  MessageBox(msg, TMsgButtons::OK, TMsgIcon::Error);
}

void TApplication::WorkArea(int& x, int& y, int& w, int& h) {
  if (HasDisplay()) {
    Fl::screen_work_area(x, y, w, h);
  } else {
    x = 0, y = 0, w = 1024, h = 768;
  }
}

}  // namespace ui
