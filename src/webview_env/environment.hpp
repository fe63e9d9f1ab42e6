// The environment the web view runtime starts in: where it keeps the window's browsing data
// (kept across runs, never cleaned by the shell) and the browser arguments it is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/app_config.hpp"
#include "framework/window.hpp"

namespace korvaset::webview_env {

// The user's per-application folders as the operating system names them.
struct UserFolders {
  std::filesystem::path local_data;  // Windows: LocalAppData; Linux: $XDG_DATA_HOME
  std::filesystem::path cache;       // Linux: $XDG_CACHE_HOME; Windows: same as local_data
};

// Reads the folders of the current user; fails when they cannot be determined.
Result<UserFolders> user_folders();

// "--disable-features=…" and, as the window wants them, the autoplay and proxy switches.
std::string default_browser_args(bool autoplay, const std::optional<std::string>& proxy_url);

Result<framework::WebViewEnvironment> environment_for(const config::WindowDefinition& window,
                                                      const std::string& identifier,
                                                      const Result<UserFolders>& folders);

}  // namespace korvaset::webview_env
