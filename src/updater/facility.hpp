// The updater facility: reads the updater settings from AppConfig when the application is
// built (a bad section fails the start) and keeps them for the update flow.
#pragma once

#include "framework/app.hpp"
#include "updater/check.hpp"

namespace korvaset::updater {

inline constexpr const char* facility_id = "updater";

// Its setup step parses AppConfig's "updater" section and keeps the UpdaterSettings as
// application state; a refused section fails the setup.
framework::Facility facility();

// The update check with the facility's settings, this build's platform names and this process's
// arguments. Blocks on the network: call it from a background task, never the main thread.
UpdateResult<CheckOutcome> check(const framework::AppHandle& app);

}  // namespace korvaset::updater
