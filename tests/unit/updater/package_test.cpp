/*
 * Checks that a package's kind is decided by its leading bytes alone, and which kinds each system
 * installs. Both are tables of inputs and expected results, with near misses beside the valid
 * signatures, so that a looser comparison would show up.
 */
#include "updater/package.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvaset::updater {
namespace {

// The name serves only to identify the row in a failure message.
struct KindCase {
  std::string name;
  std::vector<unsigned char> bytes;
  PackageKind expected;
};

// Copies the characters without a terminating zero. A literal converts to a view only up to its
// first zero byte, so this suits text signatures.
std::vector<unsigned char> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(DetectPackageKind, RecognisesEachKindByItsFirstBytes) {
  // The truncated rows stop one byte short of a match: 7 of the compound file's 8 bytes, or 20 of
  // the Debian package's 21. All ar archives begin with the same 8 bytes, so the first member's
  // name has to decide.
  const std::vector<KindCase> cases = {
      {"zip local header", {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00}, PackageKind::zip},
      {"zip empty archive", {0x50, 0x4B, 0x05, 0x06}, PackageKind::zip},
      {"zip spanned", {0x50, 0x4B, 0x07, 0x08}, PackageKind::zip},
      {"zip PK00 marker", {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, PackageKind::zip},
      {"zip magic cut short", {0x50, 0x4B, 0x03}, PackageKind::invalid},
      {"PK00 cut short", {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03}, PackageKind::invalid},
      {"PK00 without header",
       {0x50, 0x4B, 0x30, 0x30, 0x00, 0x00, 0x00, 0x00},
       PackageKind::invalid},
      {"PK other", {0x50, 0x4B, 0x01, 0x02}, PackageKind::invalid},
      {"executable", {'M', 'Z', 0x90, 0x00}, PackageKind::nsis},
      {"executable, two bytes", {'M', 'Z'}, PackageKind::nsis},
      {"lower-case mz", {'m', 'z', 0x90, 0x00}, PackageKind::invalid},
      {"compound file", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}, PackageKind::msi},
      {"compound file cut short", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, PackageKind::invalid},
      {"compound file last byte wrong",
       {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE0},
       PackageKind::invalid},
      {"debian package", bytes("!<arch>\ndebian-binary   1700000000"), PackageKind::deb},
      {"debian package magic cut short", bytes("!<arch>\ndebian-binar"), PackageKind::invalid},
      {"ar archive of something else", bytes("!<arch>\n/               0"), PackageKind::invalid},
      {"one byte", {'M'}, PackageKind::invalid},
      {"empty", {}, PackageKind::invalid},
      {"text", {'<', 'h', 't', 'm', 'l', '>'}, PackageKind::invalid},
  };
  for (const auto& c : cases) {
    // Compared by name so that a failure prints readable kinds.
    EXPECT_EQ(to_string(detect_package_kind(c.bytes)), to_string(c.expected)) << c.name;
  }
}

// Which packages a shell installs depends only on its system, so korvaset-release can say what a
// shell elsewhere would do with one.
TEST(PackageKindsInstalledOn, EachSystemItsOwn) {
  EXPECT_EQ(package_kinds_installed_on("windows"),
            (std::vector<PackageKind>{PackageKind::zip, PackageKind::nsis, PackageKind::msi}));
  EXPECT_EQ(package_kinds_installed_on("linux"), std::vector<PackageKind>{PackageKind::deb});
  // A system without installable kinds gives an empty list, not an error.
  EXPECT_TRUE(package_kinds_installed_on("darwin").empty());
  // The match is case-sensitive, so a capitalised name counts as unknown.
  EXPECT_TRUE(package_kinds_installed_on("Windows").empty());
}

}  // namespace
}  // namespace korvaset::updater
