// The process-wide state of the foundation, created by the host at start-up
// and freed at shutdown.
//
// StartFoundation takes the counter frequency (and refuses to start without
// one, as every tick conversion divides by it), the start-up pair
// StartTicks/StartDateTime, and creates LogSettings, FileWriteBuffer with
// its flusher thread, ThreadRegistry, FileStats and GZipStats. Call it before
// the first request and before any framework thread; call StopFoundation
// after the last request has ended. StopFoundation waits, at most
// StopWaitMs, for the listed framework threads (self-freeing ones may still
// be running) to end, stops the flusher after a last pass, and takes the
// state away. When a listed thread is still running then, the state is kept
// (never freed) so what that thread reads stays valid; the thread unlists
// itself from nothing (ThreadRegistry). The running-request list, its lock
// and the request counter are static and always present.
#pragma once

#include <cstdint>

#include "foundation/Trace.h"
#include "platform/com/StdXML.h"

struct TFoundationOptions {
  TLogSettings Log;               // copied into LogSettings
  uint32_t FlushPeriodMs = 1000;  // period of the deferred writer's flusher
  int32_t FirstThreadID = 0;      // ThreadRegistry's first number
  uint32_t StopWaitMs = 10000;    // StopFoundation's wait for listed threads
};

// Raises EInvalidOperation when already started, or when the performance
// counter reports no frequency.
void StartFoundation(const TFoundationOptions& options = {});
void StopFoundation();
bool FoundationStarted();

// The culture definitions (one Culture element per culture under the
// current node) and the language definitions (one element per language,
// named like it, holding its month and day names). The host sets them
// before the first request; request threads only read them.
extern TComPtr<IXMLCursor> CultureDoc;
extern TComPtr<IXMLCursor> LanguageMap;
