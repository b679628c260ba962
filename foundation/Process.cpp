/*
 * Builds the foundation's services inside one owning state object and publishes plain pointers to
 * them in globals. Stopping waits for the listed threads first, then stops the flusher, clears the
 * globals and at last frees or retires the state. A retired state leaves the slot empty, so the
 * foundation can be started again.
 */
#include "foundation/Process.h"

#include <memory>
#include <vector>

#include "foundation/Stats.h"
#include "foundation/Threads.h"
#include "platform/win/Exceptions.h"

TComPtr<IXMLCursor> CultureDoc;
TComPtr<IXMLCursor> LanguageMap;

namespace {

struct TFoundationState {
  uint32_t stopWaitMs = 0;
  std::unique_ptr<TLogSettings> log;
  std::unique_ptr<TFileWriteBuffer> buffer;
  // Declared after the buffer it refers to: members are destroyed in reverse order, so the flusher
  // goes first.
  std::unique_ptr<TFileWriteFlusher> flusher;
  std::unique_ptr<TThreadRegistry> threads;
  std::unique_ptr<TStats> fileStats, gzipStats;
};

std::unique_ptr<TFoundationState> state;
// States whose threads outlived StopFoundation: kept for the rest of the process.
std::vector<std::unique_ptr<TFoundationState>> retired;

}  // namespace

void StartFoundation(const TFoundationOptions& options) {
  // Both refusals come before the first global is written, so a refused start changes nothing.
  if (state) throw EInvalidOperation(u"The foundation is already started");
  int64_t frequency = QueryPerformanceFrequency();
  if (frequency <= 0) throw EInvalidOperation(u"The performance counter reports no frequency");
  TicksPerSecond = frequency;
  StartTicks = GetTicks();
  StartDateTime = Now();
  ProcessorCount = GetProcessorCount();

  auto s = std::make_unique<TFoundationState>();
  s->stopWaitMs = options.StopWaitMs;
  s->log = std::make_unique<TLogSettings>(options.Log);
  s->buffer = std::make_unique<TFileWriteBuffer>();
  s->threads = std::make_unique<TThreadRegistry>(options.FirstThreadID);
  s->fileStats = std::make_unique<TStats>();
  s->gzipStats = std::make_unique<TStats>();
  s->flusher = std::make_unique<TFileWriteFlusher>(*s->buffer, options.FlushPeriodMs);
  LogSettings = s->log.get();
  FileWriteBuffer = s->buffer.get();
  FileStats = s->fileStats.get();
  GZipStats = s->gzipStats.get();
  {
    // Threads that take this lock see either no registry or a fully built one.
    TLock lock(ThreadRegistryLock);
    ThreadRegistry = s->threads.get();
  }
  s->flusher->Start();
  state = std::move(s);
}

void StopFoundation() {
  if (!state) return;
  // Self-freeing threads (HTTP, SOAP, mail, sockets) may still be at work:
  // they trace and book while they end.
  bool ended = state->threads->WaitUntilEmpty(state->stopWaitMs);
  // Stopped only after the wait, so that writes buffered by ending threads can still reach its
  // last pass.
  state->flusher->Stop();
  {
    TLock lock(ThreadRegistryLock);
    ThreadRegistry = nullptr;
  }
  LogSettings = nullptr;
  FileWriteBuffer = nullptr;
  FileStats = nullptr;
  GZipStats = nullptr;
  if (ended) state.reset();
  else retired.push_back(std::move(state));
}

bool FoundationStarted() { return state != nullptr; }
