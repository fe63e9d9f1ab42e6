// The updater facility: reads the updater settings from AppConfig when the application is
// built (a bad section fails the start) and keeps them for the update flow.
#pragma once

#include "framework/app.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/update_state.hpp"

namespace korvaset::updater {

inline constexpr const char* facility_id = "updater";

// Its setup step parses AppConfig's "updater" section and keeps the UpdaterSettings as
// application state; a refused section fails the setup.
framework::Facility facility();

// The update check with the facility's settings, this build's platform names and this process's
// arguments. Blocks on the network: call it from a background task, never the main thread.
UpdateResult<CheckOutcome> check(const framework::AppHandle& app);

// This user's update-state.json (update_state.hpp); nullopt when the user's data folder is
// unknown, and then nothing is remembered.
std::optional<std::filesystem::path> state_file(const framework::AppHandle& app);

// Whether this start owes the user the notice that an update was taken back; it is owed once,
// so the file forgets it here (the failed version stays remembered). False when the file cannot
// be written: a notice that would come again at every start is worse than none.
bool take_restored_notice(const framework::AppHandle& app);

// Downloads, verifies and places the package, runs the application's pre-exit cleanup, starts
// the installer and ends the process with exit code 0: it returns only with the error that
// stopped it. Blocks like check().
UpdateError download_and_install(const framework::AppHandle& app,
                                 const UpdateDescription& description,
                                 const ProgressCallback& on_progress,
                                 const FinishedCallback& on_finished);

}  // namespace korvaset::updater
