// The life of one exchange: its state's moves, its clock, and the end of
// its framework request.
#include "host/WebExchange.h"

#include <cassert>

namespace {

using TState = TWebHost::TExchange::TState;

// The moves an exchange's life allows (host/WebExchange.h).
[[maybe_unused]] bool Allowed(TState from, TState to) {
  switch (from) {
    case TState::ReadHead:
      return to == TState::ReadBody || to == TState::Writing || to == TState::Done;
    case TState::ReadBody:
      return to == TState::Queued || to == TState::Writing || to == TState::Done;
    case TState::Queued:
      return to == TState::Running || to == TState::Done;
    case TState::Running:
      return to == TState::Writing || to == TState::Done;
    case TState::Writing:
      return to == TState::Done;
    case TState::Done:
      return false;
  }
  return false;
}

}  // namespace

void TWebHost::TExchange::Enter(TState next) {
  std::lock_guard own(StateLock);
  // A request run on its loop's thread after the turn keeps its connection
  // unsuspended, which may go away before the run starts: the run finds it Done.
  if (FState == TState::Done && next == TState::Running) return;
  assert(Allowed(FState, next) && "an exchange's state moves only as its life allows");
  if (FState == TState::ReadHead) FStart = TClock::now();
  if (next == TState::Writing) FWriting = FState == TState::ReadHead ? FStart : TClock::now();
  if (next == TState::Queued) FAdmitted = true;
  FState = next;
}

TWebHost::TExchange::TClock::duration TWebHost::TExchange::SinceStart(TClock::time_point now) const {
  std::lock_guard own(StateLock);
  return FState == TState::ReadHead ? TClock::duration::zero() : now - FStart;
}

TWebHost::TExchange::TClock::duration TWebHost::TExchange::SinceWriting(TClock::time_point now) const {
  std::lock_guard own(StateLock);
  return now - FWriting;
}

void TWebHost::TExchange::EndWork() {
  Channel->SetOnClose(nullptr);
  {
    std::lock_guard own(Lock);
    Request = nullptr;
  }
  Work.reset();
}
