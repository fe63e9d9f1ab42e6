/*
 * Keeps the whole running application in one shared core, which the handles own jointly and which
 * in turn owns the platform backend. Building fills that core, creates the event loop, installs
 * the command endpoint and then runs the facilities' setup steps; running enters the loop, calls
 * the setup hook and cleans up once the loop has ended. The window callbacks and the command
 * endpoint hold the core weakly, since a strong reference stored in the platform would keep the
 * core alive through itself. The window map belongs to the main thread, while first-paint tracking
 * and the per-type state have locks of their own.
 */
#include "framework/app.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "framework/task_runtime.hpp"

namespace korvaset::framework {

// Whether the first window has shown its first page yet, and who wants to hear when it does.
class FirstPaint {
 public:
  // Arms the wait once at most: when the state is already shown, a later window leaves it there,
  // so background work is not held up again.
  void expect() {
    std::lock_guard lock(mutex_);
    if (state_ == State::no_window) state_ = State::waiting;
  }
  // The page is on the screen: waiters return, listeners run (on this thread), once.
  void painted() {
    // Listeners are moved out under the lock and called after it is released, so one that calls
    // listen() again does not deadlock on this mutex. It finds the state already shown, and its
    // new listener runs at once.
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::shown) return;
      state_ = State::shown;
      // Tells a real paint from released(), which also ends in State::shown; listen() relies on
      // the difference.
      painted_ = true;
      listeners.swap(listeners_);
    }
    changed_.notify_all();
    for (auto& l : listeners) l();
  }
  // Nothing more to wait for (the window went, or never came): waiters return, listeners never
  // run.
  void released() {
    {
      std::lock_guard lock(mutex_);
      // After a paint this changes nothing, so closing a window later leaves painted_ set and late
      // listeners still run.
      if (state_ == State::shown) return;
      state_ = State::shown;
      listeners_.clear();
    }
    changed_.notify_all();
  }
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Blocks in the waiting state alone. With no_window or shown the predicate holds from the
    // start and the call returns without sleeping; a spurious wake-up goes back to sleep for the
    // rest of the limit.
    changed_.wait_for(lock, limit, [this] { return state_ != State::waiting; });
  }
  void listen(std::function<void()> listener) {
    {
      std::lock_guard lock(mutex_);
      // True for no_window as well as waiting, so a listener may be registered before any window
      // exists.
      if (state_ != State::shown) {
        listeners_.push_back(std::move(listener));
        return;
      }
      // Settled without a paint: the listener is dropped unrun.
      if (!painted_) return;
    }
    listener();
  }

 private:
  // The value shown means settled, by a paint or by released(), and nothing moves the state on
  // from there.
  enum class State { no_window, waiting, shown };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::no_window;
  bool painted_ = false;
  std::vector<std::function<void()>> listeners_;
};

struct AppCore {
  config::AppConfig config;
  std::unique_ptr<Platform> platform;
  std::vector<Facility> facilities;
  SetupHook setup;
  RuntimeInfo runtime;
  RuntimeMissingNotice runtime_missing;
  ResourceTable resources;
  TaskRuntime tasks;
  FirstPaint first_paint;
  std::map<std::string, std::unique_ptr<Window>> windows;  // main thread only
  std::mutex state_mutex;
  std::map<std::type_index, std::any> state;
  std::map<std::string, CommandHandler> commands;  // by command identifier
  CallsInFlight calls;
};

const config::AppConfig& AppHandle::config() const {
  return core_->config;
}

Window* AppHandle::window(const std::string& label) const {
  auto it = core_->windows.find(label);
  return it == core_->windows.end() ? nullptr : it->second.get();
}

Result<Window*> AppHandle::create_window(WindowSpec spec) const {
  // Copied before spec is moved away below; the callbacks and the map key need it afterwards.
  const std::string label = spec.definition.label;
  if (label.empty()) return fail("a window needs a label");
  if (core_->windows.contains(label)) return fail("a window labelled '" + label + "' exists");
#ifdef KORVASET_TEST_BUILD
  // Test builds only: lets end-to-end tests take the "window cannot be created" path.
  if (const char* v = std::getenv("KORVASET_TEST_FAIL_WINDOW"); v && std::string_view(v) == "1")
    return fail("window creation failed (test switch)");
#endif
  if (!core_->runtime.present) {
    core_->platform->show_runtime_missing_dialog(core_->runtime_missing);
    return fail(core_->runtime_missing.error);
  }
  std::weak_ptr<AppCore> weak = core_;
  spec.on_first_paint = [weak] {
    if (auto core = weak.lock()) core->first_paint.painted();
  };
  // A backend that cannot report paints leaves the state at no_window, so waiters return at once
  // instead of sitting out their limit.
  if (core_->platform->reports_first_paint()) core_->first_paint.expect();
  // A page whose process has ended can no longer receive answers: its calls are answered and
  // what they opened is closed before the shell decides what comes next.
  spec.on_content = [weak, label, handler = std::move(spec.on_content)](Window& window,
                                                                        const ContentEvent& event) {
    if (event.kind == ContentEvent::Kind::ended || event.kind == ContentEvent::Kind::engine_ended)
      if (auto core = weak.lock()) core->calls.abandon(label);
    // The caller's own handler comes second, and runs even if the core has already gone.
    if (handler) handler(window, event);
  };
  auto on_closed = [weak, label] {
    auto core = weak.lock();
    if (!core) return;
    core->first_paint.released();  // nothing more to wait for
    core->windows.erase(label);
    if (core->windows.empty()) core->platform->quit();
  };
  auto made = core_->platform->create_window(std::move(spec), std::move(on_closed));
  // The wait may have been armed above, and no page will come from this window; without the
  // release, waiters would sleep until their limit.
  if (!made) {
    core_->first_paint.released();
    return std::unexpected(made.error());
  }
  // Taken before the map receives ownership. The pointer stays valid until the label is erased
  // from the map.
  Window* w = made->get();
  core_->windows.emplace(label, std::move(*made));
  return w;
}

std::string AppHandle::local_origin() const {
  return core_->platform->local_origin();
}

std::vector<std::string> AppHandle::facility_page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& f : core_->facilities)
    if (f.page_script) scripts.push_back(*f.page_script);
  return scripts;
}

void AppHandle::post_to_main(std::function<void()> task) const {
  core_->platform->post(std::move(task));
}

bool AppHandle::on_main_thread() const {
  return core_->platform->on_main_thread();
}

void AppHandle::spawn(std::function<void()> task) const {
  core_->tasks.spawn(std::move(task));
}

void AppHandle::spawn_dedicated(std::function<void()> task) const {
  TaskRuntime::spawn_dedicated(std::move(task));
}

void AppHandle::wait_for_first_paint(std::chrono::milliseconds limit) const {
  if (on_main_thread()) return;  // the main thread is the one that paints
  core_->first_paint.wait(limit);
}

void AppHandle::on_first_paint(std::function<void()> listener) const {
  core_->first_paint.listen(std::move(listener));
}

ResourceTable& AppHandle::resources() const {
  return core_->resources;
}

void AppHandle::cleanup_before_exit() const {
  auto hide_all = [core = core_] {
    for (auto& [label, w] : core->windows) w->hide();
  };
  if (on_main_thread()) {
    hide_all();
  } else {
    // Windows belong to the main thread; wait for it briefly, but never let a busy or stopped
    // loop keep the lock from being released.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    // Shared rather than on the stack: after a timeout this function returns while the posted task
    // may still be queued, and the task would then write to a dead frame.
    auto flag = std::make_shared<bool>(false);
    post_to_main([hide_all, done, flag] {
      hide_all();
      // Setting the flag under the mutex keeps the wake-up from falling between the waiter's test
      // and its sleep.
      std::lock_guard lock(done->first);
      *flag = true;
      done->second.notify_all();
    });
    std::unique_lock lock(done->first);
    // Gives up after two seconds, with the windows perhaps not yet hidden, and goes on to release
    // the resources. The predicate covers a task that finished before the wait began.
    done->second.wait_for(lock, std::chrono::seconds(2), [&] { return *flag; });
  }
  core_->resources.release_all();
}

void AppHandle::exit(int code) const {
  // _Exit does not flush the C streams, so buffered output would be lost without this.
  std::fflush(nullptr);
  // _Exit, not exit: detached tasks (an update check waiting on the network) may still run,
  // and static destructors must not pull the ground from under them.
  std::_Exit(code);
}

std::any* AppHandle::state_slot(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  // An unknown type gets an empty slot, which state() turns into nullptr. Map nodes do not move,
  // so the pointer outlasts later insertions.
  return &core_->state[type];
}

Result<void> App::run() {
  Result<void> outcome;
  AppHandle handle(core_);
  core_->platform->run([&] {
    if (!core_->setup) return;
    auto r = core_->setup(handle);
    // A failed hook leaves its error in outcome and asks the loop to stop; the cleanup below still
    // runs before the error is returned.
    if (!r) {
      outcome = std::unexpected(r.error());
      core_->platform->quit();
    }
  });
  handle.cleanup_before_exit();
  return outcome;
}

Builder::Builder() : Builder(make_platform()) {}

Builder::Builder(std::unique_ptr<Platform> platform) : platform_(std::move(platform)) {}

Builder& Builder::facility(Facility f) {
  facilities_.push_back(std::move(f));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::local_scheme(LocalSchemeHandler handler) {
  local_scheme_ = std::move(handler);
  return *this;
}

Builder& Builder::runtime_missing_notice(RuntimeMissingNotice notice) {
  runtime_missing_ = std::move(notice);
  return *this;
}

// Moves the builder's parts into the core, so a builder serves for one application: a second call
// finds no platform and fails. A missing web view runtime does not fail here; it is recorded, and
// create_window() reports it.
Result<App> Builder::build(config::AppConfig config) {
  auto core = std::make_shared<AppCore>();
  core->config = std::move(config);
  core->platform = std::move(platform_);
  core->facilities = std::move(facilities_);
  core->setup = std::move(setup_);
  core->runtime_missing = std::move(runtime_missing_);
  if (!core->platform) return fail("no platform backend");
  if (auto r = core->platform->create_event_loop(); !r) return std::unexpected(r.error());
  core->runtime = core->platform->check_runtime();
  if (local_scheme_) core->platform->set_local_scheme_handler(std::move(local_scheme_));
  // Facility commands are written over the built-in ones, so on an equal identifier the facility
  // wins, and among facilities the one registered last.
  core->commands = builtin_commands();
  for (const auto& f : core->facilities)
    for (const auto& [name, handler] : f.commands)
      core->commands[config::command_identifier(f.id, name)] = handler;
  std::weak_ptr<AppCore> weak = core;
  core->platform->set_command_endpoint(
      [weak](const std::string& command, const CommandCaller& caller,
             const std::function<Result<std::string>()>& read_body, CommandDone done) {
        auto strong = weak.lock();
        if (!strong) return done({false, "the application has ended"});
        // The strong reference keeps the command table and the in-flight calls alive until the
        // dispatch returns.
        AppHandle app(strong);
        dispatch_command(app, strong->commands, command, caller, read_body, std::move(done),
                         &strong->calls);
      });
  AppHandle handle(core);
  // Runs with the commands and the endpoint already in place. The first failure ends the build,
  // and later facilities are not set up.
  for (auto& f : core->facilities) {
    if (!f.setup) continue;
    if (auto r = f.setup(handle); !r)
      return fail("facility " + f.id + " failed to set up: " + r.error().message);
  }
  return App(core);
}

}  // namespace korvaset::framework
