// Forms and controls over FLTK, with the VCL's pixel positions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/Text.h"

class Fl_Widget;
class Fl_Window;

namespace ui {

class TForm;

class TControl {
 public:
  virtual ~TControl();
  void SetBounds(int left, int top, int width, int height);
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetVisible(bool visible);
  bool Visible() const;
  Fl_Widget* Widget() const { return widget_; }

 protected:
  TControl() = default;
  void Attach(Fl_Widget* w);
  // FLTK keeps label pointers; the control owns the UTF-8 copy.
  void SetLabelText(const WideString& text);
  Fl_Widget* widget_ = nullptr;
  std::string label_;
};

class TForm : public TControl {
 public:
  TForm();
  ~TForm() override;
  void SetCaption(const WideString& caption);
  const WideString& Caption() const { return caption_; }
  void SetFontSize(int pixels);
  // Keeps the form above the program's other windows.
  void SetStayOnTop(bool onTop);
  // Places the form's centre at the centre of the given rectangle.
  void CenterOn(int x, int y, int w, int h);
  void Show();
  void Hide();
  bool Showing() const;
  // Runs on closing (the window's close box or Escape).
  std::function<void()> OnClose;
  Fl_Window* Window() const;

  // Children are created through the form and owned by it.
  template <typename T>
  T* Add() {
    auto c = std::make_unique<T>(*this);
    T* p = c.get();
    children_.push_back(std::move(c));
    return p;
  }

 private:
  WideString caption_;
  std::vector<std::unique_ptr<TControl>> children_;
};

class TEdit : public TControl {
 public:
  explicit TEdit(TForm& parent);
  WideString Text() const;
  void SetText(const WideString& text);
};

class TButton : public TControl {
 public:
  explicit TButton(TForm& parent, bool isDefault = false);
  void SetCaption(const WideString& caption);
  std::function<void()> OnClick;
  // Runs OnClick as a click does (only when enabled).
  void Click();
};

class TDefaultButton : public TButton {
 public:
  explicit TDefaultButton(TForm& parent) : TButton(parent, true) {}
};

class TLabel : public TControl {
 public:
  explicit TLabel(TForm& parent);
  void SetCaption(const WideString& caption);
  const WideString& Caption() const { return caption_; }

 private:
  WideString caption_;
};

class TProgressBar : public TControl {
 public:
  explicit TProgressBar(TForm& parent);
  void SetMax(int max);
  void SetPosition(int position);
  int Max() const { return max_; }
  int Position() const { return position_; }

 private:
  int max_ = 100;
  int position_ = 0;
};

}  // namespace ui
