/*
 * Builds the fixed button sets and interprets the identifier a native dialog reports, without
 * touching any platform call. result_of looks that identifier up in the set that was shown and
 * gives a DialogResult, which result_name turns into text and answer into yes or no. Both lookups
 * need the very set the dialog was built from, because the labels come from there.
 */
#include "dialog/message.hpp"

#include <algorithm>
#include <utility>

namespace korvaset::dialog {

ButtonSet ButtonSet::ok() {
  // The default member initialiser supplies the single OK button.
  return {};
}

ButtonSet ButtonSet::ok_cancel() {
  return {{{id_ok, std::nullopt}, {id_cancel, std::nullopt}}, std::nullopt};
}

ButtonSet ButtonSet::yes_no() {
  return {{{id_yes, std::nullopt}, {id_no, std::nullopt}}, std::nullopt};
}

ButtonSet ButtonSet::yes_no_cancel() {
  return {{{id_yes, std::nullopt}, {id_no, std::nullopt}, {id_cancel, std::nullopt}}, std::nullopt};
}

ButtonSet ButtonSet::custom(std::string ok) {
  // Copied before ok is moved into the button, since the label is needed twice.
  std::optional<std::string> confirming = ok;
  return {{{id_custom_ok, std::move(ok)}}, std::move(confirming)};
}

ButtonSet ButtonSet::custom(std::string ok, std::string cancel) {
  std::optional<std::string> confirming = ok;
  return {{{id_custom_ok, std::move(ok)}, {id_custom_cancel, std::move(cancel)}},
          std::move(confirming)};
}

ButtonSet ButtonSet::custom(std::string yes, std::string no, std::string cancel) {
  std::optional<std::string> confirming = yes;
  return {{{id_custom_yes, std::move(yes)},
           {id_custom_no, std::move(no)},
           {id_custom_cancel, std::move(cancel)}},
          std::move(confirming)};
}

std::string caption(const MessageRequest& request, std::string_view product_name) {
  return request.title ? *request.title : std::string(product_name);
}

DialogResult result_of(const ButtonSet& set, NativeResponse response) {
  if (!response) return DialogResult::cancel();
  const auto& buttons = set.buttons();
  auto it = std::ranges::find(buttons, *response, &Button::id);
  // On a set with only OK, response 2 (id_cancel) matches no button and ends here as Cancel.
  if (it == buttons.end()) return DialogResult::cancel();
  // A label decides before the identifier does: in custom("Save", "Discard"), 1001 gives a custom
  // result labelled "Discard", which answer turns into false because it differs from "Save".
  if (it->label) return DialogResult::custom(*it->label);
  switch (it->id) {
    case id_ok:
      return DialogResult::ok();
    case id_yes:
      return DialogResult::yes();
    case id_no:
      return DialogResult::no();
    default:
      return DialogResult::cancel();
  }
}

std::string result_name(const DialogResult& result) {
  switch (result.kind) {
    case DialogResult::Kind::ok:
      return "Ok";
    case DialogResult::Kind::yes:
      return "Yes";
    case DialogResult::Kind::no:
      return "No";
    case DialogResult::Kind::custom:
      return result.label;
    case DialogResult::Kind::cancel:
      break;
  }
  return "Cancel";
}

bool answer(const ButtonSet& set, const DialogResult& result) {
  switch (result.kind) {
    case DialogResult::Kind::ok:
    case DialogResult::Kind::yes:
      return true;
    case DialogResult::Kind::custom:
      // Only the custom sets carry a confirming label; for the others "Ok", the name pages
      // give the OK button, stands for yes.
      return set.confirming_label() ? result.label == *set.confirming_label()
                                    : result.label == "Ok";
    case DialogResult::Kind::cancel:
    case DialogResult::Kind::no:
      return false;
  }
  // Reached only by a value outside the enumeration, which counts as no.
  return false;
}

}  // namespace korvaset::dialog
