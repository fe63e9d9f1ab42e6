// Recognises what kind of installer package an update download is from its first bytes,
// so the updater knows whether to unpack it, start it directly or install it as a package.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace korvaset::updater {

enum class PackageKind {
  zip,      // an archive holding the installer
  nsis,     // a Windows executable installer ("MZ")
  msi,      // a Windows Installer database (OLE compound file)
  deb,      // a Debian binary package (an ar archive led by "debian-binary")
  invalid,  // anything else; never started
};

PackageKind detect_package_kind(std::span<const unsigned char> bytes);

std::string_view to_string(PackageKind kind);

// The kinds a shell on `os` (native_os_name) installs: "windows" ZIP archives, NSIS installers
// and MSI packages; "linux" Debian packages; none elsewhere. Any other kind is refused before
// anything is written.
std::vector<PackageKind> package_kinds_installed_on(std::string_view os);

}  // namespace korvaset::updater
