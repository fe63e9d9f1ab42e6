/*
 * Runs literal JSON manifests through interpret_manifest and then select_platform, and checks the
 * version, URL and signature that come out or the kind of error. A manifest either serves one
 * package from its top level (the dynamic form) or lists packages by platform key (the static
 * form); structure errors surface in the first call, a key that is not there in the second. The
 * remaining tests cover the neighbouring decisions: which keys a target asks for, whether a
 * version is offered at all, and how the installer marker yields the kind that goes into a key.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/installer_kind.hpp"

namespace korvaset::updater {
namespace {

using nlohmann::json;

const Target kLinuxDeb{"linux", "x86_64", InstallerKind::deb};
// With the kind unknown, this target asks for "linux-x86_64" only, while kLinuxDeb tries
// "linux-x86_64-deb" before it.
const Target kLinuxUnstamped{"linux", "x86_64", InstallerKind::unknown};
const Target kWindowsNsis{"windows", "x86_64", InstallerKind::nsis};

// ASSERT macros need a function that returns void, so a bad literal is recorded with EXPECT and a
// default version stands in for it.
base::Version version(std::string_view text) {
  auto v = base::parse_version(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(base::Version{});
}

// The text must be valid JSON: json::parse throws on anything else, so the refused cases below
// break the manifest's rules and not JSON syntax.
UpdateResult<Manifest> interpret(std::string_view text) {
  return interpret_manifest(json::parse(text));
}

// Each manifest must both interpret and serve kLinuxDeb, so a row checks the whole path from text
// to package.
TEST(ManifestInterpretation, AcceptedManifests) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* version;     // canonical text expected
    const char* served_url;  // what kLinuxDeb gets
    const char* served_signature;
  };
  const std::vector<Case> cases = {
      {"plain version, dynamic form",
       R"({"version":"0.2.0","url":"https://d.test/p.zip","signature":"sig"})", "0.2.0",
       "https://d.test/p.zip", "sig"},
      {"one leading v", R"({"version":"v0.2.0","url":"https://d.test/p","signature":"s"})", "0.2.0",
       "https://d.test/p", "s"},
      {"several leading v", R"({"version":"vv0.2.0","url":"https://d.test/p","signature":"s"})",
       "0.2.0", "https://d.test/p", "s"},
      {"version under name",
       R"({"name":"1.2.3-beta.1+b7","url":"https://d.test/p","signature":"s"})", "1.2.3-beta.1+b7",
       "https://d.test/p", "s"},
      {"null platforms is the dynamic form",
       R"({"version":"0.2.0","platforms":null,"url":"https://d.test/p","signature":"s"})", "0.2.0",
       "https://d.test/p", "s"},
      {"platforms win over a top-level url",
       R"({"version":"0.2.0","url":"https://top.test/x","signature":"top",
           "platforms":{"linux-x86_64":{"url":"https://p.test/l","signature":"ps"}}})",
       "0.2.0", "https://p.test/l", "ps"},
      {"static form ignores a broken top-level url",
       R"({"version":"0.2.0","url":"not a url","signature":null,
           "platforms":{"linux-x86_64":{"url":"https://p.test/l","signature":"ps"}}})",
       "0.2.0", "https://p.test/l", "ps"},
      {"null notes and pub_date, unknown keys",
       R"({"version":"0.2.0","notes":null,"pub_date":null,"extra":[1,{"a":2}],
           "url":"https://d.test/p","signature":"s"})",
       "0.2.0", "https://d.test/p", "s"},
      {"url is serialized by the URL parser",
       R"({"version":"0.2.0","url":"HTTPS://D.test:443/a/../b c","signature":"s"})", "0.2.0",
       "https://d.test/b%20c", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = interpret(c.manifest);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->version.text(), c.version);
    // The static rows carry only "linux-x86_64", so kLinuxDeb reaches them through its second,
    // two-part key.
    auto entry = select_platform(*m, kLinuxDeb);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->url.href(), c.served_url);
    EXPECT_EQ(entry->signature, c.served_signature);
  }
}

// 29 February exists in 2024, and 10:00 at +03:00 is 07:00 UTC: midnight UTC is 1709164800, plus 7
// * 3600 gives 1709190000.
TEST(ManifestInterpretation, NotesAndPublicationTimeAreCarried) {
  auto m =
      interpret(R"({"version":"0.2.0","notes":"Yeni sürüm","pub_date":"2024-02-29T10:00:00+03:00",
                         "url":"https://d.test/p","signature":"s"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes, "Yeni sürüm");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(m->pub_date->unix_seconds(), 1709190000);
}

// Rules that are easy to loosen by accident: only a small v is dropped before the version, version
// and name may not both be present even when they agree, and a single broken platform entry
// refuses the whole manifest although the entry for this system is good. Null is allowed for
// notes, pub_date and platforms, but not for version or for the signature of the dynamic form.
TEST(ManifestInterpretation, RefusedManifests) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"not an object", R"(["0.2.0"])"},
      {"version missing", R"({"url":"https://d.test/p","signature":"s"})"},
      {"version not a string", R"({"version":2,"url":"https://d.test/p","signature":"s"})"},
      {"version null", R"({"version":null,"url":"https://d.test/p","signature":"s"})"},
      {"capital V", R"({"version":"V0.2.0","url":"https://d.test/p","signature":"s"})"},
      {"only v", R"({"version":"v","url":"https://d.test/p","signature":"s"})"},
      {"two-part version", R"({"version":"0.2","url":"https://d.test/p","signature":"s"})"},
      {"both version and name",
       R"({"version":"0.2.0","name":"0.2.0","url":"https://d.test/p","signature":"s"})"},
      {"notes not a string",
       R"({"version":"0.2.0","notes":5,"url":"https://d.test/p","signature":"s"})"},
      {"30 February",
       R"({"version":"0.2.0","pub_date":"2024-02-30T00:00:00Z","url":"https://d.test/p","signature":"s"})"},
      {"pub_date without offset",
       R"({"version":"0.2.0","pub_date":"2024-02-01T00:00:00","url":"https://d.test/p","signature":"s"})"},
      {"platforms an array", R"({"version":"0.2.0","platforms":[]})"},
      {"platforms a string", R"({"version":"0.2.0","platforms":"linux"})"},
      {"platform entry without signature",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://p.test/l"}}})"},
      {"platform entry without url",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})"},
      {"platform entry not an object",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":"https://p.test/l"}})"},
      {"an unrelated platform entry is broken",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://p.test/l","signature":"s"},
           "darwin-aarch64":{"url":"/relative","signature":"s"}}})"},
      {"relative platform url",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"/p/l.zip","signature":"s"}}})"},
      {"dynamic form with null signature",
       R"({"version":"0.2.0","url":"https://d.test/p","signature":null})"},
      {"dynamic form without url", R"({"version":"0.2.0","signature":"s"})"},
      {"dynamic form with relative url", R"({"version":"0.2.0","url":"p.zip","signature":"s"})"},
  };
  for (const auto& [name, text] : cases) {
    auto m = interpret(text);
    // This must stop the test, because m.error() may only be read when there is no value.
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().kind, UpdateErrorKind::invalid_manifest) << name;
  }
}

TEST(PlatformSelection, ThreePartKeyFirstThenTwoPart) {
  struct Case {
    const char* name;
    Target target;
    const char* platforms;
    const char* served;  // nullptr: platform_not_found
    // Text the error message must contain; left empty in rows that serve an entry, where it is not
    // read.
    const char* error_names;
  };
  const std::vector<Case> cases = {
      {"both keys: the three-part one", kWindowsNsis,
       R"({"windows-x86_64-nsis":{"url":"https://p.test/nsis","signature":"a"},
           "windows-x86_64":{"url":"https://p.test/generic","signature":"b"}})",
       "https://p.test/nsis", ""},
      {"only the two-part key", kWindowsNsis,
       R"({"windows-x86_64":{"url":"https://p.test/generic","signature":"b"}})",
       "https://p.test/generic", ""},
      {"linux deb, both keys", kLinuxDeb,
       R"({"linux-x86_64-deb":{"url":"https://p.test/deb","signature":"a"},
           "linux-x86_64":{"url":"https://p.test/generic","signature":"b"}})",
       "https://p.test/deb", ""},
      {"another installer kind is not ours", kWindowsNsis,
       R"({"windows-x86_64-msi":{"url":"https://p.test/msi","signature":"a"}})", nullptr,
       R"(no entry for "windows-x86_64-nsis", "windows-x86_64")"},
      {"unstamped build asks only the two-part key", kLinuxUnstamped,
       R"({"linux-x86_64-unknown":{"url":"https://p.test/u","signature":"a"}})", nullptr,
       R"(no entry for "linux-x86_64")"},
      {"empty platforms", kLinuxDeb, R"({})", nullptr,
       R"(no entry for "linux-x86_64-deb", "linux-x86_64")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every element of the outer list is a pair that starts with a string, so nlohmann's json
    // builds an object here and not an array.
    json manifest = {{"version", "0.2.0"}, {"platforms", json::parse(c.platforms)}};
    // Interpretation must succeed even for the rows that end in an error: an empty platforms
    // object is a valid manifest, and only the selection fails.
    auto m = interpret_manifest(manifest);
    ASSERT_TRUE(m) << m.error().message;
    auto entry = select_platform(*m, c.target);
    if (c.served) {
      ASSERT_TRUE(entry) << entry.error().message;
      EXPECT_EQ(entry->url.href(), c.served);
    } else {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().kind, UpdateErrorKind::platform_not_found);
      // The expected text starts at "no entry for", so it also fixes the order of the names: the
      // three-part key comes first, and an unstamped build must not name an "-unknown" key before
      // its own.
      EXPECT_NE(entry.error().message.find(c.error_names), std::string::npos)
          << entry.error().message;
    }
  }
}

// The order matters, since it is the order in which select_platform looks the keys up.
TEST(PlatformSelection, KeysOfTheTarget) {
  EXPECT_EQ(platform_keys(kWindowsNsis),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys({"linux", "x86_64", InstallerKind::appimage}),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(kLinuxUnstamped), (std::vector<std::string>{"linux-x86_64"}));
}

// Which keys a manifest may carry: those some build of ours asks for first.
TEST(PlatformSelection, KeysOurBuildsAskFor) {
  struct Case {
    const char* key;
    // Empty when the key must be refused.
    std::optional<Target> target;
  };
  // A two-part key maps to the unknown kind, because only an unstamped build asks for it first:
  // "windows-x86_64" gives unknown, though an nsis build would also fall back to it. Matching is
  // exact, so capitals, other names for the architecture and a trailing dash are refused.
  const std::vector<Case> cases = {
      {"windows-x86_64-nsis", kWindowsNsis},
      {"windows-x86_64-msi", Target{"windows", "x86_64", InstallerKind::msi}},
      {"windows-x86_64", Target{"windows", "x86_64", InstallerKind::unknown}},
      {"windows-aarch64-nsis", Target{"windows", "aarch64", InstallerKind::nsis}},
      {"linux-x86_64-deb", kLinuxDeb},
      {"linux-x86_64", kLinuxUnstamped},
      {"linux-armv7-appimage", Target{"linux", "armv7", InstallerKind::appimage}},
      // A kind of the other system, a wrong spelling, an unknown kind or system.
      {"windows-x86_64-deb", std::nullopt},
      {"linux-x86_64-nsis", std::nullopt},
      {"windows-x86_64-unknown", std::nullopt},
      {"Windows-x86_64", std::nullopt},
      {"windows-x64", std::nullopt},
      {"windows-amd64-nsis", std::nullopt},
      {"darwin-aarch64", std::nullopt},
      {"windows", std::nullopt},
      {"windows-x86_64-nsis-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = target_of_key(c.key);
    // Stops on a disagreement, so that past the next line both optionals hold a value and can be
    // read.
    ASSERT_EQ(t.has_value(), c.target.has_value()) << c.key;
    if (!t) continue;
    EXPECT_EQ(t->os, c.target->os) << c.key;
    EXPECT_EQ(t->arch, c.target->arch) << c.key;
    EXPECT_EQ(t->installer_kind, c.target->installer_kind) << c.key;
  }
  // 2 systems x 4 architectures, each unstamped and with its system's kinds (2 or 3).
  EXPECT_EQ(targets_of_our_builds().size(), 4u * 3 + 4u * 4);
}

// An equal version is not offered in either mode; allowing downgrades adds only older ones, such
// as 0.0.9 or the pre-release 0.1.0-rc.1. Build metadata counts in the ordering used here, unlike
// in SemVer precedence: 0.1.0+0 and 0.1.0+1 are both newer than a bare 0.1.0.
TEST(ReleaseDecision, StrictlyNewerUnlessDowngradesAreAllowed) {
  struct Case {
    const char* offered;
    // Expected answer when downgrades are not allowed.
    bool plain;
    bool downgrades_allowed;
  };
  // Against a current version of 0.1.0.
  const std::vector<Case> cases = {
      {"0.2.0", true, true},   {"0.1.1", true, true},   {"1.0.0", true, true},
      {"0.1.0", false, false}, {"0.1.0+1", true, true}, {"0.1.0-rc.1", false, true},
      {"0.0.9", false, true},  {"0.1.0+0", true, true},
  };
  const base::Version current = version("0.1.0");
  for (const auto& c : cases) {
    EXPECT_EQ(release_offered(version(c.offered), current, false), c.plain) << c.offered;
    EXPECT_EQ(release_offered(version(c.offered), current, true), c.downgrades_allowed)
        << c.offered;
  }
}

// Only the whole prefix followed by one exact three-letter code names a kind. Small letters, a
// code that is one letter short or long, a changed first byte of the prefix and an empty marker
// all give unknown rather than an error.
TEST(InstallerMarker, DecodesTheStampedCode) {
  const std::string prefix = installer_marker_prefix();
  ASSERT_EQ(prefix.size(), kInstallerMarkerPrefixSize);
  const std::vector<std::pair<std::string, InstallerKind>> cases = {
      {prefix + "NSS", InstallerKind::nsis},
      {prefix + "MSI", InstallerKind::msi},
      {prefix + "DEB", InstallerKind::deb},
      {prefix + "RPM", InstallerKind::rpm},
      {prefix + "APP", InstallerKind::appimage},
      {prefix + "---", InstallerKind::unknown},
      {prefix + "nss", InstallerKind::unknown},
      {prefix + "NS", InstallerKind::unknown},
      {prefix + "NSSX", InstallerKind::unknown},
      {"X" + prefix.substr(1) + "NSS", InstallerKind::unknown},
      {"", InstallerKind::unknown},
  };
  for (const auto& [marker, kind] : cases) {
    EXPECT_EQ(decode_installer_marker(marker), kind) << marker;
  }
}

// Reads the marker inside this very test binary, so the binary has to run unstamped: with a valid
// code written into it, the last check would fail. The prefix must be in place even without a
// kind.
TEST(InstallerMarker, AnUnstampedBuildIsUnknown) {
  EXPECT_EQ(installer_marker().size(), kInstallerMarkerSize);
  EXPECT_EQ(installer_marker().substr(0, kInstallerMarkerPrefixSize), installer_marker_prefix());
  EXPECT_EQ(running_installer_kind(), InstallerKind::unknown);
}

}  // namespace
}  // namespace korvaset::updater
