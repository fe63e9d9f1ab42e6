#include "updater/installer_kind.hpp"

namespace korvaset::updater {

namespace {

// `used` keeps the linker from dropping it; `volatile` keeps the compiler from folding the
// unstamped code into the decoder, since the bytes change after the program is built.
#define KORVASET_UNSTAMPED_MARKER "KORVASET_INSTALLER_KIND:---"
static_assert(sizeof(KORVASET_UNSTAMPED_MARKER) == kInstallerMarkerSize + 1);
[[gnu::used]] volatile char installer_marker_bytes[kInstallerMarkerSize + 1] =
    KORVASET_UNSTAMPED_MARKER;

std::string read_marker(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = installer_marker_bytes[i];
  return out;
}

}  // namespace

std::string_view to_string(InstallerKind kind) {
  switch (kind) {
    case InstallerKind::nsis:
      return "nsis";
    case InstallerKind::msi:
      return "msi";
    case InstallerKind::deb:
      return "deb";
    case InstallerKind::rpm:
      return "rpm";
    case InstallerKind::appimage:
      return "appimage";
    case InstallerKind::unknown:
      return "unknown";
  }
  return "unknown";
}

std::string installer_marker_prefix() {
  return read_marker(kInstallerMarkerPrefixSize);
}

std::string installer_marker() {
  return read_marker(kInstallerMarkerSize);
}

InstallerKind decode_installer_marker(std::string_view marker) {
  if (marker.size() != kInstallerMarkerSize) return InstallerKind::unknown;
  // Compared against the marker's own prefix rather than a second copy of the text, so the
  // prefix stays unique in the binary.
  if (marker.substr(0, kInstallerMarkerPrefixSize) != installer_marker_prefix()) {
    return InstallerKind::unknown;
  }
  const std::string_view code = marker.substr(kInstallerMarkerPrefixSize);
  if (code == "NSS") return InstallerKind::nsis;
  if (code == "MSI") return InstallerKind::msi;
  if (code == "DEB") return InstallerKind::deb;
  if (code == "RPM") return InstallerKind::rpm;
  if (code == "APP") return InstallerKind::appimage;
  return InstallerKind::unknown;
}

InstallerKind running_installer_kind() {
  return decode_installer_marker(installer_marker());
}

}  // namespace korvaset::updater
