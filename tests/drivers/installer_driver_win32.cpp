// Test driver for the installer hand-off: starts an installer the way the updater does (relaunch
// on) with the given shell arguments, and prints "started" or the error.
//
//   installer_driver [--mode basicUi|quiet|passive] FILE [shell args…]         an NSIS installer
//   installer_driver [--mode …] --msi FILE [shell args…]    an MSI, through the system's msiexec
//   installer_driver --msiexec          prints the msiexec path taken from SYSTEMROOT
// The mode defaults to passive, the product's.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/system_win32.hpp"
#include "updater/installer_command.hpp"
#include "updater/launch.hpp"

int wmain(int argc, wchar_t** argv) {
  using namespace korvaset;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == L"--msiexec") {
    std::printf("%s\n", updater::system_msiexec().c_str());
    return 0;
  }
  auto mode = updater::InstallMode::passive;
  if (args.size() >= 2 && args[0] == L"--mode") {
    const auto parsed = updater::parse_install_mode(win32::from_wide(args[1]));
    if (!parsed) return 2;
    mode = *parsed;
    args.erase(args.begin(), args.begin() + 2);
  }
  const bool msi = !args.empty() && args[0] == L"--msi";
  if (msi) args.erase(args.begin());
  if (args.empty()) return 2;

  const std::wstring file = args[0];
  std::vector<std::string> shell_args;
  for (std::size_t i = 1; i < args.size(); ++i) shell_args.push_back(win32::from_wide(args[i]));
  std::filesystem::path program(file);
  std::vector<std::string> parts;
  if (msi) {
    parts = updater::msi_arguments(mode, true, win32::from_wide(file), shell_args, {});
    program = std::filesystem::path(win32::to_wide(updater::system_msiexec()));
  } else {
    parts = updater::nsis_arguments(mode, true, shell_args, {});
  }
  auto launched = updater::launch_installer(program, updater::join_parameters(parts));
  if (!launched) {
    std::printf("error: %s\n", launched.error().message.c_str());
    return 1;
  }
  std::printf("started\n");
  return 0;
}
