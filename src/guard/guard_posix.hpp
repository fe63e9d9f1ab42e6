// The update guard's Linux steps (guard_posix.cpp) for its entry point.
#pragma once

#include "guard/guard.hpp"

namespace korvaset::guard {

// The steps of run_guard on this system for `request`.
Platform native_platform(const Request& request);

// Removes the temporary folder the guard's copy runs from (a folder named with
// kGuardFolderMarker); nothing else.
void remove_own_folder();

}  // namespace korvaset::guard
