// The hold of one host on its data folder. The security file, the ID
// generators' file and the queue's folder there are written by one process
// only; a second host started on the same folder would rewrite each from its
// own copy. The hold is an flock on "tavrik-host.lock" in the folder, which
// also says who holds it (pid and machine name); the kernel frees it when
// the holder ends, however it ends, so a crash leaves no stale hold.
#pragma once

#include <string>

#include "platform/win/WideText.h"

namespace host {

class DataFolderLock {
 public:
  DataFolderLock() = default;
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  // Takes the folder (POSIX form, existing). Raises EHostError when another
  // live process holds it, naming that process and its machine, or when the
  // lock file cannot be made.
  void Take(const std::string& folder, const std::string& hostName);
  void Release();

  static constexpr const char* kFileName = "tavrik-host.lock";

 private:
  int fd_ = -1;
};

}  // namespace host
