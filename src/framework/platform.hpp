// The seam between the portable framework and a platform backend (GTK/WebKitGTK or
// Win32/WebView2): the short list of operations each backend fills, and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "framework/commands.hpp"
#include "framework/local_scheme.hpp"
#include "framework/window.hpp"

namespace korvaset::framework {

struct RuntimeInfo {
  bool present = false;
  std::string version;  // the web view runtime's version when present
};

// What the user is told, and what creating a window fails with, when the web view runtime is
// missing. The texts belong to the web view environment, which hands them to the builder.
struct RuntimeMissingNotice {
  std::string error;    // the failure's description
  std::string title;    // the dialog's title
  std::string message;  // the dialog's text; a link in task-dialog markup where the backend has one
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Creates the event loop on the calling (main) thread.
  virtual Result<void> create_event_loop() = 0;
  // The origin under which this backend's web views reach the embedded files.
  virtual std::string local_origin() const = 0;
  // Asks for the installed web view runtime; called once, right after the loop exists.
  virtual RuntimeInfo check_runtime() = 0;
  // Shows the runtime-missing message and returns when the user has closed it.
  virtual void show_runtime_missing_dialog(const RuntimeMissingNotice& notice) = 0;
  // Serves requests for the local asset origin from every web view.
  virtual void set_local_scheme_handler(LocalSchemeHandler handler) = 0;
  // Receives page-to-shell calls from every web view.
  virtual void set_command_endpoint(CommandEndpoint endpoint) = 0;
  // Creates a window with its web view; `on_closed` runs on the main thread once it is gone.
  virtual Result<std::unique_ptr<Window>> create_window(WindowSpec spec,
                                                        std::function<void()> on_closed) = 0;
  // Runs the loop: `ready` first, then events until quit().
  virtual void run(std::function<void()> ready) = 0;
  virtual void quit() = 0;
  // Whether this backend's windows call WindowSpec::on_first_paint.
  virtual bool reports_first_paint() const { return false; }
  // Queues `task` for the main thread; callable from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
};

// Made by the backend linked into the program.
std::unique_ptr<Platform> make_platform();

}  // namespace korvaset::framework
