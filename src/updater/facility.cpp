#include "updater/facility.hpp"

namespace korvaset::updater {

framework::Facility facility() {
  framework::Facility f;
  f.id = facility_id;
  f.setup = [](framework::AppHandle& app) -> Result<void> {
    const nlohmann::json* section = app.config().facility(facility_id);
    auto settings = parse_updater_settings(section ? *section : nlohmann::json());
    if (!settings) return std::unexpected(settings.error().to_error());
    app.set_state<UpdaterSettings>(std::move(*settings));
    return {};
  };
  return f;
}

UpdateResult<CheckOutcome> check(const framework::AppHandle& app) {
  const UpdaterSettings* settings = app.state<UpdaterSettings>();
  if (!settings) {
    return update_fail(UpdateErrorKind::bad_settings, "the updater facility was not set up");
  }
  const CheckContext context =
      make_check_context(app.config(), *settings, native_target(), current_arguments());
  return check_for_update(context, native_check_platform());
}

}  // namespace korvaset::updater
