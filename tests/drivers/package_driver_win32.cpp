// Test driver for placing an update package: puts PACKAGE into a fresh temporary folder the way
// the updater does (app "Korvaset", version "0.2.0"), then starts the installer with the NSIS
// command of a passive update without shell arguments.
//
//   package_driver PACKAGE    prints "placed=<installer path>" and "started" (UTF-8),
//                             or "error=<kind>: <message>" and exits with 1
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf8_path.hpp"
#include "updater/install.hpp"

namespace {

int report(const korvaset::updater::UpdateError& error) {
  std::printf("error=%s: %s\n", std::string(korvaset::updater::to_string(error.kind)).c_str(),
              error.message.c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace korvaset;
  if (argc != 2) return 2;
  std::ifstream in(std::filesystem::path(argv[1]), std::ios::binary);
  if (!in) {
    std::printf("error=cannot read the package\n");
    return 2;
  }
  const std::vector<unsigned char> package{std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()};

  const updater::InstallPlatform platform = updater::native_install_platform();
  auto placed = updater::place_package(package, "Korvaset", "0.2.0", platform);
  if (!placed) return report(placed.error());
  std::printf("placed=%s\n", base::path_to_utf8(placed->installer).c_str());
  std::fflush(stdout);

  const updater::UpdateDescription description;  // passive, no arguments
  const auto command = updater::launch_command(*placed, description, platform.systemroot);
  if (auto started = platform.open_installer(command); !started) return report(started.error());
  std::printf("started\n");
  return 0;
}
