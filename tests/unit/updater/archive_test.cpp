/*
 * Passes entry names straight to safe_entry_path and checks that it returns the normalized
 * relative path or an unsafe_entry error. No archive or folder is involved. The accepted names
 * show what normalizing does; the refused ones cover leaving the folder, names Windows treats
 * specially, and the limits on length and depth.
 */
#include "updater/archive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvaset::updater {
namespace {

TEST(SafeEntryPath, AcceptsNamesThatStayInsideAndNormalizesThem) {
  // Pairs of a name and its expected result. In "a/b/../../c" the two climbs cancel the two
  // folders, and "con/../setup.exe" passes because the device name is gone once the path is
  // resolved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setup.exe", "setup.exe"},
      {"dir/setup.exe", "dir/setup.exe"},
      {"dir/", "dir"},
      {"a/../b.exe", "b.exe"},
      {"a\\b\\c.dll", "a/b/c.dll"},
      {"a\\txt", "a/txt"},
      {"./x//y/./z", "x/y/z"},
      {"a/b/../../c", "c"},
      {"..a/b..c", "..a/b..c"},
      {".profile", ".profile"},
      // Device names only as the whole stem: these are ordinary files on Windows too.
      {"console.exe", "console.exe"},
      {"nul_setup.exe", "nul_setup.exe"},
      {"COM10.dll", "COM10.dll"},
      {"lpt/x.txt", "lpt/x.txt"},
      {"a. b/c", "a. b/c"},
      {"con/../setup.exe", "setup.exe"},
  };
  for (const auto& [in, out] : cases) {
    const auto r = safe_entry_path(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message;
    EXPECT_EQ(*r, out) << in;
  }
}

TEST(SafeEntryPath, RefusesNamesThatLeaveTheFolder) {
  // The last name needs its explicit length, 9 + 1 + 4 = 14 bytes; as a plain literal it would end
  // at the NUL and read as an ordinary setup.exe.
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

// Windows would drop the trailing dot or space, or open a device instead of a file; the rule
// holds on every platform so a package is judged the same everywhere.
TEST(SafeEntryPath, RefusesNamesWindowsCannotCreateAsNamed) {
  // The bytes C2 B9 are a superscript one in UTF-8, which Windows accepts as the digit of a device
  // name. "NUL .txt" still counts as NUL because the space at the end of the stem is ignored.
  const std::vector<std::string> cases = {
      "...",      "setup.exe.", "setup.exe ", "dir./setup.exe",  "dir /setup.exe",    "CON",
      "con.exe",  "Nul.tar.gz", "sub/aux",    "prn.txt",         "NUL .txt",          "COM1",
      "com9.log", "LPT1.exe",   "lpt0",       "COM\xC2\xB9.txt", "lib/CON/setup.exe",
  };
  for (const auto& in : cases) {
    const auto r = safe_entry_path(in);
    ASSERT_FALSE(r) << in << " gave " << *r;
    EXPECT_EQ(r.error().kind, UpdateErrorKind::unsafe_entry) << in;
  }
}

TEST(SafeEntryPath, LimitsLengthAndDepth) {
  // One component fewer than the limit plus the final "f" gives exactly kMaxEntryDepth components.
  // Another "d/" in front is one too many, while "./" and "d/../" add no depth.
  std::string deepest;
  for (std::size_t i = 1; i < kMaxEntryDepth; ++i) deepest += "d/";
  deepest += "f";
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(kMaxEntryNameBytes, 'x'), true},
      {std::string(kMaxEntryNameBytes + 1, 'x'), false},
      {std::string(kMaxEntryNameBytes + 1, '/'), false},
      {std::string(1 << 20, '/'), false},
      {deepest, true},
      {"d/" + deepest, false},
      {"d\\" + deepest, false},
      {"./" + deepest, true},
      {"d/../" + deepest, true},
  };
  for (const auto& c : cases) {
    const auto r = safe_entry_path(c.name);
    // The longest name is a mebibyte of slashes, so a failure prints just its start.
    EXPECT_EQ(r.has_value(), c.accepted) << c.name.substr(0, 80);
    if (!r) {
      EXPECT_EQ(r.error().kind, UpdateErrorKind::unsafe_entry);
    }
  }
}

}  // namespace
}  // namespace korvaset::updater
