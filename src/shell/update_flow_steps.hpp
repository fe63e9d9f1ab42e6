// The update flow at start as a sequence of steps (check, prompt, install, failure notice) with
// each step injected, so its decisions and its exact Turkish texts are testable without a desktop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dialog/message.hpp"
#include "dialog/show.hpp"
#include "updater/check.hpp"
#include "updater/error.hpp"
#include "updater/update_state.hpp"

namespace korvaset::shell {

inline constexpr std::string_view kPromptTitle = "Güncelleme var";
inline constexpr std::string_view kPromptAccept = "Şimdi güncelle";
inline constexpr std::string_view kPromptDecline = "Sonra";
inline constexpr std::string_view kFailureTitle = "Güncelleme";
inline constexpr std::string_view kFailureText =
    "Güncelleme indirilemedi. İnternet bağlantınızı kontrol edip programı yeniden açın; tekrar "
    "sorulur.";

// The offer, with the version's canonical text between the parentheses.
std::string prompt_text(std::string_view version);
dialog::MessageRequest prompt_request(std::string_view version);
dialog::MessageRequest failure_request();
// The one notice of a start whose update was taken back (updater/update_state.hpp).
dialog::MessageRequest restored_request();

struct UpdateFlowSteps {
  // Whether this start owes the user the notice that an update was taken back (and forget it);
  // may be empty.
  std::function<bool()> take_restored_notice;
  // The update check with the updater's settings; any error ends the flow silently.
  std::function<updater::UpdateResult<updater::CheckOutcome>()> check;
  // dialog::show: returns at once; the callback (may be empty) answers later, on another thread.
  std::function<void(dialog::MessageRequest, dialog::AnswerCallback)> show;
  // Download and install; ends the process on success, so it returns only its error.
  std::function<updater::UpdateError(const updater::UpdateDescription&)> install;
};

// The notice of a taken-back update first, when one is owed (no callback, not waited for); then
// check; on an update, prompt and wait for the answer; on "Şimdi güncelle", install; on an install
// error, show the failure notice once (no callback, not waited for). Everything else ends the
// flow without a word. It waits on the network and on the user, so it must run on a thread of
// its own.
void run_update_flow(const UpdateFlowSteps& steps);

}  // namespace korvaset::shell
