// Starting an outside program (the HTML-to-PDF converter) without a shell:
// the program path and every argument go to exec as they are, so no text
// of a request can become a command.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/Text.h"

// Splits configured options at blanks; a part in double quotes keeps its
// blanks (the quotes are dropped).
std::vector<WideString> SplitProgramOptions(const WideString& Options);

// What a run adds to the server's environment (NAME=value entries, which
// replace the server's own of the same name), and the file (Windows or
// POSIX path) that receives the program's standard error; empty: the
// server's.
struct TProgramIO {
  std::vector<WideString> Environment;
  WideString ErrorFile;
};

// Starts Program (a Windows or POSIX path) with Args in the working folder
// Folder and waits for it at most TimeoutMs. True when it ended within that
// time. A program still running then is stopped and reaped, with every
// process of its group (it runs in a group of its own), so that no
// converter outlives its conversion. A failed start (missing program, no
// permission, bad folder, an error file that cannot be written) raises
// EOSError with the system's text.
bool RunProgram(const WideString& Program, const std::vector<WideString>& Args, const WideString& Folder,
                uint32_t TimeoutMs, const TProgramIO& IO = {});

// One run of the HTML-to-PDF converter: at most Limit (below 1: one) run at
// once in the process; the constructor waits at most TimeoutMs for a free
// one and raises Exception "No PDF conversion ended within ..." when none
// comes. The destructor gives it back.
class TProgramSlot {
 public:
  TProgramSlot(int64_t Limit, uint32_t TimeoutMs);
  ~TProgramSlot();
  TProgramSlot(const TProgramSlot&) = delete;
  TProgramSlot& operator=(const TProgramSlot&) = delete;
};
