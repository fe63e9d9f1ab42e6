/*
 * Keeps a pointer to the label as a window property, and finds a window again by walking the
 * top-level windows and comparing the strings behind those pointers. The string itself is not
 * copied, so it must stay alive and in place while the property is set.
 */
#include "framework/native_window.hpp"
#include "framework/win32/window_lookup.hpp"

namespace korvaset::framework::win32 {

namespace {
const wchar_t* const label_property = L"korvaset.label";
}

void set_window_label(HWND hwnd, const std::string* label) {
  SetPropW(hwnd, label_property, const_cast<std::string*>(label));
}

void clear_window_label(HWND hwnd) {
  RemovePropW(hwnd, label_property);
}

HWND find_window_by_label(const std::string& label) {
  struct Search {
    const std::string* label;
    HWND found;
  } search{&label, nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM lparam) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lparam);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        // The property is an address that means something only inside the process that set it.
        if (pid != GetCurrentProcessId()) return TRUE;
        auto* own = static_cast<const std::string*>(GetPropW(hwnd, label_property));
        if (own && *own == *s->label) {
          s->found = hwnd;
          // FALSE ends the enumeration at the first match.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace korvaset::framework::win32

namespace korvaset::framework {

void* find_native_window(const std::string& label) {
  return win32::find_window_by_label(label);
}

}  // namespace korvaset::framework
