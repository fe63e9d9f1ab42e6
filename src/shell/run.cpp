/*
 * Assembles the shell's application and takes it from start to exit. run() opens the health
 * report, fills the builder with facilities and hooks, makes the configuration on a thread with a
 * large stack, then builds the app and enters its loop. A failure in the last three steps prints
 * one line to stderr and returns 101. The health report travels through the app's state to
 * setup_hook.
 */
#include "shell/run.hpp"

#include <cstdio>
#include <optional>

#include "assets/local_requests.hpp"
#include "config/app_config.hpp"
#include "config/window_icon.hpp"
#include "dialog/facility.hpp"
#include "framework/app.hpp"
#include "instance/facility.hpp"
#include "opener/facility.hpp"
#include "shell/shell.hpp"
#include "updater/facility.hpp"
#include "updater/health_report.hpp"
#include "webview_env/runtime.hpp"

namespace korvaset {

namespace {

constexpr int exit_fatal = 101;
constexpr std::size_t config_stack_bytes = 8 * 1024 * 1024;

int fatal(const std::string& message, const std::optional<Error>& error = std::nullopt) {
  std::string line = message;
  if (error && !error->message.empty()) line += ": " + error->message;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return exit_fatal;
}

}  // namespace

int run() {
  // First of all: a guard watching this start after an update hears that it runs.
  std::shared_ptr<updater::HealthReport> health = updater::open_health_report();

  framework::Builder builder;
  builder.facility(instance::facility(shell::on_second_launch))
      .facility(opener::facility())
      .facility(dialog::facility())
      .facility(updater::facility())
      .setup(shell::setup_hook)
      .local_scheme(assets::local_request_handler())
      .runtime_missing_notice(webview_env::runtime_missing_notice());

  // Stays empty until the lambda has stored something, which tells a missing result from a
  // configuration that failed.
  std::optional<Result<config::AppConfig>> config;
  // The lambda writes to config by reference and config is read right afterwards, so this relies
  // on the call returning only when the thread is done.
  auto thread = framework::run_on_thread_with_stack(config_stack_bytes, [&] {
    config = config::build_app_config(config::load_default_window_icon);
  });
  if (!thread) return fatal("unable to create thread with 8MiB stack", thread.error());
  if (!config || !*config) {
    std::fprintf(stderr, "error while creating the generated configuration: %s\n",
                 config ? (*config).error().message.c_str() : "no result");
    return exit_fatal;
  }

  auto app = builder.build(std::move(**config));
  if (!app) return fatal("Korvaset başlatılamadı", app.error());
  // Stored before run() because setup_hook looks it up by this type to report the first paint.
  // Without a report nothing is stored, and the hook registers no callback.
  if (health) app->handle().set_state(std::move(health));
  if (auto r = app->run(); !r) return fatal("Failed to setup app", r.error());
  app->handle().exit(0);
}

}  // namespace korvaset
