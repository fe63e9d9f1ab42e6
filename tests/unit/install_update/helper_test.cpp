// The update helper's command line and its version rules, which must agree with the packaging
// step (packaging/linux/build_deb.py: debian_version) and with the shell's file names.
#include "install_update/helper.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvaset::install_update {
namespace {

// A restore request is the flag first, then one full version, kept exactly as typed: the
// pre-release and build parts of "0.1.0-rc.1+b.2" come back unmapped.
TEST(InstallUpdateArguments, RestoreTakesAVersionAndNothingElse) {
  const auto request = parse_arguments({"--restore", "0.1.0-rc.1+b.2"});
  ASSERT_TRUE(request);
  ASSERT_TRUE(std::holds_alternative<RestoreRequest>(*request));
  EXPECT_EQ(std::get<RestoreRequest>(*request).version, "0.1.0-rc.1+b.2");

  // The version must be strict here: "v0.1.0" is refused although stated_debian_version accepts a
  // leading "v". A package path is refused too, so the caller cannot choose which file is
  // restored, and the flag does not count in second place.
  const std::vector<std::vector<std::string>> refused = {
      {"--restore"},
      {"--restore", "0.1"},
      {"--restore", "v0.1.0"},
      {"--restore", "/var/lib/korvaset/previous/korvaset.deb"},
      {"--restore", "0.1.0", "/tmp/other.deb"},
      {"--restore", ""},
      {"/tmp/Korvaset-0.2.0-installer.deb", "--restore"},
  };
  for (const auto& args : refused) {
    const auto r = parse_arguments(args);
    // Asserted rather than expected, because reading error() from a result that holds a request is
    // undefined. Every list above has at least one element, so back() is valid.
    ASSERT_FALSE(r) << args.back();
    EXPECT_EQ(r.error().status, Status::usage);
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(InstallUpdateArguments, OnlyTheAbsolutePathOfOneDebIsARequest) {
  const auto request =
      parse_arguments({"/tmp/Korvaset-0.2.0-updater-AbC123/Korvaset-0.2.0-installer.deb"});
  ASSERT_TRUE(request);
  ASSERT_TRUE(std::holds_alternative<InstallRequest>(*request));
  EXPECT_EQ(std::get<InstallRequest>(*request).package,
            "/tmp/Korvaset-0.2.0-updater-AbC123/Korvaset-0.2.0-installer.deb");

  // Near misses of an absolute .deb path: "/tmp/korvaset.deb.minisig" only contains the suffix,
  // "/tmp/.deb" is the suffix with no name before it, and "/tmp/" names no file.
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"/tmp/a.deb", "/tmp/b.deb"},
      {"--help"},
      {"relative/korvaset.deb"},
      {"korvaset.deb"},
      {"/tmp/korvaset.deb.minisig"},
      {"/tmp/korvaset.txt"},
      {"/tmp/.deb"},
      {"/tmp/"},
      {""},
  };
  for (const auto& args : refused) {
    const auto r = parse_arguments(args);
    // The first case is an empty list, which has no args[0] to print.
    ASSERT_FALSE(r) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.error().status, Status::usage);
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(InstallUpdateVersions, SemVerMapsToTheDebianVersionThePackagingStepWrites) {
  struct Case {
    std::string semver;
    std::optional<std::string> debian;
  };
  // Hyphens map by position: in the pre-release part each becomes "~", in the build part each
  // becomes ".", so "1.0.0-beta+exp.sha-1" gives "1.0.0~beta+exp.sha.1". dpkg sorts "~" before the
  // end of a version, which keeps 1.0.0~rc.1 older than 1.0.0, and it would read a remaining
  // hyphen as the start of a revision.
  const std::vector<Case> cases = {
      {"0.2.0", "0.2.0"},
      {"1.0.0-rc.1", "1.0.0~rc.1"},
      {"1.0.0-alpha-2.x", "1.0.0~alpha~2.x"},
      {"1.0.0+build.5", "1.0.0+build.5"},
      {"1.0.0+build-5", "1.0.0+build.5"},
      {"1.0.0-beta+exp.sha-1", "1.0.0~beta+exp.sha.1"},
      {"65535.65535.65535", "65535.65535.65535"},
      {"1.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"v1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(debian_version(c.semver), c.debian) << c.semver;
}

TEST(InstallUpdateVersions, StatedVersionsAreReadAsTheShellReadsThem) {
  // Leading "v"s go as in the shell's signed-version rule; what is not SemVer stays text, so it
  // can only ever equal the same version, and what dpkg could not read names none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"v0.2.0-rc.1", "0.2.0~rc.1"},
      {"vv0.2.0", "0.2.0"},
      {"0.2.0", "0.2.0"},
      {"1:0.2.0-3", "1:0.2.0-3"},
      {"0.2", "0.2"},
      {"V0.2.0", std::nullopt},
      {"0.2.0 x", std::nullopt},
      {"0.2.0/../", std::nullopt},
      {"", std::nullopt},
  };
  // "v0.2.0-rc.1" loses its "v" and is then mapped as SemVer, while "1:0.2.0-3" is not SemVer and
  // so keeps its hyphen. Only the small letter is stripped, which leaves "V0.2.0" without the
  // leading digit dpkg wants.
  for (const auto& [stated, debian] : cases)
    EXPECT_EQ(stated_debian_version(stated), debian) << stated;
}

TEST(InstallUpdateVersions, OnlyTheShellsFileNameNamesAVersion) {
  EXPECT_EQ(version_in_file_name("Korvaset-0.2.0-installer.deb"), "0.2.0");
  // The version is what lies between the fixed start and end of the name, so its own hyphens do
  // not cut it short.
  EXPECT_EQ(version_in_file_name("Korvaset-1.0.0-rc.1-installer.deb"), "1.0.0-rc.1");
  EXPECT_EQ(version_in_file_name("korvaset_0.2.0_amd64.deb"), std::nullopt);
  // The fixed start and end use up the whole name here, and an empty version counts as none.
  EXPECT_EQ(version_in_file_name("Korvaset--installer.deb"), std::nullopt);
  EXPECT_EQ(version_in_file_name("Korvaset-0.2.0-installer.deb.minisig"), std::nullopt);
  EXPECT_EQ(version_in_file_name("update.deb"), std::nullopt);
}

}  // namespace
}  // namespace korvaset::install_update
