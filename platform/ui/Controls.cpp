/*
 * Wraps FLTK widgets in form and control objects that are placed by pixel position and report
 * events through std::function members. A TForm owns the top-level window; each control
 * constructor builds its widget in that window through MakeChild and hands it to Attach, after
 * which the TControl methods work on widget_. The FLTK window deletes the widgets, while the
 * form's children_ list deletes the wrappers. Callbacks carry a raw this, so a wrapper has to live
 * as long as its widget can fire.
 */
#include "platform/ui/Controls.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>

#include "platform/ui/Application.h"

namespace ui {

namespace {
// VCL's MS Sans Serif 8-point at 96 dots per inch.
constexpr int kDefaultFontPixels = 11;

// Builds a child inside the form's window, never inside whatever group is open.
template <typename W>
W* MakeChild(TForm& parent) {
  Fl_Window* win = parent.Window();
  win->begin();
  W* w = new W(0, 0, 10, 10);
  win->end();
  Fl_Group::current(nullptr);
  // The size is copied once: a later SetFontSize on the form changes only controls added after it.
  w->labelsize(win->labelsize());
  return w;
}
}  // namespace

// ---- TControl ---------------------------------------------------------------
TControl::~TControl() = default;

void TControl::Attach(Fl_Widget* w) { widget_ = w; }

void TControl::SetBounds(int left, int top, int width, int height) { widget_->resize(left, top, width, height); }
int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->w(); }
int TControl::Height() const { return widget_->h(); }

void TControl::SetEnabled(bool enabled) {
  if (enabled) widget_->activate();
  else widget_->deactivate();
}
bool TControl::Enabled() const { return widget_->active() != 0; }

void TControl::SetVisible(bool visible) {
  if (visible) widget_->show();
  else widget_->hide();
}
bool TControl::Visible() const { return widget_->visible() != 0; }

void TControl::SetLabelText(const WideString& text) {
  label_ = U8(text);
  // Assigning label_ may move its storage, so the pointer is handed over again each time.
  widget_->label(label_.c_str());
  widget_->redraw();
}

// ---- TForm ------------------------------------------------------------------
TForm::TForm() {
  // With no current group the window becomes top-level instead of a child of whatever group is
  // open.
  Fl_Group::current(nullptr);
  auto* win = new Fl_Double_Window(0, 0, 100, 100);
  win->end();
  Fl_Group::current(nullptr);
  win->labelsize(kDefaultFontPixels);
  win->user_data(this);
  win->callback(
      [](Fl_Widget* /*w*/, void* data) {
        auto* form = static_cast<TForm*>(data);
        // Runs before hiding, and Hide still uses the form, so OnClose must not delete it.
        if (form->OnClose) form->OnClose();
        form->Hide();
      },
      this);
  Attach(win);
}

TForm::~TForm() {
  Hide();
  Fl_Window* win = Window();
  children_.clear();  // the window deletes the widgets themselves
  delete win;
  widget_ = nullptr;
}

Fl_Window* TForm::Window() const { return static_cast<Fl_Window*>(widget_); }

void TForm::SetCaption(const WideString& caption) {
  caption_ = caption;
  label_ = U8(caption);
  Window()->copy_label(label_.c_str());
}

void TForm::SetFontSize(int pixels) { Window()->labelsize(pixels); }

void TForm::SetStayOnTop(bool onTop) {
  if (onTop) Window()->set_non_modal();
  else Window()->clear_modal_states();
}

// An 800 x 600 area at (100, 50) puts a 300 x 200 form at (350, 250).
void TForm::CenterOn(int x, int y, int w, int h) { Window()->position(x + (w - Width()) / 2, y + (h - Height()) / 2); }

// Without a display only the visible flag is set, so Showing() and Hide() keep working with no
// native window.
void TForm::Show() {
  if (Application().HasDisplay()) Window()->show();
  else Window()->set_visible();
}

void TForm::Hide() {
  Fl_Window* win = Window();
  if (!win) return;
  if (win->shown()) win->hide();
  else win->clear_visible();
}

bool TForm::Showing() const { return Window()->visible() != 0; }

// ---- TEdit ------------------------------------------------------------------
TEdit::TEdit(TForm& parent) { Attach(MakeChild<Fl_Input>(parent)); }

WideString TEdit::Text() const { return W(static_cast<Fl_Input*>(widget_)->value()); }

// Fl_Input copies the text, so the temporary string may go at once.
void TEdit::SetText(const WideString& text) { static_cast<Fl_Input*>(widget_)->value(U8(text).c_str()); }

// ---- TButton ----------------------------------------------------------------
TButton::TButton(TForm& parent, bool isDefault) {
  Fl_Button* b =
      isDefault ? static_cast<Fl_Button*>(MakeChild<Fl_Return_Button>(parent)) : MakeChild<Fl_Button>(parent);
  b->callback([](Fl_Widget*, void* data) { static_cast<TButton*>(data)->Click(); }, this);
  Attach(b);
}

void TButton::SetCaption(const WideString& caption) { SetLabelText(caption); }

void TButton::Click() {
  // Click can be called from code as well, where FLTK's own check for inactive widgets does not
  // apply.
  if (Enabled() && OnClick) OnClick();
}

// ---- TLabel -----------------------------------------------------------------
TLabel::TLabel(TForm& parent) {
  auto* box = MakeChild<Fl_Box>(parent);
  box->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  Attach(box);
}

void TLabel::SetCaption(const WideString& caption) {
  caption_ = caption;
  SetLabelText(caption);
}

// ---- TProgressBar -------------------------------------------------------------
TProgressBar::TProgressBar(TForm& parent) {
  auto* bar = MakeChild<Fl_Progress>(parent);
  bar->minimum(0);
  bar->maximum(float(max_));
  bar->selection_color(FL_BLUE);
  Attach(bar);
}

void TProgressBar::SetMax(int max) {
  max_ = max;
  static_cast<Fl_Progress*>(widget_)->maximum(float(max));
}

void TProgressBar::SetPosition(int position) {
  // Kept as an int beside the bar's float, so Position() returns exactly what was set.
  position_ = position;
  static_cast<Fl_Progress*>(widget_)->value(float(position));
}

}  // namespace ui
