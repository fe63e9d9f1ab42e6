#include "framework/win32/webview_host.hpp"

namespace korvaset::framework::win32 {

Result<std::unique_ptr<WebViewHost>> start_web_view(HWND, const WindowSpec&, WebViewHooks) {
  return fail(std::string("the web view cannot be created yet"));
}

}  // namespace korvaset::framework::win32
