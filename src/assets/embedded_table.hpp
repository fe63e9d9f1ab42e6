// The embedded asset table: start-page files compressed with Brotli at build time by tools/embed.
// Immutable for the life of the process; entries are decoded anew on every request.
#pragma once

#include <span>
#include <string_view>

namespace korvaset::assets {

struct EmbeddedAsset {
  std::string_view key;  // absolute path, e.g. "/index.html"; compared byte for byte
  std::span<const unsigned char> brotli;
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace korvaset::assets
