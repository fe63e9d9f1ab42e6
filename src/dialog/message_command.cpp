/*
 * Turns a page's message call into a native dialog and replies with the name of what the user
 * chose. The arguments are parsed in full first, with defaults for optional ones that are absent
 * or null, and the first unusable one ends the call with an error before anything is shown. A
 * valid request goes to show_for_result, whose callback sends the reply, while abandoning the
 * reply closes the dialog.
 */
#include "dialog/message_command.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "dialog/show.hpp"
#include "framework/app.hpp"

namespace korvaset::dialog {

namespace {

const nlohmann::json* optional_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  // An explicit null counts as absent. The pointer leads into args, so it is valid only while args
  // stays alive and unchanged.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

Result<MessageKind> kind_from(const nlohmann::json* value) {
  if (!value) return MessageKind::info;
  if (value->is_string()) {
    const auto& kind = value->get_ref<const std::string&>();
    if (kind == "info") return MessageKind::info;
    if (kind == "warning") return MessageKind::warning;
    if (kind == "error") return MessageKind::error;
  }
  return fail("message: kind must be \"info\", \"warning\" or \"error\"");
}

// One to three non-empty texts, or nothing.
std::optional<std::vector<std::string>> labels_from(const nlohmann::json& value) {
  if (!value.is_array() || value.empty() || value.size() > 3) return std::nullopt;
  std::vector<std::string> labels;
  for (const auto& label : value) {
    // The type test comes first because get_ref throws on a non-string. One bad entry rejects the
    // whole list: ["Save", ""] gives nothing.
    if (!label.is_string() || label.get_ref<const std::string&>().empty()) return std::nullopt;
    labels.push_back(label.get<std::string>());
  }
  return labels;
}

Result<ButtonSet> buttons_from(const nlohmann::json* value) {
  if (!value) return ButtonSet::ok();
  // An unknown name falls through to the failure at the end, as does an unusable list.
  if (value->is_string()) {
    const auto& name = value->get_ref<const std::string&>();
    if (name == "Ok") return ButtonSet::ok();
    if (name == "OkCancel") return ButtonSet::ok_cancel();
    if (name == "YesNo") return ButtonSet::yes_no();
    if (name == "YesNoCancel") return ButtonSet::yes_no_cancel();
  } else if (auto labels = labels_from(*value)) {
    // The first label becomes the confirming one in each case; with three, the order is yes, no,
    // cancel.
    switch (labels->size()) {
      case 1:
        return ButtonSet::custom((*labels)[0]);
      case 2:
        return ButtonSet::custom((*labels)[0], (*labels)[1]);
      case 3:
        return ButtonSet::custom((*labels)[0], (*labels)[1], (*labels)[2]);
    }
  }
  return fail(
      "message: buttons must be \"Ok\", \"OkCancel\", \"YesNo\", \"YesNoCancel\" or a list of "
      "one to three labels");
}

}  // namespace

Result<MessageRequest> message_request_from_args(const nlohmann::json& args,
                                                 const std::string& caller_window) {
  MessageRequest request;
  const auto* message = optional_arg(args, "message");
  // Required, unlike the other arguments, so absent or null fails here; an empty text passes.
  if (!message || !message->is_string()) return fail("message: message must be a text");
  request.text = message->get<std::string>();
  if (const auto* title = optional_arg(args, "title")) {
    if (!title->is_string()) return fail("message: title must be a text");
    request.title = title->get<std::string>();
  }
  auto kind = kind_from(optional_arg(args, "kind"));
  if (!kind) return std::unexpected(kind.error());
  request.kind = *kind;
  auto buttons = buttons_from(optional_arg(args, "buttons"));
  if (!buttons) return std::unexpected(buttons.error());
  request.buttons = std::move(*buttons);
  // An empty caller label leaves owner unset, which means a dialog without an owner window.
  if (!caller_window.empty()) request.owner = caller_window;
  return request;
}

framework::CommandHandler message_command() {
  return [](framework::AppHandle& app, const framework::CommandCaller& caller,
            const nlohmann::json& args, framework::CommandReply reply) {
    auto request = message_request_from_args(args, caller.window_label);
    if (!request) return reply(std::unexpected(request.error()));
    // The callback captures its own copy of reply, since the original is still used below to
    // register the abandon handler.
    ShownDialog shown = show_for_result(app, std::move(*request), [reply](DialogResult result) {
      reply(nlohmann::json(result_name(result)));
    });
    // A page that ends takes its question with it.
    reply.on_abandon([shown] { shown.close(); });
  };
}

}  // namespace korvaset::dialog
