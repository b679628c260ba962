/*
 * Writes a registry file with one Class element for each entry, replacing an earlier file.
 */
#include "tests/common/ComClasses.h"

#include <fstream>

namespace testsupport {

std::filesystem::path WriteComClasses(const std::filesystem::path& folder, const std::vector<ComClass>& classes) {
  std::filesystem::create_directories(folder);
  std::filesystem::path file = folder / "ComClasses.xml";
  std::ofstream out(file.string(), std::ios::trunc);
  out << "<?xml version=\"1.0\"?>\n<ComClasses>\n";
  // Values go into the attributes unchanged, so they must not contain a quote, an ampersand or
  // "<".
  for (const ComClass& c : classes)
    out << "  <Class ProgID=\"" << c.ProgID << "\" CLSID=\"" << c.CLSID << "\" Library=\"" << c.Library
        << "\" Factory=\"" << c.Factory << "\"/>\n";
  out << "</ComClasses>\n";
  return file;
}

}  // namespace testsupport
