// Windows side of the update check: the system's name, and the process's own path and
// arguments.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <shellapi.h>

#include "base/system_win32.hpp"
#include "updater/check.hpp"

namespace korvaset::updater {

std::string native_os_name() {
  return "windows";
}

std::vector<std::string> current_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 1; i < count; ++i) args.push_back(win32::from_wide(argv[i]));
  LocalFree(argv);
  return args;
}

Result<std::string> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail("GetModuleFileNameW: " + win32::system_message(GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return win32::from_wide(path);
    }
    path.resize(path.size() * 2);
  }
}
}  // namespace korvaset::updater
