// Windows side of the update check: the build's platform names, the process's own path and
// arguments, and the WinHTTP client.
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <shellapi.h>

#include "framework/win32/wide.hpp"
#include "updater/check.hpp"
#include "updater/installer_kind.hpp"

namespace korvaset::updater {

Target native_target() {
  Target t;
  t.os = "windows";
#if defined(__x86_64__)
  t.arch = "x86_64";
#elif defined(__aarch64__)
  t.arch = "aarch64";
#elif defined(__i386__)
  t.arch = "i686";
#else
#error "unknown architecture: add its name for update manifests"
#endif
  t.installer_kind = running_installer_kind();
  return t;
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

CheckPlatform native_check_platform() {
  return CheckPlatform{&make_http_client, &current_executable_path};
}

}  // namespace korvaset::updater
