// docs/reference.md names every init parameter the server reads: each name
// the sources read through InitParam, InitParamOn, XMLInitParam or
// AppInitParam, and each of the settings table (read as typed settings),
// has its row (or its mention) in the reference. A name given as a constant of foundation/ServerNames.h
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
#include <vector>

#include "foundation/SettingsTable.h"
#include "platform/win/Text.h"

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
    }
  ASSERT_GT(names.size(), 15u);  // the pattern still finds what the sources read as text
  // What they read as typed settings is the table's.
  for (const TSettingInfo& row : SettingsTable())
    if (row.Place == TSettingPlace::InitParam) names.insert(WideToUtf8(WideString(row.Name)));
  ASSERT_GT(names.size(), 60u);
  for (const std::string& name : names)
    if (reference.find("`" + Lower(name) + "`") == std::string::npos) missing.insert(name);
  std::string list;
  for (const std::string& name : missing) list += " " + name;
  EXPECT_TRUE(missing.empty()) << "not in docs/reference.md:" << list;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The cells of a table row ("| a | b |").
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string line = Trim(row);
  size_t at = 1;
  while (at < line.size()) {
    const size_t bar = line.find('|', at);
    if (bar == std::string::npos) break;
    cells.push_back(Trim(line.substr(at, bar - at)));
    at = bar + 1;
  }
  return cells;
}

// The text without what stands in parentheses.
std::string WithoutParentheses(const std::string& text) {
  std::string out;
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    else if (c == ')' && depth > 0) --depth;
    else if (depth == 0) out += c;
  }
  return out;
}

// The names in backticks.
std::vector<std::string> Names(const std::string& cell) {
  std::vector<std::string> names;
  const std::regex name("`([A-Za-z_][A-Za-z0-9_-]*)`");
  for (std::sregex_iterator m(cell.begin(), cell.end(), name), end; m != end; ++m) names.push_back((*m)[1]);
  return names;
}

// A documented default as the table writes it: a number ("64 MB" is
// 67108864), a name in backticks, "1" in quotes, or for a flag "off" and
// "on"; nullopt when the text describes the default in words.
std::optional<std::string> DocumentedDefault(std::string text, TSettingType type) {
  text = Trim(text);
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(^(\d+)( MB)?)"))) {
    int64_t value = std::stoll(m[1]);
    if (m[2].matched) value <<= 20;
    return std::to_string(value);
  }
  if (std::regex_search(text, m, std::regex("^`([^`$]+)`"))) return std::string(m[1]);
  if (std::regex_search(text, m, std::regex("^\"([01])\""))) return std::string(m[1]);
  if (type == TSettingType::Flag && (text == "off" || text.rfind("off ", 0) == 0)) return std::string("0");
  if (type == TSettingType::Flag && (text == "on" || text.rfind("on ", 0) == 0)) return std::string("1");
  return std::nullopt;
}

// The parts of a default cell, one for each of Count names: split at ";",
// else at ",".
std::vector<std::string> DefaultParts(const std::string& cell, size_t count) {
  if (count == 1) return {cell};
  for (char separator : {';', ','}) {
    std::vector<std::string> parts;
    std::stringstream in(cell);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(Trim(part));
    if (parts.size() == count) return parts;
  }
  // Each part does not name its setting: nothing to compare.
  return std::vector<std::string>(count);
}

struct TDocumented {
  std::string key;  // place/section/name
  std::optional<std::string> value;
};

std::string Key(const TSettingInfo& setting) {
  const std::string place = setting.Place == TSettingPlace::InitParam ? "InitParams"
                            : setting.Place == TSettingPlace::WebHost
                                ? "WebHost"
                                : "DataSource " + WideToUtf8(WideString(setting.Section));
  return place + "/" + WideToUtf8(WideString(setting.Name));
}

TEST(Reference, ItsSettingsTablesAreTheSettingsTable) {
  const std::filesystem::path root(TAVRIK_SOURCE_DIR);
  std::istringstream reference(Read(root / "docs" / "reference.md"));
  std::map<std::string, std::optional<std::string>> documented;  // key -> the default
  std::map<std::string, const TSettingInfo*> table;
  for (const TSettingInfo& setting : SettingsTable()) table[Key(setting)] = &setting;
  auto type = [&](const std::string& key) { return table.count(key) ? table.at(key)->Type : TSettingType::Text; };
  enum { kNone, kInit, kServer, kWebHost, kParams } section = kNone;
  for (std::string line; std::getline(reference, line);) {
    if (line.rfind("## Init parameters", 0) == 0) section = kInit;
    else if (line.rfind("### Main configuration", 0) == 0) section = kServer;
    else if (line.rfind("#### A data source's `Params`", 0) == 0) section = kParams;
    else if (line.rfind("#", 0) == 0) section = kNone;
    else if (section == kServer && line.rfind("- `WebHost`", 0) == 0) section = kWebHost;
    else if (section == kWebHost && line.rfind("- ", 0) == 0) section = kServer;
    const std::string row = Trim(line);
    if (row.rfind("| `", 0) != 0 && !(section == kParams && row.rfind("| ", 0) == 0)) continue;
    const std::vector<std::string> cells = Cells(row);
    if (cells.size() < 3 || cells[0] == "Middleware" || cells[0].rfind("---", 0) == 0) continue;
    if (section == kInit || section == kWebHost) {
      const std::vector<std::string> names = Names(cells[0]);
      const std::vector<std::string> defaults = DefaultParts(cells.back(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string key = (section == kInit ? "InitParams/" : "WebHost/") + names[i];
        documented[key] = DocumentedDefault(defaults[i], type(key));
      }
    } else if (section == kParams) {
      const std::string cell = cells[1];
      const std::vector<std::string> middleware = Names(cells[0]);
      for (const std::string& name : Names(WithoutParentheses(cell))) {
        const std::string key = "DataSource " + (middleware.empty() ? cells[0] : middleware[0]) + "/" + name;
        std::smatch m;
        std::optional<std::string> value;
        if (std::regex_search(cell, m, std::regex("`" + name + R"(` \((\d+)\))"))) value = m[1];
        documented[key] = value;
      }
    }
  }
  ASSERT_GT(documented.size(), 100u);  // the reading still finds the tables
  for (const auto& [key, value] : documented) {
    if (!table.count(key)) {
      ADD_FAILURE() << key << " is documented but not in the settings table";
      continue;
    }
    const std::string def = WideToUtf8(WideString(table.at(key)->Default));
    if (value && !(def.empty() && !value->empty() && !std::isdigit((unsigned char)(*value)[0])))
      EXPECT_EQ(*value, def) << key << ": the reference's default is not the table's";
  }
  for (const auto& [key, setting] : table)
    EXPECT_TRUE(documented.count(key)) << key << " is in the settings table but has no row in docs/reference.md";
}

}  // namespace
