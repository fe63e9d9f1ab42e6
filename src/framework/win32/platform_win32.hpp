// The Windows backend of the framework: a Win32 message loop, top-level windows sized in
// logical pixels, and WebView2 web views.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/system_win32.hpp"
#include "framework/platform.hpp"

namespace korvaset::framework::win32 {

using namespace korvaset::win32;

// The local asset origin: WebView2 serves the embedded files through a request filter on this
// http origin (the runtime treats *.localhost as a secure context).
inline constexpr const char* local_origin_text = "http://korvaset.localhost";

// Makes the process DPI-aware with the newest mechanism the system offers; once per process.
void make_process_dpi_aware();

// The three-paragraph runtime-missing task dialog; returns when the user has closed it.
void show_runtime_missing_task_dialog(const RuntimeMissingNotice& notice);

class Win32Platform final : public Platform {
 public:
  Result<void> create_event_loop() override;
  std::string local_origin() const override { return local_origin_text; }
  RuntimeInfo check_runtime() override;
  void show_runtime_missing_dialog(const RuntimeMissingNotice& notice) override {
    show_runtime_missing_task_dialog(notice);
  }
  void set_local_scheme_handler(LocalSchemeHandler handler) override {
    local_handler_ = std::move(handler);
  }
  void set_command_endpoint(CommandEndpoint endpoint) override {
    command_endpoint_ = std::move(endpoint);
  }
  Result<std::unique_ptr<Window>> create_window(WindowSpec spec,
                                                std::function<void()> on_closed) override;
  void run(std::function<void()> ready) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_main_thread() const override { return GetCurrentThreadId() == main_thread_; }
  bool reports_first_paint() const override { return true; }

 private:
  static LRESULT CALLBACK post_window_proc(HWND, UINT, WPARAM, LPARAM);
  void drain();

  DWORD main_thread_ = 0;
  HWND post_window_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool quit_requested_ = false;
  LocalSchemeHandler local_handler_;
  CommandEndpoint command_endpoint_;
};

// Hooks that the web view code gives each window. The window itself is plain Win32.
struct WebViewHooks {
  const LocalSchemeHandler* local_handler = nullptr;
  const CommandEndpoint* command_endpoint = nullptr;
  // Queues a task for the main thread, where the web view must be called.
  std::function<void(std::function<void()>)> post;
  // Hands the window's content events to the shell; set by the window, called on the main
  // thread from the message loop.
  std::function<void(const ContentEvent&)> report;
  // A top-level document finished loading, or failed to and the runtime's error page shows in
  // its place; set by the window, called on the main thread from the runtime's event.
  std::function<void()> page_loaded;
};

Result<std::unique_ptr<Window>> create_win32_window(WindowSpec spec, WebViewHooks hooks,
                                                    std::function<void()> on_closed);

}  // namespace korvaset::framework::win32
