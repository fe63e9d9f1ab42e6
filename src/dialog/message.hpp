// A message request for the native message dialog, the button sets it may carry, and the rule
// that turns what the user pressed into the yes/no answer the caller receives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaset::dialog {

enum class MessageKind { info, warning, error };

// Identifiers the dialog reports back. The system buttons use the values Windows gives its own
// OK/Cancel/Yes/No buttons, so a future backend can pass them through unchanged.
inline constexpr int id_ok = 1;
inline constexpr int id_cancel = 2;
inline constexpr int id_yes = 6;
inline constexpr int id_no = 7;
inline constexpr int id_custom_ok = 1000;
inline constexpr int id_custom_cancel = 1001;
inline constexpr int id_custom_yes = 1004;
inline constexpr int id_custom_no = 1008;

struct Button {
  int id = id_ok;
  // None: the system button for `id` (OK, Cancel, Yes or No), labelled by the platform.
  std::optional<std::string> label;

  bool operator==(const Button&) const = default;
};

// One of seven fixed sets: four of system buttons and three of custom labels.
class ButtonSet {
 public:
  ButtonSet() = default;  // OK only

  static ButtonSet ok();
  static ButtonSet ok_cancel();
  static ButtonSet yes_no();
  static ButtonSet yes_no_cancel();
  static ButtonSet custom(std::string ok);
  static ButtonSet custom(std::string ok, std::string cancel);
  static ButtonSet custom(std::string yes, std::string no, std::string cancel);

  // In the order they are shown; the first one is the default.
  const std::vector<Button>& buttons() const { return buttons_; }
  // The custom label that counts as yes; none for the sets of system buttons.
  const std::optional<std::string>& confirming_label() const { return confirming_; }

 private:
  ButtonSet(std::vector<Button> buttons, std::optional<std::string> confirming)
      : buttons_(std::move(buttons)), confirming_(std::move(confirming)) {}

  std::vector<Button> buttons_{Button{id_ok, std::nullopt}};
  std::optional<std::string> confirming_;
};

struct MessageRequest {
  std::optional<std::string> title;  // none: the product name
  std::string text;
  MessageKind kind = MessageKind::info;
  ButtonSet buttons;
  // Label of the window that owns the dialog; none (the shell's own use) leaves it ownerless,
  // so the rest of the application stays usable while it is open.
  std::optional<std::string> owner;
};

// The caption the dialog shows.
std::string caption(const MessageRequest& request, std::string_view product_name);

// What the user chose, before it becomes an answer.
struct DialogResult {
  enum class Kind { ok, cancel, yes, no, custom };
  Kind kind = Kind::cancel;
  std::string label;  // the pressed button's label, for Kind::custom only

  static DialogResult ok() { return {Kind::ok, {}}; }
  static DialogResult cancel() { return {Kind::cancel, {}}; }
  static DialogResult yes() { return {Kind::yes, {}}; }
  static DialogResult no() { return {Kind::no, {}}; }
  static DialogResult custom(std::string label) { return {Kind::custom, std::move(label)}; }

  bool operator==(const DialogResult&) const = default;
};

// The name a page receives for `result`: "Ok", "Cancel", "Yes", "No", or the custom label.
std::string result_name(const DialogResult& result);

// What a native dialog reports once it is gone: the identifier of the button pressed, or none
// when it was dismissed (Escape, Alt+F4, the window manager's close) or could not be shown.
using NativeResponse = std::optional<int>;

// Identifiers that are not buttons of `set` count as Cancel, as does a dismissal or failure.
DialogResult result_of(const ButtonSet& set, NativeResponse response);

// True for OK and Yes, and for a custom label equal to the set's confirming label (or "Ok" when
// the set has none); false for everything else.
bool answer(const ButtonSet& set, const DialogResult& result);

}  // namespace korvaset::dialog
