/*
 * Implements a byte block that tracks two lengths: the capacity, which is what is allocated, and
 * the size, which is how much counts as content. Range checks go against the capacity, so bytes
 * beyond the size can be read and written. Copies between buffers funnel into one routine and both
 * text setters into another, and these two enlarge the block when needed; the remaining writers
 * raise an error unless the capacity was set beforehand. Growth can move the block, so a pointer
 * obtained from it is valid only until the capacity next changes.
 */
#include "foundation/Buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/win/Streams.h"

TBuffer::~TBuffer() { std::free(FData); }

int32_t TBuffer::AddRef() { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t TBuffer::Release() {
  // The acquire-release order makes writes done by other threads before their own release visible
  // to the thread that deletes. The count is kept in a local because the object no longer exists
  // when it is returned.
  int32_t n = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) delete this;
  return n;
}

void TBuffer::Check(const char* method, int64_t position, int64_t count) const {
  // The sum is formed in 64 bits, so a position near the 32-bit maximum cannot wrap around and
  // pass. A zero count is accepted at a position equal to the capacity.
  if (position >= 0 && count >= 0 && position + count <= FCapacity) return;
  throw EBufferError(u"TBuffer." + W(method) + u" - Range out of bounds: position " + IntToStrW(position) +
                     u", count " + IntToStrW(count) + u", capacity " + IntToStrW(FCapacity));
}

// Leaves FSize alone, so after shrinking the size may exceed the capacity; GetAsString and
// GetAsWideString then raise through their check.
void TBuffer::SetCapacity(int32_t capacity) {
  // A negative count always fails the check, so this call serves purely to raise the error.
  if (capacity < 0) Check("SetCapacity", 0, capacity);
  if (capacity == FCapacity) return;
  if (capacity == 0) {
    std::free(FData);
    FData = nullptr;
  } else {
    // The result goes into a temporary because a failed realloc leaves the old block allocated;
    // FData and FCapacity then still describe it.
    void* p = std::realloc(FData, size_t(capacity));
    if (!p) throw std::bad_alloc();
    FData = static_cast<uint8_t*>(p);
    // FCapacity still holds the old value here, which marks where the new bytes begin. It must
    // therefore be updated last.
    if (capacity > FCapacity) std::memset(FData + FCapacity, 0, size_t(capacity - FCapacity));
  }
  FCapacity = capacity;
}

// Sets the content length only and accepts values above the capacity; what reads up to the size
// checks it later.
void TBuffer::SetSize(int32_t size) {
  if (size < 0) Check("SetSize", 0, size);
  FSize = size;
}

void TBuffer::Fill(int32_t count, uint8_t value) {
  if (count == 0) count = FCapacity;
  Check("Fill", 0, count);
  if (count > 0) std::memset(FData, value, size_t(count));
}

// The current size is the write position. Appending a buffer to itself works: with size 3, bytes 0
// to 2 are copied to 3 to 5 and the size becomes 6.
void TBuffer::AppendBuffer(IBuffer& source) { WriteBuffer(source, FSize, source.GetSize()); }

void TBuffer::WriteBuffer(IBuffer& source, int32_t position, int32_t length) {
  CopyBuffer(source, 0, position, length);
}

void TBuffer::AssignBuffer(IBuffer& source) { CopyBuffer(source, 0, 0, source.GetSize()); }

// Size only grows here. With size 10 and capacity 16, four bytes at 2 leave the size at 10, at 8
// they make it 12, and at 14 both size and capacity become 18. The capacity grows to exactly the
// end needed, so repeated appends may reallocate each time.
void TBuffer::CopyBuffer(IBuffer& source, int32_t sourcePosition, int32_t destPosition, int32_t length) {
  if (sourcePosition < 0 || length < 0 || int64_t(sourcePosition) + length > source.GetCapacity())
    throw EBufferError(u"TBuffer.CopyBuffer - Range out of bounds: source position " + IntToStrW(sourcePosition) +
                       u", length " + IntToStrW(length) + u", source capacity " + IntToStrW(source.GetCapacity()));
  if (destPosition < 0) Check("CopyBuffer", destPosition, length);
  int64_t end = int64_t(destPosition) + length;
  // A capacity is a 32-bit value, so an end beyond that range always fails the check; the
  // narrowing casts below depend on this.
  if (end > INT32_MAX) Check("CopyBuffer", destPosition, length);
  if (end > FCapacity) {
    SetCapacity(int32_t(end));
    FSize = int32_t(end);
  } else if (end > FSize) {
    FSize = int32_t(end);
  }
  // Taken after the growth, which may move this buffer's own block.
  const uint8_t* from = static_cast<const uint8_t*>(source.GetData());
  // Source and destination may be the same buffer with overlapping ranges, which memmove permits
  // and memcpy does not.
  if (length > 0) std::memmove(FData + destPosition, from + sourcePosition, size_t(length));
}

void TBuffer::CopyTo(void* dest, int32_t count) {
  Check("CopyTo", 0, count);
  if (count > 0) std::memcpy(dest, FData, size_t(count));
}

int32_t TBuffer::WriteToStream(TStream& stream, int32_t count) {
  Check("WriteToStream", 0, count);
  return stream.Write(FData, count);
}

AnsiString TBuffer::GetAsString() {
  Check("GetAsString", 0, FSize);
  return AnsiString(reinterpret_cast<const char*>(FData), size_t(FSize));
}

// The length is a limit, not a demand. With the bytes "ab", 0, "cd", 0, a call with (0, 0) returns
// "ab" and one with (3, 1) returns "c". A position equal to the capacity gives an empty text.
AnsiString TBuffer::GetString(int32_t position, int32_t length) {
  Check("GetString", position, 0);
  if (length == 0) length = FCapacity;
  if (length < 0) Check("GetString", position, length);
  const char* start = reinterpret_cast<const char*>(FData) + position;
  size_t avail = size_t(FCapacity - position);
  const void* zero = avail ? std::memchr(start, 0, avail) : nullptr;
  size_t n = zero ? size_t(static_cast<const char*>(zero) - start) : avail;
  if (n > size_t(length)) n = size_t(length);
  return AnsiString(start, n);
}

WideString TBuffer::GetAsWideString() {
  Check("GetAsWideString", 0, FSize);
  // An odd last byte is dropped: size 5 yields two characters. Each pair is read low byte first,
  // so 41 04 becomes 0x0441.
  WideString r(size_t(FSize / 2), u'\0');
  for (size_t i = 0; i < r.size(); ++i) r[i] = char16_t(FData[2 * i] | (FData[2 * i + 1] << 8));
  return r;
}

uint8_t TBuffer::GetByte(int32_t position) {
  Check("GetByte", position, 1);
  return FData[position];
}

uint16_t TBuffer::GetWord(int32_t position) {
  Check("GetWord", position, 2);
  return uint16_t(FData[position] | (FData[position + 1] << 8));
}

int32_t TBuffer::GetLongInt(int32_t position) {
  Check("GetLongInt", position, 4);
  const uint8_t* p = FData + position;
  // Bytes are widened to unsigned before shifting, so a top byte of 0x80 or more does not overflow
  // a signed int. FE FF FF FF gives -2.
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Does not grow the block: the length must fit the present capacity, and it then becomes the size.
void TBuffer::SetData(const void* source, int32_t length) {
  Check("SetData", 0, length);
  if (length > 0) std::memmove(FData, source, size_t(length));
  FSize = length;
}

void TBuffer::ReadFromStream(TStream& stream, int32_t count) {
  Check("ReadFromStream", 0, count);
  // The size becomes what the stream reports as read, so a short read gives a smaller size than
  // count.
  FSize = count > 0 ? stream.Read(FData, count) : 0;
}

// The terminator is stored behind the content and not counted in the size: "abc" with a one-byte
// terminator needs capacity 4 and sets size 3. An overflow is reported under the name SetAsString
// for both text setters.
void TBuffer::StoreText(const void* bytes, int32_t length, int32_t terminator) {
  int64_t need = int64_t(length) + terminator;
  if (need > INT32_MAX) Check("SetAsString", 0, need);
  if (need > FCapacity) SetCapacity(int32_t(need));
  FSize = length;
  if (length > 0) std::memcpy(FData, bytes, size_t(length));
  std::memset(FData + length, 0, size_t(terminator));
}

void TBuffer::SetAsString(const AnsiString& text) { StoreText(text.data(), int32_t(text.size()), 1); }

void TBuffer::SetAsWideString(const WideString& text, bool asUtf16) {
  if (!asUtf16) {
    AnsiString bytes = WideToAnsi(text);
    StoreText(bytes.data(), int32_t(bytes.size()), 1);
    return;
  }
  // Units are laid out low byte first whatever the machine's byte order, matching what
  // GetAsWideString reads back. "A" is stored as 41 00 plus two zero bytes, with size 2.
  std::string bytes(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = char(text[i] & 0xFF);
    bytes[2 * i + 1] = char(text[i] >> 8);
  }
  StoreText(bytes.data(), int32_t(bytes.size()), 2);
}

// Like the word and integer setters, this changes bytes within the capacity but never the size.
void TBuffer::SetByte(int32_t position, uint8_t value) {
  Check("SetByte", position, 1);
  FData[position] = value;
}

void TBuffer::SetWord(int32_t position, uint16_t value) {
  Check("SetWord", position, 2);
  FData[position] = uint8_t(value);
  FData[position + 1] = uint8_t(value >> 8);
}

void TBuffer::SetLongInt(int32_t position, int32_t value) {
  Check("SetLongInt", position, 4);
  uint32_t v = uint32_t(value);
  // Writes the lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) FData[position + i] = uint8_t(v >> (8 * i));
}
