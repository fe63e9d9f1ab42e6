// The update check: asks the configured endpoints in order for an update manifest and turns the
// first acceptable answer into an update description, "no update", or an error of a known kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "config/app_config.hpp"
#include "updater/error.hpp"
#include "updater/http_client.hpp"
#include "updater/manifest.hpp"
#include "updater/settings.hpp"

namespace korvaset::updater {

// What one check works from: the settings plus facts fixed when the program was built or started.
struct CheckContext {
  UpdaterSettings settings;
  base::Version current_version;
  std::string app_name;
  Target target;
  Headers headers;  // extra request headers
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::vector<std::string> args;  // the program's arguments, without the program path
  // The version whose update had to be taken back on this machine (update_state.hpp): an offer
  // of exactly it is answered as "no update"; any other offer goes on as usual.
  std::optional<base::Version> failed_version;
};

// A newer release for this platform, and everything the download and installer hand-off need.
struct UpdateDescription {
  std::string version;          // canonical text, leading "v"s gone
  std::string current_version;  // this program's version
  std::string target;           // the operating-system name asked for ("linux", "windows")
  base::Url download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<base::DateTime> pub_date;
  nlohmann::json raw_manifest;  // the manifest as received
  // Carried settings.
  std::string app_name;
  std::string pubkey;
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  bool require_signed_version = false;
  HttpClientOptions client_options;  // User-Agent, TLS switches, proxy, timeout, as for the check
  Headers headers;                   // the extra headers (without the Accept the check adds)
  std::vector<std::string> args;
};

// nullopt: no update (the server said 204, or the release on offer is not newer).
using CheckOutcome = std::optional<UpdateDescription>;

// What the check needs from the operating system; injected so the algorithm runs in unit tests.
struct CheckPlatform {
  HttpClientFactory make_client;
  std::function<Result<std::string>()> executable_path;
};

// A manifest is a few kilobytes. The caps leave room for long release notes and many platforms
// while keeping a broken or hostile server from making the check hold megabytes, or build a
// JSON value so deep that copying, comparing or printing it (all recursive) exhausts the stack.
// An answer beyond either cap fails the check at once, as a body that is not a manifest.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxManifestDepth = 64;

// An answer's whole body as the check reads it: longer than kMaxManifestBytes (body_too_large),
// nested deeper than kMaxManifestDepth or not JSON (not_json) fail the whole check. The value
// still has to pass interpret_manifest.
UpdateResult<nlohmann::json> parse_manifest_body(std::string_view body);

// Error kinds: no_endpoints, executable_path, bad_address, client (fail at once); transport
// (remembered, next endpoint); body_unreadable, body_too_large, not_json (fail at once);
// invalid_manifest (remembered, next endpoint); no_release; platform_not_found. Must not run on
// a thread that anything interactive waits for: it blocks on the network without a time limit
// unless one is configured.
UpdateResult<CheckOutcome> check_for_update(const CheckContext& context,
                                            const CheckPlatform& platform);

// The version text with 0x00-0x1F, 0x7F, "+" and every byte above 0x7F percent-encoded.
std::string encode_version_for_url(std::string_view version);

// Fills the {{current_version}}, {{target}}, {{arch}} and {{bundle_type}} placeholders of an
// endpoint, percent-encoded forms first (the URL parser encodes braces in paths but not in
// queries), then parses the result again; `bad_address` when that fails.
UpdateResult<base::Url> expand_endpoint(const base::Url& endpoint, std::string_view current_version,
                                        const Target& target);

// The client every request of one update uses (the check here, the download later).
HttpClientOptions client_options(const CheckContext& context);

// Depth of the deepest array or object in `json_text`, counting only brackets outside strings,
// up to `limit + 1` (it stops looking there). Meaningful for valid JSON only.
std::size_t json_nesting_depth(std::string_view json_text, std::size_t limit);

CheckContext make_check_context(const config::AppConfig& config, UpdaterSettings settings,
                                Target target, std::vector<std::string> args);

// ---- native_platform.cpp -----------------------------------------------------------------------

// The operating-system name (native_os_name) and the architecture this program was compiled
// for, and the installer kind stamped into it.
Target native_target();

// This platform's HTTP client and current_executable_path.
CheckPlatform native_check_platform();

// ---- provided by the platform layer (check_posix.cpp, check_win32.cpp) -----------------------

// The operating system's name in update manifests: "linux", "windows".
std::string native_os_name();
// The arguments this process was started with, without the program path.
std::vector<std::string> current_arguments();
// The absolute path of the running program.
Result<std::string> current_executable_path();

}  // namespace korvaset::updater
