#include "updater/package.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace korvaset::updater {
namespace {

using Magic4 = std::array<unsigned char, 4>;
using Magic8 = std::array<unsigned char, 8>;

// Local file header, empty archive (end of central directory) and spanned archive markers.
constexpr std::array<Magic4, 3> kZipMagics = {{
    {0x50, 0x4B, 0x03, 0x04},
    {0x50, 0x4B, 0x05, 0x06},
    {0x50, 0x4B, 0x07, 0x08},
}};
// A spanned archive that fit into one segment keeps the "PK00" marker before its first header.
constexpr Magic8 kZipSpannedMagic = {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04};
constexpr std::array<unsigned char, 2> kExecutableMagic = {'M', 'Z'};
constexpr Magic8 kCompoundFileMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// The ar archive header, then the name of the member every Debian package starts with. A bare ar
// archive (a static library, say) is no package.
constexpr std::string_view kDebianPackageMagic("!<arch>\ndebian-binary");

bool starts_with(std::span<const unsigned char> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, unsigned char b) { return static_cast<unsigned char>(m) == b; });
}

template <std::size_t N>
bool starts_with(std::span<const unsigned char> bytes, const std::array<unsigned char, N>& magic) {
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

}  // namespace

PackageKind detect_package_kind(std::span<const unsigned char> bytes) {
  if (bytes.size() < 2) return PackageKind::invalid;
  for (const auto& magic : kZipMagics) {
    if (starts_with(bytes, magic)) return PackageKind::zip;
  }
  if (starts_with(bytes, kZipSpannedMagic)) return PackageKind::zip;
  if (starts_with(bytes, kExecutableMagic)) return PackageKind::nsis;
  if (starts_with(bytes, kCompoundFileMagic)) return PackageKind::msi;
  if (starts_with(bytes, kDebianPackageMagic)) return PackageKind::deb;
  return PackageKind::invalid;
}

std::vector<PackageKind> package_kinds_installed_on(std::string_view os) {
  if (os == "windows") return {PackageKind::zip, PackageKind::nsis, PackageKind::msi};
  if (os == "linux") return {PackageKind::deb};
  return {};
}

std::string_view to_string(PackageKind kind) {
  switch (kind) {
    case PackageKind::zip:
      return "zip";
    case PackageKind::nsis:
      return "nsis";
    case PackageKind::msi:
      return "msi";
    case PackageKind::deb:
      return "deb";
    case PackageKind::invalid:
      return "invalid";
  }
  return "invalid";
}

}  // namespace korvaset::updater
