// Finds this process's windows by their framework label, for code that needs a native owner
// (dialogs) without holding the Window object.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <string>

namespace korvaset::framework::win32 {

// Remembers `label` on `hwnd` until the window is destroyed.
void set_window_label(HWND hwnd, const std::string* label);
void clear_window_label(HWND hwnd);
// nullptr when no window of this process has that label.
HWND find_window_by_label(const std::string& label);

}  // namespace korvaset::framework::win32
