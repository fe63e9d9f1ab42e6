// The way to the WebView2 runtime (WebView2Loader.dll beside the program, else the installed
// Evergreen runtime found directly): its version, and the creation of a web view environment.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <string>

#include "base/error.hpp"
#include "framework/win32/webview2_abi.hpp"

namespace korvaset::framework::win32 {

// The version of the installed runtime, e.g. "120.0.2210.91"; fails when there is none.
Result<std::string> webview2_browser_version();

// Starts creating an environment; `handler` is invoked later on this thread's message loop.
// A failure returned here means the handler is never invoked.
HRESULT create_webview2_environment(
    const wchar_t* user_data_folder, wv2::ICoreWebView2EnvironmentOptions* options,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace korvaset::framework::win32
