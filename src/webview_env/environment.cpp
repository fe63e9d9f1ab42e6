#include "webview_env/environment.hpp"

#include "base/url.hpp"

namespace korvaset::webview_env {

std::string default_browser_args(bool autoplay, const std::optional<std::string>& proxy_url) {
  std::string args = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
  if (autoplay) args += " --autoplay-policy=no-user-gesture-required";
  if (proxy_url) {
    if (auto url = base::parse_url(*proxy_url); url && url->host) {
      const std::string kind = url->scheme == "socks5" ? "socks5" : "http";
      args += " --proxy-server=" + kind + "://" + *url->host + ":" +
              std::to_string(url->port.value_or(kind == "http" ? 80 : 1080));
    }
  }
  return args;
}

Result<framework::WebViewEnvironment> environment_for(const config::WindowDefinition& window,
                                                      const std::string& identifier,
                                                      const Result<UserFolders>& folders) {
  framework::WebViewEnvironment env;
  if (window.data_directory) {
    env.data_dir = *window.data_directory;
    env.cache_dir = env.data_dir / "cache";
  } else {
    if (!folders) return std::unexpected(folders.error());
    env.data_dir = folders->local_data / identifier;
    env.cache_dir = folders->cache / identifier;
  }
  env.autoplay_without_gesture = true;
  env.proxy_url = window.proxy_url;
  env.browser_args = window.additional_browser_args
                         ? *window.additional_browser_args
                         : default_browser_args(env.autoplay_without_gesture, env.proxy_url);
  return env;
}

}  // namespace korvaset::webview_env
