// The update guard's Windows steps (guard_win32.cpp) for its entry point.
#pragma once

#include "guard/guard.hpp"

namespace korvaset::guard {

// The steps of run_guard on this system for `request`.
Platform native_platform(const Request& request);

}  // namespace korvaset::guard
