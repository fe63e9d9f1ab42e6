#include "webview_env/runtime.hpp"

namespace korvaset::webview_env {

std::string runtime_missing_message() {
  const std::string url(runtime_download_url);
  return "Could not find the WebView2 Runtime.\n\n"
         "Make sure it is installed or download it from <A href=\"" +
         url + "\">" + url +
         "</A>\n\n"
         "You may have it installed on another user account, but it is not available for this "
         "one.";
}

framework::RuntimeMissingNotice runtime_missing_notice() {
  return {.error = std::string(runtime_missing_error),
          .title = std::string(runtime_missing_title),
          .message = runtime_missing_message()};
}

}  // namespace korvaset::webview_env
