/*
 * Holds the folder through an open, flocked descriptor: Take opens the file, asks for the lock
 * without waiting and only then writes its own line; Release closes the descriptor, which frees
 * the lock. fd_ is set after the last step that can fail, so a Take that throws leaves nothing
 * held.
 */
#include "host/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/FrameworkHost.h"

namespace host {

namespace {

std::string ReadHolder(int fd) {
  char text[256];
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string holder(text, size_t(n));
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r')) holder.pop_back();
  return holder;
}

}  // namespace

DataFolderLock::~DataFolderLock() { Release(); }

void DataFolderLock::Take(const std::string& folder, const std::string& hostName) {
  // An flock belongs to the open file, not to the process: a descriptor kept from an earlier Take
  // would refuse this one.
  Release();
  const std::string file = folder + "/" + kFileName;
  // No O_TRUNC: the lock is not ours yet, and the refusal below quotes the holder's line.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw EHostError(u"Cannot make the data folder's lock file " + Utf8ToWide(file) + u": " +
                     Utf8ToWide(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept first, since pread and close may change errno.
    const int error = errno;
    const std::string holder = ReadHolder(fd);
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw EHostError(u"The data folder " + Utf8ToWide(folder) + u" is held by another host (" +
                       Utf8ToWide(holder.empty() ? std::string("its lock file names no holder") : holder) +
                       u"): each host needs a data folder of its own, since its security, generator and queue "
                       u"files are written by one process only");
    throw EHostError(u"Cannot lock the data folder " + Utf8ToWide(folder) + u": " + Utf8ToWide(std::strerror(error)));
  }
  const std::string holder = "pid " + std::to_string(::getpid()) + " on " + hostName + "\n";
  // Emptied first, or a shorter line would keep the tail of a longer one.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, holder.data(), holder.size(), 0) != ssize_t(holder.size())) {
    const int error = errno;
    ::close(fd);
    throw EHostError(u"Cannot write the data folder's lock file " + Utf8ToWide(file) + u": " +
                     Utf8ToWide(std::strerror(error)));
  }
  fd_ = fd;
}

void DataFolderLock::Release() {
  if (fd_ < 0) return;
  // The file stays: removing it would let a host that opened it a moment
  // ago hold a file nobody else can see.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace host
