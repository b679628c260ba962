// Message boxes and input boxes.
//
// Every box of the program goes through one dialog service, so tests can
// answer the questions a component asks. The default service draws FLTK
// boxes when a display is open and answers with the default button when
// there is none.
#pragma once

#include "platform/win/Text.h"

namespace ui {

enum class TMsgButtons { OK, OKCancel, YesNo, YesNoCancel };
enum class TMsgIcon { None, Information, Question, Warning, Error };
// The Windows answer codes.
enum class TModalResult { None = 0, OK = 1, Cancel = 2, Yes = 6, No = 7 };

struct TMessageRequest {
  WideString Text;
  WideString Caption;
  TMsgButtons Buttons = TMsgButtons::OK;
  TMsgIcon Icon = TMsgIcon::None;
  int DefaultButton = 0;  // 0-based among the box's buttons
};

class TDialogService {
 public:
  virtual ~TDialogService() = default;
  virtual TModalResult MessageBox(const TMessageRequest& request) = 0;
  // Asks for a text; false when the user cancels. Value holds the default on entry.
  virtual bool InputQuery(const WideString& caption, const WideString& prompt, WideString& value) = 0;
};

// The FLTK service (the default).
TDialogService& DefaultDialogs();
// The current service; SetDialogService(nullptr) restores the default.
TDialogService& Dialogs();
void SetDialogService(TDialogService* service);

// The answer of the default button of a box.
TModalResult DefaultAnswer(TMsgButtons buttons, int defaultButton);

// A box captioned with the application title.
TModalResult MessageBox(const WideString& text, TMsgButtons buttons, TMsgIcon icon, int defaultButton = 0);
// Delphi's InputBox: the answer, or Default when the user cancels.
WideString InputBox(const WideString& caption, const WideString& prompt, const WideString& defaultValue);

}  // namespace ui
