// The Linux backend of the framework: GTK 3 event loop and windows with WebKitGTK 4.1 web views.
// Internal to src/framework/gtk; the rest of the shell sees only framework/platform.hpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/gobject_ptr_gtk.hpp"
#include "framework/platform.hpp"

namespace korvaset::framework::gtk {

using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GObjectPtr;

// The scheme under which the shell serves its embedded files; origin korvaset://localhost.
inline constexpr const char* local_scheme = "korvaset";
// The scheme pages post page-to-shell calls to: korvaset-ipc://localhost/<command identifier>.
inline constexpr const char* command_scheme = "korvaset-ipc";

class GtkPlatform final : public Platform {
 public:
  Result<void> create_event_loop() override;
  std::string local_origin() const override { return std::string(local_scheme) + "://localhost"; }
  RuntimeInfo check_runtime() override;
  void show_runtime_missing_dialog(const RuntimeMissingNotice&) override {}
  void set_local_scheme_handler(LocalSchemeHandler handler) override;
  void set_command_endpoint(CommandEndpoint endpoint) override {
    command_endpoint_ = std::move(endpoint);
  }
  Result<std::unique_ptr<Window>> create_window(WindowSpec spec,
                                                std::function<void()> on_closed) override;
  void run(std::function<void()> ready) override;
  void quit() override;
  bool reports_first_paint() const override { return true; }
  void post(std::function<void()> task) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

 private:
  WebKitWebContext* context_for(const WebViewEnvironment& env);

  std::thread::id main_thread_;
  LocalSchemeHandler local_handler_;
  CommandEndpoint command_endpoint_;
  GObjectPtr<WebKitWebContext> context_;
  bool running_ = false;
  bool quit_requested_ = false;
};

Result<std::unique_ptr<Window>> create_gtk_window(WebKitWebContext* context, WindowSpec spec,
                                                  std::function<void()> on_closed);

// The rendering settings for this machine, decided when called (engine_settings_gtk.cpp has the
// reasons).
void choose_rendering(WebKitSettings* settings);
// Sets the toolkit and engine settings for this machine that exist only as environment
// variables; a variable the user has set stays as it is. Main thread, before the toolkit starts
// and while no other thread runs. Programs the shell starts do not inherit them.
void choose_process_environment();

void connect_downloads(WebKitWebContext* context);
// Shows the page's alert, confirm, prompt and leave-page boxes as native dialogs.
void connect_script_dialogs(WebKitWebView* view);
// Closes the boxes of `view`'s page (its process has ended), answering each as cancelled.
void close_script_dialogs(WebKitWebView* view);
// The label of the window that owns `view`, or "" when it is not one of ours.
std::string window_label_of(WebKitWebView* view);

// Test builds: route web view traffic through the loopback proxy and trust the per-run test CA
// for the hosts the tests use. Compiled to nothing in product builds.
void apply_test_network_settings(WebKitWebsiteDataManager* manager);
void trust_test_hosts(WebKitWebContext* context);
void connect_test_tls_recovery(WebKitWebView* view);

}  // namespace korvaset::framework::gtk
