// A framework backend for unit tests: windows without a page, and a main loop the test turns by
// hand, so the test's own thread plays the main thread and decides when posted work runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "config/permission_catalogue.hpp"
#include "config/permission_set.hpp"
#include "framework/app.hpp"
#include "framework/platform.hpp"

namespace korvaset::testing_support {

// A window that shows nothing; the test fires its content events.
class ManualWindow final : public framework::Window {
 public:
  explicit ManualWindow(framework::WindowSpec spec) : spec_(std::move(spec)) {}
  const std::string& label() const override { return spec_.definition.label; }
  Result<void> unminimize() override { return {}; }
  Result<void> set_focus() override { return {}; }
  void hide() override {}
  std::string title() const override { return spec_.definition.title.value_or(""); }
  framework::Size inner_size() const override { return {}; }
  double scale_factor() const override { return 1; }
  bool is_maximized() const override { return false; }
  Result<void> load_page(const std::string& address) override {
    loaded.push_back(address);
    return {};
  }
  void end_content() override { ++ended; }

  void fire(const framework::ContentEvent& event) {
    if (spec_.on_content) spec_.on_content(*this, event);
  }

  std::vector<std::string> loaded;
  int ended = 0;

 private:
  framework::WindowSpec spec_;
};

class ManualLoop final : public framework::Platform {
 public:
  Result<void> create_event_loop() override {
    main_ = std::this_thread::get_id();
    return {};
  }
  std::string local_origin() const override { return "test://localhost"; }
  framework::RuntimeInfo check_runtime() override { return {true, "test"}; }
  void show_runtime_missing_dialog(const framework::RuntimeMissingNotice&) override {}
  void set_local_scheme_handler(framework::LocalSchemeHandler) override {}
  void set_command_endpoint(framework::CommandEndpoint endpoint) override {
    endpoint_ = std::move(endpoint);
  }
  Result<std::unique_ptr<framework::Window>> create_window(framework::WindowSpec spec,
                                                           std::function<void()>) override {
    return std::unique_ptr<framework::Window>(new ManualWindow(std::move(spec)));
  }
  void run(std::function<void()> ready) override { ready(); }
  void quit() override {}
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  // Runs the posted tasks, including those they post, until none is left; returns how many ran.
  std::size_t drain() {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

  // The endpoint the framework gave this backend, as a web view would call it.
  const framework::CommandEndpoint& endpoint() const { return endpoint_; }

 private:
  std::thread::id main_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  framework::CommandEndpoint endpoint_;
};

// An application on a ManualLoop, built from the product configuration with `facilities`. When
// `grants` are given they replace the product's permission set, each granted to window "main"
// for local documents.
struct ManualLoopApp {
  ManualLoop* loop = nullptr;
  framework::App app;
};

inline Result<ManualLoopApp> build_on_manual_loop(std::vector<std::string> grants,
                                                  std::vector<framework::Facility> facilities) {
  auto config = config::build_app_config();
  if (!config) return std::unexpected(config.error());
  if (!grants.empty()) {
    std::vector<config::Grant> list;
    for (auto& permission : grants) list.push_back(config::Grant{std::move(permission), {"main"}});
    auto granted = config::resolve_permissions(config::permission_catalogue(), list);
    if (!granted) return std::unexpected(granted.error());
    config->permission_set = std::move(*granted);
  }
  auto platform = std::make_unique<ManualLoop>();
  ManualLoop* loop = platform.get();
  framework::Builder builder(std::move(platform));
  for (auto& f : facilities) builder.facility(std::move(f));
  auto built = builder.build(std::move(*config));
  if (!built) return std::unexpected(built.error());
  return ManualLoopApp{loop, std::move(*built)};
}

}  // namespace korvaset::testing_support
