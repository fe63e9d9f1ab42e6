// The guard's settings that do not depend on the system: kept apart from guard.cpp, which the
// unit tests link without the platform's user folders.
#include <cstdio>
#include <cstdlib>

#include "config/identity.hpp"
#include "guard/guard.hpp"
#include "webview_env/environment.hpp"

namespace korvaset::guard {

void use_user_settings(Platform& p) {
  if (const auto folders = webview_env::user_folders()) {
    p.state_file = updater::update_state_file(folders->local_data, config::identity::identifier);
  }
  p.state_files = updater::native_update_state_files();
  if (std::getenv("KORVASET_LOG")) {
    p.log = [](std::string_view line) {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kProgramName.size()),
                   kProgramName.data(), static_cast<int>(line.size()), line.data());
    };
  }
#ifdef KORVASET_TEST_BUILD
  // Test builds only: a shorter trial, so a test of a version that never shows its page does not
  // wait the product's whole minute.
  if (const char* ms = std::getenv("KORVASET_TEST_HEALTH_DEADLINE_MS"); ms && *ms) {
    p.deadline = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
#endif
}

}  // namespace korvaset::guard
