// A framework window's operating-system handle, found by its label from any thread, for the
// platform files of subsystems that need a native owner (the Windows message dialogs).
#pragma once

#include <string>

namespace korvaset::framework {

// The HWND on Windows; nullptr when no window of this process has that label. Only the Windows
// backend defines it: GTK message dialogs have no owner.
void* find_native_window(const std::string& label);

}  // namespace korvaset::framework
