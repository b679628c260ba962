/*
 * Builds the whole-buffer, size and copy operations of TStream on the virtual Read, Write and
 * Seek, then supplies those three for a string in memory and for a POSIX file descriptor. A short
 * transfer travels up as a smaller count from Read or Write, and ReadBuffer or WriteBuffer turns
 * it into an exception, which is also what stops CopyFrom. The position is the state that
 * successive calls share: FPos in memory, the kernel's file offset for a file.
 */
#include "platform/win/Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/win/Exceptions.h"
#include "platform/win/Paths.h"

int64_t TStream::Size() {
  // The old position is taken first and put back last, so that asking for the size leaves the next
  // Read or Write where it was.
  int64_t here = Seek(0, TSeekOrigin::soCurrent);
  int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(here, TSeekOrigin::soBeginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError(u"Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(u"Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  char block[8192];
  int64_t done = 0;
  while (done < count) {
    // A copy of 20000 bytes goes in blocks of 8192, 8192 and 3616. If the source ends early,
    // ReadBuffer raises and the blocks already written stay written.
    int32_t n = int32_t(std::min<int64_t>(sizeof block, count - done));
    source.ReadBuffer(block, n);
    WriteBuffer(block, n);
    done += n;
  }
  return done;
}

// ---- TMemoryStream ----------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || FPos >= int64_t(FData.size())) return 0;
  int32_t n = int32_t(std::min<int64_t>(count, int64_t(FData.size()) - FPos));
  std::memcpy(buffer, FData.data() + FPos, size_t(n));
  FPos += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // A Seek may have left FPos beyond the end; resize then fills the gap with zero bytes. At FPos
  // 10 over 4 bytes, writing 3 gives 13 bytes, of which 4 to 9 are zero.
  if (FPos + count > int64_t(FData.size())) FData.resize(size_t(FPos + count));
  std::memcpy(FData.data() + FPos, buffer, size_t(count));
  FPos += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? FPos
                                                    : int64_t(FData.size());
  FPos = std::max<int64_t>(0, base + offset);
  return FPos;
}

void TMemoryStream::SetSize(int64_t size) {
  FData.resize(size_t(std::max<int64_t>(0, size)));
  if (FPos > size) FPos = size;
}

// ---- TFileStream ------------------------------------------------------------

TFileStream::TFileStream(const WideString& fileName, Mode mode) {
  std::string path = win::MapPath(fileName);
  int flags = mode == fmOpenRead        ? O_RDONLY
              : mode == fmOpenWrite     ? O_WRONLY
              : mode == fmOpenReadWrite ? O_RDWR
                                        : O_RDWR | O_CREAT | O_TRUNC;
  FHandle = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (FHandle < 0) {
    // Saved at once, because the calls that build the message may change errno.
    int err = errno;
    WideString text = W(std::strerror(err));
    if (mode == fmCreate) throw EFCreateError(u"Cannot create file \"" + fileName + u"\". " + text);
    throw EFOpenError(u"Cannot open file \"" + fileName + u"\". " + text);
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t total = 0;
  // One read may give fewer bytes than asked, so the loop goes on until count is met, the file
  // ends or an error other than EINTR occurs; the last two show only as a short total.
  while (total < count) {
    ssize_t n = ::read(FHandle, static_cast<char*>(buffer) + total, size_t(count - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += int32_t(n);
  }
  return total;
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int32_t total = 0;
  while (total < count) {
    ssize_t n = ::write(FHandle, static_cast<const char*>(buffer) + total, size_t(count - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += int32_t(n);
  }
  return total;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FHandle, off_t(offset), whence);
  return r < 0 ? -1 : int64_t(r);
}

void TFileStream::SetSize(int64_t size) {
  if (::ftruncate(FHandle, off_t(size)) != 0) RaiseLastOSError();
}
