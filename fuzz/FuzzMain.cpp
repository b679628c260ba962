// The libFuzzer entry of a program with exactly one target.
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Target& target = [] {
    if (fuzz::Targets().size() != 1) {
      std::fprintf(stderr, "fuzz program with %zu targets instead of one\n", fuzz::Targets().size());
      std::abort();
    }
    return fuzz::Targets().front();
  }();
  fuzz::RunOne(target, data, size);
  return 0;
}
