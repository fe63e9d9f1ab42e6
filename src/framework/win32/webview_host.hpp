// The web view inside one window: created by the WebView2 runtime once the window exists, then
// kept filling the window's client area. Internal to the Windows backend.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <memory>
#include <string>

#include "framework/win32/platform_win32.hpp"

namespace korvaset::framework::win32 {

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  virtual void resize(RECT bounds) = 0;
  virtual void set_visible(bool visible) = 0;
  // The window got the keyboard focus: the page takes it.
  virtual void focus() = 0;
  // The window moved: the runtime places its pop-ups (selection lists) anew.
  virtual void parent_moved() = 0;
  // Window::load_page and Window::end_content of the window.
  virtual Result<void> load_page(const std::string& address) = 0;
  virtual void end_content() = 0;
  // Called every ResponsivenessProbe::interval while the window is on screen.
  virtual void check_responsiveness() = 0;
};

// Creates the web view for `hwnd` (environment, controller, handlers) and asks for the first
// page; runs the message loop meanwhile. Fails when the runtime cannot create it.
Result<std::unique_ptr<WebViewHost>> start_web_view(HWND hwnd, const WindowSpec& spec,
                                                    WebViewHooks hooks);

}  // namespace korvaset::framework::win32
