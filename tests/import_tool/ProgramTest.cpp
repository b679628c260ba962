// The import tool's program links every unit of the framework and
// initialises the units that fill their tables on first use.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "data_access/DacDriver.h"
#include "import_tool/program/FrameworkUnits.h"
#include "script_engine/XMLGram.h"

namespace {

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// nm's POSIX lines: "name type value size" (an archive member's lines start
// with "archive[member]: ").
struct Symbol {
  std::string member, name;
  char type;
};
std::vector<Symbol> DefinedSymbols(const std::string& file) {
  std::vector<Symbol> symbols;
  std::istringstream lines(Run("nm -A -P --defined-only '" + file + "' 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find("]: ");
    size_t start = colon == std::string::npos ? line.find(": ") + 2 : colon + 3;
    std::string member = colon == std::string::npos ? "" : line.substr(line.find('[') + 1, colon - line.find('[') - 1);
    std::istringstream fields(line.substr(start));
    Symbol s{member, "", ' '};
    std::string type;
    fields >> s.name >> type;
    if (!s.name.empty() && !type.empty()) {
      s.type = type[0];
      symbols.push_back(s);
    }
  }
  return symbols;
}

TEST(Program, LinksEveryFrameworkUnit) {
  const std::string program = TAVRIK_BINARY_DIR "/bin/brelmor";
  std::set<std::string> linked;
  for (const Symbol& s : DefinedSymbols(program)) linked.insert(s.name);
  ASSERT_FALSE(linked.empty()) << "nm read nothing from " << program;
  EXPECT_TRUE(linked.count("_Z24InitializeFrameworkUnitsv")) << "the program does not initialise the units";

  // One code symbol of each object file of the framework's libraries.
  std::istringstream archives(TAVRIK_FRAMEWORK_ARCHIVES);
  int units = 0;
  for (std::string archive; std::getline(archives, archive, '|');) {
    std::map<std::string, std::string> firstCode;
    for (const Symbol& s : DefinedSymbols(archive))
      if (s.type == 'T' && !firstCode.count(s.member)) firstCode[s.member] = s.name;
    ASSERT_FALSE(firstCode.empty()) << archive;
    for (const auto& [member, name] : firstCode) {
      ++units;
      EXPECT_TRUE(linked.count(name)) << member << " of " << archive << " is not linked (" << name << ")";
    }
  }
  EXPECT_GT(units, 50);
}

// Each test runs in a process of its own; nothing before looked a driver up.
TEST(Program, InitialisationFillsWhatUnitsFillOnFirstUse) {
  EXPECT_FALSE(BuiltInDacDriversRegistered());
  InitializeFrameworkUnits();
  EXPECT_TRUE(BuiltInDacDriversRegistered());
  std::vector<WideString> tags = InstructionTags();
  ASSERT_EQ(tags.size(), 33u);
  EXPECT_EQ(tags.front(), u"GenID");
  EXPECT_EQ(tags.back(), u"Chart");
  InitializeFrameworkUnits();  // a second run changes nothing
  EXPECT_EQ(InstructionTags().size(), 33u);
}

}  // namespace
