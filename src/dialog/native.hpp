// The seam between the portable dialog code and the platform's message box: what one dialog
// shows, and the call that shows it (dialog_gtk.cpp on Linux).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dialog/message.hpp"

namespace korvaset::dialog {

struct NativeDialog {
  std::string title;  // already defaulted to the product name
  std::string text;
  MessageKind kind = MessageKind::info;
  std::vector<Button> buttons;       // in order; the first is the default
  std::optional<std::string> owner;  // label of the owning window, if any
};

// Takes a shown dialog away as if the user had dismissed it; does nothing once it has closed.
// Called on the main thread, any number of times.
using NativeCloser = std::function<void()>;

// Called on the main thread. Shows the dialog and returns without waiting for it. `on_closed`
// runs exactly once, on whichever thread the platform reports on, with the identifier of the
// button pressed, or none when the dialog was dismissed, taken away or could not be shown at all.
NativeCloser show_native(NativeDialog dialog, std::function<void(NativeResponse)> on_closed);

}  // namespace korvaset::dialog
