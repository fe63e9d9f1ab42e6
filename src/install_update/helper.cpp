/*
 * Sorts the command line into an install or a restore request and brings version texts into the
 * form the package's own version is written in. It works on strings alone, so an accepted path
 * says nothing yet about the file behind it. A version cut from a file name is still raw text;
 * stated_debian_version turns it into Debian form before it is compared.
 */
#include "install_update/helper.hpp"

#include "base/semver.hpp"
#include "config/identity.hpp"

namespace korvaset::install_update {

namespace {

constexpr std::string_view kDebExtension = ".deb";
// The shell names the package it hands over "{product}-{version}-installer.deb".
constexpr std::string_view kInstallerSuffix = "-installer.deb";

std::string usage_line() {
  return "usage: " + std::string(kProgramName) + " /absolute/path/of/package.deb";
}

std::string restore_usage_line() {
  return "usage: " + std::string(kProgramName) + " " + std::string(kRestoreOption) + " VERSION";
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string replaced(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

}  // namespace

Checked<Request> parse_arguments(const std::vector<std::string>& args) {
  // Tested before the argument count, so a lone "--restore" gets the restore usage line and is not
  // taken for a package path.
  if (!args.empty() && args[0] == kRestoreOption) {
    // Only a version: what is restored is what this helper kept, never a file a caller names.
    if (args.size() != 2) return refuse(Status::usage, restore_usage_line());
    if (!base::parse_version(args[1])) {
      return refuse(Status::usage, "not a version: " + args[1] + " (" + restore_usage_line() + ")");
    }
    return RestoreRequest{args[1]};
  }
  if (args.size() != 1) return refuse(Status::usage, usage_line());
  const std::string& package = args[0];
  // Absolute, so nothing depends on the folder the caller left this process in; ending in .deb
  // with a name before it, so the signature's name beside it is the package's own.
  const bool absolute = package.starts_with('/');
  // With no slash, rfind gives npos, and npos + 1 wraps to 0: the name is then the whole text, and
  // `absolute` refuses it.
  const auto slash = package.rfind('/');
  const std::string_view name = std::string_view(package).substr(slash + 1);
  if (!absolute || !name.ends_with(kDebExtension) || name.size() == kDebExtension.size()) {
    return refuse(Status::usage, "not the absolute path of a .deb file: " + package);
  }
  return InstallRequest{package};
}

std::optional<std::string> debian_version(std::string_view semver) {
  const auto v = base::parse_version(semver);
  if (!v) return std::nullopt;
  // "1.2.0-rc-1.2+build-7" becomes "1.2.0~rc~1.2+build.7".
  std::string out =
      std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  if (!v->pre.empty()) out += "~" + replaced(join(v->pre, '.'), '-', '~');
  if (!v->build.empty()) out += "+" + replaced(join(v->build, '.'), '-', '.');
  return out;
}

std::optional<std::string> stated_debian_version(std::string_view stated) {
  // SemVer goes first, because "1.2.0-rc.1" would also pass the character check below and keep its
  // hyphen.
  if (auto mapped = debian_version(base::strip_v(stated))) return mapped;
  const auto allowed = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view(".+~:-").find(c) != std::string_view::npos;
  };
  // The fallback looks at the text with any leading "v" still on it, so "v1:1.2" is refused while
  // "1:1.2" passes unchanged.
  if (stated.empty() || stated[0] < '0' || stated[0] > '9') return std::nullopt;
  for (const char c : stated) {
    if (!allowed(c)) return std::nullopt;
  }
  return std::string(stated);
}

std::optional<std::string> version_in_file_name(std::string_view file_name) {
  const std::string prefix = std::string(config::identity::product_name) + "-";
  // The size test matters because prefix and suffix can share a hyphen: "Korvaset-installer.deb"
  // matches both, and the length computed below would wrap around.
  if (!file_name.starts_with(prefix) || !file_name.ends_with(kInstallerSuffix) ||
      file_name.size() <= prefix.size() + kInstallerSuffix.size()) {
    return std::nullopt;
  }
  return std::string(
      file_name.substr(prefix.size(), file_name.size() - prefix.size() - kInstallerSuffix.size()));
}

}  // namespace korvaset::install_update
