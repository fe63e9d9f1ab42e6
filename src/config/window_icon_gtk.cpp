#include "base/log.hpp"
#include "config/window_icon.hpp"

namespace korvaset::config {

Result<RgbaImage> load_default_window_icon() {
  auto r = fail("no embedded icon");
  log::warn("failed to load the default window icon from the application icon resource: " +
            r.error().message);
  return r;
}

}  // namespace korvaset::config
