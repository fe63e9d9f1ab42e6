// Our small application framework: a builder with ordered facilities and a setup hook, the
// running application, and the copyable handle through which code reaches config, windows,
// the main thread, the task runtime and the pre-exit cleanup.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/error.hpp"
#include "config/app_config.hpp"
#include "framework/commands.hpp"
#include "framework/local_scheme.hpp"
#include "framework/platform.hpp"
#include "framework/resource_table.hpp"
#include "framework/window.hpp"

namespace korvaset::framework {

class AppHandle;
struct AppCore;

// A unit registered with the framework: its identifier is also its command namespace and its
// prefix in the permission set.
struct Facility {
  std::string id;
  std::optional<std::string> page_script;
  std::function<Result<void>(AppHandle&)> setup;
  // Page-to-shell commands by name; their identifier is "plugin:" + id + "|" + name.
  std::map<std::string, CommandHandler> commands;
};

using SetupHook = std::function<Result<void>(AppHandle&)>;

class AppHandle {
 public:
  const config::AppConfig& config() const;
  // The window with this label, or nullptr. Main thread only.
  Window* window(const std::string& label) const;
  // Creates a window from `spec`. Main thread only.
  Result<Window*> create_window(WindowSpec spec) const;
  // The origin under which web views reach the embedded files ("korvaset://localhost" here).
  std::string local_origin() const;
  // Scripts every web view gets from the registered facilities, in registration order.
  std::vector<std::string> facility_page_scripts() const;

  void post_to_main(std::function<void()> task) const;
  bool on_main_thread() const;
  void spawn(std::function<void()> task) const;            // shared worker pool
  void spawn_dedicated(std::function<void()> task) const;  // a thread of its own
  // Blocks until the first window has shown its first page, at most `limit`: for background
  // work that would otherwise compete with that page for the processor. Returns at once on the
  // main thread, before any window exists, and where the backend cannot tell.
  void wait_for_first_paint(std::chrono::milliseconds limit) const;
  // Calls `listener` once when the first window has shown its first page, on the thread that
  // saw it (the main thread), or at once if that has happened; never when the window went, or
  // the backend cannot tell, before any page showed.
  void on_first_paint(std::function<void()> listener) const;

  ResourceTable& resources() const;
  // Hides every window and releases the resource table; safe from any thread, idempotent.
  void cleanup_before_exit() const;
  // Ends the process at once with `code` (after flushing the standard streams).
  [[noreturn]] void exit(int code) const;

  // Per-application state that a facility keeps (one value per type).
  template <class T>
  T* state() const {
    return std::any_cast<T>(state_slot(typeid(T)));
  }
  template <class T>
  void set_state(T value) const {
    *state_slot(typeid(T)) = std::move(value);
  }

 private:
  friend class App;
  friend class Builder;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::any* state_slot(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(core_); }
  // Runs the event loop: the ready event calls the setup hook; returns when the last window is
  // gone (after the pre-exit cleanup) with exit code 0, or with the setup hook's error.
  Result<void> run();

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();  // default settings, the linked backend
  explicit Builder(std::unique_ptr<Platform> platform);
  Builder& facility(Facility f);
  Builder& setup(SetupHook hook);
  Builder& local_scheme(LocalSchemeHandler handler);
  // What a missing web view runtime shows and fails with.
  Builder& runtime_missing_notice(RuntimeMissingNotice notice);
  // Creates the event loop, checks the web view runtime, then runs each facility's setup step
  // in registration order on the calling (main) thread.
  Result<App> build(config::AppConfig config);

 private:
  std::unique_ptr<Platform> platform_;
  std::vector<Facility> facilities_;
  SetupHook setup_;
  LocalSchemeHandler local_scheme_;
  RuntimeMissingNotice runtime_missing_{.error = "the web view runtime is missing"};
};

// Runs `fn` on a new thread with the given stack size and waits for it; fails only when the
// thread cannot be created.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> fn);

}  // namespace korvaset::framework
