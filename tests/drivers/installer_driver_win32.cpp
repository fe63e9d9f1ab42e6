// Test driver for the installer hand-off: starts FILE the way an NSIS update is started
// (passive, relaunch on) with the given shell arguments, and prints "started" or the error.
//
//   installer_driver FILE [shell args…]
//   installer_driver --msiexec          prints the msiexec path taken from SYSTEMROOT
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/system_win32.hpp"
#include "updater/installer_command.hpp"
#include "updater/launch.hpp"

int wmain(int argc, wchar_t** argv) {
  using namespace korvaset;
  if (argc == 2 && std::wstring(argv[1]) == L"--msiexec") {
    std::printf("%s\n", updater::system_msiexec().c_str());
    return 0;
  }
  if (argc < 2) return 2;
  std::vector<std::string> shell_args;
  for (int i = 2; i < argc; ++i) shell_args.push_back(win32::from_wide(argv[i]));
  const auto parts = updater::nsis_arguments(updater::InstallMode::passive, true, shell_args, {});
  auto launched =
      updater::launch_installer(std::filesystem::path(argv[1]), updater::join_parameters(parts));
  if (!launched) {
    std::printf("error: %s\n", launched.error().message.c_str());
    return 1;
  }
  std::printf("started\n");
  return 0;
}
