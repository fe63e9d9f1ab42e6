// korvaset-install-update, the one Korvaset program that runs as root (pkexec starts it for the
// shell's update): what it can be asked, the statuses it ends with, and the checks of a package
// that need no system. The steps that do are in system_posix.hpp.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvaset::install_update {

inline constexpr std::string_view kProgramName = "korvaset-install-update";
// The Debian package this helper installs, and nothing else.
inline constexpr std::string_view kPackageName = "korvaset";
// The public key the installed package put there: root's file, never one the caller names.
inline constexpr std::string_view kTrustedKeyPath = "/usr/share/korvaset/update.pub";
// Where an update keeps the version it replaces, for the way back: root's alone. Only the helper
// writes here, and the restore takes nothing else.
inline constexpr std::string_view kKeptFolder = "/var/lib/korvaset/previous";
inline constexpr std::string_view kKeptPackageName = "korvaset.deb";
// The mode that puts the kept version back (its own polkit action, matched on this argument).
inline constexpr std::string_view kRestoreOption = "--restore";

// Exit statuses. Each refusal has its own, and none is one of pkexec's own (126: the password
// dialog was dismissed, 127: not authorised or nobody to ask), so the caller can tell who said
// no. Nothing is installed unless the status is `installed`.
enum class Status : int {
  installed = 0,
  // Not the one-argument form with the absolute path of a .deb.
  usage = 64,
  // Not a Debian package, or another package than korvaset.
  not_korvaset = 65,
  // No such file, a symbolic link, not a regular file, or larger than any update.
  no_package_file = 66,
  // The helper could not do its own part (its folder, a copy, a program it runs).
  io = 74,
  // Started without root's rights.
  not_root = 77,
  // No usable <package>.minisig beside the package.
  no_signature = 80,
  // Signed, but not with the key the installed Korvaset trusts.
  other_key = 81,
  // The package, or the signature's trusted comment, was changed after signing.
  bad_signature = 82,
  // The signature names another version than the package's own.
  signed_version_differs = 83,
  // Older than the installed version.
  older_version = 84,
  // The installed version itself.
  same_version = 85,
  // The installed package's key file is missing, not root's alone, or not a key.
  no_trusted_key = 86,
  // No installed Korvaset to update.
  not_installed = 87,
  // The file name, which the password prompt shows, names another version than the package's.
  named_version_differs = 88,
  // The installed version could not be kept for the way back, so the update is not begun.
  cannot_keep = 89,
  // Nothing kept to go back to, or the kept package is not of the version asked for.
  nothing_kept = 90,
  // apt-get failed; the installed version stays as it was.
  package_manager = 100,
};

// How the helper ends: a status and, unless it installed, one line saying why.
struct Outcome {
  Status status = Status::installed;
  std::string message;
};

template <class T>
using Checked = std::expected<T, Outcome>;

inline std::unexpected<Outcome> refuse(Status status, std::string message) {
  return std::unexpected(Outcome{status, std::move(message)});
}

// What the helper is asked to do, one alternative per mode; each mode names its own form on
// the command line.
struct InstallRequest {
  std::string package;  // absolute path of a .deb, its signature beside it as <package>.minisig
};
struct RestoreRequest {
  std::string version;  // SemVer: the version the last update replaced, as the guard names it
};
using Request = std::variant<InstallRequest, RestoreRequest>;

// `args` without the program's own name. `korvaset-install-update /absolute/path/of/package.deb`
// is an InstallRequest, `korvaset-install-update --restore VERSION` (VERSION SemVer) a
// RestoreRequest; anything else is refused with `usage`.
Checked<Request> parse_arguments(const std::vector<std::string>& args);

// The mapping of a Semantic Versioning 2.0.0 version to the Debian version that sorts the same
// way, as the packaging step (packaging/linux/build_deb.py) writes it: a pre-release goes after
// "~" (before its release), build metadata after "+", and no hyphen remains (dpkg would read the
// text after the last one as a revision). nullopt when `semver` is not SemVer.
std::optional<std::string> debian_version(std::string_view semver);

// A version stated outside the package (the signature's "version:", the file name) in the
// package's own terms: the Debian form of the SemVer version it names once leading "v"s are
// gone, else the text as it is when dpkg could read it as a version (a digit first, then only
// the characters a Debian version has); nullopt otherwise, and then it names no package's.
std::optional<std::string> stated_debian_version(std::string_view stated);

// The version in a file name of the form the shell gives the package it hands over
// ("Korvaset-0.2.0-installer.deb" gives "0.2.0"); nullopt for any other name.
std::optional<std::string> version_in_file_name(std::string_view file_name);

}  // namespace korvaset::install_update
