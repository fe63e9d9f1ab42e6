// Update manifests: what the update server answers, interpreted into a release on offer with a
// package per platform, plus the rules that pick this platform's package and decide "newer".
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "updater/error.hpp"
#include "updater/installer_kind.hpp"

namespace korvaset::updater {

struct PlatformEntry {
  base::Url url;          // absolute address of the package
  std::string signature;  // minisign signature text, unchanged
};

struct Manifest {
  base::Version version;  // leading "v"s removed
  std::optional<std::string> notes;
  std::optional<base::DateTime> pub_date;
  // Static form: one entry per platform key. Dynamic form (no "platforms", or null): nullopt,
  // and `dynamic_entry` serves whatever key is asked for.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> dynamic_entry;
};

// Fails with `invalid_manifest`: not an object; "version"/"name" missing, not a string or not a
// version once leading "v"s are dropped; both "version" and "name" present; "notes" or
// "pub_date" neither a string nor null; "pub_date" not RFC 3339; "platforms" neither an object nor
// null; any platform entry without a string "signature" or an absolute "url"; in the dynamic form,
// a missing or null top-level "url" or "signature". Unknown keys are ignored.
UpdateResult<Manifest> interpret_manifest(const nlohmann::json& manifest);

// The platform the running build asks for, in manifest terms.
struct Target {
  std::string os;    // "linux", "windows"
  std::string arch;  // "x86_64"
  InstallerKind installer_kind = InstallerKind::unknown;
};

// "<os>-<arch>-<kind>" first, then "<os>-<arch>"; only the latter when the kind is unknown.
std::vector<std::string> platform_keys(const Target& target);

// The names our builds use in platform keys: the systems the shell runs on (native_os_name) and
// every architecture native_target can report.
inline constexpr std::array<std::string_view, 2> kOperatingSystemNames = {"linux", "windows"};
inline constexpr std::array<std::string_view, 4> kArchitectureNames = {"x86_64", "aarch64", "i686",
                                                                       "armv7"};

// The installer kinds packages for `os` are stamped with: nsis and msi for "windows"; deb, rpm
// and appimage for "linux"; none for anything else.
std::vector<InstallerKind> installer_kinds_for(std::string_view os);

// Every target a build of ours can be: each system and architecture, unstamped (kind unknown)
// and stamped with each of its system's kinds.
std::vector<Target> targets_of_our_builds();

// The target whose first platform key is `key` ("windows-x86_64-nsis", "linux-x86_64"), if it
// is one of targets_of_our_builds(); a key no build of ours ever asks for gives nullopt.
std::optional<Target> target_of_key(std::string_view key);

// Strictly newer; with `allow_downgrades`, any version other than the current one.
bool release_offered(const base::Version& offered, const base::Version& current,
                     bool allow_downgrades);

// The first of platform_keys(target) that the manifest serves; `platform_not_found` names every
// key tried.
UpdateResult<PlatformEntry> select_platform(const Manifest& manifest, const Target& target);

}  // namespace korvaset::updater
