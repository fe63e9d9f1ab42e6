// Linux side of the update check: the system's name, and the process's own path and arguments,
// read from /proc.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "updater/check.hpp"

namespace korvaset::updater {

std::string native_os_name() {
  return "linux";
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
}  // namespace korvaset::updater
