/*
 * Shows message boxes and text prompts through a replaceable service. The free functions
 * MessageBox and InputBox pass their request to Dialogs(), which picks the installed service or
 * the built-in FLTK one. The FLTK service answers without opening a window when there is no
 * display; otherwise TMessageBoxWindow lays out its buttons in the constructor and Run waits until
 * a callback sets result_. ButtonsOf supplies the button order for both routes, so a default
 * button index means the same in each.
 */
#include "platform/ui/Dialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Application.h"

// X11 last (through fl_draw.H): its macro None would clash with our names.
#include <FL/fl_draw.H>
#undef None

namespace ui {

namespace {

// Parallel lists: labels[i] answers results[i], and the order is also the drawing order and the
// meaning of DefaultButton.
struct ButtonSet {
  std::vector<const char*> labels;
  std::vector<TModalResult> results;
};

ButtonSet ButtonsOf(TMsgButtons b) {
  switch (b) {
    case TMsgButtons::OK:
      return {{"OK"}, {TModalResult::OK}};
    case TMsgButtons::OKCancel:
      return {{"OK", "Cancel"}, {TModalResult::OK, TModalResult::Cancel}};
    case TMsgButtons::YesNo:
      // FLTK takes the letter after & as the button's shortcut.
      return {{"&Yes", "&No"}, {TModalResult::Yes, TModalResult::No}};
    case TMsgButtons::YesNoCancel:
      return {{"&Yes", "&No", "Cancel"}, {TModalResult::Yes, TModalResult::No, TModalResult::Cancel}};
  }
  return {{"OK"}, {TModalResult::OK}};
}

const char* IconLetter(TMsgIcon icon) {
  switch (icon) {
    case TMsgIcon::Information:
      return "i";
    case TMsgIcon::Question:
      return "?";
    case TMsgIcon::Warning:
      return "!";
    case TMsgIcon::Error:
      return "X";
    case TMsgIcon::None:
      break;
  }
  return "";
}

// A message box as Windows draws one: the buttons left to right, the
// default one drawn as such, holding the focus and answering Enter.
// Escape and the close box answer Cancel, or the last button of a box
// without one. (fl_choice always makes its middle button the Enter one.)
class TMessageBoxWindow {
 public:
  explicit TMessageBoxWindow(const TMessageRequest& r) : set_(ButtonsOf(r.Buttons)) {
    caption_ = U8(r.Caption);
    text_ = U8(r.Text);
    const int n = int(set_.labels.size());
    int def = r.DefaultButton >= 0 && r.DefaultButton < n ? r.DefaultButton : 0;

    // fl_measure uses the current font, so it is chosen first. tw goes in as the wrap width of 360
    // and comes back as the width the text needs.
    fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
    int tw = 360, th = 0;
    fl_measure(text_.c_str(), tw, th, 0);
    tw = std::max(tw, 120);
    th = std::max(th, 50);
    const int bw = 90, bh = 25, gap = 10, margin = 10, icon = 50;
    const int buttonsW = n * bw + (n - 1) * gap;
    // Three buttons need 3 * 90 + 2 * 10 = 290, so with the minimum text width of 120 the buttons
    // decide: max(200, 310) = 310.
    const int w = std::max(margin + icon + margin + tw + margin, margin + buttonsW + margin);
    const int h = margin + th + margin + bh + margin;

    window_ = std::make_unique<Fl_Window>(w, h);
    // FLTK keeps this pointer; caption_ is a member declared before window_, so it is destroyed
    // after it.
    window_->label(caption_.c_str());
    window_->callback(Close, this);
    auto* iconBox = new Fl_Box(margin, margin, icon, icon, IconLetter(r.Icon));
    if (r.Icon != TMsgIcon::None) {
      iconBox->box(FL_THIN_UP_BOX);
      iconBox->labelfont(FL_TIMES_BOLD);
      iconBox->labelsize(34);
      iconBox->color(FL_WHITE);
      iconBox->labelcolor(FL_BLUE);
    }
    auto* message = new Fl_Box(margin + icon + margin, margin, tw, th, text_.c_str());
    message->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
    int x = w - margin - buttonsW;
    for (int i = 0; i < n; ++i, x += bw + gap) {
      Fl_Button* b = i == def ? new Fl_Return_Button(x, h - margin - bh, bw, bh, set_.labels[size_t(i)])
                              : new Fl_Button(x, h - margin - bh, bw, bh, set_.labels[size_t(i)]);
      b->callback(Pick, this);
      b->user_data(this);
      // window_ owns the buttons; the list only maps a clicked widget back to its index in
      // set_.results.
      buttons_.push_back(b);
    }
    window_->end();
    window_->set_modal();
    defaultButton_ = buttons_[size_t(def)];
  }

  TModalResult Run() {
    int sx, sy, sw, sh;
    Fl::screen_work_area(sx, sy, sw, sh);
    window_->position(sx + (sw - window_->w()) / 2, sy + (sh - window_->h()) / 2);
    window_->show();
    defaultButton_->take_focus();
    while (result_ == TModalResult::None && window_->shown()) Fl::wait();
    window_->hide();
    return result_ == TModalResult::None ? EscapeAnswer() : result_;
  }

 private:
  // Yes/No gives No, Yes/No/Cancel gives Cancel and a plain OK box gives OK.
  TModalResult EscapeAnswer() const {
    for (TModalResult r : set_.results)
      if (r == TModalResult::Cancel) return r;
    return set_.results.back();
  }
  static void Close(Fl_Widget*, void* self) {
    auto* box = static_cast<TMessageBoxWindow*>(self);
    // Setting result_ is enough: it ends the loop in Run, which hides the window.
    box->result_ = box->EscapeAnswer();
  }
  static void Pick(Fl_Widget* w, void* self) {
    auto* box = static_cast<TMessageBoxWindow*>(self);
    for (size_t i = 0; i < box->buttons_.size(); ++i)
      if (box->buttons_[i] == w) box->result_ = box->set_.results[i];
  }

  ButtonSet set_;
  std::string caption_, text_;
  std::unique_ptr<Fl_Window> window_;
  std::vector<Fl_Button*> buttons_;
  Fl_Button* defaultButton_ = nullptr;
  TModalResult result_ = TModalResult::None;
};

class TFltkDialogs : public TDialogService {
 public:
  TModalResult MessageBox(const TMessageRequest& r) override {
    if (!Application().HasDisplay()) return DefaultAnswer(r.Buttons, r.DefaultButton);
    TMessageBoxWindow box(r);
    return box.Run();
  }

  bool InputQuery(const WideString& caption, const WideString& prompt, WideString& value) override {
    if (!Application().HasDisplay()) return false;
    std::string c = U8(caption);
    fl_message_title(c.c_str());
    fl_message_icon()->label("?");
    std::string p = U8(prompt), v = U8(value);
    // The "%s" keeps percent signs in the prompt literal. FLTK owns the returned text, so it is
    // converted at once; null means cancelled and leaves value as it was.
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

// The service is not owned and must outlive its use; nullptr brings back the FLTK dialogs.
void SetDialogService(TDialogService* service) { g_service = service; }

TModalResult DefaultAnswer(TMsgButtons buttons, int defaultButton) {
  ButtonSet set = ButtonsOf(buttons);
  // An index outside the set falls back to the first button, as in the message box: YesNo with 2
  // gives Yes.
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
  // Cancel and an unchanged text give the same result, so callers that must tell them apart need
  // InputQuery.
  if (!Dialogs().InputQuery(caption, prompt, value)) return defaultValue;
  return value;
}

}  // namespace ui
