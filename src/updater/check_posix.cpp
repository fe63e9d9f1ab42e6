// Linux side of the update check: the build's platform names, the process's own path and
// arguments from /proc, and the libcurl client.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "updater/check.hpp"

namespace korvaset::updater {

Target native_target() {
  Target t;
  t.os = "linux";
#if defined(__x86_64__)
  t.arch = "x86_64";
#elif defined(__aarch64__)
  t.arch = "aarch64";
#elif defined(__i386__)
  t.arch = "i686";
#elif defined(__arm__)
  t.arch = "armv7";
#else
#error "unknown architecture: add its name for update manifests"
#endif
  t.installer_kind = running_installer_kind();
  return t;
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program path
  return args;
}

Result<std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("/proc/self/exe: " + ec.message());
  if (!path.is_absolute()) return fail("/proc/self/exe is not an absolute path");
  return path.string();
}

CheckPlatform native_check_platform() {
  return CheckPlatform{&make_http_client, &current_executable_path};
}

}  // namespace korvaset::updater
