/*
 * Assembles the configuration record from compiled-in constants and resolves the product's grants
 * against the permission catalogue. build_app_config returns either a complete record or the first
 * error, from the version or from the permissions; facility() then looks up settings stored under
 * their id.
 */
#include "config/app_config.hpp"

#include "config/build_settings.hpp"
#include "config/identity.hpp"

namespace korvaset::config {

// The pointer goes into facility_settings, so it lives no longer than this AppConfig; an unknown
// id gives null.
const nlohmann::json* AppConfig::facility(const std::string& id) const {
  auto it = facility_settings.find(id);
  return it == facility_settings.end() ? nullptr : &it->second;
}

namespace {

WindowDefinition main_window() {
  WindowDefinition w;
  // product_grants() names this label, so a window called otherwise would get no commands from it.
  w.label = "main";
  w.create = false;  // the setup hook creates it, once
  w.url = "index.html";
  w.title = "Korvaset";
  w.width = 1366;
  w.height = 860;
  w.min_width = 1024;
  w.min_height = 640;
  w.center = true;
  return w;
}

nlohmann::json updater_settings() {
  return {
      {"endpoints", nlohmann::json::array({std::string(build_settings::update_endpoint)})},
      {"pubkey", std::string(build_settings::update_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
}

}  // namespace

Result<AppConfig> build_app_config(const std::function<Result<RgbaImage>()>& load_icon) {
  AppConfig c;
  c.product_name = identity::product_name;
  c.version = std::string(build_settings::version);
  auto parsed = base::parse_version(c.version);
  if (!parsed) return fail("version '" + c.version + "' is not a version: " + parsed.error().message);
  c.parsed_version = std::move(*parsed);
  c.identifier = identity::identifier;
  c.package_name = "korvaset";
  c.package_description = "Korvaset masaüstü uygulaması";
  c.windows.push_back(main_window());
  c.facility_settings.emplace("updater", updater_settings());
  auto permissions = resolve_permissions(permission_catalogue(), product_grants());
  if (!permissions) return fail("permission set: " + permissions.error().message);
  c.permission_set = std::move(*permissions);
  c.frontend_source = "../basla";
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico"};
  // The icon is a nicety: without it the window simply has none of its own.
  if (load_icon) {
    // An empty std::function throws when called, hence the test above; an error from the loader is
    // dropped.
    if (auto icon = load_icon()) c.default_window_icon = std::move(*icon);
  }
  return c;
}

}  // namespace korvaset::config
