/*
 * Wires the window's button to the import function and keeps one run at a time: the click handler
 * passes the edit's text to Import and shows what it throws.
 */
#include "import_tool/Brelmor.h"

#include "import_tool/ImportLog.h"
#include "import_tool/ImportRun.h"
#include "platform/ui/Application.h"

TForm1::TForm1() {
  SetCaption(u"Form1");
  SetBounds(198, 107, 568, 90);
  // Created in tab order: Button1 (0), then Edit1 (1).
  Button1 = Add<ui::TButton>();
  Button1->SetBounds(376, 16, 145, 25);
  Button1->SetCaption(u"Button1");
  Button1->OnClick = [this] { Button1Click(); };
  Edit1 = Add<ui::TEdit>();
  Edit1->SetBounds(24, 16, 329, 21);
  Edit1->SetText(kDefaultArchive);
  Import = ImportArchive;
}

void TForm1::Button1Click() {
  if (FRunning) return;
  FRunning = true;
  Button1->SetEnabled(false);
  try {
    Import(Edit1->Text());
  } catch (const std::exception& e) {
    ui::Application().ShowException(e);
  }
  // The catch does not rethrow, so a failed run also gets here and the button can be used again.
  Button1->SetEnabled(true);
  FRunning = false;
}
