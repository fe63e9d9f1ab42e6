#include "updater/archive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvaset::updater {
namespace {

TEST(SafeEntryPath, AcceptsNamesThatStayInsideAndNormalizesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setup.exe", "setup.exe"},
      {"dir/setup.exe", "dir/setup.exe"},
      {"dir/", "dir"},
      {"a/../b.exe", "b.exe"},
      {"a\\b\\c.dll", "a/b/c.dll"},
      {"a\\txt", "a/txt"},
      {"./x//y/./z", "x/y/z"},
      {"a/b/../../c", "c"},
      {"..a/b..", "..a/b.."},
      {"...", "..."},
  };
  for (const auto& [in, out] : cases) {
    const auto r = safe_entry_path(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message;
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(SafeEntryPath, RefusesNamesThatLeaveTheFolder) {
  const std::vector<std::string> cases = {
      "",
      "/etc/passwd",
      "\\Windows\\x.dll",
      "//server/share/x",
      "C:/xt",
      "C:xt",
      "c:\\x",
      "setup.exe:stream",
      "..",
      "../xt",
      "..\\xt",
      "a/../../xt",
      "a\\..\\..\\xt",
      "a/b/../../../xt",
      ".",
      "a/..",
      "./",
      std::string("setup.exe\0../x", 14),
  };
  for (const auto& in : cases) {
    const auto r = safe_entry_path(in);
    ASSERT_FALSE(r) << in << " gave " << *r;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::unsafe_entry) << in;
  }
}

}  // namespace
}  // namespace korvaset::updater
