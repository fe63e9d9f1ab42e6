// The updater's settings, read from the updater section of AppConfig when the application is
// built; a section that would weaken transport security by accident is refused there.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "updater/error.hpp"
#include "updater/installer_command.hpp"

namespace korvaset::updater {

struct UpdaterSettings {
  std::vector<base::Url> endpoints;  // asked in order
  std::string pubkey;                // minisign public key, Base64 of the .pub text
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;  // allows endpoints other than https
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;
};

// Keys: "endpoints" (array of absolute URLs), "pubkey", "windows" {"installMode", "installerArgs"},
// "dangerousInsecureTransportProtocol", "dangerousAcceptInvalidCerts",
// "dangerousAcceptInvalidHostnames", "requireSignedVersion", "allowDowngrades". Absent or null
// keys take their defaults; unknown keys are ignored; a value of the wrong type, an endpoint that
// is not an absolute URL, or one that is not https while insecure transport is not allowed fails
// with `bad_settings`. An empty endpoint list is accepted here and refused by the check.
UpdateResult<UpdaterSettings> parse_updater_settings(const nlohmann::json& section);

// A package is fetched over https only, as the manifest is: the signature holds the package's
// bytes, but a signature need not name a version, so whoever answers a plain request on the
// way could hand over any older package the maker ever signed. `insecure_address` for another
// scheme, unless dangerousInsecureTransportProtocol allows plain http.
UpdateResult<void> check_package_address(const base::Url& url, const UpdaterSettings& settings);

}  // namespace korvaset::updater
