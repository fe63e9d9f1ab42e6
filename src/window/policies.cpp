/*
 * Turns a PolicySettings value into the handlers a window is built with. The navigation handler
 * asks navigation_allowed first and passes only refused addresses to hand_off, while the
 * new-window handler denies every request. Each handler owns its captured settings and callbacks,
 * so it can outlive the call that made it.
 */
#include "window/policies.hpp"

#include "config/build_settings.hpp"

namespace korvaset::window {

PolicySettings product_policy_settings() {
  PolicySettings s;
  s.local_scheme = "korvaset";
  s.local_host = "korvaset.localhost";
  s.app_host = std::string(build_settings::app_host);
  s.auth_host_suffix = std::string(build_settings::auth_host_suffix);
  return s;
}

bool navigation_allowed(const PolicySettings& s, const base::Url& url) {
  const std::string& scheme = url.scheme;
  // Must come before the comparison with local_scheme, which is empty in a default-constructed
  // PolicySettings and would then match an address without a scheme.
  if (scheme.empty()) return false;
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == s.local_scheme)
    return true;
  if (scheme != "http" && scheme != "https") return false;
  // Port, user information, query and fragment never take part.
  const std::string host = url.hostname();
  if (host == s.local_host || host == s.app_host) return true;
  // With the suffix ".login.test", "a.login.test/auth/x" passes; "login.test/auth/x" fails for
  // want of the dot and "a.login.test/x" for its path.
  return host.ends_with(s.auth_host_suffix) && url.pathname().starts_with(s.auth_path_prefix);
}

void hand_off(const base::Url& url, const OpenAddress& open) {
  const std::string& scheme = url.scheme;
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")
    open(url.href());
}

framework::NavigationHandler navigation_policy(PolicySettings s, OpenAddress open) {
  return [s = std::move(s), open = std::move(open)](const base::Url& url) {
    if (navigation_allowed(s, url)) return true;
    hand_off(url, open);
    return false;
  };
}

framework::NewWindowHandler new_window_policy(OpenAddress open) {
  // Even addresses the window itself may load open in the browser when a page asks for a new
  // window: the shell has exactly one window.
  return [open = std::move(open)](const base::Url& url) {
    if (url.scheme != "about") hand_off(url, open);
    return framework::NewWindowAnswer::deny;
  };
}

framework::DownloadHandler download_policy(RevealFile reveal) {
  return [reveal = std::move(reveal)](framework::DownloadEvent& event) {
    // A failed download, or one without a path, reveals nothing.
    if (event.stage == framework::DownloadEvent::Stage::finished && event.success && event.path)
      reveal(event.path->string());
    return true;
  };
}

std::string desktop_marker_script(std::string_view version) {
  return "window.__KV_DESKTOP='" + std::string(version) + "';";
}

}  // namespace korvaset::window
