#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "dialog/show.hpp"
#include "shell/shell.hpp"
#include "shell/update_flow_steps.hpp"
#include "updater/facility.hpp"

namespace korvaset::shell {

namespace {

// The check's TLS set-up and request compete with the start page for the processor (about
// 30 ms of it on a two-core machine, while the web process starts), so the window's first page
// goes first; a page that is slow to show does not hold the check back longer than this.
constexpr std::chrono::seconds first_paint_wait{5};

}  // namespace

// Waits on the network and on the user's answer. That is deliberate: the setup hook runs this on
// a thread of its own, never the main thread and never a pool worker, so a server that never
// answers holds only this thread and nothing the window or page requests need.
void update_flow(framework::AppHandle app) {
  app.wait_for_first_paint(first_paint_wait);
  UpdateFlowSteps steps;
  steps.take_restored_notice = [&app] { return updater::take_restored_notice(app); };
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
