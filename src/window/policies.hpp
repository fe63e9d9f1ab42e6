// What may load inside the main window, what happens to pages' new-window requests and to
// downloads, and the hand-off of everything else to the system's default handlers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "framework/window.hpp"

namespace korvaset::window {

struct PolicySettings {
  std::string local_scheme;      // allowed as a scheme
  std::string local_host;        // allowed as an http(s) host
  std::string app_host;          // `appHost`
  std::string auth_host_suffix;  // `authHostSuffix`, begins with "."
  std::string auth_path_prefix = "/auth/";
};

// The settings this build was made with.
PolicySettings product_policy_settings();

// Opens an address with the system's default handler; failures are the caller's to ignore.
using OpenAddress = std::function<void(const std::string& address)>;

// Pure decision: may `url` load as the window's top-level document?
bool navigation_allowed(const PolicySettings& s, const base::Url& url);

// Passes http, https, mailto and tel addresses (serialized) to `open`; ignores everything else.
void hand_off(const base::Url& url, const OpenAddress& open);

// The three handlers as the window builder takes them.
framework::NavigationHandler navigation_policy(PolicySettings s, OpenAddress open);
framework::NewWindowHandler new_window_policy(OpenAddress open);
using RevealFile = std::function<void(const std::string& path)>;
framework::DownloadHandler download_policy(RevealFile reveal);

// The desktop marker: tells every top-level document it runs inside the shell, and which version.
std::string desktop_marker_script(std::string_view version);

}  // namespace korvaset::window
