/*
 * Reads and writes gzip data through a callback that moves the raw bytes, so the compressed side
 * can be any source or target. zlib runs in raw mode here, which leaves the gzip header, CRC and
 * length trailer to this code. An open call parses or writes the first header, read or write calls
 * then pass blocks through the shared buffer, and the close call finishes the data and frees the
 * stream. A failure is kept in the stream's status and reported by later calls. GZipCompressStream
 * runs this sequence over two TStream objects.
 */
#include "foundation/GZip.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/win/Exceptions.h"
#include "platform/win/Streams.h"

namespace {

constexpr int kBufferSize = 16384;
// Negative values are failures. The numbers match zlib's own codes, so a deflate result can be
// stored in status directly.
constexpr int kStatusOk = 0, kStatusEnd = 1, kStatusIo = -1, kStatusData = -3;
constexpr int kEof = -1;

}  // namespace

// State of one open stream, created by gzopenCallBack and freed by gzCloseCallBack. The buffer
// holds compressed input in mode 'r' and pending compressed output in mode 'w'.
struct TGZipStream {
  char mode = 0;
  z_stream z{};
  bool zReady = false;
  uint8_t buffer[kBufferSize];
  uint32_t crc = 0;
  int status = kStatusOk;
  bool endOfInput = false;
  bool transparent = false;
  uint64_t totalIn = 0;    // mode 'w': every byte given
  uint32_t memberOut = 0;  // mode 'r': uncompressed bytes of the current member
  void* userData = nullptr;
  GZipCallback callback = nullptr;

  // ---- reading ----
  // Refills the input buffer once; false at the end of the input or on an error.
  bool Refill() {
    // The end is sticky: once the callback has returned zero or less, it is not asked again.
    if (endOfInput) return false;
    int32_t n = callback(false, userData, buffer, kBufferSize);
    if (n <= 0) {
      endOfInput = true;
      if (n < 0) status = kStatusIo;
      return false;
    }
    z.next_in = buffer;
    z.avail_in = uInt(n);
    return true;
  }

  // The next input byte; kEof (and eofHit set) at the end of the input.
  int GetByte() {
    if (z.avail_in == 0 && !Refill()) {
      eofHit = true;
      return kEof;
    }
    --z.avail_in;
    return *z.next_in++;
  }
  // Stays set until cleared, so a caller clears it, takes several bytes and tests once afterwards.
  bool eofHit = false;

  // Makes at least two bytes available at the front of the buffer, if the input has them.
  void Peek2() {
    if (z.avail_in >= 2 || endOfInput) return;
    // A lone byte left at the end of the buffer moves to the front, so that the next read can be
    // appended right behind it.
    if (z.avail_in == 1) {
      buffer[0] = *z.next_in;
    }
    z.next_in = buffer;
    while (z.avail_in < 2 && !endOfInput) {
      int32_t n = callback(false, userData, buffer + z.avail_in, kBufferSize - int32_t(z.avail_in));
      if (n <= 0) {
        endOfInput = true;
        if (n < 0) status = kStatusIo;
        break;
      }
      z.avail_in += uInt(n);
    }
  }

  // Reads a member header. first: a non-gzip start makes the stream
  // transparent; later: it ends the data (what trails the last member is ignored).
  void CheckHeader(bool first) {
    Peek2();
    if (status < 0) return;
    if (z.avail_in < 2 || z.next_in[0] != 0x1F || z.next_in[1] != 0x8B) {
      // A single byte that cannot be a gzip start is still passed through; an empty input ends at
      // once.
      if (first && z.avail_in > 0) {
        transparent = true;
      } else {
        status = kStatusEnd;
      }
      return;
    }
    z.next_in += 2;
    z.avail_in -= 2;
    eofHit = false;
    int method = GetByte();
    int flags = GetByte();
    if (eofHit || method != Z_DEFLATED || (flags & 0xE0) != 0) {
      if (status == kStatusOk) status = kStatusData;
      return;
    }
    // Skips the modification time, the extra flags and the system byte.
    for (int i = 0; i < 6; ++i) GetByte();
    if (flags & 0x04) {
      int lo = GetByte(), hi = GetByte();
      // The length is little-endian: bytes 05 01 skip 261 bytes. The eofHit test stops the loop
      // when the input ends early.
      for (int len = (lo & 0xFF) | (hi & 0xFF) << 8; len > 0 && !eofHit; --len) GetByte();
    }
    if (flags & 0x08)
      while (!eofHit && GetByte() != 0) {}
    if (flags & 0x10)
      while (!eofHit && GetByte() != 0) {}
    if (flags & 0x02) {
      GetByte();
      GetByte();
    }
    // Running out of input inside the header.
    if (eofHit && status == kStatusOk) status = kStatusData;
  }

  // Least significant byte first: 78 56 34 12 gives 0x12345678. At the end of the input the result
  // is meaningless, so the caller must test eofHit.
  uint32_t GetLong() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(GetByte() & 0xFF) << (8 * i);
    return v;
  }

  // ---- writing ----
  bool WriteOut(const void* data, int32_t count) {
    if (count <= 0) return true;
    // A partial write counts as a failure, since the rest is not retried.
    if (callback(true, userData, const_cast<void*>(data), count) != count) {
      status = kStatusIo;
      return false;
    }
    return true;
  }
};

// userData must have been passed as a TStream pointer, because the cast back from void is
// unchecked.
int32_t GZipStreamCallback(bool write, void* userData, void* buffer, int32_t count) {
  auto* stream = static_cast<TStream*>(userData);
  if (!stream) return 0;
  return write ? stream->Write(buffer, count) : stream->Read(buffer, count);
}

TGZipStream* gzopenCallBack(void* userData, GZipCallback callback, const char* mode, uint8_t flagByte) {
  if (!userData || !mode || !callback) return nullptr;
  char direction = 0;
  int level = Z_DEFAULT_COMPRESSION;
  int strategy = Z_DEFAULT_STRATEGY;
  // Letters may come in any order and the last of a kind wins; unknown characters are skipped. "w9
  // " means writing at level 9.
  for (const char* p = mode; *p; ++p) {
    if (*p == 'r' || *p == 'w') direction = *p;
    else if (*p >= '0' && *p <= '9') level = *p - '0';
    else if (*p == 'f') strategy = Z_FILTERED;
    else if (*p == 'h') strategy = Z_HUFFMAN_ONLY;
  }
  if (!direction) return nullptr;
  auto s = std::make_unique<TGZipStream>();
  s->mode = direction;
  s->userData = userData;
  s->callback = callback;
  s->crc = uint32_t(crc32(0L, Z_NULL, 0));
  if (direction == 'w') {
    // Negative window bits select raw deflate, without zlib's own header and checksum.
    if (deflateInit2(&s->z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) return nullptr;
    s->zReady = true;
    s->z.next_out = s->buffer;
    s->z.avail_out = kBufferSize;
    const uint8_t header[10] = {0x1F, 0x8B, Z_DEFLATED, flagByte, 0, 0, 0, 0, 0, 0};
    // A failed write does not fail the open; the status makes the first gzwriteCallBack return -1.
    s->WriteOut(header, sizeof header);
  } else {
    if (inflateInit2(&s->z, -MAX_WBITS) != Z_OK) return nullptr;
    s->zReady = true;
    s->z.next_in = s->buffer;
    s->z.avail_in = 0;
    s->CheckHeader(true);
  }
  return s.release();
}

int32_t gzreadCallBack(void* userData, GZipCallback callback, TGZipStream* s, int32_t count, void* buffer) {
  if (!s || s->mode != 'r') return -2;
  if (s->status == kStatusData || s->status == kStatusIo) return -1;
  if (s->status == kStatusEnd || count <= 0) return 0;
  s->userData = userData;
  s->callback = callback;
  auto* out = static_cast<uint8_t*>(buffer);

  // The header check has already taken bytes into the buffer, so these go out first; the rest is
  // read straight into the caller's memory.
  if (s->transparent) {
    int32_t n = int32_t(std::min<uInt>(s->z.avail_in, uInt(count)));
    std::memcpy(out, s->z.next_in, size_t(n));
    s->z.next_in += n;
    s->z.avail_in -= uInt(n);
    while (n < count && !s->endOfInput) {
      int32_t got = callback(false, userData, out + n, count - n);
      if (got <= 0) {
        s->endOfInput = true;
        if (got < 0) s->status = kStatusIo;
        break;
      }
      n += got;
    }
    if (n == 0) {
      if (s->status == kStatusIo) return -1;
      s->status = kStatusEnd;
    }
    return n;
  }

  s->z.next_out = out;
  s->z.avail_out = uInt(count);
  uint8_t* start = out;  // first byte not yet in the CRC
  while (s->z.avail_out > 0 && s->status == kStatusOk) {
    // At a plain end of input inflate is still called, since it may hold output not yet delivered.
    // Only a read error stops here.
    if (s->z.avail_in == 0 && !s->Refill() && s->status < 0) break;
    uInt before = s->z.avail_out;
    int r = inflate(&s->z, Z_NO_FLUSH);
    s->memberOut += uint32_t(before - s->z.avail_out);
    if (r == Z_STREAM_END) {
      // The CRC must be completed for this member before its trailer is compared; start then moves
      // on, so the next member's bytes are counted separately.
      s->crc = uint32_t(crc32(s->crc, start, uInt(s->z.next_out - start)));
      start = s->z.next_out;
      s->eofHit = false;
      uint32_t crc = s->GetLong();
      uint32_t length = s->GetLong();
      if (s->status < 0) break;
      // Both lengths are modulo 2^32: a member of 4 GiB plus 5 bytes matches a stored 5.
      if (s->eofHit || crc != s->crc || length != s->memberOut) {
        s->status = kStatusData;
        break;
      }
      s->CheckHeader(false);
      if (s->status == kStatusOk) {
        // Another member follows, so decoding, CRC and length start afresh while the output
        // continues in the same caller buffer.
        inflateReset(&s->z);
        s->crc = uint32_t(crc32(0L, Z_NULL, 0));
        s->memberOut = 0;
      }
    } else if (r == Z_BUF_ERROR) {
      // No progress: the input ended inside a member.
      if (s->endOfInput && s->z.avail_in == 0) s->status = kStatusData;
    } else if (r != Z_OK) {
      s->status = kStatusData;
    }
  }
  s->crc = uint32_t(crc32(s->crc, start, uInt(s->z.next_out - start)));
  int32_t delivered = count - int32_t(s->z.avail_out);
  // Bytes decoded before a failure are delivered first; the next call then returns -1.
  if (delivered == 0 && s->status < 0) return -1;
  return delivered;
}

int32_t gzwriteCallBack(void* userData, GZipCallback callback, TGZipStream* s, int32_t count, const void* buffer) {
  if (!s || s->mode != 'w') return -2;
  if (s->status < 0) return -1;
  if (count <= 0) return 0;
  s->userData = userData;
  s->callback = callback;
  s->z.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
  s->z.avail_in = uInt(count);
  while (s->z.avail_in != 0) {
    // Emptying the full buffer first gives deflate room to make progress on each call.
    if (s->z.avail_out == 0) {
      if (!s->WriteOut(s->buffer, kBufferSize)) break;
      s->z.next_out = s->buffer;
      s->z.avail_out = kBufferSize;
    }
    int r = deflate(&s->z, Z_NO_FLUSH);
    if (r != Z_OK) {
      s->status = r;
      break;
    }
  }
  s->crc = uint32_t(crc32(s->crc, static_cast<const Bytef*>(buffer), uInt(count)));
  s->totalIn += uint64_t(count);
  // After a failure this can be a short count rather than a negative one; the next write or the
  // close reports the error.
  return count - int32_t(s->z.avail_in);
}

int32_t gzCloseCallBack(void* userData, GZipCallback callback, TGZipStream* stream) {
  if (!stream) return -2;
  std::unique_ptr<TGZipStream> s(stream);
  s->userData = userData;
  s->callback = callback;
  int released = Z_OK;
  if (s->mode == 'w') {
    if (s->status >= 0) {
      bool done = false;
      // Each round writes what is pending, then asks deflate for more. After Z_STREAM_END one
      // further round writes the last bytes before the loop ends.
      while (true) {
        int32_t len = kBufferSize - int32_t(s->z.avail_out);
        if (len && !s->WriteOut(s->buffer, len)) break;
        s->z.next_out = s->buffer;
        s->z.avail_out = kBufferSize;
        if (done) break;
        int r = deflate(&s->z, Z_FINISH);
        if (r == Z_STREAM_END) {
          done = true;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
          s->status = r;
          break;
        }
      }
      if (s->status >= 0) {
        uint8_t trailer[8];
        // The trailer holds the length modulo 2^32, after the CRC, both little-endian.
        uint32_t length = uint32_t(s->totalIn);
        for (int i = 0; i < 4; ++i) {
          trailer[i] = uint8_t(s->crc >> (8 * i));
          trailer[4 + i] = uint8_t(length >> (8 * i));
        }
        s->WriteOut(trailer, sizeof trailer);
      }
    }
    if (s->zReady) released = deflateEnd(&s->z);
  } else if (s->zReady) {
    released = inflateEnd(&s->z);
  }
  // An earlier failure takes precedence over the result of releasing zlib's state.
  if (s->status < 0) return s->status;
  return released;
}

void GZipCompressStream(TStream& source, TStream& dest, char levelChar) {
  std::string mode = "w";
  if (levelChar) mode += levelChar;
  mode += ' ';
  // The member replaces whatever the destination held: a longer earlier
  // content must not trail after it.
  dest.SetSize(0);
  dest.SetPosition(0);
  TGZipStream* gz = gzopenCallBack(&dest, GZipStreamCallback, mode.c_str(), 0);
  if (!gz) throw Exception(u"GZipCompressStream - Cannot open gzip");
  // Closes the stream when a write fails or raises.
  struct Closer {
    TStream* dest;
    TGZipStream* gz;
    ~Closer() {
      if (gz) gzCloseCallBack(dest, GZipStreamCallback, gz);
    }
  } closer{&dest, gz};
  char block[4096];
  while (true) {
    int32_t n = source.Read(block, sizeof block);
    if (n <= 0) break;
    if (gzwriteCallBack(&dest, GZipStreamCallback, gz, n, block) < 0)
      throw Exception(u"GZipCompressStream - gzwriteCallBack");
  }
  // Cleared before the close, which frees the stream even when it fails; otherwise the destructor
  // would close it a second time.
  closer.gz = nullptr;
  if (gzCloseCallBack(&dest, GZipStreamCallback, gz) < 0) throw Exception(u"GZipCompressStream - gzCloseCallBack");
}
