/*
 * Checks how path texts are sorted into one group per parent folder, and which error text each
 * unusable path gives. Each test gets its own temporary tree of two folders and three files,
 * because the grouping depends on what exists on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "opener/opener.hpp"

namespace korvaset::opener {
namespace {

namespace fs = std::filesystem;

class RevealGrouping : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run side by side out of each other's trees.
    root =
        fs::temp_directory_path() / ("korvaset-reveal-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    std::ofstream(root / "a/one.txt") << "1";
    std::ofstream(root / "a/two.txt") << "2";
    std::ofstream(root / "b/three.txt") << "3";
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(RevealGrouping, GroupsByParentInFirstSeenOrder) {
  // The third path takes a detour through "a/../a". It has to be normalised to join the group of
  // "a/one.txt" and be listed without the detour.
  const std::string paths[] = {(root / "b/three.txt").string(), (root / "a/one.txt").string(),
                               (root / "a/../a/two.txt").string()};
  auto groups = group_for_reveal(paths);
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].folder, root / "b");
  EXPECT_EQ((*groups)[1].folder, root / "a");
  EXPECT_EQ((*groups)[1].items, (std::vector<fs::path>{root / "a/one.txt", root / "a/two.txt"}));
}

TEST_F(RevealGrouping, RelativePathsResolveAgainstTheCurrentFolder) {
  // The current folder belongs to the whole process, so it is restored right after the call,
  // before an assertion can leave the test.
  const auto saved = fs::current_path();
  fs::current_path(root / "a");
  const std::string paths[] = {"one.txt"};
  auto groups = group_for_reveal(paths);
  fs::current_path(saved);
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[0].items[0], root / "a/one.txt");
}

TEST_F(RevealGrouping, ReportsEachFailureWithItsText) {
  struct Case {
    std::string path;
    std::string error;
  };
  // The explicit length 8 keeps the NUL and the "b" after it; built from the literal alone, the
  // text would end at "/tmp/a".
  const Case cases[] = {
      {"", "cannot make an empty path absolute"},
      {"\\\\?\\", "cannot make an empty path absolute"},
      {std::string("/tmp/a\0b", 8), "strings passed to WinAPI cannot contain NULs"},
      {(root / "a/missing.txt").string(), "path doesn't exist"},
      {"/", "Path doesn't have a parent: /"},
  };
  for (const auto& c : cases) {
    const std::string paths[] = {c.path};
    auto groups = group_for_reveal(paths);
    ASSERT_FALSE(groups) << c.path;
    EXPECT_EQ(groups.error().message, c.error);
  }
}

TEST_F(RevealGrouping, OneBadPathFailsTheWholeCall) {
  const std::string paths[] = {(root / "a/one.txt").string(), (root / "gone").string()};
  EXPECT_FALSE(group_for_reveal(paths));
}

}  // namespace
}  // namespace korvaset::opener
