// One fuzz target: a reader of outside input fed with arbitrary bytes.
//
// A target file defines its body with TAVRIK_FUZZ_TARGET(Name) { ... },
// reading (const uint8_t* Data, size_t Size). The body may fail with the
// framework's own exceptions (a reader's refusal); anything else that
// escapes, and every crash or sanitizer report, is a fault.
//
// Each target is linked into its own libFuzzer program (fuzz_<Name>, built
// with -DTAVRIK_FUZZ=ON and clang), and all of them into the test program
// that feeds every file of fuzz/corpus/<Name>/ and
// fuzz/corpus/regressions/<Name>/ to its target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using TargetBody = void (*)(const uint8_t* data, size_t size);

struct Target {
  const char* Name;
  TargetBody Body;
};

// Every target linked into this program, in no particular order.
std::vector<Target>& Targets();

struct Registrar {
  Registrar(const char* name, TargetBody body) { Targets().push_back({name, body}); }
};

// Runs a target's body on one input, swallowing the framework's own
// exceptions (the reader refused the input); anything else propagates.
void RunOne(const Target& target, const uint8_t* data, size_t size);

// Reads bytes from the input as a fuzzer would feed several values: a
// byte, a number, then the rest as text.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return uint16_t(Byte() | (Byte() << 8)); }
  bool Bool() { return Byte() & 1; }
  // Up to max bytes (stops early at the end of the input).
  std::string Bytes(size_t max) {
    size_t n = std::min(max, size_ - pos_);
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  // A piece whose length comes from the next byte.
  std::string Piece() { return Bytes(Byte()); }
  std::string Rest() { return Bytes(size_ - pos_); }
  size_t Left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Lets the program connect to this loopback port; every other connection
// (and every name lookup but numeric addresses and "localhost") is refused.
void AllowConnections(uint16_t port);

// A private folder of this process for the files a target writes (created
// once, under $TMPDIR or /tmp).
const std::string& ScratchFolder();

}  // namespace fuzz

#define TAVRIK_FUZZ_TARGET(Name)                                                \
  static void FuzzBody_##Name(const uint8_t* Data, size_t Size);                \
  static const ::fuzz::Registrar fuzzRegistrar_##Name(#Name, &FuzzBody_##Name); \
  static void FuzzBody_##Name([[maybe_unused]] const uint8_t* Data, [[maybe_unused]] size_t Size)
