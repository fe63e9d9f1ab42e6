// What the shell says and fails with when the system web view runtime is missing.
// The texts are shared by every backend; only the Windows one can actually miss its runtime.
#pragma once

#include <string>
#include <string_view>

#include "framework/platform.hpp"

namespace korvaset::webview_env {

inline constexpr std::string_view runtime_missing_error =
    "Could not find the webview runtime, make sure it is installed";

inline constexpr std::string_view runtime_download_url =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

inline constexpr std::string_view runtime_missing_title = "Error";

// Three paragraphs separated by an empty line; the second ends with a hyperlink in task
// dialog markup whose target and text are both the download address.
std::string runtime_missing_message();

// The three texts above, as the application builder takes them.
framework::RuntimeMissingNotice runtime_missing_notice();

}  // namespace korvaset::webview_env
