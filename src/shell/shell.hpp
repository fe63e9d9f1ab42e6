// The shell's own pieces that run() wires into the framework: the setup hook that opens the
// main window, the second-launch handler, and the update flow.
#pragma once

#include <string>
#include <vector>

#include "framework/app.hpp"

namespace korvaset::shell {

// Creates the main window from the first window definition, then starts the update flow.
Result<void> setup_hook(framework::AppHandle& app);

// Brings the main window back to the user; the forwarded arguments are not used.
void on_second_launch(framework::AppHandle& app, const std::vector<std::string>& args,
                      const std::string& cwd);

// Checks for an update and, if the user agrees, installs it. Runs on a thread of its own.
void update_flow(framework::AppHandle app);

}  // namespace korvaset::shell
