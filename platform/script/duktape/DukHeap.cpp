/*
 * Duktape's allocation calls come here with the heap's TDukLimits as user data, and the bytes are
 * booked against its cap before the C library is asked for memory. The size of each block is kept
 * in front of it, so freeing or resizing can correct the count. CreateLimitedHeap copies the
 * global cap into the limits, so changing the cap later leaves existing heaps as they are.
 */
#include "platform/script/duktape/DukHeap.h"

#include <cstdlib>
#include <cstring>

namespace {

std::atomic<size_t> heapLimit{kDefaultScriptHeapLimit};

// Each block starts with its size, in a header that keeps the block aligned.
constexpr size_t kHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

}  // namespace

// The allocation functions of the limited heaps.
struct TDukAllocator {
  // Books the bytes or refuses them, in one atomic step. The test subtracts instead of adding, so
  // used + more cannot overflow: with a cap of 100 and 90 used, 20 more fails because 90 > 80.
  static bool Reserve(TDukLimits* limits, size_t more) {
    size_t used = limits->FUsed.load(std::memory_order_relaxed);
    do {
      if (more > limits->FLimit || used > limits->FLimit - more) {
        limits->MemoryExhausted = true;
        return false;
      }
    } while (!limits->FUsed.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    return true;
  }
  static void Release(TDukLimits* limits, size_t less) { limits->FUsed.fetch_sub(less, std::memory_order_relaxed); }
  static size_t SizeOf(void* block) {
    size_t size;
    std::memcpy(&size, static_cast<char*>(block) - kHeader, sizeof size);
    return size;
  }

  static void* Alloc(void* udata, duk_size_t size) {
    auto* limits = static_cast<TDukLimits*>(udata);
    if (size == 0) return nullptr;
    if (!Reserve(limits, size)) return nullptr;
    auto* raw = static_cast<char*>(std::malloc(kHeader + size));
    if (!raw) {
      // Takes the booking back. MemoryExhausted stays unset here, as the cap was not the cause.
      Release(limits, size);
      return nullptr;
    }
    std::memcpy(raw, &size, sizeof size);
    return raw + kHeader;
  }
  static void Free(void* udata, void* block) {
    if (!block) return;
    // The size must be read before the block is freed. The header itself is never counted.
    Release(static_cast<TDukLimits*>(udata), SizeOf(block));
    std::free(static_cast<char*>(block) - kHeader);
  }
  static void* Realloc(void* udata, void* block, duk_size_t size) {
    auto* limits = static_cast<TDukLimits*>(udata);
    if (!block) return Alloc(udata, size);
    if (size == 0) {
      Free(udata, block);
      return nullptr;
    }
    const size_t old = SizeOf(block);
    // Growth is booked before the realloc, shrinking is released only after it, so a failure
    // leaves the count matching the old block.
    if (size > old && !Reserve(limits, size - old)) return nullptr;
    auto* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeader, kHeader + size));
    if (!raw) {
      if (size > old) Release(limits, size - old);
      return nullptr;  // the old block stays as it was
    }
    if (size < old) Release(limits, old - size);
    std::memcpy(raw, &size, sizeof size);
    return raw + kHeader;
  }
};

void SetScriptHeapLimit(size_t bytes) { heapLimit = bytes ? bytes : kDefaultScriptHeapLimit; }
size_t ScriptHeapLimit() { return heapLimit; }

duk_context* CreateLimitedHeap(TDukLimits* limits, duk_fatal_function fatal) {
  // These must be set before duk_create_heap, which already allocates through them. The limits
  // must outlive the heap.
  limits->FLimit = heapLimit;
  limits->FUsed = 0;
  limits->MemoryExhausted = false;
  return duk_create_heap(TDukAllocator::Alloc, TDukAllocator::Realloc, TDukAllocator::Free, limits, fatal);
}

// Named by DUK_USE_EXEC_TIMEOUT_CHECK in our duk_config.h.
extern "C" int tavrik_duk_exec_timeout_check(void* udata) {
  auto* limits = static_cast<TDukLimits*>(udata);
  return limits && limits->TimedOut() ? 1 : 0;
}
