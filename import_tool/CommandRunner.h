// Starts outside programs, as the shell's "Open" verb does. The import run
// starts "iisReset" through it. There is no IIS here: the command a program
// name stands for is a setting, and without one the request is only logged.
#pragma once

#include <functional>

#include "platform/win/Text.h"

struct TImportSettings {
  // Shell command run for "iisReset"; empty = log the request, start nothing.
  // The program reads it from BRELMOR_IISRESET_COMMAND.
  WideString IisResetCommand;
};
TImportSettings& ImportSettings();

class TCommandRunner {
 public:
  virtual ~TCommandRunner() = default;
  // Starts Program without parameters or working folder and does not wait.
  virtual void Open(const WideString& program);
};
TCommandRunner& CommandRunner();
void SetCommandRunner(TCommandRunner* runner);  // nullptr restores the default

// Where the default runner writes its requests (stderr by default).
void SetCommandLog(std::function<void(const WideString&)> log);
