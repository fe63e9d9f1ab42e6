// Loads the product icon as the default window icon (Linux: the embedded PNG; Windows: icon
// group 32512 of the executable at the system's large-icon size).
#pragma once

#include "base/error.hpp"
#include "config/app_config.hpp"

namespace korvaset::config {

Result<RgbaImage> load_default_window_icon();

}  // namespace korvaset::config
