// Installer hand-off through ShellExecuteW, whose result above 32 means "started".
#include <windows.h>
// (windows.h before the other system headers, which rely on its types)
#include <shellapi.h>

#include <cstdlib>
#include <optional>

#include "base/system_win32.hpp"
#include "updater/install.hpp"
#include "updater/installer_command.hpp"
#include "updater/launch.hpp"

namespace korvaset::updater {

Result<void> launch_installer(const std::filesystem::path& file, const std::string& parameters) {
  const std::wstring params = win32::to_wide(parameters);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.wstring().c_str(), params.c_str(), nullptr, SW_SHOW));
  if (result <= 32)
    return fail("the installer could not be started (ShellExecuteW returned " +
                std::to_string(result) + ")");
  return {};
}

std::optional<std::string> system_root() {
  const wchar_t* root = _wgetenv(L"SYSTEMROOT");
  if (!root) return std::nullopt;
  std::string text = win32::from_wide(root);
  // Text that did not survive the conversion is not a usable folder name.
  if (text.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return text;
}

std::string system_msiexec() {
  const auto root = system_root();
  return msiexec_path(root ? std::optional<std::string_view>(*root) : std::nullopt);
}

}  // namespace korvaset::updater
