/*
 * Connects the update steps to a running application. The setup callback must have stored the
 * parsed settings as application state before check() can work; the check and the restored-update
 * notice also share one state file per user. download_and_install hands an update's description to
 * install_update, with the application's own cleanup and exit filled in.
 */
#include "updater/facility.hpp"

#include "webview_env/environment.hpp"

namespace korvaset::updater {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  f.setup = [](framework::AppHandle& app) -> Result<void> {
    const nlohmann::json* section = app.config().facility(facility_id);
    // Without a section the parser gets a JSON null, so it alone decides what missing settings
    // mean.
    auto settings = parse_updater_settings(section ? *section : nlohmann::json());
    if (!settings) return std::unexpected(settings.error().to_error());
    app.set_state<UpdaterSettings>(std::move(*settings));
    return {};
  };
  return f;
}

std::optional<std::filesystem::path> state_file(const framework::AppHandle& app) {
  const auto folders = webview_env::user_folders();
  if (!folders) return std::nullopt;
  return update_state_file(folders->local_data, app.config().identifier);
}

bool take_restored_notice(const framework::AppHandle& app) {
  const auto file = state_file(app);
  if (!file) return false;
  const UpdateStateFiles files = native_update_state_files();
  UpdateState state = load_update_state(*file, files);
  if (!state.notice_pending) return false;
  // Only this flag changes in the loaded state, so writing it back keeps the failed version that
  // check() reads.
  state.notice_pending = false;
  return store_update_state(*file, state, files).has_value();
}

UpdateResult<CheckOutcome> check(const framework::AppHandle& app) {
  const UpdaterSettings* settings = app.state<UpdaterSettings>();
  if (!settings) {
    return update_fail(UpdateErrorKind::bad_settings, "the updater facility was not set up");
  }
  CheckContext context =
      make_check_context(app.config(), *settings, native_target(), current_arguments());
  // Without a state file path the check still runs, with no failed version filled in here.
  if (const auto file = state_file(app)) {
    context.failed_version = load_update_state(*file, native_update_state_files()).failed_version;
  }
  return check_for_update(context, native_check_platform());
}

UpdateError download_and_install(const framework::AppHandle& app,
                                 const UpdateDescription& description,
                                 const ProgressCallback& on_progress,
                                 const FinishedCallback& on_finished) {
  InstallPlatform platform = native_install_platform();
  // The handle is captured by copy, so the callbacks do not depend on the caller's reference.
  platform.cleanup_before_exit = [app] { app.cleanup_before_exit(); };
  platform.exit = [app](int code) { app.exit(code); };
  auto r = install_update(description, on_progress, on_finished, platform);
  if (!r) return std::move(r.error());
  // Only a platform whose exit returns gets here; a real one never does.
  return UpdateError{UpdateErrorKind::launch, "the process did not end after the launch"};
}

}  // namespace korvaset::updater
