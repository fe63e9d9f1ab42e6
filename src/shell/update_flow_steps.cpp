#include "shell/update_flow_steps.hpp"

#include <memory>
#include <utility>

#include "base/one_slot_channel.hpp"

namespace korvaset::shell {

std::string prompt_text(std::string_view version) {
  return "Korvaset'in yeni sürümü hazır (" + std::string(version) +
         ").\n\nŞimdi güncellensin mi? Program kapanıp birkaç saniye içinde yeniden açılır.";
}

dialog::MessageRequest prompt_request(std::string_view version) {
  dialog::MessageRequest r;
  r.title = std::string(kPromptTitle);
  r.text = prompt_text(version);
  r.buttons = dialog::ButtonSet::custom(std::string(kPromptAccept), std::string(kPromptDecline));
  return r;
}

dialog::MessageRequest failure_request() {
  dialog::MessageRequest r;
  r.title = std::string(kFailureTitle);
  r.text = std::string(kFailureText);
  return r;
}

dialog::MessageRequest restored_request() {
  dialog::MessageRequest r;
  r.title = std::string(updater::kRestoredNoticeTitle);
  r.text = std::string(updater::kRestoredNoticeText);
  return r;
}

void run_update_flow(const UpdateFlowSteps& steps) {
  if (steps.take_restored_notice && steps.take_restored_notice()) {
    steps.show(restored_request(), nullptr);
  }
  auto outcome = steps.check();
  if (!outcome || !outcome->has_value()) return;
  const updater::UpdateDescription update = std::move(**outcome);

  auto [sender, receiver] = base::one_slot_channel<bool>();
  // The callback is copyable, the sender is not: the copies share it, and when the last copy goes
  // without having been called, the sender goes with it and the channel closes unanswered.
  auto shared_sender = std::make_shared<base::SlotSender<bool>>(std::move(sender));
  steps.show(prompt_request(update.version),
             [shared_sender](bool accepted) { shared_sender->send(accepted); });
  shared_sender.reset();

  const std::optional<bool> answer = receiver.receive();
  if (!answer || !*answer) return;

  // The error's detail is for nobody: whatever went wrong, the user gets the one notice.
  (void)steps.install(update);
  steps.show(failure_request(), nullptr);
}

}  // namespace korvaset::shell
