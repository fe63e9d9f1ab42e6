// UTF-8 <-> UTF-16 for the system calls, the system's error texts, and owners for the kernel and
// library handles that the Windows code keeps. Only Windows files include it.
#pragma once

#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <memory>
#include <string>
#include <string_view>

namespace korvaset::win32 {

// Ill-formed input becomes U+FFFD rather than failing: the system calls take any text.
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view utf16);

// The system's message for an error code, without the trailing line break.
std::string system_message(DWORD code);

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct LibraryFreer {
  void operator()(HMODULE m) const {
    if (m) FreeLibrary(m);
  }
};
using UniqueLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

// A function of a library by name, or nullptr; keeps the cast in one place.
template <typename Fn>
Fn library_function(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace korvaset::win32
