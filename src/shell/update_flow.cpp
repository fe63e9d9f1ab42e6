#include <cstddef>
#include <cstdint>
#include <optional>

#include "dialog/show.hpp"
#include "shell/shell.hpp"
#include "shell/update_flow_steps.hpp"
#include "updater/facility.hpp"

namespace korvaset::shell {

// Waits on the network and on the user's answer. That is deliberate: the setup hook runs this on
// a thread of its own, never the main thread and never a pool worker, so a server that never
// answers holds only this thread and nothing the window or page requests need.
void update_flow(framework::AppHandle app) {
  UpdateFlowSteps steps;
  steps.check = [&app] { return updater::check(app); };
  steps.show = [&app](dialog::MessageRequest request, dialog::AnswerCallback on_answer) {
    dialog::show(app, std::move(request), std::move(on_answer));
  };
  steps.install = [&app](const updater::UpdateDescription& update) {
    // The user sees nothing while the package is downloaded and verified.
    return updater::download_and_install(
        app, update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  };
  run_update_flow(steps);
}

}  // namespace korvaset::shell
