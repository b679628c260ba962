// The gzip reader: members, header fields, trailers, and what is not gzip.
#include <cstring>

#include "foundation/GZip.h"
#include "fuzz/FuzzTarget.h"

namespace {

struct Source {
  const uint8_t* data;
  size_t size, pos = 0;
  int32_t step;
};

// Hands the input out in pieces of the chosen size, as a network peer would.
int32_t Read(bool write, void* userData, void* buffer, int32_t count) {
  auto* s = static_cast<Source*>(userData);
  if (write) return 0;
  const size_t n = std::min({size_t(count), size_t(s->step), s->size - s->pos});
  std::memcpy(buffer, s->data + s->pos, n);
  s->pos += n;
  return int32_t(n);
}

}  // namespace

TAVRIK_FUZZ_TARGET(GZip) {
  fuzz::Input in(Data, Size);
  const int32_t step = 1 + in.Byte() * 64;
  const int32_t piece = 1 + in.Word() % 8192;
  const std::string bytes = in.Rest();
  Source source{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, step};
  TGZipStream* gz = gzopenCallBack(&source, Read, "r", 0);
  if (!gz) return;
  std::string buffer(size_t(piece), '\0');
  size_t total = 0;
  // A small input may inflate a great deal: a few megabytes are enough.
  while (total < (8u << 20)) {
    const int32_t n = gzreadCallBack(&source, Read, gz, piece, buffer.data());
    if (n <= 0) break;
    total += size_t(n);
  }
  gzCloseCallBack(&source, Read, gz);
}
