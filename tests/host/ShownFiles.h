// The files a page of docs/ shows in full: each code block whose opening
// line names its file ("```xml file=PATH"), by path, for the tests that run
// what a page tells its reader to write.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/host/HostProcess.h"

namespace hosttest {

// The named code blocks of docs/Page, by the path each names.
inline std::map<std::string, std::string> ShownFiles(const std::string& page) {
  const std::string text = ReadText(std::filesystem::path(TAVRIK_SOURCE_DIR) / "docs" / page);
  std::map<std::string, std::string> files;
  const std::string marker = " file=";
  for (size_t at = 0; (at = text.find("\n```", at)) != std::string::npos;) {
    const size_t lineEnd = text.find('\n', at + 1);
    const std::string opening = text.substr(at + 1, lineEnd - at - 1);
    const size_t close = text.find("\n```\n", lineEnd);
    if (close == std::string::npos) break;
    const size_t named = opening.find(marker);
    if (named != std::string::npos)
      files[opening.substr(named + marker.size())] = text.substr(lineEnd + 1, close + 1 - lineEnd - 1);
    at = close + 4;
  }
  return files;
}

}  // namespace hosttest
