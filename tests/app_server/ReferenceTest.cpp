// docs/reference.md names every init parameter the server reads: each name
// the sources read through InitParam, InitParamOn, XMLInitParam or
// AppInitParam, and each of the table of reserved switches
// (app_server/XMLInitParams.h), has its row (or its mention) in the
// reference. A name given as a constant of foundation/ServerNames.h
// (names::kName) is read there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

TEST(Reference, NamesEveryInitParameterTheServerReads) {
  const std::filesystem::path root(TAVRIK_SOURCE_DIR);
  const std::string reference = Lower(Read(root / "docs" / "reference.md"));
  ASSERT_FALSE(reference.empty());
  const std::regex read(
      R"(\b(?:XMLInitParam|InitParamOn|AppInitParam|InitParam)\(\s*(?:u"([A-Za-z0-9_]+)\"|names::(k\w+)))");
  const std::regex listed(R"(\{(?:u"(Tavrik_[A-Za-z0-9_]+)\"|names::(k\w+)), u")");
  const std::regex constant(R"(inline constexpr char16_t (k\w+)\[\] = u"([A-Za-z0-9_]+)\";)");
  std::map<std::string, std::string> constants;
  const std::string registry = Read(root / "foundation" / "ServerNames.h");
  for (std::sregex_iterator m(registry.begin(), registry.end(), constant), end; m != end; ++m)
    constants[(*m)[1]] = (*m)[2];
  ASSERT_FALSE(constants.empty());
  std::set<std::string> names, missing;
  auto add = [&](const std::smatch& m) {
    if (m[1].matched) {
      names.insert(m[1]);
    } else {
      ASSERT_TRUE(constants.count(m[2])) << m[2] << " is no constant of foundation/ServerNames.h";
      names.insert(constants[m[2]]);
    }
  };
  for (const char* folder : {"foundation", "data_access", "net", "script_engine", "app_server", "modules", "host"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      const std::string text = Read(entry.path());
      for (std::sregex_iterator m(text.begin(), text.end(), read), end; m != end; ++m) add(*m);
      if (entry.path().filename() == "XMLInitParams.h")
        for (std::sregex_iterator m(text.begin(), text.end(), listed), end; m != end; ++m) add(*m);
    }
  ASSERT_GT(names.size(), 40u);  // the pattern still finds what the sources read
  for (const std::string& name : names)
    if (reference.find("`" + Lower(name) + "`") == std::string::npos) missing.insert(name);
  std::string list;
  for (const std::string& name : missing) list += " " + name;
  EXPECT_TRUE(missing.empty()) << "not in docs/reference.md:" << list;
}

}  // namespace
