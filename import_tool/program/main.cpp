// The import tool's program: its window and message loop.
#include <cstdio>
#include <cstdlib>

#include "import_tool/Brelmor.h"
#include "import_tool/CommandRunner.h"
#include "import_tool/ImportLog.h"
#include "import_tool/program/FrameworkUnits.h"
#include "platform/ui/Application.h"
#include "platform/win/Paths.h"

namespace {
// The tool's own start-up work: settings from the environment, and the
// Windows temp folder it writes its logs in.
void InitializeUnits() {
  if (const char* cmd = std::getenv("BRELMOR_IISRESET_COMMAND")) ImportSettings().IisResetCommand = W(cmd);
  win::ForceDirectories(kTempFolder);
}
}  // namespace

int main() {
  InitializeFrameworkUnits();
  InitializeUnits();
  ui::TApplication& app = ui::Application();
  app.Title = u"pBrelmor";
  if (!app.HasDisplay()) {
    std::fprintf(stderr, "brelmor: cannot open the display (is DISPLAY set?)\n");
    return 1;
  }
  TForm1 form;
  app.MainForm = &form;
  form.Show();
  app.Run();
  app.MainForm = nullptr;
  return 0;
}
