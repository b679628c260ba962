// The configuration check knows every element of the main configuration
// that the server reads: a configuration holding each of them, as the
// sources name them ("AsyncThread/Lease", ...) and as the settings table
// lists them (the elements of WebHost), has no problem, and a misspelt one
// is reported on its line.
#include "app_server/XMLConfigCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "foundation/SettingsTable.h"
#include "foundation/XMLCursor.h"
#include "platform/com/AutoObject.h"
#include "platform/win/Text.h"

namespace {

// Section -> the elements of it that the product's sources read.
std::map<std::string, std::set<std::string>> ElementsTheSourcesRead() {
  const std::filesystem::path root(TAVRIK_SOURCE_DIR);
  const std::regex read(R"re(u"(WebHost|AsyncThread|Generator|Trace)/([A-Za-z]+)")re");
  std::map<std::string, std::set<std::string>> found;
  for (const char* folder : {"foundation", "data_access", "net", "script_engine", "app_server", "modules", "host"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (entry.path().extension() != ".cpp") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (std::sregex_iterator m(source.begin(), source.end(), read), end; m != end; ++m)
        found[(*m)[1]].insert((*m)[2]);
    }
  return found;
}

TConfigProblems Check(const std::string& xml) {
  TComPtr<TXMLCursor> config = MakeCom<TXMLCursor>();
  config->LoadXML(Utf8ToWide(xml));
  return CheckServerConfiguration(config.get(), u"C:\\XMLServer.xml");
}

TEST(XMLConfigCheck, KnowsEveryElementOfTheMainConfigurationTheServerReads) {
  auto sections = ElementsTheSourcesRead();
  for (const TSettingInfo& setting : SettingsTable())
    if (setting.Place == TSettingPlace::WebHost) sections["WebHost"].insert(WideToUtf8(WideString(setting.Name)));
  ASSERT_GE(sections.count("WebHost"), 1u);
  ASSERT_GE(sections.at("WebHost").size(), 20u);
  std::string xml = "<XMLServer>";
  for (const auto& [section, elements] : sections) {
    xml += "<" + section + ">";
    for (const std::string& element : elements) xml += "<" + element + ">1</" + element + ">";
    xml += "</" + section + ">";
  }
  xml += "</XMLServer>";
  for (const TConfigProblem& problem : Check(xml))
    ADD_FAILURE() << "line " << problem.Line << ": " << WideToUtf8(problem.Message);
}

TEST(XMLConfigCheck, AMisspeltElementIsReportedOnItsLine) {
  const TConfigProblems problems = Check("<XMLServer>\n<WebHost>\n<Prot>8080</Prot>\n</WebHost>\n</XMLServer>");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].Line, 3);
  EXPECT_NE(problems[0].Message.find(u"Prot"), WideString::npos) << WideToUtf8(problems[0].Message);
}

}  // namespace
