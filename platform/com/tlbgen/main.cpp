// Writes the framework's type libraries from the interface declarations:
//   tlbgen <folder>   ->  <folder>/StdXML.tlb and <folder>/DAC.tlb
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/com/TypeLib.h"

// Binary mode keeps the line ends of the text as they are, and trunc replaces an earlier file. A
// folder that does not exist makes the open fail, which the returned stream state shows.
static bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tlbgen <output folder>\n");
    return 2;
  }
  std::string folder = argv[1];
  // The second library is not attempted once the first has failed.
  if (!WriteFile(folder + "/StdXML.tlb", TypeLibToXml("StdXML", StdXMLInterfaceDecls())) ||
      !WriteFile(folder + "/DAC.tlb", TypeLibToXml("DAC", DacInterfaceDecls()))) {
    std::fprintf(stderr, "tlbgen: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
