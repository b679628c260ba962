// A folder of the current test's own.
#pragma once

#include <string>

#include "platform/win/Text.h"

namespace testsupport {

// A folder named after the process and the current test, emptied when it is
// made and removed with the object. A second one the test holds at the same
// time is named with "_2" added, a third with "_3", and so on.
class ScratchFolder {
 public:
  // Under the system's temporary folder.
  ScratchFolder();
  // Under Parent, a Windows folder ending in "\" (a drive of the test's own,
  // say).
  explicit ScratchFolder(const WideString& parent);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder's Windows path, ending in "\".
  const WideString& Path() const { return path_; }
  // The Windows path of an entry of the folder.
  WideString operator()(const WideString& name) const { return path_ + name; }
  // The folder's POSIX path (without a final "/").
  const std::string& PosixPath() const { return posix_; }
  // The POSIX path of an entry of the folder.
  std::string File(const std::string& name) const { return posix_ + "/" + name; }

  // The first folder of the current test under the temporary folder in
  // process Pid (a child that is killed cannot remove its own).
  static WideString PathFor(int pid);

 private:
  WideString path_;
  std::string posix_;
};

}  // namespace testsupport
