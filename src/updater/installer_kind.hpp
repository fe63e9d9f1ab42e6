// Which kind of installer package delivered the running program, read from a fixed-width marker
// in the binary that the packaging step stamps; it picks the platform entry of update manifests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvaset::updater {

enum class InstallerKind { nsis, msi, deb, rpm, appimage, unknown };

// "nsis", "msi", "deb", "rpm", "appimage", "unknown": the names update manifests use.
std::string_view to_string(InstallerKind kind);

// The marker is 27 bytes: a 24-byte prefix that packaging tools search for, then a three-letter
// code they overwrite in place ("NSS", "MSI", "DEB", "RPM", "APP"). Fixed width, so stamping
// never moves a byte of the binary.
inline constexpr std::size_t kInstallerMarkerSize = 27;
inline constexpr std::size_t kInstallerMarkerPrefixSize = 24;

// The 24-byte prefix. It exists only once in the program (inside the marker itself), so a
// packaging tool that finds it has found the marker.
std::string installer_marker_prefix();

// The marker as it is in this binary right now.
std::string installer_marker();

// The kind a marker names; wrong length, wrong prefix or an unknown code give `unknown`.
InstallerKind decode_installer_marker(std::string_view marker);

// decode_installer_marker(installer_marker()).
InstallerKind running_installer_kind();

}  // namespace korvaset::updater
