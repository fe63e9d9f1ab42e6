// The page-side message command: its arguments turned into a message request, and the handler
// that shows the dialog and answers with the name of the button pressed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"
#include "dialog/message.hpp"
#include "framework/commands.hpp"

namespace korvaset::dialog {

inline constexpr const char* message_command_name = "message";

// Arguments, all but `message` optional (null counts as absent):
//   message  text, the body
//   title    text; absent: the product name
//   kind     "info" (default), "warning" or "error"
//   buttons  "Ok" (default), "OkCancel", "YesNo", "YesNoCancel", or a list of one to three
//            custom labels: [ok], [ok, cancel] or [yes, no, cancel]
// The dialog belongs to the calling window. Anything else is an error naming the argument.
Result<MessageRequest> message_request_from_args(const nlohmann::json& args,
                                                 const std::string& caller_window);

// Shows the dialog without holding the calling thread and answers with result_name() of what
// the user chose ("Cancel" when it was dismissed or could not be shown).
framework::CommandHandler message_command();

}  // namespace korvaset::dialog
