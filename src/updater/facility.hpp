// The updater facility: reads the updater settings from AppConfig when the application is
// built (a bad section fails the start) and keeps them for the update flow.
#pragma once

#include "framework/app.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"

namespace korvaset::updater {

inline constexpr const char* facility_id = "updater";

// Its setup step parses AppConfig's "updater" section and keeps the UpdaterSettings as
// application state; a refused section fails the setup.
framework::Facility facility();

// The update check with the facility's settings, this build's platform names and this process's
// arguments. Blocks on the network: call it from a background task, never the main thread.
UpdateResult<CheckOutcome> check(const framework::AppHandle& app);

// Downloads, verifies and places the package, runs the application's pre-exit cleanup, starts
// the installer and ends the process with exit code 0: it returns only with the error that
// stopped it. Blocks like check().
UpdateError download_and_install(const framework::AppHandle& app,
                                 const UpdateDescription& description,
                                 const ProgressCallback& on_progress,
                                 const FinishedCallback& on_finished);

}  // namespace korvaset::updater
