// The ProgID/CLSID registry file ("ComClasses.xml") of a test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ComClass {
  std::string ProgID;
  std::string CLSID;  // "{...}"
  std::string Library;
  std::string Factory;
};

// Writes Folder/ComClasses.xml with the classes (the folder is created) and
// returns the file's path.
std::filesystem::path WriteComClasses(const std::filesystem::path& folder, const std::vector<ComClass>& classes);

}  // namespace testsupport
