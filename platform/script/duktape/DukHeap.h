// The limits of a Duktape heap: a time limit and a memory cap. Every heap of
// the program is made by CreateLimitedHeap with a TDukLimits as its user
// data: Duktape's execution-time check asks it whether the running script
// has used up its time, and every allocation of the heap is counted against
// its cap. An allocation beyond the cap fails (after a garbage collection),
// which the running script sees as a RangeError.
#pragma once

#include <atomic>
#include <cstddef>

#include "duktape.h"

struct TDukLimits {
  virtual bool TimedOut() = 0;

  // Bytes the heap holds now, and its cap.
  size_t MemoryUsed() const { return FUsed.load(std::memory_order_relaxed); }
  size_t MemoryLimit() const { return FLimit; }
  // Set when an allocation was refused; whoever reports the failure clears it.
  std::atomic<bool> MemoryExhausted{false};

 protected:
  ~TDukLimits() = default;

 private:
  friend duk_context* CreateLimitedHeap(TDukLimits* limits, duk_fatal_function fatal);
  friend struct TDukAllocator;
  std::atomic<size_t> FUsed{0};
  size_t FLimit = 0;
};

// The memory cap of every script heap made from now on, in bytes; 0 sets
// the default.
inline constexpr size_t kDefaultScriptHeapLimit = size_t(64) << 20;
void SetScriptHeapLimit(size_t bytes);
size_t ScriptHeapLimit();

// A heap with the limits as its user data and the cap of ScriptHeapLimit;
// null when it cannot be made.
duk_context* CreateLimitedHeap(TDukLimits* limits, duk_fatal_function fatal);
