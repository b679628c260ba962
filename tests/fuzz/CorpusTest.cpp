// Every fuzz target replays its seed corpus and the inputs that once made
// it fail (fuzz/corpus/<Name>, fuzz/corpus/regressions/<Name>): each must
// be read, or refused with the framework's own exception, without a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fuzz/FuzzTarget.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = TAVRIK_FUZZ_CORPUS;

// Yields an empty list for a missing folder, so a target without regressions needs no folder.
// Subfolders aren't searched, and sorting fixes the replay order, which directory_iterator leaves
// unspecified.
std::vector<fs::path> FilesOf(const fs::path& folder) {
  std::vector<fs::path> files;
  if (fs::is_directory(folder))
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const fuzz::Target& t : fuzz::Targets()) names.push_back(t.Name);
  std::sort(names.begin(), names.end());
  return names;
}

class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, SeedsAndRegressionsRunWithoutAFault) {
  const fuzz::Target* target = nullptr;
  // The address of an element is kept past the loop, so Targets() must hand out storage that
  // outlives it.
  for (const fuzz::Target& t : fuzz::Targets())
    if (GetParam() == t.Name) target = &t;
  ASSERT_NE(target, nullptr);
  const std::vector<fs::path> seeds = FilesOf(kCorpus / GetParam());
  // Checked before the regressions are added, so they can't stand in for missing seeds.
  EXPECT_FALSE(seeds.empty()) << "no seed in " << (kCorpus / GetParam());
  std::vector<fs::path> all = seeds;
  for (const fs::path& f : FilesOf(kCorpus / "regressions" / GetParam())) all.push_back(f);
  for (const fs::path& file : all) {
    SCOPED_TRACE(file.string());
    const std::string bytes = Bytes(file);
    // An exception that escapes RunOne fails this file only, and the loop goes on to the next; an
    // empty file is run with size 0.
    EXPECT_NO_THROW(fuzz::RunOne(*target, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
}

// The target's name becomes the test's suffix, so GoogleTest needs it unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Targets, Corpus, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The reverse check: a folder whose name matches no target would otherwise never be replayed,
// unnoticed.
TEST(CorpusFolders, EveryFolderBelongsToATarget) {
  const std::vector<std::string> names = TargetNames();
  const std::set<std::string> known(names.begin(), names.end());
  for (const fs::path& base : {kCorpus, kCorpus / "regressions"}) {
    if (!fs::is_directory(base)) continue;
    // "regressions" lies inside kCorpus itself and is no target, so it is passed over here and
    // walked as the second base.
    for (const auto& entry : fs::directory_iterator(base))
      if (entry.is_directory() && entry.path().filename() != "regressions")
        EXPECT_TRUE(known.count(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace
