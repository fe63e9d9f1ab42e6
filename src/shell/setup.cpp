#include "config/window_icon.hpp"
#include "opener/opener.hpp"
#include "shell/shell.hpp"
#include "updater/health_report.hpp"
#include "webview_env/environment.hpp"
#include "window/policies.hpp"
#include "window/recovery_handler.hpp"

namespace korvaset::shell {

Result<void> setup_hook(framework::AppHandle& app) {
  const config::AppConfig& config = app.config();
  if (config.windows.empty()) return fail("no window definition");

  framework::WindowSpec spec;
  spec.definition = config.windows.front();
  auto env =
      webview_env::environment_for(spec.definition, config.identifier, webview_env::user_folders());
  if (!env) return std::unexpected(env.error());
  spec.environment = std::move(*env);
  spec.local_origin = app.local_origin();
  spec.icon = config.default_window_icon;
  spec.main_frame_scripts.push_back(window::desktop_marker_script(config.version));
  for (auto& script : app.facility_page_scripts()) spec.main_frame_scripts.push_back(script);

  // Failures to open or reveal are not the user's concern: nothing is shown, nothing retried.
  auto open = [](const std::string& address) { (void)opener::open(address); };
  spec.on_navigation = window::navigation_policy(window::product_policy_settings(), open);
  spec.on_new_window = window::new_window_policy(open);
  spec.on_download = window::download_policy([](const std::string& path) {
    const std::string paths[] = {path};
    (void)opener::reveal(paths);
  });
  spec.on_content = window::content_recovery_handler(app, window::product_policy_settings());

  // After an update, the start page on the screen is what proves the new version to its guard.
  if (auto* health = app.state<std::shared_ptr<updater::HealthReport>>(); health && *health) {
    app.on_first_paint([report = *health] { report->painted(); });
  }
  if (auto made = app.create_window(std::move(spec)); !made) return std::unexpected(made.error());

  // Only once the window exists; nobody waits for it, and it never shares a pool worker.
  app.spawn_dedicated([app] { update_flow(app); });
  return {};
}

void on_second_launch(framework::AppHandle& app, const std::vector<std::string>&,
                      const std::string&) {
  framework::Window* main = app.window("main");
  if (!main) return;  // still starting: nothing to bring forward yet
  (void)main->unminimize();
  (void)main->set_focus();
}

}  // namespace korvaset::shell
