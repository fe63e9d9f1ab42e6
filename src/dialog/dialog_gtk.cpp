// Linux side of the message dialog: a non-modal GtkMessageDialog created on the main thread.
// It never runs a nested loop, so the main window keeps working and several can be open.
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "dialog/native.hpp"

namespace korvaset::dialog {
namespace {

struct SystemButton {
  int id;
  const char* label;  // GTK's own mnemonic, translated in GTK's catalogue
  int response;
};

constexpr SystemButton system_buttons[] = {
    {id_ok, "_OK", GTK_RESPONSE_OK},
    {id_cancel, "_Cancel", GTK_RESPONSE_CANCEL},
    {id_yes, "_Yes", GTK_RESPONSE_YES},
    {id_no, "_No", GTK_RESPONSE_NO},
};

struct KindLook {
  GtkMessageType type;
  const char* icon;  // freedesktop icon name
};

KindLook look_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return {GTK_MESSAGE_WARNING, "dialog-warning"};
    case MessageKind::error:
      return {GTK_MESSAGE_ERROR, "dialog-error"};
    case MessageKind::info:
      break;
  }
  return {GTK_MESSAGE_INFO, "dialog-information"};
}

// Custom buttons use their identifiers as response ids (GTK leaves non-negative ids to the
// application); the system buttons use GTK's predefined responses.
NativeResponse from_gtk_response(int response) {
  if (response >= 0) return response;
  for (const auto& b : system_buttons)
    if (b.response == response) return b.id;
  // GTK_RESPONSE_DELETE_EVENT (Escape, Alt+F4, the window manager's close) and the like.
  return std::nullopt;
}

// Windows of the framework carry their label as the X window role.
GtkWindow* find_window_by_label(const std::string& label) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = toplevels; it && !found; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* role = gtk_window_get_role(window);
    if (role && label == role && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
  }
  g_list_free(toplevels);
  return found;
}

// What a closer reaches the dialog by: the widget while it is there, nothing once it is gone.
struct Target {
  GtkWidget* widget = nullptr;
};

// Lives as long as the dialog widget; reports exactly once, whichever way the dialog ends.
struct Pending {
  std::function<void(NativeResponse)> on_closed;
  std::shared_ptr<Target> target;

  void finish(NativeResponse response) {
    if (!on_closed) return;
    auto report = std::exchange(on_closed, nullptr);
    report(response);
  }
};

constexpr const char* pending_key = "korvaset-dialog-pending";

void on_response(GtkDialog* dialog, int response, gpointer data) {
  static_cast<Pending*>(data)->finish(from_gtk_response(response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->target->widget = nullptr;
  pending->finish(std::nullopt);
}

}  // namespace

NativeCloser show_native(NativeDialog native, std::function<void(NativeResponse)> on_closed) {
  GtkWindow* owner = native.owner ? find_window_by_label(*native.owner) : nullptr;
  const KindLook look = look_of(native.kind);
  GtkWidget* widget =
      gtk_message_dialog_new(owner, owner ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags{},
                             look.type, GTK_BUTTONS_NONE, "%s", native.text.c_str());
  if (!widget) {
    on_closed(std::nullopt);
    return [] {};
  }
  auto* dialog = GTK_DIALOG(widget);
  // GTK 3 no longer draws an icon for the message type by itself; the kind must be visible.
  GtkWidget* image = gtk_image_new_from_icon_name(look.icon, GTK_ICON_SIZE_DIALOG);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(widget), image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_show(image);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, native.title.c_str());
  if (!owner) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  // GTK names an info dialog "Information" for assistive technologies; the caption tells
  // screen reader users far more.
  atk_object_set_name(gtk_widget_get_accessible(widget), native.title.c_str());

  GtkWidget* first = nullptr;
  int first_response = 0;
  for (const auto& button : native.buttons) {
    GtkWidget* made = nullptr;
    int response = button.id;
    if (button.label) {
      made = gtk_dialog_add_button(dialog, button.label->c_str(), response);
      // Custom labels are shown as given, not read as mnemonics.
      gtk_button_set_use_underline(GTK_BUTTON(made), FALSE);
    } else {
      auto it = std::ranges::find(system_buttons, button.id, &SystemButton::id);
      if (it == std::end(system_buttons)) continue;
      response = it->response;
      made = gtk_dialog_add_button(dialog, g_dgettext("gtk30", it->label), response);
    }
    if (!first) {
      first = made;
      first_response = response;
    }
  }
  if (first) {
    // Enter activates the focused button, so the first button must hold the focus (below) as
    // well as being the default.
    gtk_dialog_set_default_response(dialog, first_response);
  }

  auto target = std::make_shared<Target>(Target{widget});
  auto* pending = new Pending{std::move(on_closed), target};
  g_object_set_data_full(G_OBJECT(widget), pending_key, pending,
                         [](gpointer p) { delete static_cast<Pending*>(p); });
  g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_widget_show(widget);
  // Only now: a focus set before the dialog is shown does not reach the button box's own focus
  // chain, so the first Tab would land on the first button again instead of moving on.
  if (first) gtk_widget_grab_focus(first);
  return [target] {
    // Destroying it reports the dismissal through on_destroy.
    if (target->widget) gtk_widget_destroy(target->widget);
  };
}

}  // namespace korvaset::dialog
