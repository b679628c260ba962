#pragma once
// The slot of a dictionary name in a small table of 2^Bits slots kept by
// its address: the names lie next to one another in the dictionary's pools,
// so the address is spread by a multiplication before it is cut.
#include <cstddef>
#include <cstdint>

namespace xml {

inline size_t NameSlot(const void* name, unsigned bits) {
  return size_t((uint64_t(reinterpret_cast<uintptr_t>(name)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

}  // namespace xml
