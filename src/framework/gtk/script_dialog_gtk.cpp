// The web view's alert, confirm, prompt and leave-page boxes as native GTK dialogs, captioned
// with the asking page's origin. The page's script waits in its own process until the box is
// answered, so the box is synchronous for the page while the shell's main loop keeps running:
// the dialog is held with a reference and closed from the response handler, never from a nested
// loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <utility>

#include "framework/gtk/platform_gtk.hpp"
#include "framework/page_dialogs.hpp"

namespace korvaset::framework::gtk {
namespace {

// Lives as long as the GTK dialog; answers the page exactly once, however the dialog ends.
struct PendingScriptDialog {
  WebKitScriptDialog* script = nullptr;  // our reference until answered
  WebKitScriptDialogType type = WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkEntry* entry = nullptr;  // prompt only

  void answer(bool accepted) {
    if (!script) return;
    WebKitScriptDialog* s = std::exchange(script, nullptr);
    switch (type) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(s, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        // Without a text the page's prompt() returns null, as for Cancel in any browser.
        if (accepted && entry) webkit_script_dialog_prompt_set_text(s, gtk_entry_get_text(entry));
        break;
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        break;
    }
    webkit_script_dialog_close(s);
    webkit_script_dialog_unref(s);
  }

  ~PendingScriptDialog() { answer(false); }
};

constexpr const char* pending_key = "korvaset-script-dialog";
// The web view a dialog belongs to, so that the dialogs of a page whose process ended go too.
constexpr const char* view_key = "korvaset-script-dialog-view";

void on_response(GtkDialog* dialog, int response, gpointer data) {
  // Escape and the window manager's close arrive as GTK_RESPONSE_DELETE_EVENT: not accepted.
  static_cast<PendingScriptDialog*>(data)->answer(response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* owner = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const char* owner_title = owner ? gtk_window_get_title(owner) : nullptr;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string title = page_dialog_title(uri ? uri : "", owner_title ? owner_title : "");

  const bool leave_page = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
  const char* message = leave_page ? leave_page_text : webkit_script_dialog_get_message(script);
  GtkWidget* widget = gtk_message_dialog_new(
      owner, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      GTK_BUTTONS_NONE, "%s", message ? message : "");
  if (!widget) return FALSE;  // WebKit's own box then
  auto* dialog = GTK_DIALOG(widget);
  gtk_window_set_title(GTK_WINDOW(widget), title.c_str());
  // Assistive technologies would otherwise announce the message type, not who is asking.
  atk_object_set_name(gtk_widget_get_accessible(widget), title.c_str());

  auto* pending = new PendingScriptDialog{webkit_script_dialog_ref(script), type, nullptr};
  g_object_set_data_full(G_OBJECT(widget), pending_key, pending,
                         [](gpointer p) { delete static_cast<PendingScriptDialog*>(p); });
  g_object_set_data(G_OBJECT(widget), view_key, view);

  GtkWidget* focus = nullptr;
  int default_response = GTK_RESPONSE_OK;
  switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      focus = gtk_dialog_add_button(dialog, g_dgettext("gtk30", "_OK"), GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      gtk_dialog_add_button(dialog, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL);
      focus = gtk_dialog_add_button(dialog, g_dgettext("gtk30", "_OK"), GTK_RESPONSE_OK);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: {
      GtkWidget* leave = gtk_dialog_add_button(dialog, leave_page_leave, GTK_RESPONSE_OK);
      gtk_button_set_use_underline(GTK_BUTTON(leave), FALSE);
      // Staying loses nothing, so it is what Enter does.
      focus = gtk_dialog_add_button(dialog, leave_page_stay, GTK_RESPONSE_CANCEL);
      gtk_button_set_use_underline(GTK_BUTTON(focus), FALSE);
      default_response = GTK_RESPONSE_CANCEL;
      break;
    }
  }
  gtk_dialog_set_default_response(dialog, default_response);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    const char* initial = webkit_script_dialog_prompt_get_default_text(script);
    gtk_entry_set_text(GTK_ENTRY(entry), initial ? initial : "");
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))),
                     entry, FALSE, FALSE, 0);
    gtk_widget_show(entry);
    pending->entry = GTK_ENTRY(entry);
    focus = entry;
  }

  g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
  gtk_widget_show(widget);
  // Only once shown does the focus reach the button box's (or the entry's) focus chain.
  if (focus) gtk_widget_grab_focus(focus);
  return TRUE;
}

}  // namespace

void connect_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

void close_script_dialogs(WebKitWebView* view) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    GObject* widget = G_OBJECT(it->data);
    if (g_object_get_data(widget, view_key) != view) continue;
    if (auto* pending = static_cast<PendingScriptDialog*>(g_object_get_data(widget, pending_key)))
      pending->answer(false);
    g_object_set_data(widget, view_key, nullptr);
    gtk_widget_destroy(GTK_WIDGET(widget));
  }
  g_list_free(toplevels);
}

}  // namespace korvaset::framework::gtk
