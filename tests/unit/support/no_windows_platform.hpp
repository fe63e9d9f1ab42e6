// A framework backend without windows or an event loop, for programs and tests that exercise a
// facility alone: every thread counts as the main one and posted work runs at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/platform.hpp"

namespace korvaset::testing_support {

class NoWindowsPlatform final : public framework::Platform {
 public:
  Result<void> create_event_loop() override { return {}; }
  std::string local_origin() const override { return "korvaset://localhost"; }
  framework::RuntimeInfo check_runtime() override { return {true, "none"}; }
  void show_runtime_missing_dialog(const framework::RuntimeMissingNotice&) override {}
  void set_local_scheme_handler(framework::LocalSchemeHandler) override {}
  void set_command_endpoint(framework::CommandEndpoint) override {}
  Result<std::unique_ptr<framework::Window>> create_window(framework::WindowSpec,
                                                           std::function<void()>) override {
    return fail("no windows here");
  }
  void run(std::function<void()> ready) override { ready(); }
  void quit() override {}
  void post(std::function<void()> task) override { task(); }
  bool on_main_thread() const override { return true; }
};

}  // namespace korvaset::testing_support
