// AppConfig: the shell's whole configuration, fixed at build time and read-only once built.
// Identity, the window definition `main`, security and facility settings, the permission set.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/semver.hpp"
#include "config/permission_set.hpp"

namespace korvaset::config {

// Sizes and positions are logical (device-independent) pixels.
struct WindowDefinition {
  std::string label;  // required
  bool create = true;
  std::string url = "index.html";
  std::optional<std::string> title;  // none: the framework's own default title
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool visible_on_all_workspaces = false;
  bool no_redirection_bitmap = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
  std::optional<bool> devtools;
  std::optional<std::string> user_agent;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> data_store_identifier;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::optional<std::string> background_throttling;  // "disabled", "suspend", "throttle"
  std::optional<bool> prevent_overflow;
  std::optional<std::string> window_effects;
  std::optional<std::string> window_classname;
  std::optional<std::string> parent;
  std::string title_bar_style = "visible";
  std::string scroll_bar_style = "default";  // or "fluentOverlay"
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: pages get only what servers send
  std::map<std::string, std::string> local_response_headers;
  bool freeze_prototype = false;
  bool local_file_scheme = false;  // no scheme for reading files from disk
  bool isolated_bridge = false;    // page commands go straight to the shell
  bool global_command_object = false;
};

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row-major
};

struct AppConfig {
  std::string product_name;
  std::string version;
  base::Version parsed_version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string authors;
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  std::map<std::string, nlohmann::json> facility_settings;
  PermissionSet permission_set;
  std::optional<RgbaImage> default_window_icon;
  // Build-time only: shape the packaged program, never read at run time.
  std::string frontend_source;
  std::vector<std::string> icon_files;

  const nlohmann::json* facility(const std::string& id) const;
};

// Builds the record; fails only on an internal fault (a version that is not SemVer, an invalid
// window label pattern). A missing icon leaves default_window_icon empty instead.
Result<AppConfig> build_app_config(const std::function<Result<RgbaImage>()>& load_icon = {});

}  // namespace korvaset::config
