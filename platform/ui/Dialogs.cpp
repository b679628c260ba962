#include "platform/ui/Dialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_ask.H>
#include <string>
#include <vector>

#include "platform/ui/Application.h"

namespace ui {

namespace {

struct ButtonSet {
  std::vector<const char*> labels;
  std::vector<TModalResult> results;
};

ButtonSet ButtonsOf(TMsgButtons b) {
  switch (b) {
    case TMsgButtons::OK: return {{"OK"}, {TModalResult::OK}};
    case TMsgButtons::OKCancel: return {{"OK", "Cancel"}, {TModalResult::OK, TModalResult::Cancel}};
    case TMsgButtons::YesNo: return {{"&Yes", "&No"}, {TModalResult::Yes, TModalResult::No}};
    case TMsgButtons::YesNoCancel:
      return {{"&Yes", "&No", "Cancel"}, {TModalResult::Yes, TModalResult::No, TModalResult::Cancel}};
  }
  return {{"OK"}, {TModalResult::OK}};
}

const char* IconLetter(TMsgIcon icon) {
  switch (icon) {
    case TMsgIcon::Information: return "i";
    case TMsgIcon::Question: return "?";
    case TMsgIcon::Warning: return "!";
    case TMsgIcon::Error: return "X";
    case TMsgIcon::None: break;
  }
  return "";
}

class TFltkDialogs : public TDialogService {
 public:
  TModalResult MessageBox(const TMessageRequest& r) override {
    if (!Application().HasDisplay()) return DefaultAnswer(r.Buttons, r.DefaultButton);
    ButtonSet set = ButtonsOf(r.Buttons);
    std::string caption = U8(r.Caption);
    fl_message_title(caption.c_str());
    fl_message_icon()->label(IconLetter(r.Icon));
    std::string text = U8(r.Text);
    // fl_choice lays b0 out rightmost; hand the buttons over in reverse so
    // they read left to right as on Windows. Closing the box answers b0.
    const char* b[3] = {nullptr, nullptr, nullptr};
    int n = int(set.labels.size());
    for (int i = 0; i < n; ++i) b[i] = set.labels[n - 1 - i];
    int pick = fl_choice("%s", b[0], b[1], b[2], text.c_str());
    if (pick < 0 || pick >= n) return set.results.back();
    return set.results[n - 1 - pick];
  }

  bool InputQuery(const WideString& caption, const WideString& prompt, WideString& value) override {
    if (!Application().HasDisplay()) return false;
    std::string c = U8(caption);
    fl_message_title(c.c_str());
    fl_message_icon()->label("?");
    std::string p = U8(prompt), v = U8(value);
    const char* answer = fl_input("%s", v.c_str(), p.c_str());
    if (!answer) return false;
    value = W(answer);
    return true;
  }
};

TDialogService* g_service = nullptr;

}  // namespace

TDialogService& DefaultDialogs() {
  static TFltkDialogs d;
  return d;
}

TDialogService& Dialogs() { return g_service ? *g_service : DefaultDialogs(); }

void SetDialogService(TDialogService* service) { g_service = service; }

TModalResult DefaultAnswer(TMsgButtons buttons, int defaultButton) {
  ButtonSet set = ButtonsOf(buttons);
  if (defaultButton < 0 || defaultButton >= int(set.results.size())) defaultButton = 0;
  return set.results[defaultButton];
}

TModalResult MessageBox(const WideString& text, TMsgButtons buttons, TMsgIcon icon, int defaultButton) {
  TMessageRequest r;
  r.Text = text;
  r.Caption = Application().Title;
  r.Buttons = buttons;
  r.Icon = icon;
  r.DefaultButton = defaultButton;
  return Dialogs().MessageBox(r);
}

WideString InputBox(const WideString& caption, const WideString& prompt, const WideString& defaultValue) {
  WideString value = defaultValue;
  if (!Dialogs().InputQuery(caption, prompt, value)) return defaultValue;
  return value;
}

}  // namespace ui
