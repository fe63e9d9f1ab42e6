// Build settings compiled into the shell by tools/embed (see CMakeLists.txt for their sources).
// The shell reads no configuration at run time; these constants are all there is.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvaset::build_settings {

extern const std::string_view app_host;          // `appHost`
extern const std::string_view auth_host_suffix;  // `authHostSuffix`
extern const std::string_view update_endpoint;
extern const std::string_view update_pubkey;
extern const std::string_view version;
// The largest update package the shell downloads, in bytes.
extern const std::uint64_t update_max_package_bytes;
// The product icon (icons/128x128.png) for the window of platforms that take it as an image.
extern const std::span<const unsigned char> window_icon_png;
// Test builds only; empty in product builds.
extern const std::string_view test_ca_file;
extern const std::string_view test_proxy;

}  // namespace korvaset::build_settings
