// docs/reference.md covers what the program registers: every instruction
// tag of the script engine and every action of the standard modules has a
// heading there, so an added tag or action without its entry fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "app_server/XMLComponent.h"
#include "modules/StandardModules.h"
#include "script_engine/XMLGram.h"

namespace {

std::string Reference() {
  std::ifstream in(std::string(TAVRIK_SOURCE_DIR) + "/docs/reference.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A heading of its own: a line "### `Name`" or "#### `Name`" (its
// description may follow on the same line after the name).
bool HasHeading(const std::string& reference, const std::string& name) {
  for (const char* level : {"\n### `", "\n#### `"}) {
    const std::string heading = level + name + "`";
    for (size_t at = reference.find(heading); at != std::string::npos; at = reference.find(heading, at + 1)) {
      const size_t end = at + heading.size();
      if (end == reference.size() || reference[end] == '\n' || reference[end] == ' ') return true;
    }
  }
  return false;
}

TEST(ReferenceDocTest, EveryInstructionTagHasAnEntry) {
  const std::string reference = Reference();
  ASSERT_FALSE(reference.empty()) << "docs/reference.md cannot be read";
  const std::vector<WideString> tags = InstructionTags();
  ASSERT_FALSE(tags.empty());
  for (const WideString& tag : tags) EXPECT_TRUE(HasHeading(reference, U8(tag))) << "no entry for <" << U8(tag) << ">";
}

TEST(ReferenceDocTest, EveryActionOfTheStandardModulesHasAnEntry) {
  const std::string reference = Reference();
  ASSERT_FALSE(reference.empty()) << "docs/reference.md cannot be read";
  int actions = 0;
  for (const TModuleClass& moduleClass : StandardModuleClasses()) {
    std::unique_ptr<TXMLModule> module(moduleClass.Create(nullptr));
    ASSERT_TRUE(module) << U8(moduleClass.ClassName);
    for (int i = 0; i < module->GetComponentCount(); ++i) {
      auto* action = dynamic_cast<TXMLComponent*>(module->GetComponent(i));
      if (!action) continue;
      ++actions;
      EXPECT_TRUE(HasHeading(reference, U8(action->GetName())))
          << "no entry for the action " << U8(action->GetName()) << " of " << U8(moduleClass.ClassName);
    }
  }
  EXPECT_GT(actions, 40);
}

}  // namespace
